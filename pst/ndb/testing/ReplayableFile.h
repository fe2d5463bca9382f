// Test support: a PST file that keeps every write made to it, in the order the writes reached it
// (the database's own and those of its write-ahead thread), with the bytes each wrote, so that a
// test can make the file as a process cut off between any two of them leaves it: a copy of the
// file as it was opened, with the first k writes applied (ApplyWrite). A truncation counts as a
// write.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ndb/file.h"

namespace pst_testing {

class ReplayableFile : public pstcore::file {
 public:
  // One write: `bytes` at `offset`, or `zeros` zero bytes there; `mark` is what the test's
  // marker answered when the write was made.
  struct Write {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    uint64_t zeros = 0;
    uint64_t mark = 0;
    // The file cut to `offset` bytes (truncate).
    bool cuts = false;
  };

  // `marker`, when set, is asked at every write (on whichever thread makes it) for a number the
  // test keeps with the write: how far its log had come, for instance.
  ReplayableFile(const std::string& path, std::function<uint64_t()> marker)
      : pstcore::file(path, false), marker_(std::move(marker)) {}

  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    Record(Write{offset, buffer, 0, 0});
    return pstcore::file::write(buffer, offset);
  }
  void write_zeros(uint64_t offset, uint64_t size) override {
    Record(Write{offset, {}, size, 0});
    pstcore::file::write_zeros(offset, size);
  }
  void truncate(uint64_t size) override {
    Record(Write{size, {}, 0, 0, true});
    pstcore::file::truncate(size);
  }
  void write_at_once(const uint8_t* data, size_t size, uint64_t offset) override {
    Record(Write{offset, std::vector<uint8_t>(data, data + size), 0, 0});
    pstcore::file::write_at_once(data, size, offset);
  }

  std::vector<Write> Writes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  // Applies `w` to the file open at `fd`, as the system would have.
  static void ApplyWrite(int fd, const Write& w) {
    if (w.cuts) {
      if (::ftruncate(fd, static_cast<off_t>(w.offset)) != 0)
        throw std::runtime_error("a recorded cut could not be applied");
      return;
    }
    const std::vector<uint8_t> zeros(w.zeros != 0 ? static_cast<size_t>(w.zeros) : 0, 0);
    const std::vector<uint8_t>& bytes = w.zeros != 0 ? zeros : w.bytes;
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(w.offset)) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("a recorded write could not be applied");
  }

 private:
  void Record(Write w) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Under the lock: the mark and the place of the write in the order agree.
    if (marker_) w.mark = marker_();
    writes_.push_back(std::move(w));
  }

  const std::function<uint64_t()> marker_;
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

}  // namespace pst_testing
