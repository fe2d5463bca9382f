#include "pst/ndb/node.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/lock_guard.hpp>
#include <stdexcept>

#include "pst/ndb/exceptions.h"
#include "pst/ndb/extended_block.h"

namespace pstcore {

namespace {

using guard = boost::lock_guard<boost::recursive_mutex>;

// The id under which the block B-tree knows the version of `b` that a tree stands for: a block
// changed since it was last saved is not known yet, its prior version is.
block_id known_id(const block& b) {
  const block_id bid = b.get_id();
  return bid == b.get_prior_id() ? bid : b.get_prior_id();
}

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
  guard lock(source.mutex_);
  data_block_ = source.data_block_;
  subnode_block_ = source.subnode_block_;
}

node copy_node(const node& source) { return boost::make_shared<node_impl>(node_impl::copy_tag{}, *source); }

block_id node_impl::get_data_id() const {
  guard lock(mutex_);
  return data_block_ ? data_block_->get_id() : stored_data_bid_;
}

block_id node_impl::get_subnode_id() const {
  guard lock(mutex_);
  return subnode_block_ ? subnode_block_->get_id() : stored_subnode_bid_;
}

data_block* node_impl::ensure_data_block() { return data_block_slot().get(); }

subnode_block* node_impl::ensure_subnode_block() { return subnode_block_slot().get(); }

boost::shared_ptr<data_block>& node_impl::data_block_slot() {
  guard lock(mutex_);
  if (!data_block_) data_block_ = db_->read_data_block_by_id(db_, stored_data_bid_);
  return data_block_;
}

boost::shared_ptr<subnode_block>& node_impl::subnode_block_slot() {
  guard lock(mutex_);
  if (!subnode_block_) subnode_block_ = db_->read_subnode_block_by_id(db_, stored_subnode_bid_);
  return subnode_block_;
}

uint64_t node_impl::size() { return ensure_data_block()->get_total_size(); }

size_t node_impl::read(std::vector<uint8_t>& buffer, uint64_t offset) {
  data_block* data = ensure_data_block();
  if (buffer.empty()) return 0;
  if (offset >= data->get_total_size()) throw std::out_of_range("offset >= size()");
  return data->read(buffer.data(), buffer.size(), offset);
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

node node_impl::lookup_subnode(node_id nid) {
  const node self = shared_from_this();
  const SLENTRY_INFO info = ensure_subnode_block()->lookup(nid);
  return boost::make_shared<node_impl>(self, info);
}

node node_impl::create_subnode(node_id nid) {
  const node self = shared_from_this();
  try {
    ensure_subnode_block()->lookup(nid);
  } catch (const key_not_found<node_id>&) {
    return boost::make_shared<node_impl>(self, SLENTRY_INFO{nid, 0, 0});
  }
  throw duplicate_key<node_id>(nid);
}

void node_impl::save() {
  save_scope scope(*db_);
  ensure_data_block();
  ensure_subnode_block();
  if (parent_) {
    parent_->save_subnode(shared_from_this());
    parent_->save();
  } else {
    const NBTLEAFENTRY_INFO info{nid_, get_data_id(), get_subnode_id(), parent_id_};
    std::vector<nbt_update> batch{db_->make_nbt_update(info, false)};
    db_->apply_nbt_updates(batch);
    save_blocks();
  }
  scope.complete();
}

void node_impl::save_subnode(const node& child) {
  save_scope scope(*db_);
  // The block as it was stays held here, so the change below is made on a copy and a failed
  // save can put the old block back.
  const boost::shared_ptr<subnode_block> before = subnode_block_slot();
  {
    guard lock(mutex_);
    keep_fields_for_undo();
  }
  const node_id nid = child->get_id();
  const SLENTRY_INFO entry{nid, child->get_data_id(), child->get_subnode_id()};
  bool present = true;
  try {
    before->lookup(nid);
  } catch (const key_not_found<node_id>&) {
    present = false;
  }
  if (present) {
    boost::shared_ptr<subnode_block> changed = before->modify(nid, entry);
    guard lock(mutex_);
    subnode_block_ = std::move(changed);
  } else {
    const subnode_block::insert_result split = before->insert(nid, entry);
    boost::shared_ptr<subnode_block> changed =
        split.second ? db_->create_subnode_block(db_, {split.first, split.second}) : split.first;
    guard lock(mutex_);
    subnode_block_ = std::move(changed);
  }
  child->save_blocks();
  scope.complete();
}

void node_impl::save_blocks() {
  save_scope scope(*db_);
  const boost::shared_ptr<data_block> data = data_block_slot();
  const boost::shared_ptr<subnode_block> subnodes = subnode_block_slot();
  std::vector<bbt_update> batch;
  if (data->get_id() != data->get_prior_id()) {
    save_data_tree(data, batch);
    db_->apply_bbt_updates(batch);
  }
  if (subnodes->get_id() != subnodes->get_prior_id()) {
    save_subnode_tree(subnodes, batch);
    db_->apply_bbt_updates(batch);
  }
  scope.complete();
}

void node_impl::keep_fields_for_undo() {
  db_->on_failed_save([this, data = data_block_, subnodes = subnode_block_, data_bid = stored_data_bid_,
                       subnode_bid = stored_subnode_bid_] {
    guard lock(mutex_);
    data_block_ = data;
    subnode_block_ = subnodes;
    stored_data_bid_ = data_bid;
    stored_subnode_bid_ = subnode_bid;
  });
}

void node_impl::mark_block_saved(const boost::shared_ptr<block>& b) {
  db_->on_failed_save([b, before = b->get_save_state()] { b->restore_save_state(before); });
  b->mark_saved();
}

void node_impl::save_data_tree(const boost::shared_ptr<data_block>& b, std::vector<bbt_update>& batch) {
  const block_id bid = b->get_id();
  if (bid == b->get_prior_id()) return;
  if (bid != 0 && b->get_address() == 0) {
    if (b->get_prior_id() != 0) batch.push_back(db_->make_bbt_update(release_of(b->get_prior_id()), true));
    if (const auto extended = boost::dynamic_pointer_cast<extended_block>(b)) {
      for (size_t i = 0; i < extended->get_child_count(); ++i) {
        boost::shared_ptr<data_block> child = extended->get_loaded_child(i);
        // A child not in memory is unchanged; one that has no block yet is made now.
        if (!child && extended->get_child_ids()[i] != 0) continue;
        if (!child) child = extended->get_child_block(i);
        extended->set_child_id(i, child->get_id());
        save_data_tree(child, batch);
      }
    }
    db_->write_data_block(b);
  }
  if (bid != 0) batch.push_back(db_->make_bbt_update(reference_of(*b), false));
  if (b->get_prior_id() == 0) mark_block_saved(b);
}

void node_impl::save_subnode_tree(const boost::shared_ptr<subnode_block>& b, std::vector<bbt_update>& batch) {
  const block_id bid = b->get_id();
  if (bid == b->get_prior_id()) return;
  if (bid != 0 && b->get_address() == 0) {
    if (b->get_prior_id() != 0) batch.push_back(db_->make_bbt_update(release_of(b->get_prior_id()), true));
    db_->write_subnode_block(b);
    if (const auto nonleaf = boost::dynamic_pointer_cast<subnode_nonleaf_block>(b)) {
      // A child not in memory is unchanged.
      for (size_t i = 0; i < nonleaf->count(); ++i)
        if (const auto child = nonleaf->get_loaded_child(i)) save_subnode_tree(child, batch);
    }
    batch.push_back(db_->make_bbt_update(reference_of(*b), false));
  }
  if (b->get_prior_id() == 0) mark_block_saved(b);
}

// ---- Deletion ----

void node_impl::drop_data() {
  save_scope scope(*db_);
  const boost::shared_ptr<data_block> data = data_block_slot();
  std::vector<bbt_update> batch;
  collect_data_tree_releases(data, batch);
  db_->apply_bbt_updates(batch);
  {
    guard lock(mutex_);
    keep_fields_for_undo();
    data_block_.reset();
    stored_data_bid_ = 0;
  }
  scope.complete();
}

void node_impl::drop_subnodes() {
  save_scope scope(*db_);
  std::vector<node_id> nids;
  {
    const boost::shared_ptr<subnode_block> subnodes = subnode_block_slot();
    const auto end = make_subnode_iterator(subnodes, true);
    for (auto it = make_subnode_iterator(subnodes, false); !(it == end); ++it) nids.push_back(it.key());
  }
  for (node_id nid : nids) delete_subnode(nid);
  const boost::shared_ptr<subnode_block> subnodes = subnode_block_slot();
  std::vector<bbt_update> batch;
  collect_subnode_tree_releases(subnodes, batch);
  db_->apply_bbt_updates(batch);
  {
    guard lock(mutex_);
    keep_fields_for_undo();
    subnode_block_.reset();
    stored_subnode_bid_ = 0;
  }
  scope.complete();
}

void node_impl::delete_subnode(node_id nid) {
  save_scope scope(*db_);
  const node subnode = boost::make_shared<node_impl>(shared_from_this(), ensure_subnode_block()->lookup(nid));
  // Deleting the subnode's own subnodes saves the subnode, and with it this node: what is removed
  // below is the tree as that left it.
  subnode->drop_subnodes();
  subnode->drop_data();
  {
    guard lock(mutex_);
    const boost::shared_ptr<subnode_block> before = subnode_block_slot();
    std::vector<block_id> bids;
    collect_subnode_tree_bids(before, bids);
    keep_fields_for_undo();
    subnode_block_ = before->remove(nid);
    if (!subnode_block_) {
      // The last subnode went: the whole tree is given back, and the node has none.
      stored_subnode_bid_ = 0;
      std::vector<bbt_update> batch;
      for (block_id bid : bids) batch.push_back(db_->make_bbt_update(release_of(bid), true));
      db_->apply_bbt_updates(batch);
    }
    save();
  }
  scope.complete();
}

void node_impl::collect_data_tree_releases(const boost::shared_ptr<data_block>& b, std::vector<bbt_update>& batch) {
  const block_id known = known_id(*b);
  if (b->get_id() == 0 || known == 0) return;
  batch.push_back(db_->make_bbt_update(release_of(known), true));
  const auto extended = boost::dynamic_pointer_cast<extended_block>(b);
  if (!extended) return;
  for (size_t i = 0; i < extended->get_child_count(); ++i) {
    boost::shared_ptr<data_block> child = extended->get_loaded_child(i);
    const block_id recorded = extended->get_child_ids()[i];
    if (!child && recorded == 0) continue;  // never made: nothing to give back
    if (!child && extended->get_level() == 1) {
      // An external block that is not in memory gives back its recorded id without being read.
      batch.push_back(db_->make_bbt_update(release_of(recorded), true));
      continue;
    }
    if (!child) child = extended->get_child_block(i);
    collect_data_tree_releases(child, batch);
  }
}

void node_impl::collect_subnode_tree_releases(const boost::shared_ptr<subnode_block>& b,
                                              std::vector<bbt_update>& batch) {
  std::vector<block_id> bids;
  collect_subnode_tree_bids(b, bids);
  for (block_id bid : bids) batch.push_back(db_->make_bbt_update(release_of(bid), true));
}

void node_impl::collect_subnode_tree_bids(const boost::shared_ptr<subnode_block>& b, std::vector<block_id>& bids) {
  const block_id known = known_id(*b);
  if (b->get_id() == 0 || known == 0) return;
  bids.push_back(known);
  const auto nonleaf = boost::dynamic_pointer_cast<subnode_nonleaf_block>(b);
  if (!nonleaf) return;
  for (size_t i = 0; i < nonleaf->count(); ++i) collect_subnode_tree_bids(nonleaf->get_child(i), bids);
}

btree_iterator<node_id, SLENTRY_INFO> make_subnode_iterator(const boost::shared_ptr<subnode_block>& block, bool end) {
  return make_btree_iterator(block, end);
}

}  // namespace pstcore
