#include "engine/applemail/EMLXEmailAsset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <streambuf>
#include <string_view>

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
  std::string boundary;
  AssetFlags flags = 0;
  std::wstring problem;  // the name of an asset without a message, when something is wrong
  GObjectHandle<GMimeMessage> message;
  std::vector<std::string> notes;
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

// Where the trailing property list begins in `tail` (the last bytes of the file): the last
// "<?xml" (or, failing that, "<!DOCTYPE plist" or "<plist") before the "</plist>" that, white space
// aside, ends the file. Nothing when the file does not end in "</plist>" (`closed` false) or when
// no opening is in `tail`.
std::optional<size_t> TrailerStart(const std::string& tail, bool& closed) {
  static constexpr std::string_view kClosing = "</plist>";
  const size_t last = tail.find_last_not_of(std::string_view(" \t\r\n\0", 5));
  closed = last != std::string::npos && last + 1 >= kClosing.size() &&
           tail.compare(last + 1 - kClosing.size(), kClosing.size(), kClosing) == 0;
  if (!closed) return std::nullopt;
  const size_t closing = last + 1 - kClosing.size();
  for (const char* opening : {"<?xml", "<!DOCTYPE plist", "<plist"}) {
    const size_t at = tail.rfind(opening, closing);
    if (at != std::string::npos) return at;
  }
  return std::nullopt;
}

// Where the trailing property list of the stream begins (at `from` at the earliest), with the list
// itself in `trailer`. A few kilobytes at the end are read first, more only when the list does not
// begin in them. Nothing when the stream does not end in a property list.
std::optional<int64_t> FindTrailer(std::istream& in, int64_t from, int64_t fileSize, std::string& trailer) {
  std::string tail;
  for (int64_t window = emlx::kTrailerBlock * 4;; window *= 2) {
    const int64_t begin = std::max(from, fileSize - std::min<int64_t>(window, emlx::kMaxTrailerBytes));
    tail.assign(static_cast<size_t>(fileSize - begin), '\0');
    in.clear();
    in.seekg(begin);
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return std::nullopt;
    bool closed = false;
    const std::optional<size_t> at = TrailerStart(tail, closed);
    if (!closed) return std::nullopt;
    // An opening at the very start of the window may be the later part of a longer one: the whole
    // list is in the window only when it begins after the window's start.
    const bool whole = at && *at != 0;
    const bool last = begin == from || window >= static_cast<int64_t>(emlx::kMaxTrailerBytes);
    if (whole || (last && at)) {
      trailer = tail.substr(*at);
      return begin + static_cast<int64_t>(*at);
    }
    if (last) return std::nullopt;
  }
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

EMLXEmailAsset::EMLXEmailAsset(const std::string& path, const std::string& boundary)
    : EMLXEmailAsset([&path, &boundary] {
        Content content;
        content.path = path;
        content.boundary = boundary;
        ReadContent(content);
        return content;
      }()) {}

EMLXEmailAsset::EMLXEmailAsset(Content&& content)
    : IAsset(content.flags), sourcePath_(std::move(content.path)), notes_(std::move(content.notes)) {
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
    in.clear();
    const int64_t start = static_cast<int64_t>(in.tellg());
    in.seekg(0, std::ios::end);
    const int64_t fileSize = static_cast<int64_t>(in.tellg());
    if (start < 0 || fileSize < 0) {
      content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    const int64_t available = fileSize - start;
    int64_t length = *size;
    std::string trailer;
    if (*size != 0) {
      // The count agrees when the message it gives ends where the property list begins, or at the
      // end of a file without one.
      const std::optional<int64_t> trailerAt = FindTrailer(in, start, fileSize, trailer);
      const bool agrees = *size > 0 && *size <= available && (!trailerAt || start + *size == *trailerAt);
      if (!agrees) {
        // A negative count without a property list gives no message.
        length = trailerAt ? *trailerAt - start : std::min(*size, available);
        if (length > 0) {
          content.notes.push_back("The byte count of " + path + " (" + std::to_string(*size) +
                                  ") does not match its message; " + std::to_string(length) + " bytes were read, " +
                                  (trailerAt ? "up to its property list." : "up to the end of the file."));
        }
      }
      if (!trailerAt) {
        trailer.clear();
        if (length >= 0 && start + length < fileSize &&
            fileSize - (start + length) <= int64_t{emlx::kMaxTrailerBytes}) {
          trailer.assign(static_cast<size_t>(fileSize - (start + length)), '\0');
          in.clear();
          in.seekg(start + length);
          if (!in.read(trailer.data(), static_cast<std::streamsize>(trailer.size()))) trailer.clear();
        }
      }
    }
    if (length < 0) return;
    if (length == 0) {
      content.problem = L"Skipped : Blank EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    std::map<std::string, std::string> pairs;
    ReadEmlxPlistTrailer(trailer, pairs);
    const auto flags = pairs.find(emlx::kFlagsKey);
    if (flags != pairs.end() && (std::strtoull(flags->second.c_str(), nullptr, 10) & emlx::kReadFlagBit) != 0) {
      content.flags |= kAssetFlagRead;
    }
    content.message = memory ? ParseBounded(memory, start, length) : ParseBounded(path, start, length);
    if (content.message) {
      const std::string fileName = FileNameOf(path);
      const std::wstring number = UTF8ToWString(StemOf(StemOf(fileName)));
      std::vector<int> partPath;
      EmlxCompletion completion;
      completion.boundary = content.boundary;
      if (ReadEmlxMessage(GMIME_OBJECT(content.message.get()), partPath, number, UTF8ToWString(ParentPathOf(path)),
                          completion)) {
        content.flags |= kAssetFlagIncomplete;
      }
      content.notes.insert(content.notes.end(), completion.notes.begin(), completion.notes.end());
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
