/*
 * Builds small PST and OST images with a fixture, opens them as databases, and checks how node
 * (NBT) and block (BBT) B-tree pages are read, refused, written, changed and iterated. Data runs
 * from the fixture's image to a file in a temporary folder, then through a page reader into page
 * objects, and in the write tests back to disk. The fixture is filled before the file is opened,
 * because opening works on a snapshot of its image; bytes edited by hand are followed by a new
 * seal. Typed tests repeat for each variant, while the change tests use Unicode capacities.
 */
#include "pst/ndb/bt_page.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/BTreeTestSupport.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::bbt_page;
using pstcore::BBTLEAFENTRY_INFO;
using pstcore::block_id;
using pstcore::database_corrupt;
using pstcore::key_not_found;
using pstcore::make_btree_iterator;
using pstcore::nbt_page;
using pstcore::NBTLEAFENTRY_INFO;
using pstcore::node_id;
using pstcore::page_ref;

// Turns the fixture's id and offset pair into the reference the database readers take.
page_ref Ref(FixtureRef r) { return {r.id, r.offset}; }

template <class T>
class BTreePageVariant : public VariantTest<T> {};
TYPED_TEST_SUITE(BTreePageVariant, Variants);

// Round trip: read four pages, blank them on disk, write the page objects back and compare the
// whole file. Unmodified pages keep their ids, so even the bytes that depend on the id must match.
TYPED_TEST(BTreePageVariant, PagesReadAndWrittenBackAreByteIdentical) {
  PstFixture& f = this->fixture_;
  const auto nbt_leaf = f.AddNbtLeaf({{0x21, 0x104, 0, 0x122}, {0x8024, 0x108, 0x10A, 0x8022}});
  const auto bbt_leaf = f.AddBbtLeaf({{0x104, 0x8000, 40, 48, 1}, {0x10A, 0x8040, 100, 100, 3}});
  const auto nbt_nonleaf = f.AddNonleaf(kNbtPageType, 1, {{0x21, nbt_leaf.id, nbt_leaf.offset}});
  // The first child offset, 0x1'0000'0200, is 4 GiB plus 512 and needs more than 32 bits where the
  // variant has room for it. No page has to exist there, since reading a nonleaf page does not
  // follow its children; that is also why a level 2 page may point straight at a leaf here.
  const auto bbt_nonleaf =
      f.AddNonleaf(kBbtPageType, 2, {{0x4, 0x66, 0x1'0000'0200}, {0x104, bbt_leaf.id, bbt_leaf.offset}});
  const std::string original = f.Image();
  auto db = this->Open();

  auto a = db->read_nbt_leaf_page(Ref(nbt_leaf));
  auto b = db->read_bbt_leaf_page(Ref(bbt_leaf));
  auto c = db->read_nbt_nonleaf_page(Ref(nbt_nonleaf));
  auto d = db->read_bbt_nonleaf_page(Ref(bbt_nonleaf));
  EXPECT_EQ(b->get_page_ref(), Ref(bbt_leaf));
  EXPECT_EQ(d->get_level(), 2);
  EXPECT_FALSE(a->is_modified());
  // Blank the four pages on disk so that only the writers can bring them back.
  for (const FixtureRef& r : {nbt_leaf, bbt_leaf, nbt_nonleaf, bbt_nonleaf})
    db->write_file(std::vector<uint8_t>(f.PageSize()), r.offset);
  db->flush_file();  // writes may wait in memory until then
  // Proves the blanking reached the disk. Without this the last comparison could pass although the
  // writers did nothing.
  ASSERT_NE(this->OnDisk(), original);

  const size_t page = f.PageSize();
  EXPECT_EQ(db->write_nbt_leaf_page(a), page);
  EXPECT_EQ(db->write_bbt_leaf_page(b), page);
  EXPECT_EQ(db->write_nbt_nonleaf_page(c), page);
  EXPECT_EQ(db->write_bbt_nonleaf_page(d), page);
  // Closing the database pushes out what is still buffered before the file is read again.
  db.reset();
  EXPECT_EQ(this->OnDisk(), original);
}

// The stored size 40 and the inflated size 48 differ on purpose: a reader that mixed up the two
// fields, or took an inflated size where the variant has none, would show here.
TYPED_TEST(BTreePageVariant, BlockSizesFollowTheVariant) {
  const auto leaf = this->fixture_.AddBbtLeaf({{0x104, 0x8000, 40, 48, 1}});
  auto db = this->Open();
  const pstcore::BBTLEAFENTRY_INFO info = db->read_bbt_leaf_page(Ref(leaf))->value_at(0);
  EXPECT_EQ(info.stored_size, 40);
  EXPECT_EQ(info.inflated_size, this->kVariant == PstVariant::kOst2013 ? 48 : 40)
      << "only OST-2013 stores an inflated size of its own";
  EXPECT_EQ(info.ref_count, 1);
}

TYPED_TEST(BTreePageVariant, ReadersRefuseAPageOfAnotherKind) {
  PstFixture& f = this->fixture_;
  const auto nbt_leaf = Ref(f.AddNbtLeaf({{0x21, 4, 0, 0}}));
  const auto bbt_nonleaf = Ref(f.AddNonleaf(kBbtPageType, 1, {{4, 1, 0x4800}}));
  // The page at 0x4400 belongs to neither B-tree, so even the general NBT reader has to refuse it.
  const page_ref amap{0x4400, 0x4400};
  auto db = this->Open();
  const std::string nbt = "page_type != page_type_nbt";
  const std::string bbt = "page_type != page_type_bbt";
  // Returns the message of the refusal, or an empty string when the read succeeds. Another type of
  // exception is not caught and fails the test.
  auto failure = [&](auto read, const page_ref& ref) -> std::string {
    try {
      read(ref);
      return "";
    } catch (const pstcore::unexpected_page& e) {
      return e.what();
    }
  };
  // The page type is right here and only the level is wrong, yet the message is the same as for a
  // page of the other tree.
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_bbt_leaf_page(r); }, bbt_nonleaf), bbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_nonleaf_page(r); }, nbt_leaf), nbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_bbt_page(r); }, nbt_leaf), bbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_page(r); }, bbt_nonleaf), nbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_page(r); }, amap), nbt);
  // The last two reads use the matching reader, which shows that the references themselves are
  // good and the refusals above came from the kind of page.
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_bbt_nonleaf_page(r); }, bbt_nonleaf), "");
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_leaf_page(r); }, nbt_leaf), "");
}

TYPED_TEST(BTreePageVariant, EntryCountBeyondThePageIsRefused) {
  PstFixture& f = this->fixture_;
  const auto leaf = f.AddNbtLeaf({{0x21, 4, 0, 0}});
  const auto nonleaf = f.AddNonleaf(kBbtPageType, 1, {{4, 1, 0x4800}});
  const bool ost = this->kVariant == PstVariant::kOst2013;
  // The limits are the entry area divided by the entry size, rounded down. Unicode has 488 bytes:
  // 488 / 32 = 15 node leaf entries and 488 / 24 = 20 others. ANSI has 496 bytes: 496 / 16 = 31
  // and 496 / 12 = 41.
  const size_t nbt_max = ost ? 126 : this->kVariant == PstVariant::kUnicode ? 15 : 31;
  const size_t other_max = ost ? 169 : this->kVariant == PstVariant::kUnicode ? 20 : 41;
  auto db = this->Open();
  EXPECT_EQ(db->read_nbt_leaf_page(Ref(leaf))->get_max_entries(), nbt_max);
  EXPECT_EQ(db->read_bbt_nonleaf_page(Ref(nonleaf))->get_max_entries(), other_max);
  db.reset();

  // The entry count takes two bytes in OST-2013 and one byte elsewhere, so this is the largest
  // value the field can hold.
  const uint64_t largest = ost ? 0xFFFF : 0xFF;
  // One past the limit catches an off-by-one in the check; the field's largest value catches a
  // count far outside the page.
  for (auto [leaf_count, nonleaf_count] : {std::pair{nbt_max + 1, other_max + 1}, std::pair{largest, largest}}) {
    f.PutAt(leaf.offset + f.EntryCountOffset(), ost ? 2 : 1, leaf_count);
    // Sealing after the edit keeps the rest of the page consistent, so that the count is what gets
    // it refused.
    f.SealPage(leaf.offset);
    f.PutAt(nonleaf.offset + f.EntryCountOffset(), ost ? 2 : 1, nonleaf_count);
    f.SealPage(nonleaf.offset);
    db = this->Open();
    EXPECT_THROW(db->read_nbt_page(Ref(leaf)), pstcore::unexpected_page) << leaf_count;
    EXPECT_THROW(db->read_bbt_page(Ref(nonleaf)), pstcore::unexpected_page) << nonleaf_count;
  }
  // The other side of the boundary: a count equal to the limit is accepted. Only the count is
  // compared, as the fixture filled in just one entry.
  f.PutAt(leaf.offset + f.EntryCountOffset(), ost ? 2 : 1, nbt_max);
  f.SealPage(leaf.offset);
  EXPECT_EQ(this->Open()->read_nbt_leaf_page(Ref(leaf))->count(), nbt_max) << "a full page is fine";
}

// A child's level must be its parent's level minus one. The check also ends descents that could
// otherwise go round for ever, as in a page that is its own child.
TYPED_TEST(BTreePageVariant, ChildPagesMustLieOneLevelBelow) {
  PstFixture& f = this->fixture_;
  const auto leaf = f.AddNbtLeaf({{0x21, 4, 0, 0}});
  // The reference the next added page will get. It has to be taken directly before AddNonleaf, so
  // that the page can name itself as its child: a level 1 page that expects level 0 below and
  // finds 1.
  const FixtureRef self = f.NextPage();
  f.AddNonleaf(kNbtPageType, 1, {{0x21, self.id, self.offset}});
  // The opposite case: level 2 expects a child of level 1 and finds a leaf of level 0.
  const auto skipping = f.AddNonleaf(kNbtPageType, 2, {{0x21, leaf.id, leaf.offset}});
  auto db = this->Open();
  for (const FixtureRef& root : {self, skipping}) {
    // Reading the parent succeeds. The mismatch comes to light when the lookup brings in the
    // child.
    auto page = db->read_nbt_nonleaf_page(Ref(root));
    try {
      page->lookup(0x21);
      ADD_FAILURE() << "found";
    } catch (const pstcore::unexpected_page& e) {
      EXPECT_STREQ(e.what(), "child page level mismatch");
    }
  }
}

TEST(bt_page, UnicodeEmptyLeafIsWrittenWithTheVariantsCounts) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  const uint64_t root = fixture.Get(HeaderField::kNbtOffset);
  fixture.PutAt(root + 10, 1, 0x33);  // garbage in the unused entry area
  fixture.PutAt(root + 489, 1, 7);    // cEntMax
  fixture.SealPage(root);
  auto db = OpenAs<unsigned long long>(folder.Write("file.pst", fixture.Image()));
  auto leaf = db->read_nbt_leaf_page({fixture.Get(HeaderField::kNbtPageId), root});
  EXPECT_EQ(leaf->count(), 0u);
  // A search gives the position of the entry to use, and -1 when there is none; lookup turns that
  // into an exception.
  EXPECT_EQ(leaf->search(5), -1);
  EXPECT_THROW(leaf->lookup(5), pstcore::key_not_found<unsigned int>);
  db->write_nbt_leaf_page(leaf);
  db.reset();  // the stream is flushed when the file closes
  const std::string image = TempFolder::ReadFile(folder.File("file.pst")).substr(root, 512);
  // The 0x33 put at byte 10 must be gone: the writer fills the unused entry area with zeros and
  // does not carry over what it read.
  EXPECT_EQ(image.substr(0, 488), std::string(488, '\0'));
  EXPECT_EQ(image[488], 0);   // cEnt
  EXPECT_EQ(image[489], 15);  // cEntMax from the variant, not from the file
  EXPECT_EQ(image[490], 32);  // cbEnt
  EXPECT_EQ(image[491], 0);   // cLevel
  // The checksum covers the 496 bytes before the page trailer and is stored at bytes 500 to 503,
  // lowest byte first.
  const uint32_t crc = pstcore::compute_crc(image.data(), 496);
  // Each char goes through uint8_t because a signed char of 0x80 or more would set the upper bits
  // of the sum. The last byte is widened to uint32_t first, since shifting it by 24 as an int
  // could overflow.
  EXPECT_EQ(static_cast<uint8_t>(image[500]) | static_cast<uint8_t>(image[501]) << 8 |
                static_cast<uint8_t>(image[502]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(image[503])) << 24,
            crc);
}

// The file claims a maximum of 30, but the page reports 41 and writes 41 back, so a wrong value on
// disk neither limits the page in memory nor survives a rewrite.
TEST(bt_page, AnsiLeafTakesItsMaximumFromTheVariant) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kAnsi);
  const auto leaf = fixture.AddBbtLeaf({{4, 0x8000, 10, 10, 1}});
  fixture.PutAt(leaf.offset + 497, 1, 30);  // cEntMax
  fixture.SealPage(leaf.offset);
  auto db = OpenAs<unsigned int>(folder.Write("file.pst", fixture.Image()));
  auto page = db->read_bbt_leaf_page(Ref(leaf));
  EXPECT_EQ(page->get_max_entries(), 41u);
  db->write_bbt_leaf_page(page);
  db.reset();
  EXPECT_EQ(TempFolder::ReadFile(folder.File("file.pst"))[leaf.offset + 497], 41);
}

// Unicode stores node ids in 8 bytes, of which the lower 4 count. Both the parent's key and the
// leaf's key carry extra upper bits, so the lookup works only if each level drops them.
TEST(bt_page, UnicodeNodeKeysIgnoreTheUpperHalf) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  const auto leaf = fixture.AddNbtLeaf({{0x21, 4, 0, 0}});
  const auto root = fixture.AddNonleaf(kNbtPageType, 1, {{0xABCD'0000'0021, leaf.id, leaf.offset}});
  fixture.PutAt(leaf.offset + 4, 4, 0x1234);  // upper half of the leaf entry's nid
  fixture.SealPage(leaf.offset);
  auto db = OpenAs<unsigned long long>(folder.Write("file.pst", fixture.Image()));
  auto page = db->read_nbt_nonleaf_page(Ref(root));
  EXPECT_EQ(page->key_at(0), 0x21u);
  EXPECT_EQ(page->lookup(0x21).nid, 0x21u);
  db->write_nbt_nonleaf_page(page);
  db.reset();
  // The key is written with a zero upper half. The explicit length 8 is needed because the string
  // would otherwise end at its first zero byte.
  EXPECT_EQ(TempFolder::ReadFile(folder.File("file.pst")).substr(root.offset, 8), std::string("\x21\0\0\0\0\0\0\0", 8));
}

TYPED_TEST(BTreePageVariant, ChangedPageIsWrittenUnderItsNewIdAndClean) {
  const auto leaf = this->fixture_.AddNbtLeaf({{0x21, 4, 0, 0}});
  // Fixes the next page id, so that the id given to the changed page is known in advance.
  this->fixture_.Set(HeaderField::kNextPid, 0x500);
  auto db = this->Open();
  auto page = db->read_nbt_leaf_page(Ref(leaf));
  // Marking the page takes the new id at once but keeps the offset; the write then stores the page
  // there and clears the flag.
  page->mark_modified();
  ASSERT_EQ(page->get_page_ref(), (page_ref{0x500, leaf.offset}));
  db->write_nbt_leaf_page(page);
  EXPECT_FALSE(page->is_modified());
  // The same offset now holds a page with id 0x500, so a reference with the old id no longer
  // matches it.
  EXPECT_THROW(Internals(db).read_page_data(Ref(leaf)), pstcore::unexpected_page) << "the old id is gone";
  EXPECT_EQ(db->read_nbt_leaf_page(page->get_page_ref())->value_at(0).nid, 0x21u);
}

// ---- Changes and iteration ----

NBTLEAFENTRY_INFO Node(node_id nid, uint64_t data = 4) { return {nid, data, 0, 0x122}; }
// The address is derived from the block id, so each entry has a value of its own and a mix-up
// between entries shows in comparisons.
BBTLEAFENTRY_INFO Block(block_id bid, uint16_t refs = 1) { return {bid, 0x8000 + bid, 10, 10, refs}; }

// Node ids of one type, ascending with i.
node_id Nid(size_t i) { return static_cast<node_id>(0x21 + 32 * i); }

// Fixture for changes to trees in memory. It is Unicode only, and the tests count on that: a node
// leaf holds 15 entries, while a block leaf or a nonleaf page holds 20.
class BTreeChange : public ::testing::Test {
 protected:
  BTreeChange() : fixture_(PstVariant::kUnicode) {}

  // Writes the fixture's image to the file each time, which replaces anything committed there.
  // Tests that want to see a commit again open the existing path instead.
  boost::shared_ptr<pstcore::database_impl<unsigned long long>> Open() {
    return OpenAs<unsigned long long>(folder_.Write("file.pst", fixture_.Image()));
  }

  // A node B-tree of `count` ascending node ids, built in memory from the file's empty root.
  boost::shared_ptr<nbt_page> Nodes(pstcore::db_context& db, size_t count) {
    boost::shared_ptr<nbt_page> root = db.read_nbt_root();
    // Insert may replace `root` when the tree grows a level. Ascending ids leave full leaves
    // behind, since a full leaf gives away just its largest entry: 60 ids make four leaves of 15.
    for (size_t i = 0; i < count; ++i) Insert(db, root, Nid(i), Node(Nid(i)));
    return root;
  }

  // Every page of the tree under `page` that is in memory.
  static std::vector<boost::shared_ptr<nbt_page>> LoadedPages(const boost::shared_ptr<nbt_page>& page) {
    std::vector<boost::shared_ptr<nbt_page>> pages{page};
    if (page->get_level() == 0) return pages;
    auto nonleaf = boost::dynamic_pointer_cast<pstcore::nbt_nonleaf_page>(page);
    for (size_t i = 0; i < nonleaf->count(); ++i) {
      // A child that has not been read gives null and is skipped. Reading it here would change the
      // very state the callers compare.
      if (auto child = nonleaf->get_loaded_child(i)) {
        const auto below = LoadedPages(child);
        pages.insert(pages.end(), below.begin(), below.end());
      }
    }
    return pages;
  }

  TempFolder folder_;
  PstFixture fixture_;
};

TEST_F(BTreeChange, EmptyLeafHasNothingToFindChangeOrVisit) {
  auto db = Open();
  auto root = db->read_nbt_root();
  EXPECT_EQ(root->search(5), -1);
  EXPECT_THROW(root->lookup(5), key_not_found<unsigned int>);
  EXPECT_THROW(root->modify(5, Node(5)), key_not_found<unsigned int>);
  EXPECT_THROW(root->remove(5), key_not_found<unsigned int>);
  // The second argument asks for the end position; in an empty tree the first position and the end
  // are the same.
  EXPECT_TRUE(make_btree_iterator(root, false) == make_btree_iterator(root, true));
  // Failed changes must not mark the page, or it would take a new id and be written for nothing.
  EXPECT_FALSE(root->is_modified());
}

TEST_F(BTreeChange, FullLeafMovesOnlyItsLargestEntryToANewRightSibling) {
  auto db = Open();
  boost::shared_ptr<bbt_page> root = db->read_bbt_root();
  for (block_id bid = 8; bid <= 8 * 20; bid += 8) Insert(*db, root, bid, Block(bid));
  ASSERT_EQ(root->count(), 20u) << "a Unicode block B-tree leaf holds 20";

  // The new key 168 is itself the largest, so it goes alone to the sibling and the page keeps 8 to
  // 160.
  auto [page, sibling] = root->insert(8 * 21, Block(8 * 21));
  EXPECT_EQ(page, root) << "changed in place";
  EXPECT_EQ(page->count(), 20u);
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->count(), 1u);
  EXPECT_EQ(sibling->key_at(0), 8u * 21);
  EXPECT_EQ(sibling->get_address(), 0u) << "a new page has no place yet";
  EXPECT_TRUE(sibling->is_modified());
  EXPECT_EQ(sibling->get_max_entries(), 20u);

  // The sibling was not linked to the page, which is still full. Key 12 belongs between 8 and 16,
  // so 160 moves out to make room and 12 ends up at position 1.
  auto [same, moved] = page->insert(12, Block(12));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->key_at(0), 8u * 20) << "the page's own largest key moves out";
  EXPECT_EQ(same->count(), 20u);
  EXPECT_EQ(same->key_at(1), 12u);
}

TEST_F(BTreeChange, InsertingAnExistingKeyReplacesItsValue) {
  auto db = Open();
  boost::shared_ptr<bbt_page> root = db->read_bbt_root();
  for (block_id bid : {8, 16, 24}) Insert(*db, root, bid, Block(bid));
  auto [page, sibling] = root->insert(16, Block(16, 7));
  EXPECT_FALSE(sibling);
  EXPECT_EQ(page->count(), 3u);
  EXPECT_EQ(page->lookup(16).ref_count, 7);
}

TEST_F(BTreeChange, KeyBelowTheFirstKeyOfANonleafPageIsMissingButCanBeInserted) {
  auto db = Open();
  boost::shared_ptr<bbt_page> leaf = db->read_bbt_root();
  Insert(*db, leaf, 100, Block(100));
  Insert(*db, leaf, 200, Block(200));
  // One leaf with keys 100 and 200 under a level 1 page whose first key is 100, so 50 lies before
  // every child.
  boost::shared_ptr<bbt_page> root = db->create_bbt_nonleaf_page({leaf});
  EXPECT_THROW(root->lookup(50), key_not_found<unsigned long long>);
  EXPECT_THROW(root->modify(50, Block(50)), key_not_found<unsigned long long>);
  EXPECT_THROW(root->remove(50), key_not_found<unsigned long long>);
  // The entry goes into the first child, and the parent's first key must drop from 100 to 50;
  // otherwise a later lookup of 50 would stop at the parent.
  Insert(*db, root, 50, Block(50));
  EXPECT_EQ(root->key_at(0), 50u);
  EXPECT_EQ(root->lookup(50), Block(50));
  EXPECT_EQ(root->lookup(100), Block(100));
}

TEST_F(BTreeChange, RemovalDropsEmptyPagesButNeverMergesOrLowersTheTree) {
  auto db = Open();
  // The leaves hold the indexes 0-14, 15-29, 30-44 and 45-59, and the loops below empty them one
  // by one, leaving just index 15 in the second.
  auto root = Nodes(*db, 60);  // four full leaves of 15
  ASSERT_EQ(root->get_level(), 1);
  ASSERT_EQ(root->count(), 4u);
  for (size_t i = 45; i < 60; ++i) Remove(root, Nid(i));
  EXPECT_EQ(root->count(), 3u) << "the emptied leaf is dropped";
  for (size_t i = 16; i < 30; ++i) Remove(root, Nid(i));
  EXPECT_EQ(root->count(), 3u) << "a leaf with one entry stays";
  for (size_t i = 0; i < 15; ++i) Remove(root, Nid(i));
  EXPECT_EQ(root->count(), 2u);
  EXPECT_EQ(root->key_at(0), Nid(15)) << "the first key follows the first child";
  for (size_t i = 30; i < 45; ++i) Remove(root, Nid(i));
  EXPECT_EQ(root->count(), 1u);
  EXPECT_EQ(root->get_level(), 1) << "a root with a single child keeps its level";
  EXPECT_EQ(root->lookup(Nid(15)), Node(Nid(15)));
  // Removing the last entry empties the leaf and then the root, so Remove resets the caller's
  // pointer to null.
  Remove(root, Nid(15));
  EXPECT_FALSE(root) << "the last removal leaves no page";
}

TEST_F(BTreeChange, ASharedTreeIsCopiedAlongThePathAndKeepsEveryPage) {
  auto db = Open();
  boost::shared_ptr<nbt_page> root = Nodes(*db, 60);
  // The commit gives the pages their places and clears their flags. Without it address 0 could not
  // tell a fresh copy from an original.
  Internals(db).commit_trees(root, db->read_bbt_root());
  boost::shared_ptr<nbt_page> held = root;
  // From here on a change through `root` must copy the pages on its path, because `held` still
  // names the same page object.
  held->mark_shared();
  const auto entries = Entries(held);
  std::vector<page_ref> refs;
  for (const auto& page : LoadedPages(held)) refs.push_back(page->get_page_ref());

  // Index 40 lies in child 2 and index 3 in child 0. The first change copies the root and child 2;
  // the second finds the root already its own and copies just child 0.
  Insert(*db, root, Nid(40) + 1, Node(1));
  Modify(root, Nid(3), Node(Nid(3), 99));
  ASSERT_NE(root, held);
  EXPECT_EQ(root->get_address(), 0u);
  EXPECT_EQ(Entries(held), entries);
  std::vector<page_ref> after;
  for (const auto& page : LoadedPages(held)) {
    after.push_back(page->get_page_ref());
    EXPECT_FALSE(page->is_modified());
  }
  EXPECT_EQ(after, refs) << "no page of the held tree took a new id or lost its place";
  EXPECT_EQ(root->lookup(Nid(40) + 1), Node(1));
  EXPECT_EQ(root->lookup(Nid(3)).data_bid, 99u);

  auto copy = boost::dynamic_pointer_cast<pstcore::nbt_nonleaf_page>(root);
  auto source = boost::dynamic_pointer_cast<pstcore::nbt_nonleaf_page>(held);
  // Child 1 was on neither path, so both trees point to the same page object.
  EXPECT_EQ(copy->get_loaded_child(1), source->get_loaded_child(1)) << "an unchanged subtree is shared";
  EXPECT_NE(copy->get_loaded_child(2), source->get_loaded_child(2));
  EXPECT_EQ(copy->get_loaded_child(0)->get_address(), 0u) << "a shared child is copied, not rewritten in place";
}

TEST_F(BTreeChange, AChildReadAfterItsParentWasCopiedIsSharedToo) {
  auto db = Open();
  Internals(db).commit_trees(Nodes(*db, 60), db->read_bbt_root());
  db.reset();
  // Reopening starts with no child in memory. Open() would not do, as it would overwrite the
  // committed file.
  db = OpenAs<unsigned long long>(folder_.File("file.pst"));
  boost::shared_ptr<nbt_page> held = db->read_nbt_root();
  held->mark_shared();
  boost::shared_ptr<nbt_page> root = held;
  // Index 50 lies in the last leaf, so child 0 is still unread in both trees when the root is
  // copied. The copy has to remember that children it reads later belong to the held tree as well.
  Modify(root, Nid(50), Node(Nid(50), 7));  // copies the root; child 0 is not read yet
  Modify(root, Nid(2), Node(Nid(2), 7));    // reads child 0 through the copy
  auto copy = boost::dynamic_pointer_cast<pstcore::nbt_nonleaf_page>(root);
  EXPECT_EQ(copy->get_loaded_child(0)->get_address(), 0u) << "the page on disk is still the held tree's";
  // The held tree reads child 0 for itself and finds the old value; a change written at the old
  // place would have spoiled it.
  EXPECT_EQ(held->lookup(Nid(2)).data_bid, Node(Nid(2)).data_bid);
}

TEST_F(BTreeChange, TemporaryHoldersDoNotMakeACopy) {
  auto db = Open();
  boost::shared_ptr<nbt_page> root = Nodes(*db, 60);
  auto nonleaf = boost::dynamic_pointer_cast<pstcore::nbt_nonleaf_page>(root);
  // Several pointers to the root and to child 0 raise their use counts. Copying depends on
  // mark_shared, not on those counts, so the change still happens in place.
  const std::vector<boost::shared_ptr<nbt_page>> holders{root, root, root, nonleaf->get_child_page(0),
                                                         nonleaf->get_child_page(0)};
  const auto before = root;
  const auto child = nonleaf->get_child_page(0);
  Insert(*db, root, Nid(2) + 1, Node(1));
  EXPECT_EQ(root, before) << "changed in place";
  EXPECT_EQ(nonleaf->get_child_page(0), child);
  EXPECT_EQ(child->lookup(Nid(2) + 1), Node(1));
}

TEST_F(BTreeChange, APageChangedTwiceTakesOneNewIdAndACopyTakesItsOwn) {
  fixture_.Set(HeaderField::kNextPid, 0x500);
  auto db = Open();
  boost::shared_ptr<nbt_page> root = db->read_nbt_root();
  const page_ref read = root->get_page_ref();
  Insert(*db, root, 0x21, Node(0x21));
  EXPECT_EQ(root->get_page_ref(), (page_ref{0x500, read.offset})) << "a new id, the same place";
  // The page is already modified and keeps 0x500; one id serves all changes until it is written.
  Insert(*db, root, 0x41, Node(0x41));
  EXPECT_EQ(root->get_page_id(), 0x500u);
  const auto held = root;
  held->mark_shared();
  // The shared page is copied, and the copy takes the next id, 0x501, with offset 0 because it has
  // no place yet.
  Insert(*db, root, 0x61, Node(0x61));
  EXPECT_EQ(root->get_page_ref(), (page_ref{0x501, 0}));
  EXPECT_EQ(held->get_page_id(), 0x500u);
  EXPECT_EQ(held->count(), 2u);
}

TEST_F(BTreeChange, FailedChangesLeaveEveryPageAsItWas) {
  auto db = Open();
  // 400 entries need 27 leaves (26 full ones and one of 10). That is more than the 20 children a
  // nonleaf page holds, so the tree gets level 2.
  Internals(db).commit_trees(Nodes(*db, 400), db->read_bbt_root());
  db.reset();
  auto faulty = boost::make_shared<FaultyFile>(folder_.File("file.pst"), false);
  db = OpenAs<unsigned long long>(faulty);
  boost::shared_ptr<nbt_page> root = db->read_nbt_root();
  ASSERT_EQ(root->get_level(), 2);
  // Loads just the pages on the path to the first leaf, so the insert below still has to read from
  // the file.
  root->lookup(Nid(0));
  const std::vector<uint64_t> partly = LoadedPageIds(*root);
  // Makes the next read fail. Index 200 lies in the leaf of indexes 195 to 209, which is not in
  // memory, so the insert fails before it has changed a page or taken an id.
  faulty->fail_read_at = faulty->reads + 1;
  EXPECT_THROW(root->insert(Nid(200) + 1, Node(1)), pstcore::io_error) << "a page on the way cannot be read";
  EXPECT_EQ(LoadedPageIds(*root), partly);

  Entries(root);  // everything in memory
  const std::vector<uint64_t> ids = LoadedPageIds(*root);
  // Three ways to miss: between two entries, past the last one and below the first key, 0x21.
  for (node_id missing : {Nid(100) + 1, Nid(399) + 1, node_id{1}}) {
    EXPECT_THROW(root->modify(missing, Node(missing)), key_not_found<unsigned int>) << missing;
    EXPECT_THROW(root->remove(missing), key_not_found<unsigned int>) << missing;
  }
  EXPECT_EQ(LoadedPageIds(*root), ids);
  for (const auto& page : LoadedPages(root)) EXPECT_FALSE(page->is_modified());
  // The insert that failed before now succeeds, so the failure left the tree usable.
  Insert(*db, root, Nid(200) + 1, Node(1));
  EXPECT_EQ(root->lookup(Nid(200) + 1), Node(1));
}

TEST_F(BTreeChange, IterationVisitsEveryEntryInOrderBothWays) {
  PstFixture& f = fixture_;
  const auto a = f.AddNbtLeaf({{0x21, 4, 0, 0}, {0x41, 8, 0, 0}});
  const auto b = f.AddNbtLeaf({{0x61, 12, 0, 0}});
  const auto c = f.AddNbtLeaf({{0x81, 16, 0, 0}, {0xA1, 20, 0, 0}, {0xC1, 24, 0, 0}});
  // Leaves of 2, 1 and 3 entries make the iterator cross page borders, one of them into a page
  // where the first entry is also the last.
  f.SetNbtRoot(f.AddNonleaf(kNbtPageType, 1, {{0x21, a.id, a.offset}, {0x61, b.id, b.offset}, {0x81, c.id, c.offset}}));
  auto db = Open();
  auto root = db->read_nbt_root();
  std::vector<node_id> keys;
  for (const auto& [key, value] : Entries(root)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<node_id>{0x21, 0x41, 0x61, 0x81, 0xA1, 0xC1}));
  keys.clear();
  for (const auto& [key, value] : EntriesBackwards(root)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<node_id>{0xC1, 0xA1, 0x81, 0x61, 0x41, 0x21}));

  auto it = make_btree_iterator(root, false);
  const auto begin = it;
  --it;
  EXPECT_TRUE(it == begin) << "there is nothing before the first entry";
  EXPECT_EQ(it.key(), 0x21u);

  // A deeper tree built in memory.
  auto deep = Nodes(*db, 400);
  // With level 2 the iterator has to climb past the direct parent to get from one group of leaves
  // to the next.
  ASSERT_EQ(deep->get_level(), 2);
  const auto entries = Entries(deep);
  ASSERT_EQ(entries.size(), 400u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].first, Nid(i));
  EXPECT_EQ(EntriesBackwards(deep).front().first, Nid(399));
}

// An empty page below a root is corrupt, as an iterator could not stop on an entry there. Both the
// first and the end position have to go down into it, so both throw.
TEST_F(BTreeChange, MalformedTreesFailIterationCleanly) {
  PstFixture& f = fixture_;
  const auto empty_nonleaf = f.AddNonleaf(kNbtPageType, 1, {});
  const auto over_empty_nonleaf = f.AddNonleaf(kNbtPageType, 2, {{0x21, empty_nonleaf.id, empty_nonleaf.offset}});
  const auto empty_leaf = f.AddNbtLeaf({});
  const auto over_empty_leaf = f.AddNonleaf(kNbtPageType, 1, {{0x21, empty_leaf.id, empty_leaf.offset}});
  auto db = Open();
  for (const FixtureRef& root : {over_empty_nonleaf, over_empty_leaf}) {
    boost::shared_ptr<nbt_page> page = db->read_nbt_page(Ref(root));
    EXPECT_THROW(make_btree_iterator(page, false), database_corrupt);
    EXPECT_THROW(make_btree_iterator(page, true), database_corrupt);
  }
  // An empty nonleaf page as the root itself counts as an empty tree for iteration, but an insert
  // has no child to go down to and throws.
  boost::shared_ptr<nbt_page> empty = db->read_nbt_page(Ref(empty_nonleaf));
  EXPECT_THROW(empty->insert(0x21, Node(0x21)), database_corrupt);
  EXPECT_TRUE(make_btree_iterator(empty, false) == make_btree_iterator(empty, true));
}

TEST_F(BTreeChange, NewNonleafPageOverGivenPages) {
  auto db = Open();
  boost::shared_ptr<nbt_page> left = Nodes(*db, 15);
  // The sixteenth entry overflows the leaf of 15, which gives two neighbouring leaves without a
  // parent.
  auto [same, right] = left->insert(Nid(15), Node(Nid(15)));
  ASSERT_TRUE(right);
  // The new page takes its keys from the first key of each child and its level from theirs plus
  // one, and keeps the given page objects as loaded children.
  auto page = db->create_nbt_nonleaf_page({left, right});
  EXPECT_EQ(page->get_level(), 1);
  EXPECT_EQ(page->count(), 2u);
  EXPECT_EQ(page->key_at(0), Nid(0));
  EXPECT_EQ(page->key_at(1), Nid(15));
  EXPECT_EQ(page->get_child_ref(0), left->get_page_ref());
  EXPECT_EQ(page->get_child_page(1), right);
  EXPECT_EQ(page->get_max_entries(), 20u);
  EXPECT_EQ(page->get_address(), 0u);
  EXPECT_TRUE(page->is_modified());
  auto upper = db->create_nbt_nonleaf_page({page});
  EXPECT_EQ(upper->get_level(), 2);
  EXPECT_EQ(upper->lookup(Nid(15)), Node(Nid(15)));

  // Replaces the reference alone, as is needed when a child moves to another place; the key still
  // tells which entries lie below.
  page->set_child_ref(1, page_ref{0x99, 0x9000});
  EXPECT_EQ(page->get_child_ref(1), (page_ref{0x99, 0x9000}));
  EXPECT_EQ(page->key_at(1), Nid(15)) << "the key stays";

  // With no children there is no level to derive from, so the page gets level 1, the lowest a
  // nonleaf page can have.
  boost::shared_ptr<nbt_page> empty = db->create_nbt_nonleaf_page({});
  EXPECT_EQ(empty->get_level(), 1);
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_THROW(db->create_nbt_nonleaf_page({left, empty}), std::invalid_argument) << "no first key";
  EXPECT_THROW(db->create_nbt_nonleaf_page({left, upper}), std::invalid_argument) << "different levels";
  // 21 children are one more than a Unicode nonleaf page holds.
  EXPECT_THROW(db->create_nbt_nonleaf_page(std::vector<boost::shared_ptr<nbt_page>>(21, left)), std::invalid_argument);
}

TEST(bt_page, AnsiNonleafPagesHoldFortyOne) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kAnsi);
  auto db = OpenAs<unsigned int>(folder.Write("file.pst", fixture.Image()));
  // An ANSI nonleaf entry takes 12 bytes, and 496 / 12 gives 41 after rounding down.
  EXPECT_EQ(db->create_bbt_nonleaf_page({})->get_max_entries(), 41u);
}

}  // namespace
