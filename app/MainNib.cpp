#include "app/MainNib.h"

MainNib::MainNib(UserDefaults* defaults)
    : storeContentViewController_(&folderViewController_, &loadingProgressController_),
      progressViewController_(defaults),
      mainWindowController_({&mainWindow_, &folderViewController_, &storeContentViewController_,
                             &progressViewController_, &reportWindowController_, &openDatabaseWindowController_,
                             &openTBDatabaseWindowController_, defaults, &appDelegate_}) {
  mainWindow_.resize(820, 560);
  appStateData_.setMainWindow(&mainWindow_);
  appStateData_.awakeFromNib();
  storeContentViewController_.awakeFromNib();
  mainWindowController_.awakeFromNib();
}
