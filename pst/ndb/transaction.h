// The changes of a database of variant T since its last commit: the B-tree roots as changed in
// memory, the update records applied to them and their logs, the save scopes that make a node
// save all or nothing, and, for a child context, what it commits into its parent or returns to.
// Part of database_impl (database_impl.h), which serves these operations of db_context.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/ndb_types.h"
#include "pst/ndb/page_format.h"

namespace pstcore {

template <class T>
class database_impl;

// A block placed while a save was open, to be taken out of its pending queue (when the queue
// still holds that same block) and its space given back if the save fails.
struct placing_undo {
  block_id bid;
  uint64_t offset;
  uint64_t disk_size;
  const block* placed;
  bool subnode;
};

template <class T>
class transaction {
 public:
  using layout = disk::page_layout<T>;

  // The changes of `db`, which owns this object: none, the roots read when first asked for.
  explicit transaction(database_impl<T>& db) : db_(db) {}
  // The changes of a child context `db` over the current roots of its parent `from`, which both
  // now hold (a change in either copies them) and which a discard returns to.
  transaction(database_impl<T>& db, transaction& from);
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  // The roots, read from the pages the header names on first use and then kept.
  boost::shared_ptr<bbt_page> read_bbt_root();
  boost::shared_ptr<nbt_page> read_nbt_root();
  // Makes the trees under `nbt` and `bbt` the roots (a test's trees, before a commit).
  void set_roots(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt);

  // The update records and their application (see db_context).
  nbt_update make_nbt_update(const NBTLEAFENTRY_INFO& info, bool remove);
  bbt_update make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release);
  void apply_nbt_updates(std::vector<nbt_update>& batch);
  void apply_bbt_updates(std::vector<bbt_update>& batch);
  // The update records applied since the last commit, in the order applied.
  const std::vector<nbt_update>& get_nbt_log() const { return nbt_log; }
  const std::vector<bbt_update>& get_bbt_log() const { return bbt_log; }
  // Empties the logs: the disk commit has written what they recorded.
  void clear_logs();

  // Removes from the block B-tree every block whose reference count fell below 2 since the last
  // commit, handing each one's record to `freed` (commit step 1).
  void free_unreferenced_blocks(const std::function<void(const BBTLEAFENTRY_INFO&)>& freed);

  // The save scopes (see db_context).
  void begin_save();
  void end_save(bool completed) noexcept;
  void on_failed_save(std::function<void()> undo);
  void restore_on_failed_save(const boost::shared_ptr<block>& b);
  void unplace_on_failed_save(const placing_undo& placing);
  bool save_open() const { return open_save.depth > 0; }
  // The disk commit is writing the trees: pages that an open save changed and that a failure
  // puts back must then be written again.
  void trees_written();

  // 1 for this context and 1 for each live descendant (see db_context::add_child_ref).
  uint64_t live_context_refs() const { return context_refs; }
  void add_child_ref();
  void release_child_ref();

  // A child context's commit into its parent (see db_context.h). Throws node_save_error "some
  // node(s) already modified." when the parent changed a node that this context changed too;
  // this context's trees are then back at the last state it committed, its logs are empty and
  // its pending blocks stay.
  void commit_to_parent();
  // Returns the roots to the last commit (a database opened from a file reads them again from
  // the header) and empties the logs.
  void discard();

 private:
  // Applies `batch` to the tree under `root`, appending it to `log`; an open save records what
  // it changes in place in `changes`.
  template <class K, class V, class Update>
  void apply_updates(boost::shared_ptr<bt_page<K, V>>& root, std::vector<Update>& log, std::vector<Update>& batch,
                     bt_change_log<K, V>& changes);
  // The change log of an open save, else none.
  template <class K, class V>
  bt_change_log<K, V>* open_changes(bt_change_log<K, V>& changes) {
    return save_open() ? &changes : nullptr;
  }
  // The tree under `root` for another holder (a child context, or what a child context returns
  // to), which never changes again. `before_save` is the root that an open save returns to.
  template <class K, class V>
  boost::shared_ptr<bt_page<K, V>> share(const boost::shared_ptr<bt_page<K, V>>& root,
                                         const boost::shared_ptr<bt_page<K, V>>& before_save,
                                         const bt_change_log<K, V>& changes);
  // A new, empty leaf: the root of a tree whose last key went.
  template <class K, class V>
  boost::shared_ptr<bt_page<K, V>> empty_root();
  // The child context's block records, made to change the parent's reference counts by what
  // they changed here, whatever the parent did to them meanwhile.
  std::vector<bbt_update> rebased_bbt_log();
  bool nbt_log_fits_parent();

  database_impl<T>& db_;
  boost::shared_ptr<nbt_page> nbt_root;
  boost::shared_ptr<bbt_page> bbt_root;
  std::vector<nbt_update> nbt_log;
  std::vector<bbt_update> bbt_log;
  // The roots to return to on discard (child contexts only).
  boost::shared_ptr<nbt_page> saved_nbt_root;
  boost::shared_ptr<bbt_page> saved_bbt_root;
  // 1 for this context and 1 for each live descendant.
  uint64_t context_refs = 1;
  // Blocks whose reference count fell below 2 since the last commit.
  std::set<block_id> release_candidates;
  // What the open save changed in place in the trees.
  bt_change_log<node_id, NBTLEAFENTRY_INFO> nbt_changes;
  bt_change_log<block_id, BBTLEAFENTRY_INFO> bbt_changes;

  // The open save scope: what its end returns to when the save failed.
  struct open_save_state {
    int depth = 0;
    bool failed = false;
    // A commit wrote the trees while the save was open.
    bool trees_written = false;
    boost::shared_ptr<nbt_page> nbt_root;
    boost::shared_ptr<bbt_page> bbt_root;
    size_t nbt_log_size = 0;
    size_t bbt_log_size = 0;
    std::vector<std::function<void()>> undo;
    // The blocks to put back, each as it was when recorded (a block recorded twice goes back
    // to the first).
    std::vector<std::pair<boost::shared_ptr<block>, block::save_state>> block_states;
    std::vector<placing_undo> placings;
  };
  open_save_state open_save;
};

extern template class transaction<unsigned int>;
extern template class transaction<unsigned long long>;
extern template class transaction<ost2013_type>;

}  // namespace pstcore
