// The checker against faults planted one at a time in a file that follows the format: each is
// found and named.
#include "pst/testing/PstChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace {

using Bytes = std::string;

// The checksummed part of a page is its first 496 bytes; the trailer fills the last 16 of the 512,
// with the signature at 498, the CRC at 500 and the page id at 504.
constexpr size_t kPage = 512;
constexpr size_t kTrailer = 496;
constexpr uint64_t kDList = 0x4200;
constexpr uint64_t kAMap = 0x4400;

// Reads a little-endian number by taking the highest byte first. The cast to uint8_t matters where
// char is signed: a byte of 0x80 or more would otherwise spread ones over the upper bits.
uint64_t Get(const Bytes& file, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(file[at + i]);
  return value;
}
void Put(Bytes& file, size_t at, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
}
// A page's CRC made right again after a change, so that only the planted fault remains.
void SealPage(Bytes& file, uint64_t page) {
  Put(file, page + 500, 4, pstcore::compute_crc(file.data() + page, kTrailer));
}
// The two header CRCs start at byte 8 but differ in reach: the one at 4 covers bytes 8 to 478, the
// one at 524 covers 8 to 523. A change at 300 upsets both, one at 512 only the second.
void SealHeader(Bytes& file) {
  Put(file, 4, 4, pstcore::compute_crc(file.data() + 8, 471));
  Put(file, 524, 4, pstcore::compute_crc(file.data() + 8, 516));
}

// The test picks its own node ids and writes no message store, so the checks of a complete store
// would report faults that no case planted.
pst_testing::PstCheckOptions NodeDatabase() {
  pst_testing::PstCheckOptions options;
  options.complete_store = false;
  return options;
}

class PstChecker : public ::testing::Test {
 protected:
  // A node database with nodes of one block and of an extended block with three, committed.
  void SetUp() override {
    const std::string path = folder_.File("good.pst");
    pstcore::create_unicode_database(path, pstcore::crypt_method_permute);
    {
      // The inner scope closes the database before the file is read back into good_.
      auto db = pstcore::open_database(std::wstring(path.begin(), path.end()), false);
      for (uint32_t i = 0; i < 30; ++i) {
        // Steps of 32 leave the low five bits, the node type, the same for all 30 nodes and raise
        // only the index above them.
        pstcore::node n = db->create_node(0x24 + 32 * i);
        const size_t size = i == 0 ? 20000 : 100 + i;
        n->resize(size);
        n->write(std::vector<uint8_t>(size, static_cast<uint8_t>(i)), 0);
        n->save();
      }
      db->commit(true);
    }
    good_ = TempFolder::ReadFile(path);
  }

  std::vector<std::string> Faults(const Bytes& file) {
    return pst_testing::InspectPstFile(folder_.Write("planted.pst", file), NodeDatabase()).faults;
  }

  // The first leaf of the block B-tree and the root of the node B-tree.
  uint64_t BbtLeaf() const {
    // Starts at the root offset in the header and follows the first entry's child offset (entry
    // byte 16) until the level byte at 491 is 0, which gives the leaf with the lowest block ids.
    uint64_t page = Get(good_, 240, 8);
    while (good_[page + 491] != 0) page = Get(good_, page + 16, 8);
    return page;
  }
  uint64_t NbtRoot() const { return Get(good_, 224, 8); }
  // The first block the block B-tree lists, and its stored size.
  uint64_t FirstBlock() const { return Get(good_, BbtLeaf() + 8, 8); }

  TempFolder folder_;
  Bytes good_;
};

TEST_F(PstChecker, AFileOfTheWriterHasNoFault) {
  const pst_testing::PstCheckResult result =
      pst_testing::InspectPstFile(folder_.Write("good.pst", good_), NodeDatabase());
  EXPECT_EQ(result.faults, std::vector<std::string>{});
  EXPECT_EQ(result.nbt.entries, 30u);
  EXPECT_EQ(result.amap_pages, 1u);
  EXPECT_EQ(result.map_pages.size(), 2u) << "the AMap page and its PMap page";
}

TEST_F(PstChecker, EachPlantedFaultIsFound) {
  struct Case {
    const char* fault;  // part of the fault the checker reports
    std::function<void(Bytes&)> plant;
  };
  // Cases that change checksummed bytes seal the page or header again, except those that plant a
  // CRC fault. The signature at 498 lies outside the checksummed bytes, so its case needs no seal.
  const Case cases[] = {
      {"dwCRCPartial is wrong", [](Bytes& f) { f[40] ^= 1; }},
      {"rgbFM and rgbFP",
       [](Bytes& f) {
         f[300] = 0;
         SealHeader(f);
       }},
      {"bSentinel",
       [](Bytes& f) {
         f[512] = 0;
         SealHeader(f);
       }},
      {"cbAMapFree",
       [](Bytes& f) {
         // 64 bytes is one allocation slot, so the total stays a whole number of slots and
         // disagrees with the maps by one.
         Put(f, 200, 8, Get(f, 200, 8) - 64);
         SealHeader(f);
       }},
      {"ibFileEof", [](Bytes& f) { f.resize(f.size() + kPage, '\0'); }},
      {"density list page: cEntDList 120",
       [](Bytes& f) {
         f[kDList + 1] = 120;
         SealPage(f, kDList);
       }},
      {"after the entries is not zero",
       [](Bytes& f) {
         f[kDList + 490] = 1;
         SealPage(f, kDList);
       }},
      {"gives AMap page 0",
       [](Bytes& f) {
         // An entry holds the page number in its low 20 bits and the free slots above them. Adding
         // 1 << 20 claims one more free slot and still names page 0.
         Put(f, kDList + 8, 4, Get(f, kDList + 8, 4) + (1 << 20));
         SealPage(f, kDList);
       }},
      {"is not bidNextP",
       [](Bytes& f) {
         // The signature derives from the page's offset XOR its id. With the id set equal to the
         // offset it is 0, so the signature still fits and only the id is wrong.
         Put(f, kDList + 504, 8, kDList);
         Put(f, kDList + 498, 2, 0);
         SealPage(f, kDList);
       }},
      {"marks slots at 0x4400 free that are in use",
       [](Bytes& f) {
         // The highest bit stands for the first slot, so 0x7F frees the first 64 bytes of the AMap
         // page itself.
         f[kAMap] = 0x7F;
         SealPage(f, kAMap);
       }},
      {"in use that nothing uses",
       [](Bytes& f) {
         // Marks slot 400 * 8 + 7 = 3207, which is 205248 bytes past 0x4400. The case relies on
         // the small test file leaving that slot free.
         f[kAMap + 400] = 0x01;
         SealPage(f, kAMap);
       }},
      {"has a wrong CRC", [](Bytes& f) { f[0x4600 + 10] ^= 1; }},
      {"is not all 0xFF",
       [](Bytes& f) {
         f[0x4600 + 10] = 0;
         SealPage(f, 0x4600);
       }},
      {"has the signature", [](Bytes& f) { f[Get(f, 224, 8) + 498] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Bytes planted = good_;
    c.plant(planted);
    const std::vector<std::string> faults = Faults(planted);
    // One planted change may break several rules, so the expected text need only occur in one of
    // the faults.
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const std::string& f) {
      return f.find(c.fault) != std::string::npos;
    })) << ::testing::PrintToString(faults);
  }
}

TEST_F(PstChecker, FaultsOfTheTreesAndBlocksAreFound) {
  struct Case {
    const char* fault;
    std::function<void(Bytes&)> plant;
  };
  // These offsets come from the good file and hold in each planted copy, because no case here
  // moves a page or block.
  const uint64_t leaf = BbtLeaf();
  const uint64_t nbt = NbtRoot();
  const uint64_t block = FirstBlock();
  const Case cases[] = {
      {"cEntMax",
       [&](Bytes& f) {
         // A leaf has 488 bytes for entries of 24 bytes, so the right maximum is 20.
         f[leaf + 489] = 19;
         SealPage(f, leaf);
       }},
      {"does not ascend",
       [&](Bytes& f) {
         // The first two entries of the leaf change places.
         const std::string first = f.substr(leaf, 24);
         f.replace(leaf, 24, f.substr(leaf + 24, 24));
         f.replace(leaf + 24, 24, first);
         SealPage(f, leaf);
       }},
      {"CRC is wrong", [&](Bytes& f) { f[block] ^= 1; }},
      {"is not in the block B-tree",
       [&](Bytes& f) {
         // A node's data block id raised past every block.
         const uint64_t entry = f[nbt + 491] == 0 ? nbt : Get(f, nbt + 16, 8);
         // The node tree's root may itself be a leaf, hence the level test above. Adding 0x10000
         // leaves the low flag bits of the block id alone.
         Put(f, entry + 8, 8, Get(f, entry + 8, 8) + 0x10000);
         SealPage(f, entry);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Bytes planted = good_;
    c.plant(planted);
    const std::vector<std::string> faults = Faults(planted);
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const std::string& f) {
      return f.find(c.fault) != std::string::npos;
    })) << ::testing::PrintToString(faults);
  }
}

TEST_F(PstChecker, AFileThatIsNoUnicodePstIsOneFault) {
  EXPECT_EQ(Faults("!BDN").size(), 1u);
  Bytes ansi = good_;
  // Byte 10 holds the version, and 14 marks an ANSI file. The header is not sealed again, so a
  // single fault also shows that the checker stops there instead of adding CRC faults.
  ansi[10] = 14;
  EXPECT_EQ(Faults(ansi).size(), 1u);
  EXPECT_EQ(pst_testing::CheckPstFile(folder_.File("absent.pst")).size(), 1u);
}

}  // namespace
