/*
 * Checks how TreeNode links, hides, removes, covers and sorts nodes, and how the list helpers
 * treat identity and out-of-range positions. The cases build small trees of named payloads and
 * mostly read one level back as a single string, so membership and order are compared together.
 * allchildren() shows the stored list, while children(), childAtIndex() and numberOfChildren() see
 * live nodes only. The leaf mark is state of its own that can lag behind the child list, so
 * several checks depend on the order of the calls before them.
 */
#include "app/TreeNode.h"

#include <gtest/gtest.h>

#include "app/ListExtensions.h"

namespace {

// A payload that is only a name, ordered by it.
class Named : public TreeNodeData {
 public:
  explicit Named(QString name) : name_(std::move(name)) {}
  QString description() const override { return name_; }
  int compare(const TreeNodeData& other) const override {
    // The cast is unchecked: a Named may only be compared with another Named, so siblings that get
    // sorted must not mix payload types.
    return name_.compare(static_cast<const Named&>(other).name_);
  }

 private:
  QString name_;
};

TreeNode::Ptr Node(const QString& name) { return TreeNode::treeNodeWithData(std::make_shared<Named>(name)); }

// The payload names of the nodes, joined by spaces.
QString Names(const TreeNode::List& nodes) {
  QStringList names;
  // Reads each payload without a null test, so nodes made with null data must not be passed in.
  for (const TreeNode::Ptr& node : nodes) names << node->nodeData()->description();
  return names.join(' ');
}

TEST(TreeNode, ANewNodeIsALiveLeaf) {
  const TreeNode::Ptr node = Node("a");
  EXPECT_TRUE(node->isLive());
  EXPECT_TRUE(node->isLeaf());
  EXPECT_FALSE(node->nodeParent());
  EXPECT_EQ(node->numberOfChildren(), 0);
  EXPECT_FALSE(node->firstChild());
  EXPECT_FALSE(node->lastChild());
  EXPECT_FALSE(node->childAtIndex(0));
  EXPECT_EQ(node->nodeData()->description(), "a");
  // Only the ending is compared; the part before it is left open, and the message prints the whole
  // text on failure.
  EXPECT_TRUE(node->description().endsWith(" - nodeData: a")) << node->description().toStdString();
  EXPECT_TRUE(TreeNode::treeNodeWithData(nullptr)->description().endsWith(" - nodeData: (null)"));
}

TEST(TreeNode, InsertionsSetParentsAndLeafState) {
  const TreeNode::Ptr root = Node("root");
  const TreeNode::Ptr b = Node("b");
  root->addChild(b);
  EXPECT_FALSE(root->isLeaf());
  EXPECT_EQ(b->nodeParent(), root);
  root->insertChild(Node("a"), 0);
  // Index 2 is the end of "a b", so c and d follow in their given order. The 99 below lies past
  // the four children and puts x last instead of failing.
  root->insertChildren({Node("c"), Node("d")}, 2);
  root->insertChildren({Node("x")}, 99);
  EXPECT_EQ(Names(root->allchildren()), "a b c d x");
  for (const TreeNode::Ptr& child : root->allchildren()) EXPECT_EQ(child->nodeParent(), root);
  EXPECT_EQ(root->firstChild()->nodeData()->description(), "a");
  EXPECT_EQ(root->lastChild()->nodeData()->description(), "x");
  EXPECT_EQ(root->indexOfChild(b), 1);
  EXPECT_EQ(root->indexOfChildIdenticalTo(b), 1);
  EXPECT_EQ(root->indexOfChild(Node("b")), TreeNode::kNotFound) << "an equal node is another node";
}

TEST(TreeNode, InitWithDataTakesChildrenAsTheyAre) {
  const TreeNode::Ptr elsewhere = Node("elsewhere");
  const TreeNode::Ptr child = Node("child");
  elsewhere->addChild(child);
  const TreeNode::Ptr parent = Node("parent");
  // The child already hangs under another node. Afterwards the new node lists it while its parent
  // link still names the old one, so the two directions need not agree after initWithData.
  const TreeNode::Ptr node = TreeNode::initWithData(std::make_shared<Named>("n"), parent, {child});
  EXPECT_EQ(node->nodeParent(), parent);
  EXPECT_EQ(parent->numberOfChildren(), 0) << "the parent is only recorded";
  EXPECT_EQ(child->nodeParent(), elsewhere);
  EXPECT_TRUE(node->isLeaf()) << "a leaf whatever the list holds";
  EXPECT_TRUE(node->isLive());
  EXPECT_EQ(node->numberOfChildren(), 1);
}

TEST(TreeNode, LiveViewsSkipHiddenChildren) {
  const TreeNode::Ptr root = Node("root");
  for (const char* name : {"a", "b", "c", "d"}) root->addChild(Node(name));
  root->childAtIndex(1)->setIsLive(false);  // b
  root->childAtIndex(2)->setIsLive(false);  // d, now the third live child
  EXPECT_EQ(root->numberOfChildren(), 2);
  EXPECT_EQ(Names(root->children()), "a c");
  EXPECT_EQ(root->childAtIndex(1)->nodeData()->description(), "c");
  EXPECT_FALSE(root->childAtIndex(2));
  EXPECT_FALSE(root->childAtIndex(-1));
  EXPECT_EQ(Names(root->allchildren()), "a b c d");

  for (const TreeNode::Ptr& child : root->allchildren()) child->setIsLive(false);
  // Hiding the children leaves the parent's leaf mark alone; the children() call on the next line
  // is what updates it. These three checks must keep their order.
  EXPECT_FALSE(root->isLeaf());
  EXPECT_TRUE(root->children().isEmpty());
  EXPECT_TRUE(root->isLeaf()) << "children() marks a node without live children as a leaf";
}

TEST(TreeNode, Removal) {
  const TreeNode::Ptr root = Node("root");
  const TreeNode::Ptr a = Node("a");
  const TreeNode::Ptr b = Node("b");
  root->insertChildren({a, b}, 0);

  const TreeNode::Ptr stranger = Node("stranger");
  const TreeNode::Ptr strangersParent = Node("p");
  strangersParent->addChild(stranger);
  root->removeChild(stranger);
  EXPECT_EQ(Names(root->allchildren()), "a b");
  EXPECT_EQ(stranger->nodeParent(), strangersParent) << "a node that is no child is left alone";

  root->removeChild(a);
  EXPECT_EQ(Names(root->allchildren()), "b");
  EXPECT_FALSE(a->nodeParent());
  b->removeFromParent();
  EXPECT_TRUE(root->allchildren().isEmpty());
  // Taking out the last child one by one sets the leaf mark, unlike removeAllChildren at the end
  // of this case.
  EXPECT_TRUE(root->isLeaf());
  b->removeFromParent();  // no parent: nothing

  root->insertChildren({a, b}, 0);
  // The stranger is not a child of root, yet its parent link is cleared while its real parent
  // still counts it. Callers must pass only nodes whose links may be cut.
  root->_removeChildrenIdenticalTo({b, stranger});
  EXPECT_EQ(Names(root->allchildren()), "a");
  EXPECT_FALSE(stranger->nodeParent()) << "every listed node loses its parent link";
  EXPECT_EQ(strangersParent->numberOfChildren(), 1);

  root->removeAllChildren();
  EXPECT_TRUE(root->allchildren().isEmpty());
  EXPECT_FALSE(root->isLeaf()) << "removeAllChildren changes nothing else";
}

TEST(TreeNode, Descendants) {
  const TreeNode::Ptr root = Node("root");
  const TreeNode::Ptr child = Node("child");
  const TreeNode::Ptr grandchild = Node("grandchild");
  root->addChild(child);
  child->addChild(grandchild);
  // A node counts as its own descendant. Beyond that the relation runs upward only, so root is not
  // a descendant of child.
  EXPECT_TRUE(grandchild->isDescendantOfNode(grandchild.get()));
  EXPECT_TRUE(grandchild->isDescendantOfNode(root.get()));
  EXPECT_FALSE(root->isDescendantOfNode(child.get()));
  EXPECT_TRUE(grandchild->isDescendantOfNodeInArray({Node("other"), child}));
  EXPECT_FALSE(child->isDescendantOfNodeInArray({grandchild}));
  EXPECT_FALSE(child->isDescendantOfNodeInArray({}));
}

TEST(TreeNode, MinimumNodeCover) {
  const TreeNode::Ptr root = Node("root");
  const TreeNode::Ptr parent = Node("parent");
  const TreeNode::Ptr child = Node("child");
  const TreeNode::Ptr sibling = Node("sibling");
  const TreeNode::Ptr grandchild = Node("grandchild");
  root->addChild(parent);
  parent->insertChildren({child, sibling}, 0);
  child->addChild(grandchild);

  // The tree is root > parent > {child > grandchild, sibling}. Covers are compared as text, so
  // order counts: {sibling, child} must come back in that order. Input order also matters for
  // ancestors: {grandchild, root} keeps both, but once root comes first, the later grandchild and
  // the repeated child are dropped, although parent is not listed.
  const struct {
    TreeNode::List input;
    const char* cover;
  } cases[] = {
      {{child, parent}, "parent"},
      {{parent, child}, "parent"},
      {{child, sibling}, "child sibling"},
      {{sibling, child}, "sibling child"},
      {{}, ""},
      {{grandchild, parent, child}, "parent"},
      {{grandchild, root}, "grandchild root"},  // the chain up is broken where a parent is not listed
      {{root, grandchild, child, child}, "root"},
  };
  // The input's names are printed on failure, since the rows have no other label.
  for (const auto& c : cases)
    EXPECT_EQ(Names(TreeNode::minimumNodeCoverFromNodesInArray(c.input)), c.cover) << Names(c.input).toStdString();
}

TEST(TreeNode, RecursiveSortOrdersEveryLevel) {
  const TreeNode::Ptr root = Node("root");
  const TreeNode::Ptr b = Node("b");
  root->insertChildren({Node("c"), b, Node("a")}, 0);
  b->insertChildren({Node("z"), Node("y")}, 0);
  // One call on root must also reach the children of b, which start as "z y".
  root->recursiveSortChildren();
  EXPECT_EQ(Names(root->allchildren()), "a b c");
  EXPECT_EQ(Names(b->allchildren()), "y z");

  // Payloads without an order keep their places.
  const TreeNode::Ptr plain = TreeNode::treeNodeWithData(nullptr);
  const TreeNode::Ptr first = TreeNode::treeNodeWithData(std::make_shared<TreeNodeData>());
  const TreeNode::Ptr second = TreeNode::treeNodeWithData(std::make_shared<TreeNodeData>());
  plain->insertChildren({first, second}, 0);
  plain->recursiveSortChildren();
  // Both payloads are alike, so the nodes themselves are compared instead of their descriptions.
  EXPECT_EQ(plain->allchildren(), (TreeNode::List{first, second}));
}

TEST(ListExtensions, IdentityAndInsertion) {
  const auto one = std::make_shared<QString>("same");
  const auto equal = std::make_shared<QString>("same");
  const QList<std::shared_ptr<QString>> list{one};
  EXPECT_TRUE(containsObjectIdenticalTo(list, one.get()));
  EXPECT_FALSE(containsObjectIdenticalTo(list, equal.get())) << "equal but distinct";

  QList<int> numbers{1, 2, 5};
  // Position 2 is the index the first new item gets, so 3 and 4 land before the 5.
  insertObjectsFromArray(numbers, {3, 4}, 2);
  EXPECT_EQ(numbers, (QList<int>{1, 2, 3, 4, 5}));
  // Positions outside the list are pulled to its ends: -3 inserts at the front, 100 after the last
  // item.
  insertObjectsFromArray(numbers, {0}, -3);
  insertObjectsFromArray(numbers, {6}, 100);
  EXPECT_EQ(numbers, (QList<int>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
