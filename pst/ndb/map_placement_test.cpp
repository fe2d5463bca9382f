// The allocation maps of files past 2 GB and past 8 GB, checked by the independent checker
// (pst/testing/PstChecker.h): every AMap, PMap, FMap and FPMap page where the format places it,
// with its type, page id, signature and CRC, the contents of the FMap pages, the density list, and
// the header's allocation fields. The maps are made both ways a writer makes them: by growth, as
// an export fills a file, and by a rebuild of a file whose maps are not valid.
//
// The files are sparse: growth only sets their size here, so that a file of ten gigabytes holds
// only its map pages and a few blocks. They lie in memory (/dev/shm) where the system has it: on a
// disk every map page takes a block of its own, which a disk mounted with discard gives back one
// by one when the file is deleted, for minutes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ndb/allocation_map.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/node.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"
#include "pst/testing/PstChecker.h"

namespace {

using namespace pst_testing;
using Db = pstcore::database_impl<unsigned long long>;

// A file whose growth leaves a hole: only its size is set.
class SparseFile : public pstcore::file {
 public:
  explicit SparseFile(const std::string& path) : pstcore::file(path, false) {}
  void write_zeros(uint64_t offset, uint64_t size) override {
    if (size == 0 || offset < this->size()) {
      pstcore::file::write_zeros(offset, size);
      return;
    }
    if (::truncate(path().c_str(), static_cast<off_t>(offset + size)) != 0)
      throw pstcore::io_error("truncate", path(), errno);
  }
};

// AMap page 8192 opens the first range that the header's rgbFP does not cover: an FPMap page lies
// in the FPMap's slot of its range (three pages after the AMap page, as 0x4A00 is in the first
// range), at 0x7C004A00, a little past 2 GB; the next in the range of AMap page 8192 + 31744, past
// 10 GB.
constexpr uint64_t kFirstFPMapPage = 8192;
constexpr uint64_t kAMapsPerFPMap = 31744;

// A folder in /dev/shm when there is one, else in the temporary folder; removed with its files.
class ScratchFolder {
 public:
  ScratchFolder() {
    const std::filesystem::path memory = "/dev/shm";
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory(memory, error) ? memory : std::filesystem::temp_directory_path();
    std::string pattern = (base / "mailconv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct Size {
  const char* name;
  uint64_t amap_pages;  // the file holds AMap pages 0 to amap_pages - 1
  std::vector<uint64_t> fpmaps;
};

class LargeFileMaps : public ::testing::TestWithParam<Size> {
 protected:
  ScratchFolder folder_;
  std::string path_ = folder_.File("large.pst");

  static pst_testing::PstCheckResult Check(const std::string& path) {
    pst_testing::PstCheckOptions options;
    options.complete_store = false;
    return pst_testing::InspectPstFile(path, options);
  }

  // Every FPMap page the checker expects, where the rule of the format puts them.
  static void ExpectFPMaps(const pst_testing::PstCheckResult& result, const std::vector<uint64_t>& offsets) {
    std::vector<uint64_t> found;
    size_t fmaps = 0;
    for (const auto& page : result.map_pages) {
      if (page.type == 0x85) found.push_back(page.offset);
      if (page.type == 0x82) ++fmaps;
    }
    EXPECT_EQ(found, offsets);
    EXPECT_EQ(fmaps, (result.amap_pages - 128 + 495) / 496) << "an FMap page every 496 AMap pages from page 128";
  }
};

// Grown as an export grows a file: each request takes nearly a whole AMap page, so that the file
// grows by one page at a time, and is given back once the file is large enough. A few nodes give
// the trees something to hold (and the pages they take differ in their free space, the FMap
// bytes and the density list with them).
TEST_P(LargeFileMaps, GrowthPlacesEveryMapPageOfTheFormat) {
  pstcore::create_unicode_database(path_, pstcore::crypt_method_permute);
  uint64_t grown_pages = 0;
  {
    auto db = OpenAs<unsigned long long>(boost::make_shared<SparseFile>(path_));
    auto map = db->get_allocation_map();
    // What a new AMap page has room for after its own page, its PMap page and an FMap or FPMap
    // page: every new page takes one request.
    const uint64_t request = db->get_map_geometry().largest_request() - 2 * 512;
    std::vector<uint64_t> taken;
    while (map->get_root().amap_last < AMapAt(GetParam().amap_pages - 1))
      taken.push_back(map->allocate(request, false));
    // A large file grows by several pages at once: the last growth may go past the pages asked.
    grown_pages = GetParam().amap_pages + (map->get_root().amap_last - AMapAt(GetParam().amap_pages - 1)) /
                                              db->get_map_geometry().period;
    for (const uint64_t offset : taken) map->free(offset, request);
    for (uint32_t i = 0; i < 40; ++i) {
      pstcore::node n = db->create_node(0x24 + 32 * i);
      n->resize(3000 + i);
      n->write(std::vector<uint8_t>(3000 + i, static_cast<uint8_t>(i)), 0);
      n->save();
    }
    db->commit(true);
  }
  ASSERT_GT(std::filesystem::file_size(path_), AMapAt(GetParam().amap_pages - 1));
  const pst_testing::PstCheckResult result = Check(path_);
  EXPECT_EQ(result.faults, std::vector<std::string>{});
  EXPECT_EQ(result.amap_pages, grown_pages);
  EXPECT_LT(grown_pages - GetParam().amap_pages, 32u);
  ExpectFPMaps(result, GetParam().fpmaps);
  EXPECT_EQ(result.dlist_entries, 119u) << "as many pages as the density list has room for";
}

// Made anew: a file whose header names its AMap pages but says that the maps are not valid, and
// whose body is a hole, has every map page of the format built and written by the first commit.
TEST_P(LargeFileMaps, RebuildPlacesEveryMapPageOfTheFormat) {
  pstcore::create_unicode_database(path_, pstcore::crypt_method_permute);
  {
    auto db = OpenAs<unsigned long long>(path_);
    pstcore::root_info root;
    db->get_root_info(root);
    root.amap_last = AMapAt(GetParam().amap_pages - 1);
    root.file_eof = AMapAt(GetParam().amap_pages);
    root.amap_valid = 0;
    db->write_root_info(root);
  }
  std::filesystem::resize_file(path_, AMapAt(GetParam().amap_pages));
  {
    auto db = OpenAs<unsigned long long>(boost::make_shared<SparseFile>(path_));
    db->get_allocation_map()->ensure_valid();
    db->commit(true);
  }
  const pst_testing::PstCheckResult result = Check(path_);
  EXPECT_EQ(result.faults, std::vector<std::string>{});
  EXPECT_EQ(result.amap_pages, GetParam().amap_pages);
  ExpectFPMaps(result, GetParam().fpmaps);
}

const uint64_t kFirstFPMap = AMapAt(kFirstFPMapPage) + 3 * 512;
const uint64_t kSecondFPMap = AMapAt(kFirstFPMapPage + kAMapsPerFPMap) + 3 * 512;

INSTANTIATE_TEST_SUITE_P(
    PastTwoAndEightGigabytes, LargeFileMaps,
    ::testing::Values(Size{"PastTwoGigabytes", kFirstFPMapPage + 2, {kFirstFPMap}},
                      Size{"PastTenGigabytes", kFirstFPMapPage + kAMapsPerFPMap + 2, {kFirstFPMap, kSecondFPMap}}),
    [](const ::testing::TestParamInfo<Size>& info) { return info.param.name; });

// A file past 2 GB as this writer made them before the FPMap page had its own slot: the page in
// the FMap's slot (0x7C004800), a block in the FPMap's (0x7C004A00). A rebuild of its maps leaves
// the FPMap page where it was, marked taken, and the block as it was.
TEST(LargeFileMapsOfEarlierFiles, ARebuildLeavesTheFPMapPageOfAnEarlierFileInItsPlace) {
  ScratchFolder folder;
  const std::string path = folder.File("earlier.pst");
  const uint64_t amap = AMapAt(kFirstFPMapPage);
  const uint64_t earlierFPMap = amap + 2 * 512;
  const uint64_t block = amap + 3 * 512;
  const std::string blockBytes(100, '\xAB');
  pstcore::create_unicode_database(path, pstcore::crypt_method_permute);
  {
    auto db = OpenAs<unsigned long long>(path);
    pstcore::root_info root;
    db->get_root_info(root);
    root.amap_last = AMapAt(kFirstFPMapPage + 1);
    root.file_eof = AMapAt(kFirstFPMapPage + 2);
    root.amap_valid = 0;
    db->write_root_info(root);
  }
  std::filesystem::resize_file(path, AMapAt(kFirstFPMapPage + 2));
  {
    auto db = OpenAs<unsigned long long>(boost::make_shared<SparseFile>(path));
    db->get_allocation_map()->ensure_valid();
    std::vector<pstcore::bbt_update> gain{db->make_bbt_update({0x100000, block, 100, 100, 2}, false)};
    db->apply_bbt_updates(gain);
    db->commit(true);
    // The block's bytes, and the page where the earlier writer put it.
    db->write_fpmap_page(boost::make_shared<pstcore::fpmap_page>(db, earlierFPMap));
    pstcore::root_info root;
    db->get_root_info(root);
    root.amap_valid = 0;
    db->write_root_info(root);
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(block));
    file.write(blockBytes.data(), static_cast<std::streamsize>(blockBytes.size()));
  }
  {
    auto db = OpenAs<unsigned long long>(boost::make_shared<SparseFile>(path));
    db->get_allocation_map()->ensure_valid();
    db->commit(true);
  }
  std::ifstream file(path, std::ios::binary);
  const auto read = [&file](uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  };
  EXPECT_EQ(read(block, blockBytes.size()), blockBytes) << "the block is not written over";
  EXPECT_EQ(read(earlierFPMap + 496, 2), "\x85\x85") << "the FPMap page stays where it was";
  EXPECT_EQ(read(amap, 4), "\xFF\xFF\xFF\xC0")
      << "the AMap page, its PMap page and the FPMap page are taken, and of the FPMap's slot what the block takes";
  // The slot the rebuild gave back counts in the header's free total: that total is the AMap
  // pages' clear bits, as the independent checker counts them.
  pst_testing::PstCheckOptions options;
  options.complete_store = false;
  for (const std::string& fault : pst_testing::InspectPstFile(path, options).faults)
    EXPECT_FALSE(fault.starts_with("header: cbAMapFree")) << fault;
}

TEST(LargeFileMapConstants, TheFirstFPMapPageLiesInItsSlotOfTheRangeAfterTheHeadersRange) {
  EXPECT_EQ(kFirstFPMap, 0x7C004A00u);
  EXPECT_EQ(kSecondFPMap, 0x7C004A00u + 0x1E0800000u);
}

}  // namespace
