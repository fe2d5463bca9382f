#include "app/MainNib.h"

#include <QMenuBar>

#include "Common/CommonLib/AppInfo.h"

MainNib::MainNib(UserDefaults* defaults)
    : storeContentViewController_(&folderViewController_, &loadingProgressController_),
      progressViewController_(defaults),
      mainWindowController_({&mainWindow_, &folderViewController_, &storeContentViewController_,
                             &progressViewController_, &reportWindowController_, &openDatabaseWindowController_,
                             &openTBDatabaseWindowController_, defaults}) {
  mainWindow_.resize(820, 560);
  appStateData_.setMainWindow(&mainWindow_);
  appStateData_.awakeFromNib();
  storeContentViewController_.awakeFromNib();
  mainWindowController_.awakeFromNib();

  const QString appName = QString::fromStdString(GetBundleDisplayName());
  QMenu* help = mainWindow_.menuBar()->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("%1 Help").arg(appName), [this] { appDelegate_.openUserGuide(); });
}
