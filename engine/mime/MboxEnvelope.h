// Which lines of an mbox file open a message (mbox_format.h): the one test the mbox reader and
// every other reader of mbox files (a mail client's folder file read without its summary, a
// summary's offset checked against its file) make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

// Whether the line (its bytes without the line end) begins with "From ", in this letter case.
inline bool BeginsWithEnvelopePrefix(std::string_view line) {
  return line.size() >= mbox::kEnvelopePrefixLength &&
         line.compare(0, mbox::kEnvelopePrefixLength, mbox::kEnvelopePrefix) == 0;
}

// The text after the byte order mark and the empty lines it begins with (CR and LF alone): before
// the first envelope line of an mbox file they are no content (an old mbox writer begins its file
// with an empty line).
std::string_view AfterLeadingEmptyLines(std::string_view text);

// Whether the line reads as a header line: a field name of printable ASCII without ":" (white space
// between it and the colon allowed, as old mail writes it), then ":". A folded line, which begins
// with white space, is not.
bool IsHeaderLine(std::string_view line);

// Whether the line is an envelope line as mbox writers make it: "From ", a sender, and a date
// with a time of day ("15:04" or "15:04:05") and a year of four digits.
bool IsCompleteEnvelopeLine(std::string_view line);

// Whether the line has exactly the shape mbox writers give an envelope line: "From ", one word
// (the sender's address, or "-" or "MAILER-DAEMON"), then an asctime date ("Mon Jan  3 10:00:00
// 2005"; the day may be written with one digit or two, the seconds may be left out, and a zone
// such as "+0000" or "GMT" may stand after the time or after the year).
bool HasWriterEnvelopeShape(std::string_view line);

// The date of an envelope line of the writer's shape: when the message was stored. Its time is
// local time unless the line gives a zone (a numeric one, or GMT, UTC or UT). Empty for a line of
// any other shape.
std::optional<time_t> EnvelopeLineDate(std::string_view line);

// The line after a "From " line, for OpensMessage: its bytes (the head of a longer line will do),
// or nothing when there is none.
using NextLine = std::function<std::optional<std::string_view>()>;

// The one rule for which lines of an mbox file open a message. `line` (its bytes without the line
// end) follows an empty line or begins the data when `afterEmptyLine`.
// - A line with the writer's shape (HasWriterEnvelopeShape) after an empty line or at the start
//   opens a message whatever follows it: a message may begin with a line that is no header line
//   (a blank or empty line, a header name with 8-bit bytes), or have no headers at all.
// - Any other line that begins with "From " opens one only when the line after it is a header line
//   (IsHeaderLine), and it follows an empty line or is a complete envelope line
//   (IsCompleteEnvelopeLine). So a body line "From here on" written without quoting, and one after
//   an empty line that runs on with text, stay lines of their message.
// `next` is called at most once, and only when the decision needs the line after `line`.
bool OpensMessage(std::string_view line, bool afterEmptyLine, const NextLine& next);
// The same where the line after it is at hand.
bool OpensMessage(std::string_view line, bool afterEmptyLine, std::string_view next);

// For a position that is to begin a message (a summary's offset, the end a Content-Length gives):
// the length of the envelope line there with its line end (CR, LF or CR LF), when `bytes` begin
// with a line that opens a message there (OpensMessage, as at the start of the data); 0 otherwise,
// also when the bytes end before the decision can be made (before the colon of the header line
// that must follow). With `anyLetterCase` the "From " may be written in any
// letter case (where a summary vouches for the message, "FROM " is taken too).
size_t EnvelopeLineLengthAt(const unsigned char* bytes, size_t size, bool anyLetterCase = false);

// Whether a run of `runBytes` NUL bytes is padding (mbox_format.h) and not text of a message: one of
// at least kPaddingMinBytes that reaches the end of the file (`reachesEnd`) or the start of a line
// "From " (`beforeEnvelopePrefix`), wherever in a line it begins; up to kPaddingLineEndBytes line
// ends between are the padding's.
bool IsPadding(uint64_t runBytes, bool reachesEnd, bool beforeEnvelopePrefix);
// The byte count of a header line "Content-Length: <digits>" (the name in any letter case, white
// space around the digits allowed); empty for any other line and for a count that does not fit.
std::optional<uint64_t> ContentLengthOf(std::string_view line);

}  // namespace ZentrelMIMEEngineCommon
