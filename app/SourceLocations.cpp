/*
 * Works out where mail clients keep their data below one home folder, and turns profile entries
 * into rows for a list. The places are built from the home path alone; only profileRoot() looks at
 * the disk, testing the candidates in the order profilePlaces() gives them. BuildProfileRows()
 * stands apart and needs just the entries and their root.
 */
#include "app/SourceLocations.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr char kProfilesIni[] = "profiles.ini";

}  // namespace

SourceLocations::SourceLocations(QString home) : home_(std::move(home)) {}

SourceLocations SourceLocations::ForCurrentUser() { return SourceLocations(QDir::homePath()); }

QString SourceLocations::appleMailFolder() const { return home_ + QStringLiteral("/Library/Mail"); }

QList<SourceLocations::ProfilePlace> SourceLocations::profilePlaces(bool isPostbox) const {
  if (isPostbox) return {{home_ + QStringLiteral("/Library/Application Support/Postbox"), QString(), true}};
  // Thunderbird of this system (also as a Flatpak or a Snap), then a copy of a Mac's.
  return {
      {home_ + QStringLiteral("/.thunderbird"), QString(), false},
      {home_ + QStringLiteral("/.var/app/org.mozilla.Thunderbird/.thunderbird"), QStringLiteral("as a Flatpak"), false},
      {home_ + QStringLiteral("/snap/thunderbird/common/.thunderbird"), QStringLiteral("as a Snap"), false},
      {home_ + QStringLiteral("/Library/Thunderbird"), QString(), true},
      {home_ + QStringLiteral("/Library/Application Support/Thunderbird"), QString(), true}};
}

QStringList SourceLocations::profileRootCandidates(bool isPostbox) const {
  QStringList candidates;
  for (const ProfilePlace& place : profilePlaces(isPostbox)) candidates << place.path;
  return candidates;
}

QString SourceLocations::displayPath(const QString& path) const {
  if (path == home_) return QStringLiteral("~");
  // The slash keeps a sibling out: with home "/home/u", "/home/u/x" becomes "~/x" but "/home/u2/x"
  // stays whole.
  if (path.startsWith(home_ + QLatin1Char('/'))) return QStringLiteral("~") + path.mid(home_.size());
  return path;
}

QString SourceLocations::profileRoot(bool isPostbox) const {
  const QStringList candidates = profileRootCandidates(isPostbox);
  // Two full passes, so that a later candidate with a list beats an earlier one that merely
  // exists.
  for (const QString& root : candidates) {
    if (QFileInfo::exists(root + QLatin1Char('/') + QLatin1String(kProfilesIni))) return root;
  }
  for (const QString& root : candidates) {
    if (QFileInfo::exists(root)) return root;
  }
  return {};
}

ProfileRows BuildProfileRows(const QList<ProfileEntry>& profiles, const QString& root) {
  ProfileRows result;
  for (const ProfileEntry& profile : profiles) {
    ProfileRow row;
    row.profileName = profile.name;
    if (profile.isDefault) {
      row.profileName = QStringLiteral("(Default Profile) - %1").arg(profile.name);
      // Taken before the append below, so the size equals the index this row will get. A later
      // default overwrites it.
      result.defaultRow = static_cast<int>(result.rows.size());
    }
    // cleanPath() also resolves "..": "../c" under "/r/p" gives "/r/c".
    row.profilePath = profile.isRelative ? QDir::cleanPath(root + QLatin1Char('/') + profile.path) : profile.path;
    result.rows.append(row);
  }
  return result;
}
