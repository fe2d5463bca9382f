// The node and block B-trees against an ordered map: thousands of inserts, changes and removals,
// committed to the file several times and read back after the file is opened again.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "pst/ndb/bt_page.h"
#include "pst/ndb/testing/BTreeTestSupport.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::bbt_page;
using pstcore::BBTLEAFENTRY_INFO;
using pstcore::block_id;
using pstcore::key_not_found;
using pstcore::nbt_page;
using pstcore::NBTLEAFENTRY_INFO;
using pstcore::node_id;

template <class T>
class BTreeModel : public VariantTest<T> {
 protected:
  void OpenFile(const std::string& path) {
    db_ = OpenAs<T>(path);
    nbt_ = db_->read_nbt_root();
    bbt_ = db_->read_bbt_root();
  }

  // Node and block records; every field fits the 32 bits of an ANSI file.
  static NBTLEAFENTRY_INFO Node(node_id nid, uint32_t salt) {
    return {nid, (salt & 0x3FFFFFFFull) * 4, (salt & 0x0FFFFFFFull) * 8 + 2, nid ^ salt};
  }
  static BBTLEAFENTRY_INFO Block(block_id bid, uint32_t salt) {
    const auto size = static_cast<uint16_t>(salt % 8000 + 1);
    return {bid, 0x10000 + (salt & 0x3FFFFFull) * 64, size, size, static_cast<uint16_t>(salt % 5 + 1)};
  }

  void Put(node_id nid, block_id bid, uint32_t salt) {
    Insert(*db_, nbt_, nid, Node(nid, salt));
    nodes_[nid] = Node(nid, salt);
    Insert(*db_, bbt_, bid, Block(bid, salt));
    blocks_[bid] = Block(bid, salt);
  }

  // The trees hold exactly what the maps hold, in order, forwards and backwards.
  void Check() {
    SCOPED_TRACE(nodes_.size());
    ExpectSame(nbt_, nodes_);
    ExpectSame(bbt_, blocks_);
  }

  template <class K, class V>
  static void ExpectSame(const boost::shared_ptr<pstcore::bt_page<K, V>>& root, const std::map<K, V>& model) {
    const std::vector<std::pair<K, V>> expected(model.begin(), model.end());
    ASSERT_EQ(Entries(root), expected);
    const std::vector<std::pair<K, V>> backwards(model.rbegin(), model.rend());
    ASSERT_EQ(EntriesBackwards(root), backwards);
    for (const auto& [key, value] : model) ASSERT_EQ(root->lookup(key), value);
  }

  boost::shared_ptr<pstcore::database_impl<T>> db_;
  boost::shared_ptr<nbt_page> nbt_;
  boost::shared_ptr<bbt_page> bbt_;
  std::map<node_id, NBTLEAFENTRY_INFO> nodes_;
  std::map<block_id, BBTLEAFENTRY_INFO> blocks_;
};

using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(BTreeModel, WritableVariants);

TYPED_TEST(BTreeModel, MatchesAnOrderedMapThroughCommitsAndReopening) {
  const std::string path = this->Write();
  this->OpenFile(path);
  std::mt19937 random(6);

  for (uint32_t i = 0; i < 10000; ++i) this->Put(0x21 + 32 * i, 4 * (i + 1), i);
  this->Check();
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  EXPECT_GE(this->nbt_->get_level(), 2);

  for (uint32_t i = 0; i < 10000; ++i) {
    const uint32_t r = random();
    this->Put(r, r & 0xFFFFFFFC, r);  // some land on keys already present and replace them
  }
  this->Check();
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  this->db_.reset();
  this->OpenFile(path);
  this->Check();

  // Change every third key, remove every fifth, and ask for keys that are not there.
  size_t n = 0;
  for (auto it = this->nodes_.begin(); it != this->nodes_.end(); ++n) {
    const node_id nid = it->first;
    if (n % 5 == 0) {
      Remove(this->nbt_, nid);
      it = this->nodes_.erase(it);
      continue;
    }
    if (n % 3 == 0) {
      it->second = TestFixture::Node(nid, 0xBEEF);
      Modify(this->nbt_, nid, it->second);
    }
    ++it;
  }
  n = 0;
  for (auto it = this->blocks_.begin(); it != this->blocks_.end(); ++n) {
    const block_id bid = it->first;
    if (n % 5 == 1) {
      Remove(this->bbt_, bid);
      it = this->blocks_.erase(it);
      continue;
    }
    if (n % 3 == 1) {
      it->second.ref_count = 9;
      Modify(this->bbt_, bid, it->second);
    }
    ++it;
  }
  for (int i = 0; i < 100; ++i) {
    const uint32_t r = random();
    if (this->nodes_.count(r) == 0) {
      EXPECT_THROW(this->nbt_->modify(r, TestFixture::Node(r, 1)), key_not_found<unsigned int>);
    }
    const block_id bid = r & 0xFFFFFFFC;
    if (this->blocks_.count(bid) == 0) {
      EXPECT_THROW(this->bbt_->remove(bid), key_not_found<unsigned long long>);
    }
  }
  this->Check();
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  this->db_.reset();
  this->OpenFile(path);
  this->Check();

  // And on from what was read back.
  for (uint32_t i = 0; i < 2000; ++i) {
    const uint32_t r = random();
    this->Put(r | 1, (r & 0xFFFFFFFC) | 0x80000000, r);
  }
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  this->db_.reset();
  this->OpenFile(path);
  this->Check();
}

// The pages in memory under `page`, itself included.
template <class K, class V>
size_t LoadedPages(const pstcore::bt_page<K, V>& page) {
  if (page.get_level() == 0) return 1;
  const auto& nonleaf = dynamic_cast<const pstcore::bt_nonleaf_page<K, V>&>(page);
  size_t loaded = 1;
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    if (const auto child = nonleaf.get_loaded_child(i)) loaded += LoadedPages(*child);
  }
  return loaded;
}

// A reader of a large file lets go of the pages its lookups brought in: the trees read the same
// afterwards.
TYPED_TEST(BTreeModel, PagesReadForLookupsAreLetGoAndReadAgain) {
  const std::string path = this->Write();
  this->OpenFile(path);
  for (uint32_t i = 0; i < 3000; ++i) this->Put(0x21 + 32 * i, 4 * (i + 1), i);
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  this->db_.reset();
  this->OpenFile(path);
  this->Check();
  ASSERT_GT(this->bbt_->get_level(), 0);
  ASSERT_GT(LoadedPages(*this->bbt_), 50u);

  this->db_->let_go_read_pages();
  EXPECT_EQ(LoadedPages(*this->bbt_), 1u);
  EXPECT_EQ(LoadedPages(*this->nbt_), 1u);
  this->Check();
}

// An open save changes pages in place and records how to put each change back: a save that fails
// returns the trees to exactly what they were (the same page objects with the same entries, ids,
// places and flags), whatever it inserted, replaced, changed, removed and split.
TYPED_TEST(BTreeModel, AFailedSavePutsBackEveryPageItChanged) {
  const std::string path = this->Write();
  this->OpenFile(path);
  std::mt19937 random(7);
  for (uint32_t i = 0; i < 3000; ++i) this->Put(0x21 + 32 * i, 4 * (i + 1), i);
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);

  pstcore::bt_change_log<node_id, NBTLEAFENTRY_INFO> nbt_changes;
  pstcore::bt_change_log<block_id, BBTLEAFENTRY_INFO> bbt_changes;
  for (uint32_t round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    const auto nbt_before = this->nbt_;
    const auto bbt_before = this->bbt_;
    // Read whole first (the check reads every page): the layouts then show every page.
    this->Check();
    const auto nbt_pages = PageLayout(*nbt_before);
    const auto bbt_pages = PageLayout(*bbt_before);
    const auto nodes_before = this->nodes_;
    const auto blocks_before = this->blocks_;
    nbt_changes.start();
    bbt_changes.start();
    const uint32_t steps = round % 3 == 0 ? 400 : random() % 40 + 1;
    for (uint32_t step = 0; step < steps; ++step) {
      const uint32_t r = random();
      switch (r % 5) {
        case 0: {  // new keys past the last, and below the first
          const node_id nid = (step % 2 == 0 ? this->nodes_.rbegin()->first + 32 : this->nodes_.begin()->first - 1);
          const block_id bid = step % 2 == 0 ? this->blocks_.rbegin()->first + 4 : this->blocks_.begin()->first - 4;
          if (nid == 0 || bid == 0) break;
          Insert(*this->db_, this->nbt_, nid, TestFixture::Node(nid, r), &nbt_changes);
          this->nodes_[nid] = TestFixture::Node(nid, r);
          Insert(*this->db_, this->bbt_, bid, TestFixture::Block(bid, r), &bbt_changes);
          this->blocks_[bid] = TestFixture::Block(bid, r);
          break;
        }
        case 1: {  // anywhere, some replacing what is there
          Insert(*this->db_, this->nbt_, r | 1, TestFixture::Node(r | 1, r), &nbt_changes);
          this->nodes_[r | 1] = TestFixture::Node(r | 1, r);
          Insert(*this->db_, this->bbt_, r & 0xFFFFFFFC, TestFixture::Block(r & 0xFFFFFFFC, r), &bbt_changes);
          this->blocks_[r & 0xFFFFFFFC] = TestFixture::Block(r & 0xFFFFFFFC, r);
          break;
        }
        case 2: {  // a change
          auto node = this->nodes_.lower_bound(r);
          if (node == this->nodes_.end()) node = this->nodes_.begin();
          node->second = TestFixture::Node(node->first, r);
          Modify(this->nbt_, node->first, node->second, &nbt_changes);
          auto block = this->blocks_.lower_bound(r);
          if (block == this->blocks_.end()) block = this->blocks_.begin();
          block->second.ref_count = static_cast<uint16_t>(r % 7);
          Modify(this->bbt_, block->first, block->second, &bbt_changes);
          break;
        }
        default: {  // removals, enough in a row to empty a page now and then
          auto node = this->nodes_.lower_bound(r);
          for (int n = 0; n < 12 && node != this->nodes_.end() && this->nodes_.size() > 100; ++n) {
            Remove(this->nbt_, node->first, &nbt_changes);
            node = this->nodes_.erase(node);
          }
          auto block = this->blocks_.lower_bound(r);
          for (int n = 0; n < 12 && block != this->blocks_.end() && this->blocks_.size() > 100; ++n) {
            Remove(this->bbt_, block->first, &bbt_changes);
            block = this->blocks_.erase(block);
          }
          break;
        }
      }
    }
    this->Check();
    if (round % 2 == 0) {
      nbt_changes.clear();
      bbt_changes.clear();
      continue;
    }
    EXPECT_TRUE(nbt_changes.undo(false));
    EXPECT_TRUE(bbt_changes.undo(false));
    this->nbt_ = nbt_before;
    this->bbt_ = bbt_before;
    this->nodes_ = nodes_before;
    this->blocks_ = blocks_before;
    this->Check();
    EXPECT_EQ(PageLayout(*this->nbt_), nbt_pages);
    EXPECT_EQ(PageLayout(*this->bbt_), bbt_pages);
    // Now and then the commit that a save's end may be followed by: the pages are written, and
    // the next round's changes start from pages as the file has them.
    if (round % 8 == 7) Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  }
  Internals(this->db_).commit_trees(this->nbt_, this->bbt_);
  this->db_.reset();
  this->OpenFile(path);
  this->Check();
}

}  // namespace
