// The pieces the source choosers share: their sheet, their alerts and the folder dialog, each
// modal to the main window and shown with open().
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <utility>

class QDialog;
class QWidget;

// The main window of the shared state; null when there is none.
QWidget* ChooserMainWindow();

// A sheet with a text and one button per entry (its text and its action), in that order; the
// first is the default button. Its layout is a QVBoxLayout: the text, then the row of buttons.
QDialog* MakeChooserSheet(QWidget* window, const QString& text,
                          std::initializer_list<std::pair<QString, std::function<void()>>> buttons);

// Gives the focus to the dialog's default button, so that a dialog opened again starts where it
// did the first time (Enter and Tab doing the same each time), not on the button used last.
void FocusDefaultButton(QDialog* dialog);

// Shows an alert with one "OK" button over `window`; it deletes itself when closed.
QDialog* OpenAlert(QWidget* window, const QString& title, const QString& text);
// OpenAlert saying that the desktop could not show or open the file or folder at `path`, with the
// path (selectable) so that the user can open it by hand.
QDialog* OpenNotOpenedAlert(QWidget* window, const QString& title, const QString& path);
// OpenAlert whose text is a list of lines: the first few are shown, and all of them behind the
// alert's details button when there are more.
QDialog* OpenNotesAlert(QWidget* window, const QString& title, const QStringList& lines);

// Opens a file-or-folder dialog over `window`; `chosen` receives the chosen path once the user
// accepts, and is not called on a cancel.
void OpenFileOrFolderDialog(QWidget* window, const QString& message, const QString& directory,
                            std::function<void(const QString&)> chosen);
