#include "pst/ndb/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <stdexcept>
#include <vector>

#include "pst/ndb/allocation_map.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/testing/BTreeTestSupport.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::BBTLEAFENTRY_INFO;
using pstcore::NBTLEAFENTRY_INFO;
using pstcore::node;

template <class T>
class NodeTest : public NodeFileTest<T> {
 protected:
  using Db = pstcore::database_impl<T>;

  // The fixture holds node 0x21 with "hello" in block 0x104 and a subnode 0x41 with "sub" in
  // block 0x108; ids drawn by the database start far above them.
  NodeTest() {
    PstFixture& f = this->fixture_;
    const BlockRecord hello = f.AddBlock(0x104, "hello");
    const BlockRecord sub = f.AddBlock(0x108, "sub");
    const BlockRecord subtree = f.AddBlock(0x10E, f.SubnodeLeafImage({{0x41, 0x108, 0}}));
    f.SetBbtRoot(f.AddBbt({hello, sub, subtree}));
    f.SetNbtRoot(f.AddNbtLeaf({{0x21, 0x104, 0x10E, 0x122}}));
  }

  static BBTLEAFENTRY_INFO Block(Db& db, pstcore::block_id bid) { return db.lookup_block_info(bid); }
};
TYPED_TEST_SUITE(NodeTest, WritableVariants);

TYPED_TEST(NodeTest, ANewNodeSavedWithoutDataEntersTheNodeTreeWithoutBlocks) {
  auto db = this->Open();
  const node created = db->create_node(0x62);
  EXPECT_EQ(created->get_data_id(), 0u);
  EXPECT_EQ(created->get_subnode_id(), 0u);
  EXPECT_FALSE(db->node_exists(0x62)) << "nothing enters the tree before the save";
  EXPECT_THROW(db->create_node(0x21), pstcore::duplicate_key<unsigned int>);
  created->set_parent_id(0x122);
  created->save();
  EXPECT_EQ(db->lookup_node_info(0x62), (NBTLEAFENTRY_INFO{0x62, 0, 0, 0x122}));
  EXPECT_TRUE(Internals(db).get_bbt_log().empty());
  EXPECT_EQ(Internals(db).get_nbt_log().size(), 1u);
  EXPECT_THROW(db->create_node(0x62), pstcore::duplicate_key<unsigned int>);
}

// A second database of the same file takes the block the first one read instead of reading it
// again; a block of another id, a node that has its data already and a block not read are refused.
TYPED_TEST(NodeTest, ADataBlockReadOnceServesTheSameNodeOfAFileOpenedAgain) {
  auto first = this->Open();
  const node read = first->lookup_node(0x21);
  EXPECT_EQ(read->share_read_data_block(), nullptr) << "nothing read yet";
  EXPECT_EQ(ReadAll(*read), Bytes({'h', 'e', 'l', 'l', 'o'}));
  const boost::shared_ptr<pstcore::external_block> shared = read->share_read_data_block();
  ASSERT_NE(shared, nullptr);

  auto second = this->Reopen();
  EXPECT_FALSE(second->lookup_node(0x21)->lookup_subnode(0x41)->take_read_data_block(shared)) << "another block";
  const node loaded = second->lookup_node(0x21);
  ReadAll(*loaded);
  EXPECT_FALSE(loaded->take_read_data_block(shared)) << "its own data already read";
  const node taking = second->lookup_node(0x21);
  EXPECT_TRUE(taking->take_read_data_block(shared));
  EXPECT_EQ(taking->data_block_slot().get(), shared.get()) << "not read again";

  // A change of the first node works on a copy: the second still reads the bytes as read.
  read->write(Bytes{'J'}, 0);
  EXPECT_EQ(ReadAll(*read), Bytes({'J', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(ReadAll(*taking), Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(read->share_read_data_block(), nullptr) << "a changed block is not shared";
}

// The subnode tree the same way: a leaf read once serves the node of the file opened again.
TYPED_TEST(NodeTest, ASubnodeLeafReadOnceServesTheSameNodeOfAFileOpenedAgain) {
  auto first = this->Open();
  const node read = first->lookup_node(0x21);
  EXPECT_EQ(read->share_read_subnode_block(), nullptr) << "nothing read yet";
  ASSERT_TRUE(read->has_subnode(0x41));
  const boost::shared_ptr<pstcore::subnode_leaf_block> shared = read->share_read_subnode_block();
  ASSERT_NE(shared, nullptr);

  auto second = this->Reopen();
  EXPECT_FALSE(second->lookup_node(0x21)->lookup_subnode(0x41)->take_read_subnode_block(shared)) << "no tree";
  const node loaded = second->lookup_node(0x21);
  ASSERT_TRUE(loaded->has_subnode(0x41));
  EXPECT_FALSE(loaded->take_read_subnode_block(shared)) << "its own tree already read";
  const node taking = second->lookup_node(0x21);
  EXPECT_TRUE(taking->take_read_subnode_block(shared));
  EXPECT_EQ(taking->subnode_block_slot().get(), shared.get()) << "not read again";
  EXPECT_EQ(ReadAll(*taking->lookup_subnode(0x41)), Bytes({'s', 'u', 'b'}));

  // A change of the first node's tree works on a copy: the second still finds the tree as read.
  read->save_subnode(read->create_subnode(0x61));
  EXPECT_TRUE(read->has_subnode(0x61));
  EXPECT_FALSE(taking->has_subnode(0x61));
  EXPECT_EQ(read->share_read_subnode_block(), nullptr) << "a changed tree is not shared";
}

TYPED_TEST(NodeTest, ChangedDataTakesANewBlockAndGivesBackTheOldOne) {
  auto db = this->Open();
  const node found = db->lookup_node(0x21);
  EXPECT_EQ(found->get_parent_id(), 0x122u);
  EXPECT_EQ(ReadAll(*found), Bytes({'h', 'e', 'l', 'l', 'o'}));
  found->write(Bytes{'J'}, 0);
  const pstcore::block_id written = found->get_data_id();
  EXPECT_NE(written, 0x104u);
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)), Bytes({'h', 'e', 'l', 'l', 'o'})) << "another object of the node";
  found->save();
  EXPECT_EQ(db->lookup_node_info(0x21).data_bid, written);
  EXPECT_EQ(this->Block(*db, written).ref_count, 2);
  EXPECT_EQ(this->Block(*db, written).stored_size, 5);
  EXPECT_EQ(this->Block(*db, 0x104).ref_count, 1);
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)), Bytes({'J', 'e', 'l', 'l', 'o'})) << "read back from the pending block";
  const size_t records = Internals(db).get_bbt_log().size();
  found->save();
  EXPECT_EQ(Internals(db).get_bbt_log().size(), records) << "an unchanged node adds no block record";
  EXPECT_EQ(Internals(db).get_nbt_log().back().op, pstcore::update_none);
}

TYPED_TEST(NodeTest, ReadsAndWritesStayWithinTheData) {
  auto db = this->Open();
  const node n = db->lookup_node(0x21);
  struct Case {
    size_t size;
    uint64_t offset;
    int result;  // -1: std::out_of_range "offset >= size()"
  };
  const Case cases[] = {{0, 9, 0}, {1, 4, 1}, {3, 3, 2}, {9, 0, 5}, {1, 5, -1}, {2, 100, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " at " << c.offset);
    Bytes buffer(c.size);
    Bytes data(c.size, 'x');
    for (auto op : {std::function<size_t()>([&] { return n->read(buffer, c.offset); }),
                    std::function<size_t()>([&] { return n->write(data, c.offset); })}) {
      if (c.result < 0) {
        try {
          op();
          ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "offset >= size()");
        }
      } else {
        EXPECT_EQ(op(), static_cast<size_t>(c.result));
      }
    }
  }
  EXPECT_EQ(n->size(), 5u) << "a write never grows the data";
}

TYPED_TEST(NodeTest, SubnodesAreCreatedOnceAndFoundAfterTheirSave) {
  auto db = this->Open();
  const node message = db->lookup_node(0x21);
  EXPECT_EQ(ReadAll(*message->lookup_subnode(0x41)), Bytes({'s', 'u', 'b'}));
  EXPECT_THROW(message->lookup_subnode(0x692), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(message->create_subnode(0x41), pstcore::duplicate_key<unsigned int>);
  const node attachment = message->create_subnode(0x692);
  EXPECT_NO_THROW(message->create_subnode(0x692)) << "not in the tree before it is saved";
  Fill(*attachment, 20000, 7);
  message->save_subnode(attachment);
  EXPECT_THROW(message->create_subnode(0x692), pstcore::duplicate_key<unsigned int>);
  message->save();
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)->lookup_subnode(0x692)), Pattern(20000, 7));
  EXPECT_EQ(SubnodeIds(*db->lookup_node(0x21)), (std::vector<pstcore::node_id>{0x41, 0x692}));
}

TYPED_TEST(NodeTest, SavingASubnodeOfASubnodeReachesTheNodeTree) {
  auto db = this->Open();
  const node message = db->lookup_node(0x21);
  const node attachment = message->lookup_subnode(0x41);
  const node nested = attachment->create_subnode(0x8F);
  Fill(*nested, 100, 3);
  nested->save();
  const NBTLEAFENTRY_INFO record = db->lookup_node_info(0x21);
  EXPECT_EQ(record.subnode_bid, message->get_subnode_id());
  EXPECT_NE(record.subnode_bid, 0x10Eu);
  EXPECT_EQ(record.data_bid, 0x104u);
  EXPECT_EQ(this->Block(*db, 0x10E).ref_count, 1) << "the replaced subnode tree is given back";
  const node again = db->lookup_node(0x21)->lookup_subnode(0x41);
  EXPECT_EQ(ReadAll(*again), Bytes({'s', 'u', 'b'}));
  EXPECT_EQ(ReadAll(*again->lookup_subnode(0x8F)), Pattern(100, 3));
}

TYPED_TEST(NodeTest, ASubnodeTreeThatOutgrowsItsLeafGetsANonleafRoot) {
  auto db = this->Open();
  const node message = db->create_node(0x64);
  const uint32_t count = std::is_same_v<TypeParam, unsigned int> ? 682 : 341;
  for (uint32_t i = 0; i < count; ++i) message->save_subnode(message->create_subnode(0x1F + 32 * (i + 1)));
  message->save();
  const auto root = message->subnode_block_slot();
  ASSERT_EQ(root->get_level(), 1);
  EXPECT_EQ(root->count(), 2u);
  const node reread = db->lookup_node(0x64);
  EXPECT_NO_THROW(reread->lookup_subnode(0x1F + 32 * count));
  EXPECT_NO_THROW(reread->lookup_subnode(0x1F + 32));
}

TYPED_TEST(NodeTest, ACopyOfANodeSharesItsBlocksUntilOneOfThemChanges) {
  auto db = this->Open();
  const node original = db->lookup_node(0x21);
  original->ensure_data_block();
  const node copy = pstcore::copy_node(original);
  EXPECT_EQ(copy->get_id(), 0x21u);
  EXPECT_EQ(copy->get_parent_id(), 0x122u);
  EXPECT_EQ(copy->data_block_slot(), original->data_block_slot());
  copy->write(Bytes{'y'}, 4);
  EXPECT_EQ(ReadAll(*copy), Bytes({'h', 'e', 'l', 'l', 'y'}));
  EXPECT_EQ(ReadAll(*original), Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(original->get_data_id(), 0x104u);
}

TYPED_TEST(NodeTest, SavedNodesReadBackAfterACommitAndAReopen) {
  auto db = this->Open();
  const size_t sizes[] = {0, 1, 8000, 8181, 70000};
  for (uint32_t i = 0; i < 5; ++i) {
    const node n = db->create_node(0x82 + 32 * i);
    Fill(*n, sizes[i], i);
    const node sub = n->create_subnode(0x9F);
    Fill(*sub, sizes[4 - i], 10 + i);
    sub->save();
  }
  db->commit(true);
  db.reset();
  db = this->Reopen();
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const node n = db->lookup_node(0x82 + 32 * i);
    EXPECT_EQ(ReadAll(*n), Pattern(sizes[i], i));
    EXPECT_EQ(ReadAll(*n->lookup_subnode(0x9F)), Pattern(sizes[4 - i], 10 + i));
  }
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeTest, AValueGrownSaveBySaveKeepsOnlyItsChangedBlocksInMemory) {
  // A folder's contents table grows by a row a message and is saved each time: the blocks saved
  // as they are must not all stay in memory, yet read back whole, before and after the commit,
  // and take a change again.
  auto db = this->Open();
  const node n = db->create_node(0x82);
  const size_t step = 3000;
  const size_t steps = 60;  // about 180 KB: an XBLOCK over some twenty blocks
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < steps; ++i) {
    const std::vector<uint8_t> piece = Pattern(step, static_cast<uint32_t>(i));
    n->resize(expected.size() + step);
    n->write(piece, expected.size());
    expected.insert(expected.end(), piece.begin(), piece.end());
    n->save();
    if (i % 20 == 19) db->commit(true);
  }
  // One more change after the last commit: what the commit wrote is let go at this save.
  n->write(Pattern(1, 7), expected.size() - 1);
  expected.back() = Pattern(1, 7)[0];
  n->save();
  const auto tree = boost::dynamic_pointer_cast<pstcore::extended_block>(n->data_block_slot());
  ASSERT_TRUE(tree);
  size_t loaded = 0;
  for (size_t i = 0; i < tree->get_child_count(); ++i) loaded += tree->get_loaded_child(i) ? 1 : 0;
  EXPECT_LE(loaded, 2u) << "of " << tree->get_child_count();
  EXPECT_EQ(ReadAll(*n), expected);

  n->write(Pattern(10, 99), 5000);
  std::copy_n(Pattern(10, 99).begin(), 10, expected.begin() + 5000);
  n->save();
  EXPECT_EQ(ReadAll(*n), expected);
  db->commit(true);
  db.reset();
  db = this->Reopen();
  EXPECT_EQ(ReadAll(*db->lookup_node(0x82)), expected);
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeTest, AMatrixSavedWithinItsTableNodeKeepsOnlyItsChangedBlocksBetweenCommits) {
  // A contents table's row matrix is a subnode, saved within the save of the table's node, and
  // grows by a row a message for thousands of messages between two commits: the blocks saved as
  // they are, held then by the pending queue alone (or by nothing once written ahead), leave the
  // tree once the save has ended, and are read back from the queue or the file.
  auto db = this->Open();
  const node table = db->create_node(0x8E);
  const node matrix = table->create_subnode(0x9F);
  const size_t step = 3000;
  const size_t steps = 60;  // about 180 KB: an XBLOCK over some twenty blocks
  std::vector<uint8_t> expected;
  size_t most_loaded = 0;
  for (size_t i = 0; i < steps; ++i) {
    const std::vector<uint8_t> piece = Pattern(step, static_cast<uint32_t>(i));
    matrix->resize(expected.size() + step);
    matrix->write(piece, expected.size());
    expected.insert(expected.end(), piece.begin(), piece.end());
    table->save_subnode(matrix);
    table->save();
    matrix->let_go_saved_blocks();
    if (i % 20 == 10) db->write_ahead();
    if (const auto tree = boost::dynamic_pointer_cast<pstcore::extended_block>(matrix->data_block_slot())) {
      size_t loaded = 0;
      for (size_t c = 0; c < tree->get_child_count(); ++c) loaded += tree->get_loaded_child(c) ? 1 : 0;
      most_loaded = std::max(most_loaded, loaded);
    }
  }
  EXPECT_LE(most_loaded, 1u);
  EXPECT_EQ(ReadAll(*matrix), expected);
  matrix->write(Pattern(10, 99), 5000);
  std::copy_n(Pattern(10, 99).begin(), 10, expected.begin() + 5000);
  table->save_subnode(matrix);
  table->save();
  EXPECT_EQ(ReadAll(*matrix), expected);
  db->commit(true);
  db.reset();
  db = this->Reopen();
  EXPECT_EQ(ReadAll(*db->lookup_node(0x8E)->lookup_subnode(0x9F)), expected);
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeTest, BlocksChangedBeforeOtherNodesWereSavedEnterTheTreeWithIdsAboveTheirs) {
  // A folder's contents table changes with every message and is saved with the folder, after
  // the messages: its changed blocks take their ids as they are saved, above the messages'
  // blocks, not the ids of their first change long before (the block B-tree then fills in key
  // order). A block whose id is still the last one taken keeps it.
  auto db = this->Open();
  const node table = db->create_node(0x8E);
  std::vector<uint8_t> expected = Pattern(30000, 1);  // an XBLOCK over four blocks
  table->resize(expected.size());
  table->write(expected, 0);
  table->save();
  pstcore::block_id highest = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    const std::vector<uint8_t> row = Pattern(100, 10 + i);
    table->write(row, 20000 + 100 * i);
    std::copy(row.begin(), row.end(), expected.begin() + 20000 + 100 * i);
    const node message = db->create_node(0x24 + 32 * i);
    message->resize(10);
    message->write(Pattern(10, i), 0);
    message->save();
    highest = std::max(highest, message->get_data_id());
  }
  table->save();
  const auto tree = boost::dynamic_pointer_cast<pstcore::extended_block>(table->data_block_slot());
  ASSERT_TRUE(tree);
  const pstcore::block_id changed = tree->get_child_ids()[2];
  EXPECT_GT(changed, highest) << "the changed block";
  EXPECT_GT(table->get_data_id(), highest) << "the XBLOCK over it";
  EXPECT_EQ(this->Block(*db, changed).ref_count, 2);
  EXPECT_EQ(db->lookup_node_info(0x8E).data_bid, table->get_data_id());

  const node last = db->create_node(0x124);
  last->resize(10);
  last->write(Pattern(10, 99), 0);
  const pstcore::block_id taken = last->get_data_id();
  last->save();
  EXPECT_EQ(last->get_data_id(), taken) << "no id was taken since";

  db->commit(true);
  db.reset();
  db = this->Reopen();
  EXPECT_EQ(ReadAll(*db->lookup_node(0x8E)), expected);
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeTest, ReshapedDataTreesKeepTheirBlockCounts) {
  // Sizes a node's data goes through, each saved and committed: trees gain and lose a level and
  // children.
  const std::vector<size_t> sizes{30000, 17000, 100, 40000, 0, 8177};
  auto db = this->Open();
  for (size_t step = 0; step < sizes.size(); ++step) {
    SCOPED_TRACE(sizes[step]);
    const node n = db->lookup_node(0x21);
    n->resize(sizes[step]);
    if (sizes[step] > 0) n->write(Pattern(1, static_cast<uint32_t>(step)), sizes[step] - 1);
    n->save();
    db->commit(true);
    EXPECT_EQ(db->lookup_node(0x21)->size(), sizes[step]);
  }
  ExpectSound(db, this->path_);
}

TYPED_TEST(NodeTest, ABlockKeptByAnotherObjectOfTheNodeIsNeverFreedUnderIt) {
  auto db = this->Open();
  const node original = db->lookup_node(0x21);
  original->ensure_data_block();
  const node other = pstcore::copy_node(original);
  other->write(Bytes{'Y'}, 0);
  other->save();
  EXPECT_EQ(this->Block(*db, 0x104).ref_count, 1);
  // The record names the other object's data; saving this one names the old block again.
  original->save();
  EXPECT_EQ(this->Block(*db, 0x104).ref_count, 2);
  db->commit(true);
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)), Bytes({'h', 'e', 'l', 'l', 'o'}));
  // Once a commit has freed a block, an object still holding it cannot bring it back.
  EXPECT_THROW(other->save(), pstcore::key_not_found<unsigned long long>);
  EXPECT_EQ(db->lookup_node_info(0x21).data_bid, 0x104u);
  db->commit(true);
  ExpectSound(db, this->path_);
}

// ---- A save that fails is undone ----

TYPED_TEST(NodeTest, ASaveThatFailsToPlaceItsFirstBlockLeavesNothingBehind) {
  auto db = this->Open();
  const node n = db->lookup_node(0x21);
  Fill(*n, 30000, 1);
  n->ensure_subnode_block();
  const auto nbt_before = db->read_nbt_root();
  this->file_->fail_read_at = this->file_->reads + 1;  // the allocation map's first read
  EXPECT_THROW(n->save(), pstcore::io_error);
  EXPECT_EQ(db->read_nbt_root(), nbt_before);
  EXPECT_EQ(db->lookup_node_info(0x21).data_bid, 0x104u);
  EXPECT_TRUE(Internals(db).get_nbt_log().empty());
  EXPECT_TRUE(Internals(db).get_bbt_log().empty());
  EXPECT_EQ(Internals(db).pending_data_block_count(), 0u);
  EXPECT_EQ(n->data_block_slot()->get_address(), 0u) << "the block is unplaced again";
  n->save();
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)), Pattern(30000, 1));
}

TYPED_TEST(NodeTest, ASaveThatFailsHalfWayGivesBackTheSpaceItTookAndCanBeRepeated) {
  auto db = this->Open();
  const node parent = db->lookup_node(0x21);
  const node child = parent->lookup_subnode(0x41);
  const auto parent_tree = parent->subnode_block_slot();
  // More than the first allocation map page holds: the file grows half way through.
  Fill(*child, 300000, 2);
  auto map = db->get_allocation_map();
  map->ensure_valid();
  const pstcore::root_info before = map->get_root();
  this->file_->fail_write_at = this->file_->writes + 1;  // the zeros of the growth
  EXPECT_THROW(child->save(), pstcore::io_error);
  EXPECT_EQ(map->get_root().amap_free, before.amap_free) << "every block placed is given back";
  EXPECT_EQ(Internals(db).pending_data_block_count(), 0u);
  EXPECT_EQ(Internals(db).pending_subnode_block_count(), 0u);
  EXPECT_EQ(parent->subnode_block_slot(), parent_tree) << "the parent's subnode tree is as it was";
  EXPECT_EQ(db->lookup_node_info(0x21).subnode_bid, 0x10Eu);
  EXPECT_TRUE(Internals(db).get_bbt_log().empty());

  child->save();
  db->commit(true);
  db.reset();
  db = this->Reopen();
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)->lookup_subnode(0x41)), Pattern(300000, 2));
  ExpectSound(db, this->path_);
}

// The saves of a message go in one save, which changes the trees in place after the saves before
// it in the same commit changed them: when it fails, the trees are exactly what those saves left
// (the same pages with the same entries, ids, places and flags), and so are the logs, the
// pending blocks and the allocation map.
TYPED_TEST(NodeTest, ASaveThatFailsAfterOthersInTheSameCommitLeavesTheTreesAsTheyLeftThem) {
  auto db = this->Open();
  const auto add = [&db](uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
      const node n = db->create_node(0x42 + 32 * i);
      // Small enough that the file need not grow (growth stays when a save fails).
      Fill(*n, 20 + i % 100, i);
      n->save();
    }
  };
  add(0, 40);
  db->commit(true);
  add(40, 40);
  auto map = db->get_allocation_map();
  for (const uint32_t count : {1u, 3u, 400u}) {
    SCOPED_TRACE(count);
    const auto nbt = db->read_nbt_root();
    const auto bbt = db->read_bbt_root();
    // Listing the entries reads every page: the layouts then show them all.
    const auto nbt_entries = Entries(nbt);
    const auto bbt_entries = Entries(bbt);
    const auto nbt_pages = PageLayout(*nbt);
    const auto bbt_pages = PageLayout(*bbt);
    const size_t nbt_log = Internals(db).get_nbt_log().size();
    const size_t bbt_log = Internals(db).get_bbt_log().size();
    const size_t pending = Internals(db).pending_data_block_count();
    const uint64_t free = map->get_root().amap_free;
    {
      pstcore::save_scope message(*db);
      add(1000, count);
      // A node changed (its old block given back) and one deleted.
      const node changed = db->lookup_node(0x42 + 32 * 3);
      Fill(*changed, 50, 99);
      changed->save();
      db->delete_node(0x42 + 32 * 50);
    }  // left without completing: the save failed
    EXPECT_EQ(db->read_nbt_root(), nbt);
    EXPECT_EQ(db->read_bbt_root(), bbt);
    EXPECT_EQ(PageLayout(*nbt), nbt_pages);
    EXPECT_EQ(PageLayout(*bbt), bbt_pages);
    EXPECT_EQ(Entries(nbt), nbt_entries);
    EXPECT_EQ(Entries(bbt), bbt_entries);
    EXPECT_EQ(Internals(db).get_nbt_log().size(), nbt_log);
    EXPECT_EQ(Internals(db).get_bbt_log().size(), bbt_log);
    EXPECT_EQ(Internals(db).pending_data_block_count(), pending);
    EXPECT_EQ(map->get_root().amap_free, free) << "the blocks placed are given back";
    add(80 + count, 2);
  }
  db->commit(true);
  db.reset();
  db = this->Reopen();
  EXPECT_FALSE(db->node_exists(0x42 + 32 * 1000));
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * 3)), Pattern(23, 3));
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * 50)), Pattern(70, 50));
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * 481)), Pattern(101, 481));
  ExpectSound(db, this->path_);
}

// ---- Reference counts ----

TYPED_TEST(NodeTest, ReferenceCountsNeverWrapRound) {
  PstFixture& f = this->fixture_;
  f = PstFixture(this->kVariant);
  f.Set(HeaderField::kNextBid, 0x10000);
  BlockRecord full = f.AddBlock(0x104, "full");
  full.ref_count = 0xFFFF;
  BlockRecord none = f.AddBlock(0x108, "none");
  none.ref_count = 0;
  f.SetBbtRoot(f.AddBbt({full, none}));
  f.SetNbtRoot(f.AddNbtLeaf({{0x21, 0x104, 0, 0}}));
  auto db = this->Open();
  EXPECT_THROW(db->make_bbt_update({0x104, 0, 0, 0, 0}, false), std::overflow_error);
  EXPECT_THROW(db->make_bbt_update({0x108, 0, 0, 0, 0}, true), std::underflow_error);
  EXPECT_EQ(db->make_bbt_update({0x104, 0, 0, 0, 0}, true).value.ref_count, 0xFFFE);
  EXPECT_EQ(db->make_bbt_update({0x108, 0, 0, 0, 0}, false).value.ref_count, 1);
  EXPECT_EQ(db->make_bbt_update({0x10C, 0, 0, 0, 0}, true).op, pstcore::update_none)
      << "a block the tree does not hold has nothing to give back";
}

}  // namespace
