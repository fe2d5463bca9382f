/*
 * Changes subnode trees by copy-on-write. A change enters at the root block and goes down to the
 * leaf whose range holds the node id; on the way back up, a nonleaf block records what its child
 * became, since the child's first key or block id may differ afterwards. A block marked as shared
 * is left as it is and the change runs on a copy, so the caller must go on with the returned
 * block. An insert may also hand back a new right sibling, which the caller has to link in, and a
 * remove hands back null for a block that became empty.
 */
#include "pst/ndb/subnode_block.h"

#include <boost/make_shared.hpp>

#include "pst/ndb/block_source.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

// ---- leaf ----

subnode_leaf_block::subnode_leaf_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                                       std::vector<entry> entries, size_t max_entries)
    : subnode_block(db, info, 0, max_entries), entries_(std::move(entries)) {}

subnode_leaf_block::subnode_leaf_block(const boost::shared_ptr<block_source>& db, std::vector<entry> entries,
                                       size_t max_entries)
    : subnode_block(db, block_id{0}, 0, max_entries), entries_(std::move(entries)) {
  mark_modified();
}

// The copy keeps the prior id of its source, so that the save that records the copy also
// releases the version the block B-tree knows.
subnode_leaf_block::subnode_leaf_block(copy_tag, const subnode_leaf_block& source)
    : subnode_block(source.get_db(), source.get_prior_id(), 0, source.get_max_entries()), entries_(source.entries_) {
  mark_modified();
}

// search gives the last entry whose key is not above `nid`, or a negative number when there is
// none, so the key still has to be compared. With keys 1, 2 and 3, id 9 lands on position 2, whose
// key is 3, and throws.
size_t subnode_leaf_block::position_of(node_id nid) const {
  const int64_t i = search(nid);
  if (i < 0 || key_at(static_cast<size_t>(i)) != nid) throw key_not_found<node_id>(nid);
  return static_cast<size_t>(i);
}

subnode_block::insert_result subnode_leaf_block::insert(node_id nid, const SLENTRY_INFO& info) {
  if (is_shared()) return boost::make_shared<subnode_leaf_block>(copy_tag{}, *this)->insert(nid, info);
  boost::shared_ptr<subnode_leaf_block> self = shared_from_this();
  mark_modified();
  const int64_t i = search(nid);
  if (i >= 0 && key_at(static_cast<size_t>(i)) == nid) {
    entries_[static_cast<size_t>(i)].second = info;
    return {self, nullptr};
  }
  // With keys 1, 2 and 3, id 9 finds i = 2 and goes to position 3; id 0 finds i = -1 and goes to
  // position 0. Either way the keys stay sorted, which search depends on.
  entries_.insert(entries_.begin() + (i + 1), entry{nid, info});
  if (entries_.size() <= get_max_entries()) return {self, nullptr};
  // A split moves only the last entry, so ascending inserts fill each leaf to its limit.
  auto sibling =
      boost::make_shared<subnode_leaf_block>(get_db(), std::vector<entry>{entries_.back()}, get_max_entries());
  entries_.pop_back();
  return {self, sibling};
}

boost::shared_ptr<subnode_block> subnode_leaf_block::modify(node_id nid, const SLENTRY_INFO& info) {
  // Looked up before the copy and before mark_modified, so that a missing id throws with the block
  // untouched.
  const size_t i = position_of(nid);
  if (is_shared()) return boost::make_shared<subnode_leaf_block>(copy_tag{}, *this)->modify(nid, info);
  boost::shared_ptr<subnode_leaf_block> self = shared_from_this();
  mark_modified();
  entries_[i].second = info;
  return self;
}

boost::shared_ptr<subnode_block> subnode_leaf_block::remove(node_id nid) {
  const size_t i = position_of(nid);
  if (is_shared()) return boost::make_shared<subnode_leaf_block>(copy_tag{}, *this)->remove(nid);
  boost::shared_ptr<subnode_leaf_block> self = shared_from_this();
  mark_modified();
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
  if (entries_.empty()) return nullptr;
  return self;
}

// ---- nonleaf ----

namespace {

std::vector<subnode_nonleaf_block::entry> entries_of(const std::vector<boost::shared_ptr<subnode_block>>& children) {
  std::vector<subnode_nonleaf_block::entry> entries;
  entries.reserve(children.size());
  for (const auto& child : children) entries.emplace_back(child->key_at(0), child->get_id());
  return entries;
}

}  // namespace

// The slots in children_ start out null, one per entry, and get_child fills them. Their number
// comes from the member entries_, because the parameter has been moved from by then.
subnode_nonleaf_block::subnode_nonleaf_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info,
                                             std::vector<entry> entries, size_t max_entries)
    : subnode_block(db, info, 1, max_entries), entries_(std::move(entries)), children_(entries_.size()) {}

// The order of the member declarations matters: entries_ comes first and reads `children` before
// that is moved into children_.
subnode_nonleaf_block::subnode_nonleaf_block(const boost::shared_ptr<block_source>& db,
                                             std::vector<boost::shared_ptr<subnode_block>> children, size_t max_entries)
    : subnode_block(db, block_id{0}, 1, max_entries), entries_(entries_of(children)), children_(std::move(children)) {
  mark_modified();
}

// Children that are not in memory stay null in the copy and are read by id when needed. The loaded
// ones must be marked, or a change through the copy would alter a child that `source` still holds.
subnode_nonleaf_block::subnode_nonleaf_block(copy_tag, const subnode_nonleaf_block& source)
    : subnode_block(source.get_db(), source.get_prior_id(), 1, source.get_max_entries()),
      entries_(source.entries_),
      children_(source.children_) {
  // Both blocks hold the children now.
  for (const boost::shared_ptr<subnode_block>& child : children_)
    if (child) child->mark_shared();
  mark_modified();
}

boost::shared_ptr<subnode_block> subnode_nonleaf_block::get_child(size_t index) const {
  boost::shared_ptr<subnode_block>& child = children_[index];
  if (!child) {
    boost::shared_ptr<block_source> db = get_db();
    child = db->read_subnode_block_by_id(db, entries_[index].second);
  }
  return child;
}

boost::shared_ptr<subnode_block> subnode_nonleaf_block::get_loaded_child(size_t index) const {
  return children_[index];
}

size_t subnode_nonleaf_block::position_of(node_id nid) const {
  lookup(nid);  // a subnode that is not there is refused before anything changes
  // Once lookup has succeeded, `nid` is not below the first key, so search cannot give a negative
  // position here.
  return static_cast<size_t>(search(nid));
}

subnode_block::insert_result subnode_nonleaf_block::insert(node_id nid, const SLENTRY_INFO& info) {
  if (is_shared()) return boost::make_shared<subnode_nonleaf_block>(copy_tag{}, *this)->insert(nid, info);
  boost::shared_ptr<subnode_nonleaf_block> self = shared_from_this();
  mark_modified();
  // A subnode below the first entry goes into the first child.
  const auto i = static_cast<size_t>(std::max<int64_t>(search(nid), 0));
  get_child(i);
  const insert_result result = children_[i]->insert(nid, info);
  entries_[i] = entry{result.first->key_at(0), result.first->get_id()};
  children_[i] = result.first;
  if (!result.second) return {self, nullptr};
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(i + 1),
                  entry{result.second->key_at(0), result.second->get_id()});
  children_.insert(children_.begin() + static_cast<ptrdiff_t>(i + 1), result.second);
  if (entries_.size() <= get_max_entries()) return {self, nullptr};
  // The last child moves to the sibling and is popped here right after, so it ends up in one block
  // and needs no mark_shared as in the copy constructor.
  auto sibling = boost::make_shared<subnode_nonleaf_block>(
      get_db(), std::vector<boost::shared_ptr<subnode_block>>{children_.back()}, get_max_entries());
  entries_.pop_back();
  children_.pop_back();
  return {self, sibling};
}

boost::shared_ptr<subnode_block> subnode_nonleaf_block::modify(node_id nid, const SLENTRY_INFO& info) {
  const size_t i = position_of(nid);
  if (is_shared()) return boost::make_shared<subnode_nonleaf_block>(copy_tag{}, *this)->modify(nid, info);
  boost::shared_ptr<subnode_nonleaf_block> self = shared_from_this();
  mark_modified();
  get_child(i);
  children_[i] = children_[i]->modify(nid, info);
  entries_[i].second = children_[i]->get_id();
  return self;
}

boost::shared_ptr<subnode_block> subnode_nonleaf_block::remove(node_id nid) {
  const size_t i = position_of(nid);
  if (is_shared()) return boost::make_shared<subnode_nonleaf_block>(copy_tag{}, *this)->remove(nid);
  boost::shared_ptr<subnode_nonleaf_block> self = shared_from_this();
  mark_modified();
  get_child(i);
  boost::shared_ptr<subnode_block> rest = children_[i]->remove(nid);
  if (rest) {
    // Removing the child's first id raises its key: a child of 1, 2 and 3 that loses 1 is recorded
    // under 2. This must read `rest` before it is moved from.
    entries_[i] = entry{rest->key_at(0), rest->get_id()};
    children_[i] = std::move(rest);
    return self;
  }
  // A child that became empty is dropped; blocks are never merged.
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
  children_.erase(children_.begin() + static_cast<ptrdiff_t>(i));
  // A block with one child left stays in place, so the tree does not lose height until it is
  // empty.
  if (entries_.empty()) return nullptr;
  return self;
}

}  // namespace pstcore
