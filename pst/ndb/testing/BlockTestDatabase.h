// Test support for blocks: a database whose block placement and block records stand in for the
// allocation map and the block B-tree updates that the commit brings, so that block trees can be
// written through the real block writers and read back through the real readers; and the two
// walks of a node save that place the changed blocks of a data tree or a subnode tree.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <map>
#include <stdexcept>
#include <vector>

#include "pst/ndb/database_impl.h"
#include "pst/ndb/testing/DatabaseInternals.h"

namespace pst_testing {

template <class T>
class BlockTestDatabase : public pstcore::database_impl<T> {
 public:
  // Blocks are placed one after another from `space_begin`, which the file must hold (see
  // PstFixture::ReserveSpace), up to `space_end`.
  BlockTestDatabase(const boost::shared_ptr<pstcore::file>& opened, uint64_t space_begin, uint64_t space_end)
      : pstcore::database_impl<T>(opened), next_(space_begin), end_(space_end) {}

  // The records of placed blocks come first; the file's block B-tree answers the rest.
  bool find_block_info(pstcore::block_id bid, pstcore::BBTLEAFENTRY_INFO& info) override {
    const auto it = records.find(bid & ~pstcore::bid_ignored_bit);
    if (it == records.end()) return pstcore::database_impl<T>::find_block_info(bid, info);
    info = it->second;
    return true;
  }

  // Writes the block id counter to the header on disk, as a commit does, so that a database
  // opened after this one does not hand out the same ids again.
  void KeepIdCounter() {
    const pstcore::block_id next = this->alloc_bid(false) + pstcore::bid_step;
    auto on_disk = Internals(*this).read_header();
    on_disk.set(pstcore::database_impl<T>::format::bidNextB, next);
    Internals(*this).write_header(on_disk);
  }

  // The block records a node save would apply, by block id.
  std::map<pstcore::block_id, pstcore::BBTLEAFENTRY_INFO> records;

 protected:
  uint64_t allocate_block_location(uint64_t disk_size) override {
    if (end_ - next_ < disk_size) throw std::runtime_error("the test's block space is used up");
    const uint64_t at = next_;
    next_ += disk_size;
    return at;
  }

 private:
  uint64_t next_;
  uint64_t end_;
};

template <class T>
void Record(BlockTestDatabase<T>& db, const pstcore::block& b) {
  db.records[b.get_id()] = {b.get_id(), b.get_address(), b.get_stored_size(), b.get_stored_size(), 2};
}

// Places every changed block of the data tree under `root` as a node save does, children first
// with their ids recorded in their parent, and appends them to `placed`.
template <class T>
void PlaceDataTree(BlockTestDatabase<T>& db, const boost::shared_ptr<pstcore::data_block>& root,
                   std::vector<boost::shared_ptr<pstcore::data_block>>& placed) {
  if (root->get_id() == root->get_prior_id() && !root->is_modified()) return;
  if (root->get_address() != 0) return;
  if (auto extended = boost::dynamic_pointer_cast<pstcore::extended_block>(root)) {
    for (size_t i = 0; i < extended->get_child_count(); ++i) {
      const boost::shared_ptr<pstcore::data_block> child = extended->get_child_block(i);
      extended->set_child_id(i, child->get_id());
      PlaceDataTree(db, child, placed);
    }
  }
  db.write_data_block(root);
  Record(db, *root);
  placed.push_back(root);
}

// The same for a subnode tree: a block is placed before its children.
template <class T>
void PlaceSubnodeTree(BlockTestDatabase<T>& db, const boost::shared_ptr<pstcore::subnode_block>& root,
                      std::vector<boost::shared_ptr<pstcore::subnode_block>>& placed) {
  if (root->get_id() == root->get_prior_id() && !root->is_modified()) return;
  if (root->get_address() != 0 || root->get_id() == 0) return;
  db.write_subnode_block(root);
  Record(db, *root);
  placed.push_back(root);
  if (auto nonleaf = boost::dynamic_pointer_cast<pstcore::subnode_nonleaf_block>(root)) {
    for (size_t i = 0; i < nonleaf->count(); ++i) PlaceSubnodeTree(db, nonleaf->get_child(i), placed);
  }
}

// Writes placed blocks, as the commit does with the pending blocks; returns the bytes written.
template <class T, class Block>
size_t WritePlaced(BlockTestDatabase<T>& db, const std::vector<boost::shared_ptr<Block>>& placed) {
  size_t written = 0;
  for (const auto& b : placed) {
    if constexpr (std::is_base_of_v<pstcore::data_block, Block>) {
      written += db.write_data_block(b);
    } else {
      written += db.write_subnode_block(b);
    }
  }
  return written;
}

}  // namespace pst_testing
