// Test support for the allocation maps: files laid out the way growth leaves them, and a file
// that records what is written to it.
#pragma once

#include <algorithm>
#include <cstdint>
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
    log.push_back({offset, buffer.size(), std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; })});
    return FaultyFile::write(buffer, offset);
  }

  std::vector<Write> log;
};

}  // namespace pst_testing
