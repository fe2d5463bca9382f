// Allocation map pages in memory: the AMap page, whose bitmap records which slots of the range it
// describes are in use and which hands out space inside that range, and the PMap, FMap and FPMap
// pages, whose content is fixed. The page layouts are in map_format.h.
//
// The page objects take no lock: they belong to the allocation map of one database, which is
// used by one thread at a time (db_context.h).
#pragma once

#include <cstdint>
#include <vector>

#include "pst/ndb/map_format.h"
#include "pst/ndb/page.h"

namespace pstcore {

class amap_page : public page {
 public:
  // A page read from the file at ref (offset L, page id L): `bitmap` is the page body as read (at
  // least 496 bytes; the rest of an OST-2013 data area is kept as it is).
  amap_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, const map_geometry& geometry,
            std::vector<uint8_t> bitmap);

  // A new page at ref (L, L): its own slots and those of the map pages placed after it are in
  // use, everything else is free.
  amap_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, const map_geometry& geometry);

  // The slot of `offset`. Throws std::invalid_argument "location not corresponding to current
  // page" when another AMap page answers for it.
  uint64_t slot_of(uint64_t offset) const;
  // The slots that `size` bytes take: size / unit, rounded up.
  uint64_t slots_for(uint64_t size) const;

  // Takes space for `size` bytes and returns its file offset, or 0 when this page has no room.
  // A block takes the first run of free slots long enough; a page takes the first 8 free slots
  // that start at a multiple of 8 (so that it lies on a page boundary), whatever `size` says.
  // A refusal leaves longest_run_bound below the slots asked for (a block) or may_hold_page
  // false (a page), until a release.
  uint64_t allocate(uint64_t size, bool is_page);

  // Marks the slots of `size` bytes at `offset` as in use. Throws std::invalid_argument (and
  // changes nothing) as slot_of does, "invalid location address" for a range starting in the
  // page's own slots (0 to 7), and "size crossing data section boundary" for a range running past
  // the last slot. Slots already in use stay in use and are counted once.
  void mark_allocated(uint64_t offset, uint64_t size);
  // Frees the slots of `size` bytes at `offset`. Throws as mark_allocated does, and
  // std::invalid_argument "invalid location." (changing nothing) when one of them is free.
  void release(uint64_t offset, uint64_t size);

  uint64_t free_slots() const { return free_; }
  // The longest run of free slots, counted over the bitmap.
  uint64_t longest_free_run() const;
  // No run of free slots is longer than this.
  uint64_t longest_run_bound() const { return longest_run_bound_; }
  // False when no 8 free slots on a page boundary are left.
  bool may_hold_page() const { return may_hold_page_; }
  // Takes what the allocation map learned of this page before it dropped it from memory: a page
  // read again knows only its free slots.
  void limit_bounds(uint64_t run_bound, bool may_hold_page);
  uint64_t free_bytes() const { return free_ * geometry_.unit; }
  // The page body: the bitmap, in an OST-2013 page followed by the rest of its data area.
  const std::vector<uint8_t>& bitmap() const { return bitmap_; }

 private:
  bool is_set(uint64_t slot) const { return (bitmap_[slot / 8] & (0x80 >> (slot % 8))) != 0; }
  void set(uint64_t slot) { bitmap_[slot / 8] |= static_cast<uint8_t>(0x80 >> (slot % 8)); }
  void clear(uint64_t slot) { bitmap_[slot / 8] &= static_cast<uint8_t>(~(0x80 >> (slot % 8))); }
  // Sets (taken) or clears slots [first, first + count), whole bytes at once.
  void fill(uint64_t first, uint64_t count, bool taken);
  // Whether every slot of [first, first + count) is set.
  bool all_set(uint64_t first, uint64_t count) const;
  // The first slot and the slot count of a range, after the checks of mark_allocated.
  std::pair<uint64_t, uint64_t> checked_range(uint64_t offset, uint64_t size) const;
  uint64_t allocate_block(uint64_t slots);
  uint64_t allocate_page();

  map_geometry geometry_;
  std::vector<uint8_t> bitmap_;
  uint64_t free_ = 0;
  // No run of free slots is longer than this (nor than free_). Lets a page that failed a request
  // turn down the next one of the same size without scanning again; a release resets it.
  uint64_t longest_run_bound_ = 0;
  // Every slot below this one is in use: a scan starts here. A release lowers it.
  uint64_t first_free_ = 0;
  bool may_hold_page_ = true;
};

// An FMap page: one byte per AMap page of its range, the longest run of free slots there, capped
// at what a byte holds; 0 for an AMap page the file does not have yet. The page id of a map page
// is its file offset.
class fmap_page : public page {
 public:
  static constexpr page_type type = page_type_fmap;

  // REQUIRES: body is 496 bytes.
  fmap_page(const boost::shared_ptr<db_context>& db, uint64_t offset, std::vector<uint8_t> body)
      : page(db, page_ref{offset, offset}), body_(std::move(body)) {}

  const std::vector<uint8_t>& body() const { return body_; }

 private:
  std::vector<uint8_t> body_;
};

// A map page whose body is fixed: every byte of the 496-byte body is `Fill`.
template <page_type Type, uint8_t Fill>
class fixed_map_page : public page {
 public:
  static constexpr page_type type = Type;
  static constexpr uint8_t fill = Fill;

  fixed_map_page(const boost::shared_ptr<db_context>& db, uint64_t offset) : page(db, page_ref{offset, offset}) {}
};

// Page maps and their free page maps are no longer used: every page counts as taken.
using pmap_page = fixed_map_page<page_type_pmap, 0xFF>;
using fpmap_page = fixed_map_page<page_type_fpmap, 0xFF>;

}  // namespace pstcore
