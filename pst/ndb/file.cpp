#include "pst/ndb/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ndb/io_error.h"

namespace pstcore {

namespace {

// Zeros that are written go in writes of this size.
constexpr size_t zero_chunk = 8192;

// Space taken on past the end of a growing file, beyond what a growth needs: a quarter of the
// file's size, at least reserve_least and at most reserve_most, so that a growing file asks the
// system for room a few times per doubling instead of at every step.
constexpr uint64_t reserve_least = uint64_t{4} << 20;
constexpr uint64_t reserve_most = uint64_t{64} << 20;

// fallocate, again when a signal cut it short; false (errno set) when the system refused.
bool allocate(int fd, int mode, uint64_t offset, uint64_t size) {
  int taken;
  do {
    taken = fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(size));
  } while (taken != 0 && errno == EINTR);
  return taken == 0;
}

// An offset and size that off_t can address.
void check_range(const std::string& path, uint64_t offset, size_t size) {
  constexpr auto most = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > most || size > most - offset) throw io_error("fseek", path, EOVERFLOW);
}

}  // namespace

file::file(const std::string& path, bool read_only)
    : path_(path), fd_(open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC)), read_only_(read_only) {
  if (fd_ < 0) throw io_error("fopen", path, errno);
}

file::file(int fd, const std::string& path, bool read_only) : path_(path), fd_(fd), read_only_(read_only) {
  if (fd_ < 0) throw io_error("fopen", path, EBADF);
}

file::~file() {
  if (!write_pending())
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST file - fflush failed on close of %s: %s\n", path_.c_str(), strerror(errno));
  if (may_hold_reserve_ && !give_back_reserve())
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST file - the space reserved past the end of %s stays taken: %s\n", path_.c_str(),
                        strerror(errno));
  if (close(fd_) != 0)
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST file - fclose failed for %s: %s\n", path_.c_str(), strerror(errno));
}

bool file::write_all(const uint8_t* data, size_t size, uint64_t offset) {
  if (write_bytes(data, size, offset)) return true;
  failures_.fetch_add(1);
  return false;
}

bool file::write_bytes(const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd_, data, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // A write that takes nothing of a non-empty buffer, which the system does not explain.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

bool file::write_pending() {
  if (pending_.empty()) return true;
  const bool written = write_all(pending_.data(), pending_.size(), pending_offset_);
  pending_.clear();
  return written;
}

uint64_t file::size() const {
  struct stat status;
  if (fstat(fd_, &status) != 0) throw io_error("fstat", path_, errno);
  const auto on_disk = static_cast<uint64_t>(status.st_size);
  return pending_.empty() ? on_disk : std::max<uint64_t>(on_disk, pending_offset_ + pending_.size());
}

size_t file::read(std::vector<uint8_t>& buffer, uint64_t offset) {
  if (buffer.empty()) return 0;
  check_range(path_, offset, buffer.size());
  // The read sees what waits: the gathered bytes go first when they overlap it.
  if (!pending_.empty() && offset < pending_offset_ + pending_.size() && pending_offset_ < offset + buffer.size() &&
      !write_pending())
    throw io_error("fwrite", path_, errno);
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw io_error("fread", path_, errno);
    if (got == 0) throw io_error("fread", path_, 0);
    done += static_cast<size_t>(got);
  }
  return buffer.size();
}

size_t file::write(const std::vector<uint8_t>& buffer, uint64_t offset) {
  if (buffer.empty()) return 0;
  check_range(path_, offset, buffer.size());
  if (read_only_) throw io_error("fwrite", path_, EBADF);
  const bool continues = !pending_.empty() && offset == pending_offset_ + pending_.size();
  if (continues && pending_.size() + buffer.size() <= gather_limit) {
    pending_.insert(pending_.end(), buffer.begin(), buffer.end());
    return buffer.size();
  }
  if (!write_pending()) throw io_error("fwrite", path_, errno);
  pending_.assign(buffer.begin(), buffer.end());
  pending_offset_ = offset;
  return buffer.size();
}

void file::write_zero_bytes(uint64_t offset, uint64_t size) {
  static const std::vector<uint8_t> zeros(zero_chunk, 0);
  while (size >= zeros.size()) {
    write(zeros, offset);
    offset += zeros.size();
    size -= zeros.size();
  }
  if (size > 0) write(std::vector<uint8_t>(static_cast<size_t>(size), 0), offset);
}

void file::write_zeros(uint64_t offset, uint64_t size) {
  if (size == 0) return;
  check_range(path_, offset, static_cast<size_t>(size));
  if (read_only_) throw io_error("fwrite", path_, EBADF);
  const uint64_t end = this->size();
  if (offset < end) {
    const uint64_t within = std::min(size, end - offset);
    write_zero_bytes(offset, within);
    offset += within;
    size -= within;
    if (size == 0) return;
  }
  // A write gathered before the growth (a header, say) goes first: handed over after it, it could
  // reach the file after the new size does.
  if (!write_pending()) throw io_error("fwrite", path_, errno);
  // Within the space reserved ahead, the growth only sets the size; elsewhere, or where that fails,
  // the system takes the range on and sets the size in one call.
  const uint64_t to = offset + size;
  reserve(offset, to);
  if (to <= reserved_end_ && set_size(to)) return;
  // Where the system cannot (a file system without it, or no room), the zeros are written, and
  // the writes report what fails.
  if (!allocate(fd_, 0, offset, size)) write_zero_bytes(offset, size);
}

void file::truncate(uint64_t size) {
  check_range(path_, size, 0);
  if (read_only_) throw io_error("ftruncate", path_, EBADF);
  if (!write_pending()) throw io_error("fwrite", path_, errno);
  if (!set_size(size)) {
    failures_.fetch_add(1);
    throw io_error("ftruncate", path_, errno);
  }
  if (reserved_end_ > size && !give_back_reserve())
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST file - the space reserved past the end of %s stays taken: %s\n", path_.c_str(),
                        strerror(errno));
}

bool file::set_size(uint64_t size) {
  int done;
  do {
    done = ftruncate(fd_, static_cast<off_t>(size));
  } while (done != 0 && errno == EINTR);
  return done == 0;
}

void file::reserve(uint64_t from, uint64_t to) {
  if (to <= reserved_end_ || !can_reserve_) return;
  const uint64_t beyond = std::clamp(to / 4, reserve_least, reserve_most);
  const uint64_t most = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  const uint64_t target = to + std::min(beyond, most - to);
  from = std::max(from, reserved_end_);
  if (allocate(fd_, FALLOC_FL_KEEP_SIZE, from, target - from)) {
    reserved_end_ = target;
    may_hold_reserve_ = true;
  } else if (errno == ENOSPC || errno == EDQUOT) {
    // A call refused for want of room may have taken part of the range: the close gives it back.
    may_hold_reserve_ = true;
  } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV || errno == ESPIPE) {
    can_reserve_ = false;
  }
}

bool file::give_back_reserve() {
  struct stat status;
  if (fstat(fd_, &status) != 0) return false;
  // A size set again drops the blocks past it on most file systems (ext4 among them); the others
  // let a hole be punched past the end.
  const auto end = static_cast<uint64_t>(status.st_size);
  if (!set_size(end)) return false;
  if (reserved_end_ > end && !allocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, reserved_end_ - end) &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return false;
  reserved_end_ = 0;
  may_hold_reserve_ = false;
  return true;
}

void file::write_at_once(const uint8_t* data, size_t size, uint64_t offset) {
  if (size == 0) return;
  check_range(path_, offset, size);
  if (read_only_) throw io_error("fwrite", path_, EBADF);
  if (!write_all(data, size, offset)) throw io_error("fwrite", path_, errno);
}

bool file::flush_data() {
  if (fdatasync(fd_) == 0) return true;
  failures_.fetch_add(1);
  // The first reason stays: it is the one the system gave for the write that was lost.
  int none = 0;
  lost_write_errno_.compare_exchange_strong(none, errno != 0 ? errno : EIO);
  return false;
}

void file::hand_over() {
  if (!write_pending()) throw io_error("fwrite", path_, errno);
}

void file::flush() {
  if (!write_pending()) throw io_error("fflush", path_, errno);
  // The data and what reading it back needs (the size): a commit needs no other metadata on the
  // disk, and waiting for the times to be written as well costs a journal commit each time.
  if (fdatasync(fd_) != 0) {
    const int reason = errno;
    failures_.fetch_add(1);
    throw io_error("fsync", path_, reason);
  }
  if (const int lost = lost_write_errno_.load()) throw io_error("fsync", path_, lost);
}

}  // namespace pstcore
