// A file dialog in which the user may choose an existing file or an existing folder alike: the
// platform's own dialogs choose one kind or the other, so this one is always Qt's own. Pressing
// Open on a selected folder chooses it; a double click still opens it.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

class FileOrFolderDialog : public QFileDialog {
 public:
  // A dialog titled with `message`, showing `directory` and hidden files when `showHidden`.
  FileOrFolderDialog(QWidget* parent, const QString& message, const QString& directory, bool showHidden);

  // From here on only a folder can be chosen, and files are not shown.
  void setFoldersOnly();

  // The chosen file or folder; empty until the dialog was accepted.
  const QString& chosenPath() const { return chosenPath_; }

  // The path that a press on Open chooses among the dialog's selected paths: the first, when it
  // names an existing file or folder; else empty.
  static QString ChosenPath(const QStringList& selected);

  void accept() override;

 private:
  QString chosenPath_;
};
