// Deleting nodes and subnodes: their blocks are given back and freed by the next commit.
#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <vector>

#include "pst/ndb/exceptions.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::block_id;
using pstcore::node;
using pstcore::node_id;

// Deletion shows in two stages. A block in one tree carries two references, one for the record
// whose tree holds it and one extra, so deleting its owner leaves a count of 1 while the block is
// still listed. The next commit then removes it, and this is why the tests check counts before the
// commit and existence after it.
template <class T>
class NodeDeletion : public NodeFileTest<T> {
 protected:
  using Db = pstcore::database_impl<T>;

  // Node 0x42 with `size` bytes of data and `subnodes` subnodes of 100 bytes, saved and committed.
  static node Make(Db& db, size_t size, uint32_t subnodes) {
    const node n = db.create_node(0x42);
    Fill(*n, size, 1);
    for (uint32_t i = 0; i < subnodes; ++i) {
      // Ids step by 32 and seeds by 1: three subnodes are 0x3F, 0x5F and 0x7F with seeds 10, 11
      // and 12.
      const node sub = n->create_subnode(0x3F + 32 * i);
      Fill(*sub, 100, 10 + i);
      // Records the subnode in this node's tree only; the single save after the loop carries them
      // all into the node B-tree.
      n->save_subnode(sub);
    }
    n->save();
    db.commit(true);
    // A new object built from the committed record, so its stored ids name the trees just written.
    return db.lookup_node(0x42);
  }

  static uint16_t Count(Db& db, block_id bid) { return db.lookup_block_info(bid).ref_count; }
};
TYPED_TEST_SUITE(NodeDeletion, WritableVariants);

TYPED_TEST(NodeDeletion, ANodeWithoutBlocksLeavesOnlyTheNodeTree) {
  auto db = this->Open();
  db->create_node(0x42)->save();
  db->create_node(0x62)->save();
  db->commit(true);
  db->delete_node(0x42);
  EXPECT_FALSE(db->node_exists(0x42));
  EXPECT_TRUE(db->node_exists(0x62));
  EXPECT_TRUE(Internals(db).get_bbt_log().empty());
  ASSERT_FALSE(Internals(db).get_nbt_log().empty());
  EXPECT_EQ(Internals(db).get_nbt_log().back().op, pstcore::update_remove);
  // The last entry is the removal checked above. The size is known to be nonzero here.
  for (size_t i = 0; i + 1 < Internals(db).get_nbt_log().size(); ++i)
    EXPECT_EQ(Internals(db).get_nbt_log()[i].op, pstcore::update_none) << "only the removal changes the node B-tree";
  EXPECT_THROW(db->delete_node(0x42), pstcore::key_not_found<unsigned int>);
}

TYPED_TEST(NodeDeletion, EveryBlockOfATwoLevelDataTreeLosesAReference) {
  auto db = this->Open();
  const node n = this->Make(*db, 30000, 0);
  const auto tree = boost::dynamic_pointer_cast<pstcore::extended_block>(n->data_block_slot());
  ASSERT_TRUE(tree);
  const std::vector<block_id> children = tree->get_child_ids();
  // A block holds less than 8192 bytes, so three (under 24576) cannot take 30000 and four can.
  ASSERT_EQ(children.size(), 4u);
  db->delete_node(0x42);
  // The root is a block with its own count and must drop from 2 to 1 like its children.
  EXPECT_EQ(this->Count(*db, tree->get_id()), 1);
  for (block_id child : children) EXPECT_EQ(this->Count(*db, child), 1);
  db->commit(true);
  EXPECT_FALSE(db->block_exists(tree->get_id()));
  for (block_id child : children) EXPECT_FALSE(db->block_exists(child));
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeDeletion, DeletingTheLastSubnodeGivesBackTheWholeSubnodeTree) {
  auto db = this->Open();
  const node n = this->Make(*db, 10, 1);
  // Both ids are taken first, since the subnode cannot be looked up once it is deleted.
  const block_id tree = n->get_subnode_id();
  const block_id data = n->lookup_subnode(0x3F)->get_data_id();
  n->delete_subnode(0x3F);
  // Deleting saves the node, so the stored id, the current id and the record must all agree on 0:
  // an emptied tree is no block at all.
  EXPECT_EQ(n->get_stored_subnode_id(), 0u);
  EXPECT_EQ(n->get_subnode_id(), 0u);
  EXPECT_EQ(db->lookup_node_info(0x42).subnode_bid, 0u);
  EXPECT_EQ(this->Count(*db, tree), 1);
  EXPECT_EQ(this->Count(*db, data), 1);
  db->commit(true);
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeDeletion, TheOtherSubnodesStay) {
  auto db = this->Open();
  const node n = this->Make(*db, 10, 3);
  n->delete_subnode(0x5F);
  EXPECT_THROW(n->lookup_subnode(0x5F), pstcore::key_not_found<unsigned int>);
  db->commit(true);
  const node again = db->lookup_node(0x42);
  EXPECT_EQ(SubnodeIds(*again), (std::vector<node_id>{0x3F, 0x7F}));
  EXPECT_EQ(ReadAll(*again->lookup_subnode(0x7F)), Pattern(100, 12));
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeDeletion, AMissingSubnodeIsRefusedWithNothingChanged) {
  auto db = this->Open();
  const node n = this->Make(*db, 10, 2);
  const block_id tree = n->get_subnode_id();
  EXPECT_THROW(n->delete_subnode(0x99), pstcore::key_not_found<unsigned int>);
  EXPECT_EQ(n->get_subnode_id(), tree);
  // The commit in Make left both logs empty, so an entry here could only come from the refused
  // call.
  EXPECT_TRUE(Internals(db).get_bbt_log().empty());
  EXPECT_TRUE(Internals(db).get_nbt_log().empty());
}

TYPED_TEST(NodeDeletion, DroppingTreesWithChangesNotYetSavedGivesBackWhatTheBlockTreeKnows) {
  auto db = this->Open();
  const node n = this->Make(*db, 20000, 2);
  const node nested = n->lookup_subnode(0x3F)->create_subnode(0x88);
  Fill(*nested, 9000, 5);
  // Saves upward through 0x3F to node 0x42, whose record then names the new subnode tree.
  nested->save();
  db->commit(true);
  const node changed = db->lookup_node(0x42);
  // The write puts the changed block under a new id that the block B-tree does not hold yet; the
  // references to give back belong to the tree the record names.
  changed->write(Bytes{'z'}, 3);
  changed->drop_data();
  changed->drop_subnodes();
  changed->save();
  // The node itself stays, with both block ids 0.
  EXPECT_EQ(db->lookup_node_info(0x42), (pstcore::NBTLEAFENTRY_INFO{0x42, 0, 0, 0}));
  db->commit(true);
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeDeletion, ANodeWithNestedSubnodesGoesWhole) {
  auto db = this->Open();
  const node n = this->Make(*db, 20000, 2);
  const node nested = n->lookup_subnode(0x5F)->create_subnode(0x88);
  Fill(*nested, 9000, 5);
  nested->save();
  db->create_node(0x62)->save();
  db->commit(true);
  // The release has to descend from the node to subnode 0x5F, then to 0x88 and its 9000 bytes,
  // which need more than one block.
  db->delete_node(0x42);
  db->commit(true);
  EXPECT_FALSE(db->node_exists(0x42));
  ExpectSound(db, this->path_);
}

}  // namespace
