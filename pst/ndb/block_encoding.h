// The two encodings of the data bytes of external blocks that a PST header can select
// (bCryptMethod): the permutative encoding, a byte-for-byte substitution, and the cyclic
// encoding, a substitution cascade keyed by the block id. Other blocks are never encoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pstcore {

// bCryptMethod values; any other value stores the bytes as they are.
enum crypt_method : uint8_t {
  crypt_method_none = 0,
  crypt_method_permute = 1,
  crypt_method_cyclic = 2,
};

// The three substitution tables of the format: R encodes and I decodes the permutative encoding
// (I is the inverse of R); the cyclic encoding runs each byte through R, S and I, where S is its
// own inverse.
extern const std::array<uint8_t, 256> crypt_table_r;
extern const std::array<uint8_t, 256> crypt_table_s;
extern const std::array<uint8_t, 256> crypt_table_i;

// Encodes `size` bytes in place for storage under `method`; `bid` keys the cyclic encoding.
void encode_block_data(uint8_t* bytes, size_t size, uint8_t method, uint64_t bid);
// Decodes `size` stored bytes in place; the inverse of encode_block_data.
void decode_block_data(uint8_t* bytes, size_t size, uint8_t method, uint64_t bid);

}  // namespace pstcore
