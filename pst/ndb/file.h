// The open PST file: positioned reads and writes on a file descriptor (pread and pwrite, no
// seeks). Writes that continue one another are gathered and handed to the system in one call.
// One file object is shared by a database and its child contexts; it takes no lock of its own:
// the database family that uses it is used by one thread at a time (db_context.h). The calls
// another thread may make beside it are write_at_once, for a range the family leaves alone
// meanwhile, and flush_data (the database's write-ahead).
//
// read, write, write_zeros, truncate, write_at_once, flush_data, hand_over and flush are virtual so that a test
// can put a file that fails on purpose under a database (see open_database in db_context.h).
//
// Every failure is an io_error (io_error.h) naming the operation, this file's path and the
// system's errno.
#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/io_error.h"

namespace pstcore {

class file : private boost::noncopyable {
 public:
  // Writes that continue one another go to the system together up to this many bytes.
  static constexpr size_t gather_limit = 1 << 20;

  // Opens `path` (bytes handed to open as they are) for reading, and for writing unless
  // read_only. Throws io_error "fopen" when it cannot be opened.
  file(const std::string& path, bool read_only);

  // Adopts the open descriptor `fd` (closed with the file) of the file that `path` names in
  // errors: a reader that must read the very file it opened, however the path is changed since,
  // hands its descriptor (a duplicate of its own) here. Throws io_error "fopen" (EBADF) when `fd`
  // is negative.
  file(int fd, const std::string& path, bool read_only);

  // Writes what waits and closes the file. A failure cannot be thrown from here; it is reported
  // on the diagnostic channel. Callers that must know that their data reached the disk call flush
  // first.
  virtual ~file();

  // Fills the whole buffer from `offset` and returns its size (0 for an empty buffer, which
  // touches nothing). Sees every write made before it. Throws io_error "fseek" (EOVERFLOW: an
  // offset the system cannot address) or "fread" (errno 0: the file ends before the buffer is
  // full), and "fwrite" when writes waiting for it fail.
  virtual size_t read(std::vector<uint8_t>& buffer, uint64_t offset);

  // Writes the whole buffer at `offset` and returns its size. Throws io_error "fseek" or
  // "fwrite" (EBADF for a file opened read-only, or the errno of a write of what waited). Data
  // may wait in memory until flush.
  virtual size_t write(const std::vector<uint8_t>& buffer, uint64_t offset);

  // Makes the `size` bytes from `offset` zero, as a write of zeros would: what lies past the end
  // of the file the system takes on without their being written (fallocate), where it can, so
  // that growing a file copies nothing; the rest is written. The file's size is then the end of
  // the range, and its space is taken on the disk: a full disk fails here, not at a later write.
  // The system is asked for more room than this at once, reserved past the end, so that the next
  // growths only set the size; the close gives back what stays unused. What waits to be gathered
  // is handed to the system before the size changes, so that no write made before the growth
  // reaches the file after it. Throws as write does.
  virtual void write_zeros(uint64_t offset, uint64_t size);

  // Hands what waits to the system, then makes the file `size` bytes long, dropping what lies
  // past it and the space reserved there. Throws io_error "fwrite" or "ftruncate".
  virtual void truncate(uint64_t size);

  // Writes `size` bytes from `data` at `offset` to the system at once, past what waits to be
  // gathered; safe beside the other calls from another thread, for a range that nothing reads or
  // writes until that thread is done. Throws io_error "fseek" or "fwrite".
  virtual void write_at_once(const uint8_t* data, size_t size, uint64_t offset);

  // Waits until what the system has of the file's data is on the disk (fdatasync), so that the
  // next flush has less to wait for; safe beside the other calls from another thread, as
  // write_at_once is. False when the system reports a failed write: it reports one only once, so
  // every later flush then throws io_error "fsync" with that write's errno.
  virtual bool flush_data();

  // Hands what waits to the operating system without waiting for the disk, so that a process that
  // ends at once leaves it in the file. Throws io_error "fwrite".
  virtual void hand_over();

  // Hands everything written so far to the operating system and waits until it is on the disk
  // (fdatasync: the data and the file's size, not its times).
  // Throws io_error "fflush" or "fsync", so that a commit on a full or failing disk does not look
  // like a success.
  virtual void flush();

  // The file's size, counting bytes written but not yet handed to the system. Throws io_error
  // "fstat".
  uint64_t size() const;

  const std::string& path() const { return path_; }

  // How many writes and flushes the system has refused so far: while it stays the same, what was
  // written since is the file's content (or waits to be written).
  uint64_t failures() const { return failures_.load(); }

 private:
  // Takes on the disk the space from `from` (the file's end) up to `to` and some more past it,
  // without changing the file's size (fallocate with FALLOC_FL_KEEP_SIZE), unless it is taken
  // already. Nothing when the system cannot: the growth itself then takes what it needs.
  void reserve(uint64_t from, uint64_t to);
  // Sets the file's size (ftruncate); false when the system refused.
  bool set_size(uint64_t size);
  // Gives back the space reserved past the end of the file; false (errno set) when the system
  // refused.
  bool give_back_reserve();
  // Writes the gathered bytes; false (with nothing waiting any more) when the system refused.
  bool write_pending();
  // Writes `size` zero bytes at `offset`, a chunk at a time.
  void write_zero_bytes(uint64_t offset, uint64_t size);
  // The whole of `size` bytes at `offset`, or false (counted in failures_).
  bool write_all(const uint8_t* data, size_t size, uint64_t offset);
  // write_all's writes, uncounted.
  bool write_bytes(const uint8_t* data, size_t size, uint64_t offset);

  std::string path_;
  int fd_;
  bool read_only_;
  // Bytes written but not yet handed to the system, for [pending_offset_, + size).
  std::vector<uint8_t> pending_;
  uint64_t pending_offset_ = 0;
  // The errno of the first flush_data that failed (data may be lost); 0 while none has.
  std::atomic<int> lost_write_errno_{0};
  // The writes and flushes that failed (failures()).
  std::atomic<uint64_t> failures_{0};
  // Space is taken on the disk up to here, past the file's size (0: none reserved).
  uint64_t reserved_end_ = 0;
  // Whether the file may hold space past its end that the close gives back.
  bool may_hold_reserve_ = false;
  // False once the system has said that it cannot reserve space for this file.
  bool can_reserve_ = true;
};

}  // namespace pstcore
