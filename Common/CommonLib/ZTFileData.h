// A file on disk as a data object, opened lazily by the first Read or Write with a whole-file
// advisory lock that is held until Reset or destruction.
//
// A file opened read-only is read through a buffer of its own size up to kReadBufferBytes, one
// positioned read per block: a file streamed in small pieces, such as a message parsed from its
// file or a mail file cut into messages, costs one system call per block, and a seek within the
// block (a mail file's reader steps back to the next message after looking past one) none. Its
// end is read once: a read that came back short told where it is, as its size is measured once,
// at opening.
//
// Modes: 0 read-only (every write fails); 1 read-write under a shared lock; any other value
// read-write under an exclusive lock. In modes other than 0 a Write creates a missing file.
// Opening waits until the lock is granted; a lock that cannot be taken fails the open.
#pragma once

#include <sys/stat.h>

#include <boost/thread/mutex.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/ZTData.h"

class ZTFileData : public ZTDataReadWrite, public ZTResetable {
 public:
  static constexpr size_t kReadBufferBytes = 256 * 1024;

  // Opens the file to read it: a descriptor of its own, which the data object closes, or -1 with
  // errno set.
  using Opener = std::function<int()>;

  // Nothing is opened and nothing touches the disk until data is needed.
  ZTFileData(const std::string& path, int mode);
  // An opener that gives a descriptor of its own (a duplicate) of the file opened already as
  // `opened`: what is read is what was opened, however often it is opened again.
  static Opener Reopening(std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened);

  // An opener of `path` only where it leads into `within` and is a regular file
  // (ContainedFolder::OpenFileInside): a file that became a link out of the folder is not opened
  // (OpenError kLeadsOut), nor a FIFO, a socket or a device (kNotRegularFile).
  static Opener OpeningInside(ZTFileSystem::ContainedFolder within, std::string path);

  // A file read only (mode 0) that `opener` opens, at the first Read and again after Reset; `path`
  // names it in diagnostics. A reader that must read a file it checked, or only through a checked
  // way, opens it so.
  ZTFileData(const std::string& path, Opener opener);
  // A file read only (mode 0) through `opened`, a descriptor opened already and shared with its
  // other readers: no descriptor of its own is made (every read is positioned, so readers do not
  // move each other), and `opened` stays open while this object holds it. `path` names it in
  // diagnostics. REQUIRES: `opened` is open for reading.
  ZTFileData(const std::string& path, std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened);
  // The same for a descriptor whose opener took its `status` (fstat) already: its first opening is
  // measured by that status rather than asked again.
  ZTFileData(const std::string& path, std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened,
             const struct stat& status);
  ~ZTFileData() override;
  ZTFileData(const ZTFileData&) = delete;
  ZTFileData& operator=(const ZTFileData&) = delete;

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

  // Closed: the size the file system reports (0 when it cannot tell). Open: the size measured at
  // opening, raised by writes beyond it.
  uint64_t GetSize() override;
  size_t Read(void* buffer, size_t count) override;
  void Reset() override;
  // A whence other than 0, 1 and 2 moves to the start. A target beyond the end is allowed.
  int64_t Seek(int64_t offset, int whence) override;
  size_t Write(const void* buffer, size_t count) override;
  bool Flush() override;

  const std::string& Path() const { return path_; }
  // The errno of the last opening that failed; 0 when none did.
  int OpenError() const { return openError_; }
  // The status of the open file (fstat of its handle); false when it is not open or fstat fails.
  bool OpenFileStatus(struct stat& status) const;

 private:
  enum class LastOp { kNone, kRead, kWrite };

  bool Open(bool forWrite);
  bool IsOpen() const { return file_ != nullptr || readFd_ >= 0; }
  // Lets go of the open file: closes what this object opened itself.
  void Close();
  // Read of a file opened read-only: from the buffer, filled by positioned reads.
  size_t ReadBuffered(char* buffer, size_t count);
  // A buffered handle needs a positioning call between a read and a write.
  void PrepareFor(LastOp op);

  std::string path_;
  int mode_;
  Opener opener_;
  int openError_ = 0;
  int64_t position_ = 0;
  uint64_t size_ = 0;
  // A file opened to write: its stdio handle. A file read only: its descriptor, read by positioned
  // reads; closed here unless it is `shared_`'s.
  FILE* file_ = nullptr;
  int readFd_ = -1;
  // Whether the file read only is a regular file.
  bool regular_ = false;
  // A write was asked of the file read only since it was opened.
  bool writeRefused_ = false;
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> shared_;
  // The status `shared_` was handed over with, until its first opening takes it.
  std::unique_ptr<const struct stat> givenStatus_;
  // Where a read of the regular file read only came back short: its end, which is not asked for
  // again until the file is opened again; -1 before one did.
  int64_t knownEnd_ = -1;
  // The buffer of a file read only, its size, and the bytes of the file it holds: `bufferFill_`
  // bytes from offset `bufferStart_`.
  std::unique_ptr<char[]> readBuffer_;
  size_t bufferSize_ = 0;
  int64_t bufferStart_ = 0;
  size_t bufferFill_ = 0;
  LastOp lastOp_ = LastOp::kNone;
  boost::mutex mutex_;
};
