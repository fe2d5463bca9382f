// The file header of the three PST variants and the variant table: how a variant is recognised
// by its header and the sizes and limits that differ between ANSI, Unicode and OST-2013 files.
// Field names are those of the published PST format. All integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pst/ndb/disk_field.h"

namespace pstcore {

// Selects the OST-2013 variant; ANSI is selected by unsigned int, Unicode by unsigned long long.
struct ost2013_type {};

namespace disk {

// dwMagic: "!BDN" read as a little-endian u32, the first four bytes of every PST and OST file.
inline constexpr uint64_t header_magic = 0x4E444221;
// dwCRCPartial covers the header from byte 8 on, 471 bytes (to byte 478), in every variant.
inline constexpr size_t header_crc_partial_begin = 8;
inline constexpr size_t header_crc_partial_length = 471;
// dwCRCFull covers the header from byte 8 on, 516 bytes (to byte 523); Unicode and OST-2013 only.
inline constexpr size_t header_crc_full_length = 516;
// rgnid: one u32 counter per node type, the last index handed out for that type.
inline constexpr size_t header_nid_counter_count = 32;
inline constexpr size_t header_nid_counter_width = 4;

// Header fields of an ANSI file: ids, offsets and sizes are 32 bits wide.
struct ansi_header_layout {
  static constexpr size_t header_size = 512;    // bytes read and written at file offset 0
  static constexpr field dwMagic{0, 4};         // header_magic
  static constexpr field dwCRCPartial{4, 4};    // CRC of the partial range
  static constexpr field wMagicClient{8, 2};    // "SM" for PST, "SO" for OST; not interpreted
  static constexpr field wVer{10, 2};           // format version: selects the variant
  static constexpr field wVerClient{12, 2};     // client version
  static constexpr field bidNextB{24, 4};       // next block id
  static constexpr field bidNextP{28, 4};       // next page id
  static constexpr field rgnid{36, 4};          // first of the node-id counters
  static constexpr field ibFileEof{168, 4};     // end of the used area of the file
  static constexpr field ibAMapLast{172, 4};    // offset of the last allocation map page
  static constexpr field cbAMapFree{176, 4};    // free bytes according to the allocation maps
  static constexpr field cbPMapFree{180, 4};    // free bytes of the page maps
  static constexpr field nbtPageId{184, 4};     // BREFNBT: page id of the node B-tree root
  static constexpr field nbtOffset{188, 4};     // BREFNBT: file offset of the node B-tree root
  static constexpr field bbtPageId{192, 4};     // BREFBBT: page id of the block B-tree root
  static constexpr field bbtOffset{196, 4};     // BREFBBT: file offset of the block B-tree root
  static constexpr field fAMapValid{200, 1};    // 2 when the allocation maps are valid
  static constexpr field bCryptMethod{461, 1};  // block encoding
  static constexpr field dwCRCFull{0, 0};       // absent
};

// Header fields of Unicode and OST-2013 files: ids, offsets and sizes are 64 bits wide.
struct unicode_header_layout {
  static constexpr size_t header_size = 568;  // bytes 564 to 567 follow the last field
  static constexpr field dwMagic{0, 4};
  static constexpr field dwCRCPartial{4, 4};
  static constexpr field wMagicClient{8, 2};
  static constexpr field wVer{10, 2};
  static constexpr field wVerClient{12, 2};
  static constexpr field bidNextB{516, 8};
  static constexpr field bidNextP{32, 8};
  static constexpr field rgnid{44, 4};
  static constexpr field ibFileEof{184, 8};
  static constexpr field ibAMapLast{192, 8};
  static constexpr field cbAMapFree{200, 8};
  static constexpr field cbPMapFree{208, 8};
  static constexpr field nbtPageId{216, 8};
  static constexpr field nbtOffset{224, 8};
  static constexpr field bbtPageId{232, 8};
  static constexpr field bbtOffset{240, 8};
  static constexpr field fAMapValid{248, 1};
  static constexpr field bCryptMethod{513, 1};
  static constexpr field dwCRCFull{524, 4};
};

// The variant table. V = variant<T> for T = unsigned int (ANSI), unsigned long long (Unicode)
// or ost2013_type.
template <class T>
struct variant;

template <>
struct variant<unsigned int> : ansi_header_layout {
  static constexpr const char* name = "ANSI";
  static constexpr bool accepts(uint16_t wVer) { return wVer < 20; }
  static constexpr bool writable = true;                  // header and commit may be written
  static constexpr size_t block_trailer_size = 12;        // bytes after a block's data
  static constexpr size_t block_alignment = 64;           // on-disk block sizes are multiples of this
  static constexpr size_t max_block_disk_size = 8192;     // largest block on disk
  static constexpr size_t max_data_block_payload = 8180;  // largest data of one data block
  // Children of one extended block: as many 32-bit ids as the largest block holds after the
  // 8-byte extended-block header, (8192 - 12 - 8) / 4. Files of other programs fill XBLOCKs
  // this far, and a reader of an XXBLOCK finds child i's data at i times this many blocks.
  static constexpr size_t extended_block_entries = 2043;
  static constexpr uint64_t max_level1_tree_size = 16711740;  // data under a level-1 extended block
};

template <>
struct variant<unsigned long long> : unicode_header_layout {
  static constexpr const char* name = "Unicode";
  static constexpr bool accepts(uint16_t wVer) { return (wVer & 0xFFFC) == 20; }  // 20 to 23
  static constexpr bool writable = true;
  static constexpr size_t block_trailer_size = 16;
  static constexpr size_t block_alignment = 64;
  static constexpr size_t max_block_disk_size = 8192;
  static constexpr size_t max_data_block_payload = 8176;
  static constexpr size_t extended_block_entries = 1021;
  static constexpr uint64_t max_level1_tree_size = 8347696;
};

template <>
struct variant<ost2013_type> : unicode_header_layout {
  static constexpr const char* name = "OST-2013";
  static constexpr bool accepts(uint16_t wVer) { return wVer >= 36; }
  static constexpr bool writable = false;  // OST files are only read
  static constexpr size_t block_trailer_size = 24;
  static constexpr size_t block_alignment = 512;
  static constexpr size_t max_block_disk_size = 65536;
  static constexpr size_t max_data_block_payload = 65512;
  static constexpr size_t extended_block_entries = 8188;
  static constexpr uint64_t max_level1_tree_size = 536412256;
};

// The file header as kept in memory: every byte as read, so that a header write sends back the
// bytes the database does not interpret exactly as they were.
template <class T>
struct header {
  std::array<uint8_t, variant<T>::header_size> bytes{};

  uint64_t get(field f) const { return load(bytes.data(), f); }
  void set(field f, uint64_t value) { store(bytes.data(), f, value); }
};

}  // namespace disk
}  // namespace pstcore
