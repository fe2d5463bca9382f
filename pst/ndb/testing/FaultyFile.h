// Test support: a PST file that counts its calls and fails the ones it is told to, the way the
// real file fails (io_error with the operation, the path and EIO, a failing disk's errno); and a
// file on a disk that is full once the file has reached a given size.
#pragma once

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "pst/ndb/file.h"

namespace pst_testing {

class FaultyFile : public pstcore::file {
 public:
  FaultyFile(const std::string& path, bool read_only) : pstcore::file(path, read_only) {}

  size_t read(std::vector<uint8_t>& buffer, uint64_t offset) override {
    if (++reads == fail_read_at) throw pstcore::io_error("fread", path(), EIO);
    return pstcore::file::read(buffer, offset);
  }
  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    if (++writes == fail_write_at) throw pstcore::io_error("fwrite", path(), EIO);
    return pstcore::file::write(buffer, offset);
  }
  // One write, however many bytes.
  void write_zeros(uint64_t offset, uint64_t size) override {
    if (++writes == fail_write_at) throw pstcore::io_error("fwrite", path(), EIO);
    pstcore::file::write_zeros(offset, size);
  }
  // One write too.
  void truncate(uint64_t size) override {
    if (++writes == fail_write_at) throw pstcore::io_error("ftruncate", path(), EIO);
    pstcore::file::truncate(size);
  }
  // Called from the write-ahead's thread: counted apart, so that the counts of the others stay
  // those of the database's own thread.
  void write_at_once(const uint8_t* data, size_t size, uint64_t offset) override {
    ++writes_at_once;
    if (void (*thrower)() = throw_at_once.load()) thrower();
    if (fail_writes_at_once) throw pstcore::io_error("fwrite", path(), EIO);
    pstcore::file::write_at_once(data, size, offset);
  }
  // As the real file: a failed flush_data fails every later flush.
  bool flush_data() override {
    ++data_flushes;
    if (fail_flush_data) {
      fail_flush = true;
      return false;
    }
    return pstcore::file::flush_data();
  }
  void flush() override {
    if (++flushes == fail_flush_at || fail_flush) throw pstcore::io_error("fflush", path(), EIO);
    pstcore::file::flush();
  }

  int reads = 0;
  int writes = 0;
  int flushes = 0;
  int fail_read_at = 0;     // the n-th read (from 1) fails; 0: none
  int fail_write_at = 0;    // the n-th write (from 1) fails; 0: none
  int fail_flush_at = 0;    // the n-th flush (from 1) fails; 0: none
  bool fail_flush = false;  // every flush fails
  // Read by the write-ahead's thread: set the faults while no write-ahead runs (a test waits for
  // the one it started, finish_write_ahead, first), so that a fault meets the run it is meant for.
  std::atomic<int> writes_at_once{0};
  std::atomic<bool> fail_writes_at_once{false};    // every write_at_once fails
  std::atomic<void (*)()> throw_at_once{nullptr};  // when set, every write_at_once calls it, to throw what it chooses
  std::atomic<bool> fail_flush_data{false};        // every flush_data fails
  std::atomic<int> data_flushes{0};                // the flush_data calls, from the write-ahead's thread
};

// A file on a disk that has no room beyond `limit` bytes of it: a write that would end past the
// limit, or grow the file past it, writes nothing and throws io_error "fwrite" with ENOSPC, as
// the system reports a full disk. Everything below the limit is written as usual.
class FullDiskFile : public pstcore::file {
 public:
  FullDiskFile(const std::string& path, bool read_only, uint64_t limit)
      : pstcore::file(path, read_only), limit_(limit) {}
  // Over the open descriptor `fd`, which it takes (pstcore::file's adopting constructor).
  FullDiskFile(int fd, const std::string& path, bool read_only, uint64_t limit)
      : pstcore::file(fd, path, read_only), limit_(limit) {}

  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    check(offset, buffer.size());
    return pstcore::file::write(buffer, offset);
  }
  void write_zeros(uint64_t offset, uint64_t size) override {
    check(offset, size);
    pstcore::file::write_zeros(offset, size);
  }
  void write_at_once(const uint8_t* data, size_t size, uint64_t offset) override {
    check(offset, size);
    pstcore::file::write_at_once(data, size, offset);
  }

 private:
  void check(uint64_t offset, uint64_t size) const {
    if (size > 0 && offset + size > limit_) throw pstcore::io_error("fwrite", path(), ENOSPC);
  }

  const uint64_t limit_;
};

}  // namespace pst_testing
