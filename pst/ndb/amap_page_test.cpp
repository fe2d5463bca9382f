/*
 * Checks the slot bookkeeping of AMap pages and the bytes that map pages leave in a file. The
 * first group works on pages made in memory over a Unicode database, comparing returned offsets,
 * bitmaps and free counts after sequences of allocate, mark_allocated and release. The typed group
 * runs for each file variant: it writes map pages, reads the raw file back and checks body and
 * trailer, or expects an exception where the format cannot be written. In the Unicode tests a slot
 * is 64 bytes and a page has 3968 slots, 8 of them its own, which is where the 3960 comes from.
 */
#include "pst/ndb/amap_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::amap_page;
using pstcore::page_ref;

class AMapPage : public ::testing::Test {
 protected:
  AMapPage() : fixture_(PstVariant::kUnicode) {}
  void SetUp() override { db_ = OpenAs<unsigned long long>(folder_.Write("file.pst", fixture_.Image())); }

  // The page id equals the offset, as for map pages in general. Two calls with the same k give
  // pages with separate bitmaps, which the tests rely on to compare a changed page with an
  // untouched one.
  boost::shared_ptr<amap_page> Fresh(uint64_t k) { return db_->create_amap_page(page_ref{AMapAt(k), AMapAt(k)}); }

  TempFolder folder_;
  PstFixture fixture_;
  // Declared last and so destroyed first, while the folder that holds its file still exists.
  boost::shared_ptr<pstcore::database_impl<unsigned long long>> db_;
};

TEST_F(AMapPage, NewPagesHoldTheirOwnSlotsAndThoseOfTheMapPagesAfterThem) {
  struct Case {
    uint64_t k;
    std::vector<size_t> taken_bytes;
    uint64_t free;
  };
  // Each byte in use stands for one 512-byte page, or 8 slots, so the free count is 3968 less 8
  // per byte: three bytes leave 3968 - 24 = 3944.
  const Case cases[] = {
      {0, {0, 1}, 3952},       // a page map at 0x4600
      {1, {0}, 3960},          //
      {8, {0, 1}, 3952},       // every 8th page has a page map
      {127, {0}, 3960},        //
      {128, {0, 1, 2}, 3944},  // page map at 0x1F04600, free map at 0x1F04800
      {624, {0, 1, 2}, 3944},  // the next free map, 496 pages on
      {625, {0}, 3960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    auto page = Fresh(c.k);
    std::vector<uint8_t> expected(496, 0);
    for (size_t byte : c.taken_bytes) expected[byte] = 0xFF;
    EXPECT_EQ(page->bitmap(), expected);
    EXPECT_EQ(page->free_slots(), c.free);
    EXPECT_EQ(page->free_bytes(), c.free * 64);
    EXPECT_EQ(page->get_page_ref(), (page_ref{AMapAt(c.k), AMapAt(c.k)}));
  }
}

TEST(amap_page, OstPagesPlaceTheirPageMapOneFourKilobytePageOn) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kOst2013);
  auto db = OpenAs<pstcore::ost2013_type>(folder.Write("file.ost", fixture.Image()));
  auto first = db->create_amap_page(page_ref{0x4400, 0x4400});
  EXPECT_EQ(first->bitmap()[1], 0xFF) << "the page map at 0x5400";
  EXPECT_EQ(first->bitmap()[2], 0);
  // Slots are 512 bytes here and pages 4096, so a page is still 8 slots, and two of them in use
  // leave 3952.
  EXPECT_EQ(first->free_bytes(), 3952u * 512);
  // One AMap page covers 3968 slots of 512 bytes, which is 0x1F0000 bytes, so this is the offset
  // of the next one. It has no page map after it, and only its own 8 slots are taken.
  const uint64_t second = 0x4400 + 0x1F0000;
  EXPECT_EQ(db->create_amap_page(page_ref{second, second})->free_slots(), 3960u);
  auto read = db->read_amap_page(page_ref{0x4400, 0x4400});
  EXPECT_EQ(read->bitmap().size(), 4072u) << "the whole data area is kept";
}

TEST_F(AMapPage, BlocksTakeTheFirstLongEnoughRunAndPagesTheFirstFreeByte) {
  const uint64_t base = AMapAt(1);
  auto block = Fresh(1);
  auto pages = Fresh(1);
  // Both pages get the same layout, because block and page requests would otherwise disturb each
  // other's free run.
  for (const auto& page : {block, pages}) {
    page->mark_allocated(base + 8 * 64, 5 * 64);                  // slots 8 to 12
    page->mark_allocated(base + 41 * 64, (3968 - 41) * 64 - 10);  // 41 to the end; a part slot counts whole
    ASSERT_EQ(page->free_slots(), 28u);                           // 13 to 40
  }
  EXPECT_EQ(block->allocate(8 * 64, false), base + 13 * 64);
  // Refused by the free count alone, before any scan, and without losing the 20 slots that the
  // next request takes.
  EXPECT_EQ(block->allocate(21 * 64, false), 0u) << "20 slots left";
  // One byte short of 20 slots still rounds up to 20, so slots 21 to 40 are taken and nothing is
  // left.
  EXPECT_EQ(block->allocate(20 * 64 - 1, false), base + 21 * 64);
  EXPECT_EQ(block->free_slots(), 0u);

  EXPECT_EQ(pages->allocate(512, true), base + 16 * 64) << "byte 1 holds slots 8 to 12";
  EXPECT_EQ(pages->allocate(1, true), base + 24 * 64) << "a page takes 8 slots whatever the size";
  EXPECT_EQ(pages->allocate(512, true), base + 32 * 64);
  EXPECT_EQ(pages->allocate(512, true), 0u) << "byte 5 holds slot 41";
  // The 4 slots left are 13 to 15 and 40, which lie in bytes that also hold used slots.
  EXPECT_EQ(pages->free_slots(), 28u - 24);
}

TEST_F(AMapPage, APageThatFailedARequestTakesItOnceSpaceIsReleased) {
  const uint64_t base = AMapAt(1);
  auto page = Fresh(1);
  // Runs of 7 free slots between single used slots.
  for (uint64_t slot = 15; slot < 3968; slot += 8) page->mark_allocated(base + slot * 64, 64);
  // The first refusal comes from a full scan, which lowers the run bound to 7; the second is
  // turned down by that bound. Both must give 0.
  EXPECT_EQ(page->allocate(8 * 64, false), 0u);
  EXPECT_EQ(page->allocate(8 * 64, false), 0u);
  // Freeing slot 23 joins the runs on its two sides into slots 16 to 30. The release has to lift
  // the bound of 7, or the next request would be refused unseen.
  page->release(base + 23 * 64, 64);
  EXPECT_EQ(page->allocate(8 * 64, false), base + 16 * 64);
  // The shorter gap at slots 8 to 14 was passed over by the request for 8 slots, and the start of
  // the scan must still point to it.
  EXPECT_EQ(page->allocate(7 * 64, false), base + 8 * 64);
}

TEST_F(AMapPage, SpaceFreedBehindEarlierAllocationsIsTakenFirst) {
  const uint64_t base = AMapAt(1);
  auto page = Fresh(1);
  ASSERT_EQ(page->allocate(10 * 64, false), base + 8 * 64);  // slots 8 to 17
  ASSERT_EQ(page->allocate(64, false), base + 18 * 64);
  // By now scans start at slot 19; the release has to move that start back to slot 8.
  page->release(base + 8 * 64, 10 * 64);
  EXPECT_EQ(page->allocate(4 * 64, false), base + 8 * 64) << "the first run, before the last allocation";
  EXPECT_EQ(page->allocate(7 * 64, false), base + 19 * 64) << "slots 12 to 17 are one short";
  // Fits exactly in slots 12 to 17, the gap that was one slot too short for the request before.
  EXPECT_EQ(page->allocate(6 * 64, false), base + 12 * 64);
  EXPECT_EQ(page->allocate(64, false), base + 26 * 64);
  // Slots 8 to 26 in use: byte 3 (slots 24 to 31) is not free, byte 4 is.
  EXPECT_EQ(page->allocate(512, true), base + 32 * 64);
  // Two separate releases make up byte 1, so a page fits only if neighbouring frees merge in the
  // bitmap.
  page->release(base + 8 * 64, 4 * 64);
  page->release(base + 12 * 64, 4 * 64);
  EXPECT_EQ(page->allocate(512, true), base + 8 * 64) << "byte 1 is free again";
  EXPECT_EQ(page->allocate(64, false), base + 27 * 64) << "the rest of byte 3";
  // In use are slots 8 to 27, which is 20, and the page in slots 32 to 39, which is 8.
  EXPECT_EQ(page->free_slots(), 3960u - 28);
}

TEST_F(AMapPage, ARefusedRequestLeavesBoundsThatTurnItDownUntilARelease) {
  const uint64_t base = AMapAt(1);
  auto page = Fresh(1);
  // Runs of 7 free slots between single used slots, and no free byte.
  for (uint64_t slot = 15; slot < 3968; slot += 8) page->mark_allocated(base + slot * 64, 64);
  EXPECT_EQ(page->allocate(512, true), 0u);
  EXPECT_FALSE(page->may_hold_page());
  // The refused page request did not lower the run bound, so this one still scans and measures the
  // runs.
  EXPECT_EQ(page->allocate(8 * 64, false), 0u);
  EXPECT_EQ(page->longest_run_bound(), 7u) << "the scan measured the longest run";
  EXPECT_EQ(page->allocate(7 * 64, false), base + 8 * 64);
  page->release(base + 23 * 64, 64);
  EXPECT_TRUE(page->may_hold_page());
  EXPECT_EQ(page->allocate(512, true), base + 16 * 64);
  // Slots are still free at this point, so the refusal that follows can come only from the bound
  // passed in here.
  page->limit_bounds(0, false);
  EXPECT_EQ(page->allocate(64, false), 0u) << "what the allocation map knew of the page holds";
}

TEST_F(AMapPage, RangesAreCheckedBeforeAnythingChanges) {
  const uint64_t base = AMapAt(1);
  struct Case {
    uint64_t offset;
    uint64_t size;
    const char* message;
  };
  // Bounds of the accepted range. AMapAt(2) still belongs to page 1 but maps to slot 3968, past
  // the end; 65 bytes at the last slot need two slots; base + 1 rounds down to slot 0, one of the
  // page's own.
  const Case cases[] = {
      {AMapAt(2), 64, "size crossing data section boundary"},  // the last offset page 1 answers for
      {base + 3967 * 64, 65, "size crossing data section boundary"},
      {base + 7 * 64, 64, "invalid location address"},
      {base + 1, 64, "invalid location address"},
      {base, 64, "location not corresponding to current page"},  // page 0 answers for it
      {AMapAt(2) + 64, 64, "location not corresponding to current page"},
  };
  auto page = Fresh(1);
  page->mark_allocated(base + 100 * 64, 64 * 100);
  const std::vector<uint8_t> bitmap = page->bitmap();
  for (const Case& c : cases) {
    // mark_allocated and release share their range checks, so each case must give the same message
    // from both.
    for (bool release : {false, true}) {
      SCOPED_TRACE(std::to_string(c.offset) + (release ? " release" : " mark"));
      try {
        release ? page->release(c.offset, c.size) : page->mark_allocated(c.offset, c.size);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_EQ(page->bitmap(), bitmap);
    }
  }
  // A release of a range with a free slot: at its start, in one of its whole bytes, at its end.
  page->release(base + 164 * 64, 64);
  const std::vector<uint8_t> holed = page->bitmap();
  // Slots 100 to 199 are in use except 164. The ranges meet a free slot in each part of the check:
  // slot 99 among the single slots at the start, 164 inside the whole byte of slots 160 to 167,
  // and 200 among the single slots at the end.
  const std::pair<uint64_t, uint64_t> free_inside[] = {{99, 2}, {150, 40}, {190, 11}};
  for (const auto& [first, count] : free_inside) {
    SCOPED_TRACE("slots " + std::to_string(first) + " to " + std::to_string(first + count - 1));
    try {
      page->release(base + first * 64, 64 * count);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid location.");
    }
    EXPECT_EQ(page->bitmap(), holed);
  }
  // 100 slots were marked and one released; the refused releases must not have changed the count.
  EXPECT_EQ(page->free_slots(), 3960u - 99);
}

TEST_F(AMapPage, MarkingCountsEachSlotOnceAndReleaseGivesItBack) {
  const uint64_t base = AMapAt(1);
  auto page = Fresh(1);
  page->mark_allocated(base + 10 * 64, 640);
  // Slots 15 to 24 overlap slots 10 to 19 by five, so the two marks take 15 slots together, not
  // 20.
  page->mark_allocated(base + 15 * 64, 640);
  EXPECT_EQ(page->free_slots(), 3960u - 15);
  page->release(base + 10 * 64, 15 * 64);
  EXPECT_EQ(page->free_slots(), 3960u);
  EXPECT_EQ(page->bitmap(), Fresh(1)->bitmap());
}

template <class T>
class MapPageImage : public VariantTest<T> {
 protected:
  // The page at `offset` as the file holds it.
  std::string PageOnDisk(uint64_t offset) { return this->OnDisk().substr(offset, this->fixture_.PageSize()); }
  // Reads a little-endian number by starting at its highest byte. The cast to uint8_t keeps bytes
  // from 0x80 up from being sign-extended into the value.
  uint64_t Field(const std::string& page, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(page[at + i]);
    return value;
  }
  // Checks the trailer of a map page: the type twice, signature 0, the offset as page id, the CRC.
  void ExpectTrailer(const std::string& page, uint8_t type, uint64_t offset) {
    const size_t trailer = this->fixture_.TrailerOffset();
    const bool ansi = this->kVariant == PstVariant::kAnsi;
    // Multiplying by 0x101 repeats the byte: type 0x83 gives 0x8383, the two equal type bytes read
    // as one number.
    EXPECT_EQ(Field(page, trailer, 2), type * 0x101u);
    EXPECT_EQ(Field(page, trailer + 2, 2), 0u);
    // ANSI files have a 4-byte page id followed by the CRC; in the wider trailer the CRC comes
    // before an 8-byte id. The CRC covers the bytes in front of the trailer only.
    EXPECT_EQ(Field(page, 504, ansi ? 4 : 8), offset);
    EXPECT_EQ(Field(page, ansi ? 508 : 500, 4), pstcore::compute_crc(page.data(), trailer));
  }
};
TYPED_TEST_SUITE(MapPageImage, Variants);

TYPED_TEST(MapPageImage, MapPagesAreWrittenAsTheFormatLaysThemOut) {
  auto db = this->Open();
  auto amap = db->read_amap_page(page_ref{0x4400, 0x4400});
  auto pmap = boost::make_shared<pstcore::pmap_page>(db, 0x4600);
  std::vector<uint8_t> runs(496);
  // The cast wraps at 256, so entry 37 (259) becomes 3. Neighbouring bytes differ, which would
  // show a body written at a shifted position.
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>(i * 7);
  auto fmap = boost::make_shared<pstcore::fmap_page>(db, 0x4800, runs);
  auto fpmap = boost::make_shared<pstcore::fpmap_page>(db, 0x4A00);
  // For a format that cannot be written, every kind of map page must be refused with the same
  // message, and the checks of the written file are skipped.
  if (!pstcore::database_impl<TypeParam>::format::writable) {
    for (auto write : std::vector<std::function<void()>>{
             [&] { db->write_amap_page(amap); }, [&] { db->write_pmap_page(pmap); }, [&] { db->write_fmap_page(fmap); },
             [&] { db->write_fpmap_page(fpmap); }, [&] { db->write_dlist_page(db->create_dlist_page()); }}) {
      try {
        write();
        ADD_FAILURE() << "written";
      } catch (const pstcore::read_only_format& e) {
        EXPECT_STREQ(e.what(), "OST Writing NOT supported.");
      }
    }
    return;
  }
  const uint64_t base = 0x4400;
  amap->mark_allocated(base + 100 * 64, 64 * 3);  // slots 100 to 102: bits 4 to 6 of byte 12
  EXPECT_EQ(db->write_amap_page(amap), this->fixture_.PageSize());
  db->write_pmap_page(pmap);
  db->write_fmap_page(fmap);
  db->write_fpmap_page(fpmap);
  // Read back through the database as well as from the raw file below, so that reading and writing
  // are checked against each other.
  EXPECT_EQ(db->read_amap_page(page_ref{base, base})->bitmap(), amap->bitmap());
  db.reset();

  // In ANSI files four zero bytes come before the body, so every body position moves by 4.
  const size_t body = this->kVariant == PstVariant::kAnsi ? 4 : 0;
  const std::string amap_image = this->PageOnDisk(0x4400);
  EXPECT_EQ(amap_image.substr(0, body), std::string(body, '\0'));
  // Byte 12 starts at slot 96, and slots 100 to 102 have the masks 0x08, 0x04 and 0x02, which add
  // up to 0x0E.
  EXPECT_EQ(amap_image[body + 12], '\x0E');
  EXPECT_EQ(amap_image.substr(body, 496), std::string(amap->bitmap().begin(), amap->bitmap().end()));
  this->ExpectTrailer(amap_image, kAMapPageType, 0x4400);
  // The page maps and free page maps are all taken; a free map holds the bytes it is given.
  struct Other {
    uint64_t offset;
    uint8_t type;
    std::string content;
  };
  for (const Other& f : {Other{0x4600, 0x83, std::string(496, '\xFF')}, Other{0x4800, 0x82, {runs.begin(), runs.end()}},
                         Other{0x4A00, 0x85, std::string(496, '\xFF')}}) {
    SCOPED_TRACE(f.type);
    const std::string image = this->PageOnDisk(f.offset);
    EXPECT_EQ(image.substr(0, body), std::string(body, '\0'));
    EXPECT_EQ(image.substr(body, 496), f.content);
    // Whatever room lies between the 496-byte body and the trailer must be written as zeros.
    EXPECT_EQ(image.substr(body + 496, this->fixture_.TrailerOffset() - body - 496),
              std::string(this->fixture_.TrailerOffset() - body - 496, '\0'));
    this->ExpectTrailer(image, f.type, f.offset);
  }
}

TYPED_TEST(MapPageImage, AnAMapPageOfAnotherKindIsRefused) {
  auto db = this->Open();
  // The page map sits one page after the AMap page at 0x4400, so its offset depends on the page
  // size. The id matches the offset, which leaves the page type as the reason for the refusal.
  const uint64_t pmap = this->fixture_.PageSize() == 4096 ? 0x5400 : 0x4600;
  try {
    db->read_amap_page(page_ref{pmap, pmap});
    FAIL() << "read";
  } catch (const pstcore::unexpected_page& e) {
    EXPECT_STREQ(e.what(), "page_type != page_type_amap");
  }
}

TYPED_TEST(MapPageImage, BlockDiskSizesFollowTheVariant) {
  auto db = this->Open();
  struct Case {
    uint64_t size, ansi, unicode, ost;
  };
  // The sizes sit on rounding edges. In ANSI files 52 bytes still fit in one 64-byte unit and 53
  // need two, while in Unicode files 49 already need two. An empty block still takes one whole
  // unit, and 8176 bytes go past 8192 to 8704 only with 512-byte units.
  for (const Case& c : {Case{100, 128, 128, 512}, Case{49, 64, 128, 512}, Case{8176, 8192, 8192, 8704},
                        Case{0, 64, 64, 512}, Case{52, 64, 128, 512}, Case{53, 128, 128, 512}}) {
    const uint64_t expected = this->kVariant == PstVariant::kAnsi      ? c.ansi
                              : this->kVariant == PstVariant::kUnicode ? c.unicode
                                                                       : c.ost;
    EXPECT_EQ(db->get_block_disk_size(c.size), expected) << c.size;
  }
}

}  // namespace
