#include "engine/mime/SourceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/PathAccess.h"
#include "engine/mime/MboxEnvelope.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

constexpr size_t kSignatureProbe = 256;
// The most an mbox file's probe reads of empty lines before its first envelope line.
constexpr size_t kLeadingEmptyLinesProbe = 64 * 1024;

// A descriptor of the regular file at `path` opened for reading, or -1 with errno set (ENODEV for
// anything but a regular file). O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the
// file's type is checked on the open descriptor, whose status `status` receives.
int OpenRegularFile(const std::string& path, struct stat& status) {
  const int fd = ZTFileSystem::OpenRegularFile(path);
  if (fd >= 0 && ::fstat(fd, &status) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int OpenRegularFile(const std::string& path) {
  struct stat status;
  return OpenRegularFile(path, status);
}

}  // namespace

OperationResultCode ResultOfWalk(ZTFileSystem::FolderWalk::Result result, OperationResultCode stopped) {
  switch (result) {
    case ZTFileSystem::FolderWalk::Result::kCancelled:
      return kOperationAborted;
    case ZTFileSystem::FolderWalk::Result::kStopped:
      return stopped;
    default:
      return kOperationSucceeded;
  }
}

std::string FileNameOf(const std::string& path) {
  if (!path.empty() && path.back() == '/') return ".";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentPathOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExtensionOf(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

std::string StemOf(const std::string& fileName) {
  if (fileName == "." || fileName == "..") return fileName;
  return fileName.substr(0, fileName.size() - ExtensionOf(fileName).size());
}

bool NameComesBefore(const std::string& a, const std::string& b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto folded = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Two runs of digits: by their value, leading zeros aside.
      size_t endA = i, endB = j;
      while (endA < a.size() && digit(a[endA])) ++endA;
      while (endB < b.size() && digit(b[endB])) ++endB;
      size_t startA = i, startB = j;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      if (endA - startA != endB - startB) return endA - startA < endB - startB;
      const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
      if (order != 0) return order < 0;
      i = endA;
      j = endB;
      continue;
    }
    if (folded(a[i]) != folded(b[j])) return folded(a[i]) < folded(b[j]);
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;
}

namespace {

// The kind of the entry at `path`; kUnexaminable with `error` set when its status cannot be had.
EntryKind KindOf(const std::string& path, std::error_code& error) {
  struct stat status;
  const int failure = ZTFileSystem::StatusOfPath(path, status, true);
  if (failure == 0) {
    if (S_ISDIR(status.st_mode)) return EntryKind::kDirectory;
    return S_ISREG(status.st_mode) ? EntryKind::kRegularFile : EntryKind::kOther;
  }
  if (failure == ELOOP) return EntryKind::kBrokenLink;
  if (failure == ENOENT || failure == ENOTDIR) {
    struct stat link;
    return ZTFileSystem::StatusOfPath(path, link, false) == 0 && S_ISLNK(link.st_mode) ? EntryKind::kBrokenLink
                                                                                       : EntryKind::kMissing;
  }
  error = std::error_code(failure, std::generic_category());
  return EntryKind::kUnexaminable;
}

}  // namespace

EntryKind EntryKindOf(const std::string& path) {
  std::error_code error;
  const EntryKind kind = KindOf(path, error);
  if (kind == EntryKind::kUnexaminable) {
    throw std::filesystem::filesystem_error("cannot query the status of a path", path, error);
  }
  return kind;
}

EntryKind ExamineEntry(const std::string& path, std::string& reason) {
  std::error_code error;
  const EntryKind kind = KindOf(path, error);
  if (kind == EntryKind::kUnexaminable) reason = ZTFileSystem::PathErrorText(error.value());
  return kind;
}

bool IsReadableRegularFile(const std::string& path) { return ReadErrorOf(path) == 0; }

int ReadErrorOf(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int ReadSmallRegularFile(int fd, uint64_t limit, std::vector<unsigned char>& bytes, bool& whole, struct stat& status) {
  whole = false;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return ENODEV;
  if (static_cast<uint64_t>(status.st_size) <= limit) {
    // One byte more than the size: a file that grew meanwhile is read to its end all the same.
    bytes.resize(static_cast<size_t>(status.st_size) + 1);
    size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
      const size_t asked = bytes.size() - filled;
      const ssize_t got = ::read(fd, bytes.data() + filled, asked);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        whole = got == 0;
        break;
      }
      filled += static_cast<size_t>(got);
      // A read that comes back short where the file's size says it ends is its end; one short
      // before that (a file system that hands over less at a time) is read on.
      if (static_cast<size_t>(got) < asked && filled >= static_cast<uint64_t>(status.st_size)) {
        whole = true;
        break;
      }
    }
    bytes.resize(whole ? filled : 0);
  }
  return 0;
}

std::string ReadErrorText(int error) {
  return error == ENODEV ? "not a regular file" : ZTFileSystem::PathErrorText(error);
}

namespace {

// Whether the open file `fd`, read from its start, reads as an mbox (see IsMboxFile).
bool ReadsAsMbox(int fd) {
  std::string head;
  ssize_t got = 0;
  // The probe reads on past empty lines before the first line, up to a bound, until it holds
  // enough of that line to tell an envelope line.
  for (;;) {
    const size_t before = head.size();
    head.resize(before + kSignatureProbe);
    do {
      got = ::read(fd, head.data() + before, kSignatureProbe);
    } while (got < 0 && errno == EINTR);
    head.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0 || head.size() >= kLeadingEmptyLinesProbe ||
        AfterLeadingEmptyLines(head).size() >= mbox::kEnvelopePrefixLength) {
      break;
    }
  }
  if (got < 0) return false;
  if (head.empty()) return true;
  return BeginsWithEnvelopePrefix(AfterLeadingEmptyLines(head));
}

// The probe of the open file `fd` (closed here; -1 for an open that failed with errno).
MboxProbe ProbeOpened(int fd) {
  MboxProbe probe;
  if (fd < 0) {
    probe.error = errno;
    return probe;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    probe.error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    probe.error = ENODEV;
  } else {
    probe.bytes = static_cast<uint64_t>(status.st_size);
    probe.device = status.st_dev;
    probe.inode = status.st_ino;
    probe.mbox = ReadsAsMbox(fd);
  }
  ::close(fd);
  return probe;
}

}  // namespace

bool IsMboxFile(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  const bool mbox = ReadsAsMbox(fd);
  ::close(fd);
  return mbox;
}

MboxProbe ProbeMboxFile(const std::string& path) { return ProbeOpened(OpenRegularFile(path)); }

MboxProbe ProbeMboxFileIn(int folder, const std::string& name) {
  return ProbeOpened(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace ZentrelMIMEEngineCommon
