// The node operations of database_impl<T>, the update queue (records applied to the in-memory
// B-trees, their logs, the pending blocks and the save scopes that make node saves all or
// nothing) and the commit.
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/node.h"

namespace pstcore {
namespace {

using guard = boost::lock_guard<boost::recursive_mutex>;

// A full pending queue: the callers commit after an item once more data blocks than this wait,
// and a commit without force waits until this many do.
constexpr size_t many_pending_blocks = 10000;

template <class K, class V>
bool holds(const bt_page<K, V>& root, const K& key) {
  try {
    root.lookup(key);
    return true;
  } catch (const key_not_found<K>&) {
    return false;
  }
}

}  // namespace

// ---- Nodes ----

template <class T>
boost::shared_ptr<node_impl> database_impl<T>::lookup_node(node_id nid) {
  const boost::shared_ptr<db_context> self = shared_from_this();
  return boost::make_shared<node_impl>(self, lookup_node_info(nid));
}

template <class T>
boost::shared_ptr<node_impl> database_impl<T>::create_node(node_id nid) {
  const boost::shared_ptr<db_context> self = shared_from_this();
  if (holds(*read_nbt_root(), nid)) throw duplicate_key<node_id>(nid);
  return boost::make_shared<node_impl>(self, NBTLEAFENTRY_INFO{nid, 0, 0, 0});
}

// ---- Update records ----

template <class T>
nbt_update database_impl<T>::make_nbt_update(const NBTLEAFENTRY_INFO& info, bool remove) {
  const boost::shared_ptr<nbt_page> root = read_nbt_root();
  NBTLEAFENTRY_INFO found;
  try {
    found = root->lookup(info.nid);
  } catch (const key_not_found<node_id>&) {
    // A node that is not there has nothing to remove.
    return {remove ? update_none : update_insert, info.nid, info};
  }
  if (remove) return {update_remove, info.nid, info};
  const bool same =
      found.data_bid == info.data_bid && found.subnode_bid == info.subnode_bid && found.parent_nid == info.parent_nid;
  return {same ? update_none : update_modify, info.nid, info};
}

template <class T>
bbt_update database_impl<T>::make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release) {
  const boost::shared_ptr<bbt_page> root = read_bbt_root();
  BBTLEAFENTRY_INFO found;
  try {
    found = root->lookup(info.bid & ~bid_ignored_bit);
  } catch (const key_not_found<block_id>&) {
    // A block the tree does not hold has no reference to give back; one gaining its first
    // reference enters as given.
    return {release ? update_none : update_insert, info.bid, info};
  }
  // A count that wrapped round would free a block that is still referenced, or keep one that is
  // not: both are refused.
  if (release) {
    if (found.ref_count == 0) throw std::underflow_error("block reference count underflow");
    --found.ref_count;
  } else {
    if (found.ref_count == UINT16_MAX) throw std::overflow_error("block reference count overflow");
    ++found.ref_count;
  }
  return {update_modify, found.bid, found};
}

template <class T>
template <class K, class V>
boost::shared_ptr<bt_page<K, V>> database_impl<T>::empty_root() {
  using entries = std::vector<typename bt_leaf_page<K, V>::entry>;
  if constexpr (std::is_same_v<K, node_id>) {
    return boost::make_shared<bt_leaf_page<K, V>>(shared_from_this(), entries{}, layout::nbt_leaf_entry::max_entries);
  } else {
    return boost::make_shared<bt_leaf_page<K, V>>(shared_from_this(), entries{}, layout::bbt_leaf_entry::max_entries);
  }
}

template <class T>
template <class K, class V, class Update>
void database_impl<T>::apply_updates(boost::shared_ptr<bt_page<K, V>>& root, std::vector<Update>& log,
                                     std::vector<Update>& batch) {
  guard lock(db_mutex);
  log.insert(log.end(), batch.begin(), batch.end());
  for (const Update& record : batch) {
    switch (record.op) {
      case update_insert: {
        if (holds(*root, record.key)) throw duplicate_key<K>(record.key);
        auto [page, sibling] = root->insert(record.key, record.value);
        if (!sibling) {
          root = page;
        } else if constexpr (std::is_same_v<K, node_id>) {
          root = create_nbt_nonleaf_page({page, sibling});
        } else {
          root = create_bbt_nonleaf_page({page, sibling});
        }
        break;
      }
      case update_modify:
        root = root->modify(record.key, record.value);
        break;
      case update_remove:
        root = root->remove(record.key);
        // A tree always has a root page, which the header can name.
        if (!root) root = empty_root<K, V>();
        break;
      default:
        break;
    }
  }
  batch.clear();
}

template <class T>
void database_impl<T>::apply_nbt_updates(std::vector<nbt_update>& batch) {
  read_nbt_root();
  apply_updates(nbt_root, nbt_log, batch);
}

template <class T>
void database_impl<T>::apply_bbt_updates(std::vector<bbt_update>& batch) {
  read_bbt_root();
  apply_updates(bbt_root, bbt_log, batch);
}

// ---- Pending blocks ----

template <class T>
void database_impl<T>::queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks) {
  guard lock(db_mutex);
  pending_data_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
void database_impl<T>::queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks) {
  guard lock(db_mutex);
  pending_subnode_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
bool database_impl<T>::has_many_pending_writes() {
  guard lock(db_mutex);
  return pending_data_blocks.size() > many_pending_blocks;
}

template <class T>
size_t database_impl<T>::pending_data_block_count() {
  guard lock(db_mutex);
  return pending_data_blocks.size();
}

template <class T>
size_t database_impl<T>::pending_subnode_block_count() {
  guard lock(db_mutex);
  return pending_subnode_blocks.size();
}

// ---- Save scopes ----

template <class T>
void database_impl<T>::begin_save() {
  if (save_scope.depth == 0) {
    const boost::shared_ptr<nbt_page> nbt = read_nbt_root();
    const boost::shared_ptr<bbt_page> bbt = read_bbt_root();
    guard lock(db_mutex);
    // The roots are kept to return to: from now on a change copies them.
    nbt->mark_shared();
    bbt->mark_shared();
    save_scope = save_scope_state{0, false, nbt, bbt, nbt_log.size(), bbt_log.size(), {}};
  }
  ++save_scope.depth;
}

template <class T>
void database_impl<T>::on_failed_save(std::function<void()> undo) {
  if (save_open()) save_scope.undo.push_back(std::move(undo));
}

template <class T>
void database_impl<T>::end_save(bool completed) noexcept {
  if (save_scope.depth == 0) return;
  if (!completed) save_scope.failed = true;
  if (--save_scope.depth > 0) return;
  save_scope_state ended = std::move(save_scope);
  save_scope = save_scope_state{};
  if (!ended.failed) return;
  for (auto undo = ended.undo.rbegin(); undo != ended.undo.rend(); ++undo) {
    try {
      (*undo)();
    } catch (const std::exception& e) {
      // What cannot be undone is space that stays taken until the maps are rebuilt.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PST node save - undoing a failed save: %s\n", e.what());
    }
  }
  guard lock(db_mutex);
  nbt_root = ended.nbt_root;
  bbt_root = ended.bbt_root;
  nbt_log.resize(ended.nbt_log_size);
  bbt_log.resize(ended.bbt_log_size);
}

// ---- Commit ----

template <class T>
void database_impl<T>::commit(bool force) {
  commit_to_disk(force);
}

template <class T>
void database_impl<T>::commit_to_disk(bool force) {
  {
    guard lock(db_mutex);
    if (!force && pending_data_blocks.size() < many_pending_blocks) return;
  }
  if constexpr (!format::writable) throw std::runtime_error("OST Writing NOT supported.");
  const boost::shared_ptr<nbt_page> nbt = read_nbt_root();
  const boost::shared_ptr<bbt_page> bbt = read_bbt_root();
  guard lock(global_db_mutex);
  get_allocation_map()->ensure_valid();
  std::map<block_id, boost::shared_ptr<data_block>> data;
  std::map<block_id, boost::shared_ptr<subnode_block>> subnodes;
  {
    guard queues(db_mutex);
    data = pending_data_blocks;
    subnodes = pending_subnode_blocks;
  }
  for (const auto& [bid, block] : data) write_data_block(block);
  for (const auto& [bid, block] : subnodes) write_subnode_block(block);
  commit_trees(nbt, bbt);
  guard queues(db_mutex);
  nbt_log.clear();
  bbt_log.clear();
  pending_data_blocks.clear();
  pending_subnode_blocks.clear();
}

template <class T>
void database_impl<T>::discard_changes() {
  guard lock(db_mutex);
  nbt_root.reset();
  bbt_root.reset();
  nbt_log.clear();
  bbt_log.clear();
  pending_data_blocks.clear();
  pending_subnode_blocks.clear();
}

// database_impl.cpp instantiates the class; the members defined here are instantiated here.
#define PSTCORE_INSTANTIATE_UPDATE_MEMBERS(T)                                                                       \
  template boost::shared_ptr<node_impl> database_impl<T>::lookup_node(node_id);                                     \
  template boost::shared_ptr<node_impl> database_impl<T>::create_node(node_id);                                     \
  template nbt_update database_impl<T>::make_nbt_update(const NBTLEAFENTRY_INFO&, bool);                            \
  template bbt_update database_impl<T>::make_bbt_update(const BBTLEAFENTRY_INFO&, bool);                            \
  template void database_impl<T>::apply_nbt_updates(std::vector<nbt_update>&);                                      \
  template void database_impl<T>::apply_bbt_updates(std::vector<bbt_update>&);                                      \
  template void database_impl<T>::queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>&);       \
  template void database_impl<T>::queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>&); \
  template bool database_impl<T>::has_many_pending_writes();                                                        \
  template size_t database_impl<T>::pending_data_block_count();                                                     \
  template size_t database_impl<T>::pending_subnode_block_count();                                                  \
  template void database_impl<T>::begin_save();                                                                     \
  template void database_impl<T>::on_failed_save(std::function<void()>);                                            \
  template void database_impl<T>::end_save(bool) noexcept;                                                          \
  template void database_impl<T>::commit(bool);                                                                     \
  template void database_impl<T>::commit_to_disk(bool);                                                             \
  template void database_impl<T>::discard_changes();

PSTCORE_INSTANTIATE_UPDATE_MEMBERS(unsigned int)
PSTCORE_INSTANTIATE_UPDATE_MEMBERS(unsigned long long)
PSTCORE_INSTANTIATE_UPDATE_MEMBERS(ost2013_type)

}  // namespace pstcore
