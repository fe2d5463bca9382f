/*
 * Decides where a message starts in mbox text by judging whether a line is an envelope line, and
 * reads the date such a line carries. A line can be read in two ways: strictly, with Cursor taking
 * the fields in a fixed order, or loosely, needing just a sender with a time and a year somewhere
 * after it. OpensMessage chooses between them by whether an empty line came before, and asks for
 * the following line only when the envelope line alone does not settle the matter. Nothing is
 * remembered between calls.
 */
#include "engine/mime/MboxEnvelope.h"

#include <algorithm>
#include <limits>
#include <string>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A time of day, "H:MM" or "HH:MM", at `at`, not inside a longer run of digits.
bool TimeOfDayAt(std::string_view text, size_t at) {
  // Without this, "123:45" would match at its second digit as "23:45".
  if (at > 0 && IsDigit(text[at - 1])) return false;
  size_t i = at;
  while (i < text.size() && i - at < 2 && IsDigit(text[i])) ++i;
  // The bound on i + 2 keeps both minute digits inside the text. What follows them is not looked
  // at, so "10:20:30" matches from its first digit.
  return i > at && i + 2 < text.size() && text[i] == ':' && IsDigit(text[i + 1]) && IsDigit(text[i + 2]);
}

// Four digits standing alone at `at`.
bool YearAt(std::string_view text, size_t at) {
  // A digit next to the four means a longer number and a colon means part of a time, so neither
  // "12345" nor ":2024" gives a year.
  if (at > 0 && (IsDigit(text[at - 1]) || text[at - 1] == ':')) return false;
  if (at + 4 > text.size()) return false;
  for (size_t i = at; i < at + 4; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return at + 4 == text.size() || (!IsDigit(text[at + 4]) && text[at + 4] != ':');
}

constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fields of an envelope line one after the other; each step answers whether its field
// stands at the position, and moves past it when it does.
struct Cursor {
  std::string_view text;
  // Stays at or below text.size(); OneOf relies on that when it subtracts the two unsigned values.
  size_t at;

  bool AtEnd() const { return at == text.size(); }
  bool Blanks() {
    const size_t start = at;
    while (at < text.size() && IsBlank(text[at])) ++at;
    return at > start;
  }
  // A run of bytes other than blanks.
  bool Word() {
    const size_t start = at;
    while (at < text.size() && !IsBlank(text[at])) ++at;
    return at > start;
  }
  bool Digits(size_t least, size_t most, std::string_view* field = nullptr) {
    // Counts before moving, so a refusal leaves position and field alone. A run longer than the
    // limit is refused, not cut: Digits(1, 2) on "123" counts two, sees a third digit and fails.
    size_t count = 0;
    while (at + count < text.size() && count < most && IsDigit(text[at + count])) ++count;
    if (count < least || (at + count < text.size() && IsDigit(text[at + count]))) return false;
    if (field != nullptr) *field = text.substr(at, count);
    at += count;
    return true;
  }
  bool Char(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // One of the names, in any letter case, standing as a word of its own.
  template <size_t N>
  bool OneOf(const std::string_view (&names)[N], std::string_view* field) {
    // The field gets the table's spelling, not the line's: "MON" is handed on as "Mon".
    for (const std::string_view name : names) {
      if (text.size() - at >= name.size() &&
          ZentrelStringUtilities::EqualsIgnoringASCIICase(text.substr(at, name.size()), name) &&
          (at + name.size() == text.size() || IsBlank(text[at + name.size()]))) {
        *field = name;
        at += name.size();
        return true;
      }
    }
    return false;
  }
  // "H:MM" or "HH:MM", with ":SS" or without.
  bool TimeOfDay(std::string_view* field, bool* seconds) {
    // Digits and Char may already have moved when a later step fails, so the start is kept to go
    // back to.
    const size_t start = at;
    if (Digits(1, 2) && Char(':') && Digits(2, 2)) {
      *seconds = Char(':') && Digits(2, 2);
      // In "10:20:3" the seconds fail on the lone 3, which is neither a blank nor the end, so the
      // whole time is refused.
      if (AtEnd() || IsBlank(text[at])) {
        *field = text.substr(start, at - start);
        return true;
      }
    }
    at = start;
    return false;
  }
  // A numeric zone ("+0000") or one of letters ("GMT", "PST"); on success the position is after
  // it, otherwise unchanged.
  bool Zone(std::string_view* field) {
    const size_t start = at;
    if ((Char('+') || Char('-')) && Digits(4, 4)) {
      *field = text.substr(start, at - start);
      return true;
    }
    // Undoes a sign that had no four digits after it. Where a year stands here instead of a zone,
    // no letters are found and the year is left for the caller to read.
    at = start;
    while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'))) ++at;
    if (at - start >= 1 && at - start <= 5 && (AtEnd() || IsBlank(text[at]))) {
      *field = text.substr(start, at - start);
      return true;
    }
    at = start;
    return false;
  }
};

// The date fields of an envelope line of the writer's shape.
struct EnvelopeDate {
  std::string_view weekday;
  std::string_view month;
  std::string_view day;
  std::string_view time;
  bool seconds = false;
  std::string_view zone;
  std::string_view year;
};

// The fields of a line of the writer's shape (HasWriterEnvelopeShape); empty for any other line.
std::optional<EnvelopeDate> ReadWriterEnvelope(std::string_view line) {
  if (!BeginsWithEnvelopePrefix(line)) return std::nullopt;
  Cursor at{line, mbox::kEnvelopePrefixLength};
  EnvelopeDate date;
  if (!(at.Word() && at.Blanks() && at.OneOf(kWeekdays, &date.weekday) && at.Blanks() &&
        at.OneOf(kMonths, &date.month) && at.Blanks() && at.Digits(1, 2, &date.day) && at.Blanks() &&
        at.TimeOfDay(&date.time, &date.seconds) && at.Blanks())) {
    return std::nullopt;
  }
  // A zone before the year, or after it; blanks may end the line.
  if (at.Zone(&date.zone) && !at.Blanks()) return std::nullopt;
  if (!at.Digits(4, 4, &date.year)) return std::nullopt;
  at.Blanks();
  if (std::string_view after; at.Zone(&after)) {
    // With a zone on both sides of the year the first one wins; the second is still consumed so
    // that the end check can pass.
    if (date.zone.empty()) date.zone = after;
    at.Blanks();
  }
  if (!at.AtEnd()) return std::nullopt;
  return date;
}

}  // namespace

std::string_view AfterLeadingEmptyLines(std::string_view text) {
  if (text.substr(0, mbox::kByteOrderMarkLength) == mbox::kByteOrderMark)
    text.remove_prefix(mbox::kByteOrderMarkLength);
  // When nothing but line ends is left, the search gives npos; the min turns that into an empty
  // view, where substr would otherwise throw.
  return text.substr(std::min(text.find_first_not_of("\r\n"), text.size()));
}

bool IsHeaderLine(std::string_view line) {
  // The name is a run of printable ASCII without a colon. Blanks may stand before the colon, so
  // "Subject : x" passes, while ": x" and a line starting with a blank do not.
  size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  if (i == 0) return false;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

bool IsCompleteEnvelopeLine(std::string_view line) {
  if (!BeginsWithEnvelopePrefix(line)) return false;
  size_t i = mbox::kEnvelopePrefixLength;
  // The sender is stepped over first, so digits within it cannot pass for a time or a year.
  const size_t sender = i;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  if (i == sender) return false;
  bool time = false;
  bool year = false;
  // Time and year may come in either order, with anything between them.
  for (; i < line.size() && !(time && year); ++i) {
    if (!IsDigit(line[i])) continue;
    time = time || TimeOfDayAt(line, i);
    year = year || YearAt(line, i);
  }
  return time && year;
}

bool HasWriterEnvelopeShape(std::string_view line) { return ReadWriterEnvelope(line).has_value(); }

std::optional<time_t> EnvelopeLineDate(std::string_view line) {
  const std::optional<EnvelopeDate> fields = ReadWriterEnvelope(line);
  if (!fields) return std::nullopt;
  // The fields are joined in the order the patterns below expect, so "10:20" becomes "10:20:00"
  // and a zone standing before the year moves behind it.
  std::string text = std::string(fields->weekday) + " " + std::string(fields->month) + " " + std::string(fields->day) +
                     " " + std::string(fields->time) + (fields->seconds ? "" : ":00") + " " + std::string(fields->year);
  // A numeric zone, or the names of UTC, says where the time stands; without one it is local time,
  // as mbox writers (and this application) write it.
  const std::string zone(fields->zone);
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    return ParseDate(text + " " + zone, "EEE MMM d HH:mm:ss yyyy Z", nullptr);
  }
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(zone, "GMT") ||
      ZentrelStringUtilities::EqualsIgnoringASCIICase(zone, "UTC") ||
      ZentrelStringUtilities::EqualsIgnoringASCIICase(zone, "UT")) {
    return ParseDate(text + " +0000", "EEE MMM d HH:mm:ss yyyy Z", nullptr);
  }
  // Other letter zones, such as "PST", also end here: the name is dropped and the time read as
  // local.
  return ParseDate(text, "EEE MMM d HH:mm:ss yyyy", nullptr);
}

bool OpensMessage(std::string_view line, bool afterEmptyLine, const NextLine& next) {
  if (!BeginsWithEnvelopePrefix(line)) return false;
  // After an empty line the strict shape is enough, and next is not called. A looser line there
  // needs a header after it; without the empty line, both a complete envelope line and a header
  // are needed.
  if (afterEmptyLine && HasWriterEnvelopeShape(line)) return true;
  if (!afterEmptyLine && !IsCompleteEnvelopeLine(line)) return false;
  const std::optional<std::string_view> following = next();
  return following && IsHeaderLine(*following);
}

bool OpensMessage(std::string_view line, bool afterEmptyLine, std::string_view next) {
  // An empty next line is passed on as an empty view, which is no header.
  return OpensMessage(line, afterEmptyLine, [next]() -> std::optional<std::string_view> { return next; });
}

size_t EnvelopeLineLengthAt(const unsigned char* bytes, size_t size, bool anyLetterCase) {
  const unsigned char* end = bytes + size;
  const unsigned char* terminator = FindLineTerminator(bytes, end);
  // A line with no terminator before the end of the buffer is not accepted, so 0 is returned.
  if (terminator == end) return 0;
  // A copy, so that the prefix can be rewritten below without touching the caller's bytes.
  std::string line(reinterpret_cast<const char*>(bytes), static_cast<size_t>(terminator - bytes));
  size_t length = line.size() + 1;
  // CR LF counts as one line end: 40 characters before it give a length of 42.
  if (*terminator == '\r' && terminator + 1 < end && terminator[1] == '\n') ++length;
  // Where a summary vouches for the message, "FROM " is taken as the prefix too.
  if (anyLetterCase && line.size() >= mbox::kEnvelopePrefixLength &&
      ZentrelStringUtilities::EqualsIgnoringASCIICase(std::string_view(line).substr(0, mbox::kEnvelopePrefixLength),
                                                      std::string_view(mbox::kEnvelopePrefix))) {
    line.replace(0, mbox::kEnvelopePrefixLength, mbox::kEnvelopePrefix);
  }
  const unsigned char* nextStart = bytes + length;
  const NextLine next = [nextStart, end]() -> std::optional<std::string_view> {
    const unsigned char* nextEnd = FindLineTerminator(nextStart, end);
    return std::string_view(reinterpret_cast<const char*>(nextStart), static_cast<size_t>(nextEnd - nextStart));
  };
  // The position is treated as following an empty line, so callers must know that a message may
  // start here.
  return OpensMessage(line, true, next) ? length : 0;
}

std::optional<uint64_t> ContentLengthOf(std::string_view line) {
  constexpr std::string_view name = mbox::kContentLengthHeader;
  // A line no longer than the name has no room for the colon.
  if (line.size() <= name.size() || !ZentrelStringUtilities::EqualsIgnoringASCIICase(line.substr(0, name.size()), name))
    return std::nullopt;
  size_t i = name.size();
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || line[i] != ':') return std::nullopt;
  ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  const std::optional<uint64_t> count = ZentrelStringUtilities::ParseDecimal(line.substr(digits, i - digits));
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Only blanks may follow the number: "120 " is read as 120, "120x" gives nothing.
  if (i != line.size()) return std::nullopt;
  return count;
}

bool IsPadding(uint64_t runBytes, bool reachesEnd, bool beforeEnvelopePrefix) {
  // Length alone is not enough: a long run with other content after it is not padding.
  return runBytes >= mbox::kPaddingMinBytes && (reachesEnd || beforeEnvelopePrefix);
}

}  // namespace ZentrelMIMEEngineCommon
