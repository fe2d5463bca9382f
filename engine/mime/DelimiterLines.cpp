#include "engine/mime/DelimiterLines.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/MboxEnvelope.h"

namespace ZentrelMIMEEngineCommon {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
// The bytes of a line the count looks at. A line that begins with "--" and runs longer than this
// counts as a delimiter line, whatever follows: no boundary of real mail comes near it (RFC 2046
// allows 70 characters).
constexpr size_t kLineHead = 1024;

constexpr std::string_view kBoundaryParameter = "boundary";

// A buffer of kReadBlock bytes, not cleared: only what a read put in it is looked at.
class ReadBlock {
 public:
  char* data() { return bytes_.get(); }
  static constexpr size_t size() { return kReadBlock; }

 private:
  std::unique_ptr<char[]> bytes_ = std::make_unique_for_overwrite<char[]>(kReadBlock);
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool BeginsWithDashes(std::string_view line) { return line.size() >= 2 && line[0] == '-' && line[1] == '-'; }

// The lines of the stream from its position that begin with "--", counted without looking at the
// rest of any line.
size_t CountDashLines(GMimeStream* stream) {
  enum { kLineStart, kOneDash, kRestOfLine } state = kLineStart;
  size_t count = 0;
  ReadBlock block;
  for (ssize_t got; (got = g_mime_stream_read(stream, block.data(), block.size())) > 0;) {
    const char* at = block.data();
    const char* end = at + got;
    while (at < end) {
      if (state == kLineStart || state == kOneDash) {
        const bool dash = *at == '-';
        if (dash && state == kLineStart) {
          state = kOneDash;
          ++at;
          continue;
        }
        if (dash) ++count;
        state = kRestOfLine;
      }
      const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
      if (lf == nullptr) break;
      at = static_cast<const char*>(lf) + 1;
      state = kLineStart;
    }
  }
  return count;
}

// Calls `visit(head, whole)` for each line of the stream from its position: its first kLineHead
// bytes without the line end, and whether that is all of the line. Stops when `visit` answers
// false.
template <class Visit>
void ForEachLine(GMimeStream* stream, Visit&& visit) {
  std::string head;
  bool whole = true;
  ReadBlock block;
  for (ssize_t got; (got = g_mime_stream_read(stream, block.data(), block.size())) > 0;) {
    const char* at = block.data();
    const char* end = at + got;
    while (at < end) {
      const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      const char* stop = lf != nullptr ? lf : end;
      const size_t length = static_cast<size_t>(stop - at);
      const size_t take = std::min(length, kLineHead - std::min(head.size(), kLineHead));
      head.append(at, take);
      whole = whole && take == length;
      if (lf == nullptr) break;
      if (!visit(std::string_view(head), whole)) return;
      head.clear();
      whole = true;
      at = lf + 1;
    }
  }
  if (!head.empty() || !whole) visit(std::string_view(head), whole);
}

// The boundaries a text names: every value of a "boundary" parameter (quoted or not, the name in
// any letter case, anywhere in the text), and every boundary DelimitedBoundary finds. False when
// the text names one in a form not read here (RFC 2231, an encoded word, a value on a line of its
// own) or names more than `limit`: every line that begins with "--" is then to count.
class BoundaryNames {
 public:
  explicit BoundaryNames(size_t limit) : limit_(limit) {}

  bool Take(std::string_view line) {
    for (size_t at = FindParameter(line, 0); at != std::string_view::npos; at = FindParameter(line, at + 1)) {
      if (!TakeValue(line.substr(at + kBoundaryParameter.size()))) return false;
    }
    if (!previous_.empty()) {
      const std::string_view recognised = DelimitedBoundary(previous_, line);
      if (!recognised.empty() && !Add(recognised)) return false;
    }
    previous_.assign(BeginsWithDashes(line) ? line : std::string_view());
    return true;
  }

  bool Names(std::string_view boundary) const { return names_.count(std::string(boundary)) != 0; }

 private:
  static size_t FindParameter(std::string_view line, size_t from) {
    const auto found = std::search(line.begin() + static_cast<std::ptrdiff_t>(std::min(from, line.size())), line.end(),
                                   kBoundaryParameter.begin(), kBoundaryParameter.end(),
                                   [](char a, char b) { return (a | 0x20) == b; });
    return found == line.end() ? std::string_view::npos : static_cast<size_t>(found - line.begin());
  }

  // The value after the parameter's name: "=" and a quoted string or a token. A name not followed
  // by "=" is a word of text.
  bool TakeValue(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    if (i < rest.size() && rest[i] == '*') return false;
    if (i >= rest.size() || rest[i] != '=') return true;
    ++i;
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    if (i >= rest.size()) return false;
    std::string value;
    if (rest[i] == '"') {
      for (++i; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (!Add(value)) return false;
    } else {
      const size_t semicolon = std::min(rest.find(';', i), rest.size());
      const std::string_view upToSemicolon = WithoutLineEnd(rest.substr(i, semicolon - i));
      const std::string_view token = upToSemicolon.substr(0, upToSemicolon.find_first_of(" \t"));
      if (!Add(token) || !Add(upToSemicolon)) return false;
      value = upToSemicolon;
    }
    return value.find("=?") == std::string::npos;
  }

  bool Add(std::string_view boundary) {
    if (boundary.empty()) return true;
    names_.emplace(boundary);
    names_.emplace(WithoutLineEnd(boundary));
    return names_.size() <= limit_;
  }

  size_t limit_;
  std::unordered_set<std::string> names_;
  std::string previous_;
};

}  // namespace

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || IsBlank(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view DelimitedBoundary(std::string_view line, std::string_view next) {
  line = WithoutLineEnd(line);
  if (line.size() < 3 || !BeginsWithDashes(line)) return {};
  const std::string_view boundary = line.substr(2);
  if (boundary.find_first_of(" \t") != std::string_view::npos) return {};
  next = WithoutLineEnd(next);
  if (!ZentrelStringUtilities::StartsWithIgnoringASCIICase(next, "content-") || !IsHeaderLine(next)) return {};
  return boundary;
}

size_t CountDelimiterLines(GMimeStream* stream, size_t limit) {
  const gint64 start = g_mime_stream_tell(stream);
  const size_t dashLines = CountDashLines(stream);
  if (dashLines <= limit) return dashLines;

  // Lines that begin with "--" are common in text (signatures, rules, SQL): only the boundaries
  // the text names count.
  g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
  BoundaryNames names(limit);
  bool readable = true;
  ForEachLine(stream, [&](std::string_view line, bool) { return readable = names.Take(line); });
  if (!readable) return dashLines;

  g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
  size_t count = 0;
  ForEachLine(stream, [&](std::string_view line, bool whole) {
    if (!BeginsWithDashes(line)) return true;
    const std::string_view rest = WithoutLineEnd(line.substr(2));
    const bool closing = rest.size() >= 2 && rest.substr(rest.size() - 2) == "--";
    if (!whole || names.Names(rest) || (closing && names.Names(rest.substr(0, rest.size() - 2)))) ++count;
    return true;
  });
  return count;
}

}  // namespace ZentrelMIMEEngineCommon
