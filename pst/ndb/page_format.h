// Pages of the three PST variants: their size and placement, the trailer that ends every page,
// the page types, and the body of the node and block B-tree pages (BTPAGE in the published PST
// format) with its entry layouts and entry limits. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/disk_field.h"
#include "pst/ndb/header_format.h"

namespace pstcore {

// ptype: the kind of a page. Writers store it twice, as ptype and ptypeRepeat.
enum page_type : uint8_t {
  page_type_bbt = 0x80,    // block B-tree page, leaf or nonleaf
  page_type_nbt = 0x81,    // node B-tree page, leaf or nonleaf
  page_type_fmap = 0x82,   // free map page
  page_type_pmap = 0x83,   // page map page
  page_type_amap = 0x84,   // allocation map page
  page_type_fpmap = 0x85,  // free page map page
  page_type_dlist = 0x86,  // density list page
};

namespace disk {

struct ansi_page_layout {
  static constexpr size_t page_size = 512;
  static constexpr size_t trailer_offset = 500;    // the trailer starts here; dwCRC covers the bytes before
  static constexpr uint64_t offset_modulus = 512;  // a page lies at a multiple of 512
  static constexpr uint64_t offset_remainder = 0;
  // PAGETRAILER
  static constexpr field ptype{500, 1};        // page_type
  static constexpr field ptypeRepeat{501, 1};  // the same again
  static constexpr field wSig{502, 2};         // page signature
  static constexpr field bid{504, 4};          // page id
  static constexpr field dwCRC{508, 4};        // CRC of the bytes before the trailer
  // BTPAGE: entries from offset 0, then the counts
  static constexpr size_t entry_area = 496;  // room for rgentries
  static constexpr field cEnt{496, 1};       // number of entries
  static constexpr field cEntMax{497, 1};    // the most entries the page may hold
  static constexpr field cbEnt{498, 1};      // size of one entry
  static constexpr field cLevel{499, 1};     // 0 for a leaf, one more than its children otherwise
  // NBTENTRY: a node record of a node B-tree leaf
  struct nbt_leaf_entry {
    static constexpr size_t size = 16;
    static constexpr size_t max_entries = 31;
    static constexpr field nid{0, 4};
    static constexpr field bidData{4, 4};
    static constexpr field bidSub{8, 4};
    static constexpr field nidParent{12, 4};
  };
  // BBTENTRY: a block record of a block B-tree leaf
  struct bbt_leaf_entry {
    static constexpr size_t size = 12;
    static constexpr size_t max_entries = 41;
    static constexpr field bid{0, 4};
    static constexpr field ib{4, 4};          // file offset
    static constexpr field cb{8, 2};          // stored size
    static constexpr field cbInflated{0, 0};  // absent: the stored size is also the inflated size
    static constexpr field cRef{10, 2};       // reference count
  };
  // BTENTRY: a child of a nonleaf page of either tree, its first key and its BREF
  struct nonleaf_entry {
    static constexpr size_t size = 12;
    static constexpr size_t max_entries = 41;
    static constexpr field key{0, 4};
    static constexpr field bid{4, 4};  // child page id
    static constexpr field ib{8, 4};   // child file offset
  };
};

struct unicode_page_layout {
  static constexpr size_t page_size = 512;
  static constexpr size_t trailer_offset = 496;
  static constexpr uint64_t offset_modulus = 512;
  static constexpr uint64_t offset_remainder = 0;
  static constexpr field ptype{496, 1};
  static constexpr field ptypeRepeat{497, 1};
  static constexpr field wSig{498, 2};
  static constexpr field dwCRC{500, 4};
  static constexpr field bid{504, 8};
  static constexpr size_t entry_area = 488;
  static constexpr field cEnt{488, 1};
  static constexpr field cEntMax{489, 1};
  static constexpr field cbEnt{490, 1};
  static constexpr field cLevel{491, 1};  // 492 to 495 are zero padding
  struct nbt_leaf_entry {
    static constexpr size_t size = 32;
    static constexpr size_t max_entries = 15;
    static constexpr field nid{0, 8};  // a 32-bit node id; the upper half is zero and ignored
    static constexpr field bidData{8, 8};
    static constexpr field bidSub{16, 8};
    static constexpr field nidParent{24, 4};  // 28 to 31 are zero padding
  };
  struct bbt_leaf_entry {
    static constexpr size_t size = 24;
    static constexpr size_t max_entries = 20;
    static constexpr field bid{0, 8};
    static constexpr field ib{8, 8};
    static constexpr field cb{16, 2};
    static constexpr field cbInflated{0, 0};
    static constexpr field cRef{18, 2};  // 20 to 23 are zero padding
  };
  struct nonleaf_entry {
    static constexpr size_t size = 24;
    static constexpr size_t max_entries = 20;
    static constexpr field key{0, 8};  // node B-tree: the node id in the low half, the upper half zero
    static constexpr field bid{8, 8};
    static constexpr field ib{16, 8};
  };
};

struct ost2013_page_layout {
  static constexpr size_t page_size = 4096;
  static constexpr size_t trailer_offset = 4072;    // 24-byte trailer whose last 8 bytes are unused
  static constexpr uint64_t offset_modulus = 4096;  // a page lies 1024 bytes past a multiple of 4096
  static constexpr uint64_t offset_remainder = 1024;
  static constexpr field ptype{4072, 1};
  static constexpr field ptypeRepeat{4073, 1};
  static constexpr field wSig{4074, 2};
  static constexpr field dwCRC{4076, 4};
  static constexpr field bid{4080, 8};
  static constexpr size_t entry_area = 4056;
  static constexpr field cEnt{4056, 2};
  static constexpr field cEntMax{4058, 2};
  static constexpr field cbEnt{4060, 1};
  static constexpr field cLevel{4061, 1};  // 4062 to 4071 are zero padding
  struct nbt_leaf_entry : unicode_page_layout::nbt_leaf_entry {
    static constexpr size_t max_entries = 126;
  };
  struct bbt_leaf_entry {
    static constexpr size_t size = 24;
    static constexpr size_t max_entries = 169;
    static constexpr field bid{0, 8};
    static constexpr field ib{8, 8};
    static constexpr field cb{16, 2};
    static constexpr field cbInflated{18, 2};  // size of the data once decompressed
    static constexpr field cRef{20, 2};        // 22 and 23 are zero padding
  };
  struct nonleaf_entry : unicode_page_layout::nonleaf_entry {
    static constexpr size_t max_entries = 169;
  };
};

// The page layout of variant T (see variant<T> in header_format.h).
template <class T>
struct page_layout;
template <>
struct page_layout<unsigned int> : ansi_page_layout {};
template <>
struct page_layout<unsigned long long> : unicode_page_layout {};
template <>
struct page_layout<ost2013_type> : ost2013_page_layout {};

// The entry limits are what keeps a decoder inside the entry area.
template <class L>
constexpr bool entries_fit() {
  return L::nbt_leaf_entry::size * L::nbt_leaf_entry::max_entries <= L::entry_area &&
         L::bbt_leaf_entry::size * L::bbt_leaf_entry::max_entries <= L::entry_area &&
         L::nonleaf_entry::size * L::nonleaf_entry::max_entries <= L::entry_area && L::entry_area <= L::trailer_offset;
}
static_assert(entries_fit<ansi_page_layout>() && entries_fit<unicode_page_layout>() &&
              entries_fit<ost2013_page_layout>());

}  // namespace disk
}  // namespace pstcore
