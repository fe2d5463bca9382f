#include "app/FolderViewController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "Common/CommonLib/testing/TempFolder.h"
#include "app/CheckBoxWithImageCell.h"
#include "app/SelectionFilterBar.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/testing/StoreImage.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;
using Key = FolderViewController::Key;

std::vector<std::wstring> Items(size_t count) { return std::vector<std::wstring>(count, L"item"); }

class RecordingDelegate : public IStoreViewDelegate {
 public:
  QString getFolderIconNameForFolderType(int32_t folderType, int32_t) override {
    return folderType == types::kFolderStoreRoot ? QStringLiteral("Store.png") : QStringLiteral("Folder.png");
  }
  QString getTooltipForStore(types::IAssetStore* store) override {
    return QString::fromStdString(store->GetSourcePath());
  }
  void removedStoreFromView(types::IAssetStore* store) override { removed.push_back(store); }

  std::vector<types::IAssetStore*> removed;
};

// A store with mail folders A (A1, A2 below it) and B, contacts, a calendar, a task folder with a
// mail folder below it, notes, and the empty folders Empty (nothing below) and Holder (holding
// the mail folder Full). The store lists every folder's subfolders by name.
boost::shared_ptr<FakeSourceStore> OpenStore(const std::string& path = "/fake/source") {
  auto store = boost::make_shared<FakeSourceStore>(
      std::vector<FakeFolderEntry>{{{L"A"}, types::kFolderMail, Items(2)},
                                   {{L"A", L"A1"}, types::kFolderMail, Items(3)},
                                   {{L"A", L"A2"}, types::kFolderMail, Items(1)},
                                   {{L"B"}, types::kFolderMail, Items(4)},
                                   {{L"People"}, types::kFolderContacts, Items(5)},
                                   {{L"Dates"}, types::kFolderCalendar, Items(6)},
                                   {{L"Todo"}, types::kFolderTasks, Items(1)},
                                   {{L"Todo", L"Hidden"}, types::kFolderMail, Items(1)},
                                   {{L"Notes"}, types::kFolderNotes, Items(1)},
                                   {{L"Empty"}, types::kFolderMail, {}},
                                   {{L"Holder"}, types::kFolderMail, {}},
                                   {{L"Holder", L"Full"}, types::kFolderMail, Items(1)}},
      path, "", types::kStoreEMLFiles);
  EXPECT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);
  return store;
}

class FolderViewControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    controller.setFolderView(&view);
    controller.setStoreViewDelegate(&delegate);
    store = OpenStore();
    controller.addStoreToFolderView(store.get());
  }

  // The shown row of that folder name, searched depth first.
  TreeNode::Ptr Node(const std::wstring& name, const TreeNode::Ptr& from = {}) const {
    for (const TreeNode::Ptr& child : (from ? from : controller.rootNode())->nodeChildren()) {
      const auto row = child->nodeDataAs<FolderNodeData>();
      if (row->getFolder()->GetName() == name) return child;
      if (const TreeNode::Ptr below = Node(name, child)) return below;
    }
    return {};
  }
  TreeNode::Ptr StoreNode() const { return controller.rootNode()->firstChild(); }
  bool Ticked(const std::wstring& name) const { return Node(name)->nodeDataAs<FolderNodeData>()->isSelected(); }

  // The names of the ticked rows in the order the export takes them.
  std::vector<std::wstring> Selection() const {
    FolderViewController::RowList rows;
    controller.getSelectedItems(nullptr, rows);
    std::vector<std::wstring> names;
    for (const auto& row : rows) names.push_back(row->getFolder()->GetName());
    return names;
  }
  std::array<int, 5> Filters() const {
    return {controller.emailsSelectionFilter(), controller.contactsSelectionFilter(),
            controller.calendarsSelectionFilter(), controller.tasksSelectionFilter(),
            controller.notesSelectionFilter()};
  }

  // Clicks the row's check box in the view, with the modifiers given.
  void ClickCheckBox(const TreeNode::Ptr& node, Qt::KeyboardModifiers modifiers) {
    const QModelIndex index = controller.indexForNode(node);
    ASSERT_TRUE(index.isValid());
    const QRect rect = view.visualRect(index);
    const QPoint point(rect.left() + rect.height() / 2, rect.top() + rect.height() / 2);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, point);
  }

  QTreeView view;
  RecordingDelegate delegate;
  FolderViewController controller;
  boost::shared_ptr<FakeSourceStore> store;
};

TEST_F(FolderViewControllerTest, ANewStoreIsShownWithEveryRowTicked) {
  EXPECT_EQ(Filters(), (std::array<int, 5>{1, 1, 1, -2, -2}));
  EXPECT_TRUE(controller.hasFolders(Key::emails));
  EXPECT_TRUE(controller.hasFolders(Key::contacts));
  EXPECT_TRUE(controller.hasFolders(Key::calendars));
  EXPECT_FALSE(controller.hasFolders(Key::tasks));
  EXPECT_FALSE(controller.hasFolders(Key::notes));
  EXPECT_TRUE(controller.hasSelectedFolders());
  EXPECT_TRUE(controller.hasOpenedStores());

  // Task and note folders get no row, nor does what lies below them; the store row is no part of
  // the selection, which lists each folder before its subfolders.
  EXPECT_EQ(Node(L"Todo"), nullptr);
  EXPECT_EQ(Node(L"Hidden"), nullptr);
  EXPECT_EQ(Node(L"Notes"), nullptr);
  EXPECT_EQ(Selection(),
            (std::vector<std::wstring>{L"A", L"A1", L"A2", L"B", L"Dates", L"Empty", L"Holder", L"Full", L"People"}));

  // The view shows the store expanded, labelled with the store's name and an icon.
  const QModelIndex storeIndex = controller.model()->index(0, 0, {});
  EXPECT_EQ(storeIndex.data().toString(), "Fake Source \u2013 source");
  EXPECT_EQ(storeIndex.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_FALSE(storeIndex.data(Qt::DecorationRole).value<QPixmap>().isNull());
  EXPECT_TRUE(view.isExpanded(storeIndex));
  EXPECT_EQ(controller.model()->rowCount(storeIndex), 6);
  EXPECT_EQ(controller.model()->index(0, 0, storeIndex).data().toString(), "A  [2]");

  // Every row's tip gives its whole label; a store's row the source; only rows with a shown
  // subfolder explain how to change the row alone.
  const QString thisFolderOnly =
      "Shift + click or Shift + Space ticks or unticks this folder only, not the folders inside it; right-click for "
      "more.";
  EXPECT_EQ(controller.toolTipForNode(*Node(L"A")), "A  [2]\n" + thisFolderOnly);
  EXPECT_EQ(controller.toolTipForNode(*Node(L"B")), "B  [4]");
  EXPECT_EQ(controller.toolTipForNode(*StoreNode()), "Fake Source \u2013 source\n/fake/source\n" + thisFolderOnly);
}

// The mixed mark stands for a folder ticked without some folders inside it and for one unticked
// with some inside it ticked: its tool tip says which.
TEST_F(FolderViewControllerTest, TheMixedMarksTipSaysWhetherTheFolderItselfIsTicked) {
  const QString ticked = QStringLiteral("This folder is ticked; some folders inside it are not.");
  const QString unticked = QStringLiteral("This folder is not ticked; some folders inside it are.");
  const auto tip = [this] { return controller.toolTipForNode(*Node(L"A")); };
  EXPECT_FALSE(tip().contains(QStringLiteral("This folder is")));
  controller.setObjectValue(Node(L"A1"), false, true);
  ASSERT_EQ(controller.checkStateForNode(*Node(L"A")), Qt::PartiallyChecked);
  EXPECT_TRUE(tip().contains(ticked)) << tip().toStdString();
  EXPECT_FALSE(tip().contains(unticked));
  controller.setObjectValue(Node(L"A"), false, true);
  ASSERT_EQ(controller.checkStateForNode(*Node(L"A")), Qt::PartiallyChecked) << "A2 is still ticked";
  EXPECT_TRUE(tip().contains(unticked)) << tip().toStdString();
  EXPECT_FALSE(tip().contains(ticked));
  controller.setObjectValue(Node(L"A2"), false, true);
  EXPECT_FALSE(tip().contains(QStringLiteral("This folder is"))) << "unticked with all inside it";
  EXPECT_FALSE(controller.toolTipForNode(*StoreNode()).contains(QStringLiteral("This folder is")));
}

// A tree deeper than the view is wide scrolls sideways to its deepest row; a shallow one fills the
// view's width.
TEST(FolderViewControllerDepth, ADeepTreeScrollsSideways) {
  std::vector<FakeFolderEntry> chain;
  std::vector<std::wstring> path;
  for (int level = 0; level < 300; ++level) {
    path.push_back(L"Level " + std::to_wstring(level));
    chain.push_back({path, types::kFolderMail, Items(1)});
  }
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep);
    auto store = boost::make_shared<FakeSourceStore>(deep ? chain : std::vector<FakeFolderEntry>{chain.front()},
                                                     "/fake/source", "", types::kStoreEMLFiles);
    ASSERT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);
    QTreeView view;
    FolderViewController controller;
    controller.setFolderView(&view);
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    controller.addStoreToFolderView(store.get());
    QCoreApplication::processEvents();
    const int column = view.header()->sectionSize(FolderViewController::kNameColumn);
    EXPECT_GE(column, view.viewport()->width());
    if (deep) {
      EXPECT_GT(view.horizontalScrollBar()->maximum(), 0);
      EXPECT_GT(column, view.indentation() * 300);
      // End and Home go to the last and the first row, up and down only.
      view.expandAll();
      QCoreApplication::processEvents();
      view.setCurrentIndex(view.model()->index(0, 0));
      const int sideways = view.horizontalScrollBar()->maximum() / 3;
      for (const Qt::Key key : {Qt::Key_End, Qt::Key_Home}) {
        view.horizontalScrollBar()->setValue(sideways);
        QTest::keyClick(&view, key);
        EXPECT_EQ(view.horizontalScrollBar()->value(), sideways) << (key == Qt::Key_End ? "End" : "Home");
        EXPECT_EQ(view.verticalScrollBar()->value(),
                  key == Qt::Key_End ? view.verticalScrollBar()->maximum() : view.verticalScrollBar()->minimum());
      }
    } else {
      EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);
      EXPECT_EQ(column, view.viewport()->width());
    }
  }
}

// Folders may nest as deep as a file system lets them: building, ticking, hiding the empty rows of,
// listing, sorting and releasing such a tree takes no call a level. The tree is walked on a thread
// with a small stack, which a call a level would overflow.
TEST(FolderViewControllerDepth, ADeepTreeNeedsNoCallALevel) {
  constexpr int kLevels = 5000;
  FakeFolderEntry chain{{}, types::kFolderMail, Items(1)};
  for (int level = 0; level < kLevels; ++level) chain.path.push_back(L"L");
  auto store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{chain}, "/fake/source", "",
                                                   types::kStoreEMLFiles);
  ASSERT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);
  int selected = 0;
  int unselected = 0;
  Qt::CheckState unticked = Qt::Checked;
  boost::thread::attributes smallStack;
  smallStack.set_stack_size(256 * 1024);
  boost::thread walker(smallStack, [&] {
    FolderViewController controller;
    controller.addStoreToFolderView(store.get());
    const TreeNode::Ptr top = controller.rootNode()->firstChild()->firstChild();
    controller.setIgnoreEmptyFolders(true);
    FolderViewController::RowList rows;
    controller.getSelectedItems(nullptr, rows);
    selected = static_cast<int>(rows.size());
    controller.setObjectValue(top, false, false);
    unticked = controller.checkStateForNode(*top);
    controller.setIgnoreEmptyFolders(false);
    rows.clear();
    controller.getUnselectedItems(nullptr, rows);
    unselected = static_cast<int>(rows.size());
    controller.rootNode()->recursiveSortChildren();
    controller.removeAllStores();
  });
  walker.join();
  EXPECT_EQ(selected, 1) << "only the deepest folder holds an item";
  EXPECT_EQ(unticked, Qt::Unchecked);
  EXPECT_EQ(unselected, kLevels);
}

TEST_F(FolderViewControllerTest, UntickingARowTakesItsSubfoldersAndShiftOrAltClickOnlyTheRow) {
  view.resize(400, 600);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  ClickCheckBox(Node(L"A"), Qt::NoModifier);
  EXPECT_FALSE(Ticked(L"A"));
  EXPECT_FALSE(Ticked(L"A1"));
  EXPECT_FALSE(Ticked(L"A2"));
  EXPECT_TRUE(Ticked(L"B"));
  EXPECT_TRUE(StoreNode()->nodeDataAs<FolderNodeData>()->isSelected()) << "parents never follow";
  EXPECT_EQ(controller.emailsSelectionFilter(), -1);

  // Shift, which no window manager takes, and Alt, where one leaves it to the window.
  for (const Qt::KeyboardModifier alone : {Qt::ShiftModifier, Qt::AltModifier}) {
    ClickCheckBox(Node(L"A"), alone);
    EXPECT_TRUE(Ticked(L"A"));
    EXPECT_FALSE(Ticked(L"A1"));
    EXPECT_FALSE(Ticked(L"A2"));
    EXPECT_EQ(Selection(), (std::vector<std::wstring>{L"A", L"B", L"Dates", L"Empty", L"Holder", L"Full", L"People"}));
    ClickCheckBox(Node(L"A"), alone);
    EXPECT_FALSE(Ticked(L"A"));
    EXPECT_FALSE(Ticked(L"A1"));
  }

  // The context menu's commands: on the clicked row, alone or with its subfolders.
  using Command = FolderViewController::ContextCommand;
  controller.setClickedNode(Node(L"A1"));
  controller.contextAction(Command::tickThisFolderOnly)->trigger();
  EXPECT_TRUE(Ticked(L"A1"));
  EXPECT_FALSE(Ticked(L"A2"));
  controller.setClickedNode(Node(L"A"));
  controller.contextAction(Command::untickThisFolderOnly)->trigger();
  EXPECT_FALSE(Ticked(L"A"));
  EXPECT_TRUE(Ticked(L"A1"));
  controller.contextAction(Command::tickWithSubfolders)->trigger();
  EXPECT_TRUE(Ticked(L"A"));
  EXPECT_TRUE(Ticked(L"A2"));
  controller.contextAction(Command::untickWithSubfolders)->trigger();
  EXPECT_FALSE(Ticked(L"A"));
  EXPECT_FALSE(Ticked(L"A1"));
  EXPECT_FALSE(Ticked(L"A2"));
  controller.contextAction(Command::tickThisFolderOnly)->trigger();
  EXPECT_TRUE(Ticked(L"A"));
  EXPECT_FALSE(Ticked(L"A1"));

  // The Alt of an earlier click does not stay with the row's next change.
  controller.model()->setData(controller.indexForNode(Node(L"A")), Qt::Checked, Qt::CheckStateRole);
  EXPECT_TRUE(Ticked(L"A2"));

  // Unticking the store row unticks every row; only the types present read 0.
  ClickCheckBox(StoreNode(), Qt::NoModifier);
  EXPECT_EQ(Selection(), std::vector<std::wstring>{});
  EXPECT_EQ(Filters(), (std::array<int, 5>{0, 0, 0, -2, -2}));
  EXPECT_FALSE(controller.hasSelectedFolders());
}

TEST_F(FolderViewControllerTest, ContextRowsAreTheSelectionWhenItHoldsTheClickedRow) {
  EXPECT_TRUE(controller.getContextRows().isEmpty()) << "no row clicked";
  QItemSelectionModel* selection = view.selectionModel();
  selection->select(controller.indexForNode(Node(L"B")), QItemSelectionModel::Select);
  selection->select(controller.indexForNode(Node(L"A1")), QItemSelectionModel::Select);

  controller.setClickedNode(Node(L"B"));
  EXPECT_EQ(controller.getContextRows(), (TreeNode::List{Node(L"A1"), Node(L"B")}));
  controller.setClickedNode(Node(L"People"));
  EXPECT_EQ(controller.getContextRows(), TreeNode::List{Node(L"People")});

  // A command changes every context row, each alone.
  controller.setClickedNode(Node(L"B"));
  controller.contextAction(FolderViewController::ContextCommand::untickThisFolderOnly)->trigger();
  EXPECT_FALSE(Ticked(L"A1"));
  EXPECT_FALSE(Ticked(L"B"));
  EXPECT_TRUE(Ticked(L"A"));
  EXPECT_TRUE(Ticked(L"A2"));
}

// Each case: the mail rows to untick first, then the mail filter's write; the filter and the
// mail rows once the event loop has run, and the contacts filter, which no mail write touches.
TEST_F(FolderViewControllerTest, TypeFiltersTickAndUntickTheirRows) {
  const std::vector<std::wstring> mailRows = {L"A", L"A1", L"A2", L"B", L"Empty", L"Holder", L"Full"};
  const struct {
    std::vector<std::wstring> untick;
    int write;
    int filterAfter;
    bool mailTicked;
  } cases[] = {
      {{L"B"}, 1, 1, true},     // from mixed to on: every mail row ticked
      {{}, 0, 0, false},        // from on to off: every mail row unticked
      {mailRows, -1, 1, true},  // from off into mixed: ends on, every row ticked
      {{L"B"}, -1, 0, false},   // from mixed into mixed: ends off
      {{}, -1, 0, false},       // from on into mixed: ends off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << c.write << " after unticking " << c.untick.size());
    controller.setEmailsSelectionFilter(1);
    for (const auto& name : c.untick) controller.setObjectValue(Node(name), false, true);
    controller.setEmailsSelectionFilter(c.write);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.emailsSelectionFilter(), c.filterAfter);
    for (const auto& name : mailRows) EXPECT_EQ(Ticked(name), c.mailTicked) << name.size();
    EXPECT_TRUE(Ticked(L"People"));
    EXPECT_EQ(controller.contactsSelectionFilter(), 1);
    EXPECT_EQ(controller.hasSelectedFolders(), true);
  }

  // The store row is of no filter's type; turning every type off leaves nothing selected.
  controller.setContactsSelectionFilter(0);
  controller.setCalendarsSelectionFilter(0);
  EXPECT_TRUE(StoreNode()->nodeDataAs<FolderNodeData>()->isSelected());
  EXPECT_FALSE(controller.hasSelectedFolders());
  EXPECT_TRUE(Selection().empty());
}

// The type check boxes step off, mixed (turned on), on; a mixed box shows a type partly ticked.
TEST_F(FolderViewControllerTest, TypeCheckBoxesShowAndWriteTheFilters) {
  SelectionFilterBar bar(&controller);
  QCheckBox* mail = bar.checkBox(Key::emails);
  EXPECT_EQ(mail->checkState(), Qt::Checked);
  EXPECT_TRUE(bar.checkBox(Key::contacts)->isEnabled());
  EXPECT_FALSE(bar.checkBox(Key::tasks)->isEnabled()) << "no task rows";

  mail->click();
  EXPECT_EQ(mail->checkState(), Qt::Unchecked);
  EXPECT_FALSE(Ticked(L"B"));
  EXPECT_TRUE(Ticked(L"People"));

  mail->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(mail->checkState(), Qt::Checked);
  EXPECT_EQ(controller.emailsSelectionFilter(), 1);
  EXPECT_TRUE(Ticked(L"B"));
  EXPECT_TRUE(Ticked(L"A2"));

  controller.setObjectValue(Node(L"B"), false, true);
  EXPECT_EQ(mail->checkState(), Qt::PartiallyChecked);
  mail->click();
  EXPECT_EQ(mail->checkState(), Qt::Checked);
  EXPECT_TRUE(Ticked(L"B"));
}

TEST_F(FolderViewControllerTest, EmptyFoldersAreHiddenAndShownAgainWithTheirTicks) {
  controller.setObjectValue(Node(L"Empty"), false, true);
  controller.setIgnoreEmptyFolders(true);

  // Empty goes; Holder stays for its non-empty subfolder but is no part of the selection.
  EXPECT_FALSE(Node(L"Empty")->isLive());
  EXPECT_TRUE(Node(L"Holder")->isLive());
  EXPECT_FALSE(controller.indexForNode(Node(L"Empty")).isValid());
  EXPECT_EQ(controller.model()->rowCount(controller.model()->index(0, 0, {})), 5);
  EXPECT_EQ(Selection(), (std::vector<std::wstring>{L"A", L"A1", L"A2", L"B", L"Dates", L"Full", L"People"}));

  // A store-wide untick leaves the hidden row alone.
  controller.setObjectValue(Node(L"Empty"), true, true);
  controller.setObjectValue(StoreNode(), false, false);
  controller.setIgnoreEmptyFolders(false);
  EXPECT_TRUE(Node(L"Empty")->isLive());
  EXPECT_EQ(controller.model()->rowCount(controller.model()->index(0, 0, {})), 6);
  EXPECT_TRUE(Ticked(L"Empty"));
  EXPECT_EQ(Selection(), std::vector<std::wstring>{L"Empty"});
}

TEST_F(FolderViewControllerTest, RemovingStores) {
  const auto other = OpenStore("/fake/other");
  controller.addStoreToFolderView(other.get());
  EXPECT_EQ(controller.model()->rowCount({}), 2);

  FakeSourceStore unknown({});
  controller.removeStoreFromFolderView(&unknown);
  EXPECT_EQ(controller.model()->rowCount({}), 2);
  EXPECT_TRUE(delegate.removed.empty());

  controller.removeStoreFromFolderView(store.get());
  EXPECT_EQ(delegate.removed, std::vector<types::IAssetStore*>{store.get()});
  EXPECT_TRUE(controller.hasOpenedStores());
  EXPECT_EQ(Selection().size(), 9u) << "the other store's rows stay";

  // A store shown as a header row closes when its close icon is clicked.
  controller.setShowHeaderRows(true);
  const QModelIndex header = controller.model()->index(0, 0, {});
  EXPECT_FALSE(header.data(CheckBoxWithImageCell::kDrawCheckboxRole).toBool());
  EXPECT_EQ(header.data(Qt::ToolTipRole).toString(), "/fake/other");
  controller.model()->setData(header, Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_EQ(delegate.removed.back(), other.get());
  EXPECT_FALSE(controller.hasOpenedStores());
  EXPECT_EQ(controller.model()->rowCount({}), 0);
  EXPECT_EQ(Filters(), (std::array<int, 5>{-2, -2, -2, -2, -2}));
}

// Files dropped on the tree go to the owner, who refuses them unless it says otherwise.
TEST_F(FolderViewControllerTest, DropsAreTheOwnersToJudge) {
  struct AcceptingDelegate : RecordingDelegate {
    Qt::DropAction validateDrop(const QMimeData*) override { return Qt::CopyAction; }
    bool acceptDrop(const QMimeData* data) override { return data->hasUrls(); }
  } accepting;
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/some/folder")});
  QAbstractItemModel* model = controller.model();
  const QModelIndex row = model->index(0, 0, {});
  EXPECT_FALSE(model->canDropMimeData(&data, Qt::CopyAction, -1, -1, row));
  EXPECT_FALSE(model->dropMimeData(&data, Qt::CopyAction, -1, -1, row));
  controller.setStoreViewDelegate(&accepting);
  EXPECT_TRUE(model->canDropMimeData(&data, Qt::CopyAction, -1, -1, row));
  EXPECT_TRUE(model->dropMimeData(&data, Qt::CopyAction, -1, -1, {}));
  controller.setStoreViewDelegate(&delegate);
}

TEST_F(FolderViewControllerTest, ReloadRebuildsTheRowsBelowTheStore) {
  controller.setObjectValue(Node(L"B"), false, true);
  controller.reloadStore(store.get());
  EXPECT_TRUE(Ticked(L"B"));
  EXPECT_EQ(Selection().size(), 9u);
  controller.removeAllStores();
  EXPECT_FALSE(controller.hasOpenedStores());
}

// A real store of mbox files, as the user's choice of an mbox folder opens it.
TEST(FolderViewControllerMBOX, FoldersOfMailboxFilesAreTickedAndUnticked) {
  TempFolder temp;
  const auto mailbox = [](int messages) {
    std::string text;
    for (int i = 0; i < messages; ++i) text += "From someone Sat Jan  1 00:00:00 2000\nSubject: m\n\nbody\n\n";
    return text;
  };
  std::filesystem::create_directories(temp.Path() / "Mail" / "Archive");
  temp.Write("Mail/Inbox.mbox", mailbox(2));
  temp.Write("Mail/Empty.mbox", "");
  temp.Write("Mail/Archive/Old.mbox", mailbox(1));
  temp.Write("Mail/Archive/Older.mbox", mailbox(3));
  auto store = boost::make_shared<types::MBOXAssetStore>(temp.File("Mail"), L"MBOX Files", "", types::kStoreMBOXFiles);
  ASSERT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);

  QTreeView view;
  FolderViewController controller;
  controller.setFolderView(&view);
  controller.addStoreToFolderView(store.get());
  const auto names = [&controller] {
    FolderViewController::RowList rows;
    controller.getSelectedItems(nullptr, rows);
    std::vector<std::wstring> names;
    for (const auto& row : rows) names.push_back(row->getFolder()->GetName());
    std::sort(names.begin(), names.end());
    return names;
  };

  const QAbstractItemModel* model = controller.model();
  const QModelIndex root = model->index(0, 0, {});
  EXPECT_EQ(root.data().toString(), "MBOX Files \u2013 Mail");
  EXPECT_TRUE(view.isExpanded(root));
  EXPECT_EQ(model->rowCount(root), 3);
  QModelIndex inbox, archive;
  for (int row = 0; row < model->rowCount(root); ++row) {
    const QModelIndex index = model->index(row, 0, root);
    if (index.data().toString().startsWith("Inbox")) inbox = index;
    if (index.data().toString().startsWith("Archive")) archive = index;
  }
  ASSERT_TRUE(inbox.isValid() && archive.isValid());
  const int64_t inboxBytes = static_cast<int64_t>(mailbox(2).size());
  EXPECT_EQ(inbox.data().toString(), "Inbox  [" + FileSizeToString(inboxBytes) + "]") << "byte counts as sizes";
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"Archive", L"Empty", L"Inbox", L"Old", L"Older"}));
  EXPECT_EQ(controller.emailsSelectionFilter(), 1);

  const_cast<QAbstractItemModel*>(model)->setData(archive, Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"Empty", L"Inbox"}));
  EXPECT_EQ(controller.emailsSelectionFilter(), -1);

  controller.setIgnoreEmptyFolders(true);
  EXPECT_EQ(model->rowCount(model->index(0, 0, {})), 2);
  EXPECT_EQ(names(), std::vector<std::wstring>{L"Inbox"});
  controller.setIgnoreEmptyFolders(false);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"Empty", L"Inbox"}));
}

// The file of a mailbox with public folders, as the engine opens a PST or OST file: the rows are
// the folders of the mailbox's own "IPM_SUBTREE", not the public folders' empty one before it.
TEST(FolderViewControllerPST, AnOSTWithPublicFoldersShowsTheMailboxsFolders) {
  TempFolder temp;
  const std::string path = store_image::MailboxWithPublicFolders().Write(temp, "mailbox.ost");
  auto store = boost::make_shared<types::PSTAssetStore>(path, L"", nullptr, 0, types::kInMemoryStateDatabase);
  ASSERT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);

  QTreeView view;
  FolderViewController controller;
  controller.setFolderView(&view);
  controller.addStoreToFolderView(store.get());
  // Each ticked row by its path below the store's row, with its count.
  std::vector<std::wstring> rows;
  FolderViewController::RowList selected;
  controller.getSelectedItems(nullptr, selected);
  for (const auto& row : selected) {
    rows.push_back(row->getFolder()->GetFullPath() + L" " + std::to_wstring(row->contentCount()));
  }
  EXPECT_EQ(rows, (std::vector<std::wstring>{L"/Calendar 0", L"/Calendar/United States holidays 1", L"/Contacts 1",
                                             L"/Contacts/Recipient Cache 0", L"/Deleted Items 1", L"/Inbox 2",
                                             L"/Sent Items 1"}));
  EXPECT_EQ(controller.emailsSelectionFilter(), 1);
  controller.removeAllStores();
  store->Close({}, {});
}

}  // namespace
