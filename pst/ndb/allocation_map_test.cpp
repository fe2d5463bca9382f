/*
 * Exercises the allocation map of small PST files, through what it hands out and through what it
 * leaves on disk. The shared fixture writes an image into a temporary folder, opens it through a
 * recording file and takes the map from the database; the tests then allocate, free, commit or
 * rebuild. Results are compared twice: in memory through the map's root and density list, and on
 * disk by reading the header and pages anew. The expected numbers count 64-byte slots: a range has
 * 3968, its AMap page takes 8, and the first range loses 32 in all to its two map pages and two
 * tree leaves, which leaves 3936.
 */
#include "pst/ndb/allocation_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/BTreeTestSupport.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::allocation_map;
using pstcore::page_ref;
using pstcore::root_info;

// T picks the file format, and VariantOf maps it to the fixture image of the same kind. Tests use
// Open, OpenLined or OpenUnmapped first, since these write the file and set path_; Reopen only
// opens what is already there.
template <class T>
class MapTest : public ::testing::Test {
 protected:
  using Db = pstcore::database_impl<T>;
  using Format = typename Db::format;

  MapTest() : fixture_(VariantOf<T>::value) {}

  boost::shared_ptr<Db> Open(const std::string& image) {
    path_ = folder_.Write("file.pst", image);
    return Reopen();
  }
  // Opens path_ again without rewriting it, so the database sees exactly what earlier writes left.
  // file_ is replaced by a new recorder, so counts and logs read afterwards belong to the latest
  // opening.
  boost::shared_ptr<Db> Reopen() {
    file_ = boost::make_shared<RecordingFile>(path_, false);
    return OpenAs<T>(file_);
  }
  boost::shared_ptr<Db> OpenLined() { return Open(Lined(fixture_)); }

  // A file of `pages` AMap pages whose header says that the maps are not valid: past the
  // fixture's own pages the file is a hole.
  boost::shared_ptr<Db> OpenUnmapped(uint64_t pages) {
    // With 128 pages the last one is page 127 and the file ends at AMapAt(128), where page 128
    // would start. The header fields and the resized length have to agree, because a rebuild first
    // fits the file to the end its header names.
    fixture_.Set(HeaderField::kAMapLast, AMapAt(pages - 1));
    fixture_.Set(HeaderField::kFileEof, AMapAt(pages));
    fixture_.Set(HeaderField::kAMapValid, 0);
    path_ = folder_.Write("file.pst", fixture_.Image());
    std::filesystem::resize_file(path_, AMapAt(pages));
    return Reopen();
  }

  static std::vector<uint8_t> Read(Db& db, uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    db.read_file(bytes, offset);
    return bytes;
  }
  static uint8_t PageType(Db& db, uint64_t offset) { return Read(db, offset + Db::layout::trailer_offset, 1)[0]; }
  // Reads the header from the file rather than the map's copy, so a test can tell a change in
  // memory from one that was written.
  static uint64_t OnDisk(Db& db, pstcore::disk::field field) { return Internals(db).read_header().get(field); }

  // The bitmap of a new AMap page with slots [first, first + count) taken as well.
  static std::vector<uint8_t> Bitmap(std::vector<size_t> taken_bytes, uint64_t first, uint64_t count) {
    // 496 bytes hold one bit for each of the 3968 slots. A byte listed in taken_bytes marks eight
    // slots, as much as one 512-byte page; the run that follows is set bit by bit with the highest
    // bit first, so slot 32 is bit 0x80 of byte 4.
    std::vector<uint8_t> bitmap(496, 0);
    for (size_t byte : taken_bytes) bitmap[byte] = 0xFF;
    for (uint64_t slot = first; slot < first + count; ++slot) bitmap[slot / 8] |= 0x80 >> (slot % 8);
    return bitmap;
  }

  // Members are destroyed in reverse order: file_ lets go of the recorder before folder_ goes.
  TempFolder folder_;
  PstFixture fixture_;
  std::string path_;
  boost::shared_ptr<RecordingFile> file_;
};

using AllocationMap = MapTest<unsigned long long>;

// 0x3DE00 bytes are 3960 slots, all that a range has beside its AMap page, so 0x3DE01 can never
// fit. The size is refused for pages too, although a page takes 512 bytes whatever size is given.
// Unchanged root and write count show that the refusal comes before any growth.
TEST_F(AllocationMap, RequestsBeyondOnePageAreRefusedBeforeAnythingIsChosen) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  const root_info before = map->get_root();
  const int writes = file_->writes;
  for (bool is_page : {false, true}) {
    try {
      map->allocate(0x3DE01, is_page);
      ADD_FAILURE() << "allocated";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "size crossing data section boundary");
    }
  }
  EXPECT_THROW(map->allocate(0, false), std::invalid_argument);
  EXPECT_EQ(map->get_root(), before);
  EXPECT_EQ(file_->writes, writes);
  // The largest size itself is accepted. The first range has only 3936 free slots, so the file
  // grows and the block starts right after the new AMap page's 8 slots.
  EXPECT_EQ(map->allocate(0x3DE00, false), AMapAt(1) + 8 * 64);
}

TEST_F(AllocationMap, FreeingNothingDoesNothingAndFreeingPastTheMapsFails) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  const root_info before = map->get_root();
  map->free(0, 4096);
  EXPECT_EQ(map->get_root(), before);
  // One offset lies just beyond the only range, the other below the first AMap page at 0x4400.
  // Both fail with the same message, though the second is not past the end.
  for (uint64_t offset : {AMapAt(1) + 64, uint64_t{0x4000}}) {
    try {
      map->free(offset, 64);
      ADD_FAILURE() << offset;
    } catch (const pstcore::unexpected_page& e) {
      EXPECT_STREQ(e.what(), "nonsensical page location; past eof");
    }
  }
}

TEST_F(AllocationMap, OnlyAFinalCommitLeavesTheMapsValidOnDisk) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  // 1000 bytes round up to 16 slots, which become slots 32 to 47 of the first range. The free
  // count in the header must therefore drop from 3936 to 3920 slots.
  const uint64_t offset = map->allocate(1000, false);
  EXPECT_EQ(offset, 0x4400 + 32 * 64) << "after the fixture's own pages";
  map->commit(false);
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 0u);
  // Without the final step nothing is flushed and the flag stays 0, so a reader would not trust
  // the pages just written.
  EXPECT_EQ(file_->flushes, 0);
  map->commit(true);
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u);
  EXPECT_EQ(OnDisk(*db, Format::cbAMapFree), (3936u - 16) * 64);
  EXPECT_GE(file_->flushes, 1) << "the pages reach the disk before the header says so";
  map.reset();
  db = Reopen();
  EXPECT_EQ(db->read_amap_page(page_ref{0x4400, 0x4400})->bitmap(), Bitmap({0, 1, 2, 3}, 32, 16));
}

// The growth is a step of its own on disk: the new period, its AMap page and the header that names
// them are written before anything is placed there, and the maps stay valid as of the last commit.
TEST_F(AllocationMap, GrowthAddsOnePeriodZeroFilledWithItsAMapPageBeforeAnythingGoesThere) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  const root_info before = map->get_root();
  ASSERT_EQ(before.amap_last, 0x4400u);
  ASSERT_EQ(before.file_eof, 0x42400u);
  // Cleared here so that the zero writes collected below can only come from the growth.
  file_->log.clear();
  const uint64_t request = 3937 * 64;  // one slot more than the first page has free
  EXPECT_EQ(map->allocate(request, false), AMapAt(1) + 8 * 64);

  const root_info after = map->get_root();
  EXPECT_EQ(after.amap_last, 0x42400u);
  EXPECT_EQ(after.file_eof, 0x80400u);
  EXPECT_EQ(after.amap_free, before.amap_free + 253440 - request);
  std::vector<std::pair<uint64_t, size_t>> zero_writes;
  for (const auto& w : file_->log)
    if (w.zeros) zero_writes.emplace_back(w.offset, w.size);
  EXPECT_EQ(zero_writes, (std::vector<std::pair<uint64_t, size_t>>{{0x42400u, 0x3E000u}})) << "the new period, zero";
  EXPECT_EQ(OnDisk(*db, Format::ibAMapLast), 0x42400u);
  EXPECT_EQ(OnDisk(*db, Format::ibFileEof), 0x80400u);
  EXPECT_EQ(file_->size(), 0x80400u) << "the file ends where its header says";
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u) << "the maps on disk describe the last commit";
  // The header on disk gains all 3960 slots of the new page, while the map's own copy has already
  // paid for the 3937 taken. The two agree again only after the commit below.
  EXPECT_EQ(OnDisk(*db, Format::cbAMapFree), before.amap_free + 3960 * 64) << "the new page, free on disk";
  EXPECT_EQ(db->read_amap_page(page_ref{0x42400, 0x42400})->free_slots(), 3960u) << "nothing of the request on disk";

  map->commit(true);
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u);
  EXPECT_EQ(db->read_amap_page(page_ref{0x42400, 0x42400})->bitmap(), Bitmap({0}, 8, 3937));
  // The fuller page comes last: page 0 still has 3936 free slots, page 1 has 3960 - 3937 = 23.
  EXPECT_EQ(map->get_dlist()->packed_entries(), (std::vector<uint64_t>{Packed(0, 3936), Packed(1, 23)}));
}

TEST_F(AllocationMap, GrowthPlacesPageMapsAndGrowsOnWhenTheNewPageCannotTakeTheRequest) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  const root_info before = map->get_root();
  std::vector<uint64_t> offsets;
  // Requests one to seven fill pages 1 to 7. For the eighth, page 8 is added, but its PMap page
  // costs 8 more slots and leaves 3952 of the 3960 needed, so growth goes on to page 9.
  for (int i = 0; i < 8; ++i) offsets.push_back(map->allocate(0x3DE00, false));
  for (uint64_t k = 1; k < 8; ++k) EXPECT_EQ(offsets[k - 1], AMapAt(k) + 512);
  EXPECT_EQ(offsets[7], AMapAt(9) + 512) << "page 8 has a page map and 8 slots too few";
  const root_info after = map->get_root();
  EXPECT_EQ(after.amap_last, AMapAt(9));
  EXPECT_EQ(after.file_eof, AMapAt(10));
  EXPECT_EQ(after.amap_free, before.amap_free + 3952 * 64) << "only page 8 is left with room";

  map->commit(true);
  EXPECT_EQ(AMapAt(8), 0x1F4400u);
  EXPECT_EQ(PageType(*db, 0x1F4600), kPMapPageType);
  EXPECT_EQ(Read(*db, 0x1F4600, 496), std::vector<uint8_t>(496, 0xFF));
  EXPECT_EQ(db->read_amap_page(page_ref{AMapAt(8), AMapAt(8)})->bitmap(), Bitmap({0, 1}, 0, 0));
}

TEST_F(AllocationMap, GrowthPastTheHundredTwentyEighthPagePlacesAFreeMap) {
  // The maps start out not valid, so the first allocate below also rebuilds them. Of pages 1 to
  // 127, the 15 whose number divides by 8 hold a PMap page and cannot take the request; the other
  // 112 take one each, and the next request makes the file grow.
  auto db = OpenUnmapped(128);
  auto map = db->get_allocation_map();
  while (map->get_root().amap_last < AMapAt(128)) map->allocate(0x3DE00, false);
  // A file of 128 pages grows by an eighth of itself at once; page 128 holds a page map and a
  // free map, so that page 129 takes the request.
  EXPECT_EQ(map->get_root().amap_last, AMapAt(143));
  map->commit(true);
  EXPECT_EQ(AMapAt(128), 0x1F04400u);
  EXPECT_EQ(PageType(*db, 0x1F04600), kPMapPageType);
  EXPECT_EQ(PageType(*db, 0x1F04800), 0x82);
  // The free map's byte for page 128: its longest run of free slots (3944, as much as a byte
  // says); for page 129, taken whole, none; for the pages grown with it, free, as much as a byte
  // says; for the pages the file does not have, none.
  std::vector<uint8_t> runs(496, 0);
  // Byte 0 stands for page 128, the first this FMap page covers. Growth by 128 / 8 = 16 periods
  // adds pages 128 to 143, hence bytes 0 to 15, with byte 1 left at 0 for the page that took the
  // request.
  runs[0] = 0xFF;
  std::fill(runs.begin() + 2, runs.begin() + 16, 0xFF);
  EXPECT_EQ(Read(*db, 0x1F04800, 496), runs);
  auto page = db->read_amap_page(page_ref{AMapAt(128), AMapAt(128)});
  EXPECT_EQ(page->bitmap(), Bitmap({0, 1, 2}, 0, 0));
  EXPECT_EQ(page->free_slots(), 3944u);
}

TEST_F(AllocationMap, FreedSpaceIsTakenAgainBeforeTheFileGrows) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  const uint64_t whole = map->allocate(3936 * 64, false);
  ASSERT_EQ(whole, 0x4400u + 32 * 64) << "all the first page has free";
  Internals(db).commit_trees(db->read_nbt_root(), db->read_bbt_root());
  const auto size = std::filesystem::file_size(path_);
  const root_info committed = map->get_root();

  // This opens a hole of 128 slots in a range that is otherwise full, and the next request fits it
  // exactly. Because taking it restores the earlier state, the whole root can be compared with the
  // committed one.
  map->free(whole + 100 * 64, 8192);
  EXPECT_EQ(map->allocate(8192, false), whole + 100 * 64);
  Internals(db).commit_trees(db->read_nbt_root(), db->read_bbt_root());
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  EXPECT_EQ(map->get_root(), committed);
}

TEST_F(AllocationMap, EveryPageWithEnoughFreeSlotsIsTriedBeforeTheFileGrows) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  const uint64_t whole = map->allocate(3936 * 64, false);
  std::vector<uint64_t> blocks;
  // 123 blocks of 32 slots take 3936 of the second page's 3960, leaving 24 free at its end.
  // Freeing the 62 blocks with even index gives back 1984, so 2008 are free; block 122 borders on
  // the last 24 and makes the run of 56 that starts at slot 3912.
  for (uint64_t i = 0; i < 123; ++i) {
    blocks.push_back(map->allocate(2048, false));
    ASSERT_EQ(blocks.back(), AMapAt(1) + (8 + 32 * i) * 64);
  }
  // The second page: 2008 free slots, in runs of 32 and one of 56 at its end. The first: 100.
  for (size_t i = 0; i < blocks.size(); i += 2) map->free(blocks[i], 2048);
  map->free(whole + 3836 * 64, 100 * 64);
  ASSERT_EQ(map->get_dlist()->get_current_page(), 1u);
  const uint64_t last = map->get_root().amap_last;

  // 64 slots fit the first page's run of 100 and leave 36 there. The next request, for 40, is
  // therefore too large for that page and goes to the run of 56 on the second.
  EXPECT_EQ(map->allocate(4096, false), whole + 3836 * 64) << "the page with the fewest slots that could";
  EXPECT_EQ(map->allocate(40 * 64, false), AMapAt(1) + 3912 * 64) << "past a page whose slots are not together";
  EXPECT_EQ(map->get_root().amap_last, last);
  // The second page still has 1968 free slots, far more than the 64 wanted, but its longest run is
  // 32. A count of free slots alone would not show that the file must grow.
  EXPECT_EQ(map->allocate(4096, false), AMapAt(2) + 8 * 64) << "now no page has a run of 64";
}

// Pages 1 and 2 end with as many free slots, after page 1 was taken and given back often enough
// to be recorded some hundred times; the page given back last comes first in the density list.
class DensityListOrder : public AllocationMap, public ::testing::WithParamInterface<bool> {};

TEST_P(DensityListOrder, PagesWithEqualFreeSlotsKeepTheOrderOfTheirLastRecords) {
  const bool page_two_last = GetParam();
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  map->allocate(3936 * 64, false);
  uint64_t first = map->allocate(0x3DE00, false);
  const uint64_t second = map->allocate(0x3DE00, false);
  ASSERT_EQ(first, AMapAt(1) + 512);
  ASSERT_EQ(second, AMapAt(2) + 512);
  // Pages 0 and 2 are full during the loop, so the block returns to page 1 each time. Page 1 is
  // recorded twice a round, yet the list must keep one entry for it, at the place of its last
  // record.
  for (int i = 0; i < 100; ++i) {
    map->free(first, 0x3DE00);
    first = map->allocate(0x3DE00, false);
    ASSERT_EQ(first, AMapAt(1) + 512);
  }
  map->free(page_two_last ? first : second, 0x3DE00);
  map->free(page_two_last ? second : first, 0x3DE00);
  const std::vector<uint64_t> expected = page_two_last
                                             ? std::vector<uint64_t>{Packed(2, 3960), Packed(1, 3960), Packed(0, 0)}
                                             : std::vector<uint64_t>{Packed(1, 3960), Packed(2, 3960), Packed(0, 0)};
  map->commit(true);
  const std::vector<uint8_t> written = Read(*db, 0x4200 + 8, 4 * expected.size());
  std::vector<uint64_t> entries;
  // Entries start 8 bytes into the density list page, 4 bytes each with the lowest byte first. The
  // top byte is widened before its shift, since as an int it could run into the sign bit.
  for (size_t i = 0; i < written.size(); i += 4)
    entries.push_back(written[i] | written[i + 1] << 8 | written[i + 2] << 16 | uint64_t{written[i + 3]} << 24);
  EXPECT_EQ(entries, expected) << "as written";
  EXPECT_EQ(map->get_dlist()->packed_entries(), expected);
  EXPECT_EQ(map->get_dlist()->get_current_page(), page_two_last ? 2u : 1u);
}

// Runs the test twice, with page 1 given back last and then with page 2.
INSTANTIATE_TEST_SUITE_P(AllocationMap, DensityListOrder, ::testing::Bool());

TEST_F(AllocationMap, TheDensityListIsCheckedAgainstThePages) {
  fixture_.PutAt(0x4200 + 1, 1, 2);                 // cEntDList
  fixture_.PutAt(0x4200 + 4, 4, 5);                 // ulCurrentPage
  fixture_.PutAt(0x4200 + 8, 4, Packed(5, 100));    // a page the file does not have
  fixture_.PutAt(0x4200 + 12, 4, Packed(0, 3000));  // page 0 has 3936 free
  fixture_.SealPage(0x4200);
  auto db = OpenLined();
  // Reading the page alone keeps the wrong entries and only orders them by free slots, most first.
  // Dropping page 5, correcting page 0 to 3936 and moving the current page happen when the map is
  // built.
  auto recorded = db->read_dlist_page();
  ASSERT_EQ(recorded->packed_entries(), (std::vector<uint64_t>{Packed(0, 3000), Packed(5, 100)}));
  auto map = db->get_allocation_map();
  EXPECT_EQ(map->get_dlist()->packed_entries(), (std::vector<uint64_t>{Packed(0, 3936)}));
  EXPECT_EQ(map->get_dlist()->get_current_page(), 0u);
}

TEST_F(AllocationMap, RebuildMarksTheTreePagesAndTheBlocksOfTheBlockTree) {
  // Block records in the block B-tree leaf at 0x4A00: one block of 100 bytes at 0x4C00, one that
  // no AMap page answers for below the first and one beyond the last.
  const uint64_t leaf = 0x4A00;
  ASSERT_EQ(fixture_.Get(HeaderField::kBbtOffset), leaf);
  // Only the first block can be marked: 0x4C00 is 0x800 bytes into the range, thus slot 32, and
  // 100 bytes need two slots. The other two must be passed over without failing the rebuild.
  const uint64_t blocks[][2] = {{4, 0x4C00}, {8, 0x200}, {12, AMapAt(5)}};
  for (size_t i = 0; i < 3; ++i) {
    fixture_.PutAt(leaf + 24 * i, 8, blocks[i][0]);
    fixture_.PutAt(leaf + 24 * i + 8, 8, blocks[i][1]);
    fixture_.PutAt(leaf + 24 * i + 16, 2, 100);
    fixture_.PutAt(leaf + 24 * i + 18, 2, 2);
  }
  fixture_.PutAt(leaf + fixture_.EntryCountOffset(), 1, 3);
  fixture_.SealPage(leaf);
  fixture_.Set(HeaderField::kAMapValid, 0);
  // A wrong free count, to show that the rebuild counts anew instead of carrying the header's
  // value over: 3968 - 34 = 3934 slots are expected.
  fixture_.Set(HeaderField::kAMapFree, 12345);
  // Declared before the file is opened so that reports from opening are captured as well. One is
  // expected in all, though two blocks lie outside the maps.
  DiagnosticCapture capture;
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  map->ensure_valid();

  // The AMap and page map pages (slots 0 to 15), the node B-tree leaf at 0x4800 (16 to 23), the
  // block B-tree leaf (24 to 31) and the block (32 and 33).
  EXPECT_EQ(db->read_amap_page(page_ref{0x4400, 0x4400})->bitmap(), Bitmap({0, 1, 2, 3}, 32, 2));
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u);
  EXPECT_EQ(OnDisk(*db, Format::cbAMapFree), (3968u - 34) * 64);
  EXPECT_EQ(OnDisk(*db, Format::cbPMapFree), 0u);
  EXPECT_EQ(PageType(*db, 0x4600), kPMapPageType);
  EXPECT_EQ(map->get_dlist()->packed_entries(), (std::vector<uint64_t>{Packed(0, 3934)}));
  EXPECT_EQ(capture.Count("PST allocation map"), 1) << capture.Text();
}

TEST_F(AllocationMap, RebuildKeepsAThousandPagesInMemoryAtMostAndPlacesEveryMapPage) {
  auto db = OpenUnmapped(1000);
  auto map = db->get_allocation_map();
  map->ensure_valid();
  EXPECT_EQ(OnDisk(*db, Format::ibAMapLast), AMapAt(999));
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u);
  // The first FMap page sits in page 128's range, and one covers 496 AMap pages, so the next
  // belongs to page 128 + 496 = 624, which is at 0x9724800. The page slot after it stays zero.
  EXPECT_EQ(PageType(*db, 0x1F04800), 0x82);
  EXPECT_EQ(PageType(*db, 0x9724800), 0x82);
  EXPECT_EQ(PageType(*db, 0x9724A00), 0) << "no free page map";
  EXPECT_EQ(PageType(*db, AMapAt(992) + 512), kPMapPageType);
  EXPECT_EQ(PageType(*db, AMapAt(999)), kAMapPageType);

  // 1000 cached pages are more than the 999 kept, so the rebuild's last write drops them all. The
  // request then costs exactly one read: the index picks page 0 from its recorded counts without
  // loading other candidates.
  const int reads = file_->reads;
  EXPECT_EQ(map->allocate(64, false), 0x4400u + 32 * 64) << "the fullest page with room";
  EXPECT_EQ(file_->reads, reads + 1) << "the page is read again from the file";
}

TEST_F(AllocationMap, ACrashBetweenGrowthAndTheMapCommitLeavesTheMapsOfTheLastCommitValid) {
  auto db = OpenLined();
  auto map = db->get_allocation_map();
  map->allocate(0x3DE00, false);
  // The map goes before the database, which it refers to only weakly. Destruction writes nothing,
  // so the block placed in page 1 is lost while the longer file remains.
  map.reset();
  db.reset();  // no commit: what the growth wrote is all the file has

  db = Reopen();
  EXPECT_EQ(OnDisk(*db, Format::ibAMapLast), AMapAt(1));
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u);
  EXPECT_EQ(db->read_amap_page(page_ref{AMapAt(1), AMapAt(1)})->free_slots(), 3960u)
      << "the new AMap page reached the file, all free";
  map = db->get_allocation_map();
  // Page 0, with 3936 free slots, is preferred to the empty page 1, and slot 32 is on a page
  // boundary. The allocation changes memory only, so the flag on disk remains 2.
  EXPECT_EQ(map->allocate(512, true), 0x4400u + 32 * 64);
  EXPECT_EQ(OnDisk(*db, Format::fAMapValid), 2u);
  EXPECT_EQ(db->read_amap_page(page_ref{AMapAt(1), AMapAt(1)})->free_slots(), 3960u);
  Internals(db).commit_trees(db->read_nbt_root(), db->read_bbt_root());
}

TEST(allocation_map, OstFilesAreReadButNeverGivenSpace) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kOst2013);
  auto db = OpenAs<pstcore::ost2013_type>(folder.Write("file.ost", fixture.Image()));
  auto map = db->get_allocation_map();
  // Must not throw: making the maps valid is tolerated for this format, and only the changes below
  // are refused.
  map->ensure_valid();
  const std::string refused = "OST Writing NOT supported.";
  for (auto change : std::vector<std::function<void()>>{
           [&] { map->allocate(512, false); }, [&] { map->free(0x6400, 512); }, [&] { map->commit(true); },
           [&] { Internals(db).commit_trees(db->read_nbt_root(), db->read_bbt_root()); }}) {
    try {
      change();
      ADD_FAILURE() << "changed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), refused);
    }
  }
}

// ---- A rebuilt map against the map of the same file written cleanly ----

template <class T>
class RebuiltMap : public MapTest<T> {};
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;
// Runs the comparison for both writable formats, whose page layouts and integer widths differ.
TYPED_TEST_SUITE(RebuiltMap, WritableVariants);

// Builds a file with many blocks, frees some, reuses space and commits, then makes the map forget
// its pages and rebuild them from the trees. Equal bitmaps and roots mean that normal use neither
// leaks slots nor loses track of taken ones.
TYPED_TEST(RebuiltMap, EqualsTheMapOfTheFileWrittenCleanly) {
  auto db = this->OpenLined();
  auto map = db->get_allocation_map();
  boost::shared_ptr<pstcore::nbt_page> nbt = db->read_nbt_root();
  boost::shared_ptr<pstcore::bbt_page> bbt = db->read_bbt_root();
  struct Placed {
    pstcore::block_id bid;
    uint64_t offset;
    uint64_t disk_size;
  };
  std::vector<Placed> placed;
  // Sizes run from 1 to 8000 bytes: i = 1 gives 38, and i = 217 wraps around to 30. The space
  // asked for is the block's size on disk, not its data size, and the same value is kept for the
  // later free.
  auto place = [&](uint32_t i) {
    const auto size = static_cast<uint16_t>(1 + (i * 37) % 8000);
    const pstcore::block_id bid = 4 * (i + 1);
    const uint64_t disk_size = db->get_block_disk_size(size);
    const uint64_t offset = map->allocate(disk_size, false);
    Insert(*db, bbt, bid, pstcore::BBTLEAFENTRY_INFO{bid, offset, size, size, 2});
    Insert(*db, nbt, 0x21 + 32 * i, pstcore::NBTLEAFENTRY_INFO{0x21 + 32 * i, bid, 0, 0x122});
    placed.push_back({bid, offset, disk_size});
  };
  for (uint32_t i = 0; i < 2000; ++i) place(i);
  Internals(db).commit_trees(nbt, bbt);
  // Every third of the 2000 blocks, 667 in all, leaves both the map and the block B-tree. Doing
  // only one of the two would make the rebuilt map differ. The node entries may stay, as the
  // rebuild takes blocks from the block B-tree alone.
  for (size_t i = 0; i < placed.size(); i += 3) {
    map->free(placed[i].offset, placed[i].disk_size);
    Remove(bbt, placed[i].bid);
  }
  // Mixes new blocks into the freed space, so that the final bitmaps hold partly reused holes and
  // not just one run per page.
  for (uint32_t i = 2000; i < 2300; ++i) place(i);
  Internals(db).commit_trees(nbt, bbt);
  const root_info clean = map->get_root();
  ASSERT_GT(clean.amap_last, AMapAt(10));
  auto maps = [&](auto& opened) {
    std::vector<std::vector<uint8_t>> pages;
    for (uint64_t offset = 0x4400; offset <= clean.amap_last; offset += kAMapPeriod)
      pages.push_back(opened.read_amap_page(page_ref{offset, offset})->bitmap());
    return pages;
  };
  const auto written = maps(*db);

  // Only the flag changes; the correct AMap pages stay on disk. The next map does not read them
  // while the flag is 0, so the equality below comes from the trees and not from the old pages.
  root_info not_valid = clean;
  not_valid.amap_valid = 0;
  db->write_root_info(not_valid);
  map.reset();
  db.reset();
  db = this->Reopen();
  map = db->get_allocation_map();
  map->ensure_valid();
  EXPECT_EQ(maps(*db), written);
  // The whole root has to match, including the free count and the valid flag that the rebuild's
  // final commit sets again.
  EXPECT_EQ(map->get_root(), clean);
}

}  // namespace
