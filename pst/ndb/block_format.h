// Blocks of the three PST variants: the trailer that ends every block on disk (BLOCKTRAILER in
// the published PST format), the on-disk size of a block, and the images of the internal blocks:
// extended blocks (XBLOCK, XXBLOCK) and subnode blocks (SLBLOCK, SIBLOCK). All integers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/disk_field.h"
#include "pst/ndb/header_format.h"

namespace pstcore::disk {

// Offsets of the trailer fields are from the start of the trailer, which fills the last
// block_trailer_size bytes of the block's on-disk size.
struct ansi_block_layout {
  static constexpr field trailer_cb{0, 2};     // data bytes as stored
  static constexpr field trailer_wSig{2, 2};   // block signature
  static constexpr field trailer_bid{4, 4};    // the block's id
  static constexpr field trailer_dwCRC{8, 4};  // CRC of the stored data bytes
  static constexpr size_t bid_size = 4;        // an id within a block image
  // Subnode blocks: a 4-byte header (btype, cLevel, cEnt), entries from offset 4.
  static constexpr size_t subnode_entries_offset = 4;
  static constexpr size_t subnode_image_padding = 4;  // zero bytes written after the entries
  struct sl_entry {                                   // SLENTRY
    static constexpr size_t size = 12;
    static constexpr field nid{0, 4};
    static constexpr field bidData{4, 4};
    static constexpr field bidSub{8, 4};
  };
  struct si_entry {  // SIENTRY
    static constexpr size_t size = 8;
    static constexpr field nid{0, 4};
    static constexpr field bid{4, 4};
  };
};

struct unicode_block_layout {
  static constexpr field trailer_cb{0, 2};
  static constexpr field trailer_wSig{2, 2};
  static constexpr field trailer_dwCRC{4, 4};
  static constexpr field trailer_bid{8, 8};  // OST-2013: 8 more bytes follow, written as zero
  static constexpr size_t bid_size = 8;
  // Subnode blocks: the 4-byte header and 4 zero bytes, entries from offset 8.
  static constexpr size_t subnode_entries_offset = 8;
  static constexpr size_t subnode_image_padding = 0;
  struct sl_entry {
    static constexpr size_t size = 24;
    static constexpr field nid{0, 4};  // 4 zero bytes follow
    static constexpr field bidData{8, 8};
    static constexpr field bidSub{16, 8};
  };
  struct si_entry {
    static constexpr size_t size = 16;
    static constexpr field nid{0, 4};  // 4 zero bytes follow
    static constexpr field bid{8, 8};
  };
};

// The image header shared by both kinds of internal block.
inline constexpr field internal_btype{0, 1};  // 1 extended block, 2 subnode block
inline constexpr field internal_cLevel{1, 1};
inline constexpr field internal_cEnt{2, 2};
inline constexpr uint8_t btype_extended = 1;
inline constexpr uint8_t btype_subnode = 2;

// Extended block (XBLOCK of level 1, XXBLOCK of level 2): the header, then cEnt child ids.
inline constexpr field extended_lcbTotal{4, 4};  // data bytes of the whole tree below the block
inline constexpr size_t extended_header_size = 8;
// lcbTotal is the widest size field of a data tree: no tree holds more data than it records.
inline constexpr uint64_t max_data_tree_size = 0xFFFFFFFFu;

// The block layout of variant T, with the sizes of variant<T> (header_format.h).
template <class T>
struct block_layout;
template <>
struct block_layout<unsigned int> : ansi_block_layout, variant<unsigned int> {
  static constexpr size_t subnode_leaf_entries = 681;
  static constexpr size_t subnode_nonleaf_entries = 1021;
};
template <>
struct block_layout<unsigned long long> : unicode_block_layout, variant<unsigned long long> {
  static constexpr size_t subnode_leaf_entries = 340;
  static constexpr size_t subnode_nonleaf_entries = 510;
};
template <>
struct block_layout<ost2013_type> : unicode_block_layout, variant<ost2013_type> {
  static constexpr size_t subnode_leaf_entries = 2729;
  static constexpr size_t subnode_nonleaf_entries = 4094;
};

// The on-disk size of a block of `cb` data bytes: the data and the trailer, rounded up to the
// variant's alignment.
template <class T>
constexpr uint64_t block_disk_size(uint64_t cb) {
  using B = block_layout<T>;
  return (cb + B::block_trailer_size + B::block_alignment - 1) & ~uint64_t{B::block_alignment - 1};
}

// The largest data tree of the variant: an XXBLOCK of full XBLOCKs, within what lcbTotal records.
template <class T>
constexpr uint64_t max_tree_size() {
  using B = block_layout<T>;
  const uint64_t capacity = B::extended_block_entries * B::max_level1_tree_size;
  return capacity < max_data_tree_size ? capacity : max_data_tree_size;
}

// Every image fits the largest block: the fan-out and the entry limits are what keep a writer
// inside its buffer.
template <class T>
constexpr bool images_fit() {
  using B = block_layout<T>;
  const size_t data = B::max_block_disk_size - B::block_trailer_size;
  return B::max_data_block_payload == data && B::max_level1_tree_size == B::extended_block_entries * data &&
         extended_header_size + B::extended_block_entries * B::bid_size <= data &&
         B::subnode_entries_offset + B::subnode_leaf_entries * B::sl_entry::size + B::subnode_image_padding <= data &&
         B::subnode_entries_offset + B::subnode_nonleaf_entries * B::si_entry::size + B::subnode_image_padding <=
             data &&
         block_disk_size<T>(data) == B::max_block_disk_size;
}
static_assert(images_fit<unsigned int>() && images_fit<unsigned long long>() && images_fit<ost2013_type>());
// In every variant lcbTotal, not the fan-out, bounds a data tree, so one bound serves them all.
static_assert(max_tree_size<unsigned int>() == max_data_tree_size &&
              max_tree_size<unsigned long long>() == max_data_tree_size &&
              max_tree_size<ost2013_type>() == max_data_tree_size);

}  // namespace pstcore::disk
