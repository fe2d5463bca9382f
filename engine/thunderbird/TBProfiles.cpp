/*
 * Turns the text of a profile list into TBProfileInfo entries and stored path values into plain
 * paths. ReadProfilesIniOf opens the list inside a base folder and hands the stream to
 * ReadProfilesIni, which collects one section at a time, resolves its folder and keeps it only if
 * a profile marker stands there. Once all sections are read, the defaults chosen by installations
 * are applied and the result is appended to the caller's list. ConvertTBPersistentPath works apart
 * from this: it passes a plain path through and takes the path out of a Base64 alias record
 * otherwise.
 */
#include "engine/thunderbird/TBProfiles.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextCodecs.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "Common/CommonLib/ZTStreamAdapters.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;

namespace {

// The white-space class of the "C" locale; bytes of 0x80 and above are never white space.
bool IsIniSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The end is cut first and bounds the second loop, so a line of white space alone gives an empty
// string. The carriage return of a Windows line ending goes too.
std::string Trimmed(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && IsIniSpace(static_cast<unsigned char>(line[end - 1]))) --end;
  size_t start = 0;
  while (start < end && IsIniSpace(static_cast<unsigned char>(line[start]))) ++start;
  return line.substr(start, end - start);
}

// Whether one of the markers stands in `folder`. A folder that cannot be examined (a path element
// too long for the file system, a folder without permission) is none, with a diagnostic line: the
// other profiles are still listed.
bool IsProfileFolder(const std::string& folder) {
  for (const char* marker : fmt::kProfileMarkers) {
    std::error_code error;
    const std::filesystem::path candidate = std::filesystem::path(folder) / marker;
    if (std::filesystem::exists(candidate, error)) return true;
    // A missing marker is an ordinary no, and the next marker is tried; any other error ends the
    // search for this folder.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ReadProfilesIni - the profile folder %s cannot be examined (%s); it is left out\n",
                          folder.c_str(), error.message().c_str());
      return false;
    }
  }
  return false;
}

// kNone stands both for the text before the first header and for sections of other kinds; their
// keys are skipped.
enum class Section { kNone, kProfile, kInstall };

// Big-endian: the bytes 0x01 0x2C give 300. There is no bounds check, so the caller must know that
// at + 1 lies inside the bytes.
uint16_t ReadU16(const std::vector<unsigned char>& bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The stored POSIX path of an alias record of `size` bytes; false when the record has none or is
// malformed. Reads only bytes [0, size).
bool FindAliasPosixPath(const std::vector<unsigned char>& record, size_t size, std::string& path) {
  if (size < fmt::kAliasVersionOffset + 2) return false;
  const uint16_t version = ReadU16(record, fmt::kAliasVersionOffset);
  // An unknown version starts at the end, so the loop never runs and the record counts as having
  // no path.
  size_t at = version == 2 ? fmt::kAliasVersion2TagsOffset : version == 3 ? fmt::kAliasVersion3TagsOffset : size;
  while (at + fmt::kAliasTagHeaderSize <= size) {
    const int16_t tag = static_cast<int16_t>(ReadU16(record, at));
    const size_t length = ReadU16(record, at + 2);
    if (tag == fmt::kAliasTagEnd) return false;
    const size_t data = at + fmt::kAliasTagHeaderSize;
    // The loop condition keeps data at or below size, so the subtraction cannot wrap around.
    if (length > size - data) return false;
    if (tag == fmt::kAliasTagPosixPath) {
      path.assign(reinterpret_cast<const char*>(record.data() + data), length);
      return true;
    }
    // Data of odd length is followed by a pad byte: 5 bytes at offset 100 put the next header at
    // 106.
    at = data + length + (length & 1);
  }
  return false;
}

}  // namespace

// Splits at the first "=", so "Path=a=b" gives "Path" and "a=b". A line without "=" gives an empty
// key, which ReadProfilesIni skips.
std::pair<std::string, std::string> SplitKeyValue(const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return {};
  return {line.substr(0, equals), line.substr(equals + 1)};
}

std::string ProfileFolderOf(const TBProfileInfo& profile, const std::string& baseFolder) {
  if (!profile.isRelative) return profile.path;
  // A list written on Windows may separate a relative path with backslashes.
  std::string relative = profile.path;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return (std::filesystem::path(baseFolder) / relative).string();
}

// Returns 0 once the list was read, even if no profile qualified, and errno when it cannot be
// opened.
int ReadProfilesIniOf(const std::string& baseFolder, std::list<TBProfileInfo>& profiles) {
  const int fd =
      ZTFileSystem::ContainedFolder(baseFolder)
          .OpenFileInside((std::filesystem::path(baseFolder) / thunderbird_format::kProfilesIniName).string());
  if (fd < 0) return errno;
  // The buffer owns the descriptor from here on.
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);
  std::istream in(&buffer);
  ReadProfilesIni(in, profiles, baseFolder);
  return 0;
}

void ReadProfilesIni(std::istream& in, std::list<TBProfileInfo>& profiles, const std::string& baseFolder) {
  ZTLineReader reader(ZTDataLock<ZTDataStreamIn>(boost::make_shared<ZTIStreamAdapter>(in)));
  // Kept apart from the caller's list, so that the default marks below are changed only on
  // profiles of this list.
  std::list<TBProfileInfo> found;
  std::vector<std::string> installDefaults;
  Section section = Section::kNone;
  TBProfileInfo current;
  // A section has no end mark, so this runs at each header and once more after the loop; without
  // that last call the final profile would be lost. The reset keeps a section from inheriting keys
  // of the one before.
  auto finishSection = [&] {
    if (section == Section::kProfile) {
      if (IsProfileFolder(ProfileFolderOf(current, baseFolder))) found.push_back(current);
    }
    current = TBProfileInfo();
    section = Section::kNone;
  };
  for (bool more = true; more;) {
    std::string raw;
    more = reader.ReadLine(raw);
    // A last read that still delivers text is handled as a line before the loop ends.
    if (!more && raw.empty()) break;
    const std::string line = Trimmed(raw);
    if (!line.empty() && line.front() == '[') {
      finishSection();
      if (StartsWithNoCase(line, std::string_view(fmt::kProfileSection, fmt::kProfileSectionLength))) {
        section = Section::kProfile;
      } else if (StartsWithNoCase(line, std::string_view(fmt::kInstallSection, fmt::kInstallSectionLength))) {
        section = Section::kInstall;
      }
      continue;
    }
    if (section == Section::kNone) continue;
    const auto [key, value] = SplitKeyValue(line);
    if (key.empty()) continue;
    if (section == Section::kInstall) {
      // An empty value is dropped because it would equal the path of a profile that gives none.
      if (ZentrelStringUtilities::EqualsIgnoringASCIICase(key, fmt::kKeyDefault) && !value.empty())
        installDefaults.push_back(value);
      continue;
    }
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(key, fmt::kKeyName)) {
      current.name = value;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(key, fmt::kKeyDefault)) {
      // Everything but "0" counts as set, even an empty value.
      current.isDefault = value != "0";
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(key, fmt::kKeyPath)) {
      current.path = value;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(key, fmt::kKeyIsRelative)) {
      current.isRelative = value != "0";
    }
  }
  finishSection();

  // An installation's choice names the profile that installation opens: it outranks the older
  // "Default=1" marks.
  bool installChose = false;
  // Paths are compared as written in the list, before they are resolved. If no installation names
  // a profile that was kept, the profiles' own marks stay.
  for (const TBProfileInfo& profile : found) {
    for (const std::string& path : installDefaults) installChose = installChose || profile.path == path;
  }
  if (installChose) {
    for (TBProfileInfo& profile : found) {
      profile.isDefault = false;
      for (const std::string& path : installDefaults) profile.isDefault = profile.isDefault || profile.path == path;
    }
  }
  profiles.splice(profiles.end(), found);
}

// The result is appended to path, so callers pass an empty string; on failure path is left as it
// was.
OperationResultCode ConvertTBPersistentPath(const std::string& value, std::string& path) {
  if (value.empty()) return kOperationFailed;
  // A second character ":" marks a Windows drive, as in "C:\Mail".
  if (value[0] == '/' || value[0] == '~' || value.size() == 1 || value[1] == ':') {
    path += value;
    ZT_DIAGNOSTIC(kDiagnosticInfo, "%s ConvertTBPersistentPath is path : %s\n", value.c_str());
    return kOperationSucceeded;
  }
  const std::vector<unsigned char> text(value.begin(), value.end());
  std::vector<unsigned char> record;
  Base64Decode(text, record);
  // Must come before the size field is read, since ReadU16 does not check bounds.
  if (record.size() < fmt::kAliasMinimumSize) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ConvertTBPersistentPath: Unexpected alias rec size for: %s\n", value.c_str());
    return kOperationFailed;
  }
  const size_t size = ReadU16(record, fmt::kAliasSizeOffset);
  // The record's own size field limits the tag search; a size beyond the decoded bytes would let
  // it read past the buffer, while surplus decoded bytes are ignored.
  if (size > record.size()) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ConvertTBPersistentPath: Unexpected Alias size for: %s\n", value.c_str());
    return kOperationFailed;
  }
  std::string resolved;
  if (!FindAliasPosixPath(record, size, resolved) || resolved.empty()) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ConvertTBPersistentPath: FSCopyAliasInfo failed for: %s\n", value.c_str());
    return kOperationFailed;
  }
  // An embedded NUL would cut the path short wherever it is used as a C string.
  if (resolved.size() > fmt::kAliasMaxPathBytes || resolved.find('\0') != std::string::npos) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ConvertTBPersistentPath: CFStringGetCString failed for alias path: %s\n",
                        value.c_str());
    return kOperationFailed;
  }
  path += resolved;
  ZT_DIAGNOSTIC(kDiagnosticInfo, "%s ConvertTBPersistentPath is alias path : %s\n", resolved.c_str());
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
