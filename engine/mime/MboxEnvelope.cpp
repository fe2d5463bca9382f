#include "engine/mime/MboxEnvelope.h"

#include <boost/algorithm/string/predicate.hpp>
#include <limits>

#include "Common/CommonLib/ZTLineReader.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A time of day, "H:MM" or "HH:MM", at `at`, not inside a longer run of digits.
bool TimeOfDayAt(std::string_view text, size_t at) {
  if (at > 0 && IsDigit(text[at - 1])) return false;
  size_t i = at;
  while (i < text.size() && i - at < 2 && IsDigit(text[i])) ++i;
  return i > at && i + 2 < text.size() && text[i] == ':' && IsDigit(text[i + 1]) && IsDigit(text[i + 2]);
}

// Four digits standing alone at `at`.
bool YearAt(std::string_view text, size_t at) {
  if (at > 0 && (IsDigit(text[at - 1]) || text[at - 1] == ':')) return false;
  if (at + 4 > text.size()) return false;
  for (size_t i = at; i < at + 4; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return at + 4 == text.size() || (!IsDigit(text[at + 4]) && text[at + 4] != ':');
}

}  // namespace

bool IsHeaderLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  if (i == 0) return false;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

bool IsCompleteEnvelopeLine(std::string_view line) {
  if (!BeginsWithEnvelopePrefix(line)) return false;
  size_t i = mbox::kEnvelopePrefixLength;
  const size_t sender = i;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  if (i == sender) return false;
  bool time = false;
  bool year = false;
  for (; i < line.size() && !(time && year); ++i) {
    if (!IsDigit(line[i])) continue;
    time = time || TimeOfDayAt(line, i);
    year = year || YearAt(line, i);
  }
  return time && year;
}

bool OpensMessage(std::string_view line, bool afterEmptyLine, std::string_view next) {
  return BeginsWithEnvelopePrefix(line) && IsHeaderLine(next) && (afterEmptyLine || IsCompleteEnvelopeLine(line));
}

size_t EnvelopeLineLengthAt(const unsigned char* bytes, size_t size, bool anyLetterCase) {
  const unsigned char* end = bytes + size;
  const unsigned char* terminator = FindLineTerminator(bytes, end);
  if (terminator == end) return 0;
  const std::string_view line(reinterpret_cast<const char*>(bytes), static_cast<size_t>(terminator - bytes));
  size_t length = line.size() + 1;
  if (*terminator == '\r' && terminator + 1 < end && terminator[1] == '\n') ++length;
  const unsigned char* nextStart = bytes + length;
  const unsigned char* nextEnd = FindLineTerminator(nextStart, end);
  const std::string_view next(reinterpret_cast<const char*>(nextStart), static_cast<size_t>(nextEnd - nextStart));
  const bool prefix = anyLetterCase ? line.size() >= mbox::kEnvelopePrefixLength &&
                                          boost::algorithm::iequals(line.substr(0, mbox::kEnvelopePrefixLength),
                                                                    std::string_view(mbox::kEnvelopePrefix))
                                    : BeginsWithEnvelopePrefix(line);
  return prefix && IsHeaderLine(next) ? length : 0;
}

std::optional<uint64_t> ContentLengthOf(std::string_view line) {
  constexpr std::string_view name = mbox::kContentLengthHeader;
  if (line.size() <= name.size() || !boost::algorithm::iequals(line.substr(0, name.size()), name)) return std::nullopt;
  size_t i = name.size();
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || line[i] != ':') return std::nullopt;
  ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || !IsDigit(line[i])) return std::nullopt;
  uint64_t count = 0;
  for (; i < line.size() && IsDigit(line[i]); ++i) {
    const auto digit = static_cast<uint64_t>(line[i] - '0');
    if (count > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i != line.size()) return std::nullopt;
  return count;
}

}  // namespace ZentrelMIMEEngineCommon
