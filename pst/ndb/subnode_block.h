// Subnode trees: the nodes that belong to one node alone are kept in that node's subnode tree.
// A leaf block (SLBLOCK) maps a subnode's id to its data tree and its own subnode tree; a
// nonleaf block (SIBLOCK) maps the first id of each child block to that child. The blocks answer
// the B-tree node interface (bt_page.h) with node ids as keys, and change by copy-on-write.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/bt_page.h"

namespace pstcore {

class subnode_block : public block, public virtual btree_node<node_id, SLENTRY_INFO> {
 public:
  // (the changed block, its new right sibling or null)
  using insert_result = std::pair<boost::shared_ptr<subnode_block>, boost::shared_ptr<subnode_block>>;

  bool is_internal() const override { return true; }
  bool is_subnode_block() const override { return true; }

  // Adds `nid`, or replaces its record when it is there. The changed block is this block or its
  // copy; a block that grows past its entry limit moves its last entry into a new right sibling.
  virtual insert_result insert(node_id nid, const SLENTRY_INFO& info) = 0;
  // Replaces the record of `nid` and returns the changed block. Throws key_not_found<unsigned
  // int>, changing nothing, when the tree has no such subnode.
  virtual boost::shared_ptr<subnode_block> modify(node_id nid, const SLENTRY_INFO& info) = 0;
  // Removes `nid` and returns the changed block, or null when it became empty. Throws
  // key_not_found<unsigned int>, changing nothing, when the tree has no such subnode.
  virtual boost::shared_ptr<subnode_block> remove(node_id nid) = 0;

  // 0 for a leaf, 1 for a nonleaf block of any height.
  uint16_t get_level() const { return level_; }
  size_t get_max_entries() const { return max_entries_; }

 protected:
  subnode_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info, uint16_t level,
                size_t max_entries)
      : block(db, info), level_(level), max_entries_(max_entries) {}
  subnode_block(const boost::shared_ptr<block_source>& db, block_id prior_id, uint16_t level, size_t max_entries)
      : block(db, prior_id), level_(level), max_entries_(max_entries) {}

 private:
  uint16_t level_;
  size_t max_entries_;
};

class subnode_leaf_block : public subnode_block,
                           public btree_node_leaf<node_id, SLENTRY_INFO>,
                           public boost::enable_shared_from_this<subnode_leaf_block> {
 public:
  using entry = std::pair<node_id, SLENTRY_INFO>;

  // A leaf as read from the file (or the empty leaf of bid 0): keeps info's id, not modified.
  subnode_leaf_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                     std::vector<entry> entries, size_t max_entries);
  // A new leaf holding `entries`; it takes its id at once.
  subnode_leaf_block(const boost::shared_ptr<block_source>& db, std::vector<entry> entries, size_t max_entries);

  insert_result insert(node_id nid, const SLENTRY_INFO& info) override;
  boost::shared_ptr<subnode_block> modify(node_id nid, const SLENTRY_INFO& info) override;
  boost::shared_ptr<subnode_block> remove(node_id nid) override;

  const SLENTRY_INFO& value_at(size_t index) const override { return entries_[index].second; }
  const node_id& key_at(size_t index) const override { return entries_[index].first; }
  size_t count() const override { return entries_.size(); }

 private:
  struct copy_tag {};

 public:
  // A copy for copy-on-write: the entries and the prior id of `source`, with a new id.
  subnode_leaf_block(copy_tag, const subnode_leaf_block& source);

 private:
  // The position of `nid`; throws key_not_found<unsigned int> when it is not there.
  size_t position_of(node_id nid) const;

  std::vector<entry> entries_;
};

class subnode_nonleaf_block : public subnode_block,
                              public btree_node_nonleaf<node_id, SLENTRY_INFO>,
                              public boost::enable_shared_from_this<subnode_nonleaf_block> {
 public:
  // An entry: the first subnode id of the child, and the child's block id.
  using entry = std::pair<node_id, block_id>;

  // A nonleaf block as read from the file: keeps info's id, not modified, no child loaded.
  subnode_nonleaf_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                        std::vector<entry> entries, size_t max_entries);
  // A new nonleaf block over `children` (each with at least one entry), in their order; it
  // takes its id at once.
  subnode_nonleaf_block(const boost::shared_ptr<block_source>& db,
                        std::vector<boost::shared_ptr<subnode_block>> children, size_t max_entries);

  insert_result insert(node_id nid, const SLENTRY_INFO& info) override;
  boost::shared_ptr<subnode_block> modify(node_id nid, const SLENTRY_INFO& info) override;
  boost::shared_ptr<subnode_block> remove(node_id nid) override;

  const node_id& key_at(size_t index) const override { return entries_[index].first; }
  size_t count() const override { return entries_.size(); }
  // The block id of child `index`. REQUIRES: index < count().
  block_id get_child_id(size_t index) const { return entries_[index].second; }

  btree_node<node_id, SLENTRY_INFO>& child_at(size_t index) override { return *get_child(index); }
  const btree_node<node_id, SLENTRY_INFO>& child_at(size_t index) const override { return *get_child(index); }

  // Child `index`, read on first use and then kept. A child that fails to load stays unloaded.
  // REQUIRES: index < count().
  boost::shared_ptr<subnode_block> get_child(size_t index) const;
  // Child `index` when it is in memory, else null; reads nothing. A child that is not in memory
  // has not changed since it was written. REQUIRES: index < count().
  boost::shared_ptr<subnode_block> get_loaded_child(size_t index) const;

 private:
  struct copy_tag {};

 public:
  // A copy for copy-on-write: the entries, the children (shared, and marked so) and the prior id
  // of `source`, with a new id.
  subnode_nonleaf_block(copy_tag, const subnode_nonleaf_block& source);

 private:
  // Where a change of `nid` goes: the child whose range holds it. Throws key_not_found<unsigned
  // int> when no child's range does.
  size_t position_of(node_id nid) const;

  std::vector<entry> entries_;
  mutable std::vector<boost::shared_ptr<subnode_block>> children_;
};

}  // namespace pstcore
