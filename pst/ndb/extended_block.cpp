/*
 * Implements a data tree node that presents the bytes of its child blocks as one run, one or two
 * levels above the data blocks. Children are loaded on first use: changes and get_child_block keep
 * them in m_child_blocks, while plain reads hold just the latest one in last_read_. A shared block
 * is copied before a change, and the caller goes on with the pointer it receives in replacement.
 * The size is set by resize, and write stays within it. let_go_saved_children drops children that
 * can be read again.
 */
#include "pst/ndb/extended_block.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <stdexcept>

#include "pst/ndb/block_format.h"
#include "pst/ndb/block_source.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

// A block as stored on disk: the children stay null until used. bids_ has to be initialized before
// m_child_blocks, which takes its size from it, since the parameter has been moved from by then.
extended_block::extended_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                               const extended_block_geometry& geometry, uint64_t total_size, std::vector<block_id> bids)
    : data_block(db, info),
      geometry_(geometry),
      total_size_(total_size),
      bids_(std::move(bids)),
      m_child_blocks(bids_.size()) {}

extended_block::extended_block(const boost::shared_ptr<block_source>& db, const extended_block_geometry& geometry,
                               uint64_t total_size, std::vector<boost::shared_ptr<data_block>> children)
    : data_block(db, block_id{0}),
      geometry_(geometry),
      total_size_(total_size),
      bids_(children.size(), 0),
      m_child_blocks(std::move(children)) {
  mark_modified();
}

extended_block::extended_block(const boost::shared_ptr<block_source>& db, const extended_block_geometry& geometry,
                               uint64_t total_size, std::vector<block_id> child_ids)
    : data_block(db, block_id{0}),
      geometry_(geometry),
      total_size_(total_size),
      bids_(std::move(child_ids)),
      m_child_blocks(bids_.size()) {
  mark_modified();
}

// The copy shares its children with the source instead of duplicating them. An extended child
// marked as shared copies itself before a write or resize, so a change through one tree does not
// show in the other.
extended_block::extended_block(copy_tag, const extended_block& source)
    : data_block(source.get_db(), source.get_prior_id()),
      geometry_(source.geometry_),
      total_size_(source.total_size_),
      bids_(source.bids_),
      m_child_blocks(source.m_child_blocks) {
  // Both blocks hold the children now.
  for (const boost::shared_ptr<data_block>& child : m_child_blocks)
    if (child) child->mark_shared();
}

boost::shared_ptr<data_block> extended_block::get_child_block(size_t index) {
  if (index >= m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  boost::shared_ptr<data_block>& child = m_child_blocks[index];
  if (child) return child;
  if (last_read_ && last_read_index_ == index) {
    child = std::move(last_read_);
  } else {
    child = read_child_block(index);
  }
  return child;
}

boost::shared_ptr<data_block> extended_block::read_child_block(size_t index) const {
  if (index >= m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  boost::shared_ptr<block_source> db = get_db();
  boost::shared_ptr<data_block> loaded;
  // An id of 0 stands for a child without a stored block, such as a slot added by resize: a new
  // one is created below.
  if (bids_[index] != 0) {
    loaded = db->read_data_block_by_id(db, bids_[index]);
    const auto* as_extended = dynamic_cast<const extended_block*>(loaded.get());
    // Level 1 takes data blocks and level 2 takes level 1 blocks. A damaged file whose XXBLOCK
    // names itself is therefore refused rather than followed without end.
    const bool fits = geometry_.level == 1 ? !loaded->is_internal() : as_extended && as_extended->get_level() == 1;
    if (!fits) throw unexpected_block("child block level mismatch");
  } else if (geometry_.level == 1) {
    loaded = db->create_external_block(db, geometry_.child_max_size);
  } else {
    loaded = db->create_extended_block_for_size(db, geometry_.child_max_size);
  }
  return loaded;
}

boost::shared_ptr<data_block> extended_block::get_loaded_child(size_t index) const { return m_child_blocks[index]; }

void extended_block::let_go_saved_children() {
  boost::shared_ptr<block_source> db;
  for (size_t i = 0; i < m_child_blocks.size(); ++i) {
    boost::shared_ptr<data_block>& child = m_child_blocks[i];
    // A child is dropped only when it can be fetched again: it is unchanged, has an address, and
    // bids_ holds the id to read it by.
    if (!child || child->is_modified() || child->get_address() == 0 || child->get_id() != bids_[i]) continue;
    // A child that waits in a pending queue is read back from there, as this same object, until
    // it is written: that holder does not keep it here.
    const long others = child.use_count() - 1;
    if (others > 1) continue;
    if (others == 1) {
      if (!db) db = get_db();
      if (!db->holds_pending(*child)) continue;
    }
    if (child->is_internal()) {
      // An XBLOCK under an XXBLOCK: its own saved children first; it stays while any is held.
      boost::static_pointer_cast<extended_block>(child)->let_go_saved_children();
      continue;
    }
    child.reset();
  }
}

// Walks the children that cover the range, lets take fetch from them and returns the bytes
// obtained. With children of 100 bytes and a total of 250, a read of 100 at 180 is cut to 70: 20
// from child 1 at 80, then 50 from child 2 at 0.
template <class Take>
size_t extended_block::read_through(size_t size, uint64_t offset, Take take) {
  if (offset >= total_size_) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, total_size_ - offset));
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const size_t i = static_cast<size_t>(at / geometry_.child_max_size);
    const boost::shared_ptr<data_block> child = child_for_reading(i);
    const size_t got = take(*child, n - done, at - i * geometry_.child_max_size);
    if (got == 0) break;  // a short child before the last: the data ends here
    done += got;
  }
  return done;
}

size_t extended_block::read(void* buffer, size_t size, uint64_t offset) {
  auto* next = static_cast<uint8_t*>(buffer);
  return read_through(size, offset, [&next](data_block& child, size_t wanted, uint64_t at) {
    const size_t got = child.read(next, wanted, at);
    next += got;
    return got;
  });
}

size_t extended_block::append_to(std::vector<uint8_t>& out, size_t size, uint64_t offset) {
  return read_through(size, offset,
                      [&out](data_block& child, size_t wanted, uint64_t at) { return child.append_to(out, wanted, at); });
}

// Overwrites bytes within the current size and returns how many. It does not grow the block, so at
// or past the end it writes 0.
size_t extended_block::write(const void* buffer, size_t size, uint64_t offset,
                             boost::shared_ptr<data_block>& replacement) {
  if (is_shared())
    return boost::make_shared<extended_block>(copy_tag{}, *this)->write(buffer, size, offset, replacement);
  boost::shared_ptr<extended_block> self = shared_from_this();
  mark_modified();
  const size_t n = offset >= total_size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(size, total_size_ - offset));
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const size_t i = static_cast<size_t>(at / geometry_.child_max_size);
    load_child(i);
    // The child's own slot is its replacement pointer, so a shared child that copies itself leaves
    // the copy in this tree.
    const size_t put =
        m_child_blocks[i]->write(in + done, n - done, at - i * geometry_.child_max_size, m_child_blocks[i]);
    if (put == 0) break;
    done += put;
  }
  replacement = self;
  return done;
}

// Grows or shrinks the tree and hands the resulting root to replacement. With children of 100
// bytes, going from 150 to 250 needs (250 + 99) / 100 = 3 children: child 1 is filled up to 100
// and child 2 gets 250 - 200 = 50.
uint64_t extended_block::resize(uint64_t size, boost::shared_ptr<data_block>& replacement, bool collapse) {
  // Refused before anything changes: lcbTotal could not record the size.
  if (size > disk::max_data_tree_size) throw can_not_resize("size > max_size");
  // Copied before a collapse too: the first child that a collapse hands out is shared with
  // whoever else holds this block.
  if (is_shared()) return boost::make_shared<extended_block>(copy_tag{}, *this)->resize(size, replacement, collapse);
  // replacement may be the last pointer to this block, and a collapse overwrites it; self keeps
  // the block alive until the method is done with it.
  boost::shared_ptr<extended_block> self = shared_from_this();
  const uint64_t child_max = geometry_.child_max_size;
  size_t n = static_cast<size_t>(std::min<uint64_t>((size + child_max - 1) / child_max, geometry_.max_blocks));
  if (n <= 1 && collapse) {
    // The tree loses this level: the caller's pointer receives the first child.
    load_child(0);
    return m_child_blocks[0]->resize(size, replacement, true);
  }
  n = std::max<size_t>(n, 1);  // without collapse, an extended block keeps one child
  mark_modified();
  // Left in place, it could return the old bytes of a dropped child once a later growth brings its
  // index back.
  last_read_.reset();
  const size_t old_count = m_child_blocks.size();
  bids_.resize(n, 0);
  m_child_blocks.resize(n);
  if (old_count < n && old_count > 0) {
    load_child(old_count - 1);
    m_child_blocks[old_count - 1]->resize(child_max, m_child_blocks[old_count - 1], true);
  }
  // The children in between are made full-size when first used. The children of an XXBLOCK
  // stay XBLOCKs.
  load_child(n - 1);
  m_child_blocks[n - 1]->resize(size - child_max * (n - 1), m_child_blocks[n - 1], geometry_.level < 2);
  if (get_max_size() >= size) {
    total_size_ = size;
    replacement = self;
    return size;
  }
  total_size_ = get_max_size();
  if (geometry_.level >= 2) throw can_not_resize("size > max_size");
  // The data no longer fits this XBLOCK: it becomes the first child of an XXBLOCK.
  boost::shared_ptr<block_source> db = get_db();
  boost::shared_ptr<extended_block> parent = db->create_extended_block_level2(db, self);
  self.reset();
  return parent->resize(size, replacement, true);
}

// Rounds up: with 800-byte children of 8 pages a page has 100 bytes, and 250 bytes make 3 pages.
uint64_t extended_block::get_page_count() {
  const uint64_t page_size = geometry_.child_max_size / geometry_.child_max_blocks;
  return (total_size_ + page_size - 1) / page_size;
}

// With 8 pages to a child, index 19 is page 3 of child 2. The child stays loaded in its slot.
boost::shared_ptr<external_block> extended_block::get_page(uint64_t index) {
  const uint64_t per_child = geometry_.child_max_blocks;
  return get_child_block(static_cast<size_t>(index / per_child))->get_page(index % per_child);
}

boost::shared_ptr<external_block> extended_block::read_page(uint64_t index) {
  const uint64_t per_child = geometry_.child_max_blocks;
  const auto i = static_cast<size_t>(index / per_child);
  if (i >= m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  return child_for_reading(i)->read_page(index % per_child);
}

boost::shared_ptr<data_block> extended_block::child_for_reading(size_t index) {
  // A child in its slot comes first, as it may hold changes not yet written.
  if (const boost::shared_ptr<data_block>& loaded = m_child_blocks[index]) return loaded;
  if (!last_read_ || last_read_index_ != index) {
    last_read_.reset();
    last_read_ = read_child_block(index);
    last_read_index_ = index;
  }
  return last_read_;
}

uint64_t extended_block::get_max_size() const {
  return std::min(geometry_.max_blocks * geometry_.child_max_size, disk::max_data_tree_size);
}

}  // namespace pstcore
