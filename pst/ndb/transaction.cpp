#include "pst/ndb/transaction.h"

#include <boost/make_shared.hpp>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
template <class T>
transaction<T>::transaction(database_impl<T>& db, transaction& from)
    : db_(db),
      nbt_root(from.share(from.read_nbt_root(), from.open_save.nbt_root, from.nbt_changes)),
      bbt_root(from.share(from.read_bbt_root(), from.open_save.bbt_root, from.bbt_changes)),
      saved_nbt_root(nbt_root),
      saved_bbt_root(bbt_root) {}

template <class T>
template <class K, class V>
boost::shared_ptr<bt_page<K, V>> transaction<T>::share(const boost::shared_ptr<bt_page<K, V>>& root,
                                                       const boost::shared_ptr<bt_page<K, V>>& before_save,
                                                       const bt_change_log<K, V>& changes) {
  root->mark_shared();
  if (!save_open()) return root;
  // A failed save returns to the tree of before it, which shares pages with this one.
  before_save->mark_shared();
  if (changes.empty()) return root;
  // Pages the save changed in place go back if it fails: the holder gets copies of them.
  const boost::shared_ptr<bt_page<K, V>> copied = root->copy_modified();
  copied->mark_shared();
  return copied;
}

template <class T>
void transaction<T>::set_roots(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt) {
  nbt_root = nbt;
  bbt_root = bbt;
}

template <class T>
void transaction<T>::clear_logs() {
  nbt_log.clear();
  bbt_log.clear();
}

template <class T>
void transaction<T>::free_unreferenced_blocks(const std::function<void(const BBTLEAFENTRY_INFO&)>& freed) {
  read_bbt_root();
  while (!release_candidates.empty()) {
    const block_id bid = *release_candidates.begin();
    const BBTLEAFENTRY_INFO* held = bbt_root->find(bid);
    if (held == nullptr) {
      release_candidates.erase(release_candidates.begin());
      continue;
    }
    const BBTLEAFENTRY_INFO info = *held;
    if (info.ref_count < 2) {
      bbt_root = bbt_root->remove(bid, open_changes(bbt_changes));
      if (!bbt_root) bbt_root = empty_root<block_id, BBTLEAFENTRY_INFO>();
      freed(info);
    }
    release_candidates.erase(release_candidates.begin());
  }
}

template <class T>
boost::shared_ptr<bbt_page> transaction<T>::read_bbt_root() {
  if (!bbt_root) bbt_root = db_.pages_.read_bbt_page(db_.header_.get_committed_bbt_ref());
  return bbt_root;
}

template <class T>
boost::shared_ptr<nbt_page> transaction<T>::read_nbt_root() {
  if (!nbt_root) nbt_root = db_.pages_.read_nbt_page(db_.header_.get_committed_nbt_ref());
  return nbt_root;
}

template <class T>
nbt_update transaction<T>::make_nbt_update(const NBTLEAFENTRY_INFO& info, bool remove) {
  const boost::shared_ptr<nbt_page> root = read_nbt_root();
  const NBTLEAFENTRY_INFO* held = root->find(info.nid);
  // A node that is not there has nothing to remove.
  if (held == nullptr) return {remove ? update_none : update_insert, info.nid, info};
  const NBTLEAFENTRY_INFO found = *held;
  if (remove) return {update_remove, info.nid, info};
  const bool same =
      found.data_bid == info.data_bid && found.subnode_bid == info.subnode_bid && found.parent_nid == info.parent_nid;
  return {same ? update_none : update_modify, info.nid, info};
}

template <class T>
bbt_update transaction<T>::make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release) {
  const boost::shared_ptr<bbt_page> root = read_bbt_root();
  const BBTLEAFENTRY_INFO* held = root->find(info.bid & ~bid_ignored_bit);
  // A block the tree does not hold has no reference to give back; one gaining its first
  // reference enters as given.
  if (held == nullptr) return {release ? update_none : update_insert, info.bid, info};
  BBTLEAFENTRY_INFO found = *held;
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
boost::shared_ptr<bt_page<K, V>> transaction<T>::empty_root() {
  using entries = std::vector<typename bt_leaf_page<K, V>::entry>;
  if constexpr (std::is_same_v<K, node_id>) {
    return boost::make_shared<bt_leaf_page<K, V>>(db_.shared_from_this(), entries{},
                                                  layout::nbt_leaf_entry::max_entries);
  } else {
    return boost::make_shared<bt_leaf_page<K, V>>(db_.shared_from_this(), entries{},
                                                  layout::bbt_leaf_entry::max_entries);
  }
}

template <class T>
template <class K, class V, class Update>
void transaction<T>::apply_updates(boost::shared_ptr<bt_page<K, V>>& root, std::vector<Update>& log,
                                   std::vector<Update>& batch, bt_change_log<K, V>& changes) {
  bt_change_log<K, V>* const recording = open_changes(changes);
  log.insert(log.end(), batch.begin(), batch.end());
  for (const Update& record : batch) {
    switch (record.op) {
      case update_insert: {
        auto [page, sibling] = root->insert_new(record.key, record.value, recording);
        if (!sibling) {
          root = page;
        } else if constexpr (std::is_same_v<K, node_id>) {
          root = db_.pages_.create_nbt_nonleaf_page({page, sibling});
        } else {
          root = db_.pages_.create_bbt_nonleaf_page({page, sibling});
        }
        break;
      }
      case update_modify:
        root = root->modify(record.key, record.value, recording);
        break;
      case update_remove:
        root = root->remove(record.key, recording);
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
void transaction<T>::apply_nbt_updates(std::vector<nbt_update>& batch) {
  read_nbt_root();
  apply_updates(nbt_root, nbt_log, batch, nbt_changes);
}

template <class T>
void transaction<T>::apply_bbt_updates(std::vector<bbt_update>& batch) {
  read_bbt_root();
  // A block left with fewer than two references is freed by the next disk commit.
  for (const bbt_update& record : batch)
    if ((record.op == update_insert || record.op == update_modify) && record.value.ref_count < 2)
      release_candidates.insert(record.key & ~bid_ignored_bit);
  apply_updates(bbt_root, bbt_log, batch, bbt_changes);
}

template <class T>
void transaction<T>::begin_save() {
  if (open_save.depth == 0) {
    const boost::shared_ptr<nbt_page> nbt = read_nbt_root();
    const boost::shared_ptr<bbt_page> bbt = read_bbt_root();
    // The roots are kept to return to. The pages under them change in place, and the change logs
    // record how to put them back; the pages made from now on are the save's own.
    nbt_changes.start();
    bbt_changes.start();
    // The undo lists are empty here and keep the room of earlier saves.
    open_save.failed = false;
    open_save.trees_written = false;
    open_save.nbt_root = nbt;
    open_save.bbt_root = bbt;
    open_save.nbt_log_size = nbt_log.size();
    open_save.bbt_log_size = bbt_log.size();
  }
  ++open_save.depth;
}

template <class T>
void transaction<T>::on_failed_save(std::function<void()> undo) {
  if (save_open()) open_save.undo.push_back(std::move(undo));
}

template <class T>
void transaction<T>::restore_on_failed_save(const boost::shared_ptr<block>& b) {
  if (save_open()) open_save.block_states.emplace_back(b, b->get_save_state());
}

template <class T>
void transaction<T>::unplace_on_failed_save(const placing_undo& placing) {
  if (save_open()) open_save.placings.push_back(placing);
}

template <class T>
void transaction<T>::trees_written() {
  if (save_open()) open_save.trees_written = true;
}

template <class T>
void transaction<T>::end_save(bool completed) noexcept {
  if (open_save.depth == 0) return;
  if (!completed) open_save.failed = true;
  if (--open_save.depth > 0) return;
  open_save_state ended = std::move(open_save);
  open_save = open_save_state{};
  if (ended.failed) {
    const auto undoing = [](const auto& step) {
      try {
        step();
      } catch (const std::exception& e) {
        // What cannot be undone is space that stays taken until the maps are rebuilt.
        ZT_DIAGNOSTIC_ERROR("%s ERROR: PST node save - undoing a failed save: %s\n", e.what());
      }
    };
    for (auto undo = ended.undo.rbegin(); undo != ended.undo.rend(); ++undo) undoing(*undo);
    for (auto placing = ended.placings.rbegin(); placing != ended.placings.rend(); ++placing)
      undoing([&] { db_.blocks_.unplace(*placing); });
    // No step above reads a block's state, so these may come last; the last first, so that a
    // block recorded twice ends as it was first.
    for (auto state = ended.block_states.rbegin(); state != ended.block_states.rend(); ++state)
      state->first->restore_save_state(state->second);
    // Both, whatever the first says.
    const bool nbt_marked = nbt_changes.undo(ended.trees_written);
    const bool bbt_marked = bbt_changes.undo(ended.trees_written);
    if (!nbt_marked || !bbt_marked)
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PST node save - undoing a failed save: a B-tree page took no new id\n");
    nbt_root = ended.nbt_root;
    bbt_root = ended.bbt_root;
    nbt_log.resize(ended.nbt_log_size);
    bbt_log.resize(ended.bbt_log_size);
  }
  // The next save takes the lists' room rather than growing its own, unless it is a large one's.
  // What they held is let go first, with no save open: letting go may end objects of any kind.
  nbt_changes.clear();
  bbt_changes.clear();
  ended.undo.clear();
  ended.block_states.clear();
  ended.placings.clear();
  constexpr size_t kept_room = 4096;
  if (open_save.depth == 0 && open_save.undo.empty() && ended.undo.capacity() <= kept_room)
    open_save.undo = std::move(ended.undo);
  if (open_save.depth == 0 && open_save.block_states.empty() && ended.block_states.capacity() <= kept_room)
    open_save.block_states = std::move(ended.block_states);
  if (open_save.depth == 0 && open_save.placings.empty() && ended.placings.capacity() <= kept_room)
    open_save.placings = std::move(ended.placings);
}

template <class T>
void transaction<T>::add_child_ref() {
  ++context_refs;
  if (db_.parent) db_.parent->add_child_ref();
}

template <class T>
void transaction<T>::release_child_ref() {
  --context_refs;
  if (db_.parent) db_.parent->release_child_ref();
}

template <class T>
bool transaction<T>::nbt_log_fits_parent() {
  const boost::shared_ptr<nbt_page> above = db_.parent->read_nbt_root();
  const auto find = [](const nbt_page& root, node_id nid) { return root.find(nid); };
  for (const nbt_update& record : nbt_log) {
    const NBTLEAFENTRY_INFO* in_parent = find(*above, record.key);
    switch (record.op) {
      case update_insert:
        if (in_parent) return false;
        break;
      case update_modify: {
        const NBTLEAFENTRY_INFO* as_seen = find(*saved_nbt_root, record.key);
        if (!in_parent || !as_seen || in_parent->data_bid != as_seen->data_bid ||
            in_parent->subnode_bid != as_seen->subnode_bid || in_parent->parent_nid != as_seen->parent_nid)
          return false;
        break;
      }
      case update_remove:
        if (!in_parent) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

template <class T>
std::vector<bbt_update> transaction<T>::rebased_bbt_log() {
  std::map<block_id, uint16_t> here;            // counts in this context as the log goes
  std::map<block_id, BBTLEAFENTRY_INFO> above;  // entries in the parent as the records go
  std::vector<bbt_update> rebased;
  for (const bbt_update& record : bbt_log) {
    if (record.op == update_insert) {
      here[record.key] = record.value.ref_count;
      above[record.key] = record.value;
      rebased.push_back(record);
      continue;
    }
    if (record.op != update_modify) {
      if (record.op != update_none) rebased.push_back(record);
      continue;
    }
    const auto seen = here.find(record.key);
    const int before = seen != here.end() ? seen->second : saved_bbt_root->lookup(record.key).ref_count;
    here[record.key] = record.value.ref_count;
    const auto known = above.find(record.key);
    BBTLEAFENTRY_INFO entry = known != above.end() ? known->second : db_.parent->lookup_block_info(record.key);
    const int count = entry.ref_count + (record.value.ref_count - before);
    if (count < 0) throw std::underflow_error("block reference count underflow");
    if (count > UINT16_MAX) throw std::overflow_error("block reference count overflow");
    entry.ref_count = static_cast<uint16_t>(count);
    above[record.key] = entry;
    rebased.push_back({update_modify, record.key, entry});
  }
  return rebased;
}

template <class T>
void transaction<T>::commit_to_parent() {
  read_nbt_root();
  read_bbt_root();
  if (!nbt_log_fits_parent()) {
    nbt_root = saved_nbt_root;
    bbt_root = saved_bbt_root;
    nbt_log.clear();
    bbt_log.clear();
    throw node_save_error("some node(s) already modified.");
  }
  // Everything that can refuse is worked out before the parent changes.
  std::vector<bbt_update> blocks = rebased_bbt_log();
  db_.parent->apply_nbt_updates(nbt_log);
  db_.parent->apply_bbt_updates(blocks);
  db_.blocks_.hand_to(*db_.parent);
  // The parent holds these roots' changes now; they are what a discard returns to.
  saved_nbt_root = share(nbt_root, open_save.nbt_root, nbt_changes);
  saved_bbt_root = share(bbt_root, open_save.bbt_root, bbt_changes);
  nbt_log.clear();
  bbt_log.clear();
}

template <class T>
void transaction<T>::discard() {
  nbt_root = saved_nbt_root;
  bbt_root = saved_bbt_root;
  nbt_log.clear();
  bbt_log.clear();
  // Blocks freed in memory are back in the trees.
  release_candidates.clear();
}

template class transaction<unsigned int>;
template class transaction<unsigned long long>;
template class transaction<ost2013_type>;

}  // namespace pstcore
