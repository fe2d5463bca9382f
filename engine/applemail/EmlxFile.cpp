#include "engine/applemail/EmlxFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include "Common/CommonLib/DiagnosticLog.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/emlx_format.h"

namespace ZentrelMIMEEngineCommon::emlx {

namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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
  for (int64_t window = kTrailerBlock * 4;; window *= 2) {
    const int64_t begin = std::max(from, fileSize - std::min<int64_t>(window, kMaxTrailerBytes));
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
    const bool last = begin == from || window >= static_cast<int64_t>(kMaxTrailerBytes);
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

std::optional<EmlxInput> OpenEmlxInput(const std::shared_ptr<const ZTFileSystem::OpenDescriptor>& file,
                                       size_t inMemoryBytes, const struct stat* known) {
  const int fd = file->fd;
  struct stat status {};
  if (known != nullptr) {
    status = *known;
  } else if (::fstat(fd, &status) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  EmlxInput input;
  if (status.st_size > static_cast<off_t>(inMemoryBytes)) {
    // Read through a descriptor of its own, from the start.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::nullopt;
    auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(own, std::ios::in | std::ios::binary);
    if (!buffer->is_open()) {
      ::close(own);
      return std::nullopt;
    }
    if (buffer->pubseekpos(0) != std::streampos(0)) return std::nullopt;
    input.buffer = std::move(buffer);
    input.file = file;
    return input;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  auto* data = static_cast<guint8*>(g_malloc(size == 0 ? 1 : size));
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  input.memory = AdoptGObject(g_mime_stream_mem_new_with_byte_array(g_byte_array_new_take(data, got)));
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(input.memory.get()));
  input.buffer = std::make_unique<MemoryInput>(reinterpret_cast<char*>(bytes->data), bytes->len);
  return input;
}

std::optional<int64_t> ReadByteCount(std::istream& in) {
  std::vector<char> line;
  ReadEmlxByteCountLine(in, line);
  std::string count(line.begin(), line.end());
  while (!count.empty() && IsAsciiSpace(count.back())) count.pop_back();
  size_t first = 0;
  while (first < count.size() && IsAsciiSpace(count[first])) ++first;
  const std::optional<int64_t> size = applemail::ParseInt64(count.substr(first));
  if (!size) ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: On mimeSize in EMLXEmailAsset\n");
  return size;
}

MessageExtent LocateMessage(std::istream& in, int64_t start, int64_t fileSize, int64_t count, const std::string& path) {
  MessageExtent extent;
  extent.length = count;
  if (count == 0) return extent;
  const int64_t available = fileSize - start;
  // The count agrees when the message it gives ends where the property list begins, or at the
  // end of a file without one.
  const std::optional<int64_t> trailerAt = FindTrailer(in, start, fileSize, extent.trailer);
  const bool agrees = count > 0 && count <= available && (!trailerAt || start + count == *trailerAt);
  if (!agrees) {
    // A negative count without a property list gives no message.
    extent.length = trailerAt ? *trailerAt - start : std::min(count, available);
    if (extent.length > 0) {
      extent.note = "The byte count of " + path + " (" + std::to_string(count) + ") does not match its message; " +
                    std::to_string(extent.length) + " bytes were read, " +
                    (trailerAt ? "up to its property list." : "up to the end of the file.");
    }
  }
  if (!trailerAt) {
    // What follows the counted message, however it ends, is read as the list it should be.
    extent.trailer.clear();
    const int64_t end = start + extent.length;
    if (extent.length >= 0 && end < fileSize && fileSize - end <= int64_t{kMaxTrailerBytes}) {
      extent.trailer.assign(static_cast<size_t>(fileSize - end), '\0');
      in.clear();
      in.seekg(end);
      if (!in.read(extent.trailer.data(), static_cast<std::streamsize>(extent.trailer.size()))) {
        extent.trailer.clear();
      }
    }
  }
  return extent;
}

std::optional<uint64_t> TrailerFlags(const std::string& trailer) {
  std::map<std::string, std::string> pairs;
  ReadEmlxPlistTrailer(trailer, pairs);
  const auto flags = pairs.find(kFlagsKey);
  if (flags == pairs.end() || flags->second.empty() || flags->second[0] < '0' || flags->second[0] > '9') {
    return std::nullopt;
  }
  return std::strtoull(flags->second.c_str(), nullptr, 10);
}

}  // namespace ZentrelMIMEEngineCommon::emlx
