// File tests the mbox and EML sources make while they scan a tree. Only regular files are ever
// opened, and never in a way that could block (a FIFO or a device in the tree is passed over), and
// directory walks that follow symbolic links remember where they have been.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/PathAccess.h"

namespace ZentrelMIMEEngineCommon {

// The last component of a "/"-separated path; "." for a path that ends with "/".
std::string FileNameOf(const std::string& path);
// The path without its last component and the "/" before it; "" when it has no "/".
std::string ParentPathOf(const std::string& path);
// The file name's text from its last "." on; "" without a ".".
std::string ExtensionOf(const std::string& fileName);
// The file name without its extension; "." and ".." are their own stems.
std::string StemOf(const std::string& fileName);

// What stands at a path, symbolic links followed.
enum class EntryKind {
  kMissing,     // nothing (also an entry removed since a listing named it)
  kBrokenLink,  // a symbolic link that leads nowhere, or round in a loop
  kDirectory,
  kRegularFile,
  kOther,  // a FIFO, a socket, a device
  // Only from ExamineEntry: what stands there cannot be told (a name longer than the system takes,
  // a folder on the way that may not be searched).
  kUnexaminable,
};

// The kind of the entry at `path`. Throws std::filesystem::filesystem_error when the status cannot
// be had for any other reason.
EntryKind EntryKindOf(const std::string& path);
// The same without throwing: kUnexaminable, with the system's reason in `reason`, where EntryKindOf
// throws.
EntryKind ExamineEntry(const std::string& path, std::string& reason);

// Whether `path` (symbolic links followed) is a regular file that can be opened for reading.
bool IsReadableRegularFile(const std::string& path);

// Why `path` cannot be read as a regular file: 0 when it can; else the errno value of the failed
// open (ENOENT, EACCES ...), or ENODEV for a folder, FIFO, socket or device.
int ReadErrorOf(const std::string& path);
// Opens `path` as ReadErrorOf does and answers the same; when it opens and holds at most `limit`
// bytes, reads it whole into `bytes` and sets `whole` (left false for a larger file, and for one
// whose reading failed).
int ReadSmallRegularFile(const std::string& path, uint64_t limit, std::vector<unsigned char>& bytes, bool& whole);
// The text the user reads for a value of ReadErrorOf: "not a regular file" for ENODEV, else the
// system's text ("Permission denied").
std::string ReadErrorText(int error);

// Whether `path` is a regular file that reads as an mbox: it begins with "From " (after a UTF-8
// byte order mark and empty lines, if any), or it is empty.
bool IsMboxFile(const std::string& path);

// The listings of a walk over a folder tree: each folder is opened relative to the folder listed
// just before when it lies in that one (the *at calls), else from its path (piece by piece where it
// is long), so that trees deeper than one path the system takes are read, a chain of folders at one
// open each. One folder is held open at a time.
class WalkListings {
 public:
  // The listing of the folder at `path`, whose last component `name` lies in the folder at
  // `parentPath` (links followed). It stays valid until the next call.
  ZTFileSystem::FolderListing& List(const std::string& path, const std::string& parentPath, const std::string& name);

 private:
  std::unique_ptr<ZTFileSystem::FolderListing> current_;
  std::string currentPath_;
};

// The directories a walk has entered, by device and inode, so that a walk through symbolic links
// enters each directory once.
class VisitedDirectories {
 public:
  // True the first time the directory at `path` is entered; false when it was entered before or
  // its status cannot be had.
  bool Enter(const std::string& path);
  // The same for a directory whose status is at hand.
  bool Enter(const struct stat& status);

 private:
  std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace ZentrelMIMEEngineCommon
