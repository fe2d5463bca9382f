#include "app/FolderViewController.h"

#include <QAction>
#include <QCollator>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTreeView>
#include <QtMath>
#include <algorithm>
#include <vector>

#include "app/BundleResources.h"
#include "app/CheckBoxWithImageCell.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/pst/PSTExport.h"

namespace {

using ZentrelMIMEEngineCommon::IAssetStore;
namespace types = ZentrelMIMEEngineCommon;

using Key = FolderViewController::Key;

constexpr int32_t kEveryType = types::kFolderPlain;  // stands for every type in the selection walks
constexpr int32_t kStoreRow = types::kFolderStoreRoot;

// The folder type of each filter, by key index.
constexpr int32_t kFilterFolderType[FolderViewController::kFilterCount] = {
    types::kFolderMail, types::kFolderContacts, types::kFolderCalendar, types::kFolderTasks, types::kFolderNotes};

constexpr int kHeaderRowHeight = 36;
constexpr int kIconSide = 18;
constexpr int kHeaderIconSide = 24;

// How to change a row without its subfolders, where the window manager may keep Alt + click.
const char kThisFolderOnlyToolTip[] =
    "Shift + click or Shift + Space ticks or unticks this folder only, not the folders inside it; right-click for "
    "more.";
const char kCloseImage[] = "Close.png";
// What the mixed mark of a folder's row means.
const char kTickedWithoutSomeInsideToolTip[] = "This folder is ticked; some folders inside it are not.";
const char kUntickedWithSomeInsideToolTip[] = "This folder is not ticked; some folders inside it are.";

// The texts of the context menu's commands, by ContextCommand.
const char* const kContextCommandTexts[FolderViewController::kContextCommandCount] = {
    "Tick This Folder &Only", "Tick &With Subfolders", "&Untick This Folder Only", "U&ntick With Subfolders"};

// The order of names in the desktop's file manager: by the user's locale (by the common order of
// the languages where the locale names none, as the C locale does), case and accents aside, a run
// of digits by its value ("2" before "10").
const QCollator& FileManagerOrder() {
  static const QCollator* const collator = [] {
    auto* made = new QCollator(QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale());
    made->setCaseSensitivity(Qt::CaseInsensitive);
    made->setNumericMode(true);
    return made;
  }();
  return *collator;
}

// The subfolders of `folder` in the file manager's order of their names, without the folders an
// export of this program made in the source.
std::vector<FolderNodeData::FolderPtr> ShownSubFolders(const FolderNodeData::FolderPtr& folder) {
  std::vector<std::pair<QString, FolderNodeData::FolderPtr>> named;
  for (FolderNodeData::FolderPtr& child : folder->GetSubFolders()) {
    if (!child || types::IsExportFolder(child->GetSourcePath())) continue;
    named.emplace_back(QString::fromStdWString(child->GetName()), std::move(child));
  }
  const QCollator& order = FileManagerOrder();
  std::stable_sort(named.begin(), named.end(),
                   [&order](const auto& a, const auto& b) { return order.compare(a.first, b.first) < 0; });
  std::vector<FolderNodeData::FolderPtr> sorted;
  sorted.reserve(named.size());
  for (auto& entry : named) sorted.push_back(std::move(entry.second));
  return sorted;
}

std::shared_ptr<FolderNodeData> RowOf(const TreeNode& node) { return node.nodeDataAs<FolderNodeData>(); }

bool IsStoreRow(const TreeNode& node) {
  const auto row = RowOf(node);
  return row && row->folderType() == kStoreRow;
}

// The store of a row's folder; null when the store is gone.
boost::shared_ptr<IAssetStore> StoreOf(const FolderNodeData& row) {
  const FolderNodeData::FolderPtr folder = row.getFolder();
  return folder ? folder->GetAssetStore() : boost::shared_ptr<IAssetStore>();
}

// The tri-state of a type folded over one more state.
int Combine(int current, int child) {
  if (child == FolderViewController::kNoRows) return current;
  if (current == FolderViewController::kNoRows) return child;
  return current == child ? current : FolderViewController::kMixed;
}

}  // namespace

// The tree as Qt's views see it: one column, the shown (live) children of each node as its rows.
// An index's internal pointer is its node; the nodes are owned by the controller's tree.
class FolderTreeModel : public QAbstractItemModel {
 public:
  explicit FolderTreeModel(FolderViewController* controller) : controller_(controller) {}

  // Nodes may be released only between the two calls, so that no view holds an index of them.
  void beginReset() { beginResetModel(); }
  void endReset() { endResetModel(); }

  TreeNode* nodeOf(const QModelIndex& index) const {
    if (index.isValid()) return static_cast<TreeNode*>(index.internalPointer());
    return controller_->rootNode_.get();
  }

  QModelIndex index(int row, int column, const QModelIndex& parent) const override {
    if (column != 0 || row < 0) return {};
    const TreeNode* parentNode = nodeOf(parent);
    if (!parentNode) return {};
    const TreeNode::Ptr child = parentNode->childAtIndex(row);
    return child ? createIndex(row, column, child.get()) : QModelIndex();
  }

  QModelIndex parent(const QModelIndex& index) const override {
    if (!index.isValid()) return {};
    const TreeNode::Ptr parentNode = nodeOf(index)->nodeParent();
    if (!parentNode || parentNode == controller_->rootNode_) return {};
    return indexOf(parentNode);
  }

  // Tells the views that every shown row below `node` (whose index is `index`) may look different.
  // A loop, not a recursion: a source's folders nest as deep as its files do.
  void rowsChanged(const TreeNode* node, const QModelIndex& index) {
    std::vector<std::pair<const TreeNode*, QModelIndex>> pending{{node, index}};
    while (!pending.empty()) {
      const auto [parent, parentIndex] = pending.back();
      pending.pop_back();
      if (!parent) continue;
      int row = 0;
      for (const TreeNode::Ptr& child : parent->nodeChildren()) {
        if (!child->isLive()) continue;
        const QModelIndex childIndex = createIndex(row++, 0, child.get());
        pending.emplace_back(child.get(), childIndex);
      }
      if (row != 0) emit dataChanged(this->index(0, 0, parentIndex), this->index(row - 1, 0, parentIndex));
    }
  }

  // The index of a shown node; invalid for the root, a node out of the tree or a hidden one.
  QModelIndex indexOf(const TreeNode::Ptr& node) const {
    const TreeNode::Ptr parentNode = node ? node->nodeParent() : nullptr;
    if (!parentNode || !node->isLive()) return {};
    int row = 0;
    for (const TreeNode::Ptr& sibling : parentNode->nodeChildren()) {
      if (sibling == node) return createIndex(row, 0, node.get());
      if (sibling->isLive()) ++row;
    }
    return {};
  }

  int rowCount(const QModelIndex& parent) const override {
    if (parent.column() > 0) return 0;
    const TreeNode* node = nodeOf(parent);
    return node ? static_cast<int>(node->numberOfChildren()) : 0;
  }

  int columnCount(const QModelIndex&) const override { return 1; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    const TreeNode& node = *nodeOf(index);
    const auto row = RowOf(node);
    if (!row) return {};
    switch (role) {
      case Qt::CheckStateRole:
        return controller_->checkStateForNode(node);
      case Qt::DisplayRole:
        return PlainText(row->attributedDescription());
      case CheckBoxWithImageCell::kAttributedTitleRole:
        return QVariant::fromValue(row->attributedDescription());
      case Qt::DecorationRole:
        return controller_->iconForNode(node);
      case CheckBoxWithImageCell::kDrawCheckboxRole:
        return !controller_->isHeaderRow(node);
      case CheckBoxWithImageCell::kHeaderIconRole:
        return ImageNamed(QLatin1String(kCloseImage));
      case Qt::ToolTipRole: {
        const QString tip = controller_->toolTipForNode(node);
        return tip.isEmpty() ? QVariant() : QVariant(tip);
      }
      case Qt::SizeHintRole:
        if (!controller_->isHeaderRow(node)) return {};
        return QSize(kHeaderRowHeight + 4 + qCeil(NaturalSize(row->attributedDescription()).width()) +
                         static_cast<int>(CheckBoxWithImageCell::kHeaderAreaWidth),
                     kHeaderRowHeight);
      default:
        return {};
    }
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (!index.isValid() || role != Qt::CheckStateRole) return false;
    TreeNode* node = nodeOf(index);
    // The modifiers belong to the click or key press that made this change only.
    const bool alone = controller_->eventModifiers_ & (Qt::ShiftModifier | Qt::AltModifier);
    controller_->eventModifiers_ = {};
    // The box shows the row with its subfolders; alone, the row's own tick is what turns over.
    const auto row = RowOf(*node);
    const bool tick = alone && row ? !row->isSelected() : value.toInt() == Qt::Checked;
    controller_->setObjectValue(node->shared_from_this(), tick, alone);
    return true;
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
  }

  QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction; }

  // Every drop counts as a drop on the whole tree; the owner decides.
  bool canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const override {
    IStoreViewDelegate* delegate = controller_->storeViewDelegate_;
    return delegate && delegate->validateDrop(data) != Qt::IgnoreAction;
  }
  bool dropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) override {
    IStoreViewDelegate* delegate = controller_->storeViewDelegate_;
    return delegate && delegate->acceptDrop(data);
  }

 private:
  FolderViewController* controller_;
};

FolderViewController::FolderViewController(QObject* parent)
    : QObject(parent), model_(std::make_unique<FolderTreeModel>(this)) {}

FolderViewController::~FolderViewController() {
  if (folderView_) {
    folderView_->viewport()->removeEventFilter(this);
    folderView_->removeEventFilter(this);
    folderView_->setModel(nullptr);
  }
}

QAbstractItemModel* FolderViewController::model() const { return model_.get(); }

void FolderViewController::setFolderView(QTreeView* view) {
  folderView_ = view;
  cell_ = new CheckBoxWithImageCell(view);
  cell_->setImage(StyleCheckBoxImage(false, view));
  cell_->setAlternateImage(StyleCheckBoxImage(true, view));
  cell_->setMixedImage(StyleCheckBoxImage(Qt::PartiallyChecked, view));
  view->setModel(model_.get());
  view->setItemDelegateForColumn(kNameColumn, cell_);
  view->setHeaderHidden(true);
  // The one column is as wide as its widest row, indentation included, and at least as wide as
  // the view: a tree deeper or wider than the view scrolls sideways.
  view->header()->setStretchLastSection(false);
  view->header()->setSectionResizeMode(kNameColumn, QHeaderView::ResizeToContents);
  view->header()->setMinimumSectionSize(view->viewport()->width());
  view->setUniformRowHeights(false);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setAcceptDrops(true);
  view->setDropIndicatorShown(false);
  view->setDragDropMode(QAbstractItemView::DropOnly);
  view->viewport()->installEventFilter(this);
  view->installEventFilter(this);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view, &QWidget::customContextMenuRequested, this, &FolderViewController::showContextMenu);
  if (!contextActions_[0]) {
    for (int c = 0; c < kContextCommandCount; ++c) {
      contextActions_[c] = new QAction(QString::fromLatin1(kContextCommandTexts[c]), this);
      connect(contextActions_[c], &QAction::triggered, this,
              [this, c] { applyContextCommand(static_cast<ContextCommand>(c)); });
    }
  }
  setContextMenu(new QMenu(view));
  hasOpenedStores_ = false;
}

bool FolderViewController::eventFilter(QObject* watched, QEvent* event) {
  // Before the view's own handling, which would make the first row current without showing it.
  if (event->type() == QEvent::FocusIn && watched == folderView_) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::MouseFocusReason && reason != Qt::PopupFocusReason) showKeyboardFocus();
  }
  if (event->type() == QEvent::Resize && folderView_ && watched == folderView_->viewport()) {
    folderView_->header()->setMinimumSectionSize(static_cast<QResizeEvent*>(event)->size().width());
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
      eventModifiers_ = static_cast<QInputEvent*>(event)->modifiers();
      break;
    default:
      break;
  }
  if (event->type() == QEvent::KeyPress && folderView_ && watched == folderView_) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Home || key == Qt::Key_End) {
      // The first and the last row are gone to up and down only: the view would also scroll
      // sideways to the row's depth, and the rows the user was reading would go out of sight.
      QScrollBar* sideways = folderView_->horizontalScrollBar();
      const int kept = sideways->value();
      static_cast<QObject*>(folderView_.data())->event(event);
      sideways->setValue(kept);
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void FolderViewController::addStoreToFolderView(IAssetStore* store) {
  if (!rootNode_) rootNode_ = TreeNode::treeNodeWithData(nullptr);
  populateTreeForAssetFolder(store ? store->GetRootFolder() : FolderNodeData::FolderPtr(), rootNode_);
  updateEmptyFolderStatus();
  invalidateView();
  updateAllItemStatusForContainerClass(kStoreRow);
  hasOpenedStores_ = true;
  emit stateChanged();
}

void FolderViewController::populateTreeForAssetFolder(const FolderNodeData::FolderPtr& folder,
                                                      const TreeNode::Ptr& parent) {
  // Depth first with a list of its own: a source's folders nest as deep as its files do. A row is
  // added to its parent when it is reached, so siblings keep their order.
  std::vector<std::pair<FolderNodeData::FolderPtr, TreeNode::Ptr>> pending{{folder, parent}};
  while (!pending.empty()) {
    const auto [next, above] = std::move(pending.back());
    pending.pop_back();
    if (!next) continue;
    const int32_t type = next->GetFolderType();
    if (type == types::kFolderJournal || type == types::kFolderNotes || type == types::kFolderTasks) continue;
    const TreeNode::Ptr node = TreeNode::treeNodeWithData(std::make_shared<FolderNodeData>(next));
    above->addChild(node);
    std::vector<FolderNodeData::FolderPtr> children = ShownSubFolders(next);
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.emplace_back(*child, node);
  }
}

TreeNode::Ptr FolderViewController::storeRowOf(IAssetStore* store) const {
  if (!rootNode_) return {};
  // Every child of the root is a store's row, whatever its folder's type.
  for (const TreeNode::Ptr& child : rootNode_->nodeChildren()) {
    const auto row = RowOf(*child);
    if (row && StoreOf(*row).get() == store) return child;
  }
  return {};
}

void FolderViewController::forEachFolderRow(IAssetStore* store,
                                            const std::function<void(FolderNodeData&)>& visit) const {
  const TreeNode::Ptr storeRow = storeRowOf(store);
  if (!storeRow) return;
  std::vector<TreeNode::Ptr> pending(storeRow->nodeChildren().rbegin(), storeRow->nodeChildren().rend());
  while (!pending.empty()) {
    const TreeNode::Ptr node = std::move(pending.back());
    pending.pop_back();
    if (const auto row = RowOf(*node)) visit(*row);
    pending.insert(pending.end(), node->nodeChildren().rbegin(), node->nodeChildren().rend());
  }
}

std::set<std::wstring> FolderViewController::getUntickedFolderPaths(IAssetStore* store) const {
  std::set<std::wstring> paths;
  forEachFolderRow(store, [&paths](FolderNodeData& row) {
    if (row.isSelected()) return;
    if (const FolderNodeData::FolderPtr folder = row.getFolder()) paths.insert(folder->GetFullPath());
  });
  return paths;
}

void FolderViewController::untickFolderPaths(IAssetStore* store, const std::set<std::wstring>& paths) {
  if (paths.empty()) return;
  forEachFolderRow(store, [&paths](FolderNodeData& row) {
    const FolderNodeData::FolderPtr folder = row.getFolder();
    if (folder && paths.count(folder->GetFullPath()) != 0) row.setIsSelected(false);
  });
  updateAllItemStatusForContainerClass(kStoreRow);
  updateDisplay();
}

void FolderViewController::untickStore(IAssetStore* store) {
  const TreeNode::Ptr storeRow = storeRowOf(store);
  if (!storeRow) return;
  if (const auto row = RowOf(*storeRow)) row->setIsSelected(false);
  forEachFolderRow(store, [](FolderNodeData& row) { row.setIsSelected(false); });
  updateAllItemStatusForContainerClass(kStoreRow);
  updateDisplay();
}

bool FolderViewController::storeMayHoldMail(IAssetStore* store, bool countsAreExact) const {
  bool mail = false;
  forEachFolderRow(store, [&](FolderNodeData& row) { mail = mail || !countsAreExact || row.contentCount() != 0; });
  return mail;
}

void FolderViewController::removeStoreFromFolderView(IAssetStore* store) {
  if (const TreeNode::Ptr row = storeRowOf(store)) {
    model_->beginReset();
    rootNode_->removeChild(row);
    if (clickedNode_ && clickedNode_->isDescendantOfNode(row.get())) clickedNode_.reset();
    model_->endReset();
    updateAllItemStatusForContainerClass(kStoreRow);
    if (storeViewDelegate_) storeViewDelegate_->removedStoreFromView(store);
  }
  hasOpenedStores_ = rootNode_ && rootNode_->numberOfChildren() > 0;
  emit stateChanged();
}

void FolderViewController::reloadStore(IAssetStore* store) {
  const TreeNode::Ptr row = storeRowOf(store);
  if (!row) return;
  model_->beginReset();
  if (clickedNode_ && clickedNode_ != row && clickedNode_->isDescendantOfNode(row.get())) clickedNode_.reset();
  row->removeAllChildren();
  if (const FolderNodeData::FolderPtr root = store->GetRootFolder()) {
    for (const FolderNodeData::FolderPtr& child : ShownSubFolders(root)) populateTreeForAssetFolder(child, row);
  }
  model_->endReset();
  updateEmptyFolderStatus();
  invalidateView();
  updateAllItemStatusForContainerClass(kStoreRow);
  hasOpenedStores_ = true;
  emit stateChanged();
}

void FolderViewController::removeAllStores() {
  if (!rootNode_) return;
  for (const TreeNode::Ptr& child : rootNode_->children()) {
    if (const auto row = RowOf(*child)) removeStoreFromFolderView(StoreOf(*row).get());
  }
}

void FolderViewController::setObjectValue(const TreeNode::Ptr& node, bool value, bool alone) {
  const auto row = node ? RowOf(*node) : nullptr;
  if (!row) return;
  if (isHeaderRow(*node)) {
    row->setIsSelected(value);
    if (!value) removeStoreFromFolderView(StoreOf(*row).get());
    return;
  }
  setSelectedForTreeNode(node, value, kEveryType, !alone);
  updateAllItemStatusForContainerClass(row->folderType());
  updateDisplay();
}

void FolderViewController::setSelectedForTreeNode(const TreeNode::Ptr& node, bool value, int32_t folderType,
                                                  bool includeChildren) {
  const TreeNode::Ptr target = node ? node : rootNode_;
  if (!target) return;
  std::vector<TreeNode::Ptr> pending{target};
  while (!pending.empty()) {
    const TreeNode::Ptr next = std::move(pending.back());
    pending.pop_back();
    if (const auto row = RowOf(*next); row && (folderType == kEveryType || row->folderType() == folderType)) {
      row->setIsSelected(value);
    }
    if (!includeChildren) break;
    for (const TreeNode::Ptr& child : next->children()) pending.push_back(child);
  }
}

int FolderViewController::getSelectedForTreeNode(const TreeNode::Ptr& node, int32_t folderType) const {
  const TreeNode::Ptr target = node ? node : rootNode_;
  if (!target) return kNoRows;
  int state = kNoRows;
  std::vector<const TreeNode*> pending{target.get()};
  while (!pending.empty() && state != kMixed) {
    const TreeNode* next = pending.back();
    pending.pop_back();
    if (const auto row = RowOf(*next); row && row->folderType() == folderType) {
      state = Combine(state, row->isSelected() ? kAllSelected : kNoneSelected);
    }
    for (const TreeNode::Ptr& child : next->nodeChildren()) {
      if (child->isLive()) pending.push_back(child.get());
    }
  }
  return state;
}

Qt::CheckState FolderViewController::checkStateForNode(const TreeNode& node) const {
  const auto row = RowOf(node);
  // A store's own tick exports nothing: its row shows its folders' ticks.
  int state = row && row->folderType() != kStoreRow ? (row->isSelected() ? kAllSelected : kNoneSelected) : kNoRows;
  std::vector<const TreeNode*> pending{&node};
  while (!pending.empty() && state != kMixed) {
    const TreeNode* parent = pending.back();
    pending.pop_back();
    for (const TreeNode::Ptr& child : parent->nodeChildren()) {
      if (!child->isLive()) continue;
      if (const auto childRow = RowOf(*child)) {
        state = Combine(state, childRow->isSelected() ? kAllSelected : kNoneSelected);
      }
      pending.push_back(child.get());
    }
  }
  // A store without a folder row has nothing to export.
  if (state == kNoRows) {
    state = row && row->folderType() != kStoreRow && row->isSelected() ? kAllSelected : kNoneSelected;
  }
  switch (state) {
    case kAllSelected:
      return Qt::Checked;
    case kMixed:
      return Qt::PartiallyChecked;
    default:
      return Qt::Unchecked;
  }
}

void FolderViewController::updateAllItemStatusForContainerClass(int32_t folderType) {
  isSelfUpdating_ = true;
  for (int k = 0; k < kFilterCount; ++k) {
    const bool all = folderType == types::kFolderPlain || folderType == 8 || folderType == kStoreRow;
    if (!all && kFilterFolderType[k] != folderType) continue;
    const int state = getSelectedForTreeNode(nullptr, kFilterFolderType[k]);
    setFilter(static_cast<Key>(k), state);
    hasFolders_[k] = state != kNoRows;
  }
  updateHasSelectedFolders();
  isSelfUpdating_ = false;
  emit stateChanged();
}

void FolderViewController::updateHasSelectedFolders() {
  hasSelectedFolders_ = false;
  for (int k = 0; k < kFilterCount; ++k) {
    if (hasFolders_[k] && filters_[k] != kNoneSelected) hasSelectedFolders_ = true;
  }
}

void FolderViewController::setIgnoreEmptyFolders(bool ignore) {
  const bool old = ignoreEmptyFolders_;
  ignoreEmptyFolders_ = ignore;
  observeValueForKey(Key::ignoreEmptyFolders, old, ignore);
}

void FolderViewController::setShowHeaderRows(bool show) {
  const bool old = showHeaderRows_;
  showHeaderRows_ = show;
  observeValueForKey(Key::showHeaderRows, old, show);
}

void FolderViewController::setFilter(Key key, int value) {
  const size_t k = static_cast<size_t>(key);
  if (k >= filters_.size()) return;
  const int old = filters_[k];
  filters_[k] = value;
  observeValueForKey(key, old, value);
}

void FolderViewController::observeValueForKey(Key key, int oldValue, int newValue) {
  if (isSelfUpdating_) return;
  if (key == Key::ignoreEmptyFolders) {
    updateEmptyFolderStatus();
  } else if (key != Key::showHeaderRows) {
    const int k = static_cast<int>(key);
    if (skipMixedStateForKey(k, newValue, oldValue)) {
      setSelectedForTreeNode(nullptr, newValue != kNoneSelected, kFilterFolderType[k], true);
    }
  }
  // Ticks change no row's place, so the view keeps its expansion and its highlighted rows then.
  if (key == Key::ignoreEmptyFolders || key == Key::showHeaderRows) {
    invalidateView();
  } else {
    updateDisplay();
  }
  updateHasSelectedFolders();
  emit stateChanged();
}

bool FolderViewController::skipMixedStateForKey(int keyIndex, int newValue, int oldValue) {
  if (newValue == kMixed) {
    // A tri-state check box steps into its mixed state on the way from off to on; once this
    // change has been seen through, the filter becomes on (from off) or off (from anything else).
    const int packed = keyIndex * 256 + (oldValue & 0xff);
    QMetaObject::invokeMethod(
        this, [this, packed] { resetCB(packed); }, Qt::QueuedConnection);
  }
  return newValue != kMixed;
}

void FolderViewController::resetCB(int packed) {
  const int keyIndex = packed >> 8;
  if (keyIndex < 0 || keyIndex >= kFilterCount) return;
  setFilter(static_cast<Key>(keyIndex), (packed & 0xff) == 0 ? kAllSelected : kNoneSelected);
}

void FolderViewController::updateEmptyFolderStatus() {
  if (!rootNode_) return;
  if (ignoreEmptyFolders_) {
    markEmptyChildrenForTreeNode(rootNode_);
  } else {
    unMarkEmptyChildrenForTreeNode(rootNode_);
  }
}

bool FolderViewController::markEmptyChildrenForTreeNode(const TreeNode::Ptr& node) {
  // The shown rows below `node` in depth-first order, each with the place of its parent in the list;
  // then, from the last to the first, a row stays shown when it holds items or a row below it does.
  struct Reached {
    TreeNode::Ptr node;
    size_t parent;
    bool live = false;
  };
  std::vector<Reached> order{{node, 0}};
  for (size_t at = 0; at < order.size(); ++at) {
    for (const TreeNode::Ptr& child : order[at].node->children()) order.push_back({child, at});
  }
  for (size_t at = order.size(); at-- > 0;) {
    Reached& reached = order[at];
    const auto row = RowOf(*reached.node);
    reached.live = reached.live || (row && row->contentCount() > 0);
    reached.node->setIsLive(reached.live);
    if (at != 0 && reached.live) order[reached.parent].live = true;
  }
  return order.front().live;
}

void FolderViewController::unMarkEmptyChildrenForTreeNode(const TreeNode::Ptr& node) {
  std::vector<TreeNode*> pending{node.get()};
  while (!pending.empty()) {
    TreeNode* next = pending.back();
    pending.pop_back();
    next->setIsLive(true);
    for (const TreeNode::Ptr& child : next->nodeChildren()) pending.push_back(child.get());
  }
}

void FolderViewController::getSelectedItems(const TreeNode::Ptr& node, RowList& rows) const {
  collect(node ? node : rootNode_, true, rows);
}

void FolderViewController::getUnselectedItems(const TreeNode::Ptr& node, RowList& rows) const {
  collect(node ? node : rootNode_, false, rows);
}

void FolderViewController::collect(const TreeNode::Ptr& node, bool selected, RowList& rows) const {
  if (!node) return;
  // Depth first, each row before the rows below it, siblings in their order.
  std::vector<const TreeNode*> pending{node.get()};
  while (!pending.empty()) {
    const TreeNode* next = pending.back();
    pending.pop_back();
    if (const auto row = RowOf(*next); row && row->isSelected() == selected && row->folderType() != kStoreRow &&
                                       !(ignoreEmptyFolders_ && row->contentCount() == 0)) {
      rows.append(row);
    }
    const TreeNode::List& children = next->nodeChildren();
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      if ((*child)->isLive()) pending.push_back(child->get());
    }
  }
}

void FolderViewController::invalidateView() {
  model_->beginReset();
  model_->endReset();
  expandAll();
}

void FolderViewController::updateDisplay() { model_->rowsChanged(rootNode_.get(), QModelIndex()); }

void FolderViewController::expandAll() {
  if (folderView_) folderView_->expandAll();
}

void FolderViewController::clear() {
  model_->beginReset();
  rootNode_.reset();
  clickedNode_.reset();
  model_->endReset();
  expandAll();
}

void FolderViewController::setContextMenu(QMenu* menu) {
  contextMenu_ = menu;
  if (!menu) return;
  for (QAction* action : contextActions_) {
    if (action && !menu->actions().contains(action)) menu->addAction(action);
  }
}

void FolderViewController::showContextMenu(const QPoint& position) {
  if (!folderView_) return;
  const QModelIndex index = folderView_->indexAt(position);
  clickedNode_ = index.isValid() ? nodeForIndex(index) : nullptr;
  if (!clickedNode_ || !contextMenu_) return;
  for (QAction* action : contextActions_) {
    if (action) action->setEnabled(!isHeaderRow(*clickedNode_));
  }
  contextMenu_->popup(folderView_->viewport()->mapToGlobal(position));
}

TreeNode::List FolderViewController::getContextRows() const {
  if (!clickedNode_) return {};
  TreeNode::List selected;
  if (folderView_ && folderView_->selectionModel()) {
    QModelIndexList indexes = folderView_->selectionModel()->selectedRows();
    std::sort(indexes.begin(), indexes.end(), [this](const QModelIndex& a, const QModelIndex& b) {
      return folderView_->visualRect(a).top() < folderView_->visualRect(b).top();
    });
    for (const QModelIndex& index : indexes) selected.append(nodeForIndex(index));
  }
  if (selected.contains(clickedNode_)) return selected;
  return {clickedNode_};
}

void FolderViewController::applyContextCommand(ContextCommand command) {
  const bool value = command == ContextCommand::tickThisFolderOnly || command == ContextCommand::tickWithSubfolders;
  const bool alone = command == ContextCommand::tickThisFolderOnly || command == ContextCommand::untickThisFolderOnly;
  for (const TreeNode::Ptr& node : getContextRows()) {
    if (!isHeaderRow(*node)) setObjectValue(node, value, alone);
  }
}

void FolderViewController::showKeyboardFocus() {
  QItemSelectionModel* selection = folderView_ ? folderView_->selectionModel() : nullptr;
  if (!selection || selection->hasSelection()) return;
  QModelIndex index = folderView_->currentIndex();
  if (!index.isValid()) index = model_->index(0, 0, {});
  if (index.isValid()) selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

bool FolderViewController::isHeaderRow(const TreeNode& node) const { return showHeaderRows_ && IsStoreRow(node); }

QPixmap FolderViewController::iconForNode(const TreeNode& node) const {
  const auto row = RowOf(node);
  if (!row) return {};
  if (row->iconRep().isNull() && storeViewDelegate_) {
    const auto store = StoreOf(*row);
    const int32_t storeType = store ? store->GetStoreType() : -1;
    const QPixmap image = ImageNamed(storeViewDelegate_->getFolderIconNameForFolderType(row->folderType(), storeType));
    if (!image.isNull()) {
      const int side = isHeaderRow(node) ? kHeaderIconSide : kIconSide;
      row->setIconRep(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
  }
  return row->iconRep();
}

QString FolderViewController::toolTipForNode(const TreeNode& node) const {
  const auto row = RowOf(node);
  if (!row) return {};
  const auto store = StoreOf(*row);
  const QString sourcePath =
      store && storeViewDelegate_ ? storeViewDelegate_->getTooltipForStore(store.get()) : QString();
  if (isHeaderRow(node)) return sourcePath;
  // The whole label, which the row may cut; a store's row with the source it shows.
  QString tip = PlainText(row->attributedDescription());
  if (row->folderType() == kStoreRow && !sourcePath.isEmpty()) tip += QLatin1Char('\n') + sourcePath;
  // The mixed mark stands for a folder ticked without some folders inside it and for one unticked
  // with some inside it ticked: the tip says which.
  if (row->folderType() != kStoreRow && checkStateForNode(node) == Qt::PartiallyChecked) {
    tip += QLatin1Char('\n') +
           QString::fromLatin1(row->isSelected() ? kTickedWithoutSomeInsideToolTip : kUntickedWithSomeInsideToolTip);
  }
  if (node.numberOfChildren() > 0) tip += QLatin1Char('\n') + QString::fromLatin1(kThisFolderOnlyToolTip);
  return tip;
}

QModelIndex FolderViewController::indexForNode(const TreeNode::Ptr& node) const { return model_->indexOf(node); }

TreeNode::Ptr FolderViewController::nodeForIndex(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != model_.get()) return {};
  return model_->nodeOf(index)->shared_from_this();
}
