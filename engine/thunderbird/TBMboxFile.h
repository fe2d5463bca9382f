// The mbox files of a Thunderbird or Postbox profile as the rows of a summary are read from them:
// the envelope line that begins each message, where a message ends, and an index of a file's
// messages by Message-ID and by date and subject, for rows whose recorded offset no longer names
// their message (a stale summary, a file changed by hand).
//
// The clients do not always quote a body line that begins with "From ", so within a file only a
// line that begins "From ", stands at the start of the file or after an empty line, and is
// followed by a header line counts as an envelope line (thunderbird_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/CommonLib/ZTFileData.h"

namespace ZentrelMIMEEngineCommon {

// Whether `bytes` begin with a header line: a field name of printable characters other than ":"
// and blanks, then ":". Only the bytes up to the ":" are looked at.
bool IsHeaderLine(const unsigned char* bytes, size_t length);

// The length, terminator included, of the line at the start of `bytes` when it is the envelope
// line of a message: it begins with "From " in any letter case and a header line follows it.
// 0 otherwise (also when the line or the start of the next is not within `length`).
size_t EnvelopeLineAt(const unsigned char* bytes, size_t length);

// The Message-ID of the message whose header block begins `bytes`, when it names one within
// `length` bytes (as MessageIdKey gives it); empty otherwise.
std::string MessageIdInHeader(const unsigned char* bytes, size_t length);

// The search for the envelope line that ends a message held in `bytes`, from the line start
// `from` on: `found` is where it begins (npos when none was found); `resume` is where a later
// search over more bytes goes on. Unless `atEnd` (the bytes end the data), a line that may not be
// whole yet is left for that later search.
struct EnvelopeSearch {
  size_t found;
  size_t resume;
};
EnvelopeSearch FindNextEnvelope(const std::vector<unsigned char>& bytes, size_t from, bool atEnd);

// The message whose envelope line begins at `offset` of the file: its bytes after that line up to
// the next envelope line, and at most `limit` bytes of them (no limit for 0). Empty when no
// envelope line begins there. Reads only as far as the message goes, in blocks.
std::vector<unsigned char> ReadMessageAt(ZTDataLock<ZTFileData>& file, uint64_t offset, uint64_t limit);

// The messages of one mbox file by the keys a summary row has of them, each with the offsets of
// their envelope lines in file order.
class TBMboxIndex {
 public:
  // Reads every envelope line and header block of the file at `path` once, forward. A file that
  // cannot be read gives an empty index.
  explicit TBMboxIndex(const std::string& path);

  // Null when no message has the key.
  const std::vector<uint64_t>* ByMessageId(std::string_view messageId) const;
  const std::vector<uint64_t>* ByDateAndSubject(int64_t date, std::string_view subject) const;

  // The number of messages found (envelope lines followed by a header block).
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
