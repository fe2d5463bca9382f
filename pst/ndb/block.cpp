#include "pst/ndb/block.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <stdexcept>

#include "pst/ndb/block_format.h"
#include "pst/ndb/block_source.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/extended_block.h"

namespace pstcore {

namespace {

// Buffers of [small_buffer_min, small_buffer_size] bytes are made small_buffer_size large, those
// of (small_buffer_size, large_buffer_size] large_buffer_size large, and both are kept; smaller
// ones the allocator serves quickly, larger ones are rare.
constexpr size_t small_buffer_min = 1024;
constexpr size_t small_buffer_size = 4096;
constexpr size_t large_buffer_size = 8192;
// What one thread keeps at most of each size.
constexpr size_t kept_buffers_max = 32;

struct kept_buffers {
  std::vector<std::vector<uint8_t>> small;
  std::vector<std::vector<uint8_t>> large;
  // Of each size, the buffers this thread handed out and has not had back: it keeps no more
  // than that, so that the buffers of blocks read on one thread and let go on another (items
  // read ahead, released by the thread that prepared them) do not pile up where they are let go.
  size_t small_lent = 0;
  size_t large_lent = 0;
  // Whether this thread's store is gone: a block or heap that outlives it (one held by an object
  // of static duration, destroyed after the thread's own objects) frees its buffer instead.
  static thread_local bool gone;
  ~kept_buffers() { gone = true; }

  // The kept buffers of `size` bytes of room. REQUIRES: size is one of the two kept sizes.
  std::vector<std::vector<uint8_t>>& of_size(size_t size) { return size == small_buffer_size ? small : large; }
  size_t& lent_of_size(size_t size) { return size == small_buffer_size ? small_lent : large_lent; }
};

thread_local bool kept_buffers::gone = false;

// This thread's store; null once it is gone.
kept_buffers* thread_kept_buffers() {
  thread_local kept_buffers kept;
  return kept_buffers::gone ? nullptr : &kept;
}

// The room a buffer for `capacity` bytes is made with and kept by, or 0 for one that is not kept.
size_t kept_size(size_t capacity) {
  if (capacity < small_buffer_min || capacity > large_buffer_size) return 0;
  return capacity <= small_buffer_size ? small_buffer_size : large_buffer_size;
}

}  // namespace

namespace {

// A kept buffer with room for `capacity` bytes, holding what it held when it was given back, or a
// new empty one.
std::vector<uint8_t> take_kept_buffer(size_t capacity) {
  std::vector<uint8_t> buffer;
  const size_t size = kept_size(capacity);
  if (size == 0) {
    buffer.reserve(capacity);
    return buffer;
  }
  kept_buffers* store = thread_kept_buffers();
  if (store != nullptr) {
    std::vector<std::vector<uint8_t>>& kept = store->of_size(size);
    // The room to keep buffers in is taken here, where an allocation may fail, so that giving a
    // buffer back never allocates (it runs in destructors).
    if (kept.capacity() < kept_buffers_max) kept.reserve(kept_buffers_max);
    ++store->lent_of_size(size);
    if (!kept.empty()) {
      buffer = std::move(kept.back());
      kept.pop_back();
      return buffer;
    }
  }
  buffer.reserve(size);
  return buffer;
}

}  // namespace

std::vector<uint8_t> take_block_buffer(size_t capacity) {
  std::vector<uint8_t> buffer = take_kept_buffer(capacity);
  buffer.clear();
  return buffer;
}

std::vector<uint8_t> take_block_buffer_to_fill(size_t size) {
  std::vector<uint8_t> buffer = take_kept_buffer(size);
  // Only bytes past those it held are cleared.
  buffer.resize(size);
  return buffer;
}

void give_back_block_buffer(std::vector<uint8_t>&& buffer) noexcept {
  const size_t size = buffer.capacity();
  if (size != small_buffer_size && size != large_buffer_size) return;
  kept_buffers* store = thread_kept_buffers();
  if (store == nullptr) return;
  size_t& lent = store->lent_of_size(size);
  if (lent == 0) return;
  --lent;
  std::vector<std::vector<uint8_t>>& kept = store->of_size(size);
  // Only into the room taken when the buffer was lent: a buffer that finds none is freed.
  if (kept.size() >= kept_buffers_max || kept.size() >= kept.capacity()) return;
  // Its bytes are kept as they are: a buffer taken to be filled needs none of them cleared.
  kept.push_back(std::move(buffer));
}

size_t kept_block_buffers() {
  kept_buffers* store = thread_kept_buffers();
  return store == nullptr ? 0 : store->small.size() + store->large.size();
}

block::block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info)
    : stored_size_(info.stored_size), bid_(info.bid), prior_bid_(info.bid), offset_(info.offset), db_(db) {}

block::block(const boost::shared_ptr<block_source>& db, block_id prior_id) : prior_bid_(prior_id), db_(db) {}

void block::mark_modified() {
  if (modified_) return;
  const block_id fresh = get_db()->alloc_bid(is_internal());
  if (bid_ != 0) prior_bid_ = bid_;
  bid_ = fresh;
  offset_ = 0;
  stored_size_ = 0;
  modified_ = true;
}

void block::renew_id() {
  if (!modified_ || bid_ == 0 || offset_ != 0) return;
  const block_id fresh = get_db()->alloc_bid(is_internal());
  // No other id was taken since this block's: it is as recent as a new one, and stays.
  if (fresh / bid_step != bid_ / bid_step + 1) bid_ = fresh;
}

void block::set_location(uint64_t offset, uint16_t stored_size) {
  offset_ = offset;
  stored_size_ = stored_size;
}

void block::mark_saved() {
  prior_bid_ = bid_;
  modified_ = false;
}

block::save_state block::get_save_state() const { return {offset_, stored_size_, prior_bid_, modified_}; }

void block::restore_save_state(const save_state& state) {
  offset_ = state.offset;
  stored_size_ = state.stored_size;
  prior_bid_ = state.prior_bid;
  modified_ = state.modified;
}

namespace {

// How many of `size` bytes from `offset` lie within data of `total` bytes.
size_t bytes_within(uint64_t total, size_t size, uint64_t offset) {
  if (offset >= total) return 0;
  return static_cast<size_t>(std::min<uint64_t>(size, total - offset));
}

}  // namespace

external_block::external_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                               uint64_t max_size, std::vector<uint8_t> image)
    : data_block(db, info), total_size_(info.inflated_size), max_size_(max_size), data_(std::move(image)) {}

external_block::external_block(const boost::shared_ptr<block_source>& db, uint64_t size, uint64_t max_size)
    : data_block(db, block_id{0}),
      total_size_(size),
      max_size_(max_size),
      data_(take_block_buffer(static_cast<size_t>(size))) {
  data_.resize(static_cast<size_t>(size), 0);
  mark_modified();
}

external_block::external_block(const boost::shared_ptr<block_source>& db, const uint8_t* bytes, size_t size,
                               uint64_t max_size)
    : data_block(db, block_id{0}), total_size_(size), max_size_(max_size), data_(take_block_buffer(size)) {
  data_.assign(bytes, bytes + size);
  mark_modified();
}

external_block::external_block(copy_tag, const external_block& source)
    : data_block(source.get_db(), source.get_prior_id()),
      total_size_(source.total_size_),
      max_size_(source.max_size_),
      data_(take_block_buffer(static_cast<size_t>(source.total_size_))) {
  data_.assign(source.data_.begin(), source.data_.begin() + static_cast<ptrdiff_t>(source.total_size_));
}

external_block::~external_block() { give_back_block_buffer(std::move(data_)); }

size_t external_block::read(void* buffer, size_t size, uint64_t offset) {
  const size_t n = bytes_within(total_size_, size, offset);
  if (n > 0) std::memcpy(buffer, data_.data() + offset, n);
  return n;
}

size_t external_block::append_to(std::vector<uint8_t>& out, size_t size, uint64_t offset) {
  const size_t n = bytes_within(total_size_, size, offset);
  if (n > 0) out.insert(out.end(), data_.data() + offset, data_.data() + offset + n);
  return n;
}

size_t external_block::write(const void* buffer, size_t size, uint64_t offset,
                             boost::shared_ptr<data_block>& replacement) {
  if (is_shared())
    return boost::make_shared<external_block>(copy_tag{}, *this)->write(buffer, size, offset, replacement);
  boost::shared_ptr<external_block> self = shared_from_this();
  mark_modified();
  const size_t n = bytes_within(total_size_, size, offset);
  if (n > 0) std::memcpy(data_.data() + offset, buffer, n);
  replacement = self;
  return n;
}

uint64_t external_block::resize(uint64_t size, boost::shared_ptr<data_block>& replacement, bool collapse) {
  if (size > disk::max_data_tree_size) throw can_not_resize("size > max_size");
  if (is_shared()) return boost::make_shared<external_block>(copy_tag{}, *this)->resize(size, replacement, collapse);
  boost::shared_ptr<external_block> self = shared_from_this();
  mark_modified();
  // A block read from the file holds its whole image; what follows the data is not data, and
  // must not reappear as the new bytes of a longer block.
  data_.resize(total_size_);
  const auto kept = static_cast<size_t>(std::min(size, max_size_));
  const auto kept_max = static_cast<size_t>(max_size_);
  if (data_.capacity() < kept) {
    // Room for twice the size at least, as the vector itself would grow.
    std::vector<uint8_t> larger = take_block_buffer(std::max(kept, std::min(2 * data_.size(), kept_max)));
    larger.assign(data_.begin(), data_.end());
    data_.swap(larger);
    give_back_block_buffer(std::move(larger));
  }
  data_.resize(kept, 0);
  total_size_ = data_.size();
  if (size <= max_size_) {
    replacement = self;
    return size;
  }
  // The data no longer fits one block: the block becomes the first child of an XBLOCK.
  boost::shared_ptr<block_source> db = get_db();
  boost::shared_ptr<extended_block> parent = db->create_extended_block(db, self);
  self.reset();
  return parent->resize(size, replacement, true);
}

boost::shared_ptr<external_block> external_block::get_page(uint64_t index) {
  if (index > 0) throw std::out_of_range("index > 0");
  return shared_from_this();
}

}  // namespace pstcore
