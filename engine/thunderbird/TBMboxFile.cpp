#include "engine/thunderbird/TBMboxFile.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/MboxEnvelope.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// Bytes read at a time where no size bounds the message: most messages fit in one block.
constexpr size_t kReadBlock = 64 * 1024;
// Read beyond a summary's size of a message: its envelope line, which the size may not count, and
// the start of the line after the message.
constexpr size_t kEnvelopeRoom = mbox::kLineHeadBytes;
// The index keeps at most this much of a header line: Message-IDs, subjects and dates are short.
constexpr size_t kIndexLineBytes = 4096;

std::string_view ViewOf(const unsigned char* bytes, size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

// The position after the line terminator at `at` (CR, LF or CR LF); `at` itself when there is none.
size_t AfterTerminator(const unsigned char* bytes, size_t length, size_t at) {
  if (at >= length) return at;
  if (bytes[at] == '\r' && at + 1 < length && bytes[at + 1] == '\n') return at + 2;
  return at + 1;
}

std::string Trimmed(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(start, end - start));
}

bool HasFieldName(const std::string& line, const char* name) {
  const size_t length = std::strlen(name);
  return line.size() > length && line[length] == ':' && ZentrelStringUtilities::StartsWithIgnoringASCIICase(line, name);
}

}  // namespace

std::optional<std::string> HeaderFieldIn(const unsigned char* bytes, size_t length, std::string_view name) {
  const unsigned char* end = bytes + length;
  std::string value;
  bool inValue = false;
  for (const unsigned char* line = bytes; line < end;) {
    const unsigned char* terminator = FindLineTerminator(line, end);
    const size_t lineLength = static_cast<size_t>(terminator - line);
    if (lineLength == 0) break;
    if (inValue && (line[0] == ' ' || line[0] == '\t')) {
      value.append(reinterpret_cast<const char*>(line), lineLength);
    } else if (inValue) {
      break;
    } else if (lineLength > name.size() && line[name.size()] == ':' &&
               ZentrelStringUtilities::EqualsIgnoringASCIICase(
                   std::string_view(reinterpret_cast<const char*>(line), name.size()), name)) {
      value.assign(reinterpret_cast<const char*>(line) + name.size() + 1, lineLength - name.size() - 1);
      inValue = true;
    }
    if (terminator == end) break;
    line = bytes + AfterTerminator(bytes, length, static_cast<size_t>(terminator - bytes));
  }
  if (!inValue) return std::nullopt;
  return value;
}

std::string MessageIdInHeader(const unsigned char* bytes, size_t length) {
  const std::optional<std::string> value = HeaderFieldIn(bytes, length, "Message-ID");
  return value ? TBMboxIndex::MessageIdKey(*value) : std::string();
}

EnvelopeSearch FindNextEnvelope(const std::vector<unsigned char>& bytes, size_t from, bool afterEmptyLine, bool atEnd) {
  const unsigned char* data = bytes.data();
  const size_t length = bytes.size();
  size_t at = from;
  bool afterEmpty = afterEmptyLine;
  while (at < length) {
    const size_t terminator = static_cast<size_t>(FindLineTerminator(data + at, data + length) - data);
    // A line without its end, or a CR whose LF may follow: decided with more bytes.
    if (!atEnd && (terminator >= length || (data[terminator] == '\r' && terminator + 1 >= length))) {
      return {std::string::npos, at, afterEmpty};
    }
    const size_t next = AfterTerminator(data, length, terminator);
    const std::string_view line = ViewOf(data + at, terminator - at);
    // The line after it must be whole enough to tell: up to its ":" or its end.
    bool undecided = false;
    const bool opens =
        BeginsWithEnvelopePrefix(line) && OpensMessage(line, afterEmpty, [&]() -> std::optional<std::string_view> {
          const size_t nextEnd = static_cast<size_t>(FindLineTerminator(data + next, data + length) - data);
          if (!atEnd && nextEnd >= length && std::find(data + next, data + length, ':') == data + length) {
            undecided = true;
            return std::nullopt;
          }
          return ViewOf(data + next, nextEnd - next);
        });
    if (undecided) return {std::string::npos, at, afterEmpty};
    if (opens) return {at, at, afterEmpty};
    afterEmpty = line.empty();
    if (next == at) break;
    at = next;
  }
  return {std::string::npos, std::min(at, length), afterEmpty};
}

namespace {

// Where the run of NUL bytes that begins at `from` of `file` ends (the end of the file when it
// reaches it), read a block at a time and not held; and whether a "From " line starts there.
std::pair<uint64_t, bool> EndOfZeroRun(ZTDataLock<ZTFileData>& file, uint64_t from, uint64_t fileSize) {
  std::vector<unsigned char> block(kReadBlock);
  uint64_t at = from;
  if (file.Seek(static_cast<int64_t>(at), 0) != static_cast<int64_t>(at)) return {fileSize, false};
  while (at < fileSize) {
    const size_t got = file.Read(block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), fileSize - at)));
    if (got == 0) return {at, false};
    const auto text = std::find_if(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got),
                                   [](unsigned char c) { return c != 0; });
    at += static_cast<uint64_t>(text - block.begin());
    if (text != block.begin() + static_cast<std::ptrdiff_t>(got)) {
      char head[5] = {};
      const bool from5 = file.Seek(static_cast<int64_t>(at), 0) == static_cast<int64_t>(at) &&
                         file.Read(head, sizeof head) == sizeof head && std::memcmp(head, "From ", sizeof head) == 0;
      return {at, from5};
    }
  }
  return {fileSize, false};
}

// The start of the run of NUL bytes that ends `bytes`, or its size when none ends them.
size_t StartOfTrailingZeros(const std::vector<unsigned char>& bytes) {
  size_t start = bytes.size();
  while (start > 0 && bytes[start - 1] == 0) --start;
  return start;
}

}  // namespace

std::vector<unsigned char> ReadMessageAt(ZTDataLock<ZTFileData>& file, uint64_t offset, uint64_t limit,
                                         uint64_t* ranOutAt) {
  std::vector<unsigned char> bytes;
  const uint64_t fileSize = file.GetSize();
  if (offset >= fileSize) return bytes;
  uint64_t available = fileSize - offset;
  if (file.Seek(static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) return bytes;
  // The envelope line and the start of the header line after it lie in the first block, or the
  // offset names no message of this file.
  const uint64_t envelopeWindow = std::min<uint64_t>(kReadBlock, available);
  // A message of known size is read in about one piece of its size.
  const uint64_t step = limit != 0 ? std::min<uint64_t>(kReadBlock, limit + kEnvelopeRoom) : kReadBlock;
  size_t envelope = 0;
  size_t resume = 0;
  bool afterEmpty = false;
  // The end of a run of NUL bytes found to be followed by text: the message's own, read on.
  uint64_t textAfterZeros = 0;
  while (bytes.size() < available) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(step, available - bytes.size()));
    const size_t before = bytes.size();
    bytes.resize(before + want);
    const size_t got = file.Read(bytes.data() + before, want);
    bytes.resize(before + got);
    const bool shortRead = got < want;
    if (envelope == 0) {
      envelope = EnvelopeLineLengthAt(bytes.data(), bytes.size(), true);
      if (envelope == 0) {
        if (!shortRead && bytes.size() < envelopeWindow) continue;
        bytes.clear();
        return bytes;
      }
      // A summary's size may or may not count the envelope line: taken as the size of what
      // follows it, it never cuts a message short, and the next envelope line still ends one
      // whose size runs on.
      if (limit != 0 && envelope + limit < available) {
        available = envelope + limit;
        if (bytes.size() > available) bytes.resize(static_cast<size_t>(available));
      }
      resume = envelope;
    }
    const bool atEnd = shortRead || bytes.size() >= available;
    const EnvelopeSearch search = FindNextEnvelope(bytes, resume, afterEmpty, atEnd);
    if (search.found != std::string::npos) {
      bytes.resize(search.found);
      break;
    }
    resume = search.resume;
    afterEmpty = search.resumeAfterEmptyLine;
    if (atEnd) {
      // The file's bytes ended it, unless the limit did first.
      if (ranOutAt && (shortRead || available == fileSize - offset)) *ranOutAt = offset + bytes.size();
      break;
    }
    // A run of NUL bytes that a crash left after the message, up to the end of the file or the
    // next envelope line, is padding: it is looked over, not held. A run that text follows is the
    // message's own.
    const size_t zeros = StartOfTrailingZeros(bytes);
    if (offset + bytes.size() > textAfterZeros && zeros >= envelope && bytes.size() - zeros >= mbox::kPaddingMinBytes) {
      const auto [end, envelopeNext] = EndOfZeroRun(file, offset + bytes.size(), fileSize);
      if (end >= fileSize || envelopeNext) {
        bytes.resize(zeros);
        break;
      }
      textAfterZeros = end;
      file.Seek(static_cast<int64_t>(offset + bytes.size()), 0);
    }
  }
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(envelope));
  return bytes;
}

TBMboxIndex::TBMboxIndex(const std::string& path) : TBMboxIndex(boost::make_shared<ZTFileData>(path, 0)) {}

TBMboxIndex::TBMboxIndex(const boost::shared_ptr<ZTFileData>& file) {
  ZTLineReader reader(ZTDataLock<ZTDataStreamIn>(file), ZTFileData::kReadBufferBytes);
  // The header block of the message being read, and where its envelope line began.
  bool inHeaders = false;
  uint64_t messageOffset = 0;
  std::string messageId;
  std::string subject;
  std::string date;
  std::string* continued = nullptr;
  bool previousEmpty = true;
  // A message is counted once a line of it has text, as the walk of the file counts it: the header
  // block may be empty (a message opened by an envelope line of the writer's shape).
  bool textSeen = false;
  bool uncounted = false;
  auto finishMessage = [&] {
    if (!inHeaders) return;
    if (textSeen) {
      ++messages_;
    } else {
      uncounted = true;
    }
    const std::string id = MessageIdKey(UnfoldHeaderText(messageId));
    if (!id.empty()) byId_[id].push_back(messageOffset);
    const GDateTimeHandle parsed = ParseHeaderDate(UnfoldHeaderText(date));
    if (parsed) {
      byDateAndSubject_[{g_date_time_to_unix(parsed.get()), SubjectKey(UnfoldHeaderText(subject))}].push_back(
          messageOffset);
    }
    inHeaders = false;
    continued = nullptr;
  };
  // One line of the file: where it begins, its first bytes, its length without the line end.
  struct Line {
    uint64_t offset = 0;
    std::string head;
    size_t length = 0;
  };
  // Reads the next line into `line`; false at the end of the file.
  auto readLine = [&reader](Line& line) {
    line.offset = reader.Offset();
    line.head.clear();
    line.length = 0;
    const bool more = reader.ReadLine([&line](const unsigned char* bytes, size_t length) {
      line.length += length;
      if (line.head.size() < kIndexLineBytes) {
        line.head.append(reinterpret_cast<const char*>(bytes), std::min(length, kIndexLineBytes - line.head.size()));
      }
      return length;
    });
    return more || line.length != 0;
  };
  Line line;
  // The line after an envelope candidate, read to decide on it: the next one to look at.
  std::optional<Line> ahead;
  for (;;) {
    if (ahead) {
      line = std::move(*ahead);
      ahead.reset();
    } else if (!readLine(line)) {
      break;
    }
    // Only a line that begins with "From " may open one; the test asks for no line beyond it.
    const bool opens = BeginsWithEnvelopePrefix(line.head) &&
                       OpensMessage(line.head, previousEmpty, [&]() -> std::optional<std::string_view> {
                         ahead.emplace();
                         if (!readLine(*ahead)) {
                           ahead.reset();
                           return std::nullopt;
                         }
                         return ahead->head;
                       });
    if (opens) {
      finishMessage();
      uncounted = false;
      textSeen = false;
      inHeaders = true;
      messageOffset = line.offset;
      messageId.clear();
      subject.clear();
      date.clear();
      previousEmpty = false;
      continue;
    }
    if (line.length != 0) {
      textSeen = true;
      if (uncounted) {
        ++messages_;
        uncounted = false;
      }
    }
    if (inHeaders) {
      const std::string& text = line.head;
      if (line.length == 0) {
        finishMessage();
      } else if ((text[0] == ' ' || text[0] == '\t') && continued) {
        if (continued->size() < kIndexLineBytes) continued->append(text);
      } else if (HasFieldName(text, "Message-ID")) {
        messageId = text.substr(11);
        continued = &messageId;
      } else if (HasFieldName(text, "Subject")) {
        subject = text.substr(8);
        continued = &subject;
      } else if (HasFieldName(text, "Date")) {
        date = text.substr(5);
        continued = &date;
      } else {
        continued = nullptr;
      }
    }
    previousEmpty = line.length == 0;
  }
  finishMessage();
}

const std::vector<uint64_t>* TBMboxIndex::ByMessageId(std::string_view messageId) const {
  const std::string key = MessageIdKey(messageId);
  if (key.empty()) return nullptr;
  const auto found = byId_.find(key);
  return found == byId_.end() ? nullptr : &found->second;
}

const std::vector<uint64_t>* TBMboxIndex::ByDateAndSubject(int64_t date, std::string_view subject) const {
  const auto found = byDateAndSubject_.find({date, SubjectKey(subject)});
  return found == byDateAndSubject_.end() ? nullptr : &found->second;
}

std::string TBMboxIndex::MessageIdKey(std::string_view text) {
  std::string key = Trimmed(text);
  if (key.size() >= 2 && key.front() == '<' && key.back() == '>') key = Trimmed(key.substr(1, key.size() - 2));
  return key;
}

std::string TBMboxIndex::SubjectKey(std::string_view text) {
  std::string subject = Trimmed(DecodeEncodedWords(text));
  for (;;) {
    if (ZentrelStringUtilities::StartsWithIgnoringASCIICase(subject, "re:")) {
      subject = Trimmed(std::string_view(subject).substr(3));
    } else {
      return subject;
    }
  }
}

}  // namespace ZentrelMIMEEngineCommon
