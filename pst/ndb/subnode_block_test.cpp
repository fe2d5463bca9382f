/*
 * Checks subnode trees in memory and through a file, against exact entry counts, block ids and
 * error messages. The in-memory tests start from the empty leaf of id 0 and grow it through
 * Insert, which puts a new root over a split one; the next block id is set beforehand so that new
 * ids can be predicted. Other tests read block images built by the fixture, both well-formed and
 * malformed. The write tests put a tree into reserved file space, and one of them reads it back
 * through a second database object.
 */
#include "pst/ndb/subnode_block.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <vector>

#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/BlockTestDatabase.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::SLENTRY_INFO;
using pstcore::subnode_block;
using pstcore::subnode_leaf_block;
using pstcore::subnode_nonleaf_block;
using SubPtr = boost::shared_ptr<subnode_block>;

// The second field differs from id to id, such as 0x10014 for 5, so a lookup that ends at a wrong
// entry is noticed.
SLENTRY_INFO Entry(uint32_t nid) { return {nid, uint64_t{nid} * 4 + 0x10000, 0}; }

// Inserts `nid` into the tree under `root` as a node save does: a split root gets a new root
// over its two halves.
void Insert(pstcore::db_context& db, SubPtr& root, uint32_t nid) {
  auto [first, second] = root->insert(nid, Entry(nid));
  root = first;
  if (second) root = db.create_subnode_block(db.shared_from_this(), {first, second});
}

// Entry limits that the split tests count on: a block with this many entries is still whole, and
// one more new entry splits it.
size_t LeafLimit(PstVariant v) { return v == PstVariant::kAnsi ? 681 : v == PstVariant::kUnicode ? 340 : 2729; }
size_t NonleafLimit(PstVariant v) { return v == PstVariant::kAnsi ? 1021 : v == PstVariant::kUnicode ? 510 : 4094; }

template <class T>
class SubnodeTest : public VariantTest<T> {
 protected:
  SubnodeTest() { this->fixture_.Set(HeaderField::kNextBid, 0x100000); }

  SubPtr EmptyTree(boost::shared_ptr<pstcore::database_impl<T>>& db) { return db->read_subnode_block_by_id(db, 0); }
  // A tree of `count` subnodes 1, 2, ... inserted in ascending order.
  SubPtr Tree(boost::shared_ptr<pstcore::database_impl<T>>& db, uint32_t count) {
    SubPtr root = EmptyTree(db);
    for (uint32_t nid = 1; nid <= count; ++nid) Insert(*db, root, nid);
    return root;
  }
  // The cast to a reference throws std::bad_cast when the root is still a leaf, so the test fails
  // there.
  static const subnode_nonleaf_block& Nonleaf(const SubPtr& b) {
    return dynamic_cast<const subnode_nonleaf_block&>(*b);
  }
};
TYPED_TEST_SUITE(SubnodeTest, Variants);

TYPED_TEST(SubnodeTest, IdZeroIsAnEmptyLeafThatTakesAnIdAtItsFirstInsert) {
  auto db = this->Open();
  SubPtr root = this->EmptyTree(db);
  EXPECT_EQ(root->get_level(), 0);
  EXPECT_EQ(root->count(), 0u);
  EXPECT_EQ(root->get_id(), 0u);
  EXPECT_THROW(root->lookup(5), pstcore::key_not_found<unsigned int>);
  Insert(*db, root, 5);
  // The header's next id was set to 0x100000; the added 2 is the bit that marks an internal block.
  EXPECT_EQ(root->get_id(), 0x100002u) << "an internal id";
  EXPECT_EQ(root->get_prior_id(), 0u);
  EXPECT_EQ(root->lookup(5), Entry(5));
}

TYPED_TEST(SubnodeTest, AscendingInsertsFillEachLeafToItsLimitAndSplitOffOneEntry) {
  auto db = this->Open();
  const size_t limit = LeafLimit(this->kVariant);
  SubPtr root = this->Tree(db, static_cast<uint32_t>(limit));
  EXPECT_EQ(root->get_level(), 0) << "a full leaf has not split yet";
  Insert(*db, root, static_cast<uint32_t>(limit + 1));
  ASSERT_EQ(root->get_level(), 1);
  const auto& top = this->Nonleaf(root);
  ASSERT_EQ(top.count(), 2u);
  // For Unicode, entry 341 was one above the limit of 340 and moved out alone, so the second leaf
  // starts at key 341.
  EXPECT_EQ(top.child_at(0).count(), limit);
  EXPECT_EQ(top.child_at(1).count(), 1u);
  EXPECT_EQ(top.key_at(1), limit + 1);
  for (uint32_t nid = 1; nid <= limit + 1; ++nid) EXPECT_EQ(root->lookup(nid), Entry(nid));
}

TYPED_TEST(SubnodeTest, InsertingASmallerIdIntoAFullLeafMovesTheLargestOut) {
  auto db = this->Open();
  const auto limit = static_cast<uint32_t>(LeafLimit(this->kVariant));
  SubPtr root = this->EmptyTree(db);
  for (uint32_t nid = 2; nid <= limit + 1; ++nid) Insert(*db, root, nid);
  // For Unicode the leaf holds 2 to 341 and is full. Inserting 1 makes 341 entries, and the last
  // one, id 341, goes to the new leaf.
  Insert(*db, root, 1);
  const auto& top = this->Nonleaf(root);
  EXPECT_EQ(top.child_at(1).count(), 1u);
  EXPECT_EQ(top.key_at(1), limit + 1);
  // An id below the first entry goes into the first child, whose key follows.
  Insert(*db, root, 0);
  // The first leaf was full again, with 1 to 340 for Unicode, so 0 pushed 340 out as well and the
  // root now has three children.
  EXPECT_EQ(this->Nonleaf(root).key_at(0), 0u);
  EXPECT_EQ(root->lookup(0), Entry(0));
}

TYPED_TEST(SubnodeTest, InsertingAnExistingIdReplacesItsRecord) {
  auto db = this->Open();
  SubPtr root = this->Tree(db, 3);
  auto [first, second] = root->insert(2, {2, 0x500, 0x506});
  EXPECT_FALSE(second);
  EXPECT_EQ(first->count(), 3u);
  EXPECT_EQ(first->lookup(2), (SLENTRY_INFO{2, 0x500, 0x506}));
}

TYPED_TEST(SubnodeTest, NonleafBlocksSplitAndTheTreeGrowsAThirdHeight) {
  auto db = this->Open();
  const size_t leaf = LeafLimit(this->kVariant), nonleaf = NonleafLimit(this->kVariant);
  if (this->kVariant == PstVariant::kOst2013) GTEST_SKIP() << "eleven million subnodes";
  // Ascending inserts fill every leaf, so the root holds `nonleaf` full leaves before it splits.
  const auto count = static_cast<uint32_t>(leaf * nonleaf + 1);
  // For Unicode this is 340 * 510 + 1 = 173401 subnodes. The last insert splits the last leaf,
  // which gives the root 511 children, and the 511th moves to a new nonleaf block.
  SubPtr root = this->Tree(db, count);
  // The level is 1 for nonleaf blocks of any height, so the third height shows in the child counts
  // below and not here.
  ASSERT_EQ(root->get_level(), 1);
  const auto& top = this->Nonleaf(root);
  ASSERT_EQ(top.count(), 2u);
  EXPECT_EQ(top.child_at(0).count(), nonleaf);
  EXPECT_EQ(top.child_at(1).count(), 1u);
  EXPECT_EQ(root->lookup(count), Entry(count));
  EXPECT_EQ(root->lookup(1), Entry(1));
}

TYPED_TEST(SubnodeTest, RemovingDropsEmptiedBlocksUntilTheTreeIsEmpty) {
  auto db = this->Open();
  const auto limit = static_cast<uint32_t>(LeafLimit(this->kVariant));
  SubPtr root = this->Tree(db, limit + 2);
  ASSERT_EQ(this->Nonleaf(root).count(), 2u);
  root = root->remove(limit + 1);
  root = root->remove(limit + 2);
  ASSERT_TRUE(root);
  EXPECT_EQ(this->Nonleaf(root).count(), 1u) << "the emptied leaf is dropped";
  // With the second leaf gone, this id falls in the range of the first leaf, which does not hold
  // it.
  EXPECT_THROW(root->remove(limit + 1), pstcore::key_not_found<unsigned int>);
  for (uint32_t nid = 1; nid < limit; ++nid) root = root->remove(nid);
  ASSERT_TRUE(root);
  // The root counts its children: one leaf is left, and it holds the single id `limit`.
  EXPECT_EQ(root->count(), 1u);
  EXPECT_FALSE(root->remove(limit)) << "the last entry gone, the tree is empty";
}

TYPED_TEST(SubnodeTest, FailedChangesChangeNothing) {
  auto db = this->Open();
  SubPtr root = this->Tree(db, 3);
  const uint64_t id = root->get_id();
  EXPECT_THROW(root->modify(9, Entry(9)), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(root->remove(9), pstcore::key_not_found<unsigned int>);
  EXPECT_EQ(root->get_id(), id);
  EXPECT_EQ(root->count(), 3u);
}

// Every change of a block that someone else holds is made on a copy, and the copy keeps the
// prior id, so that saving it releases the version the block tree knows.
TYPED_TEST(SubnodeTest, EveryCopyKeepsThePriorIdOfTheBlockItReplaces) {
  const auto limit = static_cast<uint32_t>(LeafLimit(this->kVariant));
  struct Case {
    const char* name;
    uint32_t size;  // subnodes in the tree: one leaf, or a nonleaf root over two leaves
    // The limit is passed as an argument because a lambda that captured it would not convert to
    // this function pointer.
    SubPtr (*change)(SubPtr&, uint32_t limit);
  };
  const Case cases[] = {
      {"leaf insert", 3, [](SubPtr& b, uint32_t) { return b->insert(9, Entry(9)).first; }},
      {"leaf modify", 3, [](SubPtr& b, uint32_t) { return b->modify(2, Entry(7)); }},
      {"leaf remove", 3, [](SubPtr& b, uint32_t) { return b->remove(2); }},
      {"nonleaf insert", limit + 2, [](SubPtr& b, uint32_t l) { return b->insert(l + 9, Entry(l + 9)).first; }},
      {"nonleaf modify", limit + 2, [](SubPtr& b, uint32_t) { return b->modify(2, Entry(7)); }},
      {"nonleaf remove", limit + 2, [](SubPtr& b, uint32_t) { return b->remove(2); }},
  };
  for (const Case& c : cases) {
    // A new fixture loses what the test's constructor set, so the next id has to be set again.
    this->fixture_ = PstFixture(this->kVariant);
    this->fixture_.Set(HeaderField::kNextBid, 0x100000);
    auto db = this->Open();
    SubPtr root = this->Tree(db, c.size);
    root->mark_saved();  // as after a save: the block tree knows this version
    const uint64_t known = root->get_id();
    const SubPtr held = root;  // held by someone else, such as the pending queue
    // The second pointer is paired with the mark, since the change methods go by is_shared when
    // they decide to copy.
    held->mark_shared();
    SubPtr changed = c.change(root, limit);
    ASSERT_TRUE(changed) << c.name;
    EXPECT_NE(changed, held) << c.name;
    EXPECT_NE(changed->get_id(), known) << c.name;
    // The copy takes over the held block's prior id, which mark_saved has made equal to `known`.
    EXPECT_EQ(changed->get_prior_id(), known) << c.name;
    EXPECT_EQ(held->get_id(), known) << c.name;
    EXPECT_EQ(held->count(), c.size == 3 ? 3u : 2u) << c.name << ": the held block is unchanged";
  }
}

TYPED_TEST(SubnodeTest, ReadsBlocksAsOtherProgramsWriteThem) {
  PstFixture& f = this->fixture_;
  std::vector<SubnodeRecord> first, second;
  for (uint32_t i = 0; i < 3; ++i) first.push_back({0x20 + i * 0x20, 0x1000 + i * 4, 0});
  second.push_back({0x400, 0x2000, 0x2006});
  std::vector<SubnodeChild> hundred;
  // The hundred entries name the same child, whose keys do not fit them; that is enough because
  // the test just counts the entries of this block.
  for (uint32_t i = 0; i < 100; ++i) hundred.push_back({0x1000 + i, 0x206});
  std::vector<BlockRecord> records{f.AddBlock(0x206, f.SubnodeLeafImage(first)),
                                   f.AddBlock(0x20A, f.SubnodeLeafImage(second)),
                                   f.AddBlock(0x20E, f.SubnodeNonleafImage({{0x20, 0x206}, {0x400, 0x20A}})),
                                   f.AddBlock(0x212, f.SubnodeNonleafImage(hundred))};
  f.SetBbtRoot(f.AddBbt(records));
  EXPECT_EQ(records[0].stored_size, this->kVariant == PstVariant::kAnsi ? 44u : 80u) << "header, entries, padding";
  auto db = this->Open();
  SubPtr root = db->read_subnode_block_by_id(db, 0x20E);
  EXPECT_EQ(root->get_level(), 1);
  // 0x40 lies between the keys 0x20 and 0x400, so the first leaf answers; its second record
  // carries 0x1000 + 1 * 4.
  EXPECT_EQ(root->lookup(0x40), (SLENTRY_INFO{0x40, 0x1004, 0}));
  EXPECT_EQ(root->lookup(0x400), (SLENTRY_INFO{0x400, 0x2000, 0x2006}));
  EXPECT_THROW(root->lookup(0x10), pstcore::key_not_found<unsigned int>);
  EXPECT_FALSE(root->is_modified());
  EXPECT_EQ(db->read_subnode_block_by_id(db, 0x212)->count(), 100u);
  EXPECT_EQ(Internals(db).blocks().read_block_by_id(db, 0x206)->is_internal(), true) << "read as a subnode block";
  EXPECT_TRUE(boost::dynamic_pointer_cast<subnode_leaf_block>(Internals(db).blocks().read_block_by_id(db, 0x206)));

  try {
    Internals(db).blocks().read_subnode_nonleaf_block_by_id(db, 0x206);
    ADD_FAILURE();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "psub->level == 1");
  }
  try {
    Internals(db).blocks().read_subnode_leaf_block_by_id(db, 0x20E);
    ADD_FAILURE();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "psub->level != 0");
  }
}

TYPED_TEST(SubnodeTest, MalformedSubnodeBlocksAreRefused) {
  PstFixture& f = this->fixture_;
  std::string image = f.SubnodeLeafImage({{0x20, 0x1000, 0}});
  image[2] = 50;  // cEnt beyond the one entry the image holds
  // The explicit length keeps the zero byte, which would otherwise end the string. Two bytes are
  // too short for the block header.
  std::vector<BlockRecord> records{f.AddBlock(0x206, std::string("\x02\x00", 2)),
                                   f.AddBlock(0x20A, f.ExtendedBlockImage(1, 0, {})), f.AddBlock(0x20E, image)};
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  struct Case {
    uint64_t bid;
    const char* message;
  };
  // 0x20E is not listed because it can be read: its entry count is cut down to what the data
  // holds.
  for (const Case& c : {Case{0x206, "buffer.size() < offsetof(disk::sub_leaf_block<T>, entry)"},
                        Case{0x20A, "subnode block expected"}}) {
    try {
      db->read_subnode_block_by_id(db, c.bid);
      ADD_FAILURE() << c.message;
    } catch (const pstcore::unexpected_block& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(db->read_subnode_block_by_id(db, 0x20E)->count(), 1u) << "entries beyond the data are not taken";
}

template <class T>
class SubnodeWriteTest : public VariantTest<T> {};
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(SubnodeWriteTest, WritableVariants);

TYPED_TEST(SubnodeWriteTest, LeafImageSizeIsHeaderEntriesAndPadding) {
  // The space has to be reserved before Write() puts the fixture into a file; the database is then
  // given that range.
  const uint64_t space = this->fixture_.ReserveSpace(4096);
  auto db = boost::make_shared<BlockTestDatabase<TypeParam>>(boost::make_shared<pstcore::file>(this->Write(), false),
                                                             space, space + 4096);
  SubPtr root = db->read_subnode_block_by_id(db, 0);
  for (uint32_t nid : {0x21, 0x42, 0x63}) Insert(*db, root, nid);
  EXPECT_EQ(db->write_subnode_block(root), 0u);
  // These are the sizes of the three-entry leaf that the fixture builds in the read test, so the
  // writer has to agree with those images.
  EXPECT_EQ(root->get_stored_size(), this->kVariant == PstVariant::kAnsi ? 44u : 80u);
}

TYPED_TEST(SubnodeWriteTest, SplitTreesAreWrittenAndReadBack) {
  const uint64_t space = this->fixture_.ReserveSpace(1 << 16);
  const std::string path = this->Write();
  auto db = boost::make_shared<BlockTestDatabase<TypeParam>>(boost::make_shared<pstcore::file>(path, false), space,
                                                             space + (1 << 16));
  const auto count = static_cast<uint32_t>(LeafLimit(this->kVariant) + 5);
  SubPtr root = db->read_subnode_block_by_id(db, 0);
  for (uint32_t nid = count; nid >= 1; --nid) Insert(*db, root, nid * 32 + 1);
  std::vector<SubPtr> placed;
  PlaceSubnodeTree(*db, root, placed);
  // For Unicode, the loop's numbers 345 down to 6 fill the first leaf, and the last five inserts
  // each push its largest entry out. One full leaf, five leaves of one entry and the root make 7.
  EXPECT_EQ(placed.size(), 7u) << "descending inserts split one entry off a full leaf each time";
  WritePlaced(*db, placed);
  // The records tell the second database where the blocks lie. With them and the root id copied,
  // the tree and the first database can go, so the lookups below have to read the file.
  const auto records = db->records;
  const uint64_t root_id = root->get_id();
  root.reset();
  placed.clear();
  db.reset();
  auto back = boost::make_shared<BlockTestDatabase<TypeParam>>(boost::make_shared<pstcore::file>(path, false), 0, 0);
  back->records = records;
  SubPtr read = back->read_subnode_block_by_id(back, root_id);
  EXPECT_EQ(read->get_level(), 1);
  for (uint32_t nid = 1; nid <= count; ++nid) EXPECT_EQ(read->lookup(nid * 32 + 1), Entry(nid * 32 + 1));
}

}  // namespace
