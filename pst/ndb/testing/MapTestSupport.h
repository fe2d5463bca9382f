// Test support for the allocation maps: files laid out the way growth leaves them, and a file
// that records what is written to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pst/ndb/testing/FaultyFile.h"
#include "pst/ndb/testing/PstFixture.h"

namespace pst_testing {

// Where AMap page k of an ANSI or Unicode file lies.
inline constexpr uint64_t kAMapPeriod = 0x3E000;
inline uint64_t AMapAt(uint64_t k) { return 0x4400 + k * kAMapPeriod; }

// A density list entry: the AMap page index and its free slots.
inline uint64_t Packed(uint64_t page, uint64_t free) { return page | free << 20; }

// The fixture's file brought to the length that its first AMap page describes, as growth leaves
// every file.
inline std::string Lined(PstFixture& fixture) {
  fixture.Set(HeaderField::kFileEof, AMapAt(1));
  std::string image = fixture.Image();
  image.resize(AMapAt(1), '\0');
  return image;
}

// A file that records its writes, and fails the ones it is told to.
class RecordingFile : public FaultyFile {
 public:
  using FaultyFile::FaultyFile;

  struct Write {
    uint64_t offset;
    size_t size;
    bool zeros;
  };

  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    Record(buffer.data(), buffer.size(), offset);
    return FaultyFile::write(buffer, offset);
  }
  void write_zeros(uint64_t offset, uint64_t size) override {
    {
      const std::lock_guard<std::mutex> lock(log_mutex_);
      log.push_back({offset, static_cast<size_t>(size), true});
    }
    FaultyFile::write_zeros(offset, size);
  }
  // From the write-ahead's thread too: the log is read once that is done.
  void write_at_once(const uint8_t* data, size_t size, uint64_t offset) override {
    Record(data, size, offset);
    FaultyFile::write_at_once(data, size, offset);
  }

  std::vector<Write> log;

 private:
  void Record(const uint8_t* data, size_t size, uint64_t offset) {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    log.push_back({offset, size, std::all_of(data, data + size, [](uint8_t b) { return b == 0; })});
  }

  std::mutex log_mutex_;
};

}  // namespace pst_testing
