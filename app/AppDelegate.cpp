#include "app/AppDelegate.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include "app/BundleResources.h"

void AppDelegate::openUserGuide() {
  const QString path = QDir::cleanPath(BundleResourceFolder() + QLatin1Char('/') + QLatin1String(kHelpDocument));
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
