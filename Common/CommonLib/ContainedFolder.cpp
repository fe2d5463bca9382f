#include "Common/CommonLib/ContainedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Common/CommonLib/PathAccess.h"

namespace ZTFileSystem {

namespace {

// The most links one resolution follows, as the system does (MAXSYMLINKS).
constexpr int kMostLinks = 40;

// The non-empty elements of `path` split at "/", pushed onto `pending` so that the first element
// is taken first.
void PushElements(const std::string& path, std::vector<std::string>& pending) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) pending.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// An open folder that closes itself when replaced or gone; one it was given `borrowed` is someone
// else's to close.
class Folder {
 public:
  explicit Folder(int fd, bool borrowed = false) : fd_(fd), owned_(!borrowed) {}
  ~Folder() { Close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  void Replace(int fd) {
    Close();
    fd_ = fd;
    owned_ = true;
  }
  int fd() const { return fd_; }

 private:
  void Close() {
    if (fd_ >= 0 && owned_) ::close(fd_);
  }
  int fd_;
  bool owned_;
};

int OpenRoot() { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

// `fd` when it is a regular file; else -1 with errno kNotRegularFile (and `fd` closed). An open
// that failed (-1) is passed on, ENXIO (the open of a socket) as kNotRegularFile.
int KeepRegularFile(int fd, struct stat& status) {
  if (fd < 0) {
    if (errno == ENXIO) errno = kNotRegularFile;
    return -1;
  }
  const bool examined = ::fstat(fd, &status) == 0;
  if (examined && S_ISREG(status.st_mode)) return fd;
  const int error = examined ? kNotRegularFile : errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

int ResolvePath(const std::string& path, std::string& resolved) {
  // The elements still to walk, the next one last; the elements walked, each an existing folder of
  // the one before, or, once one is missing, the rest as written.
  std::vector<std::string> pending;
  PushElements(path, pending);
  if (path.empty() || path[0] != '/') {
    std::vector<char> working(PATH_MAX);
    while (::getcwd(working.data(), working.size()) == nullptr) {
      if (errno != ERANGE) return errno;
      working.resize(working.size() * 2);
    }
    PushElements(working.data(), pending);
  }
  std::vector<std::string> walked;
  // The first `existing` elements walked exist, and `folder` is the last of them that is a folder.
  size_t existing = 0;
  Folder folder(OpenRoot());
  if (folder.fd() < 0) return errno;
  bool belowFile = false;
  int links = 0;
  while (!pending.empty()) {
    std::string element = std::move(pending.back());
    pending.pop_back();
    if (element == ".") continue;
    if (belowFile) return ENOTDIR;
    if (element == "..") {
      if (walked.empty()) continue;
      if (walked.size() == existing) {
        // Every element walked is a real folder of the one before: ".." is the one before.
        const int parent = ::openat(folder.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return errno;
        folder.Replace(parent);
        --existing;
      }
      walked.pop_back();
      continue;
    }
    if (walked.size() > existing) {
      walked.push_back(std::move(element));
      continue;
    }
    struct stat status;
    if (::fstatat(folder.fd(), element.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      walked.push_back(std::move(element));
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMostLinks) return ELOOP;
      std::string target;
      if (const int error = ReadLinkAt(folder.fd(), element, target); error != 0) return error;
      if (!target.empty() && target[0] == '/') {
        walked.clear();
        existing = 0;
        const int root = OpenRoot();
        if (root < 0) return errno;
        folder.Replace(root);
      }
      PushElements(target, pending);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      const int next = ::openat(folder.fd(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return errno;
      folder.Replace(next);
    } else {
      belowFile = true;
    }
    walked.push_back(std::move(element));
    ++existing;
  }
  resolved.clear();
  for (const std::string& element : walked) resolved += "/" + element;
  if (resolved.empty()) resolved = "/";
  return 0;
}

bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

ContainedFolder::ContainedFolder(const std::string& folder) : given_(folder) {
  while (given_.size() > 1 && given_.back() == '/') given_.pop_back();
  if (given_ == "/") given_.clear();
  if (ResolvePath(folder, resolved_) != 0) {
    given_.clear();
    resolved_.clear();
    return;
  }
  opened_ = std::make_shared<const OpenDescriptor>(OpenPath(resolved_, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (opened_->fd < 0 || ::fstat(opened_->fd, &status) != 0) {
    given_.clear();
    return;
  }
  openedDevice_ = status.st_dev;
  openedInode_ = status.st_ino;
}

ContainedFolder::Located ContainedFolder::Locate(const std::string& path) const {
  Located located;
  located.error = ResolvePath(path, located.resolved);
  if (located.error != 0) {
    located.resolved.clear();
    return located;
  }
  located.place =
      !resolved_.empty() && IsSameOrBelow(located.resolved, resolved_) ? PathPlace::kInside : PathPlace::kOutside;
  return located;
}

int ContainedFolder::OpenInside(const std::string& path, int flags) const {
  return OpenInsideWith(path, flags, nullptr);
}

int ContainedFolder::OpenInside(const std::string& path, int flags, OpenedChain& chain) const {
  return OpenInsideWith(path, flags, &chain);
}

int ContainedFolder::OpenInsideAsOpened(const std::string& path, int flags) const {
  return OpenInsideWith(path, flags, nullptr, false);
}

std::shared_ptr<const OpenDescriptor> ContainedFolder::OpenFolderInsideAsOpened(const std::string& path,
                                                                                OpenedChain& chain) const {
  std::shared_ptr<const OpenDescriptor> folder;
  if (OpenInsideWith(path, O_RDONLY | O_DIRECTORY, &chain, false, &folder) < 0) return nullptr;
  return folder;
}

int ContainedFolder::OpenInsideAsOpened(const std::string& path, int flags, OpenedChain& chain) const {
  return OpenInsideWith(path, flags, &chain, false);
}

int ContainedFolder::OpenFileInsideAsOpened(const std::string& path, struct stat& status) const {
  return KeepRegularFile(OpenInsideAsOpened(path, O_RDONLY | O_NONBLOCK), status);
}

int ContainedFolder::OpenFileInsideAsOpened(const std::string& path, OpenedChain& chain, struct stat& status) const {
  return KeepRegularFile(OpenInsideAsOpened(path, O_RDONLY | O_NONBLOCK, chain), status);
}

int ContainedFolder::StatusOfFileInsideAsOpened(const std::string& path, OpenedChain& chain,
                                                struct stat& status) const {
  if (opened_ && opened_->fd >= 0 && !given_.empty() && path.size() > given_.size() &&
      path.compare(0, given_.size(), given_) == 0 && path[given_.size()] == '/') {
    // The chain keeps folders by their paths as they were opened, element by element: one that is
    // the path's folder as written is the folder its last element lies in.
    const std::string below = path.substr(given_.size());
    const size_t slash = below.rfind('/');
    const std::string name = below.substr(slash + 1);
    std::shared_ptr<const OpenDescriptor> folder;
    if (!name.empty() && name != "." && name != ".." && chain.Nearest(below, folder) == slash && folder &&
        folder->fd >= 0) {
      if (::fstatat(folder->fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
      if (S_ISREG(status.st_mode)) return 0;
      if (!S_ISLNK(status.st_mode)) {
        errno = kNotRegularFile;
        return -1;
      }
      // A link is followed as the open follows it.
    }
  }
  const int fd = OpenFileInsideAsOpened(path, chain, status);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int ContainedFolder::OpenInsideWith(const std::string& path, int flags, OpenedChain* chain, bool askName,
                                    std::shared_ptr<const OpenDescriptor>* shared) const {
  // A path named below the folder as the folder was named, with no "." or ".." on the way, while
  // that name still leads to the folder opened (or, for a walk that goes on from the folder as it
  // was opened, without asking), is opened from the open folder at once, without
  // resolving it from the root: a link on the way stops that open (each element is opened without
  // following one), and the path is then resolved whole, as any other, so that a link that leads
  // into the folder is still followed.
  if (opened_ && opened_->fd >= 0 && !given_.empty() && path.size() > given_.size() &&
      path.compare(0, given_.size(), given_) == 0 && path[given_.size()] == '/') {
    const std::string below = path.substr(given_.size());
    struct stat named;
    if (below.find("/./") == std::string::npos && below.find("/../") == std::string::npos && !below.ends_with("/.") &&
        !below.ends_with("/..") &&
        (!askName ||
         (::stat(given_.c_str(), &named) == 0 && named.st_dev == openedDevice_ && named.st_ino == openedInode_))) {
      const int fd = OpenBelow(below, flags, chain, shared);
      if (fd >= 0 || errno != kLeadsOut) return fd;
    }
  }
  const Located located = Locate(path);
  if (located.place != PathPlace::kInside) {
    errno = located.place == PathPlace::kOutside ? kLeadsOut : located.error;
    return -1;
  }
  if (!opened_ || opened_->fd < 0) {
    errno = ENOENT;
    return -1;
  }
  return OpenBelow(located.resolved.substr(resolved_.size()), flags, nullptr, shared);
}

int ContainedFolder::OpenFileInside(const std::string& path) const {
  struct stat status;
  return OpenFileInside(path, status);
}

int ContainedFolder::OpenFileInside(const std::string& path, struct stat& status) const {
  return KeepRegularFile(OpenInside(path, O_RDONLY | O_NONBLOCK), status);
}

int ContainedFolder::OpenFileInside(const std::string& path, OpenedChain& chain) const {
  struct stat status;
  return OpenFileInside(path, chain, status);
}

int ContainedFolder::OpenFileInside(const std::string& path, OpenedChain& chain, struct stat& status) const {
  return KeepRegularFile(OpenInside(path, O_RDONLY | O_NONBLOCK, chain), status);
}

int OpenRegularFile(const std::string& path) {
  struct stat status;
  return OpenRegularFile(path, status);
}

int OpenRegularFile(const std::string& path, struct stat& status) {
  return KeepRegularFile(OpenPath(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), status);
}

std::string RefusalText(int error) {
  switch (error) {
    case kLeadsOut:
      return "it leads out of the chosen folder";
    case kNotRegularFile:
      return "it is not a regular file";
    case ELOOP:
      return "a loop of links";
    default:
      return PathErrorText(error);
  }
}

size_t ContainedFolder::OpenedChain::Nearest(const std::string& below, std::shared_ptr<const OpenDescriptor>& folder) {
  ZentrelCommon::MutexLock lock(mutex_);
  for (auto kept = opened_.rbegin(); kept != opened_.rend(); ++kept) {
    const std::string& above = kept->below;
    if (below.size() > above.size() && below.compare(0, above.size(), above) == 0 && below[above.size()] == '/') {
      folder = kept->folder;
      return above.size();
    }
  }
  folder.reset();
  return 0;
}

void ContainedFolder::OpenedChain::Keep(const std::string& below, int fd) {
  const int kept = ::dup(fd);
  if (kept >= 0) Keep(below, std::make_shared<const OpenDescriptor>(kept));
}

void ContainedFolder::OpenedChain::Keep(const std::string& below, std::shared_ptr<const OpenDescriptor> folder) {
  ZentrelCommon::MutexLock lock(mutex_);
  // Each folder kept lies above the next: those beside or below this one are dropped.
  while (!opened_.empty()) {
    const std::string& above = opened_.back().below;
    if (below.size() > above.size() && below.compare(0, above.size(), above) == 0 && below[above.size()] == '/') break;
    opened_.pop_back();
  }
  opened_.push_back({below, std::move(folder)});
  if (opened_.size() > kKept) opened_.erase(opened_.begin());
}

int ContainedFolder::OpenBelow(const std::string& below, int flags, OpenedChain* chain,
                               std::shared_ptr<const OpenDescriptor>* shared) const {
  // Where the walk starts: the nearest folder the chain keeps above `below`, else the open folder;
  // either is held open, without a copy, while the walk goes on from it.
  std::shared_ptr<const OpenDescriptor> start;
  const size_t startsAt = chain ? chain->Nearest(below, start) : 0;
  if (!start) start = opened_;
  Folder folder(start->fd, true);
  if (folder.fd() < 0) {
    errno = EBADF;
    return -1;
  }
  std::vector<std::string> pending;
  PushElements(below.substr(startsAt), pending);
  // Whether the element `name` of the open folder `at` is a symbolic link: an open refused for it
  // met a link put there since the path was resolved.
  const auto isLink = [](int at, const std::string& name) {
    struct stat status;
    return ::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
  };
  // The descriptor answered, handed out as `shared` too when it is asked for.
  const auto answer = [shared](int fd) {
    if (shared != nullptr && fd >= 0) *shared = std::make_shared<const OpenDescriptor>(fd);
    return fd;
  };
  if (pending.empty()) return answer(::openat(folder.fd(), ".", flags | O_CLOEXEC));
  // The path of the folder at hand below the open folder, kept with it in the chain.
  std::string reached = below.substr(0, startsAt);
  for (;;) {
    const std::string element = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    const int fd =
        ::openat(folder.fd(), element.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      errno =
          (error == ELOOP || error == ENOTDIR || error == EMLINK) && isLink(folder.fd(), element) ? kLeadsOut : error;
      return -1;
    }
    if (chain) reached += "/" + element;
    if (last) {
      // An O_PATH open takes a link itself rather than refuse it.
      struct stat status;
      if ((flags & O_PATH) != 0 && ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
        ::close(fd);
        errno = kLeadsOut;
        return -1;
      }
      answer(fd);
      if (chain && (flags & O_DIRECTORY) != 0) {
        // A folder handed out shared is kept as it is; any other as a copy of its own.
        if (shared != nullptr) {
          chain->Keep(reached, *shared);
        } else {
          chain->Keep(reached, fd);
        }
      }
      return fd;
    }
    // Only the last folders on the way are worth keeping: the chain drops those above them.
    if (chain && pending.size() < OpenedChain::kKept) chain->Keep(reached, fd);
    folder.Replace(fd);
  }
}

std::string ContainedFolder::LinkOnTheWay(const std::string& path) const {
  std::vector<std::string> pending;
  PushElements(path, pending);
  std::string prefix = path.empty() || path[0] != '/' ? "." : "";
  while (!pending.empty()) {
    const std::string parent = prefix.empty() ? "/" : prefix;
    prefix += "/" + pending.back();
    pending.pop_back();
    struct stat status;
    if (StatusOfPath(prefix, status, false) != 0 || !S_ISLNK(status.st_mode)) continue;
    std::string resolvedParent;
    if (ResolvePath(parent, resolvedParent) == 0 && !resolved_.empty() && IsSameOrBelow(resolvedParent, resolved_)) {
      return prefix;
    }
  }
  return path;
}

const char* ContainedFolder::BecameLinkOut() { return "it became a link out of the chosen folder"; }

std::string ContainedFolder::Reason(const Located& located) {
  switch (located.place) {
    case PathPlace::kInside:
      return "";
    case PathPlace::kOutside:
      return "it leads out of the chosen folder";
    default:
      return located.error == ELOOP ? "a loop of links" : PathErrorText(located.error);
  }
}

}  // namespace ZTFileSystem
