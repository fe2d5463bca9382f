// The folder tree of the loaded stores, with a check box on every row, and the user's selection.
//
// The controller builds a tree of rows (TreeNode over FolderNodeData) from each store's folders,
// keeps five type filters (mail, contacts, calendars, tasks, notes) in step with the rows' check
// boxes, can hide folders that hold nothing, and hands out the ticked rows in tree order. A
// QTreeView shows the tree through the controller's item model, its rows drawn by
// CheckBoxWithImageCell.
//
// A filter's value is the tri-state of its folder type over the shown rows: 1 every row of that
// type is ticked, 0 none is, -1 some are, -2 there is no such row. Writing a filter (as a
// tri-state check box does) ticks or unticks every row of its type; a filter written to -1 is
// turned into 1 or 0 once the event loop runs again.
//
// A click on a row's check box ticks or unticks it; a click on its icon or name selects the row,
// as in the desktop's own trees. Ticking a row ticks its shown subfolders too; with Shift held
// (Alt too, where the window manager leaves Alt + click to the window), or through the context
// menu's "Tick This Folder Only" and "Untick This Folder Only", only that row changes. Space on
// the current row does what a click on its check box does, Shift + Space what a click with Shift
// does. When the tree takes the focus from the keyboard, the current row is selected (the first
// row when there is none), so that the row Space acts on is seen. Parents never follow their
// children in what is exported, but a row's check box shows its own tick together with those of
// the shown rows below it, as the type filters do: ticked when all are, unticked when none is,
// the mixed mark otherwise (a store's row, whose own tick exports nothing, shows those of its
// folders).
//
// The rows of each level are sorted as the desktop's file manager sorts names: by the user's
// locale, case and accents aside, numbers by their value. A folder that an export of this program
// made inside a source (IsExportFolder) gets no row: it is output, not mail. Every row's tool tip
// gives its whole name and count; a store's row names the source it shows, and a folder's row
// with the mixed mark says whether the folder itself is ticked. The tree scrolls sideways when
// its rows, however deep, are wider than the view.
//
// GUI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QList>
#include <QMenu>
#include <QModelIndex>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QTreeView>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/FolderNodeData.h"
#include "app/IStoreViewDelegate.h"
#include "app/TreeNode.h"

class CheckBoxWithImageCell;
class FolderTreeModel;
class QAction;

class FolderViewController : public QObject {
  Q_OBJECT

 public:
  using RowList = QList<std::shared_ptr<FolderNodeData>>;

  // The observed properties, in the order of the type filters' key indexes (0 to 4).
  enum class Key { emails, contacts, calendars, tasks, notes, ignoreEmptyFolders, showHeaderRows };
  static constexpr int kFilterCount = 5;

  // Filter values.
  static constexpr int kAllSelected = 1;
  static constexpr int kNoneSelected = 0;
  static constexpr int kMixed = -1;
  static constexpr int kNoRows = -2;

  // The column of the check box, label and icon.
  static constexpr int kNameColumn = 0;
  static constexpr char kNameColumnIdentifier[] = "NameColumn";

  explicit FolderViewController(QObject* parent = nullptr);
  ~FolderViewController() override;

  // The commands of the context menu, in their order there.
  enum class ContextCommand { tickThisFolderOnly, tickWithSubfolders, untickThisFolderOnly, untickWithSubfolders };
  static constexpr int kContextCommandCount = 4;

  // Shows the tree in `view`: sets the model, the row cell, the context menu (with the tick
  // commands) and file drops. REQUIRES: `view` outlives its use here.
  void setFolderView(QTreeView* view);
  QTreeView* folderView() const { return folderView_; }
  // REQUIRES: the delegate outlives the controller's rows, or is cleared first.
  void setStoreViewDelegate(IStoreViewDelegate* delegate) { storeViewDelegate_ = delegate; }
  QAbstractItemModel* model() const;

  // Adds the store's row with its folder tree after the stores already shown, every row ticked.
  // REQUIRES: the store is open and outlives its rows (the owner removes them first).
  void addStoreToFolderView(ZentrelMIMEEngineCommon::IAssetStore* store);
  // Takes the store's row out and tells the delegate; a store that is not shown changes nothing
  // but hasOpenedStores.
  void removeStoreFromFolderView(ZentrelMIMEEngineCommon::IAssetStore* store);
  // Rebuilds the rows below the store's row; its own row stays as it was.
  void reloadStore(ZentrelMIMEEngineCommon::IAssetStore* store);
  // Removes every shown store; stores hidden as empty stay.
  void removeAllStores();

  // The full paths of the folders of `store` whose rows are not ticked, hidden rows included; the
  // store's own row is left out.
  std::set<std::wstring> getUntickedFolderPaths(ZentrelMIMEEngineCommon::IAssetStore* store) const;
  // Unticks each row of `store` whose folder has one of these full paths, that row alone, and
  // recomputes the filters.
  void untickFolderPaths(ZentrelMIMEEngineCommon::IAssetStore* store, const std::set<std::wstring>& paths);
  // Unticks every row of `store`, its own and hidden ones included, and recomputes the filters.
  void untickStore(ZentrelMIMEEngineCommon::IAssetStore* store);
  // Whether `store` may hold something to convert: it has a folder row and, where its counts are
  // exact (`countsAreExact`), one whose count is not 0.
  bool storeMayHoldMail(ZentrelMIMEEngineCommon::IAssetStore* store, bool countsAreExact) const;

  // Appends the ticked rows below `node` (null: the whole tree) in depth-first pre-order; store
  // rows, and empty folders while they are hidden, are left out.
  void getSelectedItems(const TreeNode::Ptr& node, RowList& rows) const;
  void getUnselectedItems(const TreeNode::Ptr& node, RowList& rows) const;

  // A row's check box was set to `value`: with its shown subfolders, or alone when `alone`. On a
  // store's header row (showHeaderRows) unticking closes the store.
  void setObjectValue(const TreeNode::Ptr& node, bool value, bool alone);

  // Ticks or unticks `node` (null: the root) when `folderType` is 7 (every type) or its own type,
  // and with `includeChildren` the same for its shown descendants.
  void setSelectedForTreeNode(const TreeNode::Ptr& node, bool value, int32_t folderType, bool includeChildren);
  // The tri-state of the rows of `folderType` in `node` (null: the root) and its shown descendants.
  int getSelectedForTreeNode(const TreeNode::Ptr& node, int32_t folderType) const;
  // What the row's check box shows: its own tick and those of its shown descendants, whatever
  // their type (a store row's own tick left out when it has any).
  Qt::CheckState checkStateForNode(const TreeNode& node) const;

  // Properties. Each write is observed, also when it stores the value it had.
  bool ignoreEmptyFolders() const { return ignoreEmptyFolders_; }
  void setIgnoreEmptyFolders(bool ignore);
  bool showHeaderRows() const { return showHeaderRows_; }
  void setShowHeaderRows(bool show);
  int filter(Key key) const { return filters_.at(static_cast<size_t>(key)); }
  void setFilter(Key key, int value);
  int emailsSelectionFilter() const { return filter(Key::emails); }
  void setEmailsSelectionFilter(int value) { setFilter(Key::emails, value); }
  int contactsSelectionFilter() const { return filter(Key::contacts); }
  void setContactsSelectionFilter(int value) { setFilter(Key::contacts, value); }
  int calendarsSelectionFilter() const { return filter(Key::calendars); }
  void setCalendarsSelectionFilter(int value) { setFilter(Key::calendars, value); }
  int tasksSelectionFilter() const { return filter(Key::tasks); }
  void setTasksSelectionFilter(int value) { setFilter(Key::tasks, value); }
  int notesSelectionFilter() const { return filter(Key::notes); }
  void setNotesSelectionFilter(int value) { setFilter(Key::notes, value); }

  // Whether the tree shows a row of the filter's type.
  bool hasFolders(Key key) const { return hasFolders_.at(static_cast<size_t>(key)); }
  bool hasOpenedStores() const { return hasOpenedStores_; }
  // Some type that has rows has a ticked row.
  bool hasSelectedFolders() const { return hasSelectedFolders_; }

  // The root of the tree (no payload); null before the first store.
  const TreeNode::Ptr& rootNode() const { return rootNode_; }
  // The view reloads its rows; expanded state is restored to every row expanded.
  void invalidateView();
  // The view redraws every shown row.
  void updateDisplay();
  // Drops the tree.
  void clear();

  // The menu shown on a right click; the controller's tick commands are added to it.
  void setContextMenu(QMenu* menu);
  QMenu* contextMenu() const { return contextMenu_; }
  // A command of the context menu: it ticks or unticks every context row, alone or with its shown
  // subfolders. Disabled on a store's header row.
  QAction* contextAction(ContextCommand command) const { return contextActions_.at(static_cast<size_t>(command)); }
  // The rows a context-menu command applies to: none when no row was clicked; the selected rows
  // in view order when they include the clicked one; else the clicked row alone.
  TreeNode::List getContextRows() const;
  // The row under the last right click (null for none); set by the view's context-menu request.
  void setClickedNode(const TreeNode::Ptr& node) { clickedNode_ = node; }

  // The row's icon, made on first display and kept in the row.
  QPixmap iconForNode(const TreeNode& node) const;
  // The row's tool tip; empty for none.
  QString toolTipForNode(const TreeNode& node) const;
  // Whether the row is a store shown as a full-width header row.
  bool isHeaderRow(const TreeNode& node) const;

  // The model index of a shown row; invalid for the root or a hidden row.
  QModelIndex indexForNode(const TreeNode::Ptr& node) const;
  TreeNode::Ptr nodeForIndex(const QModelIndex& index) const;

 signals:
  // A filter, a flag, hasOpenedStores or hasSelectedFolders may have changed.
  void stateChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class FolderTreeModel;

  void populateTreeForAssetFolder(const FolderNodeData::FolderPtr& folder, const TreeNode::Ptr& parent);
  void updateAllItemStatusForContainerClass(int32_t folderType);
  void updateHasSelectedFolders();
  // Reacts to a property write (the old and new values as integers).
  void observeValueForKey(Key key, int oldValue, int newValue);
  bool skipMixedStateForKey(int keyIndex, int newValue, int oldValue);
  void resetCB(int packed);
  void updateEmptyFolderStatus();
  bool markEmptyChildrenForTreeNode(const TreeNode::Ptr& node);
  void unMarkEmptyChildrenForTreeNode(const TreeNode::Ptr& node);
  // The store row of `store` among all the root's children.
  TreeNode::Ptr storeRowOf(ZentrelMIMEEngineCommon::IAssetStore* store) const;
  // Calls `visit` with every row below `store`'s row (hidden ones included), depth first.
  void forEachFolderRow(ZentrelMIMEEngineCommon::IAssetStore* store,
                        const std::function<void(FolderNodeData&)>& visit) const;
  void collect(const TreeNode::Ptr& node, bool selected, RowList& rows) const;
  void expandAll();
  void showContextMenu(const QPoint& position);
  void applyContextCommand(ContextCommand command);
  // Selects the current row, or the first row when there is none, unless a row is selected.
  void showKeyboardFocus();

  bool isSelfUpdating_ = false;
  TreeNode::Ptr rootNode_;
  QPointer<QTreeView> folderView_;
  IStoreViewDelegate* storeViewDelegate_ = nullptr;
  std::unique_ptr<FolderTreeModel> model_;
  CheckBoxWithImageCell* cell_ = nullptr;
  QPointer<QMenu> contextMenu_;
  std::array<QAction*, kContextCommandCount> contextActions_{};
  TreeNode::Ptr clickedNode_;
  // The keyboard modifiers of the last mouse or key event on the view: a check box toggled while
  // Shift or Alt is held changes its row alone.
  Qt::KeyboardModifiers eventModifiers_;

  bool ignoreEmptyFolders_ = false;
  bool showHeaderRows_ = false;
  std::array<int, kFilterCount> filters_{kNoRows, kNoRows, kNoRows, kNoRows, kNoRows};
  std::array<bool, kFilterCount> hasFolders_{};
  bool hasOpenedStores_ = false;
  bool hasSelectedFolders_ = false;
};
