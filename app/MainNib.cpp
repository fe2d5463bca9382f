#include "app/MainNib.h"

#include <QMenuBar>

#include "Common/CommonLib/AppInfo.h"

MainNib::MainNib() {
  const QString appName = QString::fromStdString(GetBundleDisplayName());
  mainWindow_.setWindowTitle(appName);
  mainWindow_.resize(820, 560);
  mainWindow_.setCentralWidget(new QWidget(&mainWindow_));

  QMenu* help = mainWindow_.menuBar()->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("%1 Help").arg(appName), [this] { appDelegate_.openUserGuide(); });

  appStateData_.setMainWindow(&mainWindow_);
  appStateData_.awakeFromNib();
}
