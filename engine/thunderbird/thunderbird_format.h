// The files of a Thunderbird or Postbox installation that the Thunderbird source reads, as far as
// it reads them: "profiles.ini", "prefs.js", alias records of persistent folder paths, the folder
// caches ("folderCache.json", "panacea.dat"), the summaries' message flags and the mail files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace thunderbird_format {

// ---- profiles.ini: an INI file in the folder that holds the profiles ----
// "[ProfileN]" sections (N from 0, in any order) with the keys below; "[InstallXXXX]" sections of
// newer clients name the default profile of one installation by its Path in their "Default=" key;
// the "[General]" section is not read.
inline constexpr char kProfilesIniName[] = "profiles.ini";
inline constexpr char kProfileSection[] = "[Profile";  // compared without regard to letter case
inline constexpr size_t kProfileSectionLength = 8;
inline constexpr char kInstallSection[] = "[Install";  // compared without regard to letter case
inline constexpr size_t kInstallSectionLength = 8;
inline constexpr char kKeyName[] = "Name";
inline constexpr char kKeyPath[] = "Path";              // relative to the ini file's folder when IsRelative
inline constexpr char kKeyIsRelative[] = "IsRelative";  // any value but "0" is true
inline constexpr char kKeyDefault[] = "Default";        // "1" in a profile section; a Path in an install one

// A folder is a profile when one of these stands in it.
inline constexpr const char* kProfileMarkers[] = {"panacea.dat", "prefs.js", "ImapMail", "Mail"};

// ---- a profile folder ----
inline constexpr char kPrefsFileName[] = "prefs.js";
inline constexpr char kFolderCacheJsonName[] = "folderCache.json";
inline constexpr char kFolderCacheMorkName[] = "panacea.dat";
inline constexpr char kImapMailFolder[] = "ImapMail";
inline constexpr char kLocalMailFolder[] = "Mail";

// ---- prefs.js: JavaScript calls among comments ("//", "#" and "/* */") ----
// user_pref("<key>", <value>);   one per line as the clients write it; pref(...) and
// sticky_pref(...) read the same. The key is a quoted string; the value a quoted string (escapes
// \\ \" \' \n \r \t \xHH \uHHHH decoded, so "C:\\Users" is C:\Users) or a bare number, true or
// false. Either quote character may enclose a string.
inline constexpr char kPrefFunctionUser[] = "user_pref";
inline constexpr char kPrefFunctionDefault[] = "pref";
inline constexpr char kPrefFunctionSticky[] = "sticky_pref";
inline constexpr size_t kPrefMaxFunctionName = 16;
inline constexpr char kPrefServerPrefix[] = "mail.server.server";  // mail.server.<id>.<attribute>
inline constexpr size_t kPrefServerIdStart = 12;                   // the length of "mail.server."
inline constexpr char kPrefRoot[] = "mail.root.none";
inline constexpr char kPrefRootRelative[] = "mail.root.none-rel";
// A relative preference value begins with this marker for the profile folder.
inline constexpr char kProfileDirMarker[] = "[ProfD]";
inline constexpr size_t kProfileDirMarkerLength = 7;
// Server attributes read.
inline constexpr char kAttrDirectory[] = "directory";
inline constexpr char kAttrDirectoryRel[] = "directory-rel";
inline constexpr char kAttrType[] = "type";
inline constexpr char kAttrName[] = "name";
inline constexpr char kAttrGroup[] = "group";
inline constexpr char kTypeImap[] = "imap";
inline constexpr char kTypePop[] = "pop3";

// ---- alias records (Base64 in a "directory" value written on a Mac) ----
// Big-endian throughout. The fixed part:
inline constexpr size_t kAliasSizeOffset = 4;     // u16: the whole record's size in bytes
inline constexpr size_t kAliasVersionOffset = 6;  // u16: 2 or 3
inline constexpr size_t kAliasMinimumSize = 6;    // a record of fewer bytes is refused
// Tagged items follow the fixed part, which is this long in each version: i16 tag, u16 length,
// the data, one pad byte when the length is odd; the tag -1 ends the list.
inline constexpr size_t kAliasVersion2TagsOffset = 150;
inline constexpr size_t kAliasVersion3TagsOffset = 58;
inline constexpr size_t kAliasTagHeaderSize = 4;
inline constexpr int16_t kAliasTagEnd = -1;
inline constexpr int16_t kAliasTagPosixPath = 18;  // the target's POSIX path, UTF-8
// A resolved path longer than this is refused.
inline constexpr size_t kAliasMaxPathBytes = 1023;

// ---- the folder caches: one entry per mail folder, keyed by the absolute path of its summary ----
// folderCache.json: {"<key>": {"folderName": "...", "onlineName": "...", "hierDelim": <n>,
// "flags": <n>, ...}, ...} with decimal numbers; panacea.dat: the Mork folder table.
inline constexpr char kJsonFolderName[] = "folderName";
inline constexpr char kJsonOnlineName[] = "onlineName";
inline constexpr char kJsonHierDelim[] = "hierDelim";
inline constexpr char kJsonFlags[] = "flags";
// The file's shape has two levels (the top object and one object per folder); nesting deeper
// than this is refused.
inline constexpr size_t kFolderCacheMaxDepth = 8;

// Folder flags of the cache and their special-folder codes, tested in this order.
// An entry whose flags under the mask equal the value gets no folder.
inline constexpr uint32_t kFolderLeftOutMask = 0x8080000;
inline constexpr uint32_t kFolderLeftOut = 0x8000000;
struct SpecialFolderFlag {
  uint32_t flag;
  uint16_t code;
};
inline constexpr SpecialFolderFlag kSpecialFolderFlags[] = {
    {0x100, 0x100}, {0x1000, 0x002}, {0x200, 0x080}, {0x400, 0x008}, {0x40000000, 0x040}, {0x1000000, 0x200},
};

// ---- summaries (.msf): message flags read ----
// A message row locates its message in an mbox file by the "storeToken" cell (the envelope line's
// offset in decimal, in current summaries, whose keys are then no offsets), else by "msgOffset"
// (hexadecimal), else by its key; in a maildir folder "storeToken" is the file name in "cur".
inline constexpr uint32_t kMessageFlagExpunged = 0x8;  // gone, kept in the mail file until compaction
inline constexpr uint32_t kMessageFlagOffline = 0x80;  // an IMAP message whose bytes are stored here
// The header in which the mail file itself keeps a message's flags (hexadecimal), the same flags.
inline constexpr char kMozillaStatusHeader[] = "X-Mozilla-Status";

// ---- mail files ----
// An mbox file (mbox_format.h; at a recorded offset the envelope line's "From " may be written in
// any letter case), or a maildir folder whose "cur" folder holds one file per message.
inline constexpr char kSummaryExtension[] = ".msf";
inline constexpr char kSubfolderExtension[] = ".sbd";
inline constexpr char kMaildirMessages[] = "cur";

}  // namespace thunderbird_format
