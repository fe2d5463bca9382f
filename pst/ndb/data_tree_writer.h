// A node's data stream written once, front to back, in bounded memory. The bytes appended fill one
// external block at a time; a full block is placed and written to the file at once
// (block_source::write_data_block_through), and so is each XBLOCK once its last child is written.
// Besides the block being filled, the writer keeps only the ids of the blocks written so far (8
// bytes per block of about 8 KB). finish() hands out the root of the tree, which a node takes with
// node_impl::set_data_tree; the node's save records the tree and places the root.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/ndb_types.h"

namespace pstcore {

class block_source;

class data_tree_writer {
 public:
  explicit data_tree_writer(const boost::shared_ptr<block_source>& db);
  data_tree_writer(const data_tree_writer&) = delete;
  data_tree_writer& operator=(const data_tree_writer&) = delete;

  // Appends `size` bytes. Throws can_not_resize "size > max_size", appending nothing, when the data
  // would outgrow what a data tree holds; the errors of placing and writing blocks pass.
  void append(const void* bytes, size_t size);
  // The bytes appended so far.
  uint64_t size() const { return size_; }

  // The root of a tree holding everything appended, not yet placed: a bid 0 block for no data, an
  // external block for data that fits one, else an extended block (XBLOCK, or XXBLOCK over
  // XBLOCKs) whose children are written already. The writer starts again empty. No disk commit may
  // come between the first append and the save of the node that takes the root.
  boost::shared_ptr<data_block> finish();

 private:
  // Writes the block being filled and records its id; a full XBLOCK's worth of ids is written first.
  void write_filled_block();
  // Writes an XBLOCK over the ids recorded and records its id.
  void write_xblock();

  boost::shared_ptr<block_source> db_;
  extended_block_geometry level1_;
  extended_block_geometry level2_;
  std::vector<uint8_t> filling_;
  // The external blocks under the XBLOCK being filled, and the XBLOCKs written.
  std::vector<block_id> blocks_;
  std::vector<block_id> xblocks_;
  uint64_t size_ = 0;
};

// The data tree of the `size` bytes at `bytes`, made in memory and not placed: external blocks
// that take the bytes as they are (nothing is zeroed first), under an XBLOCK, or an XXBLOCK over
// XBLOCKs, when one block does not hold them; the tree node_impl::resize and write would leave
// (no bytes are one empty block, not the bid 0 of a node without data). A node takes it with
// node_impl::set_data_tree, and the node's save places its blocks and records them in the block
// B-tree in one batch. Throws can_not_resize "size > max_size" for more than a data tree holds.
boost::shared_ptr<data_block> make_data_tree(const boost::shared_ptr<block_source>& db, const uint8_t* bytes,
                                             uint64_t size);

}  // namespace pstcore
