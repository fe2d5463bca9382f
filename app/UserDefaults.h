// The user's persistent settings of the application, with a table of fallback values that
// answers for every key the user has not set. Values written are stored at once.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>

// Tool tips show after this many milliseconds; written at every start.
inline constexpr char kInitialToolTipDelayKey[] = "NSInitialToolTipDelay";
inline constexpr int kInitialToolTipDelay = 250;

// The resource that holds the fallback values (INI text).
inline constexpr char kUserDefaultsResource[] = ":/Resources/UserDefaults.ini";

class UserDefaults {
 public:
  // REQUIRES: `settings` is not null.
  explicit UserDefaults(std::unique_ptr<QSettings> settings);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The user's settings of this application (organisation "RQX", the application's display name),
  // made on first use and kept for the life of the process. Usable before the application object
  // exists.
  static UserDefaults& standardUserDefaults();

  // Adds the entries as fallback values, replacing earlier fallbacks of the same keys.
  void registerDefaults(const QVariantMap& defaults);

  // The user's value of the key; else its fallback value; else an invalid QVariant.
  QVariant objectForKey(const QString& key) const;
  // Stores the value for the key and writes the settings out.
  void setObjectForKey(const QVariant& value, const QString& key);
  // objectForKey as a whole number; 0 when absent or not a number.
  qint64 integerForKey(const QString& key) const;

 private:
  std::unique_ptr<QSettings> settings_;
  QVariantMap fallbacks_;
};

// The entries of an INI file, keys as written ("group/key" inside a group); empty when the file
// is missing or cannot be read.
QVariantMap DefaultsFromFile(const QString& path);
