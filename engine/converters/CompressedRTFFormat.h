// The compressed-RTF stream (MS-OXRTFCP) in which a PST message may keep its formatted body:
// a 16-byte header of four little-endian u32 fields, then the data, either LZFu tokens or the RTF
// as it is. Every reader and writer of the stream uses these constants.
//
// LZFu data is a sequence of runs: one control byte, then up to eight tokens whose kinds its bits
// give, lowest bit first: 0 a literal byte, 1 a reference of two bytes b0 b1 read as the
// big-endian u16 (offset << 4) | (length - 2) into a 4096-byte window. The window starts out
// holding the initial dictionary below, the rest of it zero; the first byte produced goes to
// window position 207 (the dictionary's length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pst/ndb/disk_field.h"

namespace ZentrelMIMEEngineCommon::compressed_rtf {

using pstcore::disk::field;

inline constexpr size_t kHeaderSize = 16;
inline constexpr field kCompSize{0, 4};  // COMPSIZE: the stream's length minus 4 (itself)
inline constexpr field kRawSize{4, 4};   // RAWSIZE: the length of the RTF that LZFu data gives
inline constexpr field kCompType{8, 4};  // COMPTYPE: kCompressed or kUncompressed
inline constexpr field kCrc{12, 4};      // CRC-32 of the data (offset 16 to the end); LZFu only
// The bytes that COMPSIZE does not count: the field itself.
inline constexpr size_t kCompSizeExcluded = 4;

inline constexpr uint32_t kCompressed = 0x75465A4C;    // "LZFu"
inline constexpr uint32_t kUncompressed = 0x414C454D;  // "MELA": the data is the RTF; its CRC field is 0

inline constexpr size_t kWindowSize = 4096;
inline constexpr uint32_t kWindowMask = kWindowSize - 1;
inline constexpr unsigned kTokensPerRun = 8;
inline constexpr unsigned kReferenceBytes = 2;
inline constexpr unsigned kOffsetShift = 4;  // offset = b0 << 4 | b1 >> 4
inline constexpr unsigned kLengthMask = 0x0F;
inline constexpr unsigned kMinReferenceLength = 2;
inline constexpr unsigned kMaxReferenceLength = kLengthMask + kMinReferenceLength;
// A data byte gives fewer than this many RTF bytes: a run of a control byte and n references
// (1 + 2n bytes) gives at most 17n.
inline constexpr uint64_t kMaxExpansion = 9;

// The initial dictionary of the format, byte for byte (207 bytes, one CR LF pair).
inline constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n"
    "\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kInitialDictionary.size() == 207);

}  // namespace ZentrelMIMEEngineCommon::compressed_rtf
