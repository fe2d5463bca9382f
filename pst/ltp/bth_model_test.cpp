// B-trees-on-heap of 10,000 keys, inserted in ascending and in random order, with some keys
// replaced and removed, checked against std::map in memory and after a commit and a fresh open of
// the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "pst/ltp/bth.h"
#include "pst/ltp/testing/HeapLayout.h"
#include "pst/ltp/testing/LtpTestSupport.h"

namespace {

using pstcore::heap_id;

// The three instantiations, with a value made from a key and a round number.
template <class K, class V>
struct Instance {
  using key_type = K;
  using value_type = V;
  static V Make(K key, unsigned round) { return static_cast<V>(key * 7 + round); }
};
template <>
struct Instance<unsigned short, pstcore::disk::prop_entry> {
  using key_type = unsigned short;
  using value_type = pstcore::disk::prop_entry;
  static value_type Make(unsigned short key, unsigned round) {
    return {static_cast<uint16_t>(key ^ round), static_cast<uint32_t>(key) << 8 | round};
  }
};

using Instances = ::testing::Types<Instance<unsigned short, pstcore::disk::prop_entry>,
                                   Instance<unsigned int, unsigned int>, Instance<unsigned int, unsigned short>>;

template <class I>
class BthModelTest : public pst_testing::LtpTest<unsigned long long> {
 protected:
  using K = typename I::key_type;
  using V = typename I::value_type;
  using Tree = pstcore::bth_node<K, V>;
  using Model = std::map<K, V>;

  // The tree equals the model: every key is found with its value, iteration gives the model's
  // keys in order, and a key the model lacks is not found.
  static void ExpectMatches(const boost::shared_ptr<Tree>& tree, const Model& model) {
    for (const auto& [key, value] : model) ASSERT_EQ(tree->lookup(key), value) << key;
    std::vector<std::pair<K, V>> walked;
    if (tree->count() != 0) {
      const auto end = pstcore::make_btree_iterator(tree, true);
      for (auto it = pstcore::make_btree_iterator(tree, false); !(it == end); ++it) {
        walked.emplace_back(it.key(), it.value());
      }
    }
    const std::vector<std::pair<K, V>> expected(model.begin(), model.end());
    ASSERT_EQ(walked, expected);
    for (K absent = 0; absent < 100; ++absent) {
      if (model.count(absent) == 0) {
        ASSERT_THROW(tree->lookup(absent), pstcore::key_not_found<K>) << absent;
      }
    }
  }

  // Inserts `keys` in their order, replaces every fifth and removes every seventh, then compares
  // in memory and after a commit and a reopen.
  void Run(const std::vector<K>& keys) {
    pstcore::node n = NewNode();
    const auto heap = pstcore::make_property_heap(n, 0xBC);
    const heap_id header = pstcore::create_bth<K, V>(heap);
    heap->set_root_id(header);
    boost::shared_ptr<Tree> root = pstcore::open_bth<K, V>(heap, header);
    Model model;
    for (const K key : keys) {
      root = root->insert(key, I::Make(key, 0));
      model[key] = I::Make(key, 0);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(root, model));
    for (size_t i = 0; i < keys.size(); i += 5) {
      root = root->insert(keys[i], I::Make(keys[i], 1));
      model[keys[i]] = I::Make(keys[i], 1);
    }
    for (size_t i = 3; i < keys.size(); i += 11) {
      root->modify(keys[i], I::Make(keys[i], 2));
      model[keys[i]] = I::Make(keys[i], 2);
    }
    for (size_t i = 0; i < keys.size(); i += 7) {
      root = root->remove(keys[i]);
      model.erase(keys[i]);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(root, model));
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(pstcore::open_bth<K, V>(heap, header), model));
    ASSERT_EQ(pst_testing::HeapLayout(Data(heap->get_node()), kPageSize).Check(), "");

    const pstcore::node reopened = SaveAndReopen(heap->get_node());
    const auto reread = pstcore::make_heap(reopened, 0xBC);
    ASSERT_EQ(reread->get_root_id(), header);
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(pstcore::open_bth<K, V>(reread, header), model));
  }
};
TYPED_TEST_SUITE(BthModelTest, Instances);

TYPED_TEST(BthModelTest, TenThousandAscendingKeysMatchAMap) {
  std::vector<typename TestFixture::K> keys(10000);
  std::iota(keys.begin(), keys.end(), 1);
  this->Run(keys);
}

TYPED_TEST(BthModelTest, TenThousandRandomKeysMatchAMap) {
  std::vector<typename TestFixture::K> keys(60000);
  std::iota(keys.begin(), keys.end(), 0);
  std::mt19937 random(9);
  std::shuffle(keys.begin(), keys.end(), random);
  keys.resize(10000);
  this->Run(keys);
}

TYPED_TEST(BthModelTest, TenThousandDescendingKeysMatchAMap) {
  std::vector<typename TestFixture::K> keys(10000);
  std::iota(keys.rbegin(), keys.rend(), 1);
  this->Run(keys);
}

}  // namespace
