// The in-memory B-tree of the node and block B-trees: the node interface (also served by other
// trees of the PST library) with lookup and iteration, and the page classes that the page readers
// build, that change with copy-on-write and splits, and that the page writers write. Lookups walk
// from the root, reading each child page once, on first use.
//
// Copy-on-write follows explicit ownership. A page that another version of the tree also holds
// (a snapshot kept to return to, a child context, an open reader) is marked shared by whoever
// starts holding it; a shared page never changes: a change makes a copy, changes that, and
// returns it, and the copy shares the unchanged subtrees below it (which count as shared in turn).
// Every other page changes in place. Temporary shared pointers to a page make no difference.
//
// A save that must be undone if it fails (see transaction) changes pages in place all the same,
// and keeps in a bt_change_log what puts each change back.
#pragma once

#include <algorithm>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pst/ndb/db_context.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/page.h"

namespace pstcore {

template <class K, class V>
class btree_node;
template <class K, class V>
class btree_node_leaf;
template <class K, class V>
class btree_node_nonleaf;

// A position in a tree: an entry of a leaf, and the way down to that leaf. An iterator is valid
// while its tree is not changed. Two iterators are equal when they name the same entry; the end
// iterator is one past the last entry of the last leaf.
template <class K, class V>
struct btree_iterator {
  const btree_node_leaf<K, V>* leaf = nullptr;
  uint64_t position = 0;
  // From the root down to the leaf's parent: each nonleaf node with the position of the child
  // taken.
  std::vector<std::pair<const btree_node_nonleaf<K, V>*, uint32_t>> path;
  // Keeps the tree alive for an iterator made by make_btree_iterator.
  boost::shared_ptr<const btree_node<K, V>> root;

  bool operator==(const btree_iterator& other) const { return leaf == other.leaf && position == other.position; }

  // The entry. REQUIRES: the iterator is not the end iterator.
  const K& key() const { return leaf->key_at(position); }
  const V& value() const { return leaf->value_at(position); }

  // To the next entry, or to the end iterator after the last one.
  btree_iterator& operator++() {
    leaf->next(*this);
    return *this;
  }
  // To the entry before; the first entry of a tree has none, and the iterator then stays.
  btree_iterator& operator--() {
    leaf->prev(*this);
    return *this;
  }
};

template <class K, class V>
class btree_node {
 public:
  using key_type = K;
  using value_type = V;

  virtual ~btree_node() = default;

  // The value stored under `key`. Throws key_not_found<K> carrying the key when there is none.
  const V& lookup(const K& key) const {
    const V* found = find(key);
    if (found == nullptr) throw key_not_found<K>(key);
    return *found;
  }
  // The value stored under `key`, or null when there is none: for callers to whom a missing key
  // is an ordinary answer.
  virtual const V* find(const K& key) const = 0;
  // REQUIRES: index < count().
  virtual const K& key_at(size_t index) const = 0;
  virtual size_t count() const = 0;

  // Iteration (see btree_iterator): first and last position `it` at the first or last entry under
  // this node, extending its path; next and prev move it on, called on its leaf. Throw
  // database_corrupt for a nonleaf node without entries or an empty leaf below a nonleaf node.
  virtual void first(btree_iterator<K, V>& it) const = 0;
  virtual void last(btree_iterator<K, V>& it) const = 0;
  virtual void next(btree_iterator<K, V>& it) const = 0;
  virtual void prev(btree_iterator<K, V>& it) const = 0;

  // The index of the entry whose key equals `key`, else of the last entry with a smaller key,
  // else -1 (every key is larger, or there is none). Keys must ascend.
  int64_t search(const K& key) const {
    return search_keys(count(), key, [this](size_t i) -> const K& { return key_at(i); });
  }

 protected:
  // search over `n` keys that `key_of(i)` gives: a page that holds its entries searches them
  // directly, without a virtual call per step.
  template <class KeyOf>
  static int64_t search_keys(size_t n, const K& key, KeyOf key_of) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const K& at = key_of(mid);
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

  const V* find(const K& key) const override {
    const int64_t i = this->search(key);
    if (i < 0 || this->key_at(static_cast<size_t>(i)) != key) return nullptr;
    return &value_at(static_cast<size_t>(i));
  }

  void first(btree_iterator<K, V>& it) const override {
    check_not_empty_below(it);
    it.leaf = this;
    it.position = 0;
  }

  // In an empty tree (a root leaf without entries) the position is -1, so that one past it is 0.
  void last(btree_iterator<K, V>& it) const override {
    check_not_empty_below(it);
    it.leaf = this;
    it.position = this->count() - 1;
  }

  void next(btree_iterator<K, V>& it) const override {
    if (++it.position < this->count()) return;
    // Past the last entry of this leaf: on through the lowest ancestor with a further child. With
    // none, this was the last leaf, and the iterator is now the end iterator.
    for (const auto& [node, at] : it.path) {
      if (at + 1 < node->count()) {
        it.leaf = nullptr;
        it.path.back().first->next(it);
        return;
      }
    }
  }

  void prev(btree_iterator<K, V>& it) const override {
    if (it.position != 0) {
      --it.position;
      return;
    }
    for (const auto& [node, at] : it.path) {
      if (at != 0) {
        it.leaf = nullptr;
        it.path.back().first->prev(it);
        return;
      }
    }
  }

 private:
  // Only a root may be an empty leaf; below a nonleaf node one is a broken file.
  void check_not_empty_below(const btree_iterator<K, V>& it) const {
    if (this->count() == 0 && !it.path.empty()) throw database_corrupt("empty leaf below a nonleaf node");
  }
};

template <class K, class V>
class btree_node_nonleaf : public virtual btree_node<K, V> {
 public:
  // Child i, loaded on first use. REQUIRES: index < count().
  virtual btree_node<K, V>& child_at(size_t index) = 0;
  virtual const btree_node<K, V>& child_at(size_t index) const = 0;

  // A key below the first key of the node has no child to look in.
  const V* find(const K& key) const override {
    const int64_t i = this->search(key);
    if (i < 0) return nullptr;
    return child_at(static_cast<size_t>(i)).find(key);
  }

  void first(btree_iterator<K, V>& it) const override {
    check_not_empty();
    it.path.emplace_back(this, 0);
    child_at(0).first(it);
  }

  void last(btree_iterator<K, V>& it) const override {
    check_not_empty();
    const auto at = static_cast<uint32_t>(this->count() - 1);
    it.path.emplace_back(this, at);
    child_at(at).last(it);
  }

  // Called on the last node of the path: on to its next child, else up one level.
  void next(btree_iterator<K, V>& it) const override {
    const uint32_t at = it.path.back().second + 1;
    if (at < this->count()) {
      it.path.back().second = at;
      child_at(at).first(it);
      return;
    }
    if (it.path.size() < 2) return;
    it.path.pop_back();
    it.path.back().first->next(it);
  }

  void prev(btree_iterator<K, V>& it) const override {
    const uint32_t at = it.path.back().second;
    if (at != 0) {
      it.path.back().second = at - 1;
      child_at(at - 1).last(it);
      return;
    }
    if (it.path.size() < 2) return;
    it.path.pop_back();
    it.path.back().first->prev(it);
  }

 private:
  void check_not_empty() const {
    if (this->count() == 0) throw database_corrupt("nonleaf node without entries");
  }
};

// An iterator at the first entry of the tree under `root`, or, with at_end, the end iterator.
// In an empty tree the two are equal. The iterator keeps the tree alive.
template <class Node>
btree_iterator<typename Node::key_type, typename Node::value_type> make_btree_iterator(
    const boost::shared_ptr<Node>& root, bool at_end) {
  using K = typename Node::key_type;
  using V = typename Node::value_type;
  btree_iterator<K, V> it;
  it.root = boost::shared_ptr<const btree_node<K, V>>(root);
  if (root->count() == 0) return it;
  if (at_end) {
    root->last(it);
    ++it.position;
  } else {
    root->first(it);
  }
  return it;
}

// Selects the constructor that copies a page.
struct page_copy_t {};
inline constexpr page_copy_t page_copy{};

// The changes that an open save made in place to the pages of one tree, each with what puts it
// back: a save that fails returns the tree exactly to what it was, page by page, without a copy
// of the pages it changes. Pages made during the save (copies, split products) need no record: a
// failed save leaves them behind with the roots it returns to.
template <class K, class V>
class bt_change_log {
 public:
  using page_ptr = boost::shared_ptr<bt_page<K, V>>;

  // A new save: the pages made from now on are its own.
  void start() { ++generation_; }
  uint64_t generation() const { return generation_; }
  bool empty() const { return records_.empty(); }

  // Puts back every recorded change, the last first, and forgets them. With `written`, a commit
  // wrote the pages meanwhile: a page put back is then left modified, so that the next commit
  // writes it again; false when one of them could not take a new page id.
  bool undo(bool written) noexcept {
    bool all_marked = true;
    for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
      bt_page<K, V>& p = *r->page;
      if (r->what == kind::unmodified) {
        if (!written) p.restore_unmodified(r->page_id);
      } else if (p.get_level() == 0) {
        static_cast<bt_leaf_page<K, V>&>(p).put_back(*r);
      } else {
        static_cast<bt_nonleaf_page<K, V>&>(p).put_back(*r);
      }
      if (written && !mark_modified(p)) all_marked = false;
    }
    records_.clear();
    return all_marked;
  }
  // Forgets the records: the save is done. The room stays for the next one, unless a large save
  // took it.
  void clear() {
    records_.clear();
    constexpr size_t kept_room = 4096;
    if (records_.capacity() > kept_room) records_.shrink_to_fit();
  }

 private:
  static bool mark_modified(bt_page<K, V>& p) noexcept {
    try {
      p.mark_modified();
      return true;
    } catch (...) {
      return false;
    }
  }

  friend class bt_page<K, V>;
  friend class bt_leaf_page<K, V>;
  friend class bt_nonleaf_page<K, V>;

  enum class kind : uint8_t {
    unmodified,      // the page's first change: page_id is its id before
    value,           // leaf entry `index` had `value`
    inserted,        // entry `index` was inserted
    split_inserted,  // leaf entry `index` was inserted after the last entry (key, value) left
    erased,          // entry `index` (key, value / ref, child, shared) was erased
    child,           // nonleaf entry `index` was (key, ref, child, shared)
    popped,          // the last nonleaf entry (key, ref, child, shared) left
  };
  struct record {
    page_ptr page;
    kind what = kind::unmodified;
    size_t index = 0;
    uint64_t page_id = 0;
    K key{};
    V value{};
    page_ref ref{};
    page_ptr child;
    bool shared = false;
  };

  // Whether a change of `p` needs a record: it was there before the save.
  bool keeps(const bt_page<K, V>& p) const { return p.born_in_ != generation_; }
  // Room for `n` more records, taken before a change: recording it then cannot fail.
  void make_room(size_t n) {
    if (records_.capacity() - records_.size() < n)
      records_.reserve(std::max(records_.size() + n, 2 * records_.capacity()));
  }
  void add(record r) noexcept { records_.push_back(std::move(r)); }

  std::vector<record> records_;
  uint64_t generation_ = 0;
};

// A page of a node or block B-tree: leaf (level 0) or nonleaf.
//
// The changes (insert, modify, remove) are made through the root: each returns the page that now
// stands for this one, which the caller puts in place of its reference. A page changed in place
// takes a new page id on its first change and keeps its file offset; a copy or a new page has no
// place in the file until the commit gives it one. A change that fails leaves every page as it
// was: the path is read, and the key checked, before anything changes.
template <class K, class V>
class bt_page : public page, public virtual btree_node<K, V> {
 public:
  using page_ptr = boost::shared_ptr<bt_page<K, V>>;

  bt_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, uint16_t level, size_t max_entries)
      : page(db, ref), level_(level), max_entries_(max_entries) {}

  // 0 for a leaf; one more than its children for a nonleaf.
  uint16_t get_level() const { return level_; }
  // The most entries the page holds (fixed by the variant and the kind of page, not by the file).
  size_t get_max_entries() const { return max_entries_; }

  using change_log = bt_change_log<K, V>;

  // Stores `value` under `key`, replacing the value of a key already present. Returns the changed
  // page and, when it had to split, its new right sibling (else empty): a page that overflows
  // moves only its largest entry to the sibling, so ascending keys fill pages completely.
  //
  // With a `log`, the change belongs to an open save: the pages made are the save's own, and a
  // change of a page from before it is recorded in the log.
  std::pair<page_ptr, page_ptr> insert(const K& key, const V& value, change_log* log = nullptr) {
    load_path(key);
    make_room(log);
    return insert_loaded(key, value, log);
  }

  // As insert, for a key the tree must not hold yet: throws duplicate_key<K>, changing nothing,
  // when it does. One walk down both reads the pages on the way and finds out.
  std::pair<page_ptr, page_ptr> insert_new(const K& key, const V& value, change_log* log = nullptr) {
    if (load_path(key)) throw duplicate_key<K>(key);
    make_room(log);
    return insert_loaded(key, value, log);
  }

  // Replaces the value of `key`. Throws key_not_found<K> when there is none.
  page_ptr modify(const K& key, const V& value, change_log* log = nullptr) {
    this->lookup(key);
    make_room(log);
    return modify_loaded(key, value, log);
  }

  // Removes `key` and returns the changed page, or empty when no entry is left. A page left empty
  // is dropped by its parent; pages are never merged. Throws key_not_found<K> when there is none.
  page_ptr remove(const K& key, change_log* log = nullptr) {
    this->lookup(key);
    make_room(log);
    return remove_loaded(key, log);
  }

  // The tree under this page for another holder while changes made in place may still be put
  // back: the modified pages copied (the copies hold the unmodified pages below them, shared).
  virtual page_ptr copy_modified() = 0;

  // Marks the page as held by another version of the tree: it never changes again. Its children
  // count as shared as they are reached through it.
  void mark_shared() { shared_ = true; }
  bool is_shared() const { return shared_; }

 protected:
  friend class bt_nonleaf_page<K, V>;

  friend class bt_change_log<K, V>;

  // Reads every page on the way to `key`, the way to the leaf that an insert of it may go to
  // instead (see insert_target), and after every full page on those ways the pages that follow it
  // under the same parent, up to one with room (see bt_nonleaf_page::insert_loaded); answers
  // whether the leaf at the end of the way holds it.
  virtual bool load_path(const K& key) const = 0;
  // The first (last false) or the last child in memory; none for a leaf or a child not read.
  virtual const bt_page* loaded_edge_child(bool last) const = 0;
  // Takes the last entry of `giver`, the page before this one at the same level, as this page's
  // first entry (`giver` is not changed), and returns the changed page. REQUIRES: this page has
  // room.
  virtual page_ptr push_front_from(const bt_page& giver, change_log* log) = 0;
  // Drops the last entry and returns the changed page. REQUIRES: at least two entries.
  virtual page_ptr pop_back(change_log* log) = 0;
  bool is_full() const { return this->count() >= max_entries_; }

  // Whether `key` would follow every entry of the tree under `p` and the last leaf there is full,
  // as far as the pages in memory tell.
  static bool full_before(const bt_page* p, const K& key) {
    while (p != nullptr && p->get_level() > 0) p = p->loaded_edge_child(true);
    return p != nullptr && p->count() > 0 && p->count() >= p->get_max_entries() && p->key_at(p->count() - 1) < key;
  }
  // Whether the first leaf of the tree under `p` has room for an entry, as far as the pages in
  // memory tell.
  static bool room_first(const bt_page* p) {
    while (p != nullptr && p->get_level() > 0) p = p->loaded_edge_child(false);
    return p != nullptr && p->count() < p->get_max_entries();
  }
  // The changes, once the pages on the way are read (and, for modify and remove, the key is known
  // to be present).
  virtual std::pair<page_ptr, page_ptr> insert_loaded(const K& key, const V& value, change_log* log) = 0;
  virtual page_ptr modify_loaded(const K& key, const V& value, change_log* log) = 0;
  virtual page_ptr remove_loaded(const K& key, change_log* log) = 0;

  // The log that a change of this page is recorded in: `log` for a page from before its save,
  // none for a page the save made, or without a save.
  change_log* recording(change_log* log) const { return log != nullptr && log->keeps(*this) ? log : nullptr; }
  // Room in `log` for the records of one change made through this root, taken before anything
  // changes: recording them then cannot fail. A level records at most a page's first change and
  // its changed entry, of a split the entry that leaves and the one that comes, and for each page
  // that passes an entry on its first change, the entry it gives, the one it takes and its entry
  // in the parent.
  void make_room(change_log* log) const {
    if (log) log->make_room((5 * max_entries_ + 6) * (static_cast<size_t>(level_) + 1));
  }
  // Makes a page made by a change the save's own.
  static void made_by(bt_page& made, const change_log* log) {
    if (log) made.born_in_ = log->generation();
  }
  // mark_modified, recorded in `recording` (see recording) when it is the page's first change.
  void mark_changed(change_log* recording) {
    if (recording == nullptr || this->is_modified()) {
      this->mark_modified();
      return;
    }
    typename change_log::record r;
    r.page_id = this->get_page_id();
    this->mark_modified();
    r.page = self_page();
    recording->add(std::move(r));
  }
  virtual page_ptr self_page() = 0;

 private:
  uint16_t level_;
  size_t max_entries_;
  bool shared_ = false;
  // The generation of the save that made the page (bt_change_log); 0 when none did.
  uint64_t born_in_ = 0;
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
  using page_ptr = typename bt_page<K, V>::page_ptr;

  // A leaf as read from the file: keeps `ref` and is not modified.
  // REQUIRES: entries ascend by key and number at most max_entries.
  bt_leaf_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, std::vector<entry> entries,
               size_t max_entries)
      : bt_page<K, V>(db, ref, 0, max_entries), entries_(std::move(entries)) {}

  // A new leaf (a split product): no place in the file, a new page id, modified.
  bt_leaf_page(const boost::shared_ptr<db_context>& db, std::vector<entry> entries, size_t max_entries)
      : bt_page<K, V>(db, page_ref{}, 0, max_entries), entries_(std::move(entries)) {
    this->mark_modified();
  }

  // A copy of `source` to change in its place: the same entries and maximum, no place in the
  // file, a new page id, modified.
  bt_leaf_page(page_copy_t, const bt_leaf_page& source)
      : bt_page<K, V>(source.get_db(), page_ref{}, 0, source.get_max_entries()), entries_(source.entries_) {
    this->mark_modified();
  }

  const K& key_at(size_t index) const override { return entries_[index].first; }
  const V& value_at(size_t index) const override { return entries_[index].second; }
  size_t count() const override { return entries_.size(); }

  // The lookups of the node and block B-trees come here for every block and node a save
  // records: the entries are searched directly.
  const V* find(const K& key) const override {
    const int64_t i = search_entries(key);
    if (i < 0 || entries_[static_cast<size_t>(i)].first != key) return nullptr;
    return &entries_[static_cast<size_t>(i)].second;
  }

  page_ptr copy_modified() override { return this->is_modified() ? page_ptr(copy(nullptr)) : self(); }

 protected:
  using change_log = bt_change_log<K, V>;
  using record = typename change_log::record;
  using kind = typename change_log::kind;
  friend class bt_change_log<K, V>;

  bool load_path(const K& key) const override { return find(key) != nullptr; }
  const bt_page<K, V>* loaded_edge_child(bool) const override { return nullptr; }

  std::pair<page_ptr, page_ptr> insert_loaded(const K& key, const V& value, change_log* log) override {
    if (this->is_shared()) return copy(log)->insert_loaded(key, value, log);
    const int64_t found = search_entries(key);
    change_log* const recording = this->recording(log);
    if (found >= 0 && entries_[static_cast<size_t>(found)].first == key) {
      const auto at = static_cast<size_t>(found);
      this->mark_changed(recording);
      if (recording) recording->add(leaf_record(kind::value, at, entries_[at]));
      entries_[at].second = value;
      return {self(), {}};
    }
    const auto at = static_cast<size_t>(found + 1);
    page_ptr sibling;
    if (entries_.size() >= this->get_max_entries()) {
      // Full: the largest entry, the new one included, goes to a new right sibling.
      const entry moved = at == entries_.size() ? entry{key, value} : entries_.back();
      sibling = boost::make_shared<bt_leaf_page>(this->get_db(), std::vector<entry>{moved}, this->get_max_entries());
      this->made_by(*sibling, log);
    }
    this->mark_changed(recording);
    if (sibling && at == entries_.size()) return {self(), sibling};
    if (sibling) {
      // Room is left for the new entry: the insert below cannot fail.
      const entry left = entries_.back();
      entries_.pop_back();
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), entry{key, value});
      if (recording) recording->add(leaf_record(kind::split_inserted, at, left));
      return {self(), sibling};
    }
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), entry{key, value});
    if (recording) recording->add(leaf_record(kind::inserted, at, {}));
    return {self(), sibling};
  }

  page_ptr modify_loaded(const K& key, const V& value, change_log* log) override {
    if (this->is_shared()) return copy(log)->modify_loaded(key, value, log);
    const size_t at = index_of(key);
    change_log* const recording = this->recording(log);
    this->mark_changed(recording);
    if (recording) recording->add(leaf_record(kind::value, at, entries_[at]));
    entries_[at].second = value;
    return self();
  }

  page_ptr push_front_from(const bt_page<K, V>& giver, change_log* log) override {
    if (this->is_shared()) return copy(log)->push_front_from(giver, log);
    const entry taken = static_cast<const bt_leaf_page&>(giver).entries_.back();
    change_log* const recording = this->recording(log);
    this->mark_changed(recording);
    entries_.insert(entries_.begin(), taken);
    if (recording) recording->add(leaf_record(kind::inserted, 0, {}));
    return self();
  }

  page_ptr pop_back(change_log* log) override {
    if (this->is_shared()) return copy(log)->pop_back(log);
    change_log* const recording = this->recording(log);
    this->mark_changed(recording);
    const size_t last = entries_.size() - 1;
    if (recording) recording->add(leaf_record(kind::erased, last, entries_[last]));
    entries_.pop_back();
    return self();
  }

  page_ptr remove_loaded(const K& key, change_log* log) override {
    if (this->is_shared()) return copy(log)->remove_loaded(key, log);
    const size_t at = index_of(key);
    change_log* const recording = this->recording(log);
    this->mark_changed(recording);
    if (recording) recording->add(leaf_record(kind::erased, at, entries_[at]));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    if (entries_.empty()) return {};
    return self();
  }

  page_ptr self_page() override { return self(); }

 private:
  page_ptr self() { return this->shared_from_this(); }
  boost::shared_ptr<bt_leaf_page> copy(const change_log* log) const {
    boost::shared_ptr<bt_leaf_page> made = boost::make_shared<bt_leaf_page>(page_copy, *this);
    this->made_by(*made, log);
    return made;
  }

  record leaf_record(kind what, size_t index, const entry& before) {
    record r;
    r.page = self();
    r.what = what;
    r.index = index;
    r.key = before.first;
    r.value = before.second;
    return r;
  }

  // Undoes a recorded change. The entries never lose room, so putting one back cannot fail.
  void put_back(const record& r) noexcept {
    const auto at = entries_.begin() + static_cast<std::ptrdiff_t>(r.index);
    switch (r.what) {
      case kind::value:
        entries_[r.index].second = r.value;
        break;
      case kind::inserted:
        entries_.erase(at);
        break;
      case kind::split_inserted:
        entries_.erase(at);
        entries_.emplace_back(r.key, r.value);
        break;
      case kind::erased:
        entries_.insert(at, entry{r.key, r.value});
        break;
      default:
        break;
    }
  }

  int64_t search_entries(const K& key) const {
    return this->search_keys(entries_.size(), key, [this](size_t i) -> const K& { return entries_[i].first; });
  }

  size_t index_of(const K& key) const {
    const int64_t found = search_entries(key);
    if (found < 0 || entries_[static_cast<size_t>(found)].first != key) throw key_not_found<K>(key);
    return static_cast<size_t>(found);
  }

  std::vector<entry> entries_;
};

template <class K, class V>
class bt_nonleaf_page : public bt_page<K, V>,
                        public btree_node_nonleaf<K, V>,
                        public boost::enable_shared_from_this<bt_nonleaf_page<K, V>> {
 public:
  // An entry: the first key of the child's subtree and where the child page is.
  using entry = std::pair<K, page_ref>;
  using page_ptr = typename bt_page<K, V>::page_ptr;

  // A nonleaf page as read from the file: keeps `ref`, is not modified, and has no child loaded.
  // REQUIRES: level > 0; entries ascend by key and number at most max_entries.
  bt_nonleaf_page(const boost::shared_ptr<db_context>& db, const page_ref& ref, uint16_t level,
                  std::vector<entry> entries, size_t max_entries)
      : bt_page<K, V>(db, ref, level, max_entries),
        entries_(std::move(entries)),
        children_(entries_.size()),
        child_shared_(entries_.size(), false) {}

  // A new nonleaf page over `children` (a split product, or a root over split pages): no place in
  // the file, a new page id, modified. REQUIRES: one child per entry, each one level below.
  bt_nonleaf_page(const boost::shared_ptr<db_context>& db, uint16_t level, std::vector<entry> entries,
                  std::vector<page_ptr> children, size_t max_entries)
      : bt_page<K, V>(db, page_ref{}, level, max_entries),
        entries_(std::move(entries)),
        children_(std::move(children)),
        child_shared_(entries_.size(), false) {
    this->mark_modified();
  }

  // A copy of `source` to change in its place: the same entries, the same children (loaded or
  // not), which both pages now hold and so count as shared; no place in the file, a new page id,
  // modified.
  bt_nonleaf_page(page_copy_t, const bt_nonleaf_page& source)
      : bt_page<K, V>(source.get_db(), page_ref{}, source.get_level(), source.get_max_entries()),
        entries_(source.entries_),
        children_(source.children_),
        child_shared_(entries_.size(), true) {
    this->mark_modified();
  }

  const K& key_at(size_t index) const override { return entries_[index].first; }
  size_t count() const override { return entries_.size(); }

  // A key below the first key of the page has no child to look in.
  const V* find(const K& key) const override {
    const int64_t i = search_entries(key);
    if (i < 0) return nullptr;
    return get_child_page(static_cast<size_t>(i))->find(key);
  }

  // Where child i lies. REQUIRES: index < count().
  const page_ref& get_child_ref(size_t index) const { return entries_[index].second; }

  // Gives entry i the page id and file offset of its child, keeping its key: the commit does once
  // it has given the child its place. REQUIRES: index < count().
  void set_child_ref(size_t index, const page_ref& ref) { entries_[index].second = ref; }

  btree_node<K, V>& child_at(size_t index) override { return *get_child_page(index); }
  const btree_node<K, V>& child_at(size_t index) const override { return *get_child_page(index); }

  // Child i, read on first use and then kept. A child must be exactly one level below this
  // page: anything else (a page that names itself or an ancestor among them) is refused with
  // unexpected_page, so no walk over a malformed file goes round in a circle. A failed read
  // leaves the child unloaded. A child that another page also holds is marked shared as it is
  // handed out. The reference lasts until this page's children change. REQUIRES: index < count().
  const boost::shared_ptr<bt_page<K, V>>& get_child_page(size_t index) const {
    boost::shared_ptr<bt_page<K, V>>& child = children_[index];
    if (!child) {
      boost::shared_ptr<bt_page<K, V>> loaded = read_bt_page<K, V>(*this->get_db(), entries_[index].second);
      if (loaded->get_level() + 1 != this->get_level()) throw unexpected_page("child page level mismatch");
      child = std::move(loaded);
    }
    if (this->is_shared() || child_shared_[index]) child->mark_shared();
    return child;
  }

  // Child i when it is in memory, else empty; reads nothing. REQUIRES: index < count().
  boost::shared_ptr<bt_page<K, V>> get_loaded_child(size_t index) const { return children_[index]; }

  // Lets go of the children that are as the file has them (not modified, at the place this page
  // names), so that the pages a long run of changes has written do not all stay in memory; they
  // are read again on use. Pages changed since they were written stay, with the way to them.
  // The caller makes sure that no iterator walks the tree meanwhile.
  void drop_written_children() {
    for (size_t i = 0; i < children_.size(); ++i) {
      const boost::shared_ptr<bt_page<K, V>>& child = children_[i];
      if (!child) continue;
      if (!child->is_modified() && child->get_address() != 0 && child->get_page_ref() == entries_[i].second) {
        children_[i].reset();
      } else if (child->get_level() > 0) {
        static_cast<bt_nonleaf_page&>(*child).drop_written_children();
      }
    }
  }

  page_ptr copy_modified() override {
    if (!this->is_modified()) return self();
    const boost::shared_ptr<bt_nonleaf_page> made = copy(nullptr);
    for (size_t i = 0; i < made->children_.size(); ++i) {
      const page_ptr child = made->children_[i];
      if (!child || !child->is_modified()) continue;
      made->children_[i] = child->copy_modified();
      made->entries_[i].second = made->children_[i]->get_page_ref();
      made->child_shared_[i] = false;
    }
    return made;
  }

 protected:
  using change_log = bt_change_log<K, V>;
  using record = typename change_log::record;
  using kind = typename change_log::kind;
  friend class bt_change_log<K, V>;

  bool load_path(const K& key) const override {
    if (count() == 0) return false;
    const size_t at = child_index(key);
    const page_ptr& child = get_child_page(at);
    if (child->load_path(key)) return true;
    if (at + 1 < count()) {
      // Below every key of the next child, the key's way there leads to its first leaf.
      if (this->full_before(child.get(), key)) return get_child_page(at + 1)->load_path(key);
      for (size_t next = at + 1; next < count() && get_child_page(next - 1)->is_full(); ++next) get_child_page(next);
    }
    return false;
  }
  const bt_page<K, V>* loaded_edge_child(bool last) const override {
    if (children_.empty()) return nullptr;
    return (last ? children_.back() : children_.front()).get();
  }

  std::pair<page_ptr, page_ptr> insert_loaded(const K& key, const V& value, change_log* log) override {
    if (this->is_shared()) return copy(log)->insert_loaded(key, value, log);
    if (count() == 0) throw database_corrupt("nonleaf node without entries");
    const size_t at = insert_target(key);
    // Held by children_[at] until set_child below replaces it.
    const page_ptr& child = get_child_page(at);
    this->mark_changed(this->recording(log));
    const auto [changed, split] = child->insert_loaded(key, value, log);
    change_log* const recording = this->recording(log);
    set_child(at, changed, recording);
    if (!split) return {self(), {}};
    const size_t after = at + 1;
    // The entry that the child could not keep moves on to the next child, each full child
    // between passing its last entry on, up to the first with room: a key that arrives late (a
    // block id taken long before the block enters the tree) then leaves no page of one entry
    // behind among full ones. Only when no child after it has room does a page of its own follow.
    size_t room = after;
    while (room < entries_.size() && children_[room] && children_[room]->is_full()) ++room;
    if (room < entries_.size() && children_[room]) {
      for (size_t j = room; j > after; --j) {
        const page_ptr giver = get_child_page(j - 1);
        set_child(j, get_child_page(j)->push_front_from(*giver, log), recording);
        set_child(j - 1, giver->pop_back(log), recording);
      }
      set_child(after, get_child_page(after)->push_front_from(*split, log), recording);
      return {self(), {}};
    }
    const entry added{split->key_at(0), split->get_page_ref()};
    if (entries_.size() < this->get_max_entries()) {
      insert_child(after, added, split, false);
      if (recording) recording->add(child_record(kind::inserted, after));
      return {self(), {}};
    }
    // Full: the largest entry, with its child, goes to a new right sibling.
    boost::shared_ptr<bt_nonleaf_page> sibling;
    const uint16_t level = this->get_level();
    const size_t max = this->get_max_entries();
    if (after == entries_.size()) {
      sibling = boost::make_shared<bt_nonleaf_page>(this->get_db(), level, std::vector<entry>{added},
                                                    std::vector<page_ptr>{split}, max);
    } else {
      sibling = boost::make_shared<bt_nonleaf_page>(this->get_db(), level, std::vector<entry>{entries_.back()},
                                                    std::vector<page_ptr>{children_.back()}, max);
      sibling->child_shared_[0] = child_shared_.back();
      if (recording) recording->add(child_record(kind::popped, entries_.size() - 1));
      entries_.pop_back();
      children_.pop_back();
      child_shared_.pop_back();
      // Room is left for the new entry: the insert cannot fail.
      insert_child(after, added, split, false);
      if (recording) recording->add(child_record(kind::inserted, after));
    }
    this->made_by(*sibling, log);
    return {self(), sibling};
  }

  page_ptr push_front_from(const bt_page<K, V>& giver, change_log* log) override {
    if (this->is_shared()) return copy(log)->push_front_from(giver, log);
    const auto& source = static_cast<const bt_nonleaf_page&>(giver);
    const entry taken = source.entries_.back();
    const page_ptr child = source.children_.back();
    // The child is held by the giver until it lets go of it.
    const bool shared = source.child_shared_.back() || source.is_shared();
    change_log* const recording = this->recording(log);
    this->mark_changed(recording);
    insert_child(0, taken, child, shared);
    if (recording) recording->add(child_record(kind::inserted, 0));
    return self();
  }

  page_ptr pop_back(change_log* log) override {
    if (this->is_shared()) return copy(log)->pop_back(log);
    change_log* const recording = this->recording(log);
    this->mark_changed(recording);
    if (recording) recording->add(child_record(kind::popped, entries_.size() - 1));
    entries_.pop_back();
    children_.pop_back();
    child_shared_.pop_back();
    return self();
  }

  page_ptr modify_loaded(const K& key, const V& value, change_log* log) override {
    if (this->is_shared()) return copy(log)->modify_loaded(key, value, log);
    const size_t at = existing_child_index(key);
    const page_ptr child = get_child_page(at);
    this->mark_changed(this->recording(log));
    const page_ptr changed = child->modify_loaded(key, value, log);
    set_child(at, changed, this->recording(log));
    return self();
  }

  page_ptr remove_loaded(const K& key, change_log* log) override {
    if (this->is_shared()) return copy(log)->remove_loaded(key, log);
    const size_t at = existing_child_index(key);
    const page_ptr child = get_child_page(at);
    this->mark_changed(this->recording(log));
    const page_ptr changed = child->remove_loaded(key, log);
    change_log* const recording = this->recording(log);
    if (changed) {
      set_child(at, changed, recording);
      return self();
    }
    if (recording) recording->add(child_record(kind::erased, at));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(at));
    child_shared_.erase(child_shared_.begin() + static_cast<std::ptrdiff_t>(at));
    if (entries_.empty()) return {};
    return self();
  }

  page_ptr self_page() override { return self(); }

 private:
  page_ptr self() { return this->shared_from_this(); }
  boost::shared_ptr<bt_nonleaf_page> copy(const change_log* log) const {
    boost::shared_ptr<bt_nonleaf_page> made = boost::make_shared<bt_nonleaf_page>(page_copy, *this);
    this->made_by(*made, log);
    return made;
  }

  // The record of a change of entry `index`, with the entry as it is now.
  record child_record(kind what, size_t index) {
    record r;
    r.page = self();
    r.what = what;
    r.index = index;
    if (what != kind::inserted) {
      r.key = entries_[index].first;
      r.ref = entries_[index].second;
      r.child = children_[index];
      r.shared = child_shared_[index];
    }
    return r;
  }

  // Undoes a recorded change. The entries never lose room, so putting one back cannot fail.
  void put_back(const record& r) noexcept {
    const auto at = static_cast<std::ptrdiff_t>(r.index);
    switch (r.what) {
      case kind::child:
        entries_[r.index] = entry{r.key, r.ref};
        children_[r.index] = r.child;
        child_shared_[r.index] = r.shared;
        break;
      case kind::inserted:
        entries_.erase(entries_.begin() + at);
        children_.erase(children_.begin() + at);
        child_shared_.erase(child_shared_.begin() + at);
        break;
      case kind::erased:
        insert_child(r.index, entry{r.key, r.ref}, r.child, r.shared);
        break;
      case kind::popped:
        entries_.emplace_back(r.key, r.ref);
        children_.push_back(r.child);
        child_shared_.push_back(r.shared);
        break;
      default:
        break;
    }
  }

  int64_t search_entries(const K& key) const {
    return this->search_keys(entries_.size(), key, [this](size_t i) -> const K& { return entries_[i].first; });
  }

  // The child whose subtree takes `key`: a key below the first key goes to the first child.
  size_t child_index(const K& key) const {
    const int64_t found = search_entries(key);
    return found < 0 ? 0 : static_cast<size_t>(found);
  }

  // The child that an insert of `key` goes to. A key that would follow every entry under a child
  // whose last leaf is full goes to the start of the next child instead when that child's first
  // leaf has room, rather than into a leaf of its own between the two: keys that arrive almost in
  // order (a block id taken before its neighbour's and entered after it) then fill the pages they
  // pass, as keys in order do. The key is below every key of the next child, so it stays in order
  // there. load_path has read the pages this looks at.
  size_t insert_target(const K& key) const {
    const size_t at = child_index(key);
    if (at + 1 < count() && this->full_before(children_[at].get(), key) && this->room_first(children_[at + 1].get()))
      return at + 1;
    return at;
  }

  size_t existing_child_index(const K& key) const {
    const int64_t found = search_entries(key);
    if (found < 0) throw key_not_found<K>(key);
    return static_cast<size_t>(found);
  }

  // Entry i from its changed child, which belongs to this page alone; recorded in `recording`
  // when that changes the entry (a child changed in place keeps its key and place mostly).
  void set_child(size_t index, const page_ptr& child, change_log* recording) {
    const entry now{child->key_at(0), child->get_page_ref()};
    if (entries_[index].first == now.first && entries_[index].second == now.second && children_[index] == child &&
        !child_shared_[index])
      return;
    if (recording) recording->add(child_record(kind::child, index));
    entries_[index] = now;
    children_[index] = child;
    child_shared_[index] = false;
  }

  void insert_child(size_t index, const entry& added, const page_ptr& child, bool shared) {
    const auto at = static_cast<std::ptrdiff_t>(index);
    entries_.insert(entries_.begin() + at, added);
    children_.insert(children_.begin() + at, child);
    child_shared_.insert(child_shared_.begin() + at, shared);
  }

  std::vector<entry> entries_;
  mutable std::vector<boost::shared_ptr<bt_page<K, V>>> children_;
  // Per entry: the child is also held by another page (this page is a copy), so it is handed out
  // marked shared.
  std::vector<bool> child_shared_;
};

}  // namespace pstcore
