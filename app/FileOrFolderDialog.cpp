/*
 * Lets Open choose a folder in a dialog set up for existing files: accept() resolves the selection
 * through ChosenPath and, when that path exists, closes the dialog itself.
 */
#include "app/FileOrFolderDialog.h"

#include <QFileInfo>

FileOrFolderDialog::FileOrFolderDialog(QWidget* parent, const QString& message, const QString& directory,
                                       bool showHidden)
    : QFileDialog(parent, message, directory) {
  setOption(QFileDialog::DontUseNativeDialog);
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::ExistingFile);
  if (showHidden) setFilter(filter() | QDir::Hidden);
}

void FileOrFolderDialog::setFoldersOnly() {
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly);
}

QString FileOrFolderDialog::ChosenPath(const QStringList& selected) {
  if (selected.isEmpty() || selected.first().isEmpty()) return {};
  const QFileInfo info(selected.first());
  return info.exists() ? info.absoluteFilePath() : QString();
}

void FileOrFolderDialog::accept() {
  const QString path = ChosenPath(selectedFiles());
  // Nothing that exists: the dialog's own answer (it stays open and says why).
  if (path.isEmpty()) {
    QFileDialog::accept();
    return;
  }
  chosenPath_ = path;
  // Skips QFileDialog::accept(), which in ExistingFile mode would enter a selected folder instead
  // of choosing it. The path is stored first, so it is there when the dialog reports acceptance.
  QDialog::accept();
}
