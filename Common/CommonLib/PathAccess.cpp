#include "Common/CommonLib/PathAccess.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <locale.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ZTFileSystem {

namespace {

// Closes a descriptor it holds when it goes, keeping errno as it was.
struct ClosedOnExit {
  int fd = -1;
  ~ClosedOnExit() {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
};

// Opens the pieces of `path` before its last PATH_MAX bytes, each relative to the folder the one
// before opened, and answers the folder that the rest of `path` (left in `rest`) lies in: `folder`
// itself for a path short enough for one call. -1 with errno set when a piece cannot be opened; the
// descriptor answered, when it is not `folder`, is the caller's to close.
int OpenLeadingPieces(int folder, const std::string& path, std::string& rest) {
  int at = folder;
  size_t start = 0;
  while (path.size() - start >= PATH_MAX) {
    // The longest piece that ends at a "/" and that one call takes.
    const size_t slash = path.rfind('/', start + PATH_MAX - 2);
    // None, or only the one a piece begins with: a name longer than any piece may be.
    if (slash == std::string::npos || slash < start || (slash == start && start != 0)) {
      if (at != folder) ::close(at);
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string piece = slash == 0 ? std::string("/") : path.substr(start, slash - start);
    const int next = ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at != folder) {
      const int saved = errno;
      ::close(at);
      errno = saved;
    }
    if (next < 0) return -1;
    at = next;
    start = slash + 1;
  }
  rest = path.substr(start);
  if (rest.empty()) rest = ".";
  return at;
}

}  // namespace

int OpenPath(const std::string& path, int flags, mode_t mode) { return OpenPathAt(AT_FDCWD, path, flags, mode); }

int OpenPathAt(int folder, const std::string& path, int flags, mode_t mode) {
  if (path.size() < PATH_MAX) return ::openat(folder, path.c_str(), flags, mode);
  std::string rest;
  const int at = OpenLeadingPieces(folder, path, rest);
  if (at < 0) return -1;
  ClosedOnExit closer{at == folder ? -1 : at};
  return ::openat(at, rest.c_str(), flags, mode);
}

int StatusOfPath(const std::string& path, struct stat& status, bool followLastLink) {
  const int flags = followLastLink ? 0 : AT_SYMLINK_NOFOLLOW;
  if (path.size() < PATH_MAX) return ::fstatat(AT_FDCWD, path.c_str(), &status, flags) == 0 ? 0 : errno;
  std::string rest;
  const int at = OpenLeadingPieces(AT_FDCWD, path, rest);
  if (at < 0) return errno;
  ClosedOnExit closer{at == AT_FDCWD ? -1 : at};
  return ::fstatat(at, rest.c_str(), &status, flags) == 0 ? 0 : errno;
}

int ReadLinkAt(int folder, const std::string& name, std::string& target) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t got = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (got < 0) return errno;
    if (static_cast<size_t>(got) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(got));
      return 0;
    }
    // The text may have been cut: read it again with room to spare.
    buffer.resize(buffer.size() * 2);
  }
}

OpenDescriptor::~OpenDescriptor() {
  if (fd >= 0) ::close(fd);
}

std::string SystemErrorText(int error) {
  // The C locale's texts are the English ones; made once, never freed.
  static const locale_t english = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (english == static_cast<locale_t>(0)) return "error " + std::to_string(error);
  return strerror_l(error, english);
}

std::string PathErrorText(int error) { return error == ENAMETOOLONG ? "path too long" : SystemErrorText(error); }

FolderListing::FolderListing(const std::string& path) { Adopt(OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

FolderListing::FolderListing(int parent, const std::string& name, bool followLink) {
  Adopt(OpenPathAt(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
}

FolderListing::FolderListing(std::shared_ptr<const OpenDescriptor> folder) : held_(std::move(folder)) {
  fd_ = held_ ? held_->fd : -1;
  if (fd_ < 0) error_ = EBADF;
}

FolderListing::~FolderListing() {
  if (fd_ >= 0 && !held_) ::close(fd_);
}

void FolderListing::Adopt(int fd) {
  // Read by the system's own listing call on the descriptor opened, with no directory stream
  // around it: the open asked for a folder already.
  if (fd < 0) error_ = errno;
  fd_ = fd;
}

int FolderListing::Descriptor() const { return fd_; }

bool FolderListing::Next(Entry& entry) {
  if (fd_ < 0 || error_ != 0 || ended_) return false;
  for (;;) {
    if (at_ == filled_) {
      if (lastRead_) {
        ended_ = true;
        return false;
      }
      if (!buffer_) buffer_.reset(new char[kBufferBytes]);
      const ssize_t read = ::getdents64(fd_, buffer_.get(), kBufferBytes);
      if (read <= 0) {
        if (read < 0) error_ = errno;
        ended_ = read == 0;
        return false;
      }
      filled_ = static_cast<size_t>(read);
      at_ = 0;
      lastRead_ = endAtShortRead_ && kBufferBytes - filled_ >= kLongestEntry;
    }
    const auto* listed = reinterpret_cast<const struct dirent64*>(buffer_.get() + at_);
    at_ += listed->d_reclen;
    if (std::strcmp(listed->d_name, ".") == 0 || std::strcmp(listed->d_name, "..") == 0) continue;
    entry.name = listed->d_name;
    entry.type = listed->d_type;
    return true;
  }
}

bool ShortReadEndsListing(int64_t fileSystem, const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return false;
  switch (fileSystem) {
    case TMPFS_MAGIC:
      // Its listing walks the folder's entries in memory until they or the buffer end.
      return true;
    case EXT4_SUPER_MAGIC:
      // A folder of more blocks may stop a read at a block it cannot read, after what it has
      // handed over; one block is read whole before any entry is handed over (a folder held in its
      // inode is smaller still).
      return status.st_blksize > 0 && status.st_size <= status.st_blksize;
    default:
      return false;
  }
}

bool ListingEnds::ShortReadEnds(int folder, const struct stat& status) {
  auto known = types_.find(status.st_dev);
  if (known == types_.end()) {
    struct statfs system {};
    known = types_.emplace(status.st_dev, ::fstatfs(folder, &system) == 0 ? static_cast<int64_t>(system.f_type) : 0)
                .first;
  }
  return ShortReadEndsListing(known->second, status);
}

int FolderListing::StatusOf(const std::string& name, struct stat& status, bool followLink) const {
  if (fd_ < 0) return error_ != 0 ? error_ : EBADF;
  return ::fstatat(fd_, name.c_str(), &status, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace ZTFileSystem
