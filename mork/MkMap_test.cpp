// The hash map core: clamping, growth, put/get/cut, iteration with cuts, and the node and bead
// maps' references.
#include "mork/MkMap.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <set>
#include <vector>

#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::TestEnv;

// u32 keys to u32 values, with change bytes.
class TestMap : public MkMap {
 public:
  // The node heap is nil because the map is a local variable of each test; `heap` supplies the
  // arrays, and the final true asks for change bytes.
  TestMap(MkEnv* ev, IMorkHeap* heap, uint32_t slots)
      : MkMap(ev, MkUsage_kMember, nullptr, sizeof(uint32_t), sizeof(uint32_t), slots, heap, true) {}
  ~TestMap() override { CloseNode(nullptr); }
  bool Equal(MkEnv*, const void* a, const void* b) override {
    return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b);
  }
  // The key is its own hash, so its bucket is key % slots. mMap_HashIsKey stays unset, so a search
  // still goes through Equal.
  uint32_t Hash(MkEnv*, const void* key) override { return *static_cast<const uint32_t*>(key); }
  bool Add(MkEnv* ev, uint32_t k, uint32_t v) { return Put(ev, &k, &v, nullptr, nullptr, nullptr); }
  // 0xDEAD stands for an absent key, so no test may store it as a value.
  uint32_t Find(MkEnv* ev, uint32_t k) {
    uint32_t v = 0;
    return Get(ev, &k, nullptr, &v, nullptr) ? v : 0xDEAD;
  }
};

// A member put without a value, or put as known new, reads a zero value, in a map that grew and in
// a slot that an earlier member was cut from.
TEST(MkMapTest, MembersWithoutAValueReadZero) {
  TestEnv env;
  TestMap map(env.get(), &env.heap, 3);
  // All-ones values make a leftover value visible: a slot reused without being zeroed would read
  // 0xFFFFFFFF. The 40 members take the map from 3 slots through 6, 12 and 24 to 48.
  for (uint32_t k = 1; k <= 40; ++k) map.Add(env.get(), k, 0xFFFFFFFF);
  for (uint32_t k = 1; k <= 40; k += 2) map.Cut(env.get(), &k, nullptr, nullptr, nullptr);
  // With 20 members left in 48 slots, 28 of these 40 fit in cut or unused slots, and the rest need
  // a growth to 96. Odd keys go through Put and even ones through PutNew, so both ways of leaving
  // out the value are covered.
  for (uint32_t k = 100; k < 140; ++k) {
    if (k % 2) {
      map.Put(env.get(), &k, nullptr, nullptr, nullptr, nullptr);
    } else {
      map.PutNew(env.get(), &k, nullptr);
    }
  }
  for (uint32_t k = 100; k < 140; ++k) EXPECT_EQ(map.Find(env.get(), k), 0u) << k;
  for (uint32_t k = 2; k <= 40; k += 2) EXPECT_EQ(map.Find(env.get(), k), 0xFFFFFFFFu) << k;
  // 20 even keys survive from the first round and 40 are new.
  EXPECT_EQ(map.mMap_Fill, 60u);
  EXPECT_TRUE(env->Good());
}

TEST(MkMapTest, SlotsAreClamped) {
  TestEnv env;
  struct Case {
    uint32_t wanted, made;
  } cases[] = {{0, 3}, {1, 3}, {23, 23}, {200000, 131072}};
  // 0 and 1 rise to the minimum and 200000 falls to the maximum, while 23 is kept as it is, not
  // rounded to a power of two.
  for (const Case& c : cases) {
    TestMap map(env.get(), &env.heap, c.wanted);
    EXPECT_EQ(map.mMap_Slots, c.made);
    EXPECT_EQ(map.mMap_Tag, MkMap::kMapTag);
  }
}

TEST(MkMapTest, GrowsWhenFullAndKeepsEveryMember) {
  TestEnv env;
  TestMap map(env.get(), &env.heap, 23);
  for (uint32_t k = 1; k <= 23; ++k) map.Add(env.get(), k * 7, k);
  uint8_t* change = nullptr;
  uint32_t key = 7;
  // `change` points into the map's own array, so it must be written before the next Add: growth
  // replaces the arrays.
  map.Get(env.get(), &key, nullptr, nullptr, &change);
  *change = 1;
  // 23 members in 23 slots do not trigger growth; it is the 24th that doubles the map.
  EXPECT_EQ(map.mMap_Slots, 23u);
  map.Add(env.get(), 24 * 7, 24);
  EXPECT_EQ(map.mMap_Slots, 46u);
  for (uint32_t k = 1; k <= 24; ++k) EXPECT_EQ(map.Find(env.get(), k * 7), k);
  for (uint32_t i = 0; i < map.mMap_Slots; ++i) EXPECT_EQ(map.mMap_Changes[i], 0) << i;  // not carried over
}

// A hash's bucket is the hash modulo the slot count, for slot counts a map is made with, grows to
// or reserves, and for hashes at the edges of both: the order of every chain and of iteration
// depends on it.
TEST(MkMapTest, ABucketIsTheHashModuloTheSlots) {
  TestEnv env;
  for (const uint32_t slots : {3u, 23u, 46u, 256u, 131072u, 655360u, 1000003u}) {
    SCOPED_TRACE(slots);
    TestMap map(env.get(), &env.heap, slots);
    // The constructor stops at 131072 slots, so the two largest counts are reached only through
    // Reserve.
    ASSERT_TRUE(map.Reserve(env.get(), slots));
    ASSERT_EQ(map.mMap_Slots, slots);
    // A wrong rounding of the reciprocal would show next to a multiple of the slot count. For 23
    // slots the largest 32-bit multiple is 4294967284, which belongs in bucket 0, and the hash
    // before it in bucket 22.
    std::vector<uint32_t> hashes = {0,
                                    1,
                                    slots - 1,
                                    slots,
                                    slots + 1,
                                    2 * slots - 1,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFE,
                                    0xFFFFFFFF,
                                    0xFFFFFFFF / slots * slots,
                                    0xFFFFFFFF / slots * slots - 1};
    uint32_t x = 12345;
    // The fixed start value gives the same hashes on every run, so a failure can be repeated; the
    // unsigned product simply wraps at 32 bits.
    for (int i = 0; i < 10000; ++i) hashes.push_back(x = x * 1664525u + 1013904223u);
    for (const uint32_t hash : hashes) ASSERT_EQ(map.BucketOf(hash), hash % slots) << hash;
  }
}

// Room made at once in a map that never had a member; a map with members only grows as it fills.
TEST(MkMapTest, ReserveSizesOnlyANewMap) {
  TestEnv env;
  TestMap map(env.get(), &env.heap, 3);
  EXPECT_TRUE(map.Reserve(env.get(), 1000));
  EXPECT_EQ(map.mMap_Slots, 1000u);
  // Asking for less than the map has succeeds and does not shrink it: the 1000 members added next
  // still fit without growth.
  EXPECT_TRUE(map.Reserve(env.get(), 10));
  for (uint32_t k = 1; k <= 1000; ++k) map.Add(env.get(), k * 3, k);
  EXPECT_EQ(map.mMap_Slots, 1000u);
  map.Add(env.get(), 3003, 1001);
  EXPECT_EQ(map.mMap_Slots, 2000u);
  // The map has members by now, so Reserve refuses and leaves the 2000 slots alone. It raises no
  // error, as the last check of the test shows.
  EXPECT_FALSE(map.Reserve(env.get(), 10000));
  EXPECT_EQ(map.mMap_Slots, 2000u);
  for (uint32_t k = 1; k <= 1001; ++k) EXPECT_EQ(map.Find(env.get(), k * 3), k) << k;
  EXPECT_EQ(map.mMap_Fill, 1001u);
  EXPECT_TRUE(env->Good());
}

TEST(MkMapTest, PutGetAndCut) {
  TestEnv env;
  TestMap map(env.get(), &env.heap, 5);
  EXPECT_FALSE(map.Add(env.get(), 1, 10));
  uint32_t k = 1, v = 11, oldKey = 0, oldVal = 0;
  // Put returns true for an overwrite and hands back the pair it replaced, here 1 and 10, while
  // the first Add of the key returned false.
  EXPECT_TRUE(map.Put(env.get(), &k, &v, &oldKey, &oldVal, nullptr));
  EXPECT_EQ(oldKey, 1u);
  EXPECT_EQ(oldVal, 10u);
  EXPECT_EQ(map.Find(env.get(), 1), 11u);
  // Cutting an absent key must count as no change at all, so the seed and the fill are compared
  // across it.
  const uint32_t seed = map.mMap_Seed, fill = map.mMap_Fill;
  k = 2;
  EXPECT_FALSE(map.Cut(env.get(), &k, nullptr, nullptr, nullptr));
  EXPECT_EQ(map.mMap_Seed, seed);
  EXPECT_EQ(map.mMap_Fill, fill);
  k = 1;
  EXPECT_TRUE(map.Cut(env.get(), &k, nullptr, &oldVal, nullptr));
  EXPECT_EQ(oldVal, 11u);
  EXPECT_EQ(map.mMap_Fill, 0u);
  EXPECT_TRUE(env->Good());
}

TEST(MkMapTest, IterationSurvivesItsOwnCutsOnly) {
  TestEnv env;
  TestMap map(env.get(), &env.heap, 4);
  for (uint32_t k = 0; k < 40; ++k) map.Add(env.get(), k, k + 100);  // several per chain after growth
  // A multiset keeps repeats: 40 entries in all and 40 distinct ones together prove that each
  // member was reported exactly once, despite the cuts made on the way.
  std::multiset<uint32_t> seen;
  MkMapIter iter(env.get(), &map);
  uint32_t key = 0;
  for (uint8_t* c = iter.First(env.get(), &key, nullptr); c; c = iter.Next(env.get(), &key, nullptr)) {
    seen.insert(key);
    if (key % 3 == 0) {
      EXPECT_NE(iter.CutHere(env.get(), nullptr, nullptr), nullptr);
      EXPECT_EQ(iter.CutHere(env.get(), nullptr, nullptr), nullptr);  // already cut
    }
  }
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), 40u);
  // The multiples of 3 from 0 to 39 number 14, counting 0 itself.
  EXPECT_EQ(map.mMap_Fill, 40u - 14u);
  EXPECT_TRUE(env->Good());

  // An Add between First and Next changes the map behind the iterator, so Next must end the walk
  // with an error. This comes after the Good check because it spoils the environment.
  iter.First(env.get(), nullptr, nullptr);
  map.Add(env.get(), 1000, 1);
  EXPECT_EQ(iter.Next(env.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(env.hook.errors.back(), "map iter out of sync");
}

TEST(MkMapTest, AnIteratorWithoutAMap) {
  TestEnv env;
  MkMapIter iter;
  // The one call raises both errors, the tag error first, and returns nil instead of reading
  // through the nil map.
  EXPECT_EQ(iter.First(env.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"bad MkMap tag", "nil MkMap instance"}));
}

TEST(MkNodeMapTest, HoldsOneReferencePerNode) {
  TestEnv env;
  MkNodeMap map(env.get(), MkUsage_kMember, nullptr, &env.heap);
  MkNode a(env.get(), MkUsage_kMember, nullptr), b(env.get(), MkUsage_kMember, nullptr);
  map.AddNode(env.get(), 5, &a);
  // Adding the same node under the same token again must not take a second reference: the count
  // stays at 2, one use from the node's construction and one from the map.
  map.AddNode(env.get(), 5, &a);
  EXPECT_EQ(a.mNode_Uses, 2);
  map.AddNode(env.get(), 5, &b);
  EXPECT_EQ(a.mNode_Uses, 1);
  EXPECT_EQ(b.mNode_Uses, 2);
  EXPECT_EQ(map.GetNode(env.get(), 5), &b);
  // The nodes are declared after the map and so are destroyed before it. Closing the map here
  // drops its reference while `b` still exists.
  map.CloseNode(env.get());
  EXPECT_EQ(b.mNode_Uses, 1);
  EXPECT_TRUE(env->Good());
}

TEST(MkBeadMapTest, ABeadOfTheSameColourReplacesTheMember) {
  TestEnv env;
  MkBeadMap map(env.get(), MkUsage_kMember, nullptr, &env.heap);
  // Both beads have colour 9, so to the map they are the same key although they are different
  // objects.
  MkBead a(env.get(), MkUsage_kMember, nullptr, 9), b(env.get(), MkUsage_kMember, nullptr, 9);
  map.AddBead(env.get(), &a);
  map.AddBead(env.get(), &a);
  EXPECT_EQ(a.mNode_Uses, 2);
  // The member's key must become `b` itself, not just compare equal to it: the map would otherwise
  // go on holding `a`.
  map.AddBead(env.get(), &b);
  EXPECT_EQ(a.mNode_Uses, 1);
  EXPECT_EQ(b.mNode_Uses, 2);
  EXPECT_EQ(map.GetBead(env.get(), 9), &b);
  EXPECT_EQ(map.GetBead(env.get(), 8), nullptr);
  MkBeadMapIter iter(env.get(), &map);
  EXPECT_EQ(iter.FirstBead(env.get()), &b);
  EXPECT_EQ(iter.NextBead(env.get()), nullptr);
  // As with the node map, the beads die before the map does, so it has to let go of `b` first.
  map.CloseNode(env.get());
  EXPECT_EQ(b.mNode_Uses, 1);
  EXPECT_TRUE(env->Good());
}

}  // namespace
