#include "pst/ndb/amap_page.h"

#include <algorithm>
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
}

amap_page::amap_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, const map_geometry& geometry)
    : page(db, ref), geometry_(geometry), bitmap_(disk::amap_bitmap_size, 0) {
  bitmap_[0] = 0xFF;
  free_ = disk::amap_slots - own_slots;
  for (const placed_map_page& placed : geometry_.map_pages_after(ref.offset)) {
    bitmap_[(placed.offset - ref.offset) / geometry_.page_size] = 0xFF;
    free_ -= geometry_.page_slots();
  }
  longest_run_bound_ = free_;
}

uint64_t amap_page::slot_of(uint64_t offset) const {
  const uint64_t base = get_address();
  if (geometry_.page_index_of(offset) != geometry_.page_index_of(base + 1))
    throw std::invalid_argument("location not corresponding to current page");
  return (offset - base) / geometry_.unit;
}

uint64_t amap_page::slots_for(uint64_t size) const { return size / geometry_.unit + (size % geometry_.unit != 0); }

std::pair<uint64_t, uint64_t> amap_page::checked_range(uint64_t offset, uint64_t size) const {
  const uint64_t first = slot_of(offset);
  const uint64_t count = slots_for(size);
  if (first < own_slots) throw std::invalid_argument("invalid location address");
  if (count > disk::amap_slots - first) throw std::invalid_argument("size crossing data section boundary");
  return {first, count};
}

uint64_t amap_page::allocate(uint64_t size, bool is_page) {
  const uint64_t wanted = is_page ? geometry_.page_slots() : slots_for(size);
  if (wanted == 0 || wanted > free_ || wanted > longest_run_bound_) return 0;
  return is_page ? allocate_page() : allocate_block(wanted);
}

uint64_t amap_page::allocate_block(uint64_t wanted) {
  uint64_t run_start = 0, run = 0, longest = 0;
  for (uint64_t slot = own_slots; slot < disk::amap_slots; ++slot) {
    if (slot % 8 == 0 && bitmap_[slot / 8] == 0xFF) {  // a whole byte in use: no run goes through it
      run = 0;
      slot += 7;
      continue;
    }
    if (is_set(slot)) {
      run = 0;
      continue;
    }
    if (run++ == 0) run_start = slot;
    longest = std::max(longest, run);
    if (run == wanted) {
      for (uint64_t s = run_start; s < run_start + wanted; ++s) set(s);
      free_ -= wanted;
      return get_address() + run_start * geometry_.unit;
    }
  }
  longest_run_bound_ = longest;
  return 0;
}

uint64_t amap_page::allocate_page() {
  for (size_t byte = 1; byte < disk::amap_bitmap_size; ++byte) {
    if (bitmap_[byte] != 0) continue;
    bitmap_[byte] = 0xFF;
    free_ -= geometry_.page_slots();
    return get_address() + byte * geometry_.page_size;
  }
  return 0;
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
  for (uint64_t slot = first; slot < first + count; ++slot)
    if (!is_set(slot)) throw std::invalid_argument("invalid location.");
  for (uint64_t slot = first; slot < first + count; ++slot) clear(slot);
  free_ += count;
  longest_run_bound_ = free_;
}

}  // namespace pstcore
