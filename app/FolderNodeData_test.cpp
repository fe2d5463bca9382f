/*
 * Checks the rows of the folder tree against a fake store whose folders and counts are known, so
 * that types, counts and labels can be stated exactly. OpenStore makes the store, BuildRows turns
 * its folders into a tree of rows, and Row picks one out by folder name. The same folders are
 * opened under different store types, because the type decides whether a count is shown as a
 * number or as a size. The size texts and the label styles have tests of their own.
 */
#include "app/FolderNodeData.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <boost/make_shared.hpp>
#include <cmath>
#include <limits>

#include "app/testing/QtApplicationEnvironment.h"
#include "engine/framework/testing/FakeSourceStore.h"

namespace {

using ZentrelMIMEEngineCommon::IAssetFolder;

// The unit is chosen before rounding: 1048575 / 1024 is just under 1024, so it stays in KB and
// then rounds to "1024.0 KB". From 2 bytes on the text is in KB, where 2 / 1024 rounds to 0.0,
// while 0, 1 and negative values are written in bytes.
TEST(FileSizeToString, SizeTexts) {
  // A double, so that the products and powers below are not limited by the range of an integer
  // type.
  const double kKiB = 1024.0;
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 BYTES"},
      {1, "1 BYTES"},
      {2, "0.0 KB"},
      {500, "0.5 KB"},
      {1000, "1.0 KB"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // 1.25: an exact tie rounds as printf rounds it, to even
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5 * kKiB * kKiB * kKiB, "5.0 GB"},
      {kKiB * kKiB * kKiB * kKiB, "1.0 TB"},
      {-5, "-5 BYTES"},
      {0.5, "0 BYTES"},
      // Beyond the tebibytes the units go on to exbibytes, and stay there.
      {std::pow(kKiB, 5), "1.0 PB"},
      {std::pow(kKiB, 5) * 1023, "1023.0 PB"},
      {std::pow(kKiB, 6), "1.0 EB"},
      {static_cast<double>(std::numeric_limits<int64_t>::max()), "8.0 EB"},
      {std::pow(kKiB, 7), "1024.0 EB"},
      {std::numeric_limits<double>::infinity(), "inf EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSizeToString(c.bytes).toStdString(), c.text) << c.bytes;
  // Null, not merely empty: no value is told apart from a size of 0, which has a text.
  EXPECT_TRUE(FileSizeToString(std::nullopt).isNull());
}

// The items are all alike, as the tests look only at how many a folder has.
std::vector<std::wstring> Items(size_t count) { return std::vector<std::wstring>(count, L"item"); }

// Opens a fake store of the given type with folders "Inbox" (12 items), "Archive/2023" (500
// items below a plain folder without items), "Contacts" (3 contacts) and "Empty" (no items).
boost::shared_ptr<FakeSourceStore> OpenStore(ZentrelMIMEEngineCommon::AssetStoreType type) {
  using namespace ZentrelMIMEEngineCommon;
  // "Archive" has no entry of its own; it exists only as the parent in the path of "2023", which
  // makes it the plain folder without items.
  auto store =
      boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"Inbox"}, kFolderMail, Items(12)},
                                                                       {{L"Archive", L"2023"}, kFolderMail, Items(500)},
                                                                       {{L"Contacts"}, kFolderContacts, Items(3)},
                                                                       {{L"Empty"}, kFolderMail, {}}},
                                          "/fake/source", "", type);
  // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and so cannot be
  // used in a function that returns the store.
  EXPECT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), kOperationSucceeded);
  return store;
}

// The rows of a folder and everything below it, depth first, as the folder view builds them.
TreeNode::Ptr BuildRows(const boost::shared_ptr<IAssetFolder>& folder) {
  const TreeNode::Ptr node = TreeNode::treeNodeWithData(std::make_shared<FolderNodeData>(folder));
  for (const auto& child : folder->GetSubFolders()) node->addChild(BuildRows(child));
  return node;
}

// The row below `node` whose folder has that name.
std::shared_ptr<FolderNodeData> Row(const TreeNode::Ptr& node, const std::wstring& name) {
  // Searches depth first and returns the first match, which is enough because the names in the
  // fake store are unique. The row of `node` itself is not considered. The callers use the result
  // without a check, so the name must exist in the tree.
  for (const TreeNode::Ptr& child : node->allchildren()) {
    const auto row = child->nodeDataAs<FolderNodeData>();
    if (row->getFolder()->GetName() == name) return row;
    if (const auto below = Row(child, name)) return below;
  }
  return {};
}

// Builds the whole label, styles included, so comparing with it also checks the font and colour of
// each run. `count` carries its own leading spaces and brackets; when it is empty there is no
// second run at all.
StyledText Label(const QString& name, const QString& count = {}) {
  StyledText label{TextRun{name, FolderNameStyle()}};
  if (!count.isEmpty()) label.append(TextRun{count, FolderCountStyle()});
  return label;
}

TEST(FolderNodeData, RowsOfAStoreOfItems) {
  const auto store = OpenStore(ZentrelMIMEEngineCommon::kStoreEMLFiles);
  const TreeNode::Ptr tree = BuildRows(store->GetRootFolder());

  const auto root = tree->nodeDataAs<FolderNodeData>();
  EXPECT_EQ(root->folderType(), ZentrelMIMEEngineCommon::kFolderStoreRoot);
  // "source" is the last name of the path "/fake/source" given to the store. The root has no
  // items, so no count run follows.
  EXPECT_EQ(root->attributedDescription(), Label("Fake Source \u2013 source"))
      << "a store's root shows the store's name and the last name of its source";
  EXPECT_EQ(root->description(), " [0]") << "the description keeps the folder's own, empty, name";

  const auto inbox = Row(tree, L"Inbox");
  EXPECT_EQ(inbox->attributedDescription(), Label("Inbox", "  [12]"));
  EXPECT_EQ(inbox->description(), "Inbox [12]");
  EXPECT_EQ(inbox->contentCount(), 12);
  EXPECT_EQ(inbox->folderType(), ZentrelMIMEEngineCommon::kFolderMail);
  // Compares the pointers: the row holds the store's own folder object, not a copy.
  EXPECT_EQ(inbox->getFolder(), store->Folder({L"Inbox"}));

  const auto archive = Row(tree, L"Archive");
  // The folder itself stays plain; only the type kept in its row is changed to mail.
  EXPECT_EQ(store->Folder({L"Archive"})->GetFolderType(), ZentrelMIMEEngineCommon::kFolderPlain);
  EXPECT_EQ(archive->folderType(), ZentrelMIMEEngineCommon::kFolderMail) << "a plain folder is shown as mail";
  EXPECT_EQ(archive->attributedDescription(), Label("Archive")) << "no count run without items";
  EXPECT_EQ(Row(tree, L"2023")->attributedDescription(), Label("2023", "  [500]"));
  EXPECT_EQ(Row(tree, L"Contacts")->folderType(), ZentrelMIMEEngineCommon::kFolderContacts);
  EXPECT_EQ(Row(tree, L"Empty")->attributedDescription(), Label("Empty"));

  // Every row starts ticked and without an icon, which the view makes on first display and the
  // row keeps.
  for (const auto& name : {L"Inbox", L"Archive", L"2023", L"Contacts", L"Empty"}) {
    EXPECT_TRUE(Row(tree, name)->isSelected());
    EXPECT_TRUE(Row(tree, name)->iconRep().isNull());
  }
  EXPECT_TRUE(root->isSelected());
  QPixmap icon(18, 18);
  icon.fill(Qt::blue);
  inbox->setIconRep(icon);
  // Equal cache keys mean that the row shares the pixmap's data with the icon it was given.
  EXPECT_EQ(inbox->iconRep().cacheKey(), icon.cacheKey());
}

// The fake store's item counts are read as bytes here: 500 / 1024 rounds to 0.5 KB and 12 / 1024
// to 0.0 KB. The count run depends on the count and not on its text, so Inbox keeps "[0.0 KB]"
// while Empty, with 0, has none. The description gives the plain number for either kind of store.
TEST(FolderNodeData, CountsOfMboxStoresAreSizes) {
  const auto store = OpenStore(ZentrelMIMEEngineCommon::kStoreMBOXFiles);
  const TreeNode::Ptr tree = BuildRows(store->GetRootFolder());
  EXPECT_EQ(Row(tree, L"2023")->attributedDescription(), Label("2023", "  [0.5 KB]"));
  EXPECT_EQ(Row(tree, L"Inbox")->attributedDescription(), Label("Inbox", "  [0.0 KB]"));
  EXPECT_EQ(Row(tree, L"Inbox")->description(), "Inbox [12]");
  EXPECT_EQ(Row(tree, L"Empty")->attributedDescription(), Label("Empty"));
}

TEST(FolderNodeData, LabelStyles) {
  const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  EXPECT_EQ(FolderNameStyle().font, system);
  EXPECT_EQ(FolderNameStyle().color, QGuiApplication::palette().color(QPalette::Text));
  EXPECT_TRUE(FolderCountStyle().font.bold());
  EXPECT_EQ(FolderCountStyle().font.pointSizeF(), 12);
  EXPECT_EQ(FolderCountStyle().font.family(), system.family());
  // QColor keeps each channel as a 16-bit integer, so 0.22 comes back only approximately; an alpha
  // of 1.0 is exact.
  EXPECT_NEAR(FolderCountStyle().color.redF(), 0.22, 1e-3);
  EXPECT_NEAR(FolderCountStyle().color.greenF(), 0.48, 1e-3);
  EXPECT_NEAR(FolderCountStyle().color.blueF(), 0.74, 1e-3);
  EXPECT_EQ(FolderCountStyle().color.alphaF(), 1.0);
  EXPECT_EQ(&FolderCountStyle(), &FolderCountStyle()) << "made once";
}

TEST(FolderNodeData, AFolderWhoseStoreIsGone) {
  boost::shared_ptr<IAssetFolder> inbox;
  {
    const auto store = OpenStore(ZentrelMIMEEngineCommon::kStoreMBOXFiles);
    // The folder outlives this block but does not keep its store alive, so the store is destroyed
    // at the closing brace.
    inbox = store->Folder({L"Inbox"});
  }
  // Stops the test if the store still exists: as an mbox store it would turn the count into "[0.0
  // KB]", and the label check would no longer be about a missing store.
  ASSERT_FALSE(inbox->GetAssetStore());
  const FolderNodeData row(inbox);
  EXPECT_EQ(row.attributedDescription(), Label("Inbox", "  [12]")) << "without its store the count is a number";
}

// The description is composed from the current count at each call, so setContentCount shows in it
// at once. It leaves out only negative counts; a count of 0 is written, unlike in the row's label.
TEST(FolderNodeData, NegativeCountsShowNoCount) {
  const auto store = OpenStore(ZentrelMIMEEngineCommon::kStoreEMLFiles);
  FolderNodeData row(store->Folder({L"Inbox"}));
  row.setContentCount(-1);
  EXPECT_EQ(row.description(), "Inbox");
  row.setContentCount(0);
  EXPECT_EQ(row.description(), "Inbox [0]");
}

// The constructor returns before it reads anything from the folder, so the members keep their
// initial values: type 0, ticked, and a label without runs.
TEST(FolderNodeData, AnEmptyFolderPointerGivesAnEmptyRow) {
  const FolderNodeData row(nullptr);
  EXPECT_FALSE(row.getFolder());
  EXPECT_EQ(row.folderType(), 0);
  EXPECT_TRUE(row.attributedDescription().isEmpty());
  EXPECT_TRUE(row.isSelected());
}

}  // namespace
