// Heaps, trees and property contexts read from broken node data: every break is a clean
// exception, never a crash, a hang or a read outside the data.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "pst/ltp/bth.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/property_bag.h"
#include "pst/ltp/testing/LtpTestSupport.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/LibraryErrors.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CorruptionTest : public pst_testing::LtpTest<unsigned long long> {
 protected:
  // A new node holding `bytes` as its data.
  pstcore::node NodeWith(const Bytes& bytes) {
    const pstcore::node n = NewNode();
    n->resize(bytes.size());
    if (!bytes.empty()) n->write(bytes, 0);
    return n;
  }

  // A heap of one page: the HNHDR, items of the given sizes (bytes 0x11), the page map.
  static Bytes OnePageHeap(const std::vector<size_t>& sizes, uint32_t user_root = 0) {
    Bytes bytes = {0, 0, 0xEC, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0};
    Put(bytes, 4, 4, user_root);
    std::vector<size_t> offsets{bytes.size()};
    for (size_t size : sizes) {
      bytes.resize(bytes.size() + size, 0x11);
      offsets.push_back(bytes.size());
    }
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    Put(bytes, 0, 2, bytes.size());
    const size_t map = bytes.size();
    bytes.resize(map + 4 + 2 * offsets.size());
    Put(bytes, map, 2, sizes.size());
    for (size_t i = 0; i < offsets.size(); ++i) Put(bytes, map + 4 + 2 * i, 2, offsets[i]);
    return bytes;
  }

  static void Put(Bytes& bytes, size_t at, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
  }

  template <class E>
  static void ExpectError(const std::function<void()>& action, const char* text) {
    try {
      action();
      ADD_FAILURE() << "no error: " << text;
    } catch (const E& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
};

TEST_F(CorruptionTest, BrokenPageMapsAreRefused) {
  const Bytes good = OnePageHeap({4, 6});
  const size_t map = good.size() - 10;
  struct Case {
    size_t at;
    size_t width;
    uint64_t value;
    const char* text;
  };
  const Case short_maps[] = {
      {0, 2, good.size() + 2, "page_map_offset > node size"},
      {0, 2, good.size() - 2, "buffer.size() < offsetof(disk::heap_page_map, allocs)"},
  };
  for (const Case& c : short_maps) {
    Bytes bytes = good;
    Put(bytes, c.at, c.width, c.value);
    const auto heap = pstcore::make_heap(NodeWith(bytes));
    ExpectError<pstcore::database_corrupt>([&] { heap->size(0x20); }, c.text);
    EXPECT_THROW(heap->allocate(1), pstcore::database_corrupt);
  }
  const Case corrupt[] = {
      {map, 2, 9, "heap page map runs past its page"},      // cAlloc beyond the map
      {map + 4, 2, 2, "heap page map out of order"},        // first item inside the header
      {map + 6, 2, 30, "heap page map out of order"},       // offsets fall back
      {map + 8, 2, map + 2, "heap page map out of order"},  // items run into the map
  };
  for (const Case& c : corrupt) {
    Bytes bytes = good;
    Put(bytes, c.at, c.width, c.value);
    const auto heap = pstcore::make_heap(NodeWith(bytes));
    ExpectError<pstcore::database_corrupt>([&] { heap->read_item(0x20); }, c.text);
    EXPECT_THROW(heap->free(0x40), pstcore::database_corrupt);
  }
}

TEST_F(CorruptionTest, HeapIdsBeyondTheHeapAreRefused) {
  const auto heap = pstcore::make_heap(NodeWith(OnePageHeap({4, 6})));
  ExpectError<pstcore::database_corrupt>([&] { heap->size(0x60); }, "index > num_allocs");
  EXPECT_THROW(heap->re_allocate(0x60, 3), pstcore::database_corrupt);
  EXPECT_THROW(heap->free(0x60), pstcore::database_corrupt);
  ExpectError<pstcore::database_corrupt>([&] { heap->size(0x10020); }, "page index out of range");
  EXPECT_THROW(heap->size(0x2F0020), pstcore::database_corrupt);
  EXPECT_EQ(heap->size(0x40), 6u);
}

TEST_F(CorruptionTest, ALyingFillLevelDoesNotOverfillAPage) {
  // Page 0 is nearly full but claims level 0.
  Bytes bytes = OnePageHeap({3580, 3580, 900});
  const auto heap = pstcore::make_heap(NodeWith(bytes));
  const pstcore::heap_id hid = heap->allocate(1000);
  EXPECT_EQ(hid >> 16, 1u);
  EXPECT_EQ(heap->size(0x60), 900u);
}

TEST_F(CorruptionTest, ItemsOfSizeZeroInUseAreNotTakenForFreedOnes) {
  // Two items of size 0, only one of them counted as freed: neither is given out again.
  Bytes bytes = OnePageHeap({0, 0, 5});
  Put(bytes, bytes.size() - 12 + 2, 2, 1);  // cFree
  const auto heap = pstcore::make_heap(NodeWith(bytes));
  EXPECT_EQ(heap->allocate(3), 0x80u);
}

TEST_F(CorruptionTest, TreesWithBrokenNodesFailCleanly) {
  // Item 1: the BTHHEADER; item 2: a level-1 node whose child item 3 is a leaf.
  Bytes bytes = OnePageHeap({8, 16, 8}, 0x20);
  const size_t h = 12, nonleaf = 20, leaf = 36;
  Bytes header = {0xB5, 4, 4, 1, 0x40, 0, 0, 0};
  std::copy(header.begin(), header.end(), bytes.begin() + h);
  Put(bytes, nonleaf, 4, 10);  // key 10 -> item 3
  Put(bytes, nonleaf + 4, 4, 0x60);
  Put(bytes, nonleaf + 8, 4, 20);  // key 20 -> HID 0, an empty leaf
  Put(bytes, nonleaf + 12, 4, 0);
  Put(bytes, leaf, 4, 10);
  Put(bytes, leaf + 4, 4, 99);
  const auto heap = pstcore::make_heap(NodeWith(bytes));
  auto tree = pstcore::open_bth<unsigned int, unsigned int>(heap, 0x20);
  EXPECT_EQ(tree->lookup(10), 99u);
  EXPECT_THROW(tree->lookup(25), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(tree->lookup(5), pstcore::key_not_found<unsigned int>);
  auto it = pstcore::make_btree_iterator(tree, false);
  EXPECT_THROW(++it, pstcore::database_corrupt);

  // A tree whose node names itself at every level ends at level 0.
  Put(bytes, h + 3, 1, 200);
  Put(bytes, nonleaf + 4, 4, 0x40);
  const auto looped = pstcore::make_heap(NodeWith(bytes));
  tree = pstcore::open_bth<unsigned int, unsigned int>(looped, 0x20);
  EXPECT_EQ(tree->lookup(10), 0x40u);

  // A header item cut short.
  const auto cut = pstcore::make_heap(NodeWith(OnePageHeap({5})));
  ExpectError<pstcore::database_corrupt>([&] { pstcore::open_bth<unsigned int, unsigned int>(cut, 0x20); },
                                         "BTHHEADER item too short");
}

TEST_F(CorruptionTest, APropertyNamingAMissingSubnodeIsNotFound) {
  pstcore::property_bag bag(NewNode());
  bag.write_prop(0x10000102, Bytes(10, 1));
  // Point the entry at subnode 0x3FF, which the node does not have.
  const auto tree = pstcore::open_prop_bth(bag.get_heap(), bag.get_heap()->get_root_id());
  tree->modify(0x1000, {0x0102, 0x3FF});
  const pstcore::property_bag reread(bag);
  EXPECT_THROW(reread.get_value_variable(0x10000102), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(reread.size(0x10000102), pstcore::key_not_found<unsigned int>);
}

TEST_F(CorruptionTest, EveryCutAndEveryChangedByteOfAPropertyContextFailsCleanly) {
  pstcore::property_bag bag(NewNode());
  bag.write_prop(0x3001001F, {'a', 0, 'b', 0});
  bag.write_inline_prop(0x0E070003, 9);
  bag.write_prop(0x10000040, Bytes(8, 2));
  const Bytes good = Data(bag.get_node());

  // Opens the bytes as a property context and reads everything in it.
  auto read_all = [&](const Bytes& bytes) {
    pst_testing::RefusedCleanly([&] {
      const pstcore::property_bag read(NodeWith(bytes));
      for (const pstcore::prop_tag tag : read.get_prop_list()) {
        read.get_value_variable(tag);
        read.size(tag);
        if (bytes.size() == good.size()) pstcore::const_property_object::read_prop_wstring(read, tag);
      }
    });
  };
  for (size_t size = 0; size < good.size(); ++size) read_all(Bytes(good.begin(), good.begin() + size));
  for (size_t at = 0; at < good.size(); ++at) {
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(good[at] ^ 0x20)}) {
      Bytes bytes = good;
      bytes[at] = value;
      read_all(bytes);
    }
  }
}

}  // namespace
