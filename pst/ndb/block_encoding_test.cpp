#include "pst/ndb/block_encoding.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {

using pstcore::crypt_table_i;
using pstcore::crypt_table_r;
using pstcore::crypt_table_s;

// The tables are data typed from the published format; these properties hold for the true
// tables and catch a mistyped entry, which would break a permutation or an inverse.
TEST(BlockEncodingTables, DecodeTableInvertsEncodeTable) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(crypt_table_i[crypt_table_r[b]], b) << b;
    EXPECT_EQ(crypt_table_r[crypt_table_i[b]], b) << b;
  }
}

TEST(BlockEncodingTables, MiddleTableIsItsOwnInverse) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(crypt_table_s[crypt_table_s[b]], b) << b;
}

struct Vector {
  const char* name;
  uint8_t method;
  uint64_t bid;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> stored;
};

// Worked out from the published description of each encoding, byte by byte.
const Vector kVectors[] = {
    {"none", 0, 0x104, {0x00, 0x41, 0xFF}, {0x00, 0x41, 0xFF}},
    {"unknown method stores as is", 7, 0x104, {0x00, 0x41, 0xFF}, {0x00, 0x41, 0xFF}},
    {"permutative", 1, 0x104, {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x41}, {0x41, 0x36, 0xCD, 0xE2, 0x3D, 0xD3}},
    {"cyclic", 2, 0x12345678, {'H', 'e', 'l', 'l', 'o'}, {0xFB, 0xEA, 0xDC, 0x70, 0x6B}},
    // key word 0xFFFF: the second byte is encoded with 0x0000, the third with 0x0001
    {"cyclic key word wraps", 2, 0xFFFF, {0x00, 0x00, 0x00, 0x5A}, {0x17, 0xB9, 0x32, 0x1B}},
    // only the low 32 bits of the block id key the encoding
    {"cyclic low 32 bits", 2, 0x100000104, {'a', 'b'}, {0x44, 0xDB}},
};

TEST(BlockEncoding, KnownAnswers) {
  for (const Vector& v : kVectors) {
    std::vector<uint8_t> bytes = v.plain;
    pstcore::encode_block_data(bytes.data(), bytes.size(), v.method, v.bid);
    EXPECT_EQ(bytes, v.stored) << v.name;
    pstcore::decode_block_data(bytes.data(), bytes.size(), v.method, v.bid);
    EXPECT_EQ(bytes, v.plain) << v.name;
  }
}

TEST(BlockEncoding, CyclicTwiceRestoresEveryByteAcrossTheKeyWrap) {
  std::vector<uint8_t> bytes(70000);
  std::iota(bytes.begin(), bytes.end(), 0);
  const std::vector<uint8_t> plain = bytes;
  pstcore::encode_block_data(bytes.data(), bytes.size(), pstcore::crypt_method_cyclic, 0xABCDEF01);
  EXPECT_NE(bytes, plain);
  pstcore::encode_block_data(bytes.data(), bytes.size(), pstcore::crypt_method_cyclic, 0xABCDEF01);
  EXPECT_EQ(bytes, plain);
}

// The permutative encoding runs eight bytes a step: every length and start, so that the step
// and the bytes after the last whole step are all covered, matches a plain lookup of each byte.
TEST(BlockEncoding, PermutativeMatchesAByteByByteLookupAtEveryLengthAndStart) {
  std::mt19937 random(19);
  std::vector<uint8_t> source(8200);
  for (uint8_t& b : source) b = static_cast<uint8_t>(random());
  const auto check = [&](size_t start, size_t length) {
    std::vector<uint8_t> bytes = source;
    pstcore::encode_block_data(bytes.data() + start, length, pstcore::crypt_method_permute, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool inside = i >= start && i < start + length;
      ASSERT_EQ(bytes[i], inside ? crypt_table_r[source[i]] : source[i]) << start << "+" << length << " at " << i;
    }
    pstcore::decode_block_data(bytes.data() + start, length, pstcore::crypt_method_permute, 0);
    ASSERT_EQ(bytes, source) << start << "+" << length;
  };
  for (size_t start = 0; start < 8; ++start)
    for (size_t length = 0; length <= 40; ++length) check(start, length);
  check(0, 8192);
  check(3, 8180);
}

}  // namespace
