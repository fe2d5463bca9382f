// Small functions used across the engine: UUID text, RFC 2047 encoded words and mail address
// text for headers, a loose e-mail address test, Base64 in lines, the mbox quoting of "From "
// lines, vCard text escaping, and the retry loop wrapped around busy steps.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace Utilities {

// A random version-4 UUID as 36 characters of lower-case hexadecimal in the 8-4-4-4-12 form, from
// one process-wide generator seeded from the operating system's entropy and drawn under a lock.
// Empty, with a diagnostic line, when the generator cannot be seeded.
std::string GetUUID();

// A UUID that depends only on `seed`, the same in every run; seed 0 stands for the engine's
// default seed.
std::string GetUUID(uint32_t seed);

// The name-based (SHA-1, version 5) UUID of `name`, a string of any bytes, in the engine's own
// namespace: the same name gives the same UUID in every run, different names different UUIDs.
std::string GetNameBasedUUID(const std::string& name);

// The size text of a byte count: "%.0f BYTES" up to one byte, otherwise the count divided by 1024
// until it is below 1024 (at least once) with one decimal and the unit of that many divisions:
// 500 gives "0.5 KB", 1048576 "1.0 MB", -5 "-5 BYTES". Counts beyond the exbibytes stay in "EB".
// The decimal point is a point whatever the locale.
std::string FileSizeText(double bytes);

}  // namespace Utilities

// The result of an operation that asks to be called again later.
inline constexpr int kOperationResultBusy = 4;

// Calls `operation`; while it answers kOperationResultBusy and retries remain, waits up to
// `delaySeconds` on `wake` and calls it again. A notification of `wake` ends a wait early.
// Retries below 0 mean no limit, 0 a single call. `cancelled`, when given, is asked before and
// after every wait: once it answers true no further call is made. A canceller sets its state and
// then notifies `wake`. Returns the operation's last result.
int RetryWithDelay(const std::function<int()>& operation, boost::condition_variable& wake, int delaySeconds,
                   int retries, const std::function<bool()>& cancelled = {});

// Header text as one RFC 2047 encoded word: "=?utf-8?B?" + Base64 of the UTF-8 bytes + "?=".
// An empty text empties the output and gives true. A text holding a character outside ASCII, a
// CR or an LF is appended as one encoded word (whatever its length) and gives false, so no line
// break ever reaches a header. Otherwise the text is appended as it is and gives true; with
// `quote` it stands between double quotes, inside which double quotes and backslashes are escaped.
bool EncodeRFC2047Quoted(const std::wstring& text, bool quote, std::string& output);

// Replaces a UTF-8 header text by its encoded word when, before its first NUL byte, it holds a
// byte of 80 hexadecimal or above, a CR or an LF (false); otherwise leaves it alone (true).
bool EncodeRFC2047(std::string& text);

// Appends one address of a header: the quoted display name, then " <" address ">". The address is
// `address` when not empty and `type` is empty or exactly L"SMTP"; otherwise `fallback1` when not
// empty; otherwise `fallback2` when it looks like an e-mail address; otherwise only the name is
// written. Without a name the address stands in for it. Every text ends at its first NUL.
void FormatMailAddress(const std::wstring& name, const std::wstring& address, const std::wstring& type,
                       const std::wstring& fallback1, const std::wstring& fallback2, std::string& output);

// True when the text holds an at sign and, somewhere after the first one, a full stop. The wide
// form answers false for a null pointer; the narrow one needs a text.
bool LooksLikeEmailAddress(const wchar_t* text);
bool LooksLikeEmailAddress(const char* text);

// Writes Base64 of the data in lines of 76 characters (57 input bytes), `separator` between
// lines and not after the last. Nothing for a length below 1.
void Base64EncodeLines(const unsigned char* data, int64_t length, std::ostream& out, const char* separator);

// One step of the mbox writer (the mboxrd rule): every line that begins with zero or more ">"
// and then "From " gets one more ">" in front; line ends (CR LF, CR, LF) become LF. The caller
// feeds a message in chunks and keeps the state between calls, starting with matching true,
// pending empty, needQuote false, lineEndPending false and previous LF; `isFinal` marks the last
// chunk. A line that may still turn out to begin with "From " is held back until more data or the
// last chunk comes, and a line end at the very end stays pending and is not written.
std::ostream& QuoteFromLines(const unsigned char* data, int64_t length, bool isFinal, bool* matching,
                             std::string* pending, bool* needQuote, bool* lineEndPending, char* previous,
                             std::ostream& out);

// Appends the text as a vCard or iCalendar value in UTF-8: ",", ";" and "\" get a "\" in front,
// each line break (CR LF, CR or LF) becomes "\n", and a CR LF and a space are inserted so that no
// folded piece holds more than 75 bytes of the text. A UTF-8 sequence is never split by a fold.
void EscapeVCardText(const std::wstring& text, std::string& output);
