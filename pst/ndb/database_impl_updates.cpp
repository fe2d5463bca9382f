// The node operations of database_impl<T>, the update queue (records applied to the in-memory
// B-trees, their logs, the pending blocks and the save scopes that make node saves all or
// nothing) and the commit.
#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/exceptions.hpp>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <thread>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/node.h"
#include "pst/ndb/ordered_work.h"

namespace pstcore {
namespace {

// A full pending queue: the callers commit after an item once more data blocks than this wait,
// and a commit without force waits until this many do.
constexpr size_t many_pending_blocks = 10000;

template <class K, class V>
bool holds(const bt_page<K, V>& root, const K& key) {
  return root.find(key) != nullptr;
}

// Lets go of the pages of the tree under `root` that are as the file has them.
template <class K, class V>
void drop_written_pages(const boost::shared_ptr<bt_page<K, V>>& root) {
  if (root->get_level() > 0) dynamic_cast<bt_nonleaf_page<K, V>&>(*root).drop_written_children();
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
bbt_update database_impl<T>::make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release) {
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
  // A block left with fewer than two references is freed by the next disk commit.
  for (const bbt_update& record : batch)
    if ((record.op == update_insert || record.op == update_modify) && record.value.ref_count < 2)
      release_candidates.insert(record.key & ~bid_ignored_bit);
  apply_updates(bbt_root, bbt_log, batch);
}

// ---- Pending blocks ----

template <class T>
void database_impl<T>::queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks) {
  for (const auto& queued : blocks) queued.second->mark_shared();
  pending_data_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
void database_impl<T>::queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks) {
  for (const auto& queued : blocks) queued.second->mark_shared();
  pending_subnode_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
bool database_impl<T>::has_many_pending_writes() {
  return pending_data_blocks.size() > many_pending_blocks;
}

template <class T>
size_t database_impl<T>::pending_data_block_count() {
  return pending_data_blocks.size();
}

template <class T>
size_t database_impl<T>::pending_subnode_block_count() {
  return pending_subnode_blocks.size();
}

// ---- Save scopes ----

template <class T>
void database_impl<T>::begin_save() {
  if (open_save.depth == 0) {
    const boost::shared_ptr<nbt_page> nbt = read_nbt_root();
    const boost::shared_ptr<bbt_page> bbt = read_bbt_root();
    // The roots are kept to return to: from now on a change copies them.
    nbt->mark_shared();
    bbt->mark_shared();
    open_save = open_save_state{0, false, nbt, bbt, nbt_log.size(), bbt_log.size(), {}};
  }
  ++open_save.depth;
}

template <class T>
void database_impl<T>::on_failed_save(std::function<void()> undo) {
  if (save_open()) open_save.undo.push_back(std::move(undo));
}

template <class T>
void database_impl<T>::end_save(bool completed) noexcept {
  if (open_save.depth == 0) return;
  if (!completed) open_save.failed = true;
  if (--open_save.depth > 0) return;
  open_save_state ended = std::move(open_save);
  open_save = open_save_state{};
  if (!ended.failed) return;
  for (auto undo = ended.undo.rbegin(); undo != ended.undo.rend(); ++undo) {
    try {
      (*undo)();
    } catch (const std::exception& e) {
      // What cannot be undone is space that stays taken until the maps are rebuilt.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PST node save - undoing a failed save: %s\n", e.what());
    }
  }
  nbt_root = ended.nbt_root;
  bbt_root = ended.bbt_root;
  nbt_log.resize(ended.nbt_log_size);
  bbt_log.resize(ended.bbt_log_size);
}

// ---- Commit ----

template <class T>
void database_impl<T>::commit(bool force) {
  if (parent) {
    commit_to_parent();
  } else {
    commit_to_disk(force);
  }
}

template <class T>
page_ref database_impl<T>::get_committed_nbt_ref() const {
  return page_ref{header.get(format::nbtPageId), header.get(format::nbtOffset)};
}

template <class T>
page_ref database_impl<T>::get_committed_bbt_ref() const {
  return page_ref{header.get(format::bbtPageId), header.get(format::bbtOffset)};
}

template <class T>
uint64_t database_impl<T>::live_context_refs() {
  return context_refs;
}

template <class T>
void database_impl<T>::free_unreferenced_blocks() {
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
      bbt_root = bbt_root->remove(bid);
      if (!bbt_root) bbt_root = empty_root<block_id, BBTLEAFENTRY_INFO>();
      pending_data_blocks.erase(bid);
      pending_subnode_blocks.erase(bid);
      blocks_to_free.push_back({info.offset, get_block_disk_size(info.stored_size)});
    }
    release_candidates.erase(release_candidates.begin());
  }
}

namespace {

// Adds to `kept` the places of the pages under `page` that are as the file has them: the
// unmodified pages below the modified ones (a change modifies every page on its way down).
template <class K, class V>
void collect_kept_pages(const bt_page<K, V>& page, std::set<uint64_t>& kept) {
  if (!page.is_modified()) {
    if (page.get_address() != 0) kept.insert(page.get_address());
    return;
  }
  if (page.get_level() == 0) return;
  const auto& nonleaf = dynamic_cast<const bt_nonleaf_page<K, V>&>(page);
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    if (const auto child = nonleaf.get_loaded_child(i)) {
      collect_kept_pages(*child, kept);
    } else {
      kept.insert(nonleaf.get_child_ref(i).offset);
    }
  }
}

}  // namespace

template <class T>
template <class K, class V>
void database_impl<T>::collect_committed_pages(const page_ref& ref, int level, const std::set<uint64_t>& kept,
                                               std::set<uint64_t>& superseded) {
  if (ref.offset == 0 || kept.count(ref.offset) != 0) return;
  superseded.insert(ref.offset);
  if (level == 0) return;
  // The committed image is still on disk: nothing is written over it before this commit is done.
  const boost::shared_ptr<bt_page<K, V>> page = read_bt_page<K, V>(*this, ref);
  if (page->get_level() == 0) return;
  const auto& nonleaf = dynamic_cast<const bt_nonleaf_page<K, V>&>(*page);
  for (size_t i = 0; i < nonleaf.count(); ++i)
    collect_committed_pages<K, V>(nonleaf.get_child_ref(i), page->get_level() - 1, kept, superseded);
}

template <class T>
template <class K, class V>
void database_impl<T>::collect_superseded(const page_ref& committed, const boost::shared_ptr<bt_page<K, V>>& root,
                                          std::set<uint64_t>& superseded) {
  std::set<uint64_t> kept;
  collect_kept_pages(*root, kept);
  try {
    collect_committed_pages<K, V>(committed, -1, kept, superseded);
  } catch (const database_corrupt& e) {
    // Pages below a damaged one stay taken until the maps are rebuilt; the commit goes on.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST commit - a replaced B-tree page could not be read: %s\n", e.what());
  }
}

template <class T>
void database_impl<T>::give_back_space() {
  const boost::shared_ptr<allocation_map> map = get_allocation_map();
  while (!space_to_free.empty()) {
    const extent freed = space_to_free.back();
    space_to_free.pop_back();
    try {
      map->free(freed.offset, freed.size);
    } catch (const std::exception& e) {
      // The commit is done: space that cannot be given back stays taken until the maps are
      // rebuilt, and nothing is given back twice.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PST commit - space at %llu of %llu bytes not given back: %s\n",
                          static_cast<unsigned long long>(freed.offset), static_cast<unsigned long long>(freed.size),
                          e.what());
    }
  }
}

template <class T>
void database_impl<T>::write_pending_blocks() {
  // In file order, so that blocks placed one after another go to the disk in one write.
  std::vector<std::pair<uint64_t, boost::shared_ptr<block>>> in_place;
  in_place.reserve(pending_data_blocks.size() + pending_subnode_blocks.size());
  for (const auto& queued : pending_data_blocks) in_place.emplace_back(queued.second->get_address(), queued.second);
  for (const auto& queued : pending_subnode_blocks) in_place.emplace_back(queued.second->get_address(), queued.second);
  std::sort(in_place.begin(), in_place.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  unsigned threads = commit_threads;
  if (threads == 0) {
    // Encoding and checksumming a block costs about as much as handing a thread over to it
    // when there are few of them.
    constexpr size_t few_blocks = 64;
    constexpr unsigned most_threads = 4;
    threads =
        in_place.size() < few_blocks ? 1 : std::min(std::max(std::thread::hardware_concurrency(), 1u), most_threads);
  }
  // Images made ahead of the writes, at most this many at a time (about 2 MB).
  constexpr size_t images_ahead = 256;
  std::vector<std::vector<uint8_t>> images(in_place.size());
  const auto make = [&](size_t i) { images[i] = placed_block_image(*in_place[i].second); };
  const auto write = [&](size_t i) {
    const boost::shared_ptr<block>& b = in_place[i].second;
    const std::vector<uint8_t> image = std::move(images[i]);
    if (image.empty()) {
      // The writer itself, for anything but a plain write of a placed block.
      if (const auto data_one = boost::dynamic_pointer_cast<data_block>(b)) {
        write_data_block(data_one);
      } else {
        write_subnode_block(boost::static_pointer_cast<subnode_block>(b));
      }
      return;
    }
    // What the writer does around the image it makes, in its order.
    undo_saving_on_failure(b);
    b->mark_saved();
    if (block_exists(b->get_id())) write_file(image, b->get_address());
  };
  run_ordered(in_place.size(), threads, images_ahead, make, write);
}

template <class T>
void database_impl<T>::commit_to_disk(bool force) {
  if (!force && pending_data_blocks.size() < many_pending_blocks) return;
  if constexpr (!format::writable) {
    throw std::runtime_error("OST Writing NOT supported.");
  } else {
    read_nbt_root();
    read_bbt_root();
    const boost::shared_ptr<allocation_map> map = get_allocation_map();
    map->ensure_valid();
    // A child context may still read what its parent no longer references.
    const bool children = live_context_refs() >= 2;
    if (!children) free_unreferenced_blocks();
    const boost::shared_ptr<nbt_page> nbt = read_nbt_root();
    const boost::shared_ptr<bbt_page> bbt = read_bbt_root();

    // Step 2: the new trees and blocks, into space the committed trees do not use.
    std::set<uint64_t> superseded;
    collect_superseded(get_committed_nbt_ref(), nbt, superseded);
    collect_superseded(get_committed_bbt_ref(), bbt, superseded);
    write_nbt_pages(nbt, superseded);
    write_bbt_pages(bbt, superseded);
    write_pending_blocks();
    map->write_pages();
    flush_file();

    // Step 3: the header names the new trees.
    header_type next = header;
    const page_ref nbt_ref = nbt->get_page_ref();
    const page_ref bbt_ref = bbt->get_page_ref();
    next.set(format::nbtPageId, nbt_ref.id);
    next.set(format::nbtOffset, nbt_ref.offset);
    next.set(format::bbtPageId, bbt_ref.id);
    next.set(format::bbtOffset, bbt_ref.offset);
    const root_info maps = map->get_root();
    next.set(format::fAMapValid, disk::amap_valid);
    next.set(format::ibAMapLast, maps.amap_last);
    next.set(format::ibFileEof, maps.file_eof);
    next.set(format::cbAMapFree, maps.amap_free);
    next.set(format::cbPMapFree, maps.pmap_free);
    write_header(next);
    flush_file();
    header = next;
    nbt_log.clear();
    bbt_log.clear();
    pending_data_blocks.clear();
    pending_subnode_blocks.clear();
    written_through.clear();
    for (uint64_t offset : superseded) space_to_free.push_back({offset, layout::page_size});
    space_to_free.insert(space_to_free.end(), blocks_to_free.begin(), blocks_to_free.end());
    blocks_to_free.clear();

    // Step 4: what the committed trees no longer use.
    if (!children) give_back_space();
    map->write_pages();
    root_info given_back = map->get_root();
    given_back.amap_valid = disk::amap_valid;
    write_root_info(given_back);
    flush_file();

    // The trees are on disk now: only the way to the pages changed next need be in memory. A
    // child context or an open save may still hold pages of them, which then stay.
    if (!children && !save_open()) {
      drop_written_pages(nbt);
      drop_written_pages(bbt);
    }
  }
}

template <class T>
void database_impl<T>::discard_changes() {
  std::vector<boost::shared_ptr<block>> dropped;
  nbt_root = saved_nbt_root;
  bbt_root = saved_bbt_root;
  nbt_log.clear();
  bbt_log.clear();
  for (const auto& queued : pending_data_blocks) dropped.push_back(queued.second);
  for (const auto& queued : pending_subnode_blocks) dropped.push_back(queued.second);
  pending_data_blocks.clear();
  pending_subnode_blocks.clear();
  // Blocks freed in memory are back in the trees.
  release_candidates.clear();
  blocks_to_free.clear();
  // The dropped blocks took their space since the last commit: nothing on disk uses it.
  if (dropped.empty() && written_through.empty()) return;
  const boost::shared_ptr<allocation_map> map = get_allocation_map();
  for (const auto& b : dropped) map->free(b->get_address(), get_block_disk_size(b->get_stored_size()));
  for (const extent& written : written_through) map->free(written.offset, written.size);
  written_through.clear();
}

// ---- Node deletion ----

template <class T>
void database_impl<T>::delete_node(node_id nid) {
  const boost::shared_ptr<db_context> self = shared_from_this();
  const node deleted = boost::make_shared<node_impl>(self, lookup_node_info(nid));
  save_scope scope(*this);
  deleted->drop_data();
  deleted->drop_subnodes();
  std::vector<nbt_update> batch{make_nbt_update(lookup_node_info(nid), true)};
  apply_nbt_updates(batch);
  scope.complete();
}

// ---- Child contexts ----

template <class T>
database_impl<T>::~database_impl() {
  --context_refs;
  if (parent) parent->release_child_ref();
}

template <class T>
boost::shared_ptr<db_context> database_impl<T>::create_context() {
  const auto self = boost::static_pointer_cast<database_impl>(shared_from_this());
  auto child = boost::make_shared<database_impl>(child_tag{}, self);
  add_child_ref();
  return child;
}

template <class T>
void database_impl<T>::commit_context(const boost::shared_ptr<db_context>& context, bool force) {
  context->commit(force);
}

template <class T>
void database_impl<T>::add_child_ref() {
  ++context_refs;
  if (parent) parent->add_child_ref();
}

template <class T>
void database_impl<T>::release_child_ref() {
  --context_refs;
  if (parent) parent->release_child_ref();
}

template <class T>
void database_impl<T>::lock_db() {
  if (parent) {
    parent->lock_db();
  } else {
    family_lock.lock();
  }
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

template <class T>
bool database_impl<T>::nbt_log_fits_parent() {
  const boost::shared_ptr<nbt_page> above = parent->read_nbt_root();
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
std::vector<bbt_update> database_impl<T>::rebased_bbt_log() {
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
    BBTLEAFENTRY_INFO entry = known != above.end() ? known->second : parent->lookup_block_info(record.key);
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
void database_impl<T>::commit_to_parent() {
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
  parent->apply_nbt_updates(nbt_log);
  parent->apply_bbt_updates(blocks);
  parent->queue_data_block(pending_data_blocks);
  parent->queue_subnode_block(pending_subnode_blocks);
  // The parent holds these roots' changes now; they are what a discard returns to.
  saved_nbt_root = nbt_root;
  saved_bbt_root = bbt_root;
  saved_nbt_root->mark_shared();
  saved_bbt_root->mark_shared();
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
  template void database_impl<T>::write_pending_blocks();                                                           \
  template void database_impl<T>::commit_to_parent();                                                               \
  template void database_impl<T>::free_unreferenced_blocks();                                                       \
  template void database_impl<T>::give_back_space();                                                                \
  template uint64_t database_impl<T>::live_context_refs();                                                          \
  template bool database_impl<T>::nbt_log_fits_parent();                                                            \
  template std::vector<bbt_update> database_impl<T>::rebased_bbt_log();                                             \
  template page_ref database_impl<T>::get_committed_nbt_ref() const;                                                \
  template page_ref database_impl<T>::get_committed_bbt_ref() const;                                                \
  template void database_impl<T>::delete_node(node_id);                                                             \
  template database_impl<T>::~database_impl();                                                                      \
  template boost::shared_ptr<db_context> database_impl<T>::create_context();                                        \
  template void database_impl<T>::commit_context(const boost::shared_ptr<db_context>&, bool);                       \
  template void database_impl<T>::add_child_ref();                                                                  \
  template void database_impl<T>::release_child_ref();                                                              \
  template void database_impl<T>::lock_db();                                                                        \
  template void database_impl<T>::unlock_db();                                                                      \
  template void database_impl<T>::discard_changes();

PSTCORE_INSTANTIATE_UPDATE_MEMBERS(unsigned int)
PSTCORE_INSTANTIATE_UPDATE_MEMBERS(unsigned long long)
PSTCORE_INSTANTIATE_UPDATE_MEMBERS(ost2013_type)

}  // namespace pstcore
