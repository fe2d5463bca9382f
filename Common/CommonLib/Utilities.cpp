/*
 * Builds the text that mail and calendar output needs, from UUIDs and size labels to header
 * addresses, mbox lines and vCard values, and retries busy operations. Random UUIDs share one
 * lazily created generator behind a mutex; QuoteFromLines instead keeps its state in variables
 * that the caller carries from chunk to chunk. Address formatting passes its texts through the
 * header encoder, which turns whatever cannot stand bare in a header into a Base64 encoded word.
 * Functions with an output string append to it, except that the header encoder clears it for an
 * empty text.
 */
#include "Common/CommonLib/Utilities.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <charconv>
#include <exception>
#include <iterator>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/SystemSeed.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextCodecs.h"

namespace {

// Construction seeds the engine's whole state from the operating system's entropy.
struct UuidSource {
  boost::mutex mutex;
  Utilities::SystemSeededUuidGenerator<boost::random::mt19937> generator;
};

// Created on the first successful call and never released, so that a call made while the
// process exits still finds it. Null when seeding failed; a later call tries again.
UuidSource* SharedUuidSource() {
  static boost::mutex creation;
  static UuidSource* source = nullptr;
  // The lock covers both the null test and the creation, so two first callers cannot each build a
  // source.
  boost::lock_guard<boost::mutex> lock(creation);
  if (source == nullptr) {
    try {
      // The pointer is assigned only after construction succeeds, so a throw leaves it null.
      source = new UuidSource();
    } catch (const std::exception&) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: Utilities::GetUUID - Unable to generate seed for pseudo random generator.\n");
    }
  }
  return source;
}

constexpr size_t kVCardFoldBytes = 75;

// The namespace of the engine's name-based UUIDs; any fixed UUID serves.
constexpr const char* kNameBasedUUIDNamespace = "5b9e4f8a-3c1d-4e2a-9f60-7a21c4d8e013";

// The Base64 alphabet holds no CR, LF or quote, so any bytes can go in: C3 A9 becomes
// "=?utf-8?B?w6k=?=".
std::string EncodedWord(const std::string& utf8) {
  return "=?utf-8?B?" + Base64Encode(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()) + "?=";
}

// A wide text up to its first NUL.
std::wstring UpToNul(const std::wstring& text) { return text.substr(0, text.find(L'\0')); }

// The number of bytes of the UTF-8 character or line break at `at`; 1 for a byte that starts no
// well-formed sequence.
size_t UnitWidth(const std::string& text, size_t at) {
  // CR LF is one unit of two bytes, so a fold cannot part it and it is escaped as a single line
  // break.
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  const size_t width = ZentrelStringUtilities::UTF8SequenceLength(
      reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
  // A width of at least 1 keeps the caller's loop moving over malformed bytes.
  return width == 0 ? 1 : width;
}

// The search for the full stop starts at the first at sign, so "a.b@c" fails while "@." passes.
template <class Char>
bool AtSignThenFullStop(const Char* text) {
  while (*text != 0 && *text != '@') ++text;
  if (*text == 0) return false;
  while (*text != 0 && *text != '.') ++text;
  return *text == '.';
}

}  // namespace

namespace Utilities {

std::string GetUUID() {
  UuidSource* source = SharedUuidSource();
  if (source == nullptr) return {};
  boost::uuids::uuid uuid;
  {
    // Each draw changes the engine's state, so threads take turns; the text is made from a local
    // copy after the lock is released.
    boost::lock_guard<boost::mutex> lock(source->mutex);
    uuid = source->generator.generate();
  }
  return boost::uuids::to_string(uuid);
}

std::string GetNameBasedUUID(const std::string& name) {
  // The namespace is parsed once, on the first call; the generator below is local to each call, so
  // callers share no changing state.
  static const boost::uuids::uuid space = boost::uuids::string_generator()(kNameBasedUUIDNamespace);
  boost::uuids::name_generator_sha1 generate(space);
  return boost::uuids::to_string(generate(name.data(), name.size()));
}

std::string GetUUID(uint32_t seed) {
  try {
    boost::random::mt19937 engine;
    // A default-constructed mt19937 is seeded with 5489, so seeds 0 and 5489 give the same UUID.
    if (seed != 0) engine.seed(seed);
    // The generator refers to the engine rather than copying it, so the engine must be declared
    // first and outlive it.
    boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
    return boost::uuids::to_string(generator());
  } catch (const std::exception&) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Utilities::GetUUID - Unable to generate pseudo random generator.\n");
    // The fallback is the seed in decimal, which does not have the form of a UUID.
    return std::to_string(seed);
  }
}

// 1048576 is scaled to 1024, which is not below 1024, and then to 1, giving "1.0 MB". Negative
// counts and NaN fail the first test and stay in bytes.
std::string FileSizeText(double bytes) {
  static const char* const kUnits[] = {"BYTES", "KB", "MB", "GB", "TB", "PB", "EB"};
  double value = bytes;
  size_t unit = 0;
  // The test for more than one byte comes before each division, the test for less than 1024
  // after it, so any count above one byte is shown in KB or larger.
  while (value > 1.0 && unit + 1 < std::size(kUnits)) {
    // This is exactly 1/1024, a power of two, so scaling these large values adds no rounding
    // error.
    value *= 0.0009765625;
    ++unit;
    if (value < 1024.0) break;
  }
  // As printf's "%.0f" or "%.1f" rounds, with a point whatever the locale. The largest double,
  // in exbibytes, has 291 digits.
  char digits[320];
  const auto written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, unit == 0 ? 0 : 1);
  return std::string(digits, written.ptr) + ' ' + kUnits[unit];
}

}  // namespace Utilities

int RetryWithDelay(const std::function<int()>& operation, boost::condition_variable& wake, int delaySeconds,
                   int retries, const std::function<bool()>& cancelled) {
  // The condition variable's wait needs a lock; nothing else shares this one.
  boost::mutex mutex;
  boost::unique_lock<boost::mutex> lock(mutex);
  for (;;) {
    const int result = operation();
    // Zero is tested before the countdown below, which leaves negative values alone. Two retries
    // therefore allow three calls, and a negative count never runs out.
    if (retries == 0 || result != kOperationResultBusy) return result;
    // Catches a cancel that came while the operation ran, before a long wait begins.
    if (cancelled && cancelled()) return result;
    // The steady clock keeps the wait independent of changes to the system time. An early or
    // spurious wake-up uses up a retry just as a full wait does.
    wake.wait_until(lock, boost::chrono::steady_clock::now() + boost::chrono::seconds(delaySeconds));
    if (cancelled && cancelled()) return result;
    if (retries > 0) --retries;
  }
}

bool EncodeRFC2047Quoted(const std::wstring& text, bool quote, std::string& output) {
  if (text.empty()) {
    output.clear();
    return true;
  }
  bool plain = true;
  // The cast matters where wchar_t is signed: a negative value would otherwise compare as below
  // 0x80.
  for (const wchar_t c : text) plain = plain && static_cast<uint32_t>(c) < 0x80 && c != L'\r' && c != L'\n';
  const std::string utf8 = ZentrelStringUtilities::WStringToUTF8(text);
  if (!plain) {
    // `quote` is ignored here because RFC 2047 does not allow an encoded word inside a quoted
    // string.
    output += EncodedWord(utf8);
    return false;
  }
  if (!quote) {
    output += utf8;
    return true;
  }
  output += '"';
  for (const char c : utf8) {
    if (c == '"' || c == '\\') output += '\\';
    output += c;
  }
  output += '"';
  return true;
}

bool EncodeRFC2047(std::string& text) {
  for (const char c : text) {
    // Bytes after the first NUL are not examined, but once an earlier byte calls for encoding, the
    // whole text goes into the word, NUL and all.
    if (c == '\0') break;
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\n') {
      text = EncodedWord(text);
      return false;
    }
  }
  return true;
}

void FormatMailAddress(const std::wstring& name, const std::wstring& address, const std::wstring& type,
                       const std::wstring& fallback1, const std::wstring& fallback2, std::string& output) {
  const std::wstring shownName = UpToNul(name);
  // The test for an empty name also protects the output, which EncodeRFC2047Quoted would clear.
  if (!shownName.empty()) EncodeRFC2047Quoted(shownName, true, output);
  std::wstring chosen = UpToNul(address);
  // The type is compared with case, so "smtp" or "EX" discards `address` even when it is filled.
  if (chosen.empty() || !(type.empty() || type == L"SMTP")) {
    chosen = UpToNul(fallback1);
    if (chosen.empty()) {
      chosen = UpToNul(fallback2);
      // Only this last choice has to look like an address; it is also what guarantees that
      // `chosen` is not empty below.
      if (!LooksLikeEmailAddress(chosen.c_str())) return;
    }
  }
  if (shownName.empty()) EncodeRFC2047Quoted(chosen, true, output);
  output += " <";
  EncodeRFC2047Quoted(chosen, false, output);
  output += '>';
}

bool LooksLikeEmailAddress(const wchar_t* text) { return text != nullptr && AtSignThenFullStop(text); }

bool LooksLikeEmailAddress(const char* text) { return AtSignThenFullStop(text); }

void Base64EncodeLines(const unsigned char* data, int64_t length, std::ostream& out, const char* separator) {
  // 57 is a multiple of 3, so full lines carry no padding and only the last line can end in "=".
  constexpr int64_t kLineBytes = 57;
  for (int64_t at = 0; at < length; at += kLineBytes) {
    if (at != 0) out << separator;
    out << Base64Encode(data + at, static_cast<size_t>(std::min(kLineBytes, length - at)));
  }
}

std::ostream& QuoteFromLines(const unsigned char* data, int64_t length, bool isFinal, bool* matching,
                             std::string* pending, bool* needQuote, bool* lineEndPending, char* previous,
                             std::ostream& out) {
  // Writes the held line, with the extra ">" when it turned out to begin with "From ".
  auto writePending = [&] {
    // The flag is cleared once used, so later pieces of the same line get no second ">".
    if (*needQuote) out.put('>');
    *needQuote = false;
    out.write(pending->data(), static_cast<std::streamsize>(pending->size()));
    pending->clear();
  };
  for (int64_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    // A line end is acted on only when the next byte arrives. For CR LF, the CR sets the flag, the
    // LF writes one '\n', and the LF case below then sees the CR before it and sets nothing.
    if (*lineEndPending) {
      writePending();
      out.put('\n');
      *matching = true;
      *lineEndPending = false;
    }
    const char p = *previous;
    // '>' counts as a line start so that ">>From " still matches; `matching` is what ensures that
    // nothing else came before it.
    const bool atLineStart = p == '\n' || p == '\r' || p == '>';
    switch (c) {
      case 'F':
      case '>':
        *matching = *matching && atLineStart;
        break;
      case 'r':
        *matching = *matching && p == 'F';
        break;
      case 'o':
        *matching = *matching && p == 'r';
        break;
      case 'm':
        *matching = *matching && p == 'o';
        break;
      case ' ':
        // The decision falls at the space after "From". Matching then ends, so a later "From " in
        // the same line is left alone.
        if (*matching && p == 'm') *needQuote = true;
        *matching = false;
        break;
      case '\n':
        if (p != '\r') *lineEndPending = true;
        break;
      case '\r':
        *lineEndPending = true;
        break;
      default:
        *matching = false;
        break;
    }
    if (c != '\n' && c != '\r') pending->push_back(c);
    *previous = c;
  }
  // Only a line that is so far all '>' and a beginning of "From" is held; any other line goes out
  // piece by piece.
  const bool holdBack = *matching && !isFinal;
  if (!holdBack && !pending->empty()) writePending();
  out.flush();
  return out;
}

void EscapeVCardText(const std::wstring& text, std::string& output) {
  const std::string utf8 = ZentrelStringUtilities::WStringToUTF8(text);
  output.reserve(output.size() + utf8.size() + utf8.size() / 8 + 8);
  size_t counted = 0;
  for (size_t at = 0; at < utf8.size();) {
    const size_t width = UnitWidth(utf8, at);
    // The fold comes before a unit that would not fit: after 74 bytes, a two-byte character would
    // make 76 and so starts the next piece.
    if (counted + width > kVCardFoldBytes && counted != 0) {
      output += "\r\n ";
      counted = 0;
    }
    const char c = utf8[at];
    if (c == '\r' || c == '\n') {
      output += "\\n";
    } else {
      if (c == ',' || c == ';' || c == '\\') output += '\\';
      output.append(utf8, at, width);
    }
    // Counts bytes of the text, not of the output: the added backslashes and whatever `output`
    // held before are left out.
    counted += width;
    at += width;
  }
}
