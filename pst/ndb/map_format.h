// The allocation maps of the three PST variants: where map pages lie, how much of the file one
// allocation map (AMap) page describes, and the bodies of the AMap, PMap, FMap, FPMap and density
// list (DList) pages. All integers are little-endian.
//
// An AMap page k lies at amap_first_offset + k * period and describes the period bytes from
// there, one bit per allocation unit (a slot), the most significant bit of each byte first; a set
// bit is a slot in use. The map pages that belong to an AMap page follow it directly.
//
// The other map pages, each placed in the range of the AMap page that opens the range it covers,
// each kind in a slot of its own there: PMap one page after the AMap page, FMap two, FPMap three
// (0x4600, 0x4800 and 0x4A00 in the first range, which has all four). A kind that a range lacks
// leaves its slot to data.
//   PMap  one bit per page of 8 AMap pages; after every 8th AMap page from the first. No longer
//         used: every bit is set.
//   FMap  one byte per AMap page: the longest run of free slots in it (as far as a byte goes). The
//         header's rgbFM stands for the first 128 AMap pages, then an FMap page for every 496.
//   FPMap one bit per PMap page; the header's rgbFP stands for the first 1024 PMap pages (8192
//         AMap pages), then an FPMap page for every 3968 PMap pages (31744 AMap pages). No longer
//         used: every bit is set.
// The format requires these pages at their places, with valid trailers, though readers ignore
// their content. It gives no offset for the first FPMap page: the reading followed here is the one
// in which every kind keeps its slot, which puts it at 0x7C004A00 (AMap page 8192 at 0x7C004400,
// no FMap page in that range), as an independent writer whose files Outlook opens does. This
// writer's earlier files put it in the FMap's slot (0x7C004800) and data in the FPMap's; nothing
// reads these pages, and a rebuild of such a file leaves the FPMap page where it was
// (allocation_map::rebuild).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ndb/disk_field.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/page_format.h"

namespace pstcore {

namespace disk {

inline constexpr uint64_t amap_first_offset = 0x4400;  // AMap page 0, and the start of the mapped area
inline constexpr uint64_t dlist_offset = 0x4200;       // the density list page: its offset and page id
inline constexpr size_t amap_bitmap_size = 496;        // bytes of an AMap bitmap and of a map page body
inline constexpr uint64_t amap_slots = 3968;           // slots (bits) one AMap page describes
inline constexpr uint32_t amap_valid = 2;              // fAMapValid: the maps on disk describe the file
inline constexpr uint32_t amap_not_valid = 0;          // fAMapValid: the maps on disk are to be rebuilt
inline constexpr uint8_t fmap_longest_run = 0xFF;      // the most an FMap byte says of a run of free slots
inline constexpr size_t dlist_padding = 12;            // zero bytes between the DList entries and the trailer

// The body of a DList page, from the page's first byte in every variant.
struct dlist_layout {
  static constexpr field bFlags{0, 1};         // kept as read
  static constexpr field cEntDList{1, 1};      // number of entries
  static constexpr field ulCurrentPage{4, 4};  // the AMap page with the most free slots
  static constexpr size_t entries_offset = 8;  // rgDListPageEnt: one u32 per AMap page
  static constexpr size_t entry_size = 4;
  static constexpr uint32_t page_bits = 20;  // dwPageNum in bits 0-19, dwFreeSlots in bits 20-31
  static constexpr uint64_t page_mask = (uint64_t{1} << page_bits) - 1;
  static constexpr uint64_t free_mask = 0xFFF;
};

// Map geometry of variant T.
template <class T>
struct map_layout;

template <>
struct map_layout<unsigned int> {
  static constexpr size_t body_offset = 4;               // the body follows 4 zero bytes
  static constexpr uint64_t unit = 64;                   // bytes of one slot
  static constexpr uint64_t period = 0x3E000;            // bytes one AMap page describes
  static constexpr uint64_t pmap_period = 0x1F0000;      // a PMap page after every 8th AMap page
  static constexpr uint64_t fmap_base = 0x1F04800;       // in the range of AMap page 128, its slot
  static constexpr uint64_t fmap_period = 0x7820000;     // 496 AMap pages
  static constexpr uint64_t fpmap_base = 0x7C004A00;     // in the range of AMap page 8192, its slot
  static constexpr uint64_t fpmap_period = 0x1E0800000;  // 31744 AMap pages
  // rgDListPageEnt: 480 bytes; 12 bytes of padding follow before the trailer.
  static constexpr size_t dlist_max_entries = 120;
};

template <>
struct map_layout<unsigned long long> : map_layout<unsigned int> {
  static constexpr size_t body_offset = 0;
  static constexpr size_t dlist_max_entries = 119;  // rgDListPageEnt: 476 bytes
};

// OST-2013 files are only read; their map pages are never written.
template <>
struct map_layout<ost2013_type> {
  static constexpr size_t body_offset = 0;  // the bitmap opens a 4072-byte data area
  static constexpr uint64_t unit = 512;
  static constexpr uint64_t period = 0x1F0000;
  static constexpr uint64_t pmap_period = 0xF80000;
  static constexpr uint64_t fmap_base = 0x1F04800;
  static constexpr uint64_t fmap_period = 0x3C100000;
  static constexpr uint64_t fpmap_base = 0x7C004800;
  static constexpr uint64_t fpmap_period = 0x7820000000;
  static constexpr size_t dlist_max_entries = 0;  // an OST-2013 file has no density list page
};

}  // namespace disk

// A map page that the placement rule puts after an AMap page.
struct placed_map_page {
  page_type type;
  uint64_t offset;
};

// The geometry of one variant's allocation maps as a value, for the code that works on any
// variant (the allocation map and its pages).
struct map_geometry {
  uint64_t page_size;  // bytes of one page
  uint64_t unit;       // bytes of one slot
  uint64_t period;     // bytes one AMap page describes
  uint64_t pmap_period;
  uint64_t fmap_base;
  uint64_t fmap_period;
  uint64_t fpmap_base;
  uint64_t fpmap_period;
  size_t dlist_max_entries;
  uint64_t max_file_size;  // the largest ibFileEof the header can hold
  bool writable;

  // Where AMap page k lies.
  constexpr uint64_t amap_offset(uint64_t k) const { return disk::amap_first_offset + k * period; }
  // The AMap page that answers for `offset`: page k answers for amap_offset(k) + 1 to
  // amap_offset(k) + period. An offset at or below the first AMap page gives a huge index.
  constexpr uint64_t page_index_of(uint64_t offset) const { return (offset - disk::amap_first_offset - 1) / period; }
  // The largest request one AMap page can take.
  constexpr uint64_t largest_request() const { return period - page_size; }
  // Slots of a page.
  constexpr uint64_t page_slots() const { return page_size / unit; }

  // The AMap pages the header's own FMap stands for, and how many one FMap page stands for.
  constexpr uint64_t amaps_before_fmaps() const {
    return (fmap_base - disk::amap_first_offset - 2 * page_size) / period;
  }
  constexpr uint64_t amaps_per_fmap() const { return fmap_period / period; }
  // The FMap page (by its number from the first) that holds the byte of AMap page k, and that
  // byte's place in it. REQUIRES: k >= amaps_before_fmaps().
  constexpr uint64_t fmap_of(uint64_t k) const { return (k - amaps_before_fmaps()) / amaps_per_fmap(); }
  constexpr size_t fmap_byte_of(uint64_t k) const {
    return static_cast<size_t>((k - amaps_before_fmaps()) % amaps_per_fmap());
  }
  constexpr uint64_t fmap_offset(uint64_t n) const { return fmap_base + n * fmap_period; }

  // How many map pages follow the AMap page at `amap` (map_pages_after, without making the list).
  constexpr uint64_t map_pages_count_after(uint64_t amap) const {
    const uint64_t fmap = amap + 2 * page_size;
    const uint64_t fpmap = amap + 3 * page_size;
    return ((amap - disk::amap_first_offset) % pmap_period == 0 ? 1 : 0) +
           (fmap >= fmap_base && (fmap - fmap_base) % fmap_period == 0 ? 1 : 0) +
           (fpmap >= fpmap_base && (fpmap - fpmap_base) % fpmap_period == 0 ? 1 : 0);
  }
  // The map pages that follow the AMap page at `amap`, each in its kind's slot, in placement order
  // (PMap, FMap, FPMap).
  std::vector<placed_map_page> map_pages_after(uint64_t amap) const {
    std::vector<placed_map_page> placed;
    if ((amap - disk::amap_first_offset) % pmap_period == 0) placed.push_back({page_type_pmap, amap + page_size});
    const uint64_t fmap = amap + 2 * page_size;
    if (fmap >= fmap_base && (fmap - fmap_base) % fmap_period == 0) placed.push_back({page_type_fmap, fmap});
    const uint64_t fpmap = amap + 3 * page_size;
    if (fpmap >= fpmap_base && (fpmap - fpmap_base) % fpmap_period == 0) placed.push_back({page_type_fpmap, fpmap});
    return placed;
  }
};

// The map geometry of variant T.
template <class T>
constexpr map_geometry map_geometry_of() {
  using M = disk::map_layout<T>;
  using V = disk::variant<T>;
  return map_geometry{disk::page_layout<T>::page_size,
                      M::unit,
                      M::period,
                      M::pmap_period,
                      M::fmap_base,
                      M::fmap_period,
                      M::fpmap_base,
                      M::fpmap_period,
                      M::dlist_max_entries,
                      disk::max_value(V::ibFileEof),
                      V::writable};
}

namespace disk {

// One AMap page describes exactly period bytes, and a page is a whole number of slots whose
// bitmap is one byte.
template <class T>
constexpr bool map_geometry_fits() {
  constexpr map_geometry g = map_geometry_of<T>();
  return g.period == amap_slots * g.unit && g.page_size == 8 * g.unit &&
         map_layout<T>::body_offset + amap_bitmap_size <= page_layout<T>::trailer_offset &&
         dlist_layout::entries_offset + map_layout<T>::dlist_max_entries * dlist_layout::entry_size <=
             page_layout<T>::trailer_offset;
}
static_assert(map_geometry_fits<unsigned int>() && map_geometry_fits<unsigned long long>() &&
              map_geometry_fits<ost2013_type>());

// The DList entries fill the body of a writable variant's page but for its padding; the FMap and
// FPMap pages sit in their slots in the ranges of the AMap pages that open the ranges they cover
// (AMap pages 128 and 8192).
template <class T>
constexpr bool writable_map_layout_fits() {
  constexpr map_geometry g = map_geometry_of<T>();
  return dlist_layout::entries_offset + map_layout<T>::dlist_max_entries * dlist_layout::entry_size + dlist_padding ==
             page_layout<T>::trailer_offset &&
         g.fmap_base == g.amap_offset(128) + 2 * g.page_size && g.amaps_per_fmap() == amap_bitmap_size &&
         g.fpmap_base == g.amap_offset(8192) + 3 * g.page_size &&
         g.fpmap_period == 8 * amap_bitmap_size * g.pmap_period;
}
static_assert(writable_map_layout_fits<unsigned int>() && writable_map_layout_fits<unsigned long long>());

}  // namespace disk
}  // namespace pstcore
