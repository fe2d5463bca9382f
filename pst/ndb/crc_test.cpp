/*
 * Checks compute_crc against a known digest, against empty input with and without a pointer, and
 * against a slow reference that shares no table or library with it.
 */
#include "pst/ndb/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The same CRC one bit at a time, without a table.
uint32_t BitwiseCrc(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
  }
  return crc;
}

TEST(compute_crc, StartsFromZeroWithoutFinalInversion) {
  EXPECT_EQ(pstcore::compute_crc("123456789", 9), 0x2DFD2D88u);
  EXPECT_EQ(pstcore::compute_crc("", 0), 0u);
  EXPECT_EQ(pstcore::compute_crc(nullptr, 0), 0u);
}

TEST(compute_crc, AgreesWithABitwiseCrcAtEveryLength) {
  std::vector<uint8_t> bytes;
  for (size_t length = 0; length <= 600; ++length) {
    EXPECT_EQ(pstcore::compute_crc(bytes.data(), bytes.size()), BitwiseCrc(bytes)) << length;
    // The cast keeps the low byte: at length 7 the value 270 is stored as 14.
    bytes.push_back(static_cast<uint8_t>(length * 37 + 11));
  }
}

}  // namespace
