// The five type check boxes of a folder tree: each shows its type's filter (on, off, or mixed
// while some rows of the type are ticked), applies only while the tree shows a row of its type,
// and writes the user's click back into the filter. A click steps a check box from off to mixed,
// which the tree turns into on; from mixed to on; and from on to off.
#pragma once

#include <QWidget>
#include <array>

#include "app/FolderViewController.h"

class QCheckBox;

class SelectionFilterBar : public QWidget {
 public:
  // REQUIRES: `controller` outlives the bar.
  explicit SelectionFilterBar(FolderViewController* controller, QWidget* parent = nullptr);

  QCheckBox* checkBox(FolderViewController::Key key) const { return checkBoxes_.at(static_cast<size_t>(key)); }

 private:
  void showFilters();

  FolderViewController* controller_;
  std::array<QCheckBox*, FolderViewController::kFilterCount> checkBoxes_{};
};
