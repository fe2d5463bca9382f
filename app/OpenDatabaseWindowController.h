// The Apple Mail chooser: a sheet over the main window that takes the user's Apple Mail folder
// ("~/Library/Mail", copied from a Mac) at once, or lets the user pick a folder; where that folder
// is not there, it says so and offers the folder chooser. A chosen folder becomes the source
// (MailFolderPath, SourceFormatKey 0) and the chooser reports its step done.
//
// GUI thread only; every dialog is modal to the main window and shown with open().
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/SourceLocations.h"

class QWidget;

class OpenDatabaseWindowController : public QObject {
  Q_OBJECT

 public:
  // REQUIRES: the shared state exists whenever an action runs.
  explicit OpenDatabaseWindowController(SourceLocations locations = SourceLocations::ForCurrentUser(),
                                        QObject* parent = nullptr);
  ~OpenDatabaseWindowController() override;

  // Shows the chooser sheet over the main window.
  void beginDatabaseSelection();
  // Takes "~/Library/Mail"; where there is none, an alert says so and the folder chooser opens
  // once it is closed.
  void clickLoadMailDatabase();
  // Closes the sheet and asks for a folder, starting in "~/Library/Mail" or else the home folder;
  // a choice goes on as localFolderSelectionCompleted.
  void clickBrowseLibrary();
  // A chosen folder becomes the source and the step is reported; no folder (empty) shows the
  // failure alert, changes no state and reports nothing, so the previous source is not loaded
  // again under this chooser's type.
  void localFolderSelectionCompleted(const QString& path);
  void clickCancel();
  // Opens the database guide with its default viewer; where the desktop cannot open it, an
  // alert gives its path.
  void openGuide();

  // The chooser sheet, and the last alert; null before they are first shown.
  QDialog* openDatabaseWindow() const { return openDatabaseWindow_; }
  QDialog* alert() const { return alert_; }

 signals:
  // A source was chosen: the main window loads MailFolderPath now.
  void workflowStepCompleted(QObject* sender);

 private:
  SourceLocations locations_;
  QPointer<QDialog> openDatabaseWindow_;
  QPointer<QDialog> alert_;
};
