// The B-tree-on-heap: a sorted map from fixed-size keys to fixed-size values, kept in items of a
// heap-on-node (bth_format.h gives the layout). Property contexts key their entries by property
// id; table contexts key their row index by row id.
//
// Nodes are read from the heap on first use and kept by their parent. The tree changes in place
// through its root: insert, modify and remove write every node they change back into the heap at
// once, and the header when the root moves; the owner saves the heap's node afterwards. An owner
// that writes many entries in a row may insert_deferred instead: a root leaf with room for the
// entry then changes in memory only, and its item is rewritten once, by store_pending or by the
// next change that stores the node. A node
// that overflows its largest item splits: when the new entry is its last one, only that entry
// moves to a new right sibling, so that ascending keys fill nodes completely; otherwise the upper
// half moves. Either way every key stays in sort order under the separator that leads to it.
//
// A tree is used by one thread at a time; it takes no locks of its own.
#pragma once

#include <algorithm>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pst/ltp/bth_format.h"
#include "pst/ltp/heap.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

// How keys and values are laid out in a record.
template <class T>
struct bth_codec;
template <>
struct bth_codec<unsigned short> {
  static constexpr size_t size = 2;
  static unsigned short load(const uint8_t* at) { return static_cast<unsigned short>(disk::load(at, {0, 2})); }
  static void store(uint8_t* at, unsigned short value) { disk::store(at, {0, 2}, value); }
};
template <>
struct bth_codec<unsigned int> {
  static constexpr size_t size = 4;
  static unsigned int load(const uint8_t* at) { return static_cast<unsigned int>(disk::load(at, {0, 4})); }
  static void store(uint8_t* at, unsigned int value) { disk::store(at, {0, 4}, value); }
};
template <>
struct bth_codec<disk::prop_entry> {
  static constexpr size_t size = disk::prop_entry_size;
  static disk::prop_entry load(const uint8_t* at) {
    return {static_cast<uint16_t>(disk::load(at, disk::prop_entry_wPropType)),
            static_cast<uint32_t>(disk::load(at, disk::prop_entry_dwValueHnid))};
  }
  static void store(uint8_t* at, const disk::prop_entry& value) {
    disk::store(at, disk::prop_entry_wPropType, value.type);
    disk::store(at, disk::prop_entry_dwValueHnid, value.id);
  }
};

template <class K, class V>
class bth_leaf_node;
template <class K, class V>
class bth_nonleaf_node;

template <class K, class V>
class bth_node : public virtual btree_node<K, V>, private boost::noncopyable {
 public:
  using node_ptr = boost::shared_ptr<bth_node<K, V>>;

  static constexpr size_t key_size = bth_codec<K>::size;
  static constexpr size_t value_size = bth_codec<V>::size;
  static constexpr size_t leaf_record_size = key_size + value_size;
  static constexpr size_t nonleaf_record_size = key_size + disk::bth_child_id_size;
  // The most records a node holds: as many as the largest heap item takes.
  static constexpr size_t leaf_max_records = disk::bth_max_records(leaf_record_size);
  static constexpr size_t nonleaf_max_records = disk::bth_max_records(nonleaf_record_size);

  // The heap item of the node; 0 for a leaf without entries.
  heap_id get_id() const { return id_; }
  // 0 for a leaf, one more than its children for an intermediate node.
  uint16_t get_level() const { return level_; }
  // The item that holds the BTHHEADER.
  heap_id get_header_hid() const { return header_; }
  const boost::shared_ptr<heap_impl>& get_heap() const { return heap_; }

  // Stores `value` under `key`, replacing the value of a key already present, and returns the
  // root of the tree afterwards (this node or a new root one level higher), which the caller
  // keeps in place of this one. REQUIRES: this node is the root.
  node_ptr insert(const K& key, const V& value) {
    const node_ptr sibling = insert_entry(key, value, true);
    if (!sibling) return self();
    const auto root = boost::make_shared<bth_nonleaf_node<K, V>>(
        heap_, header_, static_cast<uint16_t>(level_ + 1),
        std::vector<std::pair<K, heap_id>>{{this->key_at(0), id_}, {sibling->key_at(0), sibling->get_id()}},
        std::vector<node_ptr>{self(), sibling});
    root->store_records(root->pack(), false);
    write_header(root->get_id(), root->get_level());
    return root;
  }

  // Like insert, except that a root leaf with room for the entry keeps the change in memory: the
  // tree read through this root sees it at once, its item in the heap only after store_pending.
  // REQUIRES: this node is the root.
  node_ptr insert_deferred(const K& key, const V& value) {
    if (insert_in_memory(key, value)) return self();
    return insert(key, value);
  }

  // Writes the entries a root leaf keeps in memory into its item (the header too when the item
  // moves), so that the heap holds the whole tree. Nothing to do for any other node.
  // REQUIRES: this node is the root.
  virtual void store_pending() {}

  // Replaces the value of `key` in place; no node moves. Throws key_not_found<K> when an
  // intermediate node has no child for the key and std::invalid_argument "invalid key" when the
  // leaf lacks it.
  virtual void modify(const K& key, const V& value) = 0;

  // Removes `key` and returns the root of the tree afterwards: this node, or an empty leaf when
  // the tree lost its last key (the header then records an empty tree). A node left without
  // entries is dropped by its parent. Throws as modify does, changing nothing.
  // REQUIRES: this node is the root.
  node_ptr remove(const K& key) {
    if (!remove_entry(key, true)) return self();
    return boost::make_shared<bth_leaf_node<K, V>>(heap_, header_, heap_id{0});
  }

 protected:
  friend class bth_leaf_node<K, V>;
  friend class bth_nonleaf_node<K, V>;

  bth_node(const boost::shared_ptr<heap_impl>& heap, heap_id header, heap_id id, uint16_t level)
      : heap_(heap), header_(header), id_(id), level_(level) {}

  virtual node_ptr self() = 0;

  // Adds or replaces the entry in memory only, when this is a leaf with room for it; false
  // (nothing changed) otherwise.
  virtual bool insert_in_memory(const K& /*key*/, const V& /*value*/) { return false; }

  // Adds or replaces the entry and writes the node back; returns a new right sibling, already
  // stored, when the node split, else empty. With `is_root`, a node whose item moves records its
  // new HID in the header; any other node's parent records it.
  virtual node_ptr insert_entry(const K& key, const V& value, bool is_root) = 0;
  // Removes the entry and writes the node back; true when the node lost its last entry and its
  // item was freed. With `is_root`, an emptied node leaves the header recording an empty tree.
  virtual bool remove_entry(const K& key, bool is_root) = 0;

  // Writes `records` (packed) into the node's item, re-allocated to their size (freed when
  // there are none). A root whose item moved records the new HID in the header.
  void store_records(const std::vector<uint8_t>& records, bool is_root) {
    const heap_id moved = id_ == 0 ? heap_->allocate_item(records) : heap_->re_allocate_item(id_, records);
    const bool changed = moved != id_;
    id_ = moved;
    if (is_root && changed) write_header(id_, level_);
    pending_ = false;
  }

  void write_header(heap_id root, uint16_t levels) {
    std::vector<uint8_t> header(disk::bth_header_size);
    heap_->read(header, header_, 0);
    disk::store(header.data(), disk::bth_bIdxLevels, root == 0 ? 0 : levels);
    disk::store(header.data(), disk::bth_hidRoot, root);
    heap_->write(header, header_, 0);
  }

  // Where a node of `count` records, one past its maximum, splits: when the newest record is the
  // last, only it moves to the new sibling; otherwise the upper half does.
  static size_t split_point(size_t count, size_t inserted_at) {
    return inserted_at + 1 == count ? count - 1 : count / 2;
  }

  boost::shared_ptr<heap_impl> heap_;
  heap_id header_;
  heap_id id_;
  uint16_t level_;
  bool pending_ = false;  // entries kept in memory that the item does not hold yet
};

template <class K, class V>
class bth_leaf_node : public bth_node<K, V>,
                      public btree_node_leaf<K, V>,
                      public boost::enable_shared_from_this<bth_leaf_node<K, V>> {
 public:
  using entry = std::pair<K, V>;
  using node_ptr = typename bth_node<K, V>::node_ptr;
  using base = bth_node<K, V>;

  // The leaf stored in item `id`, read at once; nothing is read for id 0, an empty leaf. Records
  // are cut from the item in order; a trailing part shorter than a record is ignored.
  bth_leaf_node(const boost::shared_ptr<heap_impl>& heap, heap_id header, heap_id id) : base(heap, header, id, 0) {
    if (id == 0) return;
    const std::vector<uint8_t> bytes = heap->read_item(id);
    for (size_t at = 0; at + base::leaf_record_size <= bytes.size(); at += base::leaf_record_size) {
      entries_.emplace_back(bth_codec<K>::load(&bytes[at]), bth_codec<V>::load(&bytes[at + base::key_size]));
    }
  }

  // A new leaf holding `entries`, not yet stored.
  bth_leaf_node(const boost::shared_ptr<heap_impl>& heap, heap_id header, std::vector<entry> entries)
      : base(heap, header, 0, 0), entries_(std::move(entries)) {}

  const K& key_at(size_t index) const override { return entries_[index].first; }
  const V& value_at(size_t index) const override { return entries_[index].second; }
  size_t count() const override { return entries_.size(); }
  // The value at a position. REQUIRES: index < count().
  const V& get_value(size_t index) const { return entries_[index].second; }

  void modify(const K& key, const V& value) override {
    const size_t at = position_of(key);
    if (this->pending_) {
      entries_[at].second = value;
      return;
    }
    std::vector<uint8_t> record(base::leaf_record_size);
    pack_entry(record.data(), entry{key, value});
    this->heap_->write(record, this->id_, at * base::leaf_record_size);
    entries_[at].second = value;
  }

  // Every lookup in a property bag and in a table's row index comes here: the entries are
  // searched directly, without a virtual call per step.
  const V* find(const K& key) const override {
    const int64_t i = search_entries(key);
    if (i < 0 || entries_[static_cast<size_t>(i)].first != key) return nullptr;
    return &entries_[static_cast<size_t>(i)].second;
  }

  // The records, packed as the leaf's item holds them.
  std::vector<uint8_t> pack() const { return pack_from(0); }

 protected:
  node_ptr self() override { return this->shared_from_this(); }

  bool insert_in_memory(const K& key, const V& value) override {
    const int64_t found = search_entries(key);
    const bool present = found >= 0 && entries_[static_cast<size_t>(found)].first == key;
    if (!present && entries_.size() >= base::leaf_max_records) return false;
    put(key, value, found);
    this->pending_ = true;
    return true;
  }

  void store_pending() override {
    if (this->pending_) this->store_records(pack(), true);
  }

  node_ptr insert_entry(const K& key, const V& value, bool is_root) override {
    const size_t at = put(key, value, search_entries(key));
    boost::shared_ptr<bth_leaf_node> sibling;
    if (entries_.size() > base::leaf_max_records) {
      const auto split = static_cast<std::ptrdiff_t>(base::split_point(entries_.size(), at));
      sibling = boost::make_shared<bth_leaf_node>(this->heap_, this->header_,
                                                  std::vector<entry>(entries_.begin() + split, entries_.end()));
      entries_.erase(entries_.begin() + split, entries_.end());
      sibling->store_records(sibling->pack(), false);
    }
    if (!sibling && this->id_ != 0 && !this->pending_) {
      // The records before the new one are as the item holds them: it grows by one record and
      // takes those from the new one on, rather than all of them again (a table's row index
      // takes one entry a message, mostly at its end).
      store_records_from(at, is_root);
      return sibling;
    }
    this->store_records(pack(), is_root);
    return sibling;
  }

  bool remove_entry(const K& key, bool is_root) override {
    const size_t at = position_of(key);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    this->store_records(pack(), false);
    if (this->id_ != 0) return false;
    if (is_root) this->write_header(0, 0);
    return true;
  }

 private:
  // Replaces the value of `key` or inserts the entry in order, `found` being search(key);
  // returns its position.
  size_t put(const K& key, const V& value, int64_t found) {
    if (found >= 0 && entries_[static_cast<size_t>(found)].first == key) {
      entries_[static_cast<size_t>(found)].second = value;
      return static_cast<size_t>(found);
    }
    const auto at = static_cast<size_t>(found + 1);
    // A bag is mostly written entry by entry: room for a message's properties comes at once.
    constexpr size_t first_room = 64;
    if (entries_.size() == entries_.capacity()) entries_.reserve(std::max(first_room, 2 * entries_.size()));
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), entry{key, value});
    return at;
  }

  static void pack_entry(uint8_t* at, const entry& e) {
    bth_codec<K>::store(at, e.first);
    bth_codec<V>::store(at + base::key_size, e.second);
  }

  // The records from `first` on, packed as the leaf's item holds them.
  std::vector<uint8_t> pack_from(size_t first) const {
    std::vector<uint8_t> bytes((entries_.size() - first) * base::leaf_record_size);
    for (size_t i = first; i < entries_.size(); ++i)
      pack_entry(&bytes[(i - first) * base::leaf_record_size], entries_[i]);
    return bytes;
  }

  // Re-allocates the item to the size of every record and writes those from `first` on; the
  // heap keeps the bytes before them, where the item stays and where it moves to. A root whose
  // item moved records the new HID in the header. REQUIRES: the item exists and holds every
  // record before `first`; first < count().
  void store_records_from(size_t first, bool is_root) {
    const heap_id moved = this->heap_->re_allocate(this->id_, entries_.size() * base::leaf_record_size);
    const bool changed = moved != this->id_;
    this->id_ = moved;
    this->heap_->write(pack_from(first), this->id_, first * base::leaf_record_size);
    if (is_root && changed) this->write_header(this->id_, this->level_);
  }

  int64_t search_entries(const K& key) const {
    return this->search_keys(entries_.size(), key, [this](size_t i) -> const K& { return entries_[i].first; });
  }

  size_t position_of(const K& key) const {
    const int64_t found = search_entries(key);
    if (found < 0 || entries_[static_cast<size_t>(found)].first != key) throw std::invalid_argument("invalid key");
    return static_cast<size_t>(found);
  }

  std::vector<entry> entries_;
};

template <class K, class V>
class bth_nonleaf_node : public bth_node<K, V>,
                         public btree_node_nonleaf<K, V>,
                         public boost::enable_shared_from_this<bth_nonleaf_node<K, V>> {
 public:
  // An entry: a key no larger than any key under the child, and the child's item.
  using entry = std::pair<K, heap_id>;
  using node_ptr = typename bth_node<K, V>::node_ptr;
  using base = bth_node<K, V>;

  // The intermediate node of `level` stored in item `id`, read at once; no child is read yet.
  // REQUIRES: level > 0.
  bth_nonleaf_node(const boost::shared_ptr<heap_impl>& heap, heap_id header, heap_id id, uint16_t level)
      : base(heap, header, id, level) {
    if (id != 0) {
      const std::vector<uint8_t> bytes = heap->read_item(id);
      for (size_t at = 0; at + base::nonleaf_record_size <= bytes.size(); at += base::nonleaf_record_size) {
        entries_.emplace_back(bth_codec<K>::load(&bytes[at]), bth_codec<heap_id>::load(&bytes[at + base::key_size]));
      }
    }
    children_.resize(entries_.size());
  }

  // A new intermediate node over `children`, one per entry, not yet stored.
  bth_nonleaf_node(const boost::shared_ptr<heap_impl>& heap, heap_id header, uint16_t level, std::vector<entry> entries,
                   std::vector<node_ptr> children)
      : base(heap, header, 0, level), entries_(std::move(entries)), children_(std::move(children)) {}

  const K& key_at(size_t index) const override { return entries_[index].first; }
  size_t count() const override { return entries_.size(); }

  btree_node<K, V>& child_at(size_t index) override { return *get_child(index); }
  const btree_node<K, V>& child_at(size_t index) const override { return *get_child(index); }

  // Child `index`, read from the heap on first use and then kept: a leaf below level 2, else an
  // intermediate node one level down. REQUIRES: index < count().
  node_ptr get_child(size_t index) const {
    node_ptr& child = children_[index];
    if (!child) child = read_child(entries_[index].second);
    return child;
  }

  void modify(const K& key, const V& value) override { get_child(existing_child(key))->modify(key, value); }

  // The records, packed as the node's item holds them.
  std::vector<uint8_t> pack() const {
    std::vector<uint8_t> bytes(entries_.size() * base::nonleaf_record_size);
    for (size_t i = 0; i < entries_.size(); ++i) {
      bth_codec<K>::store(&bytes[i * base::nonleaf_record_size], entries_[i].first);
      bth_codec<heap_id>::store(&bytes[i * base::nonleaf_record_size + base::key_size], entries_[i].second);
    }
    return bytes;
  }

 protected:
  node_ptr self() override { return this->shared_from_this(); }

  node_ptr insert_entry(const K& key, const V& value, bool is_root) override {
    if (entries_.empty()) {
      // A node without children (one read from a file so) starts a new branch.
      const node_ptr child = read_child(0);
      child->insert_entry(key, value, false);
      entries_.emplace_back(child->key_at(0), child->get_id());
      children_.push_back(child);
      this->store_records(pack(), is_root);
      return {};
    }
    const int64_t found = this->search(key);
    const size_t at = found < 0 ? 0 : static_cast<size_t>(found);
    const node_ptr child = get_child(at);
    const node_ptr added = child->insert_entry(key, value, false);
    bool changed = refresh_entry(at);
    size_t newest = at;
    if (added) {
      newest = at + 1;
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(newest), entry{added->key_at(0), added->get_id()});
      children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(newest), added);
      changed = true;
    }
    boost::shared_ptr<bth_nonleaf_node> sibling;
    if (entries_.size() > base::nonleaf_max_records) {
      const auto split = static_cast<std::ptrdiff_t>(base::split_point(entries_.size(), newest));
      sibling = boost::make_shared<bth_nonleaf_node>(this->heap_, this->header_, this->level_,
                                                     std::vector<entry>(entries_.begin() + split, entries_.end()),
                                                     std::vector<node_ptr>(children_.begin() + split, children_.end()));
      entries_.erase(entries_.begin() + split, entries_.end());
      children_.erase(children_.begin() + split, children_.end());
      sibling->store_records(sibling->pack(), false);
    }
    if (changed) this->store_records(pack(), is_root);
    return sibling;
  }

  bool remove_entry(const K& key, bool is_root) override {
    const size_t at = existing_child(key);
    if (!get_child(at)->remove_entry(key, false)) {
      if (refresh_entry(at)) this->store_records(pack(), is_root);
      return false;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(at));
    this->store_records(pack(), false);
    if (this->id_ != 0) return false;
    if (is_root) this->write_header(0, 0);
    return true;
  }

 private:
  // The node one level down stored in item `id` (0: a new, empty node).
  node_ptr read_child(heap_id id) const {
    if (this->level_ < 2) return boost::make_shared<bth_leaf_node<K, V>>(this->heap_, this->header_, id);
    return boost::make_shared<bth_nonleaf_node>(this->heap_, this->header_, id,
                                                static_cast<uint16_t>(this->level_ - 1));
  }

  // The child whose range holds `key`. Throws key_not_found<K> for a key below every separator.
  size_t existing_child(const K& key) const {
    const int64_t found = this->search(key);
    if (found < 0) throw key_not_found<K>(key);
    return static_cast<size_t>(found);
  }

  // Entry `index` from its child's first key and item; true when that changed it. The key only
  // ever falls, so that every key under the child stays at or above it.
  bool refresh_entry(size_t index) {
    const node_ptr& child = children_[index];
    entry& e = entries_[index];
    const K first = child->key_at(0) < e.first ? child->key_at(0) : e.first;
    if (e.first == first && e.second == child->get_id()) return false;
    e = entry{first, child->get_id()};
    return true;
  }

  std::vector<entry> entries_;
  mutable std::vector<node_ptr> children_;
};

// The root of the tree whose BTHHEADER is item `header`. Throws database_corrupt "BTHHEADER item
// too short" when the item cannot hold one, sig_mismatch "bth_signature expected" (location 0, id
// `header`, the byte found and the one expected) when the item is not a BTHHEADER,
// database_corrupt "invalid key size" or "invalid entry size" when its record sizes are not those
// of K and V, and the heap's errors.
template <class K, class V>
boost::shared_ptr<bth_node<K, V>> open_bth(const boost::shared_ptr<heap_impl>& heap, heap_id header) {
  if (heap->size(header) < disk::bth_header_size) throw database_corrupt("BTHHEADER item too short");
  std::vector<uint8_t> bytes(disk::bth_header_size);
  heap->read(bytes, header, 0);
  const auto type = static_cast<uint32_t>(disk::load(bytes.data(), disk::bth_bType));
  if (type != disk::bth_signature) throw sig_mismatch("bth_signature expected", 0, header, type, disk::bth_signature);
  if (disk::load(bytes.data(), disk::bth_cbKey) != bth_node<K, V>::key_size) throw database_corrupt("invalid key size");
  if (disk::load(bytes.data(), disk::bth_cbEnt) != bth_node<K, V>::value_size) {
    throw database_corrupt("invalid entry size");
  }
  const auto levels = static_cast<uint16_t>(disk::load(bytes.data(), disk::bth_bIdxLevels));
  const auto root = static_cast<heap_id>(disk::load(bytes.data(), disk::bth_hidRoot));
  if (levels == 0) return boost::make_shared<bth_leaf_node<K, V>>(heap, header, root);
  return boost::make_shared<bth_nonleaf_node<K, V>>(heap, header, root, levels);
}

// A new empty tree: allocates its BTHHEADER item (no root) and returns the item's HID.
template <class K, class V>
heap_id create_bth(const boost::shared_ptr<heap_impl>& heap) {
  std::vector<uint8_t> bytes(disk::bth_header_size);
  disk::store(bytes.data(), disk::bth_bType, disk::bth_signature);
  disk::store(bytes.data(), disk::bth_cbKey, bth_node<K, V>::key_size);
  disk::store(bytes.data(), disk::bth_cbEnt, bth_node<K, V>::value_size);
  return heap->allocate_item(bytes);
}

// The property entries of a property context, by property id.
using prop_bth = bth_node<unsigned short, disk::prop_entry>;
inline boost::shared_ptr<prop_bth> open_prop_bth(const boost::shared_ptr<heap_impl>& heap, heap_id header) {
  return open_bth<unsigned short, disk::prop_entry>(heap, header);
}

// The row index of a table context: row id to row number, u16 in ANSI files, u32 otherwise.
template <class V>
boost::shared_ptr<bth_node<unsigned int, V>> open_row_index_bth(const boost::shared_ptr<heap_impl>& heap,
                                                                heap_id header) {
  return open_bth<unsigned int, V>(heap, header);
}

extern template class bth_leaf_node<unsigned short, disk::prop_entry>;
extern template class bth_nonleaf_node<unsigned short, disk::prop_entry>;
extern template class bth_leaf_node<unsigned int, unsigned short>;
extern template class bth_nonleaf_node<unsigned int, unsigned short>;
extern template class bth_leaf_node<unsigned int, unsigned int>;
extern template class bth_nonleaf_node<unsigned int, unsigned int>;

}  // namespace pstcore
