/*
 * Exercises the heap that lives in the data of a node: allocating, resizing, freeing, reading and
 * writing items, choosing pages for them, and streaming over them. The typed tests build a heap
 * over a new node, change it, then check what it reads back and, through HeapLayout, the bytes in
 * the node. A heap made over an empty node lives in a copy, so look at heap->get_node(), not at
 * the node passed in. Expected sizes come from the layout: a header of 12 bytes on page 0, 66 on a
 * bitmap page and 2 on other pages, then the items, then a map of 6 bytes plus 2 for each item.
 */
#include "pst/ltp/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/iostreams/read.hpp>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ltp/testing/HeapLayout.h"
#include "pst/ltp/testing/LtpTestSupport.h"
#include "pst/ndb/exceptions.h"

namespace {

using pst_testing::HeapLayout;
using pstcore::heap_id;

// Fixture for the typed tests. Its base depends on T, so base members are reached through this->
// or Base::; the compiler does not look into a dependent base for bare names.
template <class T>
class HeapTest : public pst_testing::LtpTest<T> {
 protected:
  using Base = pst_testing::LtpTest<T>;

  // An empty node makes make_property_heap lay out a new heap with client signature 0xBC; a node
  // with data must hold a heap already.
  boost::shared_ptr<pstcore::heap_impl> NewHeap() { return pstcore::make_property_heap(this->NewNode(), 0xBC); }

  // Take a layout again after changing the heap; an earlier one is not meant to follow the change.
  HeapLayout Layout(const boost::shared_ptr<pstcore::heap_impl>& heap) {
    return HeapLayout(Base::Data(heap->get_node()), Base::kPageSize);
  }

  // Two items leave page 0 with 3000 bytes free: fill level 1, whose lower bound is 2560.
  boost::shared_ptr<pstcore::heap_impl> LevelOneHeap() {
    // The items take kPageSize - 3022 bytes together; with 12 bytes of header and 10 of map the
    // page has kPageSize - 3000 in use.
    const auto heap = NewHeap();
    Put(heap, 3000, 1);
    Put(heap, Base::kPageSize - 22 - 6000, 2);
    // EXPECT and not ASSERT, because the fatal form returns without a value and so compiles only
    // in a void function.
    EXPECT_EQ(Layout(heap).StoredLevel(0), 1);
    return heap;
  }

  // Allocates an item of `size` bytes and fills it with `fill`.
  static heap_id Put(const boost::shared_ptr<pstcore::heap_impl>& heap, size_t size, uint8_t fill) {
    const heap_id hid = heap->allocate(size);
    heap->write(std::vector<uint8_t>(size, fill), hid, 0);
    return hid;
  }
};
TYPED_TEST_SUITE(HeapTest, pst_testing::WritableVariants);

TYPED_TEST(HeapTest, APropertyHeapOverANewNodeHoldsAnEmptyHeapInACopyOfTheNode) {
  const pstcore::node n = this->NewNode();
  const auto heap = pstcore::make_property_heap(n, 0xBC);
  // The first two bytes place the map at 12, right after the header; the signatures, a root id of
  // 0 and four bytes of fill levels follow. The map counts 0 items and 0 freed ones and ends with
  // the offset 12, where a first item would start: 18 bytes together.
  const std::vector<uint8_t> expected = {0x0C, 0x00, 0xEC, 0xBC, 0,    0,    0,    0,    0,
                                         0,    0,    0,    0x00, 0x00, 0x00, 0x00, 0x0C, 0x00};
  EXPECT_EQ(this->Data(heap->get_node()), expected);
  EXPECT_NE(heap->get_node(), n);
  EXPECT_EQ(n->size(), 0u);
  EXPECT_EQ(heap->get_client_signature(), 0xBC);
  EXPECT_EQ(heap->get_root_id(), 0u);
}

TYPED_TEST(HeapTest, AHeapOfManyPagesKeepsFewInMemoryAndReadsTheOthersAgain) {
  // A folder's contents table of many rows: its heap outgrows what is worth keeping in memory.
  auto heap = this->NewHeap();
  std::vector<heap_id> items;
  // The fill runs from 0 to 250 and starts over, so neighbouring items differ and an item read
  // from the wrong place is noticed.
  for (size_t i = 0; i < 2000; ++i) items.push_back(this->Put(heap, 300, static_cast<uint8_t>(i % 251)));
  ASSERT_GT(heap->get_page_count(), 64u);
  heap->get_node()->save();
  heap->let_go_pages();
  EXPECT_LE(heap->loaded_page_count(), 2u);

  // Pages let go are read again: for reads, and for changes on pages of every age.
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(heap->read_item(items[i]), std::vector<uint8_t>(300, static_cast<uint8_t>(i % 251))) << i;
  }
  heap->write(std::vector<uint8_t>(300, 0xEE), items[5], 0);
  heap->free(items[40]);
  // The new item may get another HID, so the list takes the returned one. The same holds for the
  // re-allocation below.
  items[40] = this->Put(heap, 100, 0xDD);
  items[1000] = heap->re_allocate(items[1000], 500);
  heap->get_node()->save();
  heap->let_go_pages();
  EXPECT_LE(heap->loaded_page_count(), 2u);
  // Made after the last explicit save, so SaveAndReopen has to carry this change into the reopened
  // node.
  heap->write(std::vector<uint8_t>(300, 0xCC), items[1999], 0);

  const pstcore::node reopened = this->SaveAndReopen(heap->get_node());
  heap = pstcore::make_property_heap(reopened, 0xBC);
  EXPECT_EQ(this->Layout(heap).Check(), "");
  EXPECT_EQ(heap->read_item(items[5]), std::vector<uint8_t>(300, 0xEE));
  EXPECT_EQ(heap->read_item(items[40]), std::vector<uint8_t>(100, 0xDD));
  // Growing adds zeros: 300 bytes of 1000 % 251 = 247, then 200 zeros.
  std::vector<uint8_t> grown(300, static_cast<uint8_t>(1000 % 251));
  grown.resize(500, 0);
  EXPECT_EQ(heap->read_item(items[1000]), grown);
  EXPECT_EQ(heap->read_item(items[1999]), std::vector<uint8_t>(300, 0xCC));
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == 5 || i == 40 || i == 1000 || i == 1999) continue;
    ASSERT_EQ(heap->read_item(items[i]), std::vector<uint8_t>(300, static_cast<uint8_t>(i % 251))) << i;
  }
}

// A HID holds the item number from bit 5, counted from 1: 1 << 5 is 0x20 and 2 << 5 is 0x40. That
// leaves 0 to mean the empty item.
TYPED_TEST(HeapTest, ItemsAreNumberedFromOneOnPageZero) {
  const auto heap = this->NewHeap();
  EXPECT_EQ(heap->allocate(10), 0x20u);
  EXPECT_EQ(heap->allocate(1), 0x40u);
  EXPECT_EQ(heap->size(0x20), 10u);
  EXPECT_EQ(heap->size(0x40), 1u);
  EXPECT_EQ(this->Layout(heap).Check(), "");
}

TYPED_TEST(HeapTest, TheLargestItemIs3580Bytes) {
  const auto heap = this->NewHeap();
  const heap_id hid = heap->allocate(3580);
  EXPECT_EQ(heap->size(hid), 3580u);
  try {
    heap->allocate(3581);
    FAIL() << "allocated 3581 bytes";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "size exceeding max heap allocation size");
  }
  // The limit holds for resizing too, and the refused call must leave the item at its old size.
  EXPECT_THROW(heap->re_allocate(hid, 3581), std::invalid_argument);
  EXPECT_EQ(heap->size(hid), 3580u);
}

// HID 0 stands for a value of no bytes: reads and writes move nothing, freeing does nothing, and
// the node's bytes stay the same. property_bag relies on this when it frees the id of a value that
// had no heap item.
TYPED_TEST(HeapTest, AnEmptyAllocationIsTheEmptyItem) {
  const auto heap = this->NewHeap();
  const std::vector<uint8_t> before = this->Data(heap->get_node());
  EXPECT_EQ(heap->allocate(0), 0u);
  EXPECT_EQ(heap->size(0), 0u);
  std::vector<uint8_t> none;
  EXPECT_EQ(heap->read(none, 0, 0), 0u);
  EXPECT_EQ(heap->write(none, 0, 0), 0u);
  EXPECT_TRUE(heap->read_item(0).empty());
  heap->free(0);
  EXPECT_EQ(this->Data(heap->get_node()), before);
}

TYPED_TEST(HeapTest, AnOddItemLeavesOnePaddingByteBeforeTheMap) {
  const auto heap = this->NewHeap();
  this->Put(heap, 3, 0xAA);
  const HeapLayout layout = this->Layout(heap);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_EQ(layout.Get(0, 2), 16u);  // 12 + 3, rounded up to even
  // The map of one item takes 8 bytes: two counts and two offsets of 2 bytes.
  EXPECT_EQ(this->Data(heap->get_node()).size(), 16u + 8u);
}

// Page 0 has 3000 bytes free, but the choice goes by its level, which promises just 2560. The item
// also needs 2 bytes for its offset in the map, and 2557 + 2 = 2559 stays below that bound.
TYPED_TEST(HeapTest, APageOfLevelOneTakesAnItemOfAtMost2557Bytes) {
  const auto heap = this->LevelOneHeap();
  const heap_id hid = heap->allocate(2557);
  // Item 3 of page 0 (3 << 5), after the two that LevelOneHeap made.
  EXPECT_EQ(hid, 0x60u);
  EXPECT_EQ(this->Layout(heap).Check(), "");
  EXPECT_EQ(heap->get_page_count(), 1u);
}

// One byte more than in the test before: 2558 + 2 = 2560 is no longer below the lower bound, so a
// page is appended although page 0 has 3000 bytes free.
TYPED_TEST(HeapTest, AnItemThatPageZeroCannotTakeGoesToAnAppendedPage) {
  const auto heap = this->LevelOneHeap();
  const heap_id hid = heap->allocate(2558);
  EXPECT_EQ(hid, 0x10020u);
  EXPECT_EQ(heap->get_page_count(), 2u);
  // Pages start at multiples of kPageSize, so page 0 takes its full size once another page follows
  // it.
  EXPECT_EQ(heap->get_page_size(0), this->kPageSize);
  // Page 1: its 2-byte header, the item, the map of one item.
  EXPECT_EQ(heap->get_node()->size(), this->kPageSize + 2 + 2558 + 8);
  const HeapLayout layout = this->Layout(heap);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_EQ(layout.Items().at(hid), std::vector<uint8_t>(2558, 0));
}

// The header on page 0 has four bytes of levels, half a byte for each of pages 0 to 7. Page 8
// brings 64 more bytes, for pages 8 to 135.
TYPED_TEST(HeapTest, PageEightIsABitmapPageThatKeepsTheLevelsOfTheNextPages) {
  const auto heap = this->NewHeap();
  std::vector<uint8_t> header_levels;
  heap_id last = 0;
  // Two items of 3580 bytes fill a page: pages 0 to 7 take 16, page 8 two more, then page 9.
  for (int i = 0; i < 19; ++i) {
    // Taken when pages 0 to 8 hold two items each, just before item 18 opens page 9. The
    // comparison below then shows that the level of page 9 did not go into the header.
    if (i == 18) {
      const std::vector<uint8_t> data = this->Data(heap->get_node());
      header_levels.assign(data.begin() + 8, data.begin() + 12);
    }
    last = this->Put(heap, 3580, static_cast<uint8_t>(i));
  }
  EXPECT_EQ(last >> 16, 9u);
  const std::vector<uint8_t> data = this->Data(heap->get_node());
  const size_t bitmap = 8 * this->kPageSize;
  // Its map follows its 66-byte header and two items.
  EXPECT_EQ(data[bitmap] | data[bitmap + 1] << 8, 66 + 2 * 3580);
  const HeapLayout layout = this->Layout(heap);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 8, data.begin() + 12), header_levels);
  // Page 9 uses 3590 bytes: its header, one item and the map.
  EXPECT_EQ(layout.StoredLevel(9), HeapLayout::LevelOf(this->kPageSize, 2 + 3580 + 8));
  EXPECT_EQ(layout.Items().size(), 19u);
}

// Pages 8 to 135 have their levels in page 8, and those from 136 on in page 136. With one place
// free in each group, the later group is filled first, then the earlier one, and then a page is
// appended.
TYPED_TEST(HeapTest, AnItemGoesToTheLastBitmapGroupWithRoomBeforeAnEarlierOne) {
  const auto heap = this->NewHeap();
  // Two items of 3580 bytes fill a page: pages 0 to 140 full, past the bitmap pages 8 and 136.
  std::vector<heap_id> hids;
  // Items 2 * p and 2 * p + 1 stand on page p, which the indexes below count on.
  for (int i = 0; i < 2 * 141; ++i) hids.push_back(this->Put(heap, 3580, static_cast<uint8_t>(i)));
  ASSERT_EQ(heap->get_page_count(), 141u);
  const heap_id early = hids[2 * 20 + 1];  // page 20, first group
  const heap_id late = hids[2 * 138];      // page 138, second group
  heap->free(early);
  heap->free(late);
  EXPECT_EQ(heap->allocate(3580), late);
  EXPECT_EQ(heap->allocate(3580), early);
  // Both places are taken again, so this item is the first on a new page 141.
  EXPECT_EQ(heap->allocate(3580), 141u << 16 | 0x20u);
  const HeapLayout layout = this->Layout(heap);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_EQ(layout.Items().size(), 2u * 141 + 1);
}

// A bitmap page starts as its 66-byte header and the 6-byte map of no items.
TYPED_TEST(HeapTest, AFreshBitmapPageIs72Bytes) {
  const auto heap = this->NewHeap();
  for (int i = 0; i < 16; ++i) this->Put(heap, 3580, 1);
  EXPECT_EQ(heap->get_page_count(), 8u);
  const heap_id hid = heap->allocate(3580);
  EXPECT_EQ(hid, 0x80020u);
  // The page was appended with 72 bytes and then took the item: header, item, map.
  EXPECT_EQ(heap->get_node()->size(), 8 * this->kPageSize + 66 + 3580 + 8);
  EXPECT_EQ(this->Layout(heap).Check(), "");
}

TYPED_TEST(HeapTest, ReAllocationKeepsResizesOrMovesTheItem) {
  const auto heap = this->NewHeap();
  const heap_id a = this->Put(heap, 100, 0xA1);
  const heap_id b = this->Put(heap, 50, 0xB2);
  EXPECT_EQ(heap->re_allocate(a, 100), a);

  // Growing in place keeps the bytes and adds zeros; the items after it keep their HIDs.
  EXPECT_EQ(heap->re_allocate(a, 120), a);
  std::vector<uint8_t> grown(120, 0);
  std::fill_n(grown.begin(), 100, 0xA1);
  EXPECT_EQ(heap->read_item(a), grown);
  EXPECT_EQ(heap->read_item(b), std::vector<uint8_t>(50, 0xB2));

  // Shrinking keeps the first bytes.
  EXPECT_EQ(heap->re_allocate(a, 7), a);
  EXPECT_EQ(heap->read_item(a), std::vector<uint8_t>(7, 0xA1));
  EXPECT_EQ(this->Layout(heap).Check(), "");

  // To 0 frees; from 0 allocates.
  EXPECT_EQ(heap->re_allocate(a, 0), 0u);
  // The freed slot keeps its number with size 0, so the old HID can still be asked for its size.
  EXPECT_EQ(heap->size(a), 0u);
  const heap_id c = heap->re_allocate(0, 30);
  EXPECT_EQ(heap->size(c), 30u);
  EXPECT_EQ(this->Layout(heap).Check(), "");
}

// Growth in place goes by the lower bound of the page's level: 200 more bytes are within 256, 300
// are not.
TYPED_TEST(HeapTest, AnItemThatCannotGrowInPlaceMovesWithItsBytes) {
  const auto heap = this->NewHeap();
  const heap_id a = this->Put(heap, 3580, 0xA1);
  const heap_id b = this->Put(heap, 3580, 0xB2);
  const heap_id c = this->Put(heap, 500, 0xC3);
  // Page 0 has fewer than 512 bytes free (level 9, lower bound 256): c grows by 200 in place...
  EXPECT_EQ(heap->re_allocate(c, 700), c);
  // Back to 500, so that the next growth starts from the same free space.
  EXPECT_EQ(heap->re_allocate(c, 500), c);
  // ...but moves to grow by 300, to a new page: page 0 takes no 800 bytes.
  const heap_id moved = heap->re_allocate(c, 800);
  EXPECT_EQ(moved, 0x10020u);
  std::vector<uint8_t> expected(800, 0);
  std::fill_n(expected.begin(), 500, 0xC3);
  EXPECT_EQ(heap->read_item(moved), expected);
  // The old HID is left as a freed slot on page 0; whoever keeps a HID must switch to the one
  // re_allocate returns.
  EXPECT_EQ(heap->size(c), 0u);
  EXPECT_EQ(heap->read_item(a), std::vector<uint8_t>(3580, 0xA1));
  EXPECT_EQ(heap->read_item(b), std::vector<uint8_t>(3580, 0xB2));
  EXPECT_EQ(this->Layout(heap).Check(), "");
}

TYPED_TEST(HeapTest, FreeingKeepsTheItemNumberAndTheNextAllocationTakesItAgain) {
  const auto heap = this->NewHeap();
  const heap_id a = this->Put(heap, 10, 0xA1);
  const heap_id b = this->Put(heap, 20, 0xB2);
  const heap_id c = this->Put(heap, 30, 0xC3);
  heap->free(b);
  heap->free(b);  // an item of size 0 is left alone
  HeapLayout layout = this->Layout(heap);
  EXPECT_EQ(layout.Check(), "");
  // The map stands where the first two bytes of the page say, with its counts before the offsets.
  // The second free of b must not raise the count of freed items to 2.
  const size_t map = layout.Get(0, 2);
  EXPECT_EQ(layout.Get(map, 2), 3u);      // cAlloc
  EXPECT_EQ(layout.Get(map + 2, 2), 1u);  // cFree
  EXPECT_EQ(heap->size(b), 0u);
  EXPECT_EQ(heap->read_item(a), std::vector<uint8_t>(10, 0xA1));
  EXPECT_EQ(heap->read_item(c), std::vector<uint8_t>(30, 0xC3));

  EXPECT_EQ(this->Put(heap, 5, 0xD4), b);
  layout = this->Layout(heap);
  EXPECT_EQ(layout.Check(), "");
  // The new item took the freed number instead of adding a fourth, so no freed item is left.
  EXPECT_EQ(layout.Get(layout.Get(0, 2) + 2, 2), 0u);
  EXPECT_EQ(heap->read_item(b), std::vector<uint8_t>(5, 0xD4));
  EXPECT_EQ(heap->read_item(c), std::vector<uint8_t>(30, 0xC3));
}

TYPED_TEST(HeapTest, AValueReplacedAThousandTimesLeavesTheHeapAsItWas) {
  const auto heap = this->NewHeap();
  this->Put(heap, 3580, 1);
  this->Put(heap, 3580, 2);
  heap_id value = this->Put(heap, 200, 3);
  const std::vector<uint8_t> first = this->Data(heap->get_node());
  // Where i % 3 is 0, i % 6 is 0 or 3 and the size is 0: the value is freed and becomes HID 0, and
  // the next step allocates it anew from there.
  const size_t sizes[] = {0, 50, 800, 0, 3000, 200};
  for (int i = 0; i < 1000; ++i) {
    const size_t size = sizes[i % 6];
    if (i % 3 == 0) {
      heap->free(value);
      value = heap->allocate(size);
    } else {
      value = heap->re_allocate(value, size);
    }
    heap->write(std::vector<uint8_t>(size, 3), value, 0);
  }
  // The last step was i = 999 with 999 % 6 = 3, size 0, so value is HID 0 here and this free
  // changes nothing.
  heap->free(value);
  value = this->Put(heap, 200, 3);
  EXPECT_EQ(heap->read_item(value), std::vector<uint8_t>(200, 3));
  EXPECT_EQ(this->Layout(heap).Check(), "");
  EXPECT_EQ(heap->get_page_count(), 2u);
  // Page 0 is as it was; page 1, added for the 3000-byte value, is left with its freed slot.
  const std::vector<uint8_t> now = this->Data(heap->get_node());
  EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + first.size()), first);
  EXPECT_EQ(now.size(), this->kPageSize + 2 + 8);
}

TYPED_TEST(HeapTest, ReadsAndWritesStayWithinTheItem) {
  const auto heap = this->NewHeap();
  const heap_id hid = this->Put(heap, 8, 0x11);
  std::vector<uint8_t> buffer;
  // Offset 8 is the end of the item: a valid place, with nothing to read.
  EXPECT_EQ(heap->read(buffer, hid, 8), 0u);
  struct Case {
    size_t buffer;
    size_t offset;
    const char* error;
  };
  // One case for each limit of an 8-byte item. In the last, size and offset are both in range
  // alone, but 4 + 5 = 9 is not.
  for (const Case& c :
       {Case{0, 9, "offset > size()"}, Case{9, 0, "buffer.size() > size()"}, Case{4, 5, "size + offset > size()"}}) {
    buffer.assign(c.buffer, 0);
    try {
      heap->read(buffer, hid, c.offset);
      ADD_FAILURE() << c.error;
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_THROW(heap->write(buffer, hid, c.offset), std::length_error);
  }
  EXPECT_EQ(heap->write({1, 2, 3}, hid, 5), 3u);
  buffer.assign(4, 0);
  EXPECT_EQ(heap->read(buffer, hid, 4), 4u);
  // Offset 4 still holds 0x11, so the refused write of nine zeros did not reach it.
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x11, 1, 2, 3}));
}

TYPED_TEST(HeapTest, TheRootIdIsKeptInTheHeader) {
  const auto heap = this->NewHeap();
  // No item 0x20 has been allocated: the root id is stored as given.
  heap->set_root_id(0x20);
  EXPECT_EQ(heap->get_root_id(), 0x20u);
  EXPECT_EQ(this->Layout(heap).UserRoot(), 0x20u);
}

// Seeking clamps to the item instead of failing: -5 becomes 0, 10 past the end becomes 6, and 2
// back from there is 4. A read gives the bytes that are left, then -1 at the end, as
// Boost.Iostreams expects of a source.
TYPED_TEST(HeapTest, StreamsOverAnItemSeekWithinIt) {
  const auto heap = this->NewHeap();
  const heap_id hid = heap->allocate(6);
  heap->write({'a', 'b', 'c', 'd', 'e', 'f'}, hid, 0);
  pstcore::hnid_stream_device device(hid, heap);
  EXPECT_EQ(device.seek(-5, std::ios_base::beg), 0);
  EXPECT_EQ(device.seek(10, std::ios_base::end), 6);
  EXPECT_EQ(device.seek(-2, std::ios_base::cur), 4);
  char buffer[8];
  EXPECT_EQ(device.read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(device.read(buffer, 8), -1);

  pstcore::prop_stream stream(pstcore::hnid_stream_device(hid, heap));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), "abcdef");

  pstcore::hnid_stream_device empty(0, heap);
  EXPECT_EQ(empty.read(buffer, 8), -1);
  EXPECT_EQ(empty.seek(3, std::ios_base::beg), 0);
}

// A device can be made from a node alone, without a heap. The 10000 bytes are more than the 3580 a
// heap item can hold.
TYPED_TEST(HeapTest, StreamsOverASubnodeReadItsWholeData) {
  const pstcore::node owner = this->NewNode();
  const pstcore::node sub = owner->create_subnode(this->db_->alloc_nid(0x1F));
  const std::string text(10000, 'x');
  sub->resize(text.size());
  sub->write(std::vector<uint8_t>(text.begin(), text.end()), 0);
  pstcore::prop_stream stream{pstcore::hnid_stream_device(sub)};
  stream.seekg(-3, std::ios_base::end);
  EXPECT_EQ(stream.tellg(), 9997);
  stream.seekg(0);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), text);
}

// The client signature is compared when the caller names one. In sig_mismatch, computed is the
// value found in the heap and stored the one wanted: 0xBC against 0x7C here, 0xEB against 0xEC
// below.
TYPED_TEST(HeapTest, AHeapIsRecognisedByItsSignatures) {
  const pstcore::node n = this->NewNode();
  const auto heap = pstcore::make_property_heap(n, 0xBC);
  EXPECT_NO_THROW(pstcore::make_heap(heap->get_node()));
  try {
    pstcore::make_heap(heap->get_node(), 0x7C);
    FAIL() << "opened with the wrong client signature";
  } catch (const pstcore::sig_mismatch& e) {
    EXPECT_STREQ(e.what(), "invalid client_sig");
    // The heap stands in a copy of n, but the copy keeps the node id.
    EXPECT_EQ(e.get_id(), n->get_id());
    EXPECT_EQ(e.get_computed(), 0xBCu);
    EXPECT_EQ(e.get_stored(), 0x7Cu);
  }

  heap->get_node()->write({0x0C, 0x00, 0xEB}, 0);
  try {
    pstcore::make_heap(heap->get_node());
    FAIL() << "opened without the heap signature";
  } catch (const pstcore::sig_mismatch& e) {
    EXPECT_STREQ(e.what(), "invalid heap_sig");
    EXPECT_EQ(e.get_offset(), 0u);
    EXPECT_EQ(e.get_computed(), 0xEBu);
    EXPECT_EQ(e.get_stored(), 0xECu);
  }
}

// The header needs 12 bytes. A node of 11 is refused even with both signatures in place, and
// make_property_heap does not take it for an empty node to lay out anew.
TYPED_TEST(HeapTest, ANodeShorterThanTheHeapHeaderIsNoHeap) {
  const pstcore::node n = this->NewNode();
  n->resize(11);
  n->write({0x0C, 0x00, 0xEC, 0xBC}, 0);
  EXPECT_THROW(pstcore::make_heap(n), pstcore::database_corrupt);
  EXPECT_THROW(pstcore::make_property_heap(n, 0xBC), pstcore::database_corrupt);
}

// For 23 the page starts at bit 16 and for 36 at bit 19: 0x80020 >> 16 is 8, 0x80020 >> 19 is 1.
// Indexes count from 0 but HIDs from 1, so index 2046 gives 2047 << 5 = 0xFFE0. Low five bits of 0
// name a heap item; 0x3F has 0x1F there and names a subnode.
TEST(HeapIdTest, PagesAndItemsOfHeapIds) {
  EXPECT_EQ(pstcore::get_heap_page(0x10020, 23), 1u);
  EXPECT_EQ(pstcore::get_heap_page(0x80020, 23), 8u);
  EXPECT_EQ(pstcore::get_heap_page(0x80020, 36), 1u);
  EXPECT_EQ(pstcore::get_heap_index(0x80020), 0u);
  EXPECT_EQ(pstcore::get_heap_index(0x10040), 1u);
  EXPECT_EQ(pstcore::make_heap_id(1, 0, 36), 0x80020u);
  EXPECT_EQ(pstcore::make_heap_id(1, 0, 23), 0x10020u);
  EXPECT_EQ(pstcore::make_heap_id(0, 2046, 14), 0xFFE0u);
  EXPECT_FALSE(pstcore::is_subnode_id(0x20));
  EXPECT_FALSE(pstcore::is_subnode_id(0));
  EXPECT_TRUE(pstcore::is_subnode_id(0x3F));
}

// OST-2013 files keep the page index of a HID from bit 19, and heaps in them are only changed in
// memory: an item on page 1 is HID 0x80020.
class Ost2013HeapTest : public pst_testing::LtpTest<pstcore::ost2013_type> {};

TEST_F(Ost2013HeapTest, HeapIdsCarryThePageFromBit19) {
  const auto heap = pstcore::make_property_heap(NewNode(), 0xBC);
  // The loop runs until an item leaves page 0, so the test does not depend on how many items a
  // page takes here.
  heap_id last = 0;
  while (last == 0 || pstcore::get_heap_page(last, 36) == 0) last = heap->allocate(3580);
  EXPECT_EQ(last, 0x80020u);
  EXPECT_EQ(heap->get_page_size(0), kPageSize);
  heap->write(std::vector<uint8_t>(3580, 7), last, 0);
  EXPECT_EQ(heap->read_item(last), std::vector<uint8_t>(3580, 7));
  // The 19 tells the layout at which bit of a HID the page index starts.
  const HeapLayout layout(Data(heap->get_node()), kPageSize, 19);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_EQ(layout.Items().at(0x80020), std::vector<uint8_t>(3580, 7));
}

}  // namespace
