// Data trees: a data stream larger than one external block is kept under an extended block. An
// XBLOCK (level 1) lists external blocks, an XXBLOCK (level 2) lists XBLOCKs; child i covers the
// data from i times the child's capacity, and every child but the last is full.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ndb/block.h"

namespace pstcore {

// The shape of an extended block of one variant and level: what one child holds, how many
// external blocks lie under one child, and how many children the block may have.
struct extended_block_geometry {
  uint16_t level;             // 1 (XBLOCK) or 2 (XXBLOCK)
  uint64_t child_max_size;    // data bytes of one full child
  uint64_t child_max_blocks;  // external blocks under one full child
  uint64_t max_blocks;        // the fan-out of the variant
};

class extended_block : public data_block, public boost::enable_shared_from_this<extended_block> {
 public:
  // A block as read from the file: keeps info's id and is not modified; no child is loaded.
  extended_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                 const extended_block_geometry& geometry, uint64_t total_size, std::vector<block_id> bids);
  // A new block of `total_size` bytes over `children` (null entries are made on first use); it
  // takes its id at once.
  extended_block(const boost::shared_ptr<block_source>& db, const extended_block_geometry& geometry,
                 uint64_t total_size, std::vector<boost::shared_ptr<data_block>> children);
  // A new block of `total_size` bytes over children that are placed already and known by their
  // ids alone (none of them is loaded); it takes its id at once.
  extended_block(const boost::shared_ptr<block_source>& db, const extended_block_geometry& geometry,
                 uint64_t total_size, std::vector<block_id> child_ids);

  bool is_internal() const override { return true; }

  size_t read(void* buffer, size_t size, uint64_t offset) override;
  size_t append_to(std::vector<uint8_t>& out, size_t size, uint64_t offset) override;
  size_t write(const void* buffer, size_t size, uint64_t offset, boost::shared_ptr<data_block>& replacement) override;
  uint64_t resize(uint64_t size, boost::shared_ptr<data_block>& replacement, bool collapse) override;
  uint64_t get_page_count() override;
  boost::shared_ptr<external_block> get_page(uint64_t index) override;
  boost::shared_ptr<external_block> read_page(uint64_t index) override;
  uint64_t get_max_size() const override;
  uint64_t get_total_size() const override { return total_size_; }

  uint16_t get_level() const { return geometry_.level; }
  // The number of children.
  size_t get_child_count() const { return m_child_blocks.size(); }
  // The child ids as last read or recorded; 0 for a child that has no block yet.
  const std::vector<block_id>& get_child_ids() const { return bids_; }
  // Records the current id of child `index` (the node save does, once it has saved the child).
  // REQUIRES: index < get_child_count().
  void set_child_id(size_t index, block_id bid) {
    bids_[index] = bid;
    last_read_.reset();
  }

  // Child `index`, loaded on first use, or made full-size and zero when it has no block yet; a
  // child made here is new and modified. Throws std::out_of_range
  // "index >= m_child_blocks.size()", and unexpected_block when the block named is not a child
  // of this level (an external block under an XBLOCK, an XBLOCK under an XXBLOCK), so that a
  // tree from a malformed file that names itself is never walked in a circle. A child that
  // fails to load stays unloaded.
  boost::shared_ptr<data_block> get_child_block(size_t index);
  // Child `index` when it is in memory, else null; reads and makes nothing. A child that is not
  // in memory has not changed since its id was recorded (read() keeps none in memory but the
  // last one it read). REQUIRES: index < get_child_count().
  boost::shared_ptr<data_block> get_loaded_child(size_t index) const;
  // Lets go of the children in memory that are saved as they are (placed under the id recorded
  // for them, unchanged, held by nobody else): read again by id when next needed, so that a
  // large value written once (a folder's contents table) does not stay in memory whole.
  void let_go_saved_children();

 private:
  struct copy_tag {};

 public:
  // A copy for copy-on-write: the fields and the prior id of `source`, its children shared (and
  // marked so).
  extended_block(copy_tag, const extended_block& source);

 private:
  // Makes sure child `index` is loaded; the child is then changed through m_child_blocks[index],
  // which receives its replacement.
  void load_child(size_t index) { get_child_block(index); }
  // The reading walk of read and append_to: `take(child, size, offset)` takes up to `size` bytes
  // of the child from `offset` and returns how many.
  template <class Take>
  size_t read_through(size_t size, uint64_t offset, Take take);
  // Child `index` read from the file, or made full-size and zero when it has no block yet; not
  // kept (the errors of get_child_block).
  boost::shared_ptr<data_block> read_child_block(size_t index) const;
  // Child `index` for a read: the one in memory, else the one read last, else read into last_read_.
  boost::shared_ptr<data_block> child_for_reading(size_t index);

  extended_block_geometry geometry_;
  uint64_t total_size_;
  std::vector<block_id> bids_;
  std::vector<boost::shared_ptr<data_block>> m_child_blocks;
  // The child that read() last read without it being in memory: reading a value front to back
  // holds one block of it at a time, however large the value. A change lets it go.
  size_t last_read_index_ = 0;
  boost::shared_ptr<data_block> last_read_;
};

}  // namespace pstcore
