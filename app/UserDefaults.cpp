/*
 * Answers each lookup from the user's QSettings first and from an in-memory table of fallbacks
 * second. registerDefaults() fills only that table, so fallbacks are not written to the settings
 * file, while setObjectForKey() changes only the settings. integerForKey() reads through
 * objectForKey() and so sees both layers.
 */
#include "app/UserDefaults.h"

#include <QFileInfo>

#include "Common/CommonLib/AppInfo.h"

UserDefaults::UserDefaults(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

UserDefaults& UserDefaults::standardUserDefaults() {
  // Never destroyed: the settings must not be written out after the application object is gone.
  static UserDefaults* const defaults =
      new UserDefaults(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("RQX"),
                                                   QString::fromStdString(GetBundleDisplayName())));
  return *defaults;
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
  for (auto entry = defaults.begin(); entry != defaults.end(); ++entry) fallbacks_.insert(entry.key(), entry.value());
}

QVariant UserDefaults::objectForKey(const QString& key) const {
  // Presence decides, not the value: a stored text that is no number hides a numeric fallback, and
  // integerForKey() then gives 0.
  if (settings_->contains(key)) return settings_->value(key);
  return fallbacks_.value(key);
}

void UserDefaults::setObjectForKey(const QVariant& value, const QString& key) {
  settings_->setValue(key, value);
  settings_->sync();
}

qint64 UserDefaults::integerForKey(const QString& key) const {
  bool ok = false;
  const qint64 value = objectForKey(key).toLongLong(&ok);
  return ok ? value : 0;
}

QVariantMap DefaultsFromFile(const QString& path) {
  QVariantMap defaults;
  if (!QFileInfo(path).isReadable()) return defaults;
  const QSettings file(path, QSettings::IniFormat);
  for (const QString& key : file.allKeys()) defaults.insert(key, file.value(key));
  return defaults;
}
