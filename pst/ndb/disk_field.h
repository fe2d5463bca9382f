// A field of an on-disk structure and the little-endian loads and stores that every reader and
// writer of the PST format goes through. A field names where an integer starts within its
// structure and how many bytes it has; the format headers describe each structure as a set of
// such fields, so no reader or writer spells out an offset of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pstcore::disk {

struct field {
  size_t offset;  // first byte, from the start of the structure
  size_t width;   // 1, 2, 4 or 8 bytes; 0 for a field the variant does not have
};

// The same field in the structure that starts `base` bytes further on (an entry of an array).
constexpr field at(field f, size_t base) { return field{f.offset + base, f.width}; }

// The largest value the field can hold.
constexpr uint64_t max_value(field f) { return f.width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.width)) - 1; }

// The field's value, zero-extended to 64 bits (0 for an absent field).
// REQUIRES: base holds at least f.offset + f.width bytes.
inline uint64_t load(const uint8_t* base, field f) {
  uint64_t value = 0;
  for (size_t i = f.width; i-- > 0;) value = (value << 8) | base[f.offset + i];
  return value;
}

// Stores the low f.width bytes of value (nothing for an absent field).
// REQUIRES: base holds at least f.offset + f.width bytes.
inline void store(uint8_t* base, field f, uint64_t value) {
  for (size_t i = 0; i < f.width; ++i, value >>= 8) base[f.offset + i] = static_cast<uint8_t>(value);
}

}  // namespace pstcore::disk
