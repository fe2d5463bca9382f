// A generic ordered tree node with a payload, as the folder tree of the main window uses it.
//
// Every node keeps all its children in insertion order; a node that is not live is hidden, with
// its whole subtree, from the live views (children, numberOfChildren, childAtIndex) through which
// the outline view and the selection walks descend. Nodes have no equality of their own: a search
// for a node finds that very node.
//
// Nodes are held in shared pointers; a child is owned by its parent's list and knows its parent
// only weakly. The lists given to a node hold no empty pointers. Not thread-safe: the tree is made, changed and read on
// the GUI thread.
#pragma once

#include <QList>
#include <QString>
#include <memory>

// The payload of a node.
class TreeNodeData {
 public:
  virtual ~TreeNodeData() = default;
  virtual QString description() const;
  // The order used by recursiveSortChildren: negative, 0 or positive as this payload sorts before,
  // with or after `other`. The base knows no order and answers 0, which keeps the list as it is.
  virtual int compare(const TreeNodeData& other) const;
};

class TreeNode : public std::enable_shared_from_this<TreeNode> {
 public:
  using Ptr = std::shared_ptr<TreeNode>;
  using List = QList<Ptr>;

  // The index that indexOfChild answers for a node that is no child.
  static constexpr qsizetype kNotFound = -1;

  ~TreeNode();

  // A node with that payload, no parent and no children: live and a leaf.
  static Ptr treeNodeWithData(std::shared_ptr<TreeNodeData> data);
  // A node with the payload, recording `parent` without being added to it, and a copy of
  // `children` as its children, whose parent links are left as they are. Live and a leaf,
  // whatever the list holds.
  static Ptr initWithData(std::shared_ptr<TreeNodeData> data, const Ptr& parent, const List& children);

  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  // The next three make this node the parent of what they insert and set isLeaf to whether the
  // full child list is empty. An index is a position in the full list; one past the end appends.
  void insertChild(const Ptr& child, qsizetype index);
  void addChild(const Ptr& child);
  void insertChildren(const List& children, qsizetype index);

  // Clears the parent link of every entry of `children`, then removes each from the full list.
  // Entries that are not children are left alone. isLeaf is recomputed.
  void _removeChildrenIdenticalTo(const List& children);
  // Removes `child` as _removeChildrenIdenticalTo does when it is a child; isLeaf is recomputed
  // either way.
  void removeChild(const Ptr& child);
  // removeChild on the parent with this node; nothing without a parent.
  void removeFromParent();

  // The child's position in the full list, or kNotFound.
  qsizetype indexOfChild(const Ptr& child) const;
  qsizetype indexOfChildIdenticalTo(const Ptr& child) const;

  // The number of live children.
  qsizetype numberOfChildren() const;
  // The live children in order. Sets isLeaf to whether there is none.
  List children();
  // All children, live or not.
  List allchildren() const;
  // The first and last entries of the full list; empty for a node without children.
  Ptr firstChild() const;
  Ptr lastChild() const;
  // The live child at `index` among the live children; empty past the last one.
  Ptr childAtIndex(qsizetype index) const;
  // Empties the full list and changes nothing else.
  void removeAllChildren();

  // True when `node` is this node or one of its ancestors.
  bool isDescendantOfNode(const TreeNode* node) const;
  // True when isDescendantOfNode holds for some entry of `nodes`.
  bool isDescendantOfNodeInArray(const List& nodes) const;

  // Sorts the full child list by the payloads' order (stable), then every child's list.
  void recursiveSortChildren();

  // The smallest list of nodes whose subtrees hold every node of `nodes` that is reached through
  // parents also listed: a node whose parent is listed gives way to that parent, and a node below
  // one already taken is dropped. In the order in which the nodes are taken.
  static List minimumNodeCoverFromNodesInArray(const List& nodes);

  // "<node> - nodeData: <payload description>".
  QString description() const;

  Ptr nodeParent() const { return nodeParent_.lock(); }
  void setNodeParent(const Ptr& parent) { nodeParent_ = parent; }
  const std::shared_ptr<TreeNodeData>& nodeData() const { return nodeData_; }
  void setNodeData(std::shared_ptr<TreeNodeData> data) { nodeData_ = std::move(data); }
  // The payload as a `T`; empty when there is none or it is of another class.
  template <class T>
  std::shared_ptr<T> nodeDataAs() const {
    return std::dynamic_pointer_cast<T>(nodeData_);
  }
  const List& nodeChildren() const { return nodeChildren_; }
  void setNodeChildren(const List& children) { nodeChildren_ = children; }
  bool isLeaf() const { return isLeaf_; }
  void setIsLeaf(bool leaf) { isLeaf_ = leaf; }
  bool isLive() const { return isLive_; }
  void setIsLive(bool live) { isLive_ = live; }

 private:
  explicit TreeNode(std::shared_ptr<TreeNodeData> data) : nodeData_(std::move(data)) {}

  void updateIsLeaf() { isLeaf_ = nodeChildren_.isEmpty(); }

  std::weak_ptr<TreeNode> nodeParent_;
  std::shared_ptr<TreeNodeData> nodeData_;
  List nodeChildren_;
  bool isLive_ = true;
  bool isLeaf_ = true;
};
