/*
 * Drives a B-tree-on-heap of 4-byte keys and 4-byte values through insertion, replacement,
 * modification, removal, deferred storing and iteration. The fixture makes an empty tree on a
 * fresh heap. Tests hold the current root, since insert and remove return the root to use next,
 * and compare it with a tree opened again from the header item, which shows what has reached the
 * heap. Expected shapes rest on the leaf capacity: a record takes 8 bytes, so 447 records (3576
 * bytes) fit one heap item and 448 do not.
 */
#include "pst/ltp/bth.h"

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <stdexcept>
#include <vector>

#include "pst/ltp/testing/HeapLayout.h"
#include "pst/ltp/testing/LtpTestSupport.h"
#include "pst/ndb/exceptions.h"

namespace {

using pstcore::heap_id;
using Tree = pstcore::bth_node<unsigned int, unsigned int>;
using Leaf = pstcore::bth_leaf_node<unsigned int, unsigned int>;
using Nonleaf = pstcore::bth_nonleaf_node<unsigned int, unsigned int>;

// Gives each test its own heap holding one empty tree. The heap's root id is not set here, so the
// tree is reached through header_.
class BthTest : public pst_testing::LtpTest<unsigned long long> {
 protected:
  void SetUp() override {
    LtpTest::SetUp();
    heap_ = pstcore::make_property_heap(NewNode(), 0xBC);
    header_ = pstcore::create_bth<unsigned int, unsigned int>(heap_);
  }

  // Builds a new tree object from the header item, so entries still waiting in another root's
  // memory do not show in it.
  boost::shared_ptr<Tree> Open() { return pstcore::open_bth<unsigned int, unsigned int>(heap_, header_); }

  std::vector<uint8_t> Header() { return heap_->read_item(header_); }
  // Byte 3 is bth_bIdxLevels, which is 0 while the root is a leaf.
  unsigned Levels() { return Header()[3]; }
  // Joins bytes 4 to 7, low byte first: 40 00 00 00 gives HID 0x40. The result is 0 for an empty
  // tree.
  heap_id RootId() {
    const std::vector<uint8_t> h = Header();
    return static_cast<heap_id>(h[4] | h[5] << 8 | h[6] << 16 | h[7] << 24);
  }

  // Inserts keys first, first + step, ... (count of them), each with the value key + 1.
  static boost::shared_ptr<Tree> InsertRun(boost::shared_ptr<Tree> root, unsigned first, unsigned step,
                                           unsigned count) {
    // The returned root replaces the old one because an insert that splits the root yields a new
    // node above it.
    for (unsigned i = 0; i < count; ++i) root = root->insert(first + i * step, first + i * step + 1);
    return root;
  }

  // The number of entries in each direct child, in key order. A leaf root fails the cast, and the
  // null pointer ends the loop at once, giving an empty vector.
  static std::vector<size_t> ChildCounts(const boost::shared_ptr<Tree>& root) {
    const auto nonleaf = boost::dynamic_pointer_cast<Nonleaf>(root);
    std::vector<size_t> counts;
    for (size_t i = 0; nonleaf && i < nonleaf->count(); ++i) counts.push_back(nonleaf->get_child(i)->count());
    return counts;
  }

  boost::shared_ptr<pstcore::heap_impl> heap_;
  // HID of the BTHHEADER item. It stays valid while the tree grows, splits or empties, because the
  // header's contents change and not its place.
  heap_id header_ = 0;
};

// An empty tree has no root item, so its id is 0. The first insert allocates the leaf and records
// its HID in the header.
TEST_F(BthTest, ANewTreeIsAnEmptyLeafUntilItsFirstInsert) {
  EXPECT_EQ(Header(), (std::vector<uint8_t>{0xB5, 4, 4, 0, 0, 0, 0, 0}));
  auto root = Open();
  EXPECT_EQ(root->count(), 0u);
  EXPECT_EQ(root->get_id(), 0u);
  EXPECT_EQ(root->get_header_hid(), header_);
  EXPECT_THROW(root->lookup(7), pstcore::key_not_found<unsigned int>);
  root = root->insert(7, 70);
  EXPECT_NE(root->get_id(), 0u);
  EXPECT_EQ(RootId(), root->get_id());
  EXPECT_EQ(Levels(), 0u);
  EXPECT_EQ(heap_->read_item(root->get_id()), (std::vector<uint8_t>{7, 0, 0, 0, 70, 0, 0, 0}));
  EXPECT_EQ(Open()->lookup(7), 70u);
}

TEST_F(BthTest, TheHeaderMustBeABthHeaderOfTheInstantiationsSizes) {
  struct Case {
    size_t at;
    uint8_t value;
    const char* error;
  };
  for (const Case& c :
       {Case{0, 0xB6, "bth_signature expected"}, Case{1, 2, "invalid key size"}, Case{2, 6, "invalid entry size"}}) {
    // Starts from a valid header in each round, so exactly one field is wrong at a time.
    std::vector<uint8_t> header{0xB5, 4, 4, 0, 0, 0, 0, 0};
    header[c.at] = c.value;
    heap_->write(header, header_, 0);
    try {
      Open();
      ADD_FAILURE() << c.error;
    } catch (const pstcore::sig_mismatch& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.get_offset(), 0u);
      EXPECT_EQ(e.get_id(), header_);
      // Here "computed" is the byte found in the item and "stored" is the signature expected. Only
      // the first case may reach this handler, since the other two keep 0xB5.
      EXPECT_EQ(e.get_computed(), 0xB6u);
      EXPECT_EQ(e.get_stored(), 0xB5u);
    } catch (const pstcore::database_corrupt& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A property tree opened over the table's header: cbKey 4.
  heap_->write({0xB5, 4, 4, 0, 0, 0, 0, 0}, header_, 0);
  // A property tree needs 2-byte keys and 6-byte values, so this header fails it though it is
  // valid for the fixture's tree.
  EXPECT_THROW(pstcore::open_prop_bth(heap_, header_), pstcore::database_corrupt);
}

// search returns the position of the largest key not above the one asked for, or -1 when every key
// is larger. Among 10, 20, 30, the key 25 gives position 1.
TEST_F(BthTest, BinarySearchFindsTheLargestKeyNotAbove) {
  auto root = Open();
  for (unsigned key : {20u, 10u, 30u}) root = root->insert(key, key);
  EXPECT_EQ(root->search(5), -1);
  EXPECT_EQ(root->search(10), 0);
  EXPECT_EQ(root->search(25), 1);
  EXPECT_EQ(root->search(99), 2);
}

TEST_F(BthTest, InsertingAPresentKeyReplacesItsValue) {
  auto root = InsertRun(Open(), 1, 1, 3);
  root = root->insert(2, 99);
  EXPECT_EQ(root->count(), 3u);
  EXPECT_EQ(root->lookup(2), 99u);
  EXPECT_EQ(Open()->lookup(2), 99u);
}

TEST_F(BthTest, The448thEntryOfARootLeafMakesALevelOneRoot) {
  auto root = InsertRun(Open(), 0, 1, 447);
  EXPECT_EQ(root->get_level(), 0u);
  root = root->insert(447, 448);
  EXPECT_EQ(root->get_level(), 1u);
  EXPECT_EQ(Levels(), 1u);
  EXPECT_EQ(RootId(), root->get_id());
  // The full leaf is not halved: the new largest key starts a leaf of its own, and that key, 447,
  // becomes the second record's key in the root.
  EXPECT_EQ(ChildCounts(root), (std::vector<size_t>{447, 1}));
  EXPECT_EQ(root->key_at(1), 447u);
  EXPECT_EQ(Open()->lookup(447), 448u);
}

TEST_F(BthTest, AscendingKeysFillEachLeafTo447) {
  auto root = InsertRun(Open(), 0, 1, 447 * 3 + 1);
  EXPECT_EQ(ChildCounts(root), (std::vector<size_t>{447, 447, 447, 1}));
  EXPECT_EQ(ChildCounts(Open()), (std::vector<size_t>{447, 447, 447, 1}));
}

TEST_F(BthTest, AKeyBelowTheLargestOfAFullChildGoesWhereItsOrderPutsIt) {
  // Even keys 0 to 894: a full first leaf and a leaf holding 894.
  auto root = InsertRun(Open(), 0, 2, 448);
  ASSERT_EQ(ChildCounts(root), (std::vector<size_t>{447, 1}));
  // Key 1 belongs in the full first leaf, which holds 0 to 892, so that leaf must split and the
  // root gains a third child.
  root = root->insert(1, 2);
  // 893 lies below 894, the last leaf's key in the root, so it goes to the child before that one
  // and adds no further leaf.
  root = root->insert(893, 894);
  const std::vector<size_t> counts = ChildCounts(root);
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& tree : {root, Open()}) {
    for (unsigned key = 0; key <= 894; key += 2) EXPECT_EQ(tree->lookup(key), key + 1);
    EXPECT_EQ(tree->lookup(1), 2u);
    EXPECT_EQ(tree->lookup(893), 894u);
    std::vector<unsigned> keys;
    const auto end = pstcore::make_btree_iterator(tree, true);
    for (auto it = pstcore::make_btree_iterator(tree, false); !(it == end); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 450u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

// modify returns no root, so the root's id must hold. Key 501, the neighbour of 500, shows that
// the write stays within one record.
TEST_F(BthTest, ModifyRewritesOneRecordInPlace) {
  auto root = InsertRun(Open(), 0, 1, 1000);
  const heap_id id = root->get_id();
  root->modify(500, 7);
  root->modify(0, 8);
  EXPECT_EQ(root->get_id(), id);
  const auto reopened = Open();
  EXPECT_EQ(reopened->lookup(500), 7u);
  EXPECT_EQ(reopened->lookup(0), 8u);
  EXPECT_EQ(reopened->lookup(501), 502u);
}

TEST_F(BthTest, ModifyAndRemoveOfAnAbsentKeyThrow) {
  auto root = InsertRun(Open(), 10, 10, 3);
  // One key below all entries, one in a gap and one above all; a leaf root answers each with the
  // same error.
  for (const unsigned key : {5u, 15u, 99u}) {
    try {
      root->modify(key, 1);
      ADD_FAILURE() << key;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid key");
    }
    EXPECT_THROW(root->remove(key), std::invalid_argument);
  }
  root = InsertRun(root, 100, 1, 1000);
  // With a level-1 root the error depends on where the search stops. Key 5 is below the first
  // child's key 10, so no child is chosen; 15 leads to the first leaf, which then lacks it.
  EXPECT_THROW(root->modify(5, 1), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(root->remove(5), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(root->remove(15), std::invalid_argument);
  EXPECT_EQ(root->lookup(20), 21u);
}

TEST_F(BthTest, RemovingTheLastEntryLeavesAnEmptyTree) {
  auto root = InsertRun(Open(), 1, 1, 2);
  root = root->remove(1);
  EXPECT_EQ(root->count(), 1u);
  root = root->remove(2);
  EXPECT_EQ(root->count(), 0u);
  EXPECT_EQ(Header(), (std::vector<uint8_t>{0xB5, 4, 4, 0, 0, 0, 0, 0}));
  root = root->insert(3, 4);
  EXPECT_EQ(Open()->lookup(3), 4u);
}

TEST_F(BthTest, RemovingEveryKeyOfAManyLevelTreeLeavesAnEmptyTree) {
  auto root = InsertRun(Open(), 0, 1, 2000);
  // Removing every second key thins all the leaves without emptying one; the second pass empties
  // them and must bring the header back to level 0 and root 0.
  for (unsigned key = 0; key < 2000; key += 2) root = root->remove(key);
  const auto reopened = Open();
  for (unsigned key = 0; key < 2000; ++key) {
    if (key % 2 == 0) {
      EXPECT_THROW(reopened->lookup(key), std::exception);
    } else {
      EXPECT_EQ(reopened->lookup(key), key + 1);
    }
  }
  for (unsigned key = 1; key < 2000; key += 2) root = root->remove(key);
  EXPECT_EQ(root->count(), 0u);
  EXPECT_EQ(Header(), (std::vector<uint8_t>{0xB5, 4, 4, 0, 0, 0, 0, 0}));
  // Every item but the header is freed.
  const pst_testing::HeapLayout layout(Data(heap_->get_node()), kPageSize);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_EQ(layout.Items().size(), 1u);
  root = InsertRun(root, 5, 1, 3);
  EXPECT_EQ(Open()->lookup(7), 8u);
}

// insert_deferred keeps entries in the root leaf's memory until store_pending writes them as one
// item, here 10 records of 8 bytes. A modify made while they wait stays in memory too.
TEST_F(BthTest, DeferredInsertsReachTheHeapWhenTheRootLeafIsStored) {
  auto root = Open();
  for (unsigned key = 10; key > 0; --key) root = root->insert_deferred(key, key * 7);
  root->modify(3, 99);
  // The root reads its entries at once; the heap still holds the empty tree.
  EXPECT_EQ(root->lookup(3), 99u);
  EXPECT_EQ(root->lookup(10), 70u);
  EXPECT_EQ(RootId(), 0u);
  EXPECT_EQ(Open()->count(), 0u);

  root->store_pending();
  const auto stored = Open();
  ASSERT_EQ(stored->count(), 10u);
  EXPECT_EQ(stored->lookup(3), 99u);
  EXPECT_EQ(stored->lookup(1), 7u);
  EXPECT_EQ(heap_->size(RootId()), 10u * 8);

  // A stored leaf writes a modify through; the next deferred insert waits again.
  root->modify(1, 5);
  EXPECT_EQ(Open()->lookup(1), 5u);
  root = root->insert_deferred(11, 77);
  EXPECT_THROW(Open()->lookup(11), pstcore::key_not_found<unsigned int>);
  root->store_pending();
  EXPECT_EQ(Open()->lookup(11), 77u);
}

TEST_F(BthTest, ADeferredInsertThatSplitsTheRootLeafStoresTheWholeTree) {
  auto root = Open();
  // 447 entries still fit one leaf, so nothing is written yet. The next one splits it, which
  // stores both leaves, the new root and the header without a store_pending call.
  for (unsigned key = 0; key < 447; ++key) root = root->insert_deferred(key, key + 1);
  EXPECT_EQ(RootId(), 0u);
  root = root->insert_deferred(447, 448);
  EXPECT_EQ(root->get_level(), 1u);
  EXPECT_EQ(Levels(), 1u);
  EXPECT_EQ(ChildCounts(Open()), (std::vector<size_t>{447, 1}));
  // Above a leaf nothing waits: inserts are written at once.
  root = root->insert_deferred(1000, 1);
  EXPECT_EQ(Open()->lookup(1000), 1u);
  EXPECT_EQ(Open()->lookup(0), 1u);
  const pst_testing::HeapLayout layout(Data(heap_->get_node()), kPageSize);
  EXPECT_EQ(layout.Check(), "");
}

// The last of 1500 keys is 1499 * 3 = 4497, and the loop leaves expected one step past it. Going
// back 500 from there reaches entry 999, key 2997, in an earlier leaf.
TEST_F(BthTest, IterationWalksEveryLevelBothWays) {
  InsertRun(Open(), 0, 3, 1500);
  const auto tree = Open();
  auto it = pstcore::make_btree_iterator(tree, false);
  const auto end = pstcore::make_btree_iterator(tree, true);
  unsigned expected = 0;
  for (; !(it == end); ++it, expected += 3) ASSERT_EQ(it.key(), expected);
  EXPECT_EQ(expected, 4500u);
  --it;
  EXPECT_EQ(it.key(), 4497u);
  for (int i = 0; i < 500; ++i) --it;
  EXPECT_EQ(it.key(), 2997u);
}

}  // namespace
