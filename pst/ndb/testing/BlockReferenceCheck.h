// Test support: which blocks a file's trees reference, against the blocks its block B-tree
// holds. Every node of the node B-tree is walked through its data tree and its subnode tree, and
// every subnode through its own two trees, reading each block from the file. After a commit a
// sound file has no orphan (a block that nothing references) and no dangling reference.
#pragma once

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <iterator>
#include <set>
#include <vector>

#include "pst/ndb/db_context.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/subnode_block.h"

namespace pst_testing {

struct BlockReferences {
  std::set<pstcore::block_id> referenced;  // by the nodes' trees (bit 0 cleared)
  std::set<pstcore::block_id> in_bbt;      // the keys of the block B-tree

  // In the block B-tree, referenced by nothing.
  std::vector<pstcore::block_id> Orphans() const { return Difference(in_bbt, referenced); }
  // Referenced, not in the block B-tree.
  std::vector<pstcore::block_id> Dangling() const { return Difference(referenced, in_bbt); }

 private:
  static std::vector<pstcore::block_id> Difference(const std::set<pstcore::block_id>& a,
                                                   const std::set<pstcore::block_id>& b) {
    std::vector<pstcore::block_id> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }
};

class BlockReferenceWalk {
 public:
  explicit BlockReferenceWalk(pstcore::db_context& db) : db_(db.shared_from_this()) {}

  BlockReferences Run() {
    WalkTree<pstcore::node_id, pstcore::NBTLEAFENTRY_INFO>(*db_->read_nbt_root(),
                                                           [&](const pstcore::NBTLEAFENTRY_INFO& node) {
                                                             WalkData(node.data_bid);
                                                             WalkSubnodes(node.subnode_bid);
                                                           });
    WalkTree<pstcore::block_id, pstcore::BBTLEAFENTRY_INFO>(
        *db_->read_bbt_root(), [&](const pstcore::BBTLEAFENTRY_INFO& b) { result_.in_bbt.insert(b.bid); });
    return result_;
  }

 private:
  template <class K, class V, class Visit>
  static void WalkTree(pstcore::btree_node<K, V>& node, Visit visit) {
    if (auto* leaf = dynamic_cast<pstcore::btree_node_leaf<K, V>*>(&node)) {
      for (size_t i = 0; i < leaf->count(); ++i) visit(leaf->value_at(i));
      return;
    }
    auto& nonleaf = dynamic_cast<pstcore::btree_node_nonleaf<K, V>&>(node);
    for (size_t i = 0; i < nonleaf.count(); ++i) WalkTree<K, V>(nonleaf.child_at(i), visit);
  }

  // Notes `bid`; true when the block B-tree has it, so that the walk can go on below it.
  bool Note(pstcore::block_id bid) {
    if (bid == 0) return false;
    result_.referenced.insert(bid & ~pstcore::bid_ignored_bit);
    return db_->block_exists(bid);
  }

  void WalkData(pstcore::block_id bid) {
    if (!Note(bid) || !(bid & pstcore::bid_internal_bit)) return;
    const auto extended = boost::dynamic_pointer_cast<pstcore::extended_block>(db_->read_data_block_by_id(db_, bid));
    for (pstcore::block_id child : extended->get_child_ids()) WalkData(child);
  }

  void WalkSubnodes(pstcore::block_id bid) {
    if (!Note(bid)) return;
    const auto sub = db_->read_subnode_block_by_id(db_, bid);
    if (auto leaf = boost::dynamic_pointer_cast<pstcore::subnode_leaf_block>(sub)) {
      for (size_t i = 0; i < leaf->count(); ++i) {
        WalkData(leaf->value_at(i).data_bid);
        WalkSubnodes(leaf->value_at(i).subnode_bid);
      }
      return;
    }
    const auto nonleaf = boost::dynamic_pointer_cast<pstcore::subnode_nonleaf_block>(sub);
    for (size_t i = 0; i < nonleaf->count(); ++i) WalkSubnodes(nonleaf->get_child_id(i));
  }

  boost::shared_ptr<pstcore::db_context> db_;
  BlockReferences result_;
};

inline BlockReferences CollectBlockReferences(pstcore::db_context& db) { return BlockReferenceWalk(db).Run(); }

}  // namespace pst_testing
