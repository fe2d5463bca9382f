/*
 * Checks the density list in memory and on disk: the order of its entries, the bytes a write
 * leaves in the page at 0x4200, and what a read accepts. The first test works on the page object
 * alone; the typed ones write the page or damage it in the fixture, then read it back through the
 * context or straight from the file's bytes. The last test covers the variant that has no such
 * page.
 */
#include "pst/ndb/dlist_page.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;

constexpr uint64_t kDList = 0x4200;

TEST(dlist_page, EntriesAreKeptByFreeSlotsTheLatestFirstAmongEquals) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  auto db = OpenAs<unsigned long long>(folder.Write("file.pst", fixture.Image()));
  auto dlist = db->create_dlist_page();
  EXPECT_EQ(dlist->get_page_ref(), (pstcore::page_ref{kDList, kDList}));
  dlist->set_entry(5, 100);
  dlist->set_entry(9, 300);
  // Page 5 moves from 100 to 400 free slots and so overtakes page 9; its old entry is gone.
  dlist->set_entry(5, 400);
  EXPECT_EQ(dlist->get_current_page(), 5u);
  EXPECT_EQ(dlist->packed_entries(), (std::vector<uint64_t>{Packed(5, 400), Packed(9, 300)}));
  dlist->set_entry(7, 300);
  EXPECT_EQ(dlist->packed_entries(), (std::vector<uint64_t>{Packed(5, 400), Packed(7, 300), Packed(9, 300)}));
  dlist->erase_entry(5);
  EXPECT_EQ(dlist->get_current_page(), 7u) << "the latest of the pages with the most free slots";
  dlist->erase_entry(5);
  // 0x100000 is the first index that needs 21 bits. Its 3000 free slots would put it first, yet it
  // is left out of the packed entries.
  dlist->set_entry(0x100000, 3000);  // no room for this index in an entry
  EXPECT_EQ(dlist->packed_entries(), (std::vector<uint64_t>{Packed(7, 300), Packed(9, 300)}));
}

template <class T>
class DListPage : public VariantTest<T> {
 protected:
  // Breaks the density list of the fixture: `change` edits its bytes, which are then sealed
  // with a fresh CRC unless told otherwise.
  template <class Change>
  void Break(Change change, bool seal = true) {
    // Edits add up in the fixture from call to call, so a later step has to undo an earlier one
    // that it does not want.
    change(this->fixture_);
    if (seal) this->fixture_.SealPage(kDList);
  }

  // What reading the density list throws, or "".
  std::string ReadFailure() {
    // The file is opened anew, so that the latest edits are what is read. An exception of another
    // type leaves this method and fails the test.
    auto db = this->Open();
    try {
      db->read_dlist_page();
      return "";
    } catch (const pstcore::unexpected_page& e) {
      return e.what();
    }
  }
};
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(DListPage, WritableVariants);

TYPED_TEST(DListPage, HoldsTheEntriesThatFitTheMostFreeFirst) {
  // rgDListPageEnt: 480 bytes (ANSI) or 476 bytes (Unicode), then 12 bytes of padding.
  const size_t capacity = this->kVariant == PstVariant::kAnsi ? 120 : 119;
  auto db = this->Open();
  auto dlist = db->create_dlist_page();
  // With the one below this makes 131 entries, more than fit. ANSI keeps page 0x12345 and pages
  // 129 down to 11, Unicode those down to 12.
  for (uint64_t k = 0; k < 130; ++k) dlist->set_entry(k, 1000 + k);
  dlist->set_entry(0x12345, 3000);
  EXPECT_EQ(db->write_dlist_page(dlist), 512u);

  auto read = db->read_dlist_page();
  std::vector<uint64_t> expected = dlist->packed_entries();
  expected.resize(capacity);
  EXPECT_EQ(read->packed_entries(), expected);
  EXPECT_EQ(read->packed_entries().front(), Packed(0x12345, 3000)) << "a page index above 16 bits";
  EXPECT_EQ(read->get_current_page(), 0x12345u);
  db.reset();
  const std::string image = this->OnDisk().substr(kDList, 512);
  EXPECT_EQ(static_cast<uint8_t>(image[0]), 0) << "bFlags";
  EXPECT_EQ(static_cast<uint8_t>(image[1]), capacity) << "cEntDList";
  // ANSI: 500 - 8 - 480 = 12; Unicode: 496 - 8 - 476 = 12.
  ASSERT_EQ(this->fixture_.TrailerOffset() - 8 - 4 * capacity, 12u);
  EXPECT_EQ(image.substr(8 + 4 * capacity, 12), std::string(12, '\0')) << "rgPadding";
}

// The format leaves the page id of the density list open: it carries the header's next page id,
// as Outlook's do, with the signature that id gives; a page of any id reads.
TYPED_TEST(DListPage, CarriesTheHeadersNextPageIdWithItsSignature) {
  const uint64_t next = 0x1234567;
  this->fixture_.Set(HeaderField::kNextPid, next);
  auto db = this->Open();
  auto dlist = db->create_dlist_page();
  dlist->set_entry(3, 700);
  db->write_dlist_page(dlist);
  EXPECT_EQ(db->read_dlist_page()->packed_entries(), (std::vector<uint64_t>{Packed(3, 700)}));
  EXPECT_EQ(db->alloc_pid(), next) << "the page id is not taken";
  db.reset();
  const std::string image = this->OnDisk().substr(kDList, 512);
  const bool ansi = this->kVariant == PstVariant::kAnsi;
  const auto field = [&](size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(image[at + i]);
    return value;
  };
  const size_t trailer = this->fixture_.TrailerOffset();
  EXPECT_EQ(field(trailer, 2), 0x8686u);
  EXPECT_EQ(field(504, ansi ? 4 : 8), next) << "bid";
  // 0x4200 ^ 0x1234567 = 0x1230767, whose halves fold to 0x0123 ^ 0x0767 = 0x0644.
  const uint32_t x = static_cast<uint32_t>(kDList ^ next);
  EXPECT_EQ(field(trailer + 2, 2), (x >> 16 ^ x) & 0xFFFF) << "wSig";
}

TYPED_TEST(DListPage, KeepsItsFlagsAndItsCurrentPageWhenItHasNoEntries) {
  this->Break([](PstFixture& f) {
    f.PutAt(kDList, 1, 0x5A);      // bFlags
    f.PutAt(kDList + 4, 4, 0x21);  // ulCurrentPage
  });
  auto db = this->Open();
  auto dlist = db->read_dlist_page();
  EXPECT_EQ(dlist->get_flags(), 0x5A);
  EXPECT_EQ(dlist->get_current_page(), 0x21u);
  db->write_dlist_page(dlist);
  db.reset();
  // The length is given because the string holds zero bytes, at the first of which it would
  // otherwise end.
  EXPECT_EQ(this->OnDisk().substr(kDList, 8), std::string("\x5A\0\0\0\x21\0\0\0", 8));
}

TYPED_TEST(DListPage, BrokenPagesAreRefusedAndACountBeyondThePageIsNotFollowed) {
  const std::string refused = "page_type != page_type_dlist";
  const size_t trailer = this->fixture_.TrailerOffset();
  // Left unsealed, the page keeps the CRC of its former bytes.
  this->Break([](PstFixture& f) { f.PutAt(kDList + 8, 4, 7); }, false);
  EXPECT_EQ(this->ReadFailure(), refused) << "wrong CRC";
  this->Break([&](PstFixture& f) { f.PutAt(kDList + trailer, 2, 0x8484); });
  EXPECT_EQ(this->ReadFailure(), refused) << "wrong type";
  this->Break([&](PstFixture& f) {
    // The type is put back, so that the refusal above does not hide how the count of 255 is
    // handled.
    f.PutAt(kDList + trailer, 2, 0x8686);
    f.PutAt(kDList + 1, 1, 255);
    // Entries fill the padding as well, 123 in ANSI and 122 in Unicode, so a reader that went past
    // the capacity would return more than 120 or 119.
    for (size_t i = 0; i < (trailer - 8) / 4; ++i) f.PutAt(kDList + 8 + 4 * i, 4, Packed(i, i + 1) & 0xFFFFFFFF);
  });
  EXPECT_EQ(this->ReadFailure(), "");
  EXPECT_EQ(this->Open()->read_dlist_page()->packed_entries().size(),
            this->kVariant == PstVariant::kAnsi ? 120u : 119u);
}

TEST(dlist_page, OstFilesHaveNoDensityList) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kOst2013);
  auto db = OpenAs<pstcore::ost2013_type>(folder.Write("file.ost", fixture.Image()));
  EXPECT_THROW(db->read_dlist_page(), pstcore::unexpected_page);
  // The base class is expected here, which read_only_format derives from through pst_error.
  EXPECT_THROW(db->write_dlist_page(db->create_dlist_page()), std::runtime_error);
}

}  // namespace
