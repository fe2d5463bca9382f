/*
 * Keeps an ordered tree in which a parent owns its children and a child refers back weakly, so the
 * two links form no ownership cycle. Inserting and removing update the list, the parent links and
 * the leaf flag together, while the plain setters change one field alone. Live views are filtered
 * from the full list at each call, so hiding a node needs no change to its parent. Walks up and
 * down the tree are loops, which keeps deep trees off the call stack.
 */
#include "app/TreeNode.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "app/ListExtensions.h"

namespace {

// "<Class: 0x...>", the default description of an object.
QString DefaultDescription(const char* className, const void* object) {
  return QStringLiteral("<%1: 0x%2>").arg(QLatin1String(className)).arg(reinterpret_cast<quintptr>(object), 0, 16);
}

}  // namespace

QString TreeNodeData::description() const { return DefaultDescription("TreeNodeData", this); }

int TreeNodeData::compare(const TreeNodeData&) const { return 0; }

TreeNode::~TreeNode() {
  // Children held by this node alone are emptied before they go, so that a deep tree is released
  // in a loop rather than in one nested destructor call a level.
  List pending = std::move(nodeChildren_);
  while (!pending.isEmpty()) {
    Ptr child = pending.takeLast();
    // A count of 1 means that only `child` still holds the node. Its children move to the waiting
    // list, so its own destructor finds none; a node also held elsewhere keeps its subtree.
    if (child.use_count() == 1) {
      pending.append(child->nodeChildren_);
      child->nodeChildren_.clear();
    }
  }
}

TreeNode::Ptr TreeNode::treeNodeWithData(std::shared_ptr<TreeNodeData> data) {
  // The constructor is private, out of reach of std::make_shared.
  return Ptr(new TreeNode(std::move(data)));
}

TreeNode::Ptr TreeNode::initWithData(std::shared_ptr<TreeNodeData> data, const Ptr& parent, const List& children) {
  Ptr node(new TreeNode(std::move(data)));
  node->nodeParent_ = parent;
  node->nodeChildren_ = children;
  return node;
}

void TreeNode::insertChild(const Ptr& child, qsizetype index) { insertChildren(List{child}, index); }

void TreeNode::addChild(const Ptr& child) { insertChildren(List{child}, nodeChildren_.size()); }

void TreeNode::insertChildren(const List& children, qsizetype index) {
  insertObjectsFromArray(nodeChildren_, children, index);
  const Ptr self = shared_from_this();
  // Only the link changes here: a child that had another parent stays in that parent's list unless
  // it is taken out first.
  for (const Ptr& child : children) child->nodeParent_ = self;
  updateIsLeaf();
}

void TreeNode::_removeChildrenIdenticalTo(const List& children) {
  for (const Ptr& child : children) child->nodeParent_.reset();
  // Pointers are compared, so a node inserted twice loses both entries.
  for (const Ptr& child : children) nodeChildren_.removeAll(child);
  updateIsLeaf();
}

void TreeNode::removeChild(const Ptr& child) {
  // Without this test, a node that belongs to another parent would lose its parent link, since the
  // call resets links before it searches the list.
  if (indexOfChild(child) != kNotFound) _removeChildrenIdenticalTo(List{child});
  updateIsLeaf();
}

void TreeNode::removeFromParent() {
  // The temporary pointer keeps this node alive during the call. If the parent's list was the last
  // other owner, the node is gone when the statement ends.
  if (const Ptr parent = nodeParent()) parent->removeChild(shared_from_this());
}

qsizetype TreeNode::indexOfChild(const Ptr& child) const { return indexOfChildIdenticalTo(child); }

qsizetype TreeNode::indexOfChildIdenticalTo(const Ptr& child) const {
  const qsizetype index = nodeChildren_.indexOf(child);
  return index < 0 ? kNotFound : index;
}

qsizetype TreeNode::numberOfChildren() const {
  return std::count_if(nodeChildren_.begin(), nodeChildren_.end(), [](const Ptr& child) { return child->isLive_; });
}

TreeNode::List TreeNode::children() {
  List live;
  for (const Ptr& child : nodeChildren_)
    if (child->isLive_) live.append(child);
  // This counts live children, whereas updateIsLeaf counts all: with one hidden child the flag is
  // false after addChild and true after this call.
  isLeaf_ = live.isEmpty();
  return live;
}

TreeNode::List TreeNode::allchildren() const { return nodeChildren_; }

TreeNode::Ptr TreeNode::firstChild() const { return nodeChildren_.isEmpty() ? Ptr() : nodeChildren_.first(); }

TreeNode::Ptr TreeNode::lastChild() const { return nodeChildren_.isEmpty() ? Ptr() : nodeChildren_.last(); }

TreeNode::Ptr TreeNode::childAtIndex(qsizetype index) const {
  if (index < 0) return {};
  for (const Ptr& child : nodeChildren_) {
    // Hidden nodes use up no index. With A live, B hidden and C live, index 1 gives C, which
    // indexOfChild places at 2.
    if (!child->isLive_) continue;
    if (index == 0) return child;
    --index;
  }
  return {};
}

void TreeNode::removeAllChildren() { nodeChildren_.clear(); }

bool TreeNode::isDescendantOfNode(const TreeNode* node) const {
  if (node == this) return true;
  for (Ptr ancestor = nodeParent(); ancestor; ancestor = ancestor->nodeParent())
    if (ancestor.get() == node) return true;
  return false;
}

bool TreeNode::isDescendantOfNodeInArray(const List& nodes) const {
  return std::any_of(nodes.begin(), nodes.end(), [this](const Ptr& node) { return isDescendantOfNode(node.get()); });
}

void TreeNode::recursiveSortChildren() {
  // A list of its own rather than a recursion: trees of folders nest as deep as the folders do.
  std::vector<TreeNode*> pending{this};
  while (!pending.empty()) {
    TreeNode* node = pending.back();
    pending.pop_back();
    std::stable_sort(node->nodeChildren_.begin(), node->nodeChildren_.end(), [](const Ptr& left, const Ptr& right) {
      return left->nodeData_ && right->nodeData_ && left->nodeData_->compare(*right->nodeData_) < 0;
    });
    // Raw pointers are enough, since sorting reorders a list without dropping an owner. The order
    // of visits does not matter, as each list is sorted by itself.
    for (const Ptr& child : node->nodeChildren_) pending.push_back(child.get());
  }
}

TreeNode::List TreeNode::minimumNodeCoverFromNodesInArray(const List& nodes) {
  // Every step takes the first node still waiting and removes every node it touches from the
  // waiting list, so the list is kept as the input in order plus the set of nodes still waiting.
  std::unordered_set<const TreeNode*> waiting;
  for (const Ptr& node : nodes) waiting.insert(node.get());
  List result;
  std::unordered_set<const TreeNode*> taken;
  // Looks upwards for nodes taken earlier, so input order counts. With A above X above D and X not
  // listed, [A, D] gives [A], but [D, A] gives both.
  const auto covered = [&taken](const TreeNode* node) {
    if (taken.contains(node)) return true;
    for (Ptr up = node->nodeParent(); up; up = up->nodeParent())
      if (taken.contains(up.get())) return true;
    return false;
  };
  for (const Ptr& first : nodes) {
    if (!first || !waiting.contains(first.get())) continue;
    Ptr node = first;
    // Climbs while the parent is still waiting. For A above B above C and the input [C, A, B], C
    // gives way to B and B to A; A is taken, and the later entries are skipped as no longer
    // waiting.
    for (Ptr parent = node->nodeParent(); parent && waiting.contains(parent.get()); parent = node->nodeParent()) {
      waiting.erase(node.get());
      node = parent;
    }
    if (!covered(node.get())) {
      result.append(node);
      taken.insert(node.get());
    }
    waiting.erase(node.get());
  }
  return result;
}

QString TreeNode::description() const {
  // Both texts go into a single arg call, so a "%2" inside one of them is not taken for a
  // placeholder.
  return QStringLiteral("%1 - nodeData: %2")
      .arg(DefaultDescription("TreeNode", this), nodeData_ ? nodeData_->description() : QStringLiteral("(null)"));
}
