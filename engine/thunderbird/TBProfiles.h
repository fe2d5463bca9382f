// The profile list of a Thunderbird or Postbox installation ("profiles.ini") and the persistent
// folder paths of "prefs.js" (a plain path, or the Base64 text of an alias record written on a
// Mac, of which the stored POSIX path is taken).
#pragma once

#include <istream>
#include <list>
#include <string>
#include <utility>

#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

// One profile listed by "profiles.ini".
struct TBProfileInfo {
  std::string name;  // "Name", bytes as in the file
  std::string path;  // "Path" as written, not resolved
  bool isDefault = false;
  bool isRelative = false;

  bool operator==(const TBProfileInfo&) const = default;
};

// (everything before the first "=", everything after it); both empty without "=". Nothing is
// trimmed.
std::pair<std::string, std::string> SplitKeyValue(const std::string& line);

// Appends the profiles that `in` (the "profiles.ini" of `baseFolder`) lists and whose folder holds
// "panacea.dat", "prefs.js", "ImapMail" or "Mail", in file order. A section runs from its header
// line to the next header line or the end of the data, the last line read whether or not it ends
// with a line break; keys are matched without regard to ASCII case. The default profile is the one
// an "[Install...]" section names by its path when one does, else every profile with "Default"
// other than "0". A candidate folder that cannot be examined for a reason other than its absence
// (a path element too long, no permission) is left out with a diagnostic line.
void ReadProfilesIni(std::istream& in, std::list<TBProfileInfo>& profiles, const std::string& baseFolder);
// The same for the "profiles.ini" of `baseFolder`, read only through the folder's check (a regular
// file in it, never waiting: a FIFO is refused at once). 0, or the errno of the refused open:
// ENOENT when there is none, ZTFileSystem::kNotRegularFile, ZTFileSystem::kLeadsOut ... (the text
// for the user: ZTFileSystem::RefusalText). Throws what ReadProfilesIni throws.
int ReadProfilesIniOf(const std::string& baseFolder, std::list<TBProfileInfo>& profiles);

// The folder of a listed profile: `baseFolder`/path when relative (a "\" in the path read as
// "/"), else the path.
std::string ProfileFolderOf(const TBProfileInfo& profile, const std::string& baseFolder);

// Turns a folder value of "prefs.js" into a path appended to `path`: a value that begins with "/"
// or "~", has one character or a ":" as its second character is a path; any other is Base64 of an
// alias record, whose stored POSIX path is taken. kOperationFailed (a diagnostic line for all but
// the empty value) when the value is empty or the record is short, malformed or has no path; no
// byte past the record's decoded end is read.
OperationResultCode ConvertTBPersistentPath(const std::string& value, std::string& path);

}  // namespace ZentrelMIMEEngineCommon
