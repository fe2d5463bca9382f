#include "pst/ndb/map_page_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/header_format.h"

namespace {

constexpr pstcore::map_geometry kUnicode = pstcore::map_geometry_of<unsigned long long>();
constexpr uint16_t kUnicodeVersion = 23;

// The map pages every file has, and the rarer ones at their places once its end lies past them.
TEST(MapPagesBelow, NamesEachMapPageAtItsPlaceBelowTheEnd) {
  using P = pstcore::placed_map_page;
  const auto same = [](const std::vector<P>& a, const std::vector<P>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].type != b[i].type || a[i].offset != b[i].offset) return false;
    }
    return true;
  };
  const uint64_t second = kUnicode.amap_offset(1);
  EXPECT_TRUE(
      same({{pstcore::page_type_dlist, 0x4200}, {pstcore::page_type_amap, 0x4400}, {pstcore::page_type_pmap, 0x4600}},
           pstcore::map_pages_below(kUnicode, second)));
  EXPECT_TRUE(same({{pstcore::page_type_dlist, 0x4200},
                    {pstcore::page_type_amap, 0x4400},
                    {pstcore::page_type_pmap, 0x4600},
                    {pstcore::page_type_amap, second}},
                   pstcore::map_pages_below(kUnicode, second + 512)));
  // Past the first FMap page: 129 AMap pages, 17 PMap pages, the FMap page, the DList page.
  const std::vector<P> past = pstcore::map_pages_below(kUnicode, kUnicode.fmap_base + 512);
  EXPECT_EQ(129u + 17u + 1u + 1u, past.size());
  EXPECT_EQ(pstcore::page_type_fmap, past.back().type);
  EXPECT_EQ(kUnicode.fmap_base, past.back().offset);
  // An OST-2013 file has no DList page.
  EXPECT_EQ(pstcore::page_type_amap,
            pstcore::map_pages_below(pstcore::map_geometry_of<pstcore::ost2013_type>(), 0x1F0000).front().type);
}

// A new file's map pages, each as written and each changed as another program's write would leave
// it: the first that is not a map page of its kind at its place is named with what is wrong.
TEST(FirstMapPageFault, NamesTheFirstMapPageThatIsNotRight) {
  const std::vector<uint8_t> made = pstcore::empty_unicode_database(0);
  const struct {
    const char* name;
    uint64_t at;       // where a byte is changed
    int value;         // what it becomes; -1: the file is cut there
    const char* said;  // empty: nothing is wrong
  } cases[] = {
      {"as written (its first byte as it is)", 0, 0x21, ""},
      {"the PMap page's type zeroed", 0x4600 + 496, 0,
       "its map page 0x83 at byte 17920 has the page type 0x0/0x83, not 0x83"},
      {"the AMap page's type", 0x4400 + 497, 0x83,
       "its map page 0x84 at byte 17408 has the page type 0x84/0x83, not 0x84"},
      {"a byte of the AMap page's body", 0x4400 + 5, 0x55, "its map page 0x84 at byte 17408 has a wrong CRC"},
      {"the AMap page's id", 0x4400 + 504, 0x01, "its map page 0x84 at byte 17408 has the page id 0x4401"},
      {"the DList page's signature", 0x4200 + 498, 0x7A, "its map page 0x86 at byte 16896 has a wrong signature"},
      {"the file cut before its PMap page", 0x4700, -1,
       "its map page 0x83 at byte 17920 lies past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = made;
    if (c.value < 0) {
      bytes.resize(c.at);
    } else {
      bytes.at(c.at) = static_cast<uint8_t>(c.value);
    }
    TempFolder folder;
    const std::string path = folder.Write("file.pst", std::string(bytes.begin(), bytes.end()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.said, pstcore::first_map_page_fault(fd, kUnicode, kUnicodeVersion, kUnicode.amap_offset(1)));
    ::close(fd);
  }
}

}  // namespace
