/*
 * Checks a database context opened on small fixture files: the ids it hands out, its lookups
 * through the node and block B-trees, its caching of tree pages and the string converter it keeps.
 * A test sets header counters or adds trees to the fixture first and then opens the file, so that
 * the context starts from them. The typed tests repeat this for the types in Variants.
 */
#include "pst/ndb/db_context.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::BBTLEAFENTRY_INFO;
using pstcore::NBTLEAFENTRY_INFO;

template <class T>
class DbContextVariant : public VariantTest<T> {
 protected:
  // The exhaustion test takes its top id from this: 32 bits for ANSI, 64 for the others.
  static constexpr bool kWide = VariantOf<T>::value != PstVariant::kAnsi;

  // A node B-tree of two leaves under a nonleaf root, and a block B-tree of one leaf.
  void AddTrees() {
    PstFixture& f = this->fixture_;
    const FixtureRef left = f.AddNbtLeaf({{0x21, 0x104, 0, 0x122}, {0x22, 0x108, 0x10A, 0x122}});
    const FixtureRef right = f.AddNbtLeaf({{0x122, 0, 0, 0x122}, {0x8024, 0x10C, 0, 0x122}});
    // The root's keys are the first keys of the leaves, so a search for 0x61 goes to the left leaf
    // and ends there without a match.
    f.SetNbtRoot(f.AddNonleaf(kNbtPageType, 1, {{0x21, left.id, left.offset}, {0x122, right.id, right.offset}}));
    f.SetBbtRoot(f.AddBbtLeaf({{0x104, 0x8000, 40, 40, 1}, {0x108, 0x8040, 100, 100, 2}, {0x10A, 0x80C0, 60, 60, 1}}));
  }
};
TYPED_TEST_SUITE(DbContextVariant, Variants);

TYPED_TEST(DbContextVariant, BlockIdsStepByFourAndMarkInternalBlocks) {
  this->fixture_.Set(HeaderField::kNextBid, 0x100);
  auto db = this->Open();
  EXPECT_EQ(db->alloc_bid(false), 0x100u);
  // The counter stands at 0x104 here, and an internal block has bit 1 set: 0x104 | 2 = 0x106. The
  // mark stays out of the counter, so 0x108 follows.
  EXPECT_EQ(db->alloc_bid(true), 0x106u);
  EXPECT_EQ(db->alloc_bid(false), 0x108u);
}

TYPED_TEST(DbContextVariant, PageIdsStepByOne) {
  this->fixture_.Set(HeaderField::kNextPid, 0x77);
  auto db = this->Open();
  EXPECT_EQ(db->alloc_pid(), 0x77u);
  EXPECT_EQ(db->alloc_pid(), 0x78u);
}

TYPED_TEST(DbContextVariant, NodeIdsComeFromTheCounterOfTheirType) {
  this->fixture_.SetNidCounter(4, 0x400);
  this->fixture_.SetNidCounter(13, 0x400);
  auto db = this->Open();
  // The counter holds the last index used and is raised first: 0x400 becomes 0x401, and 0x401 << 5
  // | 4 = 0x8024.
  EXPECT_EQ(db->alloc_nid(4), 0x8024u);
  EXPECT_EQ(db->alloc_nid(4), 0x8044u);
  EXPECT_EQ(db->make_nid(13, 5), 0xADu);
  // The index given to make_nid had no part in this: that call raised the counter from 0x400 to
  // 0x401, and this one raises it to 0x402.
  EXPECT_EQ(db->alloc_nid(13), 13u | (0x402u << 5)) << "make_nid advanced the counter";
  EXPECT_EQ(db->alloc_nid(4 + 32), 4u | (0x403u << 5)) << "the type is masked to its five bits";
  EXPECT_EQ(db->make_nid(13 + 64, 7), 13u | (7u << 5));
  EXPECT_EQ(db->alloc_nid(13), 13u | (0x404u << 5));
}

TYPED_TEST(DbContextVariant, ExhaustedNodeIdIndexIsAnErrorNotAWrap) {
  this->fixture_.SetNidCounter(7, 0x07FFFFFE);
  auto db = this->Open();
  // The index fills the 27 bits above the type, so 0x07FFFFFF is the last one.
  EXPECT_EQ(db->alloc_nid(7), 0xFFFFFFE7u) << "the last index";
  EXPECT_THROW(db->alloc_nid(7), std::overflow_error);
  EXPECT_THROW(db->alloc_nid(7), std::overflow_error) << "the counter stays exhausted";
  EXPECT_THROW(db->make_nid(7, 1), std::overflow_error);
  EXPECT_EQ(db->alloc_nid(8), 8u | (0x401u << 5)) << "other types go on";
  EXPECT_THROW(db->make_nid(1, 0x08000000), std::out_of_range);
  EXPECT_EQ(db->alloc_nid(1), 1u | (0x401u << 5)) << "a refused make_nid changes nothing";
}

TYPED_TEST(DbContextVariant, ExhaustedBlockAndPageIdsAreErrorsNotWraps) {
  const uint64_t top = this->kWide ? ~uint64_t{0} : 0xFFFFFFFFu;
  this->fixture_.Set(HeaderField::kNextBid, top - 7);
  this->fixture_.Set(HeaderField::kNextPid, top);
  auto db = this->Open();
  // This leaves the counter at top - 3. Another step of four would wrap it to zero, so the next
  // call throws instead of handing out that id.
  EXPECT_EQ(db->alloc_bid(false), top - 7);
  EXPECT_THROW(db->alloc_bid(false), std::overflow_error);
  EXPECT_THROW(db->alloc_pid(), std::overflow_error);
}

TEST(alloc_bid, UnicodeIdsGrowPastThirtyTwoBits) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  fixture.Set(HeaderField::kNextBid, 0xFFFFFFFC);
  auto db = OpenAs<unsigned long long>(folder.Write("file.pst", fixture.Image()));
  EXPECT_EQ(db->alloc_bid(false), 0xFFFFFFFCu);
  EXPECT_EQ(db->alloc_bid(false), 0x1'0000'0000u);
}

TYPED_TEST(DbContextVariant, LooksNodesUpThroughTheTree) {
  this->AddTrees();
  auto db = this->Open();
  EXPECT_EQ(db->lookup_node_info(0x22), (NBTLEAFENTRY_INFO{0x22, 0x108, 0x10A, 0x122}));
  EXPECT_EQ(db->lookup_node_info(0x8024), (NBTLEAFENTRY_INFO{0x8024, 0x10C, 0, 0x122}));
  EXPECT_TRUE(db->node_exists(0x122));
  EXPECT_FALSE(db->node_exists(0x61));
  // One key below the tree's first, one in the gap between the leaves and one past the last.
  for (unsigned int missing : {0x1u, 0x61u, 0x9000u}) {
    try {
      db->lookup_node_info(missing);
      ADD_FAILURE() << "found " << missing;
    } catch (const pstcore::key_not_found<unsigned int>& e) {
      EXPECT_EQ(e.which(), missing);
      EXPECT_STREQ(e.what(), "key not found");
    }
  }
}

TYPED_TEST(DbContextVariant, LooksBlocksUpIgnoringBitZero) {
  this->AddTrees();
  auto db = this->Open();
  EXPECT_EQ(db->lookup_block_info(0x108), (BBTLEAFENTRY_INFO{0x108, 0x8040, 100, 100, 2}));
  EXPECT_EQ(db->lookup_block_info(0x109), db->lookup_block_info(0x108));
  EXPECT_TRUE(db->block_exists(0x10A));
  EXPECT_FALSE(db->block_exists(0x110));
  try {
    db->lookup_block_info(0x110);
    FAIL() << "no exception";
  } catch (const pstcore::key_not_found<unsigned long long>& e) {
    EXPECT_EQ(e.which(), 0x110u);
  }
}

TYPED_TEST(DbContextVariant, BlockZeroExistsWithoutReadingTheTree) {
  // A search would fail on this root, so the answers for id 0 prove that the tree was not
  // consulted.
  this->fixture_.Set(HeaderField::kBbtOffset, 0x10'0000);  // past the end of the file
  auto db = this->Open();
  EXPECT_EQ(db->lookup_block_info(0), BBTLEAFENTRY_INFO{});
  EXPECT_TRUE(db->block_exists(0));
  EXPECT_THROW(db->block_exists(4), pstcore::unexpected_page) << "other errors pass";
}

TYPED_TEST(DbContextVariant, RootsAreReadOnce) {
  this->AddTrees();
  auto counting = boost::make_shared<FaultyFile>(this->Write(), true);
  auto db = OpenAs<TypeParam>(counting);
  // Opening the file reads too, so the counts are measured from here.
  const int after_open = counting->reads;
  auto root = db->read_nbt_root();
  EXPECT_EQ(db->read_nbt_root(), root);
  EXPECT_EQ(counting->reads, after_open + 1);
  // Both nodes lie in the left leaf: one read for that page, none for the root already held.
  db->lookup_node_info(0x21);
  db->lookup_node_info(0x22);
  EXPECT_EQ(counting->reads, after_open + 2) << "the child page is kept after its first read";
  db->read_bbt_root();
  db->read_bbt_root();
  EXPECT_EQ(counting->reads, after_open + 3);
}

TEST(string_converter, IsKeptForTheLayersAbove) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kAnsi);
  auto db = pstcore::open_database(Wide(folder.Write("file.pst", fixture.Image())), true);
  EXPECT_FALSE(db->get_string_converter());
  const auto windows1252 = ZentrelStringUtilities::GetTextEncoding(1252);
  db->set_string_converter(windows1252);
  EXPECT_EQ(db->get_string_converter(), windows1252);
}

}  // namespace
