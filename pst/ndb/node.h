// Nodes: the unit in which the layers above keep everything in a PST file (a folder, a message, a
// table, a property context). A node has an id, a data stream kept in a data block tree and a
// subnode tree whose entries are further nodes that belong only to it.
//
// node_impl is the in-memory node: it loads its two block trees on demand, reads and changes its
// data, finds and creates subnodes, and saves itself. A save never writes to the file: it records
// the node in its parent's subnode tree or in the node B-tree, places the changed blocks and
// records their references in the block B-tree, all through the database's block_source part
// (block_source.h); the file changes at the next db_context::commit.
//
// A save is all or nothing: when any step fails, the database's trees, logs and pending blocks,
// the blocks' places and the nodes' block fields are as they were before it, so that a later
// commit never writes half of it.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/ndb_types.h"
#include "pst/ndb/subnode_block.h"

namespace pstcore {

class node_impl;
// A handle on a node.
using node = boost::shared_ptr<node_impl>;

class node_impl : public boost::enable_shared_from_this<node_impl> {
 public:
  // A node of the node B-tree, from its record (db_context::lookup_node and create_node make
  // them): its parent id starts as the record's parent nid.
  node_impl(const boost::shared_ptr<db_context>& db, const NBTLEAFENTRY_INFO& info);
  // A subnode of `parent`, from its entry in the parent's subnode tree; parent id 0.
  node_impl(const node& parent, const SLENTRY_INFO& info);
  node_impl(const node_impl&) = delete;
  node_impl& operator=(const node_impl&) = delete;

  node_id get_id() const { return nid_; }
  // The block ids the node was found with (0 for a new node); they never change.
  block_id get_stored_data_id() const { return stored_data_bid_; }
  block_id get_stored_subnode_id() const { return stored_subnode_bid_; }
  // The ids of the current trees: the loaded block's id, else the stored one.
  block_id get_data_id() const;
  block_id get_subnode_id() const;
  // The parent nid that a save records in the node B-tree (always 0 for a subnode).
  node_id get_parent_id() const { return parent_id_; }
  void set_parent_id(node_id id) { parent_id_ = id; }
  // The node whose subnode this is; empty for a node of the node B-tree.
  const node& get_parent() const { return parent_; }
  const boost::shared_ptr<db_context>& get_db() const { return db_; }

  // The root of the data tree, read on first use and then kept (a bid 0 gives an empty block).
  // The node keeps the ownership. Read errors pass; the field stays empty and the next call
  // tries again.
  data_block* ensure_data_block();
  // The root of the subnode tree, the same way.
  subnode_block* ensure_subnode_block();
  // The node's block fields, loaded first: the changing operations of data_block and
  // subnode_block take them as their replacement argument, so that the node always holds the
  // current roots.
  boost::shared_ptr<data_block>& data_block_slot();
  boost::shared_ptr<subnode_block>& subnode_block_slot();
  // The data as read, for another database opened on the same file: the root when it is in memory,
  // a single block and unchanged, marked shared (a change works on a copy); null otherwise.
  boost::shared_ptr<external_block> share_read_data_block();
  // Takes `block`, which share_read_data_block of a node of the same file gave, as the data this
  // node would read, so that it is not read and decoded twice. Only before the node has read its
  // data and only a block of the id its record names; false (nothing taken) otherwise. The block is
  // read alone afterwards: its bytes never change, and nothing of it is written.
  bool take_read_data_block(const boost::shared_ptr<external_block>& block);
  // The same for the subnode tree: its root when it is in memory, a leaf and unchanged (a nonleaf
  // block loads its children into itself as they are asked for, which a second reader must not
  // share), marked shared; null otherwise.
  boost::shared_ptr<subnode_leaf_block> share_read_subnode_block();
  // Takes `block`, which share_read_subnode_block of a node of the same file gave, as the subnode
  // tree this node would read; only before it has read its own and only a block of the id its
  // record names. False (nothing taken) otherwise.
  bool take_read_subnode_block(const boost::shared_ptr<subnode_leaf_block>& block);

  // The size of the node's data.
  uint64_t size();
  // The size of the node's data as its block records give it: size() when the data tree is in
  // memory or is a tree of blocks (whose root alone is read), else the record of its one block,
  // which is neither read nor decoded. A block that cannot be read still has the size its record
  // gives; reading it fails. Throws key_not_found<unsigned long long> when the block has no record.
  uint64_t recorded_size();
  // Reads buffer.size() bytes from `offset`, fewer when the data ends first. An empty buffer
  // returns 0; otherwise an offset at or past the end throws std::out_of_range "offset >= size()".
  size_t read(std::vector<uint8_t>& buffer, uint64_t offset);
  // The whole data, ending early where the data tree does. The buffer grows with the bytes the
  // blocks deliver, never to the declared size up front: a size that the file cannot back costs
  // no more memory than the blocks that are there.
  std::vector<uint8_t> read_all();
  // Writes `buffer` at `offset`, cut at the end of the data (the data never grows by a write).
  // An empty buffer returns 0; otherwise an offset at or past the end throws std::out_of_range
  // "offset >= size()".
  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset);
  // Makes the data `size` bytes long, new bytes zero; a tree that no longer needs a level loses
  // it. Throws can_not_resize, changing nothing, for more than a data tree holds.
  uint64_t resize(uint64_t size);
  // Makes the tree under `root` the node's data (a data_tree_writer's, whose blocks are written
  // already); the next save records it and gives back the tree it replaces.
  void set_data_tree(const boost::shared_ptr<data_block>& root);

  // A new node object for subnode `nid`. Throws key_not_found<unsigned int> when this node has
  // none, and boost::bad_weak_ptr for a node that no shared pointer owns.
  node lookup_subnode(node_id nid);
  // Whether this node's subnode tree has subnode `nid`.
  bool has_subnode(node_id nid) { return ensure_subnode_block()->find(nid) != nullptr; }
  // A new, empty subnode `nid`, entered into this node's subnode tree when it is saved. Throws
  // duplicate_key<unsigned int> "Node already exists" when the subnode tree has it.
  node create_subnode(node_id nid);

  // Makes the node's current state part of the database's pending changes: a subnode is recorded
  // in its parent, which is then saved in turn, up to the node of the node B-tree; that node's
  // record is inserted into the node B-tree or changed there, and the changed blocks are placed
  // and their references recorded. Exceptions of the database pass, after the save is undone.
  void save();
  // Records `child`'s current trees in this node's subnode tree (a new subnode block, copied on
  // write) and saves the child's changed blocks; this node itself is not saved.
  void save_subnode(const node& child);
  // Places this node's changed blocks and records their references in the block B-tree, against
  // the trees that the node's record (in the node B-tree or its parent's subnode tree) names.
  void save_blocks();
  // Lets go of the blocks of the data tree that are in memory as saved (see
  // extended_block::let_go_saved_children). A save does so itself once it ends; one made within
  // an outer save cannot, since the outer one may still put its blocks back: the owner of a node
  // that such saves grow (a table's row matrix) calls this once the outermost save has ended.
  void let_go_saved_blocks();

  // Block references follow the trees that the records name. A block holds one reference for
  // each record whose tree contains it, plus one: a new block enters with two, and when a save
  // changes a node's tree from the one its record named, every block that left the tree gives
  // back one and every block that joined it gains one. Reshaping a tree (a level more or less,
  // children dropped) thus keeps the counts, and a block shared between trees keeps one per tree.

  // Empties the data and saves the node: its old data tree is given back.
  void drop_data();
  // Deletes every subnode and saves the node with an empty subnode tree.
  void drop_subnodes();
  // Deletes subnode `nid` with everything below it and saves this node. Throws
  // key_not_found<unsigned int>, changing nothing, when there is no such subnode.
  void delete_subnode(node_id nid);

 private:
  friend node copy_node(const node& source);
  struct copy_tag {};

 public:
  // A copy of `source` (see copy_node).
  node_impl(copy_tag, const node_impl& source);

 private:
  struct tree_references;

  // What the node needs of its database: the blocks of its trees, and their records.
  block_source& source() const { return *db_; }
  // The node's record in the node B-tree; all zeros when it has none.
  NBTLEAFENTRY_INFO recorded_info() const;
  // save_blocks against the trees the record names: `old_data` and `old_subnodes`.
  void save_blocks(block_id old_data, block_id old_subnodes);
  // The walks of the tree a save records: places its changed blocks, and notes the unchanged
  // blocks where it stops (their subtrees are unchanged).
  void save_data_tree(const boost::shared_ptr<data_block>& block, tree_references& refs);
  // Gives the changed blocks of the data tree that have no place yet new ids, children before
  // their parent, just before the save records the root's id (see block::renew_id).
  void renew_data_tree_ids();
  void save_subnode_tree(const boost::shared_ptr<subnode_block>& block, tree_references& refs);
  // The walk of the tree the record named, from `bid`: every block the new tree does not keep
  // gives back a reference.
  void collect_tree_releases(block_id bid, bool data_tree, tree_references& refs);
  // Every block of the tree under `bid` gains a reference.
  void collect_tree_gains(block_id bid, bool data_tree, tree_references& refs);
  // The children of internal block `bid` of a data tree or a subnode tree; none when the block
  // B-tree does not hold it, or (reported) when it cannot be read.
  std::vector<block_id> tree_children(block_id bid, bool data_tree);
  // Applies what the walks found.
  void apply_references(tree_references& refs);
  // Empties one of the block fields.
  void empty_data();
  void empty_subnodes();
  // Registers with the open save the undo of the changes that follow to the block fields and the
  // stored ids. The node and its blocks as they are stay held until the save ends (the blocks are
  // marked shared), so a change of them is made on a copy.
  void keep_fields_for_undo();
  // Makes a block saved (prior id := id, not modified), so that a failed save puts it back.
  void mark_block_saved(const boost::shared_ptr<block>& b);

  node_id nid_;
  block_id stored_data_bid_;
  block_id stored_subnode_bid_;
  node_id stored_parent_nid_;
  // Empty until loaded.
  boost::shared_ptr<data_block> data_block_;
  boost::shared_ptr<subnode_block> subnode_block_;
  node_id parent_id_;
  node parent_;
  boost::shared_ptr<db_context> db_;
};

// A new node object with every field of `source` (id, stored ids, parent id, parent, database
// and the same block objects, shared and marked so). Copy-on-write keeps the changes made through
// one copy away from the other.
node copy_node(const node& source);

// An iterator over the entries of the subnode tree under `block`, in nid order: at the first
// entry, or, with `end`, one past the last. The iterator keeps the tree alive.
btree_iterator<node_id, SLENTRY_INFO> make_subnode_iterator(const boost::shared_ptr<subnode_block>& block, bool end);

}  // namespace pstcore
