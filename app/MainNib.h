// The objects of the main window, made together at start-up and kept for the life of the
// process: the window with its menus, the shared state, the application's delegate and the
// controllers of the workflow.
#pragma once

#include <QMainWindow>

#include "app/AppDelegate.h"
#include "app/AppStateData.h"
#include "app/FolderViewController.h"
#include "app/LoadingProgressController.h"
#include "app/MainWindowController.h"
#include "app/OpenDatabaseWindowController.h"
#include "app/OpenTBDatabaseWindowController.h"
#include "app/ProgressViewController.h"
#include "app/ReportWindowController.h"
#include "app/StoreContentViewController.h"

class MainNib {
 public:
  // Makes the objects, gives the shared state its window, then wakes the objects in turn.
  // `defaults` (null: the user's) is the settings store of the size limit.
  // REQUIRES: the QApplication exists.
  explicit MainNib(UserDefaults* defaults = nullptr);
  MainNib(const MainNib&) = delete;
  MainNib& operator=(const MainNib&) = delete;

  QMainWindow& mainWindow() { return mainWindow_; }
  AppStateData& appStateData() { return appStateData_; }
  AppDelegate& appDelegate() { return appDelegate_; }
  FolderViewController& folderViewController() { return folderViewController_; }
  LoadingProgressController& loadingProgressController() { return loadingProgressController_; }
  StoreContentViewController& storeContentViewController() { return storeContentViewController_; }
  ProgressViewController& progressViewController() { return progressViewController_; }
  ReportWindowController& reportWindowController() { return reportWindowController_; }
  OpenDatabaseWindowController& openDatabaseWindowController() { return openDatabaseWindowController_; }
  OpenTBDatabaseWindowController& openTBDatabaseWindowController() { return openTBDatabaseWindowController_; }
  MainWindowController& mainWindowController() { return mainWindowController_; }

 private:
  // Declared in the order of making; the controllers go before the window, and a controller
  // that runs a thread waits for it before the objects that thread uses go.
  AppStateData appStateData_;
  AppDelegate appDelegate_;
  QMainWindow mainWindow_;
  FolderViewController folderViewController_;
  LoadingProgressController loadingProgressController_;
  StoreContentViewController storeContentViewController_;
  ProgressViewController progressViewController_;
  ReportWindowController reportWindowController_;
  OpenDatabaseWindowController openDatabaseWindowController_;
  OpenTBDatabaseWindowController openTBDatabaseWindowController_;
  MainWindowController mainWindowController_;
};
