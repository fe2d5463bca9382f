// The folder a user chose as a source, beyond which nothing is read: the one test, for every
// source, of whether a path built from outside data (a file's text, an index row, a folder listing,
// a symbolic link) leads into it. A path is decided on once its links are resolved as the system
// would follow them, and paths of any length are resolved (one folder at a time, relative to the
// folder before: the *at calls).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Common/CommonLib/Mutex.h"
#include "Common/CommonLib/PathAccess.h"

namespace ZTFileSystem {

// `path` made absolute (a relative one from the working folder) with every symbolic link resolved
// and "." and ".." taken as the system takes them; a part that does not exist is kept as written,
// normalised. 0, with the result in `resolved`; else the errno of the part that could not be
// resolved (ELOOP for a loop of links, EACCES for a folder that may not be searched, ENOTDIR for a
// path that goes on below a file ...).
int ResolvePath(const std::string& path, std::string& resolved);

// Whether the absolute, normal path `path` is `folder` or lies below it, compared element by
// element (neither ends with "/" unless it is "/").
bool IsSameOrBelow(const std::string& path, const std::string& folder);

// The errno of an open that ContainedFolder::OpenInside refuses because the path leads out of the
// folder: through a link, one put there since the path was checked included.
constexpr int kLeadsOut = EXDEV;
// The errno of an open that OpenFileInside or OpenRegularFile refuses because what the path names
// is not a regular file (a FIFO, a socket, a device, a folder).
constexpr int kNotRegularFile = ENODEV;

// Opens the file the user chose at `path` itself (no folder around it to check against) for
// reading as a source is read: never waiting (O_NONBLOCK: a FIFO does not wait for a writer) and
// kept only when the descriptor is a regular file. -1 with errno set: kNotRegularFile for anything
// but a regular file, else the system's errno.
int OpenRegularFile(const std::string& path);
// OpenRegularFile, with the status of the file opened in `status` (as fstat gives it).
int OpenRegularFile(const std::string& path, struct stat& status);

// The sentence of the log for an open of a source file that OpenFileInside or OpenRegularFile
// refused with `error`: "it leads out of the chosen folder", "it is not a regular file", "a loop
// of links", else the system's text.
std::string RefusalText(int error);

enum class PathPlace {
  kInside,      // the path, its links resolved, is the folder or lies below it
  kOutside,     // it leads elsewhere
  kUnresolved,  // it cannot be resolved (the error says why); nothing is read through it
};

class ContainedFolder {
 public:
  // The folders that one walk down a tree opened last through OpenInside, kept open so that the
  // next folder below them is opened from the nearest of them rather than from the chosen folder:
  // a chain of folders then costs an open or two a folder at every depth, not one per folder above
  // it. At most kKept of them, each above the next. The threads that open the folders of one walk
  // may share it; it is used with one ContainedFolder (and its copies) only.
  class OpenedChain {
   public:
    static constexpr size_t kKept = 32;
    OpenedChain() = default;
    OpenedChain(const OpenedChain&) = delete;
    OpenedChain& operator=(const OpenedChain&) = delete;

   private:
    friend class ContainedFolder;
    struct Opened {
      // The folder's path below the chosen folder as OpenInside was given it ("/a/b").
      std::string below;
      std::shared_ptr<const OpenDescriptor> folder;
    };
    // The nearest folder kept above `below` into `folder`, and the length of its path (0 and none
    // when none is kept).
    size_t Nearest(const std::string& below, std::shared_ptr<const OpenDescriptor>& folder) EXCLUDES(mutex_);
    // Keeps `folder`, the folder at `below`, dropping those that are not above it; a duplicate of
    // `fd`.
    void Keep(const std::string& below, std::shared_ptr<const OpenDescriptor> folder) EXCLUDES(mutex_);
    void Keep(const std::string& below, int fd) EXCLUDES(mutex_);

    ZentrelCommon::Mutex mutex_;
    std::vector<Opened> opened_ GUARDED_BY(mutex_);
  };

  // A folder that holds nothing: every path lies outside it.
  ContainedFolder() = default;
  // The folder at `folder`, resolved and opened now: what OpenInside opens later is opened relative
  // to this folder, wherever its path leads by then.
  explicit ContainedFolder(const std::string& folder);

  // The folder with its links resolved; empty when it could not be resolved.
  const std::string& Resolved() const { return resolved_; }

  struct Located {
    PathPlace place = PathPlace::kUnresolved;
    // The path resolved (empty when it could not be).
    std::string resolved;
    // For kUnresolved, the errno of the part that could not be resolved.
    int error = 0;
  };
  // Where `path` (absolute, or relative to the working folder) leads.
  Located Locate(const std::string& path) const;
  // Whether `path` leads into the folder.
  bool Holds(const std::string& path) const { return Locate(path).place == PathPlace::kInside; }

  // The sentence of the log for a path that is not taken: "it leads out of the chosen folder", or,
  // for an unresolved one, why it cannot be followed ("path too long", "a loop of links" ...).
  static std::string Reason(const Located& located);

  // Opens `path` as ::open does with `flags` (O_CLOEXEC added) only where it leads into the folder:
  // its links are resolved, and what they lead to is opened relative to the folder opened when this
  // object was made, one element at a time and through no link, so that no link put on the way
  // meanwhile is followed. A file read at export is opened so: a file or folder that became a link
  // out of the folder since the source was loaded is not read. Requires an O_PATH open to name a
  // folder (O_DIRECTORY). -1 with errno set: kLeadsOut for a path that leads out of the folder
  // (through a link met on the way, too), ELOOP for a loop of links, else the system's errno.
  int OpenInside(const std::string& path, int flags) const;
  // OpenInside, where a path named below the folder as it was named is opened from the nearest
  // folder of `chain` above it, through no link from there on, and each folder opened on the way is
  // kept in `chain`. A folder kept is the one its path led to when it was opened: the descriptor
  // is what the walk goes on from, as the files of a folder are opened from the folder's.
  int OpenInside(const std::string& path, int flags, OpenedChain& chain) const;
  // The one door through which a source file is read: `path` opened read-only as OpenInside opens
  // it, never waiting (O_NONBLOCK: a FIFO does not wait for a writer), and kept only when the
  // descriptor is a regular file. -1 with errno set as OpenInside sets it, or kNotRegularFile for
  // a FIFO, a socket, a device or a folder.
  int OpenFileInside(const std::string& path) const;
  // OpenFileInside, with the status of the file opened in `status` (as fstat gives it).
  int OpenFileInside(const std::string& path, struct stat& status) const;
  // OpenFileInside, with the folders on the way opened from, and kept in, `chain` as OpenInside
  // with a chain does.
  int OpenFileInside(const std::string& path, OpenedChain& chain) const;
  // The same, with the status of the file opened in `status` (as fstat gives it).
  int OpenFileInside(const std::string& path, OpenedChain& chain, struct stat& status) const;
  // OpenInside for the walk of an export, which goes on from the folder as it was opened when this
  // object was made: a path named below the folder as the folder was named is opened from it,
  // without asking the system again what that name names: a folder moved or swapped for a link
  // since is read as it was opened, and nothing through what its name leads to now. What lies below
  // it is opened through no link, and a path that meets one, or is named otherwise, is opened as
  // OpenInside opens it.
  int OpenInsideAsOpened(const std::string& path, int flags) const;
  // OpenInsideAsOpened, with the folders on the way opened from, and kept in, `chain` as OpenInside
  // with a chain does.
  int OpenInsideAsOpened(const std::string& path, int flags, OpenedChain& chain) const;
  // OpenFileInside so, with the status of the file opened in `status` (as fstat gives it).
  int OpenFileInsideAsOpened(const std::string& path, struct stat& status) const;
  // The same, from and into `chain`.
  int OpenFileInsideAsOpened(const std::string& path, OpenedChain& chain, struct stat& status) const;
  // The status of the file OpenFileInsideAsOpened with `chain` would open at `path`, for a caller
  // that only measures it: 0, or -1 with errno set as that open sets it. A file that is no link,
  // in a folder the chain keeps, is examined by its name in that folder (fstatat) and not opened,
  // so whether this process may read it is not asked; any other path is opened and closed.
  int StatusOfFileInsideAsOpened(const std::string& path, OpenedChain& chain, struct stat& status) const;
  // The folder at `path` opened to be read (O_RDONLY | O_DIRECTORY) as OpenInsideAsOpened opens it,
  // from the nearest folder of `chain` above it, and kept in `chain` as this same descriptor, not
  // a copy of it. Empty, with errno set as OpenInside sets it, when it does not open.
  std::shared_ptr<const OpenDescriptor> OpenFolderInsideAsOpened(const std::string& path, OpenedChain& chain) const;
  // The entry to name for a path that OpenInside refused with kLeadsOut: the first element of
  // `path` that lies in the folder and is a symbolic link now; `path` itself when none is.
  std::string LinkOnTheWay(const std::string& path) const;
  // The sentence of the log for an entry that OpenInside refused with kLeadsOut: "it became a link
  // out of the chosen folder".
  static const char* BecameLinkOut();

 private:
  // Opens the elements of `below` (a path below the folder, "/" between elements) one at a time
  // from the open folder, through no link: OpenInside's answer. With `chain`, from the nearest
  // folder it keeps above `below`, and the folders opened are kept in it.
  // The descriptor answered is handed out as `shared` too when it is given (and a folder so kept
  // in `chain` as it is).
  int OpenBelow(const std::string& below, int flags, OpenedChain* chain = nullptr,
                std::shared_ptr<const OpenDescriptor>* shared = nullptr) const;
  // With `askName`, a path named below the folder is opened from it only while the folder's name
  // still leads to the folder opened.
  int OpenInsideWith(const std::string& path, int flags, OpenedChain* chain, bool askName = true,
                     std::shared_ptr<const OpenDescriptor>* shared = nullptr) const;

  // The folder as it was named when this object was made, without a "/" at its end; empty for
  // the root and for a folder that holds nothing or could not be opened.
  std::string given_;
  // The device and inode of the folder opened.
  dev_t openedDevice_ = 0;
  ino_t openedInode_ = 0;
  std::string resolved_;
  // The folder, opened when this object was made; shared by its copies.
  std::shared_ptr<const OpenDescriptor> opened_;
};

}  // namespace ZTFileSystem
