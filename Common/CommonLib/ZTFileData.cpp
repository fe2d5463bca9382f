/*
 * Reads and writes one disk file, opened by the first call that needs it. Open picks one of two
 * paths by mode_: mode 0 keeps a bare descriptor that ReadBuffered reads with pread, and other
 * modes take a flock and work through a stdio handle. On both paths position_ is the authoritative
 * offset: Seek can set it before anything is open, and Open and the reads and writes follow it.
 * Reset closes the file and returns to offset 0, after which the next Read or Write opens it
 * again.
 */
#include "Common/CommonLib/ZTFileData.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/PathAccess.h"

namespace {

// Takes the whole-file advisory lock, waiting for it; a signal does not end the wait.
bool LockDescriptor(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

ZTFileData::ZTFileData(const std::string& path, int mode) : path_(path), mode_(mode) {}

ZTFileData::Opener ZTFileData::Reopening(std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened) {
  // The lambda owns a share of `opened`, so the descriptor stays valid for each later duplication.
  // A duplicate shares its file offset with the source, which pread neither uses nor moves.
  return [opened = std::move(opened)] { return ::fcntl(opened->fd, F_DUPFD_CLOEXEC, 0); };
}

ZTFileData::Opener ZTFileData::OpeningInside(ZTFileSystem::ContainedFolder within, std::string path) {
  return [within = std::move(within), path = std::move(path)] { return within.OpenFileInside(path); };
}

ZTFileData::ZTFileData(const std::string& path, Opener opener) : path_(path), mode_(0), opener_(std::move(opener)) {}

ZTFileData::ZTFileData(const std::string& path, std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened)
    : path_(path), mode_(0), shared_(std::move(opened)) {}

ZTFileData::ZTFileData(const std::string& path, std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened,
                       const struct stat& status)
    : path_(path), mode_(0), shared_(std::move(opened)), givenStatus_(std::make_unique<const struct stat>(status)) {}

ZTFileData::~ZTFileData() { Close(); }

void ZTFileData::Close() {
  // fclose also closes the descriptor under the handle, so readFd_ is used only for files read
  // only.
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  if (readFd_ >= 0 && !shared_) ::close(readFd_);
  readFd_ = -1;
}

bool ZTFileData::Open(bool forWrite) {
  int flags = mode_ == 0 ? O_RDONLY : O_RDWR;
  // Only a Write may create the file; a Read of a missing one fails to open.
  if (forWrite && mode_ != 0) flags |= O_CREAT;
  int fd = -1;
  if (shared_) {
    fd = shared_->fd;
  } else {
    fd = opener_ ? opener_() : ZTFileSystem::OpenPath(path_, flags | O_CLOEXEC, 0666);
  }
  // Kept at once, before later calls can change errno.
  openError_ = fd < 0 ? errno : 0;
  // A file read only is read through its descriptor alone; one written, through a stdio handle.
  FILE* file = nullptr;
  if (fd >= 0 && mode_ != 0) {
    if (LockDescriptor(fd, mode_ == 1 ? LOCK_SH : LOCK_EX)) file = fdopen(fd, "rb+");
    // Until fdopen succeeds the descriptor belongs to this function, so a failed lock or fdopen
    // must close it here.
    if (file == nullptr) ::close(fd);
  }
  if (mode_ == 0 ? fd < 0 : file == nullptr) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - fopen failed to open file - %s\n", path_.c_str());
    return false;
  }
  file_ = file;
  lastOp_ = LastOp::kNone;
  if (mode_ == 0) {
    readFd_ = fd;
    // Read by positioned reads into a buffer of the file's size, up to kReadBufferBytes: the
    // handle's own position and stdio's buffer are not used. A regular file's size is its
    // status's; another kind's is where its end is.
    struct stat status {};
    const bool examined = givenStatus_ ? (status = *givenStatus_, true) : fstat(fd, &status) == 0;
    // Used for one opening only: after Reset the file may have changed, so the next opening asks
    // fstat.
    givenStatus_.reset();
    const bool regular = examined && S_ISREG(status.st_mode);
    regular_ = regular;
    const off_t end = regular ? status.st_size : lseek(fd, 0, SEEK_END);
    size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    const uint64_t block = regular && status.st_blksize > 0 ? static_cast<uint64_t>(status.st_blksize) : 4096;
    // Rounds the size up to whole blocks, with at least one. For 10000 bytes and blocks of 4096
    // that is 3 blocks, 12288 bytes; an empty file gets 4096, and a large one is cut to
    // kReadBufferBytes below.
    const uint64_t wanted = std::max<uint64_t>((size_ + block - 1) / block * block, block);
    bufferSize_ = static_cast<size_t>(std::min<uint64_t>(wanted, kReadBufferBytes));
    // Not zeroed: only the pages a read fills are touched.
    readBuffer_.reset(new char[bufferSize_]);
    bufferFill_ = 0;
    knownEnd_ = -1;
    return true;
  }
  fseeko(file_, 0, SEEK_END);
  const off_t end = ftello(file_);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  // Measuring moved the handle to the end; this goes to position_, which a Seek may have set
  // before the opening.
  fseeko(file_, position_, SEEK_SET);
  return true;
}

void ZTFileData::PrepareFor(LastOp op) {
  // After kNone the handle was just opened or positioned, so no further call is needed.
  if (lastOp_ != LastOp::kNone && lastOp_ != op) fseeko(file_, position_, SEEK_SET);
  lastOp_ = op;
}

uint64_t ZTFileData::GetSize() {
  if (IsOpen()) return size_;
  // A file opened only one way is measured as it is opened.
  if (opener_ || shared_) return Open(false) ? size_ : 0;
  struct stat status {};
  return ZTFileSystem::StatusOfPath(path_, status) == 0 && S_ISREG(status.st_mode)
             ? static_cast<uint64_t>(status.st_size)
             : 0;
}

// Each turn either copies from the buffer or reads more at position_. Take a regular file of 10000
// bytes with a buffer of 12288: a read of 100 at offset 0 asks pread for 12288, gets 10000, sets
// knownEnd_ to 10000 and copies 100 on the next turn. A later read at offset 10000 stops without a
// system call.
size_t ZTFileData::ReadBuffered(char* buffer, size_t count) {
  const int fd = readFd_;
  size_t done = 0;
  // A regular file reads short only at its end: what is past it is not asked for again in this call.
  bool atEnd = false;
  while (done < count) {
    const int64_t bufferEnd = bufferStart_ + static_cast<int64_t>(bufferFill_);
    if (position_ >= bufferStart_ && position_ < bufferEnd) {
      const size_t n = std::min(count - done, static_cast<size_t>(bufferEnd - position_));
      std::memcpy(buffer + done, readBuffer_.get() + (position_ - bufferStart_), n);
      position_ += static_cast<int64_t>(n);
      done += n;
      continue;
    }
    if (atEnd || position_ == knownEnd_) break;
    // A piece of a buffer's size or more goes straight to the caller; a smaller one fills the buffer.
    const bool direct = count - done >= bufferSize_;
    char* into = direct ? buffer + done : readBuffer_.get();
    const size_t want = direct ? count - done : bufferSize_;
    const ssize_t got = pread(fd, into, want, position_);
    if (got < 0) {
      if (errno == EINTR) continue;
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - pread failed to read from file - %s\n", path_.c_str());
      break;
    }
    // Only for a regular file does a short read mark the end; for other kinds the loop goes on
    // until pread gives 0.
    atEnd = regular_ && static_cast<size_t>(got) < want;
    if (atEnd) knownEnd_ = position_ + got;
    if (got == 0) break;
    if (direct) {
      position_ += got;
      done += static_cast<size_t>(got);
    } else {
      // position_ stays put: the next turn finds it inside the buffer and copies from there.
      bufferStart_ = position_;
      bufferFill_ = static_cast<size_t>(got);
    }
  }
  return done;
}

size_t ZTFileData::Read(void* buffer, size_t count) {
  if (!IsOpen() && !Open(false)) return 0;
  if (mode_ == 0) return ReadBuffered(static_cast<char*>(buffer), count);
  PrepareFor(LastOp::kRead);
  const bool errorBefore = ferror(file_) != 0;
  const size_t got = fread(buffer, 1, count, file_);
  if (got < count) {
    if (!feof(file_))
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - fread read incomplete data from file - %s\n", path_.c_str());
    // Clears the end-of-file mark and an error raised by this read, so later calls can go on. An
    // error that was there before stays, because Write refuses on it.
    if (!errorBefore) clearerr(file_);
  }
  position_ += static_cast<int64_t>(got);
  return got;
}

size_t ZTFileData::Write(const void* buffer, size_t count) {
  if (!IsOpen() && !Open(true)) return 0;
  if (mode_ == 0) {
    // A file read only takes no write; the first refused blocks the writes after it until Reset.
    if (writeRefused_) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - write blocked on FILE pointer with error - %s\n", path_.c_str());
    } else {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - fwrite wrote incomplete data to file - %s\n", path_.c_str());
    }
    writeRefused_ = true;
    return 0;
  }
  if (ferror(file_)) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - write blocked on FILE pointer with error - %s\n", path_.c_str());
    return 0;
  }
  PrepareFor(LastOp::kWrite);
  const size_t written = fwrite(buffer, 1, count, file_);
  if (written < count)
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - fwrite wrote incomplete data to file - %s\n", path_.c_str());
  position_ += static_cast<int64_t>(written);
  // Writing 10 bytes at offset 100 of a 105-byte file raises the size to 110; a write that ends
  // inside the file leaves it.
  if (static_cast<uint64_t>(position_) > size_) size_ = static_cast<uint64_t>(position_);
  return written;
}

int64_t ZTFileData::Seek(int64_t offset, int whence) {
  // The size is asked only for whence 2, since GetSize may have to open the file.
  const std::optional<int64_t> wanted =
      ZTSeekTarget(offset, whence, position_, whence == 2 ? static_cast<int64_t>(GetSize()) : 0);
  if (!wanted) {
    if (position_ != 0) {
      if (file_ != nullptr && mode_ != 0) fseeko(file_, 0, SEEK_SET);
      position_ = 0;
      lastOp_ = LastOp::kNone;
    }
    return 0;
  }
  // A target before the start becomes 0: from position 50, an offset of -80 lands on 0.
  const int64_t target = std::max<int64_t>(*wanted, 0);
  if (target == position_) return target;
  // For a closed or read-only file, recording position_ is enough: Open or pread applies it later.
  if (file_ != nullptr && mode_ != 0) {
    fseeko(file_, target, SEEK_SET);
    lastOp_ = LastOp::kNone;
  }
  position_ = target;
  return target;
}

void ZTFileData::Reset() {
  // Closing also gives up the advisory lock; opener_ and shared_ are kept for the next opening.
  Close();
  writeRefused_ = false;
  readBuffer_.reset();
  bufferSize_ = 0;
  bufferFill_ = 0;
  position_ = 0;
  lastOp_ = LastOp::kNone;
}

bool ZTFileData::OpenFileStatus(struct stat& status) const {
  if (readFd_ >= 0) return fstat(readFd_, &status) == 0;
  return file_ != nullptr && fstat(fileno(file_), &status) == 0;
}

bool ZTFileData::Flush() {
  // Without a stdio handle there is nothing buffered to write, so a closed or read-only file
  // succeeds.
  if (file_ == nullptr) return true;
  return fflush(file_) == 0;
}
