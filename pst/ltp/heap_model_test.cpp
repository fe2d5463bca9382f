// Random allocations, re-allocations, frees and writes over a heap of more than 200 pages (past
// the bitmap pages 8 and 136), checked against a model: a map from HID to the item's bytes; and
// the same heap read back after a commit.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ltp/testing/HeapLayout.h"
#include "pst/ltp/testing/LtpTestSupport.h"

namespace {

using pst_testing::HeapLayout;
using pstcore::heap_id;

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
