// File tests the mbox and EML sources make while they scan a tree. Only regular files are ever
// opened, and never in a way that could block (a FIFO or a device in the tree is passed over).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/PathAccess.h"
#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

// The last component of a "/"-separated path; "." for a path that ends with "/".
std::string FileNameOf(const std::string& path);
// The path without its last component and the "/" before it; "" when it has no "/".
std::string ParentPathOf(const std::string& path);
// The file name's text from its last "." on; "" without a ".".
std::string ExtensionOf(const std::string& fileName);
// The file name without its extension; "." and ".." are their own stems.
std::string StemOf(const std::string& fileName);
// Whether file name `a` comes before `b` in the order a file manager shows them: ASCII letters
// of either case alike, a run of digits by its value ("m3" before "m31"), the bytes otherwise;
// names that tie so (or differ only in leading zeros) by their bytes.
bool NameComesBefore(const std::string& a, const std::string& b);

using EntryKind = ZTFileSystem::EntryKind;
using ZTFileSystem::VisitedDirectories;

// What a store's load makes of how its folder walk ended: kOperationAborted when cancelled,
// `stopped` when the store stopped it, else kOperationSucceeded.
OperationResultCode ResultOfWalk(ZTFileSystem::FolderWalk::Result result, OperationResultCode stopped);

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
// Of the open file `file` (left open): 0 when it is a regular file, ENODEV when it is anything else
// (`status` then holds its status). When it holds at most `limit` bytes, reads it whole into
// `bytes` and sets `whole` (left false for a larger file, and for one whose reading failed).
int ReadSmallRegularFile(int file, uint64_t limit, std::vector<unsigned char>& bytes, bool& whole, struct stat& status);
// The text the user reads for a value of ReadErrorOf: "not a regular file" for ENODEV, else the
// system's text ("Permission denied").
std::string ReadErrorText(int error);

// Whether `path` is a regular file that reads as an mbox: it begins with "From " (after a UTF-8
// byte order mark and empty lines, if any), or it is empty.
bool IsMboxFile(const std::string& path);

// What one open of a file tells of it as a mailbox: the errno of an open that failed, ENODEV for
// anything but a regular file (as ReadErrorOf gives them), 0 otherwise; then whether it reads as
// an mbox (IsMboxFile: false, too, when reading it failed), its size and which file it is.
struct MboxProbe {
  int error = 0;
  bool mbox = false;
  uint64_t bytes = 0;
  dev_t device = 0;
  ino_t inode = 0;
};
// The probe of the file at `path`, opened as IsMboxFile opens it.
MboxProbe ProbeMboxFile(const std::string& path);
// The probe of the entry `name` of the open folder `folder`, opened there through no link (ELOOP
// for a link).
MboxProbe ProbeMboxFileIn(int folder, const std::string& name);

}  // namespace ZentrelMIMEEngineCommon
