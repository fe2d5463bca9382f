/*
 * Builds the small dialogs of the choosers on Qt's widgets. Sheets are returned unopened for the
 * caller to show, while alerts and the folder dialog are opened at once and delete themselves on
 * closing. Nothing here blocks: results come back through the callbacks, after the opening
 * function has returned.
 */
#include "app/ChooserDialogs.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppStateData.h"
#include "app/FileOrFolderDialog.h"

QWidget* ChooserMainWindow() {
  AppStateData* state = AppStateData::getSingleton();
  return state ? state->_mainWindow() : nullptr;
}

QDialog* MakeChooserSheet(QWidget* window, const QString& text,
                          std::initializer_list<std::pair<QString, std::function<void()>>> buttons) {
  // Not set to delete itself on close, so the sheet can be opened again; it lives until its parent
  // window goes or the caller deletes it.
  auto* sheet = new QDialog(window);
  sheet->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(sheet);
  auto* label = new QLabel(text, sheet);
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* row = new QHBoxLayout;
  for (const auto& [caption, action] : buttons) {
    auto* button = new QPushButton(caption, sheet);
    // A click runs the action and nothing else, so an action that should end the sheet has to
    // close it.
    QObject::connect(button, &QPushButton::clicked, sheet, action);
    // Evaluated before the button joins the row, so the count is 0 for the first button only.
    button->setDefault(row->count() == 0);
    row->addWidget(button);
  }
  layout->addLayout(row);
  return sheet;
}

void FocusDefaultButton(QDialog* dialog) {
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->isDefault()) {
      button->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

QDialog* OpenAlert(QWidget* window, const QString& title, const QString& text) {
  // The title serves both as the window title and as the main text.
  auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, window);
  alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  alert->setInformativeText(text);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->open();
  return alert;
}

QDialog* OpenNotOpenedAlert(QWidget* window, const QString& title, const QString& path) {
  // The cast holds because OpenAlert creates a QMessageBox.
  auto* alert = qobject_cast<QMessageBox*>(
      OpenAlert(window, title, QStringLiteral("You can open it yourself; it is at:\n%1").arg(path)));
  // The path can be copied.
  if (auto* text = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  return alert;
}

QDialog* OpenNotesAlert(QWidget* window, const QString& title, const QStringList& lines) {
  // As many lines as fit an alert on a small screen.
  constexpr qsizetype kShownLines = 12;
  QString text = lines.mid(0, kShownLines).join(QLatin1Char('\n'));
  // With 15 lines, 12 are shown, followed by "... and 3 more."
  if (lines.size() > kShownLines) text += QStringLiteral("\n... and %1 more.").arg(lines.size() - kShownLines);
  auto* alert = qobject_cast<QMessageBox*>(OpenAlert(window, title, text));
  if (lines.size() > kShownLines) alert->setDetailedText(lines.join(QLatin1Char('\n')));
  return alert;
}

void OpenFileOrFolderDialog(QWidget* window, const QString& message, const QString& directory,
                            std::function<void(const QString&)> chosen) {
  auto* dialog = new FileOrFolderDialog(window, message, directory, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, chosen = std::move(chosen)] {
    // An accepted dialog without a path is treated like a cancel.
    if (!dialog->chosenPath().isEmpty()) chosen(dialog->chosenPath());
  });
  dialog->open();
}
