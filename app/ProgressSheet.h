// A progress sheet: a dialog modal to its window, shown with open(), that only its owner closes.
// Escape and the window's close button ask for cancellation like its Cancel button does; the
// sheet stays up until the work behind it has ended.
#pragma once

#include <QDialog>

class QPushButton;
class QVBoxLayout;

class ProgressSheet : public QDialog {
  Q_OBJECT

 public:
  // A sheet of `window` with a Cancel button at its foot.
  explicit ProgressSheet(QWidget* window);

  // Adds a row above the Cancel button; the sheet takes the widget.
  void addRow(QWidget* widget);

  // Closes the sheet; what the work behind it does is not changed.
  void end();
  QPushButton* cancelButton() const { return cancelButton_; }

  void reject() override;

 signals:
  // The user asked to cancel.
  void cancelRequested();

 private:
  QVBoxLayout* rows_;
  QPushButton* cancelButton_;
};
