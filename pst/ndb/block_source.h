// The block source: what blocks and nodes need of their database, and no more. A block reads its
// children, makes new blocks and takes ids through it; a node also places its changed blocks,
// records them and itself in the B-trees and opens the save scope that makes a save all or
// nothing. db_context (db_context.h) is the database's whole interface and one of these.
//
// `db` in the readers and factories is the source the block returned refers to: normally this
// one, or a child context that asks. A block placed but not yet written (a pending block) is
// returned as the queued object itself, so changed data is read back from memory.
//
// Threads: as the database (db_context.h), used by one thread at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "pst/ndb/ndb_types.h"

namespace pstcore {

class block;
class data_block;
class external_block;
class extended_block;
class subnode_block;
class subnode_nonleaf_block;
struct extended_block_geometry;

class block_source {
 public:
  virtual ~block_source() = default;

  // A new block id; bit 1 set when is_internal. The counter steps by 4 either way.
  virtual block_id alloc_bid(bool is_internal) = 0;

  // The block record of `bid` (bit 0 ignored); all zeros for bid 0, without reading anything.
  // Throws key_not_found<unsigned long long> when there is none.
  virtual BBTLEAFENTRY_INFO lookup_block_info(block_id bid) = 0;
  // As lookup_block_info, for callers to whom a missing block is an ordinary answer: false (and
  // `info` untouched) when the block B-tree has no such block.
  virtual bool find_block_info(block_id bid, BBTLEAFENTRY_INFO& info) = 0;
  // The node record of `nid`: false (and `info` untouched) when the node B-tree has none.
  virtual bool find_node_info(node_id nid, NBTLEAFENTRY_INFO& info) = 0;

  // The by-id readers look the block up in the block B-tree (key_not_found<unsigned long long>
  // when it has none), then read it as the forms that take the block record do.
  virtual boost::shared_ptr<data_block> read_data_block_by_id(const boost::shared_ptr<block_source>& db,
                                                              block_id bid) = 0;
  virtual boost::shared_ptr<subnode_block> read_subnode_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                    block_id bid) = 0;
  // An extended block for an internal id, an external block otherwise. The extended block:
  // throws unexpected_block "internal bid expected" for an external id, "extended block
  // expected, size mismatched" for an image shorter than its header, "extended block expected"
  // for another kind of block and "extended block level mismatch" for a level other than 1 or 2.
  // The external block is decoded by the header's bCryptMethod; bid 0 gives an empty block.
  // Throws unexpected_block "External BID expected" for an internal id, and "nonsensical block
  // size" when the data is larger than the block holds.
  virtual boost::shared_ptr<data_block> read_data_block(const boost::shared_ptr<block_source>& db,
                                                        const BBTLEAFENTRY_INFO& info) = 0;
  // A leaf or nonleaf block by the image's cLevel; bid 0 gives an empty leaf. Throws
  // unexpected_block "buffer.size() < offsetof(disk::sub_leaf_block<T>, entry)" for an image
  // shorter than its header and "subnode block expected" for another kind of block.
  virtual boost::shared_ptr<subnode_block> read_subnode_block(const boost::shared_ptr<block_source>& db,
                                                              const BBTLEAFENTRY_INFO& info) = 0;

  // New blocks; each has taken its id. A new external block of `size` zero bytes: throws
  // can_not_resize "size > max_size" when one block cannot hold them.
  virtual boost::shared_ptr<external_block> create_external_block(const boost::shared_ptr<block_source>& db,
                                                                  size_t size) = 0;
  // An XBLOCK over `child`, and an XXBLOCK over the XBLOCK `child`.
  virtual boost::shared_ptr<extended_block> create_extended_block(const boost::shared_ptr<block_source>& db,
                                                                  const boost::shared_ptr<data_block>& child) = 0;
  virtual boost::shared_ptr<extended_block> create_extended_block_level2(
      const boost::shared_ptr<block_source>& db, const boost::shared_ptr<extended_block>& child) = 0;
  // An empty extended block able to hold `size` bytes, its children made on first use. Throws
  // can_not_resize "size > max_size" for more than a data tree can hold.
  virtual boost::shared_ptr<extended_block> create_extended_block_for_size(const boost::shared_ptr<block_source>& db,
                                                                           uint64_t size) = 0;
  // The shape of this variant's XBLOCK (level 1) or XXBLOCK (level 2).
  virtual extended_block_geometry get_extended_geometry(uint16_t level) const = 0;
  // A new nonleaf subnode block over `children`, in their order (a split root's two halves).
  virtual boost::shared_ptr<subnode_nonleaf_block> create_subnode_block(
      const boost::shared_ptr<block_source>& db, const std::vector<boost::shared_ptr<subnode_block>>& children) = 0;

  // Block writers. The block becomes its saved version (prior id := id, not modified). A block
  // without a file place takes space for its image, is queued as pending under its id and
  // nothing is written (0). A placed block whose id the block B-tree still holds is written at
  // its place, and the bytes written are returned; one it no longer holds is skipped (0).
  virtual size_t write_data_block(const boost::shared_ptr<data_block>& block) = 0;
  virtual size_t write_subnode_block(const boost::shared_ptr<subnode_block>& block) = 0;
  // Places a new data block whose content is final and writes its image at once, instead of
  // queueing it for the commit, so that a data tree written front to back (data_tree_writer.h)
  // never waits in memory whole. The space is taken as for a queued block: the file as the last
  // commit left it stays untouched. The block becomes saved and enters the block B-tree with one
  // reference, the one every block holds besides those of the trees that contain it: the save of
  // the node whose tree takes it up adds that tree's. A block that no saved tree has taken up by
  // the next disk commit is freed by it, so no commit may come between this call and that save.
  // A child context places and queues the block instead (its parent may still drop it).
  virtual void write_data_block_through(const boost::shared_ptr<data_block>& block) = 0;
  // Whether a pending queue here or in an ancestor holds `b` itself, under its id: the block is
  // then read back as that object, held or not by anyone else.
  virtual bool holds_pending(const data_block& b) = 0;

  // ---- Update records ----
  // Changes reach the node and block B-trees in memory as update records, at once; the blocks
  // that node saves place wait in pending queues. Only a commit writes them to the file.

  // The record that makes the node B-tree hold `info`: insert for a node it does not have,
  // modify when a field differs, none when nothing does; with `remove`, remove for a node it has
  // and none for one it does not.
  virtual nbt_update make_nbt_update(const NBTLEAFENTRY_INFO& info, bool remove) = 0;
  // The record of one reference gained (or, with `release`, given back) by block info.bid: for a
  // block the tree holds, modify with every field but the reference count taken from the tree;
  // for a new block gaining its first reference, insert of `info` as given; a block the tree
  // does not hold has nothing to give back (none). Throws std::overflow_error "block reference
  // count overflow" and std::underflow_error "block reference count underflow" when the count
  // would leave its 16 bits.
  virtual bbt_update make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release) = 0;
  // Applies every record of `batch` in order, each on the root the earlier ones left, logs them,
  // and empties the batch. An insert of a key present throws duplicate_key ("Node already
  // exists", "Block already exists"); a modify or remove of a missing key, key_not_found. The
  // records before the failing one stay applied and the batch is not emptied.
  virtual void apply_nbt_updates(std::vector<nbt_update>& batch) = 0;
  virtual void apply_bbt_updates(std::vector<bbt_update>& batch) = 0;

  // ---- Save scopes ----
  // Node saves are all or nothing. A save opens a save scope on its database (scopes nest; a
  // subnode's save opens its parent's inside its own) and closes it saying whether it completed.
  // When the outermost scope closes and any scope failed, everything recorded since it opened is
  // undone: the B-tree roots, the logs and the pending blocks go back, and the undo actions
  // registered meanwhile run, the last first.
  virtual void begin_save() = 0;
  virtual void end_save(bool completed) noexcept = 0;
  // Registers an undo action with the open save scope; nothing happens when none is open.
  virtual void on_failed_save(std::function<void()> undo) = 0;
  // Registers with the open save scope that `b` goes back to its state of now (its place, prior
  // id and flag) if the save fails: the undo a save records for every block it saves, kept
  // without an action of its own. Nothing happens when no scope is open.
  virtual void restore_on_failed_save(const boost::shared_ptr<block>& b) = 0;
};

// Holds a save scope of a database open for its lifetime (see block_source::begin_save); the
// scope completes only when told so, and a scope left by an exception undoes the save.
class save_scope {
 public:
  explicit save_scope(block_source& db) : db_(db) { db_.begin_save(); }
  ~save_scope() { db_.end_save(completed_); }
  save_scope(const save_scope&) = delete;
  save_scope& operator=(const save_scope&) = delete;
  void complete() { completed_ = true; }

 private:
  block_source& db_;
  bool completed_ = false;
};

}  // namespace pstcore
