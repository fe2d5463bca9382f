#include "engine/applemail/EMLXEmailAsset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <streambuf>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/GMimeStreamZTData.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EmlxPartCompletion.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"
#include "engine/mime/emlx_format.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;

// What the constructor reads before the asset exists: IAsset, a virtual base, takes the flags
// first.
struct EMLXEmailAsset::Content {
  std::string path;
  AssetFlags flags = 0;
  std::wstring problem;  // the name of an asset without a message, when something is wrong
  GObjectHandle<GMimeMessage> message;
};

namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::atomic<size_t> gInMemoryFileBytes{kEmlxInMemoryFileBytes};

// The bytes [start, start + length) of `stream`, parsed as a message. The message reads its part
// contents through substreams of `stream`, which it keeps.
GObjectHandle<GMimeMessage> ParseBounded(const GObjectHandle<GMimeStream>& stream, int64_t start, int64_t length) {
  if (!stream) return {};
  g_mime_stream_set_bounds(stream.get(), start, start + length);
  g_mime_stream_seek(stream.get(), start, GMIME_STREAM_SEEK_SET);
  const GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
  return AdoptGObject(g_mime_parser_construct_message(parser.get(), nullptr));
}

GObjectHandle<GMimeMessage> ParseBounded(const std::string& path, int64_t start, int64_t length) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  return ParseBounded(AdoptGObject(g_mime_stream_file_new(file)), start, length);
}

// Reading bytes in memory through an istream, with the seeking that tellg and seekg need.
class MemoryInput : public std::streambuf {
 public:
  MemoryInput(char* data, size_t size) { setg(data, data, data + size); }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override {
    char* base = direction == std::ios_base::beg ? eback() : direction == std::ios_base::cur ? gptr() : egptr();
    if (offset < eback() - base || offset > egptr() - base) return pos_type(off_type(-1));
    setg(eback(), base + offset, egptr());
    return pos_type(gptr() - eback());
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
    return seekoff(off_type(position), std::ios_base::beg, mode);
  }
};

}  // namespace

EMLXEmailAsset::EMLXEmailAsset(const std::string& path)
    : EMLXEmailAsset([&path] {
        Content content;
        content.path = path;
        ReadContent(content);
        return content;
      }()) {}

EMLXEmailAsset::EMLXEmailAsset(Content&& content) : IAsset(content.flags), sourcePath_(std::move(content.path)) {
  mimeMessage = std::move(content.message);
  if (mimeMessage) {
    size_ = 1;
    BuildSummary();
  } else {
    name = content.problem;
  }
  if ((GetAssetFlags() & kAssetFlagIncomplete) != 0) name += kPartialDownloadWarning;
}

size_t SetEmlxInMemoryLimit(size_t bytes) { return gInMemoryFileBytes.exchange(bytes); }

void EMLXEmailAsset::ReadContent(Content& content) {
  const std::string& path = content.path;
  // Only a regular file is opened, so a FIFO in a copied folder cannot block the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return;
  }
  try {
    // A file of ordinary size is read in one piece and parsed from memory; a larger one is parsed
    // from the file itself, so that its bytes are never held twice.
    GObjectHandle<GMimeStream> memory;
    std::unique_ptr<std::streambuf> buffer;
    if (status.st_size <= static_cast<off_t>(gInMemoryFileBytes.load())) {
      const size_t size = static_cast<size_t>(status.st_size);
      auto* data = static_cast<guint8*>(g_malloc(size == 0 ? 1 : size));
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      memory = AdoptGObject(g_mime_stream_mem_new_with_byte_array(g_byte_array_new_take(data, got)));
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
      buffer = std::make_unique<MemoryInput>(reinterpret_cast<char*>(bytes->data), bytes->len);
    } else {
      ::close(fd);
      auto file = std::make_unique<std::filebuf>();
      if (file->open(path, std::ios::in | std::ios::binary) == nullptr) return;
      buffer = std::move(file);
    }
    std::istream in(buffer.get());
    std::vector<char> line;
    ReadEmlxByteCountLine(in, line);
    std::string count(line.begin(), line.end());
    while (!count.empty() && IsAsciiSpace(count.back())) count.pop_back();
    size_t first = 0;
    while (first < count.size() && IsAsciiSpace(count[first])) ++first;
    std::optional<int64_t> size = applemail::ParseInt64(count.substr(first));
    if (!size) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: On mimeSize in EMLXEmailAsset\n");
      size = 0;
    }
    if (*size == 0) {
      content.problem = L"Skipped : Blank EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
    }
    in.clear();
    const int64_t start = static_cast<int64_t>(in.tellg());
    in.seekg(0, std::ios::end);
    const int64_t fileSize = static_cast<int64_t>(in.tellg());
    if (start < 0 || fileSize < 0) {
      content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    if (*size > fileSize - start) {
      // The message ends before its byte count: what is there is not the whole message.
      content.problem = L"Skipped : Truncated EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    if (*size > 0) {
      in.seekg(start + *size);
      std::string trailer;
      trailer.reserve(emlx::kTrailerReserve);
      char block[emlx::kTrailerBlock];
      while (trailer.size() < emlx::kMaxTrailerBytes && in.read(block, sizeof block).gcount() > 0) {
        trailer.append(block, static_cast<size_t>(in.gcount()));
      }
      std::map<std::string, std::string> pairs;
      ReadEmlxPlistTrailer(trailer, pairs);
      const auto flags = pairs.find(emlx::kFlagsKey);
      if (flags != pairs.end() && (std::strtoull(flags->second.c_str(), nullptr, 10) & emlx::kReadFlagBit) != 0) {
        content.flags |= kAssetFlagRead;
      }
      content.message = memory ? ParseBounded(memory, start, *size) : ParseBounded(path, start, *size);
      if (content.message) {
        const std::string fileName = FileNameOf(path);
        const std::wstring number = UTF8ToWString(StemOf(StemOf(fileName)));
        std::vector<int> partPath;
        if (ReadEmlxMessage(GMIME_OBJECT(content.message.get()), partPath, number, UTF8ToWString(ParentPathOf(path)))) {
          content.flags |= kAssetFlagIncomplete;
        }
      }
    }
  } catch (const std::exception& e) {
    // A failure of the file system fails this message, not the export.
    content.message.reset();
    content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path) + L" - " + UTF8ToWString(e.what());
    content.flags |= kAssetFlagIncomplete;
  }
}

OperationResultCode EMLXEmailAsset::WriteMBOXEntry(std::ostream& out,
                                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!mimeMessage) {
    out << "\n";
    return kOperationSucceeded;
  }
  out << MBOXEnvelopeLine(static_cast<time_t>(GetSentDate())) << '\n';
  const auto bytes = boost::make_shared<std::vector<unsigned char>>();
  const auto text = boost::make_shared<ZTVectorData>(bytes);
  WriteMIME(text, cancelable, logger);
  WriteMBOXEscapedMessage(boost::make_shared<ZTVectorData>(bytes), mimeMessage.get(), out);
  out << "\n";
  return kOperationSucceeded;
}

OperationResultCode EMLXEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (!mimeMessage) return kOperationSucceeded;
  const GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_ztdata_new(out));
  g_mime_object_write_to_stream(GMIME_OBJECT(mimeMessage.get()), nullptr, stream.get());
  g_mime_stream_flush(stream.get());
  return kOperationSucceeded;
}

OperationResultCode EMLXEmailAsset::ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const OperationResultCode result = ParsedEmailAsset::ConvertToPST(store, target, cancelable, logger);
  if (result == kOperationSucceeded && (GetAssetFlags() & kAssetFlagRead) != 0 && target) {
    int32_t flags = 0;
    try {
      flags = pstcore::ReadLongProperty(target->get_property_bag(), pstcore::tag_message_flags);
    } catch (const std::exception&) {
      // No flags written yet: the read bit is the first.
    }
    pstcore::WriteLongProperty(*target, pstcore::tag_message_flags, flags | 0x1);
  }
  return result;
}

}  // namespace ZentrelMIMEEngineCommon
