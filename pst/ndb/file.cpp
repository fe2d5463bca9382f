#include "pst/ndb/file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"

namespace pstcore {

file::file(const std::string& path, bool read_only)
    : path_(path), stream_(fopen(path.c_str(), read_only ? "rb" : "r+b")) {
  if (stream_ == nullptr) throw std::runtime_error("fopen failed");
}

file::~file() {
  if (fflush(stream_) != 0)
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST file - fflush failed on close of %s: %s\n", path_.c_str(), strerror(errno));
  if (fclose(stream_) != 0)
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST file - fclose failed for %s: %s\n", path_.c_str(), strerror(errno));
}

void file::seek(uint64_t offset) {
  // An offset beyond what off_t holds would turn negative on the way to fseeko.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0)
    throw std::out_of_range("fseek failed");
}

size_t file::read(std::vector<uint8_t>& buffer, uint64_t offset) {
  if (buffer.empty()) return 0;
  seek(offset);
  if (fread(buffer.data(), 1, buffer.size(), stream_) != buffer.size()) {
    clearerr(stream_);
    throw std::out_of_range("fread failed");
  }
  return buffer.size();
}

size_t file::write(const std::vector<uint8_t>& buffer, uint64_t offset) {
  if (buffer.empty()) return 0;
  seek(offset);
  if (fwrite(buffer.data(), 1, buffer.size(), stream_) != buffer.size()) {
    clearerr(stream_);
    throw std::out_of_range("fwrite failed");
  }
  return buffer.size();
}

void file::flush() {
  if (fflush(stream_) != 0) {
    clearerr(stream_);
    throw std::runtime_error("fflush failed");
  }
  if (fsync(fileno(stream_)) != 0) throw std::runtime_error("fsync failed");
}

}  // namespace pstcore
