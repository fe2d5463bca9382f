#include "pst/ndb/bt_page.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::page_ref;

page_ref Ref(FixtureRef r) { return {r.id, r.offset}; }

template <class T>
class BTreePageVariant : public VariantTest<T> {};
TYPED_TEST_SUITE(BTreePageVariant, Variants);

TYPED_TEST(BTreePageVariant, PagesReadAndWrittenBackAreByteIdentical) {
  PstFixture& f = this->fixture_;
  const auto nbt_leaf = f.AddNbtLeaf({{0x21, 0x104, 0, 0x122}, {0x8024, 0x108, 0x10A, 0x8022}});
  const auto bbt_leaf = f.AddBbtLeaf({{0x104, 0x8000, 40, 48, 1}, {0x10A, 0x8040, 100, 100, 3}});
  const auto nbt_nonleaf = f.AddNonleaf(kNbtPageType, 1, {{0x21, nbt_leaf.id, nbt_leaf.offset}});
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
  ASSERT_NE(this->OnDisk(), original);

  const size_t page = f.PageSize();
  EXPECT_EQ(db->write_nbt_leaf_page(a), page);
  EXPECT_EQ(db->write_bbt_leaf_page(b), page);
  EXPECT_EQ(db->write_nbt_nonleaf_page(c), page);
  EXPECT_EQ(db->write_bbt_nonleaf_page(d), page);
  db.reset();
  EXPECT_EQ(this->OnDisk(), original);
}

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
  const page_ref amap{0x4400, 0x4400};
  auto db = this->Open();
  const std::string nbt = "page_type != page_type_nbt";
  const std::string bbt = "page_type != page_type_bbt";
  auto failure = [&](auto read, const page_ref& ref) -> std::string {
    try {
      read(ref);
      return "";
    } catch (const pstcore::unexpected_page& e) {
      return e.what();
    }
  };
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_bbt_leaf_page(r); }, bbt_nonleaf), bbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_nonleaf_page(r); }, nbt_leaf), nbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_bbt_page(r); }, nbt_leaf), bbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_page(r); }, bbt_nonleaf), nbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_page(r); }, amap), nbt);
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_bbt_nonleaf_page(r); }, bbt_nonleaf), "");
  EXPECT_EQ(failure([&](const page_ref& r) { db->read_nbt_leaf_page(r); }, nbt_leaf), "");
}

TYPED_TEST(BTreePageVariant, EntryCountBeyondThePageIsRefused) {
  PstFixture& f = this->fixture_;
  const auto leaf = f.AddNbtLeaf({{0x21, 4, 0, 0}});
  const auto nonleaf = f.AddNonleaf(kBbtPageType, 1, {{4, 1, 0x4800}});
  const bool ost = this->kVariant == PstVariant::kOst2013;
  const size_t nbt_max = ost ? 126 : this->kVariant == PstVariant::kUnicode ? 15 : 31;
  const size_t other_max = ost ? 169 : this->kVariant == PstVariant::kUnicode ? 20 : 41;
  auto db = this->Open();
  EXPECT_EQ(db->read_nbt_leaf_page(Ref(leaf))->get_max_entries(), nbt_max);
  EXPECT_EQ(db->read_bbt_nonleaf_page(Ref(nonleaf))->get_max_entries(), other_max);
  db.reset();

  const uint64_t largest = ost ? 0xFFFF : 0xFF;
  for (auto [leaf_count, nonleaf_count] : {std::pair{nbt_max + 1, other_max + 1}, std::pair{largest, largest}}) {
    f.PutAt(leaf.offset + f.EntryCountOffset(), ost ? 2 : 1, leaf_count);
    f.SealPage(leaf.offset);
    f.PutAt(nonleaf.offset + f.EntryCountOffset(), ost ? 2 : 1, nonleaf_count);
    f.SealPage(nonleaf.offset);
    db = this->Open();
    EXPECT_THROW(db->read_nbt_page(Ref(leaf)), pstcore::unexpected_page) << leaf_count;
    EXPECT_THROW(db->read_bbt_page(Ref(nonleaf)), pstcore::unexpected_page) << nonleaf_count;
  }
  f.PutAt(leaf.offset + f.EntryCountOffset(), ost ? 2 : 1, nbt_max);
  f.SealPage(leaf.offset);
  EXPECT_EQ(this->Open()->read_nbt_leaf_page(Ref(leaf))->count(), nbt_max) << "a full page is fine";
}

TYPED_TEST(BTreePageVariant, ChildPagesMustLieOneLevelBelow) {
  PstFixture& f = this->fixture_;
  const auto leaf = f.AddNbtLeaf({{0x21, 4, 0, 0}});
  const FixtureRef self = f.NextPage();
  f.AddNonleaf(kNbtPageType, 1, {{0x21, self.id, self.offset}});
  const auto skipping = f.AddNonleaf(kNbtPageType, 2, {{0x21, leaf.id, leaf.offset}});
  auto db = this->Open();
  for (const FixtureRef& root : {self, skipping}) {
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
  EXPECT_EQ(leaf->search(5), -1);
  EXPECT_THROW(leaf->lookup(5), pstcore::key_not_found<unsigned int>);
  db->write_nbt_leaf_page(leaf);
  db.reset();  // the stream is flushed when the file closes
  const std::string image = TempFolder::ReadFile(folder.File("file.pst")).substr(root, 512);
  EXPECT_EQ(image.substr(0, 488), std::string(488, '\0'));
  EXPECT_EQ(image[488], 0);   // cEnt
  EXPECT_EQ(image[489], 15);  // cEntMax from the variant, not from the file
  EXPECT_EQ(image[490], 32);  // cbEnt
  EXPECT_EQ(image[491], 0);   // cLevel
  const uint32_t crc = pstcore::compute_crc(image.data(), 496);
  EXPECT_EQ(static_cast<uint8_t>(image[500]) | static_cast<uint8_t>(image[501]) << 8 |
                static_cast<uint8_t>(image[502]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(image[503])) << 24,
            crc);
}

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
  EXPECT_EQ(TempFolder::ReadFile(folder.File("file.pst")).substr(root.offset, 8), std::string("\x21\0\0\0\0\0\0\0", 8));
}

TYPED_TEST(BTreePageVariant, ChangedPageIsWrittenUnderItsNewIdAndClean) {
  const auto leaf = this->fixture_.AddNbtLeaf({{0x21, 4, 0, 0}});
  this->fixture_.Set(HeaderField::kNextPid, 0x500);
  auto db = this->Open();
  auto page = db->read_nbt_leaf_page(Ref(leaf));
  page->mark_modified();
  ASSERT_EQ(page->get_page_ref(), (page_ref{0x500, leaf.offset}));
  db->write_nbt_leaf_page(page);
  EXPECT_FALSE(page->is_modified());
  EXPECT_THROW(db->read_page_data(Ref(leaf)), pstcore::unexpected_page) << "the old id is gone";
  EXPECT_EQ(db->read_nbt_leaf_page(page->get_page_ref())->value_at(0).nid, 0x21u);
}

}  // namespace
