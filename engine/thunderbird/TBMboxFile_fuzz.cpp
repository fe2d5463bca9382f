// Fuzz target: any bytes as the mbox file of a summarised folder. The envelope test, the
// Message-ID of a message's header block, the search for the line that ends a message (over the
// whole bytes and over them arriving in pieces, which must agree), the cut of the message at each
// line start, and the index of the file's messages may read nothing out of bounds and must end.
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/ZTLineReader.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/MboxEnvelope.h"
#include "engine/thunderbird/TBMboxFile.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;

// A file of this process's own; it goes at the process's end.
const fs::path& MailFile() {
  static const TempFolder folder;
  static const fs::path path = folder.Path() / "Inbox";
  return path;
}

// The envelope search over `bytes` handed over `piece` bytes at a time.
size_t FoundInPieces(const std::vector<unsigned char>& bytes, size_t from, size_t piece) {
  std::vector<unsigned char> seen;
  size_t resume = from;
  bool afterEmpty = false;
  for (size_t at = 0; at < bytes.size();) {
    const size_t take = std::min(piece, bytes.size() - at);
    seen.insert(seen.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    if (seen.size() < from) continue;
    const EnvelopeSearch search = FindNextEnvelope(seen, resume, afterEmpty, at == bytes.size());
    if (search.found != std::string::npos) return search.found;
    if (search.resume < resume || search.resume > seen.size()) std::abort();
    resume = search.resume;
    afterEmpty = search.resumeAfterEmptyLine;
  }
  return bytes.size() < from ? std::string::npos : FindNextEnvelope(seen, resume, afterEmpty, true).found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  const size_t envelope = EnvelopeLineLengthAt(bytes.data(), bytes.size(), true);
  if (envelope > bytes.size()) std::abort();
  if (MessageIdInHeader(bytes.data(), bytes.size()).size() > bytes.size()) std::abort();
  const std::optional<std::string> status = HeaderFieldIn(bytes.data(), bytes.size(), "X-Mozilla-Status");
  if (status && status->size() > bytes.size()) std::abort();
  const size_t from = envelope;
  const size_t whole = FindNextEnvelope(bytes, from, false, true).found;
  if (whole != std::string::npos && (whole < from || whole >= bytes.size())) std::abort();
  if (FoundInPieces(bytes, from, 7) != whole) std::abort();

  {
    std::ofstream out(MailFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto file = boost::make_shared<ZTFileData>(MailFile().string(), 0);
  ZTDataLock<ZTFileData> lock(file);
  // A message at every line start, bounded by a size and not.
  for (size_t at = 0; at < size;) {
    for (const uint64_t limit : {uint64_t(0), uint64_t(64)}) {
      uint64_t ranOutAt = 0;
      const std::vector<unsigned char> message = ReadMessageAt(lock, at, limit, &ranOutAt);
      if (message.size() > size - at || (limit != 0 && message.size() > limit)) std::abort();
      // Only the file's end ends a message there, and the message then runs to it.
      if (ranOutAt != 0 && (ranOutAt != size || message.size() + at > size)) std::abort();
    }
    const unsigned char* end = FindLineTerminator(bytes.data() + at, bytes.data() + size);
    at = static_cast<size_t>(end - bytes.data()) + 1;
  }
  const TBMboxIndex index(MailFile().string());
  index.ByMessageId("a@b");
  index.ByDateAndSubject(0, "");
  return 0;
}
