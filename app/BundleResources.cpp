/*
 * Finds the resource files from the running program's own folder, whatever the working directory
 * is, and loads compiled-in images by name.
 */
#include "app/BundleResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString BundleResourceFolder() { return ResourceFolderOf(QCoreApplication::applicationDirPath()); }

QString HelpDocumentPath() {
  return QDir::cleanPath(BundleResourceFolder() + QLatin1Char('/') + QLatin1String(kHelpDocument));
}

QString ResourceFolderOf(const QString& programFolder) {
  const QString beside = programFolder + QStringLiteral("/Resources");
  if (QFileInfo(beside).isDir()) return beside;
  // This path is returned without a check that it exists.
  return QDir::cleanPath(programFolder + QLatin1Char('/') + QStringLiteral(MAILCONV_INSTALLED_RESOURCES));
}

QPixmap ImageNamed(const QString& name) { return QPixmap(QStringLiteral(":/Resources/") + name); }
