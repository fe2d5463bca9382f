// Property tags and property types of the PST format: a tag is a u32 with the property id in the
// high 16 bits and the type in the low 16. A value of 1, 2 or 4 bytes stands in its property
// entry; every other value stands in a heap item or a subnode, named by an HNID.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pstcore {

using prop_id = unsigned short;
using prop_tag = unsigned int;

enum prop_type : uint16_t {
  prop_type_unspecified = 0x0000,
  prop_type_null = 0x0001,
  prop_type_short = 0x0002,     // PT_SHORT: 16-bit integer
  prop_type_long = 0x0003,      // PT_LONG: 32-bit integer
  prop_type_float = 0x0004,     // PT_FLOAT: 32-bit float
  prop_type_double = 0x0005,    // PT_DOUBLE: 64-bit float
  prop_type_currency = 0x0006,  // PT_CURRENCY: 64-bit fixed point
  prop_type_apptime = 0x0007,   // PT_APPTIME: 64-bit float, days since 1899-12-30
  prop_type_error = 0x000A,     // PT_ERROR: 32-bit error code
  prop_type_boolean = 0x000B,   // PT_BOOLEAN: one byte, stored in 4
  prop_type_object = 0x000D,    // PT_OBJECT: a subnode holding an object
  prop_type_longlong = 0x0014,  // PT_I8: 64-bit integer
  prop_type_string = 0x001E,    // PT_STRING8: 8-bit characters of the store's code page
  prop_type_wstring = 0x001F,   // PT_UNICODE: UTF-16LE
  prop_type_systime = 0x0040,   // PT_SYSTIME: FILETIME, 100 ns units since 1601
  prop_type_guid = 0x0048,      // PT_CLSID: 16 bytes
  prop_type_binary = 0x0102,    // PT_BINARY
  prop_type_mv_short = 0x1002,
  prop_type_mv_long = 0x1003,
  prop_type_mv_float = 0x1004,
  prop_type_mv_double = 0x1005,
  prop_type_mv_currency = 0x1006,
  prop_type_mv_apptime = 0x1007,
  prop_type_mv_longlong = 0x1014,
  prop_type_mv_string = 0x101E,
  prop_type_mv_wstring = 0x101F,
  prop_type_mv_systime = 0x1040,
  prop_type_mv_guid = 0x1048,
  prop_type_mv_binary = 0x1102,
};

constexpr prop_id get_tag_id(prop_tag tag) { return static_cast<prop_id>(tag >> 16); }
constexpr uint16_t get_tag_type(prop_tag tag) { return static_cast<uint16_t>(tag & 0xFFFF); }
constexpr prop_tag make_prop_tag(prop_id id, uint16_t type) { return (prop_tag{id} << 16) | type; }

// The bytes of a value of a fixed-size type, or 0 for a type whose values vary in size.
constexpr size_t get_fixed_value_size(uint16_t type) {
  switch (type) {
    case prop_type_boolean:
      return 1;
    case prop_type_short:
      return 2;
    case prop_type_long:
    case prop_type_float:
    case prop_type_error:
      return 4;
    case prop_type_double:
    case prop_type_currency:
    case prop_type_apptime:
    case prop_type_longlong:
    case prop_type_systime:
      return 8;
    case prop_type_guid:
      return 16;
    default:
      return 0;
  }
}

// True when a value of this type stands in its property entry: it has at most 4 bytes.
constexpr bool is_inline_prop_type(uint16_t type) {
  const size_t size = get_fixed_value_size(type);
  return size != 0 && size <= 4;
}

// FILETIME: 100-nanosecond units since 1601-01-01 UTC; 116444736000000000 of them lie before
// 1970-01-01.
inline constexpr int64_t filetime_unix_epoch = 116444736000000000LL;
inline constexpr int64_t filetime_units_per_second = 10000000LL;

// Seconds since 1970 of a FILETIME, rounded toward zero. The difference wraps as 64-bit two's
// complement, so that no stored value is undefined to convert.
constexpr int64_t filetime_to_time_t(uint64_t filetime) {
  return static_cast<int64_t>(filetime - static_cast<uint64_t>(filetime_unix_epoch)) / filetime_units_per_second;
}

}  // namespace pstcore
