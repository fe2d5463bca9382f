#include "pst/ndb/node.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/extended_block.h"

namespace pstcore {

namespace {

// The record that gives back one reference of `bid` (the block B-tree supplies the other fields).
BBTLEAFENTRY_INFO release_of(block_id bid) { return BBTLEAFENTRY_INFO{bid, 0, 0, 0, 0}; }

// The record of a placed block gaining a reference (a new one enters with two).
BBTLEAFENTRY_INFO reference_of(const block& b) {
  return BBTLEAFENTRY_INFO{b.get_id(), b.get_address(), b.get_stored_size(), b.get_stored_size(), 2};
}

}  // namespace

node_impl::node_impl(const boost::shared_ptr<db_context>& db, const NBTLEAFENTRY_INFO& info)
    : nid_(info.nid),
      stored_data_bid_(info.data_bid),
      stored_subnode_bid_(info.subnode_bid),
      stored_parent_nid_(info.parent_nid),
      parent_id_(info.parent_nid),
      db_(db) {}

node_impl::node_impl(const node& parent, const SLENTRY_INFO& info)
    : nid_(info.nid),
      stored_data_bid_(info.data_bid),
      stored_subnode_bid_(info.subnode_bid),
      stored_parent_nid_(0),
      parent_id_(0),
      parent_(parent),
      db_(parent->get_db()) {}

node_impl::node_impl(copy_tag, const node_impl& source)
    : nid_(source.nid_),
      stored_data_bid_(source.stored_data_bid_),
      stored_subnode_bid_(source.stored_subnode_bid_),
      stored_parent_nid_(source.stored_parent_nid_),
      parent_id_(source.parent_id_),
      parent_(source.parent_),
      db_(source.db_) {
  data_block_ = source.data_block_;
  subnode_block_ = source.subnode_block_;
  // Both nodes hold the blocks now.
  if (data_block_) data_block_->mark_shared();
  if (subnode_block_) subnode_block_->mark_shared();
}

node copy_node(const node& source) { return boost::make_shared<node_impl>(node_impl::copy_tag{}, *source); }

block_id node_impl::get_data_id() const { return data_block_ ? data_block_->get_id() : stored_data_bid_; }

block_id node_impl::get_subnode_id() const { return subnode_block_ ? subnode_block_->get_id() : stored_subnode_bid_; }

data_block* node_impl::ensure_data_block() { return data_block_slot().get(); }

subnode_block* node_impl::ensure_subnode_block() { return subnode_block_slot().get(); }

boost::shared_ptr<data_block>& node_impl::data_block_slot() {
  if (!data_block_) data_block_ = source().read_data_block_by_id(db_, stored_data_bid_);
  return data_block_;
}

boost::shared_ptr<subnode_block>& node_impl::subnode_block_slot() {
  if (!subnode_block_) subnode_block_ = source().read_subnode_block_by_id(db_, stored_subnode_bid_);
  return subnode_block_;
}

boost::shared_ptr<external_block> node_impl::share_read_data_block() {
  if (!data_block_ || data_block_->is_internal() || data_block_->is_modified() || stored_data_bid_ == 0 ||
      data_block_->get_id() != stored_data_bid_) {
    return nullptr;
  }
  data_block_->mark_shared();
  return boost::static_pointer_cast<external_block>(data_block_);
}

bool node_impl::take_read_data_block(const boost::shared_ptr<external_block>& block) {
  if (data_block_ || !block || block->is_modified() || stored_data_bid_ == 0 || block->get_id() != stored_data_bid_)
    return false;
  data_block_ = block;
  return true;
}

boost::shared_ptr<subnode_leaf_block> node_impl::share_read_subnode_block() {
  if (!subnode_block_ || subnode_block_->get_level() != 0 || subnode_block_->is_modified() ||
      stored_subnode_bid_ == 0 || subnode_block_->get_id() != stored_subnode_bid_) {
    return nullptr;
  }
  subnode_block_->mark_shared();
  return boost::static_pointer_cast<subnode_leaf_block>(subnode_block_);
}

bool node_impl::take_read_subnode_block(const boost::shared_ptr<subnode_leaf_block>& block) {
  if (subnode_block_ || !block || block->is_modified() || stored_subnode_bid_ == 0 ||
      block->get_id() != stored_subnode_bid_)
    return false;
  subnode_block_ = block;
  return true;
}

uint64_t node_impl::size() { return ensure_data_block()->get_total_size(); }

uint64_t node_impl::recorded_size() {
  if (data_block_ || stored_data_bid_ == 0 || (stored_data_bid_ & bid_internal_bit) != 0) return size();
  return source().lookup_block_info(stored_data_bid_).inflated_size;
}

size_t node_impl::read(std::vector<uint8_t>& buffer, uint64_t offset) {
  data_block* data = ensure_data_block();
  if (buffer.empty()) return 0;
  if (offset >= data->get_total_size()) throw std::out_of_range("offset >= size()");
  return data->read(buffer.data(), buffer.size(), offset);
}

std::vector<uint8_t> node_impl::read_all() {
  data_block* data = ensure_data_block();
  const uint64_t size = data->get_total_size();
  constexpr size_t first_piece = 64 * 1024;
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    // Each piece as long as what came before: the copies of the growing buffer stay linear.
    const size_t done = bytes.size();
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, std::max(first_piece, done)));
    bytes.reserve(done + piece);
    if (data->append_to(bytes, piece, done) < piece) break;
  }
  return bytes;
}

size_t node_impl::write(const std::vector<uint8_t>& buffer, uint64_t offset) {
  boost::shared_ptr<data_block>& slot = data_block_slot();
  if (buffer.empty()) return 0;
  if (offset >= slot->get_total_size()) throw std::out_of_range("offset >= size()");
  return slot->write(buffer.data(), buffer.size(), offset, slot);
}

uint64_t node_impl::resize(uint64_t size) {
  boost::shared_ptr<data_block>& slot = data_block_slot();
  return slot->resize(size, slot, true);
}

void node_impl::set_data_tree(const boost::shared_ptr<data_block>& root) {
  data_block_slot();
  keep_fields_for_undo();
  data_block_ = root;
}

node node_impl::lookup_subnode(node_id nid) {
  const node self = shared_from_this();
  const SLENTRY_INFO info = ensure_subnode_block()->lookup(nid);
  return boost::make_shared<node_impl>(self, info);
}

node node_impl::create_subnode(node_id nid) {
  const node self = shared_from_this();
  if (has_subnode(nid)) throw duplicate_key<node_id>(nid);
  return boost::make_shared<node_impl>(self, SLENTRY_INFO{nid, 0, 0});
}

// What a save of one tree changes in the block B-tree.
struct node_impl::tree_references {
  std::vector<BBTLEAFENTRY_INFO> placed;  // new blocks, placed: each enters with two references
  std::set<block_id> kept;                // unchanged blocks where the walk of the new tree stopped
  std::set<block_id> reached;             // those of them that the walk of the old tree reached
  std::map<block_id, int> change;         // references gained and given back by known blocks
};

void node_impl::save() {
  save_scope scope(source());
  ensure_data_block();
  ensure_subnode_block();
  if (parent_) {
    parent_->save_subnode(shared_from_this());
    parent_->save();
  } else {
    // A new node has no record: its trees gain their first references.
    const NBTLEAFENTRY_INFO old = recorded_info();
    renew_data_tree_ids();
    const NBTLEAFENTRY_INFO info{nid_, get_data_id(), get_subnode_id(), parent_id_};
    std::vector<nbt_update> batch{source().make_nbt_update(info, false)};
    source().apply_nbt_updates(batch);
    save_blocks(old.data_bid, old.subnode_bid);
  }
  scope.complete();
}

void node_impl::save_subnode(const node& child) {
  save_scope scope(source());
  // The block as it was stays held here, so the change below is made on a copy and a failed
  // save can put the old block back.
  const boost::shared_ptr<subnode_block> before = subnode_block_slot();
  keep_fields_for_undo();
  const node_id nid = child->get_id();
  child->renew_data_tree_ids();
  const SLENTRY_INFO entry{nid, child->get_data_id(), child->get_subnode_id()};
  const SLENTRY_INFO* found = before->find(nid);
  const bool present = found != nullptr;
  const SLENTRY_INFO old = present ? *found : SLENTRY_INFO{};
  if (present) {
    subnode_block_ = before->modify(nid, entry);
  } else {
    const subnode_block::insert_result split = before->insert(nid, entry);
    subnode_block_ = split.second ? source().create_subnode_block(db_, {split.first, split.second}) : split.first;
  }
  child->save_blocks(old.data_bid, old.subnode_bid);
  scope.complete();
}

void node_impl::save_blocks() {
  // No record yet: nothing to compare with.
  SLENTRY_INFO old{};
  if (parent_) {
    if (const SLENTRY_INFO* found = parent_->ensure_subnode_block()->find(nid_)) old = *found;
  } else {
    const NBTLEAFENTRY_INFO record = recorded_info();
    old = {nid_, record.data_bid, record.subnode_bid};
  }
  save_blocks(old.data_bid, old.subnode_bid);
}

NBTLEAFENTRY_INFO node_impl::recorded_info() const {
  NBTLEAFENTRY_INFO found{};
  source().find_node_info(nid_, found);
  return found;
}

namespace {

bool changed(const block& b) { return b.get_id() != b.get_prior_id(); }

}  // namespace

void node_impl::save_blocks(block_id old_data, block_id old_subnodes) {
  {
    save_scope scope(source());
    const boost::shared_ptr<data_block> data = data_block_slot();
    const boost::shared_ptr<subnode_block> subnodes = subnode_block_slot();
    const auto save_tree = [&](const auto& root, block_id old, bool data_tree) {
      if (!changed(*root) && root->get_id() == (old & ~bid_ignored_bit)) return;
      tree_references refs;
      if constexpr (std::is_same_v<std::decay_t<decltype(root)>, boost::shared_ptr<data_block>>) {
        save_data_tree(root, refs);
      } else {
        save_subnode_tree(root, refs);
      }
      collect_tree_releases(old, data_tree, refs);
      // Unchanged blocks that the old tree did not have joined the tree with everything below them.
      for (block_id bid : refs.kept)
        if (refs.reached.count(bid) == 0) collect_tree_gains(bid, data_tree, refs);
      apply_references(refs);
    };
    save_tree(data, old_data, true);
    save_tree(subnodes, old_subnodes, false);
    scope.complete();
  }
  // Once the save has ended, which holds what it may put back.
  let_go_saved_blocks();
}

void node_impl::let_go_saved_blocks() {
  if (data_block_ && data_block_->is_internal())
    boost::static_pointer_cast<extended_block>(data_block_)->let_go_saved_children();
}

void node_impl::keep_fields_for_undo() {
  if (data_block_) data_block_->mark_shared();
  if (subnode_block_) subnode_block_->mark_shared();
  // The undo holds the node: an outer save may outlast the caller's node object (a message's
  // attachment, saved into the message and let go before the message's own save ends).
  source().on_failed_save([self = shared_from_this(), data = data_block_, subnodes = subnode_block_,
                           data_bid = stored_data_bid_, subnode_bid = stored_subnode_bid_] {
    self->data_block_ = data;
    self->subnode_block_ = subnodes;
    self->stored_data_bid_ = data_bid;
    self->stored_subnode_bid_ = subnode_bid;
  });
}

void node_impl::mark_block_saved(const boost::shared_ptr<block>& b) {
  b->mark_shared();
  source().restore_on_failed_save(b);
  b->mark_saved();
}

void node_impl::renew_data_tree_ids() {
  // A data tree has at most three levels (XXBLOCK, XBLOCK, data blocks): a walk of its blocks in
  // memory with a stack of its own.
  if (!data_block_) return;
  struct step {
    boost::shared_ptr<data_block> block;
    size_t next_child;
  };
  const auto changed_unplaced = [](const data_block& b) {
    return b.is_modified() && b.get_id() != 0 && b.get_address() == 0;
  };
  if (!changed_unplaced(*data_block_)) return;
  std::vector<step> stack{{data_block_, 0}};
  while (!stack.empty()) {
    step& top = stack.back();
    if (top.block->is_internal()) {
      const auto extended = boost::static_pointer_cast<extended_block>(top.block);
      if (top.next_child > 0) {
        const size_t done = top.next_child - 1;
        const auto child = extended->get_loaded_child(done);
        if (child && child->get_id() != extended->get_child_ids()[done]) extended->set_child_id(done, child->get_id());
      }
      if (top.next_child < extended->get_child_count()) {
        const boost::shared_ptr<data_block> child = extended->get_loaded_child(top.next_child++);
        if (child && changed_unplaced(*child)) stack.push_back({child, 0});
        continue;
      }
    }
    top.block->renew_id();
    stack.pop_back();
  }
}

void node_impl::save_data_tree(const boost::shared_ptr<data_block>& b, tree_references& refs) {
  const block_id bid = b->get_id();
  if (!changed(*b)) {
    if (bid != 0) refs.kept.insert(bid);
    return;
  }
  if (bid != 0 && b->get_address() == 0) {
    if (b->is_internal()) {
      const auto extended = boost::static_pointer_cast<extended_block>(b);
      for (size_t i = 0; i < extended->get_child_count(); ++i) {
        boost::shared_ptr<data_block> child = extended->get_loaded_child(i);
        // A child not in memory is unchanged; one that has no block yet is made now.
        if (!child && extended->get_child_ids()[i] != 0) {
          refs.kept.insert(extended->get_child_ids()[i] & ~bid_ignored_bit);
          continue;
        }
        if (!child) child = extended->get_child_block(i);
        extended->set_child_id(i, child->get_id());
        save_data_tree(child, refs);
      }
    }
    source().write_data_block(b);
    refs.placed.push_back(reference_of(*b));
  }
  if (b->get_prior_id() == 0) mark_block_saved(b);
}

void node_impl::save_subnode_tree(const boost::shared_ptr<subnode_block>& b, tree_references& refs) {
  const block_id bid = b->get_id();
  if (!changed(*b)) {
    if (bid != 0) refs.kept.insert(bid);
    return;
  }
  if (bid != 0 && b->get_address() == 0) {
    source().write_subnode_block(b);
    if (b->get_level() > 0) {
      const auto nonleaf = boost::static_pointer_cast<subnode_nonleaf_block>(b);
      for (size_t i = 0; i < nonleaf->count(); ++i) {
        // A child not in memory is unchanged.
        if (const auto child = nonleaf->get_loaded_child(i)) {
          save_subnode_tree(child, refs);
        } else {
          refs.kept.insert(nonleaf->get_child_id(i) & ~bid_ignored_bit);
        }
      }
    }
    refs.placed.push_back(reference_of(*b));
  }
  if (b->get_prior_id() == 0) mark_block_saved(b);
}

std::vector<block_id> node_impl::tree_children(block_id bid, bool data_tree) {
  if (!(bid & bid_internal_bit)) return {};
  try {
    BBTLEAFENTRY_INFO info;
    if (!source().find_block_info(bid, info)) return {};
    if (data_tree) {
      const auto extended = boost::dynamic_pointer_cast<extended_block>(source().read_data_block(db_, info));
      return extended ? extended->get_child_ids() : std::vector<block_id>{};
    }
    const auto nonleaf = boost::dynamic_pointer_cast<subnode_nonleaf_block>(source().read_subnode_block(db_, info));
    std::vector<block_id> children;
    for (size_t i = 0; nonleaf && i < nonleaf->count(); ++i) children.push_back(nonleaf->get_child_id(i));
    return children;
  } catch (const database_corrupt& e) {
    // What lies below stays counted: space taken until the maps are rebuilt, never space freed
    // while in use.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST node save - block %llu of a replaced tree could not be read: %s\n",
                        static_cast<unsigned long long>(bid), e.what());
    return {};
  }
}

void node_impl::collect_tree_releases(block_id bid, bool data_tree, tree_references& refs) {
  bid &= ~bid_ignored_bit;
  if (bid == 0) return;
  if (refs.kept.count(bid) != 0) {
    refs.reached.insert(bid);
    return;
  }
  --refs.change[bid];
  for (block_id child : tree_children(bid, data_tree)) collect_tree_releases(child, data_tree, refs);
}

void node_impl::collect_tree_gains(block_id bid, bool data_tree, tree_references& refs) {
  bid &= ~bid_ignored_bit;
  if (bid == 0) return;
  ++refs.change[bid];
  for (block_id child : tree_children(bid, data_tree)) collect_tree_gains(child, data_tree, refs);
}

void node_impl::apply_references(tree_references& refs) {
  std::vector<bbt_update> batch;
  // A placed block changed since it was last saved, so it has an id that no tree holds yet: it
  // enters as it is, without a search of the tree first (an insert of an id held fails).
  for (const BBTLEAFENTRY_INFO& placed : refs.placed) batch.push_back(bbt_update{update_insert, placed.bid, placed});
  std::vector<std::pair<block_id, int>> several;
  for (const auto& [bid, delta] : refs.change) {
    // A block gaining a reference must still be there: one that a commit has freed meanwhile
    // (under another object of the node) cannot be referenced again.
    if (delta > 0) source().lookup_block_info(bid);
    if (delta == 1 || delta == -1) {
      batch.push_back(source().make_bbt_update(release_of(bid), delta < 0));
    } else if (delta != 0) {
      several.emplace_back(bid, delta);
    }
  }
  source().apply_bbt_updates(batch);
  // Each record steps a count by one from the tree as it is: a count that changes by more takes
  // one batch per step.
  for (const auto& [bid, delta] : several) {
    for (int step = 0; step < std::abs(delta); ++step) {
      std::vector<bbt_update> one{source().make_bbt_update(release_of(bid), delta < 0)};
      source().apply_bbt_updates(one);
    }
  }
}

// ---- Deletion ----

void node_impl::empty_data() {
  keep_fields_for_undo();
  data_block_ = source().read_data_block_by_id(db_, 0);
  stored_data_bid_ = 0;
}

void node_impl::empty_subnodes() {
  keep_fields_for_undo();
  subnode_block_ = source().read_subnode_block_by_id(db_, 0);
  stored_subnode_bid_ = 0;
}

void node_impl::drop_data() {
  save_scope scope(source());
  empty_data();
  save();
  scope.complete();
}

void node_impl::drop_subnodes() {
  save_scope scope(source());
  std::vector<node_id> nids;
  {
    const boost::shared_ptr<subnode_block> subnodes = subnode_block_slot();
    const auto end = make_subnode_iterator(subnodes, true);
    for (auto it = make_subnode_iterator(subnodes, false); !(it == end); ++it) nids.push_back(it.key());
  }
  for (node_id nid : nids) delete_subnode(nid);
  empty_subnodes();
  save();
  scope.complete();
}

void node_impl::delete_subnode(node_id nid) {
  save_scope scope(source());
  const node subnode = boost::make_shared<node_impl>(shared_from_this(), ensure_subnode_block()->lookup(nid));
  // Each saves the subnode, and with it this node: the entry removed below then names no blocks.
  subnode->drop_subnodes();
  subnode->drop_data();
  const boost::shared_ptr<subnode_block> before = subnode_block_slot();
  keep_fields_for_undo();
  subnode_block_ = before->remove(nid);
  if (!subnode_block_) empty_subnodes();
  save();
  scope.complete();
}

btree_iterator<node_id, SLENTRY_INFO> make_subnode_iterator(const boost::shared_ptr<subnode_block>& block, bool end) {
  return make_btree_iterator(block, end);
}

}  // namespace pstcore
