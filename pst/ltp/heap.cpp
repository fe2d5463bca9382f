#include "pst/ltp/heap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pst/ndb/block.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

namespace {

// The largest item number a HID can carry: its 11 index bits count from 1.
constexpr size_t max_items_per_page = disk::hid_index_mask;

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
    size_t empty = 0, first = count();
    for (size_t i = 0; i < count(); ++i) {
      if (items[i] != items[i + 1]) continue;
      if (empty++ == 0) first = i;
    }
    return empty != 0 && empty <= free_count ? first : count();
  }
};

struct heap_impl::item_place {
  uint64_t page;
  size_t index;
  page_map map;
  size_t start;
  size_t size;
};

heap_impl::heap_impl(const node& n) : node_(n), format_version_(n->get_db()->get_format_version()) {}

boost::shared_ptr<heap_impl> make_property_heap(const node& n, uint8_t client_signature) {
  boost::shared_ptr<heap_impl> heap(new heap_impl(copy_node(n)));
  if (heap->node_->get_data_id() == 0) {
    heap->create(client_signature);
  } else {
    heap->open(client_signature);
  }
  return heap;
}

boost::shared_ptr<heap_impl> make_heap(const node& n) {
  boost::shared_ptr<heap_impl> heap(new heap_impl(n));
  heap->open(0);
  return heap;
}

boost::shared_ptr<heap_impl> make_heap(const node& n, uint8_t client_signature) {
  boost::shared_ptr<heap_impl> heap(new heap_impl(n));
  heap->open(client_signature);
  return heap;
}

std::vector<uint8_t> heap_impl::read_header() {
  std::vector<uint8_t> header(disk::heap_header_size);
  read_fixed(header, 0);
  return header;
}

void heap_impl::open(uint8_t client_signature) {
  const std::vector<uint8_t> header = read_header();
  const auto signature = static_cast<uint32_t>(disk::load(header.data(), disk::heap_bSig));
  if (signature != disk::heap_signature) {
    throw sig_mismatch("invalid heap_sig", 0, node_->get_id(), signature, disk::heap_signature);
  }
  const auto client = static_cast<uint32_t>(disk::load(header.data(), disk::heap_bClientSig));
  if (client_signature != 0 && client != client_signature) {
    throw sig_mismatch("invalid client_sig", 0, node_->get_id(), client, client_signature);
  }
}

void heap_impl::create(uint8_t client_signature) {
  std::vector<uint8_t> bytes(disk::heap_header_size + disk::heap_map_size(0));
  disk::store(bytes.data(), disk::heap_ibHnpm, disk::heap_header_size);
  disk::store(bytes.data(), disk::heap_bSig, disk::heap_signature);
  disk::store(bytes.data(), disk::heap_bClientSig, client_signature);
  disk::store(&bytes[disk::heap_header_size + disk::heap_map_rgibAlloc], disk::heap_map_entry, disk::heap_header_size);
  node_->resize(bytes.size());
  node_->write(bytes, 0);
}

// ---- Pages ----

size_t heap_impl::max_page_size() {
  if (page_size_ == 0) page_size_ = static_cast<size_t>(node_->ensure_data_block()->get_page(0)->get_max_size());
  return page_size_;
}

uint64_t heap_impl::get_page_count() { return node_->ensure_data_block()->get_page_count(); }

size_t heap_impl::get_page_size(uint64_t page) {
  return static_cast<size_t>(node_->ensure_data_block()->get_page(page)->get_total_size());
}

size_t heap_impl::read_page(std::vector<uint8_t>& buffer, uint64_t page, size_t offset) {
  const boost::shared_ptr<external_block> block = node_->ensure_data_block()->get_page(page);
  if (offset >= block->get_total_size()) throw std::out_of_range("offset >= size()");
  return block->read(buffer.data(), buffer.size(), offset);
}

void heap_impl::read_fixed(std::vector<uint8_t>& buffer, uint64_t page) {
  const boost::shared_ptr<external_block> block = node_->ensure_data_block()->get_page(page);
  if (block->get_total_size() == 0) throw std::out_of_range("offset >= size()");
  if (buffer.size() > block->get_total_size()) throw std::out_of_range("sizeof(T) + offset >= size()");
  block->read(buffer.data(), buffer.size(), 0);
}

void heap_impl::write_page(const std::vector<uint8_t>& buffer, uint64_t page, size_t offset) {
  if (buffer.empty()) return;
  const uint64_t at = page * max_page_size() + offset;
  if (at >= node_->size()) throw std::out_of_range("offset >= size()");
  node_->write(buffer, at);
}

uint16_t heap_impl::read_page_map_offset(uint64_t page) {
  std::vector<uint8_t> bytes(disk::heap_page_ibHnpm.width);
  read_fixed(bytes, page);
  return static_cast<uint16_t>(disk::load(bytes.data(), disk::heap_page_ibHnpm));
}

heap_impl::page_map heap_impl::get_page_map(uint64_t page) {
  page_map map;
  map.offset = read_page_map_offset(page);
  const size_t page_size = get_page_size(page);
  if (map.offset > page_size) throw std::length_error("page_map_offset > node size");
  if (page_size - map.offset < disk::heap_map_rgibAlloc) {
    throw std::length_error("buffer.size() < offsetof(disk::heap_page_map, allocs)");
  }
  std::vector<uint8_t> bytes(page_size - map.offset);
  read_page(bytes, page, map.offset);
  const auto count = static_cast<size_t>(disk::load(bytes.data(), disk::heap_map_cAlloc));
  map.free_count = static_cast<uint16_t>(disk::load(bytes.data(), disk::heap_map_cFree));
  if (disk::heap_map_size(count) > bytes.size()) throw database_corrupt("heap page map runs past its page");
  map.items.resize(count + 1);
  for (size_t i = 0; i <= count; ++i) {
    map.items[i] = static_cast<uint16_t>(
        disk::load(&bytes[disk::heap_map_rgibAlloc + i * disk::heap_map_offset_size], disk::heap_map_entry));
  }
  // Items lie between the page header and the page map, in order.
  bool ordered = map.items.front() >= page_header_size(page) && map.items.back() <= map.offset;
  for (size_t i = 0; ordered && i < count; ++i) ordered = map.items[i] <= map.items[i + 1];
  if (!ordered) throw database_corrupt("heap page map out of order");
  return map;
}

uint8_t heap_impl::compute_fill_level(size_t content_size) {
  const size_t page_size = max_page_size();
  const size_t free = page_size > content_size ? page_size - content_size : 0;
  uint8_t level = 0;
  while (level < disk::heap_fill_level_count - 1 && free < disk::heap_fill_bound[level]) ++level;
  return level;
}

bool heap_impl::has_room(uint64_t page, size_t size) {
  const page_map map = get_page_map(page);
  const bool reuse = map.free_index() < map.count();
  if (!reuse && map.count() >= max_items_per_page) return false;
  const size_t grown = round_even(map.items.back() + size) + disk::heap_map_size(map.count() + (reuse ? 0 : 1));
  return grown <= max_page_size();
}

uint64_t heap_impl::find_page(size_t size) {
  const size_t needed = size + disk::heap_map_offset_size;
  const uint64_t count = get_page_count();
  const std::vector<uint8_t> header = read_header();
  for (uint64_t page = 0; page < std::min<uint64_t>(disk::heap_header_levels, count); ++page) {
    if (level_takes(get_nibble(&header[disk::heap_rgbFillLevel], page), needed) && has_room(page, size)) return page;
  }
  // Beyond page 7 the levels are in the bitmap pages; the first page that takes the item in the
  // last group that has one is chosen.
  uint64_t found = count;
  std::vector<uint8_t> bitmap(disk::heap_bitmap_header_size);
  for (uint64_t first = disk::heap_first_bitmap_page; first < count; first += disk::heap_bitmap_interval) {
    read_fixed(bitmap, first);
    const uint64_t end = std::min(first + disk::heap_bitmap_interval, count);
    for (uint64_t page = first; page < end; ++page) {
      if (level_takes(get_nibble(&bitmap[disk::heap_bitmap_rgbFillLevel], page - first), needed) &&
          has_room(page, size)) {
        found = page;
        break;
      }
    }
  }
  return found < count ? found : append_page();
}

uint64_t heap_impl::append_page() {
  const uint64_t page = get_page_count();
  const size_t header_size = page_header_size(page);
  std::vector<uint8_t> bytes(header_size + disk::heap_map_size(0));
  disk::store(bytes.data(), disk::heap_page_ibHnpm, header_size);
  disk::store(&bytes[header_size + disk::heap_map_rgibAlloc], disk::heap_map_entry, header_size);
  node_->resize(page * max_page_size() + bytes.size());
  write_page(bytes, page, 0);
  return page;
}

void heap_impl::update_fill_level(uint64_t page, size_t content_size) {
  const uint8_t level = compute_fill_level(content_size);
  if (page < disk::heap_header_levels) {
    std::vector<uint8_t> header = read_header();
    set_nibble(&header[disk::heap_rgbFillLevel], page, level);
    write_page(header, 0, 0);
    return;
  }
  const uint64_t bitmap_page = governing_bitmap_page(page);
  std::vector<uint8_t> bitmap(disk::heap_bitmap_header_size);
  read_fixed(bitmap, bitmap_page);
  set_nibble(&bitmap[disk::heap_bitmap_rgbFillLevel], page - bitmap_page, level);
  write_page(bitmap, bitmap_page, 0);
}

void heap_impl::rebuild_page(uint64_t page, page_map& map, size_t index, size_t old_size, size_t new_size) {
  std::vector<uint8_t> old_bytes(map.offset);
  read_page(old_bytes, page, 0);
  const size_t start = map.items[index];
  const size_t old_end = map.items.back();
  for (size_t i = index + 1; i < map.items.size(); ++i) {
    map.items[i] = static_cast<uint16_t>(map.items[i] + new_size - old_size);
  }
  const size_t map_offset = round_even(map.items.back());
  const size_t content_size = map_offset + map.byte_size();
  if (content_size > max_page_size()) throw std::length_error("heap page content > page size");

  std::vector<uint8_t> bytes(content_size);
  const size_t header_size = page_header_size(page);
  std::memcpy(bytes.data(), old_bytes.data(), header_size);
  disk::store(bytes.data(), disk::heap_page_ibHnpm, map_offset);
  const uint8_t level = compute_fill_level(content_size);
  if (page == 0) {
    set_nibble(&bytes[disk::heap_rgbFillLevel], 0, level);
  } else if (is_bitmap_page(page)) {
    set_nibble(&bytes[disk::heap_bitmap_rgbFillLevel], 0, level);
  } else {
    update_fill_level(page, content_size);
  }
  const size_t kept = start + std::min(old_size, new_size);
  std::memcpy(bytes.data() + map.items.front(), old_bytes.data() + map.items.front(), kept - map.items.front());
  std::memcpy(bytes.data() + start + new_size, old_bytes.data() + start + old_size, old_end - start - old_size);
  uint8_t* out = &bytes[map_offset];
  disk::store(out, disk::heap_map_cAlloc, map.count());
  disk::store(out, disk::heap_map_cFree, map.free_count);
  for (size_t i = 0; i < map.items.size(); ++i) {
    disk::store(out + disk::heap_map_rgibAlloc + i * disk::heap_map_offset_size, disk::heap_map_entry, map.items[i]);
  }
  map.offset = static_cast<uint16_t>(map_offset);
  if (page + 1 == get_page_count()) node_->resize(page * max_page_size() + content_size);
  write_page(bytes, page, 0);
}

// ---- Items ----

heap_impl::item_place heap_impl::locate(heap_id hid) {
  item_place place{get_heap_page(hid, format_version_), get_heap_index(hid), {}, 0, 0};
  place.map = get_page_map(place.page);
  if (place.index >= place.map.count()) throw std::length_error("index > num_allocs");
  place.start = place.map.items[place.index];
  place.size = place.map.items[place.index + 1] - place.start;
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
  return read_page(buffer, place.page, place.start + offset);
}

std::vector<uint8_t> heap_impl::read_item(heap_id hid) {
  if (hid == 0) return {};
  const item_place place = locate(hid);
  std::vector<uint8_t> bytes(place.size);
  if (!bytes.empty()) read_page(bytes, place.page, place.start);
  return bytes;
}

size_t heap_impl::write(const std::vector<uint8_t>& buffer, heap_id hid, size_t offset) {
  if (hid == 0) {
    check_item_range(buffer.size(), offset, 0);
    return 0;
  }
  const item_place place = locate(hid);
  check_item_range(buffer.size(), offset, place.size);
  write_page(buffer, place.page, place.start + offset);
  return buffer.size();
}

heap_id heap_impl::allocate(size_t size) {
  if (size > disk::heap_max_item_size) throw std::invalid_argument("size exceeding max heap allocation size");
  if (size == 0) return 0;
  const uint64_t page = find_page(size);
  page_map map = get_page_map(page);
  size_t index = map.free_index();
  if (index < map.count()) {
    --map.free_count;
  } else {
    map.items.push_back(map.items.back());
  }
  rebuild_page(page, map, index, 0, size);
  return make_heap_id(page, index, format_version_);
}

heap_id heap_impl::re_allocate(heap_id hid, size_t size) {
  if (size > disk::heap_max_item_size) throw std::invalid_argument("size exceeding max heap allocation size");
  const size_t old_size = heap_impl::size(hid);
  if (old_size == size) return hid;
  if (size == 0) {
    free(hid);
    return 0;
  }
  if (old_size == 0) return allocate(size);
  item_place place = locate(hid);
  if (size > old_size) {
    const uint8_t level = compute_fill_level(place.map.content_size());
    if (!level_takes(level, size - old_size)) {
      // The item moves, taking its bytes along: it may land in its own freed slot again.
      std::vector<uint8_t> bytes(old_size);
      read_page(bytes, place.page, place.start);
      free(hid);
      const heap_id moved = allocate(size);
      write(bytes, moved, 0);
      return moved;
    }
  }
  rebuild_page(place.page, place.map, place.index, old_size, size);
  return hid;
}

void heap_impl::free(heap_id hid) {
  if (hid == 0) return;
  item_place place = locate(hid);
  if (place.size == 0) return;
  ++place.map.free_count;
  rebuild_page(place.page, place.map, place.index, place.size, 0);
}

// ---- Header ----

uint8_t heap_impl::get_client_signature() {
  return static_cast<uint8_t>(disk::load(read_header().data(), disk::heap_bClientSig));
}

heap_id heap_impl::get_root_id() {
  return static_cast<heap_id>(disk::load(read_header().data(), disk::heap_hidUserRoot));
}

void heap_impl::set_root_id(heap_id hid) {
  std::vector<uint8_t> header = read_header();
  disk::store(header.data(), disk::heap_hidUserRoot, hid);
  write_page(header, 0, 0);
}

// ---- Streams ----

hnid_stream_device::hnid_stream_device(heap_id hid, const boost::shared_ptr<heap_impl>& heap)
    : hid_(hid), heap_(heap) {}

hnid_stream_device::hnid_stream_device(const node& subnode) : node_(subnode), is_subnode_(true) {}

uint64_t hnid_stream_device::value_size() { return is_subnode_ ? node_->size() : heap_->size(hid_); }

std::streamsize hnid_stream_device::read(char* buffer, std::streamsize n) {
  if (is_subnode_) {
    const size_t got = node_->ensure_data_block()->read(buffer, static_cast<size_t>(n), node_position_);
    if (got == 0) return -1;
    node_position_ += got;
    return static_cast<std::streamsize>(got);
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

std::streampos hnid_stream_device::seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
  const auto size = static_cast<boost::iostreams::stream_offset>(value_size());
  uint64_t& position = is_subnode_ ? node_position_ : hid_position_;
  boost::iostreams::stream_offset target = offset;
  if (way == std::ios_base::cur) target += static_cast<boost::iostreams::stream_offset>(position);
  if (way == std::ios_base::end) target += size;
  position = static_cast<uint64_t>(std::clamp<boost::iostreams::stream_offset>(target, 0, size));
  return static_cast<std::streamoff>(position);
}

}  // namespace pstcore
