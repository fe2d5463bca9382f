// Apple's binary property list ("bplist00"), as far as the depth check of PropertyList.cpp reads
// it before the list is handed to libplist (which builds its tree recursively, one level of the
// machine's stack per level of nesting):
//
//   header            "bplist00"
//   objects           one after another; each begins with a marker byte:
//                       high four bits  the object's type
//                       low four bits   its count, or 0xF when an integer object follows that
//                                       holds the count (marker 0x1n: 2^n bytes, big-endian)
//                     an array or a set holds `count` object references; a dictionary `count`
//                     references of keys, then `count` references of values; every other type
//                     holds no reference
//   offset table      `objectCount` offsets of `offsetSize` bytes each (big-endian): where each
//                     object begins
//   trailer           the last 32 bytes of the file, fields below
//
// Object references are object numbers of `refSize` bytes (big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZentrelMIMEEngineCommon::applemail::bplist {

inline constexpr char kMagic[] = "bplist00";
inline constexpr size_t kMagicLength = 8;

inline constexpr size_t kTrailerLength = 32;
// Offsets inside the trailer.
inline constexpr size_t kTrailerOffsetSize = 6;         // 1 byte: bytes per offset-table entry
inline constexpr size_t kTrailerRefSize = 7;            // 1 byte: bytes per object reference
inline constexpr size_t kTrailerObjectCount = 8;        // 8 bytes
inline constexpr size_t kTrailerTopObject = 16;         // 8 bytes: the number of the root object
inline constexpr size_t kTrailerOffsetTableStart = 24;  // 8 bytes: where the offset table begins

// Object types (the marker's high four bits) that hold references.
inline constexpr uint8_t kTypeArray = 0xA;
inline constexpr uint8_t kTypeSet = 0xC;
inline constexpr uint8_t kTypeDict = 0xD;
// The type of the integer object that follows a marker whose count is kCountFollows.
inline constexpr uint8_t kTypeInteger = 0x1;
inline constexpr uint8_t kCountFollows = 0xF;

}  // namespace ZentrelMIMEEngineCommon::applemail::bplist
