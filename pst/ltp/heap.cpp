#include "pst/ltp/heap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/make_shared.hpp>
#include <cstring>
#include <stdexcept>

#include "pst/ndb/block.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

namespace {

// The largest item number a HID can carry: its 11 index bits count from 1.
constexpr size_t max_items_per_page = disk::hid_index_mask;

// No page: find_in_group found none.
constexpr uint64_t npos = ~uint64_t{0};
static_assert(disk::heap_bitmap_interval <= UINT8_MAX, "a level hint is a slot of one group");

bool is_bitmap_page(uint64_t page) {
  return page >= disk::heap_first_bitmap_page &&
         (page - disk::heap_first_bitmap_page) % disk::heap_bitmap_interval == 0;
}

// The bitmap page that keeps the fill level of `page`. REQUIRES: page >= heap_first_bitmap_page.
uint64_t governing_bitmap_page(uint64_t page) {
  return page - (page - disk::heap_first_bitmap_page) % disk::heap_bitmap_interval;
}

size_t page_header_size(uint64_t page) {
  if (page == 0) return disk::heap_header_size;
  return is_bitmap_page(page) ? disk::heap_bitmap_header_size : disk::heap_page_header_size;
}

// Fill levels stand two to a byte: even pages in the low nibble, odd pages in the high one.
uint8_t get_nibble(const uint8_t* levels, uint64_t index) {
  const uint8_t byte = levels[index / 2];
  return index % 2 == 0 ? byte & 0x0F : byte >> 4;
}
void set_nibble(uint8_t* levels, uint64_t index, uint8_t level) {
  uint8_t& byte = levels[index / 2];
  byte =
      index % 2 == 0 ? static_cast<uint8_t>((byte & 0xF0) | level) : static_cast<uint8_t>((byte & 0x0F) | (level << 4));
}

// A page of this level takes `needed` more bytes: level 0 always, levels 1 to 14 when needed is
// below the level's lower bound of free bytes, level 15 never.
bool level_takes(uint8_t level, size_t needed) {
  if (level == 0) return true;
  if (level >= disk::heap_fill_level_count - 1) return false;
  return needed < disk::heap_fill_bound[level];
}

size_t round_even(size_t offset) { return (offset + 1) & ~size_t{1}; }

// Writes rgibAlloc. On a little-endian host the decoded offsets already have their on-disk form
// and go in one copy.
void store_map_entries(const std::vector<uint16_t>& items, uint8_t* out) {
  static_assert(disk::heap_map_offset_size == sizeof(uint16_t));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, items.data(), items.size() * sizeof(uint16_t));
  } else {
    for (size_t i = 0; i < items.size(); ++i) {
      disk::store(out + i * disk::heap_map_offset_size, disk::heap_map_entry, items[i]);
    }
  }
}

}  // namespace

struct heap_impl::page_map {
  uint16_t offset = 0;          // ibHnpm
  uint16_t free_count = 0;      // cFree
  std::vector<uint16_t> items;  // rgibAlloc: cAlloc + 1 offsets

  size_t count() const { return items.size() - 1; }
  size_t byte_size() const { return disk::heap_map_size(count()); }
  size_t content_size() const { return round_even(items.back()) + byte_size(); }
  // The first freed item number, or count() when there is none. A freed item has size 0; every
  // item of size 0 counts as freed only when cFree accounts for all of them, since a heap
  // written elsewhere may hold items of size 0 that are in use.
  size_t free_index() const {
    if (free_count == 0) return count();
    size_t empty = 0, first = count();
    for (size_t i = 0; i < count(); ++i) {
      if (items[i] != items[i + 1]) continue;
      if (empty++ == 0) first = i;
    }
    return empty != 0 && empty <= free_count ? first : count();
  }
};

struct heap_impl::page {
  bool loaded = false;
  // The page's data block as the node holds it after a flush: the header, the items, the page
  // map, and on any page but the last whatever follows the map up to the block's end.
  std::vector<uint8_t> bytes;
  bool has_map = false;
  // Decoded from bytes. Every change of an item moves the map, so a change leaves it here alone
  // and stale: the bytes at ibHnpm and at map.offset hold an older map until store_page_map.
  page_map map;
  bool map_stale = false;
  size_t dirty_begin = 0;
  size_t dirty_end = 0;  // [dirty_begin, dirty_end): bytes not yet written to the node
};

struct heap_impl::item_place {
  uint64_t page;
  size_t index;
  size_t start;
  size_t size;
};

// The pages are used many times for each item written: a page already read and a map already
// decoded are found without a call.
inline heap_impl::page& heap_impl::load_page(uint64_t index) {
  if (index < pages_.size() && pages_[static_cast<size_t>(index)].loaded) return pages_[static_cast<size_t>(index)];
  return read_page(index);
}

inline heap_impl::page_map& heap_impl::get_page_map(uint64_t index) {
  page& p = load_page(index);
  if (p.has_map) return p.map;
  return decode_page_map(p, index);
}

// ---- Fill-level search ----

// The pages whose fill levels one holder keeps: pages 0 to 7 (the HNHDR), then each bitmap page
// and the pages after it up to the next one.
namespace {

uint64_t level_group(uint64_t page) {
  return page < disk::heap_first_bitmap_page ? 0
                                             : 1 + (page - disk::heap_first_bitmap_page) / disk::heap_bitmap_interval;
}

uint64_t level_group_first(uint64_t group) {
  return group == 0 ? 0 : disk::heap_first_bitmap_page + (group - 1) * disk::heap_bitmap_interval;
}

// The number of fill-level bounds above `bytes`. Every bound is a multiple of 8, so the count
// depends on bytes / 8 alone and is looked up.
constexpr size_t bound_step = 8;
constexpr auto bounds_above_table = [] {
  std::array<uint8_t, disk::heap_fill_bound[0] / bound_step + 1> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    for (const size_t bound : disk::heap_fill_bound) table[i] += i * bound_step < bound ? 1 : 0;
  }
  return table;
}();
static_assert([] {
  for (const size_t bound : disk::heap_fill_bound) {
    if (bound % bound_step != 0) return false;
  }
  return true;
}());

uint8_t bounds_above(size_t bytes) {
  const size_t step = bytes / bound_step;
  return step < bounds_above_table.size() ? bounds_above_table[step] : 0;
}

// The highest fill level that takes `needed` more bytes: the bounds decrease, so a page takes
// what every page of a higher level takes.
uint8_t highest_level_taking(size_t needed) {
  const uint8_t above = bounds_above(needed);
  return above == 0 ? 0 : static_cast<uint8_t>(above - 1);
}

}  // namespace

inline heap_impl::level_hints& heap_impl::hints_of(uint64_t group) {
  if (group >= level_hints_.size()) level_hints_.resize(static_cast<size_t>(group) + 1, level_hints{});
  return level_hints_[static_cast<size_t>(group)];
}

inline void heap_impl::mark_dirty(uint64_t index, size_t begin, size_t end) {
  if (begin >= end) return;
  page& p = pages_[static_cast<size_t>(index)];
  if (p.dirty_begin == p.dirty_end) {
    dirty_pages_.push_back(index);
    p.dirty_begin = begin;
    p.dirty_end = end;
    return;
  }
  p.dirty_begin = std::min(p.dirty_begin, begin);
  p.dirty_end = std::max(p.dirty_end, end);
}

heap_impl::heap_impl(const node& n, bool write_through)
    : node_(n), format_version_(n->get_db()->get_format_version()), write_through_(write_through) {
  pages_.resize(static_cast<size_t>(node_->ensure_data_block()->get_page_count()));
}

heap_impl::~heap_impl() {
  for (page& p : pages_) give_back_block_buffer(std::move(p.bytes));
}

boost::shared_ptr<heap_impl> make_property_heap(const node& n, uint8_t client_signature) {
  boost::shared_ptr<heap_impl> heap(new heap_impl(copy_node(n), false));
  if (heap->node_->get_data_id() == 0) {
    heap->create(client_signature);
  } else {
    heap->open(client_signature);
  }
  return heap;
}

boost::shared_ptr<heap_impl> make_heap(const node& n) {
  boost::shared_ptr<heap_impl> heap(new heap_impl(n, true));
  heap->open(0);
  return heap;
}

boost::shared_ptr<heap_impl> make_heap(const node& n, uint8_t client_signature) {
  boost::shared_ptr<heap_impl> heap(new heap_impl(n, false));
  heap->open(client_signature);
  return heap;
}

const uint8_t* heap_impl::header() {
  const page& first = load_page(0);
  if (first.bytes.empty()) throw database_corrupt("offset >= size()");
  if (first.bytes.size() < disk::heap_header_size) throw database_corrupt("sizeof(T) + offset >= size()");
  return first.bytes.data();
}

void heap_impl::open(uint8_t client_signature) {
  const uint8_t* bytes = header();
  const auto signature = static_cast<uint32_t>(disk::load(bytes, disk::heap_bSig));
  if (signature != disk::heap_signature) {
    throw sig_mismatch("invalid heap_sig", 0, node_->get_id(), signature, disk::heap_signature);
  }
  if (client_signature != 0) check_client_signature(client_signature);
}

void heap_impl::check_client_signature(uint8_t client_signature) {
  const auto client = static_cast<uint32_t>(disk::load(header(), disk::heap_bClientSig));
  if (client != client_signature)
    throw sig_mismatch("invalid client_sig", 0, node_->get_id(), client, client_signature);
}

void heap_impl::create(uint8_t client_signature) {
  std::vector<uint8_t> bytes(disk::heap_header_size + disk::heap_map_size(0));
  disk::store(bytes.data(), disk::heap_ibHnpm, disk::heap_header_size);
  disk::store(bytes.data(), disk::heap_bSig, disk::heap_signature);
  disk::store(bytes.data(), disk::heap_bClientSig, client_signature);
  disk::store(&bytes[disk::heap_header_size + disk::heap_map_rgibAlloc], disk::heap_map_entry, disk::heap_header_size);
  pages_.assign(1, page{});
  level_hints_.clear();
  page& first = pages_[0];
  first.loaded = true;
  loaded_.assign(1, 0);
  first.bytes = std::move(bytes);
  resized_ = true;
  mark_dirty(0, 0, first.bytes.size());
  changed();
}

// ---- Pages ----

size_t heap_impl::max_page_size() {
  if (page_size_ == 0) page_size_ = static_cast<size_t>(node_->ensure_data_block()->get_page(0)->get_max_size());
  return page_size_;
}

uint64_t heap_impl::get_page_count() { return pages_.size(); }

size_t heap_impl::get_page_size(uint64_t index) { return load_page(index).bytes.size(); }

heap_impl::page& heap_impl::read_page(uint64_t index) {
  if (index >= pages_.size()) throw database_corrupt("page index out of range");
  page& p = pages_[static_cast<size_t>(index)];
  if (!p.loaded) {
    // The image is the page from now on: its block need not stay in memory as well.
    const boost::shared_ptr<external_block> block = node_->ensure_data_block()->read_page(index);
    const auto size = static_cast<size_t>(block->get_total_size());
    p.bytes = take_block_buffer(size);
    block->append_to(p.bytes, size, 0);
    p.loaded = true;
    loaded_.push_back(index);
  }
  return p;
}

void heap_impl::flush() {
  if (resized_) {
    // Every page but the last fills its block; load_page keeps the last one loaded whenever the
    // extent changes.
    const uint64_t extent = (pages_.size() - 1) * max_page_size() + load_page(pages_.size() - 1).bytes.size();
    if (node_->size() != extent) node_->resize(extent);
    resized_ = false;
  }
  if (dirty_pages_.empty()) return;
  boost::shared_ptr<data_block>& data = node_->data_block_slot();
  for (const uint64_t index : dirty_pages_) {
    page& p = pages_[static_cast<size_t>(index)];
    if (p.map_stale) store_page_map(p);
    const size_t end = std::min(p.dirty_end, p.bytes.size());
    if (p.dirty_begin < end) {
      data->write(p.bytes.data() + p.dirty_begin, end - p.dirty_begin, index * max_page_size() + p.dirty_begin, data);
    }
    p.dirty_begin = p.dirty_end = 0;
  }
  dirty_pages_.clear();
}

void heap_impl::let_go_pages() {
  if (loaded_.size() <= kept_pages) return;
  // Only the loaded pages are visited: a heap of many thousand pages is not walked at each call.
  const uint64_t last = pages_.size() - 1;
  std::vector<uint64_t> kept;
  for (const uint64_t index : loaded_) {
    page& p = pages_[static_cast<size_t>(index)];
    if (index == 0 || index == last || p.map_stale || p.dirty_begin < p.dirty_end) {
      kept.push_back(index);
      continue;
    }
    give_back_block_buffer(std::move(p.bytes));
    p = page{};
  }
  loaded_ = std::move(kept);
}

void heap_impl::store_page_map(page& p) {
  const page_map& map = p.map;
  uint8_t* out = &p.bytes[map.offset];
  disk::store(out, disk::heap_map_cAlloc, map.count());
  disk::store(out, disk::heap_map_cFree, map.free_count);
  store_map_entries(map.items, out + disk::heap_map_rgibAlloc);
  disk::store(p.bytes.data(), disk::heap_page_ibHnpm, map.offset);
  p.map_stale = false;
}

heap_impl::page_map& heap_impl::decode_page_map(page& p, uint64_t index) {
  const std::vector<uint8_t>& bytes = p.bytes;
  if (bytes.size() < disk::heap_page_ibHnpm.width) {
    throw database_corrupt(bytes.empty() ? "offset >= size()" : "sizeof(T) + offset >= size()");
  }
  page_map map;
  map.offset = static_cast<uint16_t>(disk::load(bytes.data(), disk::heap_page_ibHnpm));
  if (map.offset > bytes.size()) throw database_corrupt("page_map_offset > node size");
  if (bytes.size() - map.offset < disk::heap_map_rgibAlloc) {
    throw database_corrupt("buffer.size() < offsetof(disk::heap_page_map, allocs)");
  }
  const uint8_t* at = bytes.data() + map.offset;
  const auto count = static_cast<size_t>(disk::load(at, disk::heap_map_cAlloc));
  map.free_count = static_cast<uint16_t>(disk::load(at, disk::heap_map_cFree));
  if (disk::heap_map_size(count) > bytes.size() - map.offset) {
    throw database_corrupt("heap page map runs past its page");
  }
  map.items.resize(count + 1);
  for (size_t i = 0; i <= count; ++i) {
    map.items[i] = static_cast<uint16_t>(
        disk::load(at + disk::heap_map_rgibAlloc + i * disk::heap_map_offset_size, disk::heap_map_entry));
  }
  // Items lie between the page header and the page map, in order.
  bool ordered = map.items.front() >= page_header_size(index) && map.items.back() <= map.offset;
  for (size_t i = 0; ordered && i < count; ++i) ordered = map.items[i] <= map.items[i + 1];
  if (!ordered) throw database_corrupt("heap page map out of order");
  p.map = std::move(map);
  p.has_map = true;
  return p.map;
}

uint8_t heap_impl::compute_fill_level(size_t content_size) {
  const size_t page_size = max_page_size();
  const size_t free = page_size > content_size ? page_size - content_size : 0;
  // The level is the number of bounds above the free bytes: they decrease.
  return bounds_above(free);
}

bool heap_impl::has_room(uint64_t index, size_t size) {
  const page_map& map = get_page_map(index);
  const bool reuse = map.free_index() < map.count();
  if (!reuse && map.count() >= max_items_per_page) return false;
  const size_t grown = round_even(map.items.back() + size) + disk::heap_map_size(map.count() + (reuse ? 0 : 1));
  return grown <= max_page_size();
}

uint64_t heap_impl::find_page(size_t size) {
  const uint8_t most = highest_level_taking(size + disk::heap_map_offset_size);
  const uint64_t count = get_page_count();
  const uint64_t found = find_in_group(0, 0, std::min<uint64_t>(disk::heap_header_levels, count),
                                       header() + disk::heap_rgbFillLevel, most, size);
  if (found != npos) return found;
  // Beyond page 7 the levels are in the bitmap pages; the first page that takes the item in the
  // last group that has one is chosen, so the groups are searched from the last, and only the
  // groups before one without room are looked at.
  if (count <= disk::heap_first_bitmap_page) return append_page();
  for (uint64_t group = level_group(count - 1);; --group) {
    const uint64_t first = level_group_first(group);
    const std::vector<uint8_t>& bitmap = load_page(first).bytes;
    if (bitmap.empty()) throw database_corrupt("offset >= size()");
    if (bitmap.size() < disk::heap_bitmap_header_size) throw database_corrupt("sizeof(T) + offset >= size()");
    const uint64_t slots = std::min(disk::heap_bitmap_interval, count - first);
    const uint64_t index = find_in_group(group, first, slots, &bitmap[disk::heap_bitmap_rgbFillLevel], most, size);
    if (index != npos) return index;
    if (group == 1) return append_page();
  }
}

uint64_t heap_impl::find_in_group(uint64_t group, uint64_t first, uint64_t slots, const uint8_t* levels, uint8_t most,
                                  size_t size) {
  level_hints& hints = hints_of(group);
  uint64_t slot = hints[most];
  while (slot < slots && get_nibble(levels, slot) > most) ++slot;
  // No page before `slot` has level `most` or a lower one.
  hints[most] = static_cast<uint8_t>(slot);
  // has_room may load a page, which leaves the levels' bytes where they are.
  for (; slot < slots; ++slot) {
    if (get_nibble(levels, slot) <= most && has_room(first + slot, size)) return first + slot;
  }
  return npos;
}

uint64_t heap_impl::append_page() {
  const uint64_t index = get_page_count();
  // The page that was last now fills its block.
  load_page(index - 1).bytes.resize(max_page_size(), 0);
  const size_t header_size = page_header_size(index);
  page fresh;
  fresh.loaded = true;
  fresh.bytes.assign(header_size + disk::heap_map_size(0), 0);
  disk::store(fresh.bytes.data(), disk::heap_page_ibHnpm, header_size);
  disk::store(&fresh.bytes[header_size + disk::heap_map_rgibAlloc], disk::heap_map_entry, header_size);
  fresh.has_map = true;
  fresh.map.offset = static_cast<uint16_t>(header_size);
  fresh.map.items.assign(1, static_cast<uint16_t>(header_size));
  pages_.push_back(std::move(fresh));
  loaded_.push_back(index);
  resized_ = true;
  mark_dirty(index, 0, pages_.back().bytes.size());
  return index;
}

// Both run at every change of an item.
inline heap_impl::level_place heap_impl::find_fill_level(uint64_t page_index) {
  level_place place{0, disk::heap_rgbFillLevel, page_index};
  if (page_index >= disk::heap_header_levels) {
    place.holder = governing_bitmap_page(page_index);
    place.levels = disk::heap_bitmap_rgbFillLevel;
    place.slot = page_index - place.holder;
  }
  if (place.levels + place.slot / 2 >= load_page(place.holder).bytes.size()) {
    throw database_corrupt("sizeof(T) + offset >= size()");
  }
  return place;
}

inline void heap_impl::set_fill_level(const level_place& place, uint8_t level) {
  uint8_t* levels = &pages_[static_cast<size_t>(place.holder)].bytes[place.levels];
  if (get_nibble(levels, place.slot) > level) lower_level_hints(place, level);
  set_nibble(levels, place.slot, level);
  const size_t at = place.levels + static_cast<size_t>(place.slot / 2);
  mark_dirty(place.holder, at, at + 1);
}

void heap_impl::lower_level_hints(const level_place& place, uint8_t level) {
  level_hints& hints = hints_of(level_group(place.holder));
  for (size_t at = level; at < hints.size(); ++at) {
    if (hints[at] > place.slot) hints[at] = static_cast<uint8_t>(place.slot);
  }
}

void heap_impl::resize_item(uint64_t page_index, size_t index, size_t old_size, size_t new_size, bool reuse_freed,
                            const uint8_t* fill) {
  page& p = load_page(page_index);
  page_map& map = get_page_map(page_index);
  const bool adds = index == map.count();
  const size_t count = map.count() + (adds ? 1 : 0);
  const size_t old_end = map.items.back();
  const size_t new_end = old_end + new_size - old_size;
  const size_t map_offset = round_even(new_end);
  const size_t content_size = map_offset + disk::heap_map_size(count);
  if (content_size > max_page_size()) throw std::length_error("heap page content > page size");
  const level_place level = find_fill_level(page_index);

  const bool last = page_index + 1 == get_page_count();
  std::vector<uint8_t>& bytes = p.bytes;
  // A page that is not the last keeps whatever lies beyond its map: when its content shrinks,
  // the map it held before the change is written first, so that what remains of it there is
  // what remains when every map is written.
  if (p.map_stale && new_size < old_size && !last) store_page_map(p);
  const size_t start = adds ? old_end : map.items[index];
  // The item is the page's last, and what follows it is the page map, which is written anew
  // (store_page_map) before the bytes reach the node.
  const bool ends_items = start + old_size == old_end;
  bool filled = false;
  if (bytes.size() < content_size) {
    // A page that grows takes its largest size at once rather than by doubling: its items are
    // added one by one.
    if (bytes.capacity() < content_size) {
      std::vector<uint8_t> larger = take_block_buffer(max_page_size());
      larger.assign(bytes.begin(), bytes.end());
      bytes.swap(larger);
      give_back_block_buffer(std::move(larger));
    }
    if (fill != nullptr && ends_items) {
      // The item's bytes go in once, not zeroed first.
      bytes.resize(start);
      bytes.insert(bytes.end(), fill, fill + new_size);
      bytes.resize(content_size);
      filled = true;
    } else {
      bytes.resize(content_size, 0);
    }
  }
  if (adds) {
    if (map.items.size() == map.items.capacity()) map.items.reserve(std::max<size_t>(32, 2 * map.items.size()));
    map.items.push_back(static_cast<uint16_t>(old_end));
  } else if (reuse_freed) {
    --map.free_count;
  } else if (new_size == 0 && old_size != 0) {
    ++map.free_count;
  }
  if (!filled) {
    // The items after this one move with its end; the bytes it gains are zero.
    if (!ends_items) std::memmove(&bytes[start + new_size], &bytes[start + old_size], old_end - start - old_size);
    if (fill != nullptr) {
      std::memcpy(&bytes[start], fill, new_size);
    } else if (new_size > old_size) {
      std::memset(&bytes[start + old_size], 0, new_size - old_size);
    }
  }
  if (new_end != map_offset) bytes[new_end] = 0;
  for (size_t i = index + 1; i < map.items.size(); ++i) {
    map.items[i] = static_cast<uint16_t>(map.items[i] + new_size - old_size);
  }
  map.offset = static_cast<uint16_t>(map_offset);
  p.map_stale = true;
  // ibHnpm at the page's start, and everything from the item on: one range, as the page keeps.
  mark_dirty(page_index, 0, content_size);
  if (last) {
    // The last page's block ends with its content.
    if (bytes.size() != content_size) bytes.resize(content_size);
    resized_ = true;
  }
  set_fill_level(level, compute_fill_level(content_size));
}

// ---- Items ----

heap_impl::item_place heap_impl::locate(heap_id hid) {
  item_place place{get_heap_page(hid, format_version_), get_heap_index(hid), 0, 0};
  const page_map& map = get_page_map(place.page);
  if (place.index >= map.count()) throw database_corrupt("index > num_allocs");
  place.start = map.items[place.index];
  place.size = map.items[place.index + 1] - place.start;
  return place;
}

size_t heap_impl::size(heap_id hid) { return hid == 0 ? 0 : locate(hid).size; }

namespace {

void check_item_range(size_t buffer_size, size_t offset, size_t item_size) {
  if (buffer_size > item_size) throw std::length_error("buffer.size() > size()");
  if (offset > item_size) throw std::length_error("offset > size()");
  if (buffer_size + offset > item_size) throw std::length_error("size + offset > size()");
}

}  // namespace

size_t heap_impl::read(std::vector<uint8_t>& buffer, heap_id hid, size_t offset) {
  if (hid == 0) {
    check_item_range(buffer.size(), offset, 0);
    return 0;
  }
  const item_place place = locate(hid);
  check_item_range(buffer.size(), offset, place.size);
  if (buffer.empty()) return 0;
  std::memcpy(buffer.data(), &pages_[static_cast<size_t>(place.page)].bytes[place.start + offset], buffer.size());
  return buffer.size();
}

std::vector<uint8_t> heap_impl::read_item(heap_id hid) {
  if (hid == 0) return {};
  const item_place place = locate(hid);
  const uint8_t* at = pages_[static_cast<size_t>(place.page)].bytes.data() + place.start;
  return std::vector<uint8_t>(at, at + place.size);
}

size_t heap_impl::write(const std::vector<uint8_t>& buffer, heap_id hid, size_t offset) {
  if (hid == 0) {
    check_item_range(buffer.size(), offset, 0);
    return 0;
  }
  const item_place place = locate(hid);
  check_item_range(buffer.size(), offset, place.size);
  if (buffer.empty()) return 0;
  std::memcpy(&pages_[static_cast<size_t>(place.page)].bytes[place.start + offset], buffer.data(), buffer.size());
  mark_dirty(place.page, place.start + offset, place.start + offset + buffer.size());
  changed();
  return buffer.size();
}

heap_id heap_impl::allocate(size_t size) { return allocate(size, nullptr); }

heap_id heap_impl::allocate_item(const std::vector<uint8_t>& bytes) { return allocate(bytes.size(), bytes.data()); }

heap_id heap_impl::allocate(size_t size, const uint8_t* fill) {
  if (size > disk::heap_max_item_size) throw std::invalid_argument("size exceeding max heap allocation size");
  if (size == 0) return 0;
  const uint64_t page_index = find_page(size);
  const page_map& map = get_page_map(page_index);
  const size_t index = map.free_index();
  resize_item(page_index, index, 0, size, index < map.count(), fill);
  changed();
  return make_heap_id(page_index, index, format_version_);
}

heap_id heap_impl::re_allocate(heap_id hid, size_t size) { return re_allocate(hid, size, nullptr); }

heap_id heap_impl::re_allocate_item(heap_id hid, const std::vector<uint8_t>& bytes) {
  return re_allocate(hid, bytes.size(), bytes.data());
}

heap_id heap_impl::re_allocate(heap_id hid, size_t size, const uint8_t* fill) {
  if (size > disk::heap_max_item_size) throw std::invalid_argument("size exceeding max heap allocation size");
  const size_t old_size = heap_impl::size(hid);
  if (old_size == size) {
    if (fill != nullptr && size != 0) {
      const item_place place = locate(hid);
      std::memcpy(&pages_[static_cast<size_t>(place.page)].bytes[place.start], fill, size);
      mark_dirty(place.page, place.start, place.start + size);
      changed();
    }
    return hid;
  }
  if (size == 0) {
    free(hid);
    return 0;
  }
  if (old_size == 0) return allocate(size, fill);
  const item_place place = locate(hid);
  if (size > old_size) {
    const uint8_t level = compute_fill_level(get_page_map(place.page).content_size());
    if (!level_takes(level, size - old_size)) {
      // The item moves, taking its bytes along (or the ones it is given): it may land in its own
      // freed slot again.
      if (fill != nullptr) {
        free(hid);
        return allocate(size, fill);
      }
      const std::vector<uint8_t> bytes = read_item(hid);
      free(hid);
      const heap_id moved = allocate(size);
      write(bytes, moved, 0);
      return moved;
    }
  }
  resize_item(place.page, place.index, old_size, size, false, fill);
  changed();
  return hid;
}

void heap_impl::free(heap_id hid) {
  if (hid == 0) return;
  const item_place place = locate(hid);
  if (place.size == 0) return;
  resize_item(place.page, place.index, place.size, 0, false);
  changed();
}

// ---- Header ----

uint8_t heap_impl::get_client_signature() { return static_cast<uint8_t>(disk::load(header(), disk::heap_bClientSig)); }

heap_id heap_impl::get_root_id() { return static_cast<heap_id>(disk::load(header(), disk::heap_hidUserRoot)); }

void heap_impl::set_root_id(heap_id hid) {
  header();
  disk::store(pages_[0].bytes.data(), disk::heap_hidUserRoot, hid);
  mark_dirty(0, disk::heap_hidUserRoot.offset, disk::heap_hidUserRoot.offset + disk::heap_hidUserRoot.width);
  changed();
}

// ---- Streams ----

hnid_stream_device::hnid_stream_device(heap_id hid, const boost::shared_ptr<heap_impl>& heap)
    : hid_(hid), heap_(heap) {}

hnid_stream_device::hnid_stream_device(const node& subnode) : node_(subnode), is_subnode_(true) {}

hnid_stream_device::hnid_stream_device(std::vector<uint8_t> value)
    : held_(boost::make_shared<const std::vector<uint8_t>>(std::move(value))) {}

uint64_t hnid_stream_device::value_size() {
  if (text_unit_ != 0) {
    find_text_end();
    return *text_end_;
  }
  if (held_) return held_->size();
  return is_subnode_ ? node_->size() : heap_->size(hid_);
}

std::streamsize hnid_stream_device::append_to(std::vector<uint8_t>& out, std::streamsize n) {
  if (is_subnode_ && text_unit_ == 0) {
    const size_t got = node_->ensure_data_block()->append_to(out, static_cast<size_t>(n), node_position_);
    if (got == 0) return -1;
    node_position_ += got;
    return static_cast<std::streamsize>(got);
  }
  // A heap item or a held value is small: read through the room it takes.
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n));
  const std::streamsize got = read(reinterpret_cast<char*>(out.data() + at), n);
  out.resize(at + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
  return got;
}

std::streamsize hnid_stream_device::read_value(char* buffer, std::streamsize n) {
  if (is_subnode_) {
    const size_t got = node_->ensure_data_block()->read(buffer, static_cast<size_t>(n), node_position_);
    if (got == 0) return -1;
    node_position_ += got;
    return static_cast<std::streamsize>(got);
  }
  if (held_) {
    const uint64_t left = held_->size() > hid_position_ ? held_->size() - hid_position_ : 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), left));
    if (wanted == 0) return -1;
    std::memcpy(buffer, held_->data() + hid_position_, wanted);
    hid_position_ += wanted;
    return static_cast<std::streamsize>(wanted);
  }
  if (hid_ == 0) return -1;
  const uint64_t size = heap_->size(hid_);
  const uint64_t left = size > hid_position_ ? size - hid_position_ : 0;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), left));
  if (wanted == 0) return -1;
  std::vector<uint8_t> bytes(wanted);
  heap_->read(bytes, hid_, static_cast<size_t>(hid_position_));
  std::memcpy(buffer, bytes.data(), wanted);
  hid_position_ += wanted;
  return static_cast<std::streamsize>(wanted);
}

std::streamsize hnid_stream_device::read(char* buffer, std::streamsize n) {
  if (text_unit_ == 0) return read_value(buffer, n);
  const uint64_t start = position();
  if (text_end_) {
    if (start >= *text_end_) return -1;
    n = static_cast<std::streamsize>(std::min<uint64_t>(static_cast<uint64_t>(n), *text_end_ - start));
  }
  const std::streamsize got = read_value(buffer, n);
  if (got <= 0) {
    if (!text_end_) text_end_ = start;
    return -1;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  // The first unit that starts in this piece: a UTF-16 unit may have begun in the last one.
  for (uint64_t at = (text_unit_ - start % text_unit_) % text_unit_; at < static_cast<uint64_t>(got);
       at += text_unit_) {
    bool nul = bytes[at] == 0;
    if (nul && text_unit_ == 2) {
      if (at + 1 < static_cast<uint64_t>(got)) {
        nul = bytes[at + 1] == 0;
      } else {
        // The unit's second byte lies beyond this piece: the value is read one byte further, and
        // a value that ends there ends with the half unit.
        char next = 0;
        const std::streamsize more = read_value(&next, 1);
        nul = more <= 0 || next == 0;
        position() = start + static_cast<uint64_t>(got);
      }
    }
    if (nul) {
      text_end_ = start + at;
      position() = *text_end_;
      return at == 0 ? -1 : static_cast<std::streamsize>(at);
    }
  }
  return got;
}

void hnid_stream_device::find_text_end() {
  if (text_end_) return;
  const uint64_t kept = position();
  std::vector<char> piece(64 * 1024);
  while (read(piece.data(), static_cast<std::streamsize>(piece.size())) > 0) {
  }
  position() = kept;
}

std::streampos hnid_stream_device::seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
  uint64_t& at = position();
  // Back to the start, or where it stands: no need to know where the value ends.
  if (way == std::ios_base::beg && offset == 0) at = 0;
  if ((way == std::ios_base::beg || way == std::ios_base::cur) && offset == 0) {
    return static_cast<std::streamoff>(at);
  }
  const auto size = static_cast<boost::iostreams::stream_offset>(value_size());
  boost::iostreams::stream_offset target = offset;
  if (way == std::ios_base::cur) target += static_cast<boost::iostreams::stream_offset>(at);
  if (way == std::ios_base::end) target += size;
  at = static_cast<uint64_t>(std::clamp<boost::iostreams::stream_offset>(target, 0, size));
  return static_cast<std::streamoff>(at);
}

}  // namespace pstcore
