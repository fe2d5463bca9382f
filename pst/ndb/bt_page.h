// The in-memory B-tree of the node and block B-trees: the node interface (also served by other
// trees of the PST library) and the page classes that the page readers build and the page
// writers write. Lookups walk from the root, reading each child page once, on first use.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pst/ndb/db_context.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/page.h"

namespace pstcore {

template <class K, class V>
class btree_node {
 public:
  virtual ~btree_node() = default;

  // The value stored under `key`. Throws key_not_found<K> carrying the key when there is none.
  virtual const V& lookup(const K& key) const = 0;
  // REQUIRES: index < count().
  virtual const K& key_at(size_t index) const = 0;
  virtual size_t count() const = 0;

  // The index of the entry whose key equals `key`, else of the last entry with a smaller key,
  // else -1 (every key is larger, or there is none). Keys must ascend.
  int64_t search(const K& key) const {
    const size_t n = count();
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const K& at = key_at(mid);
      if (at == key) return static_cast<int64_t>(mid);
      if (at < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return static_cast<int64_t>(lo) - 1;
  }
};

template <class K, class V>
class btree_node_leaf : public virtual btree_node<K, V> {
 public:
  // REQUIRES: index < count().
  virtual const V& value_at(size_t index) const = 0;

  const V& lookup(const K& key) const override {
    const int64_t i = this->search(key);
    if (i < 0 || !(this->key_at(static_cast<size_t>(i)) == key)) throw key_not_found<K>(key);
    return value_at(static_cast<size_t>(i));
  }
};

template <class K, class V>
class btree_node_nonleaf : public virtual btree_node<K, V> {
 public:
  // Child i, loaded on first use. REQUIRES: index < count().
  virtual btree_node<K, V>& child_at(size_t index) = 0;
  virtual const btree_node<K, V>& child_at(size_t index) const = 0;

  // A key below the first key of the node has no child to look in.
  const V& lookup(const K& key) const override {
    const int64_t i = this->search(key);
    if (i < 0) throw key_not_found<K>(key);
    return child_at(static_cast<size_t>(i)).lookup(key);
  }
};

// A page of a node or block B-tree: leaf (level 0) or nonleaf.
template <class K, class V>
class bt_page : public page, public virtual btree_node<K, V> {
 public:
  bt_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, uint16_t level, size_t max_entries)
      : page(db, ref), level_(level), max_entries_(max_entries) {}

  // 0 for a leaf; one more than its children for a nonleaf.
  uint16_t get_level() const { return level_; }
  // The most entries the page holds (fixed by the variant and the kind of page, not by the file).
  size_t get_max_entries() const { return max_entries_; }

 private:
  uint16_t level_;
  size_t max_entries_;
};

// Reads a child page of the tree that K and V belong to.
template <class K, class V>
boost::shared_ptr<bt_page<K, V>> read_bt_page(db_context& db, const page_ref& ref);
template <>
inline boost::shared_ptr<nbt_page> read_bt_page(db_context& db, const page_ref& ref) {
  return db.read_nbt_page(ref);
}
template <>
inline boost::shared_ptr<bbt_page> read_bt_page(db_context& db, const page_ref& ref) {
  return db.read_bbt_page(ref);
}

template <class K, class V>
class bt_leaf_page : public bt_page<K, V>,
                     public btree_node_leaf<K, V>,
                     public boost::enable_shared_from_this<bt_leaf_page<K, V>> {
 public:
  using entry = std::pair<K, V>;

  // A leaf as read from the file: keeps `ref` and is not modified.
  // REQUIRES: entries ascend by key and number at most max_entries.
  bt_leaf_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, std::vector<entry> entries,
               size_t max_entries)
      : bt_page<K, V>(db, ref, 0, max_entries), entries_(std::move(entries)) {}

  const K& key_at(size_t index) const override { return entries_[index].first; }
  const V& value_at(size_t index) const override { return entries_[index].second; }
  size_t count() const override { return entries_.size(); }

 private:
  std::vector<entry> entries_;
};

template <class K, class V>
class bt_nonleaf_page : public bt_page<K, V>,
                        public btree_node_nonleaf<K, V>,
                        public boost::enable_shared_from_this<bt_nonleaf_page<K, V>> {
 public:
  // An entry: the first key of the child's subtree and where the child page is.
  using entry = std::pair<K, page_ref>;

  // A nonleaf page as read from the file: keeps `ref`, is not modified, and has no child loaded.
  // REQUIRES: level > 0; entries ascend by key and number at most max_entries.
  bt_nonleaf_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, uint16_t level,
                  std::vector<entry> entries, size_t max_entries)
      : bt_page<K, V>(db, ref, level, max_entries), entries_(std::move(entries)), children_(entries_.size()) {}

  const K& key_at(size_t index) const override { return entries_[index].first; }
  size_t count() const override { return entries_.size(); }

  // Where child i lies. REQUIRES: index < count().
  const page_ref& get_child_ref(size_t index) const { return entries_[index].second; }

  btree_node<K, V>& child_at(size_t index) override { return *get_child_page(index); }
  const btree_node<K, V>& child_at(size_t index) const override { return *get_child_page(index); }

  // Child i, read on first use and then kept. A child must be exactly one level below this
  // page: anything else (a page that names itself or an ancestor among them) is refused with
  // unexpected_page, so no walk over a malformed file goes round in a circle. A failed read
  // leaves the child unloaded. REQUIRES: index < count().
  boost::shared_ptr<bt_page<K, V>> get_child_page(size_t index) const {
    boost::lock_guard<boost::recursive_mutex> guard(this->lock());
    boost::shared_ptr<bt_page<K, V>>& child = children_[index];
    if (!child) {
      boost::shared_ptr<bt_page<K, V>> loaded = read_bt_page<K, V>(*this->get_db(), entries_[index].second);
      if (loaded->get_level() + 1 != this->get_level()) throw unexpected_page("child page level mismatch");
      child = std::move(loaded);
    }
    return child;
  }

 private:
  std::vector<entry> entries_;
  mutable std::vector<boost::shared_ptr<bt_page<K, V>>> children_;
};

}  // namespace pstcore
