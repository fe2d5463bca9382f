/*
 * Builds the block tree behind a node's data in two ways. data_tree_writer streams: append fills
 * one buffer, write_filled_block and write_xblock put finished blocks in the file and keep their
 * ids, and finish chooses the root from what has piled up. make_data_tree has all the bytes at
 * hand and links block objects in memory instead of ids. Both take their block sizes from the
 * database's level 1 and level 2 geometry.
 */
#include "pst/ndb/data_tree_writer.h"

#include <algorithm>
#include <boost/make_shared.hpp>

#include "pst/ndb/block_format.h"
#include "pst/ndb/block_source.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

data_tree_writer::data_tree_writer(const boost::shared_ptr<block_source>& db)
    : db_(db), level1_(db->get_extended_geometry(1)), level2_(db->get_extended_geometry(2)) {
  filling_.reserve(static_cast<size_t>(level1_.child_max_size));
}

void data_tree_writer::append(const void* bytes, size_t size) {
  // Subtracting from the limit, rather than adding to size_, keeps a huge size from wrapping past
  // the check; size_ itself never exceeds the limit.
  if (size > disk::max_data_tree_size - size_) throw can_not_resize("size > max_size");
  const auto* in = static_cast<const uint8_t*>(bytes);
  const auto block_size = static_cast<size_t>(level1_.child_max_size);
  while (size > 0) {
    // A full block is written only once more data comes: the last block of the tree stays here
    // for finish, which decides the tree's shape.
    if (filling_.size() == block_size) write_filled_block();
    const size_t take = std::min(size, block_size - filling_.size());
    filling_.insert(filling_.end(), in, in + take);
    in += take;
    size -= take;
    size_ += take;
  }
}

void data_tree_writer::write_filled_block() {
  // The ids are flushed before a further block is added, not as soon as they are complete, so an
  // XBLOCK that is exactly full can still become the root in finish.
  if (blocks_.size() == level1_.max_blocks) write_xblock();
  const boost::shared_ptr<external_block> b = db_->create_external_block(db_, filling_.size());
  boost::shared_ptr<data_block> same = b;
  b->write(filling_.data(), filling_.size(), 0, same);
  db_->write_data_block_through(b);
  blocks_.push_back(b->get_id());
  filling_.clear();
}

// With blocks of 100 bytes, three to an XBLOCK, 650 bytes give totals of 300, 300 and, for the one
// block left, min(100, 650 - 600) = 50.
void data_tree_writer::write_xblock() {
  // Every block under an XBLOCK but the tree's last is full.
  const uint64_t total =
      std::min<uint64_t>(blocks_.size() * level1_.child_max_size, size_ - xblocks_.size() * level2_.child_max_size);
  const auto xblock = boost::make_shared<extended_block>(db_, level1_, total, std::move(blocks_));
  blocks_.clear();
  db_->write_data_block_through(xblock);
  xblocks_.push_back(xblock->get_id());
}

boost::shared_ptr<data_block> data_tree_writer::finish() {
  boost::shared_ptr<data_block> root;
  if (size_ == 0) {
    root = db_->read_data_block_by_id(db_, 0);
  } else if (blocks_.empty() && xblocks_.empty()) {
    const boost::shared_ptr<external_block> b = db_->create_external_block(db_, filling_.size());
    root = b;
    b->write(filling_.data(), filling_.size(), 0, root);
  } else {
    // The buffer is not empty here, since append empties it only when more bytes follow. This call
    // may itself write a full XBLOCK: one byte more than an XBLOCK holds ends as two XBLOCKs under
    // an XXBLOCK.
    write_filled_block();
    if (xblocks_.empty()) {
      root = boost::make_shared<extended_block>(db_, level1_, size_, std::move(blocks_));
    } else {
      write_xblock();
      root = boost::make_shared<extended_block>(db_, level2_, size_, std::move(xblocks_));
    }
  }
  filling_.clear();
  blocks_.clear();
  xblocks_.clear();
  size_ = 0;
  return root;
}

boost::shared_ptr<data_block> make_data_tree(const boost::shared_ptr<block_source>& db, const uint8_t* bytes,
                                             uint64_t size) {
  if (size > disk::max_data_tree_size) throw can_not_resize("size > max_size");
  const extended_block_geometry level1 = db->get_extended_geometry(1);
  const extended_block_geometry level2 = db->get_extended_geometry(2);
  const uint64_t block_size = level1.child_max_size;
  const auto external = [&](uint64_t at, uint64_t end) {
    return boost::make_shared<external_block>(db, bytes + at, static_cast<size_t>(std::min(block_size, end - at)),
                                              block_size);
  };
  // No data is one empty block too, which a reader finds as the value's data.
  if (size <= block_size) return external(0, size);
  // An XBLOCK over the bytes from `begin` to `end`.
  const auto xblock = [&](uint64_t begin, uint64_t end) {
    std::vector<boost::shared_ptr<data_block>> children;
    // Rounds up: 3 * block_size + 5 bytes need four children, the last holding 5.
    children.reserve(static_cast<size_t>((end - begin + block_size - 1) / block_size));
    for (uint64_t at = begin; at < end; at += block_size) children.push_back(external(at, end));
    return boost::make_shared<extended_block>(db, level1, end - begin, std::move(children));
  };
  if (size <= level2.child_max_size) return xblock(0, size);
  std::vector<boost::shared_ptr<data_block>> xblocks;
  xblocks.reserve(static_cast<size_t>((size + level2.child_max_size - 1) / level2.child_max_size));
  for (uint64_t at = 0; at < size; at += level2.child_max_size)
    xblocks.push_back(xblock(at, std::min(size, at + level2.child_max_size)));
  return boost::make_shared<extended_block>(db, level2, size, std::move(xblocks));
}

}  // namespace pstcore
