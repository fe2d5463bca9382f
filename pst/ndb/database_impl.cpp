/*
 * Serves node and block lookups, id and space allocation, commits and locking for an open database
 * or for a child context made from one. A child has its own header copy and change set but shares
 * the allocation map, and it passes id allocation, file-size questions and locks up through
 * parent, so the root decides for the whole family. Lookups start at the pages that read_nbt_root
 * and read_bbt_root give. A commit goes to the parent from a child and to disk from the root.
 */
#include "pst/ndb/database_impl.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/exceptions.hpp>
#include <cerrno>
#include <utility>

#include "pst/ndb/exceptions.h"

namespace pstcore {

template <class T>
database_impl<T>::database_impl(const boost::shared_ptr<pstcore::file>& opened)
    : file(opened), header_(opened), size_at_open_(opened->size()), changes_(*this) {}

// Asking the parent for its map makes one there if none exists yet, so both place blocks through
// one map and are not given the same space twice.
template <class T>
database_impl<T>::database_impl(child_tag, const boost::shared_ptr<database_impl>& from)
    : file(from->file),
      header_(from->header_),
      size_at_open_(from->size_at_open_),
      changes_(*this, from->changes_),
      alloc_map(from->get_allocation_map()),
      parent(from) {}

// Balances the add_child_ref of create_context; the parent pointer keeps the parent alive until
// then.
template <class T>
database_impl<T>::~database_impl() {
  if (parent) parent->release_child_ref();
}

// ---- Lookups ----

template <class T>
NBTLEAFENTRY_INFO database_impl<T>::lookup_node_info(node_id nid) {
  return read_nbt_root()->lookup(nid);
}

template <class T>
BBTLEAFENTRY_INFO database_impl<T>::lookup_block_info(block_id bid) {
  BBTLEAFENTRY_INFO info;
  if (!find_block_info(bid, info)) throw key_not_found<block_id>(bid & ~bid_ignored_bit);
  return info;
}

// Bid 0 succeeds with a zeroed entry and without a tree lookup, so block_exists(0) is true. Other
// bids are looked up with bid_ignored_bit cleared, so two ids that differ in that bit alone find
// the same entry.
template <class T>
bool database_impl<T>::find_block_info(block_id bid, BBTLEAFENTRY_INFO& info) {
  if (bid == 0) {
    info = {};
    return true;
  }
  const boost::shared_ptr<bbt_page> root = read_bbt_root();
  const BBTLEAFENTRY_INFO* found = root->find(bid & ~bid_ignored_bit);
  if (found == nullptr) return false;
  info = *found;
  return true;
}

template <class T>
bool database_impl<T>::find_node_info(node_id nid, NBTLEAFENTRY_INFO& info) {
  const boost::shared_ptr<nbt_page> root = read_nbt_root();
  const NBTLEAFENTRY_INFO* found = root->find(nid);
  if (found == nullptr) return false;
  info = *found;
  return true;
}

template <class T>
bool database_impl<T>::node_exists(node_id nid) {
  return read_nbt_root()->find(nid) != nullptr;
}

template <class T>
bool database_impl<T>::block_exists(block_id bid) {
  BBTLEAFENTRY_INFO info;
  return find_block_info(bid, info);
}

// ---- Ids and the header; a child context asks its parent ----

template <class T>
block_id database_impl<T>::alloc_bid(bool is_internal) {
  return parent ? parent->alloc_bid(is_internal) : header_.alloc_bid(is_internal);
}

template <class T>
uint64_t database_impl<T>::alloc_pid() {
  return parent ? parent->alloc_pid() : header_.alloc_pid();
}

template <class T>
uint64_t database_impl<T>::next_page_id() const {
  // A child context is always made from a database of its own variant.
  return parent ? static_cast<const database_impl&>(*parent).next_page_id() : header_.get(format::bidNextP);
}

template <class T>
node_id database_impl<T>::alloc_nid(unsigned int type) {
  return parent ? parent->alloc_nid(type) : header_.alloc_nid(type);
}

template <class T>
node_id database_impl<T>::make_nid(unsigned int type, unsigned int index) {
  return parent ? parent->make_nid(type, index) : header_.make_nid(type, index);
}

template <class T>
void database_impl<T>::get_root_info(root_info& info) {
  // A child context's header is a copy from its making; the file grows in the parent's.
  if (parent) {
    parent->get_root_info(info);
  } else {
    header_.get_root_info(info);
  }
}

// With no map yet, a header that records 1000 bytes over a file that had 600 at opening gives 600;
// once the map's root reports 700, the result is 700.
template <class T>
uint64_t database_impl<T>::file_end() const {
  // Blocks written through before a commit may lie beyond the end that the header records; a file
  // cut short ends where its bytes end, so that what its header places beyond them is refused as
  // lying past the end.
  if (!parent) {
    const uint64_t recorded = std::min<uint64_t>(header_.get(format::ibFileEof), size_at_open_);
    return alloc_map ? std::max<uint64_t>(recorded, alloc_map->get_root().file_eof) : recorded;
  }
  root_info info;
  parent->get_root_info(info);
  return info.file_eof;
}

// ---- The allocation map ----

template <class T>
boost::shared_ptr<allocation_map> database_impl<T>::get_allocation_map() {
  // The map cannot be made in the constructor: shared_from_this needs a shared_ptr that already
  // owns the database.
  if (!alloc_map) alloc_map = boost::make_shared<allocation_map>(shared_from_this());
  return alloc_map;
}

template <class T>
uint64_t database_impl<T>::allocate_block_location(uint64_t disk_size) {
  return get_allocation_map()->allocate(disk_size, false);
}

// ---- Nodes ----

template <class T>
boost::shared_ptr<node_impl> database_impl<T>::lookup_node(node_id nid) {
  const boost::shared_ptr<db_context> self = shared_from_this();
  return boost::make_shared<node_impl>(self, lookup_node_info(nid));
}

template <class T>
boost::shared_ptr<node_impl> database_impl<T>::create_node(node_id nid) {
  const boost::shared_ptr<db_context> self = shared_from_this();
  if (node_exists(nid)) throw duplicate_key<node_id>(nid);
  return boost::make_shared<node_impl>(self, NBTLEAFENTRY_INFO{nid, 0, 0, 0});
}

template <class T>
void database_impl<T>::delete_node(node_id nid) {
  const boost::shared_ptr<db_context> self = shared_from_this();
  const node deleted = boost::make_shared<node_impl>(self, lookup_node_info(nid));
  // Data and subnodes are dropped first and the node's own entry is removed last. complete() is
  // reached only if no step threw.
  save_scope scope(*this);
  deleted->drop_data();
  deleted->drop_subnodes();
  std::vector<nbt_update> batch{make_nbt_update(lookup_node_info(nid), true)};
  apply_nbt_updates(batch);
  scope.complete();
}

// ---- Commit and discard ----

template <class T>
void database_impl<T>::commit(bool force) {
  // force counts only for the root; a child hands its changes to the parent and does no disk
  // commit of its own.
  if (parent) {
    changes_.commit_to_parent();
  } else {
    committer_.commit_to_disk(force);
  }
}

template <class T>
void database_impl<T>::discard_changes() {
  changes_.discard();
  committer_.discard();
  // The dropped blocks took their space since the last commit: nothing on disk uses it.
  const std::vector<boost::shared_ptr<block>> dropped = blocks_.take_pending();
  if (dropped.empty()) return;
  const boost::shared_ptr<allocation_map> map = get_allocation_map();
  for (const auto& b : dropped) map->free(b->get_address(), get_block_disk_size(b->get_stored_size()));
}

// ---- Child contexts ----

template <class T>
boost::shared_ptr<db_context> database_impl<T>::create_context() {
  const auto self = boost::static_pointer_cast<database_impl>(shared_from_this());
  auto child = boost::make_shared<database_impl>(child_tag{}, self);
  // Counted only after the child exists: had its constructor thrown, no destructor would run to
  // take the count back.
  add_child_ref();
  return child;
}

template <class T>
void database_impl<T>::lock_db() {
  if (parent) {
    parent->lock_db();
  } else {
    family_lock.lock();
  }
  // Each context on the way up counts the lock for itself: lock_db on a grandchild raises three
  // counters. The count is raised only once the family lock is held, and unlock_db lowers it
  // before letting go.
  ++db_locks;
}

template <class T>
void database_impl<T>::unlock_db() {
  if (db_locks == 0) throw boost::lock_error(EPERM, "unlock_db without lock_db");
  --db_locks;
  if (parent) {
    parent->unlock_db();
  } else {
    family_lock.unlock();
  }
}

// The member definitions are in this .cpp, so the variants other sources can link to are the ones
// instantiated here.
template class database_impl<unsigned int>;
template class database_impl<unsigned long long>;
template class database_impl<ost2013_type>;

}  // namespace pstcore
