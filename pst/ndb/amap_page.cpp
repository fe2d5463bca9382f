/*
 * Tracks which slots of one file range are in use, with one bit per slot and a running count of
 * free ones. allocate checks cheap bounds first, then runs a first-fit scan for blocks or a
 * whole-byte scan for pages; mark_allocated and release act on ranges that checked_range has
 * passed. Two hints save scanning: a slot below which nothing is free, and an upper bound on the
 * longest free run. Taking slots may leave the hints loose but still true, while release must
 * widen them.
 */
#include "pst/ndb/amap_page.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pstcore {

namespace {

// The slots of an AMap page that the page itself takes.
constexpr uint64_t own_slots = 8;

}  // namespace

amap_page::amap_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, const map_geometry& geometry,
                     std::vector<uint8_t> bitmap)
    : page(db, ref), geometry_(geometry), bitmap_(std::move(bitmap)) {
  if (bitmap_.size() < disk::amap_bitmap_size) throw std::invalid_argument("AMap bitmap too short");
  for (uint64_t slot = 0; slot < disk::amap_slots; ++slot)
    if (!is_set(slot)) ++free_;
  longest_run_bound_ = free_;
  // Slots 0 to 7 are the page's own whatever the bitmap says: no scan looks at them.
  first_free_ = own_slots;
}

amap_page::amap_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, const map_geometry& geometry)
    : page(db, ref), geometry_(geometry), bitmap_(disk::amap_bitmap_size, 0) {
  bitmap_[0] = 0xFF;
  free_ = disk::amap_slots - own_slots;
  for (const placed_map_page& placed : geometry_.map_pages_after(ref.offset)) {
    // A page is 8 slots, so one map page fills exactly one bitmap byte: with 512-byte pages, a map
    // page 0x200 bytes after this one gives index 1, slots 8 to 15.
    bitmap_[(placed.offset - ref.offset) / geometry_.page_size] = 0xFF;
    free_ -= geometry_.page_slots();
  }
  longest_run_bound_ = free_;
  first_free_ = own_slots;
}

uint64_t amap_page::slot_of(uint64_t offset) const {
  const uint64_t base = get_address();
  // A page answers for offsets from base + 1 up to and including the next AMap page's own offset,
  // hence the + 1. That far end gives slot 3968, one past the last, which checked_range refuses
  // for any nonzero size.
  if (geometry_.page_index_of(offset) != geometry_.page_index_of(base + 1))
    throw std::invalid_argument("location not corresponding to current page");
  return (offset - base) / geometry_.unit;
}

uint64_t amap_page::slots_for(uint64_t size) const { return size / geometry_.unit + (size % geometry_.unit != 0); }

std::pair<uint64_t, uint64_t> amap_page::checked_range(uint64_t offset, uint64_t size) const {
  const uint64_t first = slot_of(offset);
  const uint64_t count = slots_for(size);
  if (first < own_slots) throw std::invalid_argument("invalid location address");
  // Compared by subtraction, so that a huge count cannot wrap a sum of first and count.
  if (count > disk::amap_slots - first) throw std::invalid_argument("size crossing data section boundary");
  return {first, count};
}

uint64_t amap_page::allocate(uint64_t size, bool is_page) {
  const uint64_t wanted = is_page ? geometry_.page_slots() : slots_for(size);
  if (wanted == 0) return 0;
  const uint64_t taken = wanted > free_ || wanted > longest_run_bound_ ? 0
                         : is_page                                     ? allocate_page()
                                                                       : allocate_block(wanted);
  if (taken == 0) {
    // A refused page proves nothing about block runs: slots 9 to 22 can be free, 14 in a row,
    // without one whole free byte. So the run bound is left alone here.
    if (is_page) {
      may_hold_page_ = false;
    } else {
      longest_run_bound_ = std::min(longest_run_bound_, std::min(free_, wanted - 1));
    }
  }
  longest_run_bound_ = std::min(longest_run_bound_, free_);
  return taken;
}

uint64_t amap_page::longest_free_run() const {
  uint64_t longest = 0, run = 0;
  for (uint64_t slot = own_slots; slot < disk::amap_slots;) {
    const uint8_t byte = bitmap_[slot / 8];
    if (slot % 8 == 0 && (byte == 0 || byte == 0xFF)) {
      run = byte == 0 ? run + 8 : 0;
      longest = std::max(longest, run);
      slot += 8;
      continue;
    }
    run = is_set(slot) ? 0 : run + 1;
    longest = std::max(longest, run);
    ++slot;
  }
  return longest;
}

void amap_page::limit_bounds(uint64_t run_bound, bool may_hold_page) {
  longest_run_bound_ = std::min(longest_run_bound_, run_bound);
  may_hold_page_ = may_hold_page_ && may_hold_page;
}

uint64_t amap_page::allocate_block(uint64_t wanted) {
  // First fit from the first free slot; whole bytes in use or free are passed in one step.
  uint64_t run_start = 0, run = 0, longest = 0;
  uint64_t first_seen = disk::amap_slots;
  uint64_t slot = first_free_;
  while (slot < disk::amap_slots) {
    if (slot % 8 == 0) {
      const uint8_t byte = bitmap_[slot / 8];
      if (byte == 0xFF) {
        run = 0;
        slot += 8;
        continue;
      }
      // Strictly less, so the run can reach `wanted` only in the slot-by-slot part below, where
      // success is tested. With 20 wanted and 3 slots behind it, the scan steps over two free
      // bytes (11, then 19) and ends on a single slot.
      if (byte == 0 && run + 8 < wanted) {  // the run goes on past this byte
        if (run == 0) run_start = slot;
        first_seen = std::min(first_seen, slot);
        run += 8;
        longest = std::max(longest, run);
        slot += 8;
        continue;
      }
    }
    if (is_set(slot)) {
      run = 0;
      ++slot;
      continue;
    }
    first_seen = std::min(first_seen, slot);
    if (run++ == 0) run_start = slot;
    longest = std::max(longest, run);
    if (run == wanted) {
      fill(run_start, wanted, true);
      free_ -= wanted;
      // A shorter gap passed on the way stays the start of later scans; only when the block took
      // the first free slot can the start move past it.
      first_free_ = run_start == first_seen ? run_start + wanted : first_seen;
      return get_address() + run_start * geometry_.unit;
    }
    ++slot;
  }
  // The whole page from its first free slot was scanned: `longest` is its longest run.
  first_free_ = first_seen;
  longest_run_bound_ = longest;
  return 0;
}

uint64_t amap_page::allocate_page() {
  // A byte holding a slot below the first free one is not all free.
  for (size_t byte = std::max<uint64_t>(1, first_free_ / 8); byte < disk::amap_bitmap_size; ++byte) {
    if (bitmap_[byte] != 0) continue;
    bitmap_[byte] = 0xFF;
    free_ -= geometry_.page_slots();
    // When first_free_ lies before this byte, slots there may still be free, so it must not move.
    if (first_free_ == byte * 8) first_free_ += 8;
    return get_address() + byte * geometry_.page_size;
  }
  return 0;
}

// Slots 13 to 32, for example, are written as 13 to 15 singly, 16 to 31 as two bytes, and 32
// singly. The caller keeps free_ in step.
void amap_page::fill(uint64_t first, uint64_t count, bool taken) {
  const uint64_t end = first + count;
  uint64_t slot = first;
  for (; slot < end && slot % 8 != 0; ++slot) taken ? set(slot) : clear(slot);
  const uint64_t bytes = (end - slot) / 8;
  if (bytes > 0) {
    std::memset(&bitmap_[slot / 8], taken ? 0xFF : 0, bytes);
    slot += bytes * 8;
  }
  for (; slot < end; ++slot) taken ? set(slot) : clear(slot);
}

bool amap_page::all_set(uint64_t first, uint64_t count) const {
  const uint64_t end = first + count;
  uint64_t slot = first;
  for (; slot < end && slot % 8 != 0; ++slot)
    if (!is_set(slot)) return false;
  for (; slot + 8 <= end; slot += 8)
    if (bitmap_[slot / 8] != 0xFF) return false;
  for (; slot < end; ++slot)
    if (!is_set(slot)) return false;
  return true;
}

void amap_page::mark_allocated(uint64_t offset, uint64_t size) {
  const auto [first, count] = checked_range(offset, size);
  for (uint64_t slot = first; slot < first + count; ++slot) {
    if (is_set(slot)) continue;
    set(slot);
    --free_;
  }
}

void amap_page::release(uint64_t offset, uint64_t size) {
  const auto [first, count] = checked_range(offset, size);
  if (!all_set(first, count)) throw std::invalid_argument("invalid location.");
  fill(first, count, false);
  free_ += count;
  // The freed slots may join free runs on both sides, so without a scan the total of free slots is
  // the only sure bound.
  longest_run_bound_ = free_;
  first_free_ = std::min(first_free_, first);
  may_hold_page_ = true;
}

}  // namespace pstcore
