/*
 * Shows one tristate check box per filter key and keeps the boxes in step with a
 * FolderViewController. Control runs in a circle: a click passes the box's new state to
 * setFilter(), and the controller's stateChanged signal runs showFilters(), which sets the boxes
 * again from the controller. The controller's filter is the state that counts; a box only mirrors
 * it.
 */
#include "app/SelectionFilterBar.h"

#include <QCheckBox>
#include <QHBoxLayout>

namespace {

using Key = FolderViewController::Key;

// Indexed by the integer value of Key, so the order here must match the order of the keys.
const char* const kLabels[FolderViewController::kFilterCount] = {"Emails", "Contacts", "Calendars", "Tasks", "Notes"};

Qt::CheckState StateOf(int filter) {
  switch (filter) {
    case FolderViewController::kAllSelected:
      return Qt::Checked;
    case FolderViewController::kMixed:
      return Qt::PartiallyChecked;
    default:
      return Qt::Unchecked;
  }
}

int FilterOf(Qt::CheckState state) {
  switch (state) {
    case Qt::Checked:
      return FolderViewController::kAllSelected;
    case Qt::PartiallyChecked:
      return FolderViewController::kMixed;
    default:
      return FolderViewController::kNoneSelected;
  }
}

}  // namespace

SelectionFilterBar::SelectionFilterBar(FolderViewController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  for (int k = 0; k < FolderViewController::kFilterCount; ++k) {
    auto* box = new QCheckBox(QString::fromLatin1(kLabels[k]), this);
    box->setTristate(true);
    // Only a user's click is a write; the bar's own updates of the boxes are not.
    connect(box, &QCheckBox::clicked, this,
            [this, k, box] { controller_->setFilter(static_cast<Key>(k), FilterOf(box->checkState())); });
    layout->addWidget(box);
    checkBoxes_[static_cast<size_t>(k)] = box;
  }
  layout->addStretch();
  connect(controller, &FolderViewController::stateChanged, this, &SelectionFilterBar::showFilters);
  // The signal reports later changes only, so the first state is fetched here.
  showFilters();
}

void SelectionFilterBar::showFilters() {
  for (int k = 0; k < FolderViewController::kFilterCount; ++k) {
    const Key key = static_cast<Key>(k);
    QCheckBox* box = checkBoxes_[static_cast<size_t>(k)];
    box->setEnabled(controller_->hasFolders(key));
    box->setCheckState(StateOf(controller_->filter(key)));
  }
}
