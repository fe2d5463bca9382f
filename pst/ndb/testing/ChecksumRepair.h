// Fuzz support: a changed PST image made consistent again in everything a reader checks before it
// interprets bytes, so that a mutation reaches what lies behind the checksums. The header's CRCs,
// every page's signature and CRC, and the trailer (size, id, signature, CRC) of every block that a
// block B-tree leaf page names are recomputed from the bytes as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pst/ndb/block_format.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/page.h"
#include "pst/ndb/page_format.h"

namespace pst_testing {

namespace checksum_repair {

template <class T>
void RepairBlocksOfLeaf(uint8_t* image, size_t size, const uint8_t* page) {
  using P = pstcore::disk::page_layout<T>;
  using B = pstcore::disk::block_layout<T>;
  using E = typename P::bbt_leaf_entry;
  const size_t count = std::min<size_t>(pstcore::disk::load(page, P::cEnt), E::max_entries);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = page + i * E::size;
    const uint64_t bid = pstcore::disk::load(entry, E::bid);
    const uint64_t offset = pstcore::disk::load(entry, E::ib);
    const auto stored = static_cast<size_t>(pstcore::disk::load(entry, E::cb));
    const uint64_t disk_size = pstcore::disk::block_disk_size<T>(stored);
    if (disk_size > B::max_block_disk_size || offset > size || size - offset < disk_size) continue;
    uint8_t* trailer = image + offset + disk_size - B::block_trailer_size;
    pstcore::disk::store(trailer, B::trailer_cb, stored);
    pstcore::disk::store(trailer, B::trailer_bid, bid);
    pstcore::disk::store(trailer, B::trailer_wSig, pstcore::compute_page_signature(bid, offset));
    pstcore::disk::store(trailer, B::trailer_dwCRC, pstcore::compute_crc(image + offset, stored));
  }
}

template <class T>
void Repair(uint8_t* image, size_t size) {
  using V = pstcore::disk::variant<T>;
  using P = pstcore::disk::page_layout<T>;
  if (size < V::header_size) return;
  // Blocks first: their trailers may lie in what looks like a page, whose CRC then covers them.
  for (uint64_t offset = P::offset_remainder; offset + P::page_size <= size; offset += P::offset_modulus) {
    const uint8_t* page = image + offset;
    const auto type = static_cast<uint8_t>(pstcore::disk::load(page, P::ptype));
    if (type == pstcore::page_type_bbt && pstcore::disk::load(page, P::ptypeRepeat) == type &&
        pstcore::disk::load(page, P::cLevel) == 0) {
      RepairBlocksOfLeaf<T>(image, size, page);
    }
  }
  for (uint64_t offset = P::offset_remainder; offset + P::page_size <= size; offset += P::offset_modulus) {
    uint8_t* page = image + offset;
    const auto type = static_cast<uint8_t>(pstcore::disk::load(page, P::ptype));
    if (type < pstcore::page_type_bbt || type > pstcore::page_type_dlist) continue;
    if (pstcore::disk::load(page, P::ptypeRepeat) != type) continue;
    pstcore::disk::store(page, P::wSig, pstcore::compute_page_signature(pstcore::disk::load(page, P::bid), offset));
    pstcore::disk::store(page, P::dwCRC, pstcore::compute_crc(page, P::trailer_offset));
  }
  pstcore::disk::store(
      image, V::dwCRCPartial,
      pstcore::compute_crc(image + pstcore::disk::header_crc_partial_begin, pstcore::disk::header_crc_partial_length));
  if (V::dwCRCFull.width != 0) {
    pstcore::disk::store(
        image, V::dwCRCFull,
        pstcore::compute_crc(image + pstcore::disk::header_crc_partial_begin, pstcore::disk::header_crc_full_length));
  }
}

}  // namespace checksum_repair

// Repairs the image in place in the variant its header names; an image too short for a header,
// or of no variant, is left alone.
inline void RepairChecksums(uint8_t* image, size_t size) {
  using pstcore::disk::variant;
  if (size < variant<unsigned int>::header_size) return;
  const auto version = static_cast<uint16_t>(pstcore::disk::load(image, variant<unsigned int>::wVer));
  if (variant<unsigned int>::accepts(version)) {
    checksum_repair::Repair<unsigned int>(image, size);
  } else if (variant<unsigned long long>::accepts(version)) {
    checksum_repair::Repair<unsigned long long>(image, size);
  } else if (variant<pstcore::ost2013_type>::accepts(version)) {
    checksum_repair::Repair<pstcore::ost2013_type>(image, size);
  }
}

}  // namespace pst_testing
