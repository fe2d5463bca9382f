// Where the mail clients keep their data below a user's home folder, and the rows of a profile
// list. Plain path logic, apart from the file-system tests.
//
// On this system the Apple Mail folder and the Postbox profiles are folders copied from a Mac into
// the home folder ("Library/Mail", "Library/Application Support/Postbox"); Thunderbird keeps its
// profiles in ".thunderbird" (".var/app/org.mozilla.Thunderbird/.thunderbird" as a Flatpak,
// "snap/thunderbird/common/.thunderbird" as a Snap), or they too are a copy of a Mac's. A profile
// list copied from another system (Postbox's "%APPDATA%\Postbox") is chosen as a folder.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class SourceLocations {
 public:
  // REQUIRES: `home` is an absolute folder path (the user's home folder).
  explicit SourceLocations(QString home);
  // The user's home folder.
  static SourceLocations ForCurrentUser();

  const QString& home() const { return home_; }
  // "~/Library/Mail", the tilde expanded.
  QString appleMailFolder() const;
  // A place where a client's profiles may be, as the user is told of it.
  struct ProfilePlace {
    QString path;
    QString note;          // how the client is installed there; empty for the plain place
    bool macCopy = false;  // the place of a copy of a Mac's Library folder in the home folder
  };
  // The candidate profile roots of a client, in the order they are tried.
  QList<ProfilePlace> profilePlaces(bool isPostbox) const;
  QStringList profileRootCandidates(bool isPostbox) const;
  // The first candidate that holds "profiles.ini"; else the first that exists (file or folder);
  // else empty, meaning the client is not installed.
  QString profileRoot(bool isPostbox) const;
  // `path` as the user reads it: "~" for the home folder at its start.
  QString displayPath(const QString& path) const;

 private:
  QString home_;
};

// A profile listed by a client's "profiles.ini": its name, its folder as written, and its flags.
struct ProfileEntry {
  QString name;
  QString path;
  bool isDefault = false;
  bool isRelative = false;
};

// One row of the profile list: the label shown and the profile folder.
struct ProfileRow {
  QString profileName;
  QString profilePath;

  bool operator==(const ProfileRow&) const = default;
};

struct ProfileRows {
  QList<ProfileRow> rows;
  // The row selected at first: the last profile marked default, else 0.
  int defaultRow = 0;
};

// The rows of the profiles found in `root`: a default profile's name reads
// "(Default Profile) - <name>"; a relative path is joined to the root.
ProfileRows BuildProfileRows(const QList<ProfileEntry>& profiles, const QString& root);
