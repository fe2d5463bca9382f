/*
 * Keeps a dialog up until its owner calls end(): reject() only emits cancelRequested, so end()
 * goes straight to QDialog::done, and addRow inserts before the last layout item, the button box.
 */
#include "app/ProgressSheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

ProgressSheet::ProgressSheet(QWidget* window) : QDialog(window) {
  setWindowModality(Qt::WindowModal);
  rows_ = new QVBoxLayout(this);
  auto* buttons = new QDialogButtonBox(this);
  cancelButton_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &ProgressSheet::reject);
  rows_->addWidget(buttons);
}

void ProgressSheet::addRow(QWidget* widget) { rows_->insertWidget(rows_->count() - 1, widget); }

void ProgressSheet::end() { QDialog::done(0); }

void ProgressSheet::reject() { emit cancelRequested(); }
