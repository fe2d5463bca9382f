// Malformed files: every one must be refused with an exception, and none may crash, read out of
// bounds or walk without end (the tests run under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/allocation_map.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;

// Opens the file and looks up every node and block the fixture of WellFormed holds, and some
// that it does not; returns normally only when all of that works.
void OpenAndWalk(const std::string& path) {
  // Nothing looks at the results of the lookups: a malformed file passes its test by an exception
  // thrown on the way, a good one by reaching the end.
  auto db = pstcore::open_database(Wide(path), true);
  // A null database becomes a plain std::runtime_error, which no expected pstcore type matches, so
  // a file that no variant takes up still fails its test.
  if (!db) throw std::runtime_error("no variant accepts the header");
  // The first two keys are in the left leaf and the last two in the right one, so the walk goes
  // through both children of the root.
  for (unsigned int nid : {0x21u, 0x22u, 0x122u, 0x8024u}) db->lookup_node_info(nid);
  for (unsigned long long bid : {0x104ull, 0x108ull}) db->lookup_block_info(bid);
  // Absent keys, one for each way to miss: 0x1 is below the first key, 0x30 falls between the
  // leaves' ranges (0x22 and 0x122), 0x9000 is above the last.
  for (unsigned int nid : {0x1u, 0x30u, 0x9000u}) db->node_exists(nid);
  db->block_exists(0x200);
}

// The fixture together with the places of the pages that a malformation patches or points at; they
// hold for this fixture's image alone.
struct Built {
  PstFixture fixture;
  FixtureRef nbt_root, nbt_left, bbt_root;
};

// A node B-tree of two leaves under a nonleaf root and a block B-tree of one leaf.
Built WellFormed(PstVariant variant) {
  Built b{PstFixture(variant), {}, {}, {}};
  b.nbt_left = b.fixture.AddNbtLeaf({{0x21, 0x104, 0, 0x122}, {0x22, 0x108, 0, 0x122}});
  const FixtureRef right = b.fixture.AddNbtLeaf({{0x122, 0, 0, 0x122}, {0x8024, 0, 0, 0x122}});
  // Each entry repeats the first key of its child, 0x21 and 0x122, and the search relies on this
  // to pick a leaf.
  b.nbt_root = b.fixture.AddNonleaf(kNbtPageType, 1,
                                    {{0x21, b.nbt_left.id, b.nbt_left.offset}, {0x122, right.id, right.offset}});
  // The keys 0x104 and 0x108 are those that nodes 0x21 and 0x22 name in the left leaf.
  b.bbt_root = b.fixture.AddBbtLeaf({{0x104, 0x8000, 40, 40, 1}, {0x108, 0x8040, 100, 100, 2}});
  b.fixture.SetNbtRoot(b.nbt_root);
  b.fixture.SetBbtRoot(b.bbt_root);
  return b;
}

// `make` may change the fixture it is given, so a Built serves one case and is then spent.
struct Malformation {
  const char* name;
  std::function<std::string(Built&)> make;  // the broken file image
  std::function<void(const std::string& path)> expect;
};

// EXPECT_THROW also accepts types derived from E, so a case names the most general exception it
// tolerates.
template <class E>
std::function<void(const std::string&)> Throws() {
  return [](const std::string& path) { EXPECT_THROW(OpenAndWalk(path), E); };
}

// The place of the page's entry count in the whole image, as PutAt takes it, not relative to the
// page.
size_t CountOffset(const Built& b, const FixtureRef& page) { return page.offset + b.fixture.EntryCountOffset(); }

const std::vector<Malformation>& Malformations() {
  static const std::vector<Malformation> cases = {
      {"bad magic",
       [](Built& b) {
         b.fixture.Set(HeaderField::kMagic, 0x4E444220);
         return b.fixture.Image();
       },
       Throws<pstcore::database_corrupt>()},
      {"bad header CRC",
       [](Built& b) {
         // The bit is flipped in the finished image, after which nothing brings the checksum back
         // in line.
         std::string image = b.fixture.Image();
         image[100] ^= 1;
         return image;
       },
       Throws<pstcore::crc_fail>()},
      {"bad page CRC",
       [](Built& b) {
         std::string image = b.fixture.Image();
         // The leaf is not sealed again, so its stored CRC no longer fits its content, while the
         // root above it stays intact.
         image[b.nbt_left.offset + 1] ^= 1;
         return image;
       },
       Throws<pstcore::crc_fail>()},
      {"leaf entry count overruns its page",
       [](Built& b) {
         const bool ost = b.fixture.Variant() == PstVariant::kOst2013;
         // The count is two bytes wide for OST-2013 and one byte otherwise; either way it gets the
         // largest value its field can hold.
         b.fixture.PutAt(CountOffset(b, b.nbt_left), ost ? 2 : 1, ost ? 0xFFFF : 0xFF);
         // Sealing makes the CRC fit the patched page. Without it the page would be refused as
         // crc_fail and the count never put to the test.
         b.fixture.SealPage(b.nbt_left.offset);
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"root entry count overruns its page",
       [](Built& b) {
         const bool ost = b.fixture.Variant() == PstVariant::kOst2013;
         // Counts far below the limit of the field (42 of 255, 170 of 65535) but still too many
         // for the page: the bound has to come from the page's room for entries.
         b.fixture.PutAt(CountOffset(b, b.bbt_root), ost ? 2 : 1, ost ? 170 : 42);
         b.fixture.SealPage(b.bbt_root.offset);
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"page that points at itself",
       [](Built& b) {
         // NextPage must be asked before the page is added: it tells the id and offset that
         // AddNonleaf then uses, so the entry names its own page with both correct. What does not
         // fit is the level, since a level 1 page must have leaves below it.
         const FixtureRef self = b.fixture.NextPage();
         b.fixture.SetNbtRoot(b.fixture.AddNonleaf(kNbtPageType, 1, {{0x21, self.id, self.offset}}));
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"page that points at its parent",
       [](Built& b) {
         const FixtureRef top = b.fixture.NextPage();
         // The place of the second page is worked out ahead, one id and one page size after the
         // first, so `top` has to be added first and `middle` straight after it. The loop then
         // runs from level 2 to level 1 and back to level 2, where a leaf is due.
         const FixtureRef middle{top.id + 1, top.offset + b.fixture.PageSize()};
         b.fixture.AddNonleaf(kNbtPageType, 2, {{0x21, middle.id, middle.offset}});
         b.fixture.AddNonleaf(kNbtPageType, 1, {{0x21, top.id, top.offset}});
         b.fixture.SetNbtRoot(top);
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"child of the other tree",
       [](Built& b) {
         // The block B-tree's leaf is intact and is named by its true id and offset, so its page
         // type is what gives it away.
         b.fixture.SetNbtRoot(b.fixture.AddNonleaf(kNbtPageType, 1, {{0x21, b.bbt_root.id, b.bbt_root.offset}}));
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"root past the end of the file",
       [](Built& b) {
         // The end of the file is the first offset with no byte behind it, the smallest one that
         // is wholly outside.
         b.fixture.Set(HeaderField::kNbtOffset, b.fixture.Get(HeaderField::kFileEof));
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"root at an offset that wraps around",
       [](Built& b) {
         // In 64 bits this offset plus a page of 512 bytes wraps to 511, which a check of the form
         // offset + size <= end would let pass.
         b.fixture.Set(HeaderField::kBbtOffset, ~uint64_t{0});
         return b.fixture.Image();
       },
       Throws<pstcore::unexpected_page>()},
      {"file shorter than its header says",
       [](Built& b) { return b.fixture.Image().substr(0, b.bbt_root.offset + 10); },
       Throws<pstcore::unexpected_page>()},
      {"type bytes that differ",
       [](Built& b) {
         // Changes the second of the two type bytes in the trailer and leaves the first, so that
         // they contradict each other under a valid CRC.
         b.fixture.PutAt(b.nbt_left.offset + b.fixture.TrailerOffset() + 1, 1, kBbtPageType);
         b.fixture.SealPage(b.nbt_left.offset);
         return b.fixture.Image();
       },
       Throws<pstcore::database_corrupt>()},
  };
  return cases;
}

class Corruption : public ::testing::TestWithParam<PstVariant> {};

TEST_P(Corruption, EveryMalformedFileIsRefused) {
  TempFolder folder;
  Built good = WellFormed(GetParam());
  // The control: the unbroken file must pass the same walk, or the refusals below would prove
  // nothing.
  EXPECT_NO_THROW(OpenAndWalk(folder.Write("good.pst", good.fixture.Image())));
  for (const Malformation& m : Malformations()) {
    SCOPED_TRACE(m.name);
    // Built anew for each case, so that the damage of one does not reach the next.
    Built b = WellFormed(GetParam());
    m.expect(folder.Write("bad.pst", m.make(b)));
  }
}

TEST_P(Corruption, FileCutAnywhereIsRefusedAsCorrupt) {
  // Cut at every byte of the header, and around every page boundary after it: cuts between
  // two boundaries fail the same reads. A read past the cut is the file's damage, not a failed
  // read of the file.
  TempFolder folder;
  const std::string image = WellFormed(GetParam()).fixture.Image();
  const size_t page = GetParam() == PstVariant::kOst2013 ? 4096 : 512;
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut <= 600; ++cut) cuts.push_back(cut);
  // Steps of 512 bytes for every variant, so 4096-byte pages are also cut at several places
  // inside. Boundary 1024 gives cuts at 1023, 1025 and 1280, or 3072 in place of 1280 with the
  // larger pages.
  for (size_t boundary = 1024; boundary <= image.size(); boundary += 512) {
    for (size_t cut : {boundary - 1, boundary + 1, boundary + page / 2}) {
      // A cut at or past the image's length would leave the file whole, and it would open without
      // the expected exception.
      if (cut < image.size()) cuts.push_back(cut);
    }
  }
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(OpenAndWalk(folder.Write("cut.pst", image.substr(0, cut))), pstcore::database_corrupt);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Corruption,
                         ::testing::Values(PstVariant::kAnsi, PstVariant::kUnicode, PstVariant::kOst2013),
                         [](const ::testing::TestParamInfo<PstVariant>& info) { return VariantName(info.param); });

// ---- Allocation maps ----

// Broken map pages under a header that says the maps are valid: the file still opens, and space
// is still given out from maps that describe the file.
class CorruptMaps : public ::testing::TestWithParam<PstVariant> {};

TEST_P(CorruptMaps, BrokenMapPagesAreRebuiltOrReplacedBeforeSpaceIsGivenOut) {
  struct Case {
    const char* name;
    std::function<void(PstFixture&)> damage;
  };
  const Case cases[] = {
      {"AMap page of another type",
       [](PstFixture& f) {
         // Both type bytes get the same value, so they agree with each other and the CRC is valid;
         // just the type is not that of an AMap page.
         f.PutAt(0x4400 + f.TrailerOffset(), 2, 0x8383);
         f.SealPage(0x4400);
       }},
      {"AMap page with a wrong CRC", [](PstFixture& f) { f.PutAt(0x4400 + 20, 1, 0x55); }},
      {"AMap page of zeros",
       [](PstFixture& f) {
         for (size_t at = 0; at < 512; at += 8) f.PutAt(0x4400 + at, 8, 0);
       }},
      {"header naming AMap pages beyond the file", [](PstFixture& f) { f.Set(HeaderField::kAMapLast, AMapAt(3)); }},
      {"header naming no AMap page", [](PstFixture& f) { f.Set(HeaderField::kAMapLast, 0); }},
      {"density list with a wrong CRC", [](PstFixture& f) { f.PutAt(0x4200 + 8, 4, Packed(3, 100)); }},
      {"density list of another type",
       [](PstFixture& f) {
         f.PutAt(0x4200 + f.TrailerOffset(), 2, 0x8484);
         f.SealPage(0x4200);
       }},
      {"density list naming pages the file does not have",
       [](PstFixture& f) {
         // Two entries under a valid CRC: one names page 7 and the other page 0xFFFFF with 4000
         // free slots, more than the 3968 of a whole page, while the file has page 0 alone.
         f.PutAt(0x4200 + 1, 1, 2);
         f.PutAt(0x4200 + 8, 4, Packed(7, 3000));
         f.PutAt(0x4200 + 12, 4, Packed(0xFFFFF, 4000));
         f.SealPage(0x4200);
       }},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PstFixture fixture(GetParam());
    c.damage(fixture);
    auto db = pstcore::open_database(Wide(folder.Write("file.pst", Lined(fixture))), false);
    auto map = db->get_allocation_map();
    // The 32 slots of 64 bytes in front are taken, so the space starts at 0x4400 + 2048 = 0x4C00.
    // An answer below that would overwrite the fixture's pages.
    EXPECT_EQ(map->allocate(1000, false), 0x4400u + 32 * 64) << "after the fixture's own pages";
    map->commit(true);
    // 1000 bytes round up to 16 slots, which leaves 3968 - 32 - 16 = 3920 free; the density list
    // must give the same number for page 0.
    EXPECT_EQ(db->read_amap_page({0x4400, 0x4400})->free_slots(), 3968u - 32 - 16);
    EXPECT_EQ(db->read_dlist_page()->packed_entries(), std::vector<uint64_t>{Packed(0, 3968 - 32 - 16)});
    pstcore::root_info root;
    db->get_root_info(root);
    // Also for the two cases that damage this header field: it names the file's one AMap page
    // again.
    EXPECT_EQ(root.amap_last, 0x4400u);
  }
}

// OST-2013 is not among the variants: its pages have 4096 bytes, while the damage above is laid
// out for pages of 512.
INSTANTIATE_TEST_SUITE_P(Variants, CorruptMaps, ::testing::Values(PstVariant::kAnsi, PstVariant::kUnicode),
                         [](const ::testing::TestParamInfo<PstVariant>& info) { return VariantName(info.param); });

}  // namespace
