// The Thunderbird and Postbox chooser: a sheet over the main window on which the user picks the
// client, then either loads a profile found through the client's "profiles.ini" or picks a
// profile folder (a folder that holds "profiles.ini" lists its profiles instead). A chosen folder
// becomes the source (MailFolderPath, SourceFormatKey 3 for Thunderbird or 4 for Postbox) and the
// chooser reports its step done. When the client has no profile root, or its root gives no
// profile, an alert says what was looked for and where, and the folder chooser opens.
//
// Postbox has no build for this system: its profiles are a copy of a Mac's, found in
// "~/Library/Application Support/Postbox", or picked as a folder.
//
// GUI thread only; every dialog is modal to the main window and shown with open().
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>

#include "app/SourceLocations.h"
#include "app/ThunderbirdProfileFolderSelectionController.h"

class OpenTBDatabaseWindowController : public QObject {
  Q_OBJECT

 public:
  static constexpr int32_t kThunderbird = 0;
  static constexpr int32_t kPostbox = 1;

  // REQUIRES: the shared state exists whenever an action runs.
  explicit OpenTBDatabaseWindowController(SourceLocations locations = SourceLocations::ForCurrentUser(),
                                          QObject* parent = nullptr);
  ~OpenTBDatabaseWindowController() override;

  // Shows the chooser sheet over the main window.
  void beginDatabaseSelection();
  // Closes the sheet and selects a profile of the chosen client.
  void clickLoadMailDatabase();
  // Closes the sheet and asks for a profile folder.
  void clickBrowse();
  // A folder chosen in the folder chooser: listed when it holds "profiles.ini", else the source.
  void folderChosen(const QString& path);
  // A chosen folder becomes the source and the step is reported; no folder (empty) changes no
  // state and reports nothing, so the previous source is not loaded again under this type.
  void localFolderSelectionCompleted(const QString& path);
  void clickCancel();

  int32_t selectedFormat() const { return selectedFormat_; }
  void setSelectedFormat(int32_t format) { selectedFormat_ = format; }

  ThunderbirdProfileFolderSelectionController& profileSelectionController() { return tbProfileSelectionController_; }
  // The chooser sheet; null before it is first shown.
  QDialog* openDatabaseWindow() const { return openDatabaseWindow_; }
  // The last alert; null when none was shown.
  QDialog* alert() const { return alert_; }

 signals:
  // A source was chosen: the main window loads MailFolderPath now.
  void workflowStepCompleted(QObject* sender);

 private:
  QString clientName() const;
  void openFolderChooser(const QString& start);
  void noProfileFound(const QString& root, const QString& reason);

  SourceLocations locations_;
  ThunderbirdProfileFolderSelectionController tbProfileSelectionController_;
  QPointer<QDialog> openDatabaseWindow_;
  QPointer<QDialog> alert_;
  int32_t selectedFormat_ = kThunderbird;
};
