// Opening, examining and listing paths of any length. The system takes a path of at most PATH_MAX
// bytes in one call; a folder tree nested deeper than that is still read here: a longer path is
// opened piece by piece, each piece relative to the folder the piece before it opened (the *at
// calls), so that its links and its ".." are followed as the system would follow the whole path.
// A listing reads a folder through its open descriptor, and its entries are examined and opened
// relative to it. Nothing here throws.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ZTFileSystem {

// Opens `path` as ::open(path, flags, mode) does, for a path of any length. -1 with errno set as
// the system set it.
int OpenPath(const std::string& path, int flags, mode_t mode = 0);
// The same relative to the open folder `folder` (as openat; an absolute `path` ignores it).
int OpenPathAt(int folder, const std::string& path, int flags, mode_t mode = 0);

// The status of `path` (its last link followed unless `followLastLink` is false) into `status`, for
// a path of any length: 0, or the errno of the failure.
int StatusOfPath(const std::string& path, struct stat& status, bool followLastLink = true);

// The text of the symbolic link `name` in the open folder `folder`: 0, or the errno of the failure.
int ReadLinkAt(int folder, const std::string& name, std::string& target);

// An open descriptor that closes itself when it goes: shared (std::shared_ptr) by the readers of one
// file or folder opened once.
struct OpenDescriptor {
  explicit OpenDescriptor(int descriptor) : fd(descriptor) {}
  ~OpenDescriptor();
  OpenDescriptor(const OpenDescriptor&) = delete;
  OpenDescriptor& operator=(const OpenDescriptor&) = delete;

  const int fd;
};

// The system's text of the errno value `error` in English ("Permission denied"), whatever the
// user's language: the application's other texts are English. Thread-safe.
std::string SystemErrorText(int error);

// The text the user reads for a system error of reading a path: "path too long" for a path the
// system will not take even piece by piece, else the system's own text (SystemErrorText).
std::string PathErrorText(int error);

// Whether a listing read of the folder whose status is `status`, on a file system of the type
// `fileSystem` (statfs's f_type), that comes back with room to spare for the longest entry has read
// the folder to its end, so that no read for the end need follow. Only where the file system is
// known to fill each read until the buffer or the folder ends, and to fail (rather than stop short)
// a read that meets an error: the memory file system (tmpfs) for any folder, ext2/3/4 for a folder
// of one block (read in one piece). Not on file systems that hand over what one request brought
// (FUSE, network file systems), nor on any other.
bool ShortReadEndsListing(int64_t fileSystem, const struct stat& status);

// ShortReadEndsListing for the folders one walk lists, asking the type of each device's file
// system once (by its first folder met). Used by one thread.
class ListingEnds {
 public:
  // ShortReadEndsListing for the open folder `folder`, whose status is `status`.
  bool ShortReadEnds(int folder, const struct stat& status);

 private:
  // Device -> the type of its file system (0 when it could not be had).
  std::map<dev_t, int64_t> types_;
};

// The entries of one folder, "." and ".." left out, in the order the system gives them, read
// through the folder's open descriptor. Used by one thread; not copyable.
class FolderListing {
 public:
  struct Entry {
    std::string name;
    // DT_DIR, DT_REG, DT_LNK ... as the listing tells it; DT_UNKNOWN where the file system does not.
    unsigned char type = DT_UNKNOWN;
  };

  // Lists the folder at `path` (links followed, any length).
  explicit FolderListing(const std::string& path);
  // Lists the folder `name` of the open folder `parent`; with `followLink` false a link there is
  // not followed (the listing then fails with ENOTDIR or ELOOP).
  FolderListing(int parent, const std::string& name, bool followLink);
  // Lists the open folder `folder` itself (opened for reading, not O_PATH), held while the listing
  // lasts and not closed by it. The descriptor's position is the listing's: a folder so opened is
  // listed once.
  explicit FolderListing(std::shared_ptr<const OpenDescriptor> folder);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // 0 while the listing goes well; the errno of the open, or of a read that failed half-way.
  int Error() const { return error_; }
  // The open folder, for *at calls on its entries; -1 when it could not be opened.
  int Descriptor() const;
  // The next entry; false at the end, and when reading fails (Error() then says why).
  bool Next(Entry& entry);
  // A read that comes back with room to spare for the longest entry ends the listing, with no read
  // for the end after it: for a folder where that proves its end (ListingEnds). Before Next.
  void EndAtShortRead() { endAtShortRead_ = true; }
  // The status of the entry `name` of the listed folder (its link followed unless
  // `followLink` is false): 0, or the errno of the failure.
  int StatusOf(const std::string& name, struct stat& status, bool followLink) const;

 private:
  void Adopt(int fd);

  // What one listing call reads at most: as much as a directory stream reads.
  static constexpr size_t kBufferBytes = 32 * 1024;
  // The room the longest entry takes in a read: its header, a name of NAME_MAX bytes and its end,
  // to 8 bytes.
  static constexpr size_t kLongestEntry = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + 7) & ~size_t{7};

  int fd_ = -1;
  // The folder listed when it was handed over open; fd_ is then its descriptor, not closed here.
  std::shared_ptr<const OpenDescriptor> held_;
  int error_ = 0;
  // The entries read and not handed out yet: buffer_[at_, filled_); made at the first read.
  std::unique_ptr<char[]> buffer_;
  size_t filled_ = 0;
  size_t at_ = 0;
  // The listing call found the end.
  bool ended_ = false;
  // See EndAtShortRead; and whether the entries read last are the folder's last.
  bool endAtShortRead_ = false;
  bool lastRead_ = false;
};

}  // namespace ZTFileSystem
