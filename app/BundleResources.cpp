#include "app/BundleResources.h"

#include <QCoreApplication>

QString BundleResourceFolder() { return QCoreApplication::applicationDirPath() + QStringLiteral("/Resources"); }

QPixmap ImageNamed(const QString& name) { return QPixmap(QStringLiteral(":/Resources/") + name); }
