// The zone's carving, slabs and run reuse, the array's growth and bounds, and the default heap.
#include "mork/MkHeap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::TestEnv;

class ZoneTest : public ::testing::Test {
 protected:
  ZoneTest() : zone(env.get(), MkUsage_kMember, nullptr, &env.heap) {}
  ~ZoneTest() override {
    zone.CloseNode(env.get());
    EXPECT_EQ(env.heap.live, 0);  // closing the zone gives every slab back
  }

  // Starts a fresh slab and carves it down to `left` bytes.
  void LeaveInArea(uint32_t left) {
    zone.NewPiece(env.get(), 16);
    zone.NewPiece(env.get(), zone.mZone_AtSize - left);
    ASSERT_EQ(zone.mZone_AtSize, left);
  }

  TestEnv env;
  MkZone zone;
};

TEST_F(ZoneTest, PiecesAndRunsAreAlignedForAnything) {
  for (uint32_t size : {1u, 3u, 4u, 17u, 40u, 100u, 5000u}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zone.NewPiece(env.get(), size)) % alignof(std::max_align_t), 0u) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zone.NewRun(env.get(), size)) % alignof(std::max_align_t), 0u) << size;
  }
  EXPECT_TRUE(env->Good());
}

// Packed pieces follow one another with no more padding than their alignment asks; a chunk that
// cannot hold the next one is left for a new chunk, and a big one is a plain piece.
TEST_F(ZoneTest, PackedPiecesTakeNoMoreThanTheirSizeAndAlignment) {
  auto at = [&](uint32_t size, uint32_t align) {
    return reinterpret_cast<uintptr_t>(zone.NewPackedPiece(env.get(), size, align));
  };
  const uintptr_t first = at(13, 1);
  EXPECT_EQ(first % kMkZone_Align, 0u);  // a new chunk
  EXPECT_EQ(at(5, 1), first + 13);
  EXPECT_EQ(at(24, 8), first + 24);  // 18 rounded up to 8
  EXPECT_EQ(at(7, 4), first + 48);
  uintptr_t last = first + 55;
  for (uint32_t used = 55; used + 200 <= kMkZone_PackedChunk; used += 200) last = at(200, 1) + 200;
  const uintptr_t next = at(200, 1);
  EXPECT_NE(next, last);  // the rest of the chunk was too small
  EXPECT_EQ(next % kMkZone_Align, 0u);
  EXPECT_EQ(at(kMkZone_MaxPacked + 1, 1) % kMkZone_Align, 0u);
  EXPECT_EQ(at(3, 1), next + 200);  // a big piece leaves the chunk as it was
  EXPECT_TRUE(env->Good());
}

TEST_F(ZoneTest, ABigRunGetsADedicatedSlabWhileMuchOfTheAreaRemains) {
  LeaveInArea(5008);
  const size_t requests = env.heap.requests.size();
  zone.NewRun(env.get(), 6000);  // 6016 with its header
  ASSERT_EQ(env.heap.requests.size(), requests + 1);
  EXPECT_EQ(env.heap.requests.back(), 6016u + kMkZone_SlabHeader);
  EXPECT_EQ(zone.mZone_AtSize, 5008u);  // small requests still come from the old area
  zone.NewPiece(env.get(), 16);
  EXPECT_EQ(zone.mZone_AtSize, 4992u);
}

TEST_F(ZoneTest, ABigRunAbandonsASmallRestAndStartsANormalSlab) {
  LeaveInArea(4000);
  zone.NewRun(env.get(), 6000);
  EXPECT_EQ(env.heap.requests.back(), kMkZone_SlabSize + kMkZone_SlabHeader);
  EXPECT_EQ(zone.mZone_AtSize, kMkZone_SlabSize - 6016u);
}

TEST_F(ZoneTest, AHugeRunGetsASlabOfItsOwnSize) {
  LeaveInArea(4096);
  zone.NewRun(env.get(), 70000);  // 70016 with its header, plus room to align
  EXPECT_EQ(env.heap.requests.back(), 70016u + kMkZone_Align - 1 + kMkZone_SlabHeader);
}

TEST_F(ZoneTest, GivenBackRunsAreReusedForTheirSizeClassOnly) {
  void* run = zone.NewRun(env.get(), 64);
  zone.FreeRun(env.get(), run);
  for (uint32_t size = 49; size <= 64; ++size) {
    void* again = zone.NewRun(env.get(), size);
    EXPECT_EQ(again, run) << size;
    zone.FreeRun(env.get(), again);
  }
  EXPECT_NE(zone.NewRun(env.get(), 48), run);
  EXPECT_TRUE(env->Good());
}

TEST_F(ZoneTest, AGivenBackBigRunBecomesTheNextCarvingArea) {
  void* big = zone.NewRun(env.get(), 8192);
  zone.FreeRun(env.get(), big);
  EXPECT_EQ(zone.mZone_FreeBigRunList,
            reinterpret_cast<MkZone::RunHeader*>(static_cast<uint8_t*>(big) - kMkZone_RunHeader));
  zone.NewPiece(env.get(), zone.mZone_AtSize);  // empty the area
  const size_t requests = env.heap.requests.size();
  zone.NewPiece(env.get(), 1000);  // refilled from the big run, no heap call
  EXPECT_EQ(env.heap.requests.size(), requests);
  EXPECT_EQ(zone.mZone_FreeBigRunList, nullptr);
  EXPECT_EQ(zone.mZone_AtSize, 8192u - 1008u);
}

TEST_F(ZoneTest, AFailingHeapIsReportedOnce) {
  env.heap.failAfter = 0;
  EXPECT_EQ(zone.NewPiece(env.get(), 10), nullptr);
  EXPECT_EQ(zone.NewRun(env.get(), 10), nullptr);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"out of memory"}));
}

TEST_F(ZoneTest, ABigZoneTakesBigSlabs) {
  while (zone.mZone_SlabBytes < kMkZone_BigZone) zone.NewPiece(env.get(), 4096);
  EXPECT_EQ(env.heap.requests.back(), kMkZone_SlabSize + kMkZone_SlabHeader);
  zone.NewPiece(env.get(), zone.mZone_AtSize);
  zone.NewPiece(env.get(), 16);
  EXPECT_EQ(env.heap.requests.back(), kMkZone_BigSlabSize);
}

// The flags of the mapping that holds `address`, as /proc/self/smaps lists them ("VmFlags: rd wr
// ..."); empty when the mapping is not found.
std::string MappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 && line.find('-') < line.find(' ')) {
      inside = at >= start && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

// A big block is not asked to be backed by huge pages: their zeroing on first touch made the read
// of a big summary up to twice as slow in some runs on a virtual machine.
TEST(MkDefaultHeapTest, BigBlocksAreNotAdvisedOntoHugePages) {
  MkDefaultHeap heap;
  for (uint32_t size : {kMkZone_BigSlabSize, 3 * kMkZone_BigSlabSize - 5, 64u << 20}) {
    void* block = nullptr;
    ASSERT_EQ(heap.Alloc(nullptr, size, &block), 0u);
    static_cast<uint8_t*>(block)[size - 1] = 1;
    const std::string flags = MappingFlags(static_cast<uint8_t*>(block) + size / 2);
    EXPECT_NE(flags, "") << size;
    EXPECT_EQ((flags + " ").find(" hg "), std::string::npos) << size << ": " << flags;
    heap.Free(nullptr, block);
  }
}

TEST(MkDefaultHeapTest, UsedSizeStaysZero) {
  MkDefaultHeap heap;
  void* blocks[10];
  for (void*& b : blocks) EXPECT_EQ(heap.Alloc(nullptr, 100, &b), 0u);
  EXPECT_EQ(heap.GetUsedSize(), 0u);
  for (void* b : blocks) heap.Free(nullptr, b);
  EXPECT_EQ(heap.Free(nullptr, nullptr), 0u);
}

TEST(MkArrayTest, GrowsByThreeThenDoubles) {
  TestEnv env;
  MkArray array(env.get(), MkUsage_kMember, nullptr, 0, &env.heap);
  EXPECT_EQ(array.mArray_Size, 3u);
  const uint32_t sizes[] = {3, 3, 3, 6, 6, 6, 12, 12};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(array.AppendSlot(env.get(), reinterpret_cast<void*>(uintptr_t(i + 1))), int64_t(i));
    EXPECT_EQ(array.mArray_Size, sizes[i]) << i;
  }
  array.CloseNode(env.get());
  EXPECT_EQ(env.heap.live, 0);
}

TEST(MkArrayTest, PositionsOutsideTheFill) {
  TestEnv env;
  MkArray array(env.get(), MkUsage_kMember, nullptr, 0, &env.heap);
  array.AppendSlot(env.get(), &array);
  array.AppendSlot(env.get(), &env);
  for (int64_t pos : {int64_t(-1), int64_t(2)}) {
    env->ClearErrors();
    EXPECT_EQ(array.SafeAt(env.get(), pos), nullptr);
    EXPECT_EQ(env.hook.errors.back(), "array index beyond end");
    const uint32_t seed = array.mArray_Seed;
    array.CutSlot(env.get(), pos);
    EXPECT_EQ(array.mArray_Fill, 2u);
    EXPECT_EQ(array.mArray_Seed, seed);
  }
  env->ClearErrors();
  array.CutSlot(env.get(), 0);
  EXPECT_EQ(array.SafeAt(env.get(), 0), &env);
  EXPECT_EQ(array.At(1), nullptr);
  array.CloseNode(env.get());
  EXPECT_EQ(array.AppendSlot(env.get(), &array), -1);
  EXPECT_EQ(env.hook.errors.back(), "nil mArray_Slots");
}

TEST(MkArrayTest, AnArrayThatCannotGrowReportsIt) {
  TestEnv env;
  MkArray array(env.get(), MkUsage_kMember, nullptr, 0, &env.heap);
  for (int i = 0; i < 3; ++i) array.AppendSlot(env.get(), &array);
  env.heap.failAfter = 0;
  EXPECT_EQ(array.AppendSlot(env.get(), &array), -1);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"out of memory"}));
  EXPECT_EQ(array.mArray_Fill, 3u);
  env.heap.failAfter = -1;
  array.CloseNode(env.get());
}

}  // namespace
