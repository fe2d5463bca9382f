#include "app/ApplicationMain.h"

#include <QApplication>
#include <algorithm>

#include "Common/CommonLib/AppInfo.h"
#include "app/MainNib.h"
#include "app/MainQueueRunner.h"
#include "app/ToolTipDelayStyle.h"
#include "app/UserDefaults.h"

int ApplicationMain(int& argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(MainBundleInfo().name));
  QApplication::setApplicationDisplayName(QString::fromStdString(GetBundleDisplayName()));
  QApplication::setApplicationVersion(QString::fromStdString(GetBundleShortVersion()));
  const qint64 toolTipDelay = UserDefaults::standardUserDefaults().integerForKey(kInitialToolTipDelayKey);
  QApplication::setStyle(new ToolTipDelayStyle(static_cast<int>(std::clamp<qint64>(toolTipDelay, 0, 60000))));

  // Declared after the application object, so that tasks stop reaching it before it goes.
  MainQueueRunnerInstallation mainQueue(&application);
  MainNib nib;
  nib.mainWindow().show();
  return application.exec();
}
