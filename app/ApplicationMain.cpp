#include "app/ApplicationMain.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <algorithm>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "app/BundleResources.h"
#include "app/MainNib.h"
#include "app/MainQueueRunner.h"
#include "app/ToolTipDelayStyle.h"
#include "app/UserDefaults.h"

int ApplicationMain(int& argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(MainBundleInfo().name));
  QApplication::setApplicationDisplayName(QString::fromStdString(GetBundleDisplayName()));
  QApplication::setApplicationVersion(QString::fromStdString(GetBundleShortVersion()));
  // The desktop finds the window's entry, and with it the icon, by the entry's name.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kInstalledName));
  QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kInstalledName)));
  // An installation that lacks its help says so at once, with the place it was looked for.
  const QString help = HelpDocumentPath();
  if (!QFileInfo(help).isFile()) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: the help document is missing: %s\n", help.toUtf8().constData());
  }
  const qint64 toolTipDelay = UserDefaults::standardUserDefaults().integerForKey(kInitialToolTipDelayKey);
  QApplication::setStyle(new ToolTipDelayStyle(static_cast<int>(std::clamp<qint64>(toolTipDelay, 0, 60000))));

  // Declared after the application object, so that tasks stop reaching it before it goes.
  MainQueueRunnerInstallation mainQueue(&application);
  MainNib nib;
  // A logout, Ctrl+C or a closed terminal stops an export as Stop and Quit does.
  nib.mainWindowController().watchStopSignals();
  nib.mainWindow().show();
  return application.exec();
}
