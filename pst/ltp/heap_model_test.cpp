// Random allocations, re-allocations, frees and writes over a heap of more than 200 pages (past
// the bitmap pages 8 and 136), checked against a model: a map from HID to the item's bytes; and
// the same heap read back after a commit. Then the page each item goes to, checked against a
// plain scan of the fill levels, and the bytes a heap that flushes now and then writes, checked
// against those of a heap that writes every change through.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ltp/testing/HeapLayout.h"
#include "pst/ltp/testing/LtpTestSupport.h"

namespace {

using pst_testing::HeapLayout;
using pstcore::heap_id;

// The pages of a heap as item sizes and stored fill levels, and the page an item goes to found
// by reading every level in the order the heap's rule gives: pages 0 to 7, then the groups of a
// bitmap page and the 127 pages after it from the last group back, the first page whose level
// takes the item and that has the bytes and an item number for it.
class PageChoiceModel {
 public:
  explicit PageChoiceModel(size_t page_size) : page_size_(page_size) { pages_.push_back({12, {}, 0}); }

  heap_id Allocate(size_t size) {
    size_t page = Choose(size);
    if (page == pages_.size()) pages_.push_back({page >= 8 && (page - 8) % 128 == 0 ? size_t{66} : 2, {}, 0});
    Page& p = pages_[page];
    const size_t index = Freed(p);
    if (index == p.sizes.size()) p.sizes.push_back(0);
    p.sizes[index] = size;
    Update(p);
    return static_cast<heap_id>((page << 16) | ((index + 1) << 5));
  }

  heap_id ReAllocate(heap_id hid, size_t size) {
    Page& p = pages_[hid >> 16];
    size_t& item = p.sizes[((hid >> 5) & 0x7FF) - 1];
    if (item == size) return hid;
    if (size > item && !Takes(HeapLayout::LevelOf(page_size_, Content(p, 0)), size - item)) {
      Free(hid);
      return Allocate(size);
    }
    item = size;
    Update(p);
    return size == 0 ? 0 : hid;
  }

  void Free(heap_id hid) { ReAllocate(hid, 0); }

  size_t PagesWithEveryItemNumber() const {
    return static_cast<size_t>(
        std::count_if(pages_.begin(), pages_.end(), [](const Page& p) { return p.sizes.size() == 2047; }));
  }

 private:
  struct Page {
    size_t header;
    std::vector<size_t> sizes;
    uint8_t level;
  };

  static size_t Even(size_t n) { return (n + 1) & ~size_t{1}; }
  static size_t Freed(const Page& p) {
    return static_cast<size_t>(std::find(p.sizes.begin(), p.sizes.end(), 0u) - p.sizes.begin());
  }
  // The page's bytes with `more` bytes of items added (and one more map entry for them unless a
  // freed item takes them).
  static size_t Content(const Page& p, size_t more) {
    size_t end = p.header;
    for (const size_t size : p.sizes) end += size;
    const size_t entries = p.sizes.size() + (more != 0 && Freed(p) == p.sizes.size() ? 1 : 0);
    return Even(end + more) + 4 + 2 * (entries + 1);
  }
  static bool Takes(uint8_t level, size_t needed) {
    static const size_t bounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
    return level == 0 || (level < 15 && needed < bounds[level]);
  }
  bool Fits(size_t page, size_t size) const {
    const Page& p = pages_[page];
    if (!Takes(p.level, size + 2)) return false;
    if (Freed(p) == p.sizes.size() && p.sizes.size() >= 2047) return false;
    return Content(p, size) <= page_size_;
  }
  void Update(Page& p) const { p.level = HeapLayout::LevelOf(page_size_, Content(p, 0)); }

  size_t Choose(size_t size) const {
    const size_t count = pages_.size();
    for (size_t page = 0; page < std::min<size_t>(8, count); ++page) {
      if (Fits(page, size)) return page;
    }
    if (count <= 8) return count;
    for (size_t first = count - 1 - (count - 9) % 128;; first -= 128) {
      for (size_t page = first; page < std::min(first + 128, count); ++page) {
        if (Fits(page, size)) return page;
      }
      if (first == 8) return count;
    }
  }

  size_t page_size_;
  std::vector<Page> pages_;
};

template <class T>
class HeapModelTest : public pst_testing::LtpTest<T> {
 protected:
  using Model = std::map<heap_id, std::vector<uint8_t>>;

  // Every item the heap holds, read through the heap, equals the model, and the raw pages are
  // well formed and hold exactly the model's items.
  void ExpectMatches(const boost::shared_ptr<pstcore::heap_impl>& heap, const Model& model) {
    const HeapLayout layout(this->Data(heap->get_node()), this->kPageSize);
    ASSERT_EQ(layout.Check(), "");
    Model nonempty;
    for (const auto& [hid, bytes] : model) {
      ASSERT_EQ(heap->read_item(hid), bytes) << std::hex << hid;
      if (!bytes.empty()) nonempty[hid] = bytes;
    }
    ASSERT_EQ(layout.Items(), nonempty);
  }

  std::vector<uint8_t> RandomBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
    return bytes;
  }

  // Mostly small items, with a tail of large ones up to the largest.
  size_t RandomSize() {
    const unsigned pick = random_() % 100;
    if (pick < 60) return 1 + random_() % 200;
    if (pick < 90) return 200 + random_() % 1500;
    return 1700 + random_() % 1881;
  }

  std::mt19937 random_{20240609};
};
TYPED_TEST_SUITE(HeapModelTest, pst_testing::WritableVariants);

TYPED_TEST(HeapModelTest, RandomOperationsOverMoreThan200PagesMatchTheModel) {
  auto heap = pstcore::make_property_heap(this->NewNode(), 0xBC);
  typename TestFixture::Model model;
  std::vector<heap_id> live;
  auto& random = this->random_;

  for (int step = 0; heap->get_page_count() <= 210 || step < 4000; ++step) {
    ASSERT_LT(step, 20000) << "the heap does not grow";
    const unsigned op = live.empty() ? 0 : random() % 10;
    if (op < 5) {
      const size_t size = this->RandomSize();
      const heap_id hid = heap->allocate(size);
      ASSERT_EQ(model.count(hid), 0u) << "a HID in use was handed out again";
      ASSERT_EQ(heap->read_item(hid), std::vector<uint8_t>(size, 0));
      model[hid] = this->RandomBytes(size);
      heap->write(model[hid], hid, 0);
      live.push_back(hid);
    } else {
      const size_t at = random() % live.size();
      const heap_id hid = live[at];
      if (op < 7) {
        // Re-allocate: the old bytes stay, in place or moved, and zeros follow them.
        const size_t size = random() % 4 == 0 ? 0 : this->RandomSize();
        const heap_id moved = heap->re_allocate(hid, size);
        std::vector<uint8_t> expected = model[hid];
        model.erase(hid);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        if (size == 0) {
          ASSERT_EQ(moved, 0u);
          continue;
        }
        expected.resize(size, 0);
        ASSERT_EQ(heap->read_item(moved), expected);
        model[moved] = this->RandomBytes(size);
        heap->write(model[moved], moved, 0);
        live.push_back(moved);
      } else if (op < 8) {
        heap->free(hid);
        ASSERT_EQ(heap->size(hid), 0u);
        model.erase(hid);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        // Rewrite part of the item.
        std::vector<uint8_t>& bytes = model[hid];
        const size_t offset = random() % (bytes.size() + 1);
        const std::vector<uint8_t> part = this->RandomBytes(random() % (bytes.size() - offset + 1));
        ASSERT_EQ(heap->write(part, hid, offset), part.size());
        std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    }
    if (step % 500 == 0) {
      ASSERT_NO_FATAL_FAILURE(this->ExpectMatches(heap, model));
    }
  }
  ASSERT_NO_FATAL_FAILURE(this->ExpectMatches(heap, model));
  EXPECT_GT(heap->get_page_count(), 200u);

  // The file holds the same heap after a commit.
  heap = pstcore::make_heap(this->SaveAndReopen(heap->get_node()), 0xBC);
  ASSERT_NO_FATAL_FAILURE(this->ExpectMatches(heap, model));

  // Freeing everything leaves only empty items; every page map accounts for them.
  for (const heap_id hid : live) heap->free(hid);
  ASSERT_NO_FATAL_FAILURE(this->ExpectMatches(heap, {}));
}

}  // namespace

namespace {

// The same operations on a table-style heap, which flushes when its node is asked for, and on a
// heap that writes every change through: both choose the pages a plain scan of the levels
// chooses, and their nodes hold the same bytes, whatever lies beyond each page map included; so
// does the first heap opened again over its flushed node. A run of small items fills a page up
// to the largest item number while its level still takes small items.
TYPED_TEST(HeapModelTest, PagesAreChosenByTheLevelsAndTheBytesMatchAHeapThatWritesThrough) {
  auto heap = pstcore::make_heap(pstcore::make_property_heap(this->NewNode(), 0xBC)->get_node(), 0xBC);
  const pstcore::node through_node = pstcore::make_property_heap(this->NewNode(), 0xBC)->get_node();
  const auto through = pstcore::make_heap(through_node);
  PageChoiceModel model(this->kPageSize);
  std::vector<heap_id> live;
  auto& random = this->random_;

  const auto expect_same_bytes = [&] {
    ASSERT_EQ(this->Data(heap->get_node()), this->Data(through_node));
    ASSERT_EQ(HeapLayout(this->Data(through_node), this->kPageSize).Check(), "");
  };
  const auto allocate = [&](size_t size) {
    const heap_id hid = heap->allocate(size);
    ASSERT_EQ(through->allocate(size), hid);
    ASSERT_EQ(model.Allocate(size), hid) << "size " << size;
    const std::vector<uint8_t> bytes = this->RandomBytes(size);
    heap->write(bytes, hid, 0);
    through->write(bytes, hid, 0);
    live.push_back(hid);
  };
  const auto step = [&] {
    const unsigned op = live.empty() ? 0 : random() % 10;
    if (op < 5) {
      ASSERT_NO_FATAL_FAILURE(allocate(this->RandomSize()));
    } else {
      const size_t at = random() % live.size();
      const heap_id hid = live[at];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      if (op < 8) {
        // Shrinking, growing in place or moving to another page.
        const size_t size = random() % 4 == 0 ? 0 : this->RandomSize();
        const heap_id moved = heap->re_allocate(hid, size);
        ASSERT_EQ(through->re_allocate(hid, size), moved);
        ASSERT_EQ(model.ReAllocate(hid, size), moved) << "size " << size;
        if (moved != 0) live.push_back(moved);
      } else {
        heap->free(hid);
        through->free(hid);
        model.Free(hid);
      }
    }
    if (random() % 128 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_same_bytes());
    }
  };

  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(step());
  for (int i = 0; model.PagesWithEveryItemNumber() == 0; ++i) {
    ASSERT_LT(i, 20000) << "no page holds 2047 items";
    ASSERT_NO_FATAL_FAILURE(allocate(1 + random() % 2));
  }
  while (heap->get_page_count() <= 150) ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_NO_FATAL_FAILURE(expect_same_bytes());

  heap = pstcore::make_heap(heap->get_node(), 0xBC);
  for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_NO_FATAL_FAILURE(expect_same_bytes());
}

}  // namespace
