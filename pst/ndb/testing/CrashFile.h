// Test support: a PST file that fails when told to and remembers what every write since the last
// successful flush replaced, so that a test can turn the file into what a power loss at the
// moment of the failure may leave: every write before it on disk, or only what was flushed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pst/ndb/testing/FaultyFile.h"

namespace pst_testing {

class CrashFile : public FaultyFile {
 public:
  explicit CrashFile(const std::string& path)
      : FaultyFile(path, false), size_(std::filesystem::file_size(path)), flushed_size_(size_) {}

  // One write not yet flushed: where it went, and the bytes it replaced within the file.
  struct Replaced {
    uint64_t offset;
    std::vector<uint8_t> before;
  };
  // One write: where, how much, and how many flushes had completed before it.
  struct Write {
    uint64_t offset;
    size_t size;
    int flushed;
  };

  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    Replaced replaced{offset, {}};
    if (offset < size_) {
      replaced.before.resize(static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - offset)));
      pstcore::file::read(replaced.before, offset);
    }
    const size_t written = FaultyFile::write(buffer, offset);
    unflushed_.push_back(std::move(replaced));
    size_ = std::max<uint64_t>(size_, offset + buffer.size());
    log.push_back({offset, buffer.size(), completed_flushes});
    return written;
  }

  // A growth: the bytes past the old end are the system's to take back.
  void write_zeros(uint64_t offset, uint64_t size) override {
    Replaced replaced{offset, {}};
    if (offset < size_) {
      replaced.before.resize(static_cast<size_t>(std::min<uint64_t>(size, size_ - offset)));
      pstcore::file::read(replaced.before, offset);
    }
    FaultyFile::write_zeros(offset, size);
    unflushed_.push_back(std::move(replaced));
    size_ = std::max<uint64_t>(size_, offset + size);
    log.push_back({offset, static_cast<size_t>(size), completed_flushes});
  }
  // A cut: what it drops comes back when it is lost.
  void truncate(uint64_t size) override {
    Replaced replaced{size, {}};
    if (size < size_) {
      replaced.before.resize(static_cast<size_t>(size_ - size));
      pstcore::file::read(replaced.before, size);
    }
    FaultyFile::truncate(size);
    unflushed_.push_back(std::move(replaced));
    size_ = size;
    log.push_back({size, 0, completed_flushes});
  }

  void flush() override {
    FaultyFile::flush();
    unflushed_.clear();
    flushed_size_ = size_;
    ++completed_flushes;
  }

  // Makes the file at `path`, closed, what it was at the last flush that `file` completed.
  static void LoseUnflushed(const std::string& path, const std::vector<Replaced>& unflushed, uint64_t flushed_size) {
    {
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      for (auto it = unflushed.rbegin(); it != unflushed.rend(); ++it) {
        out.seekp(static_cast<std::streamoff>(it->offset));
        out.write(reinterpret_cast<const char*>(it->before.data()), static_cast<std::streamsize>(it->before.size()));
      }
    }
    std::filesystem::resize_file(path, flushed_size);
  }

  const std::vector<Replaced>& unflushed() const { return unflushed_; }
  uint64_t flushed_size() const { return flushed_size_; }

  int completed_flushes = 0;
  std::vector<Write> log;

 private:
  uint64_t size_;
  uint64_t flushed_size_;
  std::vector<Replaced> unflushed_;
};

}  // namespace pst_testing
