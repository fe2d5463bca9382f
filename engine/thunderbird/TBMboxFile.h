// The mbox files of a Thunderbird or Postbox profile as the rows of a summary are read from them:
// the envelope line that begins each message, where a message ends, and an index of a file's
// messages by Message-ID and by date and subject, for rows whose recorded offset no longer names
// their message (a stale summary, a file changed by hand).
//
// Which lines open a message is the test of every mbox reader (MboxEnvelope.h, mbox_format.h); at
// the offset a summary records, the envelope line's "From " may be written in any letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/CommonLib/ZTFileData.h"

namespace ZentrelMIMEEngineCommon {

// The value of the first header field `name` (in any letter case) of the header block that begins
// `bytes`, its folded lines joined, when the field stands within `length` bytes.
std::optional<std::string> HeaderFieldIn(const unsigned char* bytes, size_t length, std::string_view name);

// The Message-ID of the message whose header block begins `bytes`, when it names one within
// `length` bytes (as MessageIdKey gives it); empty otherwise.
std::string MessageIdInHeader(const unsigned char* bytes, size_t length);

// The search for the envelope line that ends a message held in `bytes`, from the line start `from`
// on, which follows an empty line when `afterEmptyLine`: `found` is where it begins (npos when
// none was found); `resume` is where a later search over more bytes goes on, and
// `resumeAfterEmptyLine` what it is to be told of the line there. Unless `atEnd` (the bytes end
// the data), a line that may not be whole yet is left for that later search.
struct EnvelopeSearch {
  size_t found;
  size_t resume;
  bool resumeAfterEmptyLine;
};
EnvelopeSearch FindNextEnvelope(const std::vector<unsigned char>& bytes, size_t from, bool afterEmptyLine, bool atEnd);

// The message whose envelope line begins at `offset` of the file: its bytes after that line up to
// the next envelope line, and at most `limit` bytes of them (no limit for 0). Empty when no
// envelope line begins there. Reads only as far as the message goes: with a limit, about that many
// bytes, else in blocks. When the message runs to where the file's bytes end (its size as the file
// was opened, or a read that came short), not to an envelope line, the limit or padding,
// `ranOutAt` (when given) receives that place; it is left as it is otherwise.
std::vector<unsigned char> ReadMessageAt(ZTDataLock<ZTFileData>& file, uint64_t offset, uint64_t limit,
                                         uint64_t* ranOutAt = nullptr);

// The messages of one mbox file by the keys a summary row has of them, each with the offsets of
// their envelope lines in file order.
class TBMboxIndex {
 public:
  // Reads every envelope line and header block of the file at `path` once, forward. A file that
  // cannot be read gives an empty index.
  explicit TBMboxIndex(const std::string& path);
  // The same of the file `file` reads.
  explicit TBMboxIndex(const boost::shared_ptr<ZTFileData>& file);

  // Null when no message has the key.
  const std::vector<uint64_t>* ByMessageId(std::string_view messageId) const;
  const std::vector<uint64_t>* ByDateAndSubject(int64_t date, std::string_view subject) const;

  // The number of messages found: the lines that open one (OpensMessage) and have a line with text
  // after them before the next.
  size_t MessageCount() const { return messages_; }

  // A Message-ID without its angle brackets and surrounding blanks, as the summaries keep it.
  static std::string MessageIdKey(std::string_view text);
  // A subject decoded, without the "Re:" marks in front (the summaries keep them as a flag) and
  // surrounding blanks.
  static std::string SubjectKey(std::string_view text);

 private:
  std::unordered_map<std::string, std::vector<uint64_t>> byId_;
  std::map<std::pair<int64_t, std::string>, std::vector<uint64_t>> byDateAndSubject_;
  size_t messages_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
