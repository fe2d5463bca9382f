// The objects of the main window, made together at start-up and kept for the life of the
// process: the window with its menus, the shared state and the application's delegate.
#pragma once

#include <QMainWindow>

#include "app/AppDelegate.h"
#include "app/AppStateData.h"

class MainNib {
 public:
  // Makes the objects, gives the shared state its window, then wakes the objects in turn.
  // REQUIRES: the QApplication exists.
  MainNib();
  MainNib(const MainNib&) = delete;
  MainNib& operator=(const MainNib&) = delete;

  QMainWindow& mainWindow() { return mainWindow_; }
  AppStateData& appStateData() { return appStateData_; }
  AppDelegate& appDelegate() { return appDelegate_; }

 private:
  AppStateData appStateData_;
  AppDelegate appDelegate_;
  QMainWindow mainWindow_;
};
