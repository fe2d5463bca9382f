// The heap-on-node (HN in the published PST format): many small items kept in the data of one
// node. The data is cut into pages of one data block each; every page starts with a header and
// ends with a page map that gives the items' offsets. All integers are little-endian.
//
// Page 0 starts with the HNHDR, page 8 and every 128th page after it with an HNBITMAPHDR, every
// other page with an HNPAGEHDR. A page holds its header, the items packed from rgibAlloc[0], one
// padding byte when the items end at an odd offset, and the page map at ibHnpm (always even).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/disk_field.h"

namespace pstcore {

// A heap id (HID): the page index in the high bits, the item number (counted from 1) above the
// 5 low bits, which are 0. HID 0 names no item.
using heap_id = unsigned int;
// A heap-or-node id (HNID): a HID of the heap when the low 5 bits are 0 (0: no value), else the
// node id of a subnode of the heap's node.
using heap_node_id = unsigned int;

namespace disk {

// HNHDR: the header of page 0.
inline constexpr size_t heap_header_size = 12;
inline constexpr field heap_ibHnpm{0, 2};        // page offset of the page map
inline constexpr field heap_bSig{2, 1};          // heap_signature
inline constexpr field heap_bClientSig{3, 1};    // what the heap holds (heap_client_*)
inline constexpr field heap_hidUserRoot{4, 4};   // the client's root item
inline constexpr size_t heap_rgbFillLevel = 8;   // fill levels of pages 0 to 7, 4 bytes
inline constexpr size_t heap_header_levels = 8;  // pages whose levels the HNHDR keeps

// HNPAGEHDR: the header of an ordinary page, only the page map offset.
inline constexpr size_t heap_page_header_size = 2;

// HNBITMAPHDR: the header of a bitmap page, with the fill levels of itself and the 127 pages
// after it, two per byte.
inline constexpr size_t heap_bitmap_header_size = 66;
inline constexpr size_t heap_bitmap_rgbFillLevel = 2;  // 64 bytes

// ibHnpm opens every page header.
inline constexpr field heap_page_ibHnpm{0, 2};

// HNPAGEMAP: cAlloc, cFree, then cAlloc + 1 offsets; item i spans rgibAlloc[i] to rgibAlloc[i+1].
inline constexpr field heap_map_cAlloc{0, 2};
inline constexpr field heap_map_cFree{2, 2};
inline constexpr size_t heap_map_rgibAlloc = 4;
inline constexpr size_t heap_map_offset_size = 2;
// Entry i of rgibAlloc, at heap_map_rgibAlloc + i * heap_map_offset_size.
inline constexpr field heap_map_entry{0, heap_map_offset_size};
constexpr size_t heap_map_size(size_t allocations) {
  return heap_map_rgibAlloc + heap_map_offset_size * (allocations + 1);
}

inline constexpr uint8_t heap_signature = 0xEC;
inline constexpr uint8_t heap_client_table = 0x7C;     // table context
inline constexpr uint8_t heap_client_property = 0xBC;  // property context

// Which pages start with an HNBITMAPHDR.
inline constexpr uint64_t heap_first_bitmap_page = 8;
inline constexpr uint64_t heap_bitmap_interval = 128;

// The largest item a heap holds; larger values go to a subnode.
inline constexpr size_t heap_max_item_size = 3580;

// HID layout. The page index starts at bit 19 in files of format version 36 (OST-2013), at bit
// 16 in all others; the item index has 11 bits above the 5 type bits.
inline constexpr unsigned int hid_index_shift = 5;
inline constexpr unsigned int hid_index_mask = 0x7FF;
inline constexpr unsigned int hid_page_shift = 16;
inline constexpr unsigned int hid_page_shift_ost2013 = 19;
inline constexpr uint16_t ost2013_format_version = 36;
inline constexpr unsigned int hnid_node_type_mask = 0x1F;

// Fill levels: level L (1 to 14) means fewer free bytes than heap_fill_bound[L - 1] and at least
// heap_fill_bound[L]; level 0 has heap_fill_bound[0] or more free, level 15 fewer than 8.
inline constexpr size_t heap_fill_level_count = 16;
inline constexpr size_t heap_fill_bound[heap_fill_level_count - 1] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                                                      512,  256,  128,  64,   32,   16,   8};

}  // namespace disk

// The page a HID names, in a file of `format_version`.
constexpr uint64_t get_heap_page(heap_id hid, uint16_t format_version) {
  return hid >> (format_version == disk::ost2013_format_version ? disk::hid_page_shift_ost2013 : disk::hid_page_shift);
}
// The zero-based item index a HID names. REQUIRES: hid != 0.
constexpr size_t get_heap_index(heap_id hid) { return ((hid >> disk::hid_index_shift) - 1) & disk::hid_index_mask; }
// The HID of item `index` (zero-based) of `page`.
constexpr heap_id make_heap_id(uint64_t page, size_t index, uint16_t format_version) {
  const unsigned int shift =
      format_version == disk::ost2013_format_version ? disk::hid_page_shift_ost2013 : disk::hid_page_shift;
  return static_cast<heap_id>((page << shift) | ((index + 1) << disk::hid_index_shift));
}
// True when an HNID names a subnode rather than a heap item.
constexpr bool is_subnode_id(heap_node_id id) { return (id & disk::hnid_node_type_mask) != 0; }

}  // namespace pstcore
