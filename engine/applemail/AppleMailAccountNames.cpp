// The account-names step of AppleMailDBStoreSQLITE: before the mailbox tree is built, the names of
// the user's accounts are read, so that the first level of the tree can be matched to the account
// folders on disk and shown under readable names. Where they come from depends on the layout
// version: "Accounts.plist" (version 2), "BackupTOC.plist" and the system accounts database
// (version 3), the accounts database alone (version 4 and above); see mail_folder_format.h.
#include <set>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/AppleMailStoreHelper.h"
#include "engine/applemail/PropertyList.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

constexpr wchar_t kAccountsDatabaseMark[] = L"ZACCOUNTS";

std::string VersionFolderName(int32_t version) { return "V" + std::to_string(version); }

// The path's elements as a path splits them, "." elements dropped.
std::vector<std::string> PathElements(const std::string& path) {
  std::vector<std::string> elements;
  size_t at = 0;
  if (!path.empty() && path[0] == '/') {
    elements.emplace_back("/");
    at = 1;
  }
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string element = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!element.empty() && element != ".") elements.push_back(element);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return elements;
}

// The "mailboxes" entries of one BackupTOC dictionary: an entry of type 8 names the folder of its
// account (the second element of its path; the first entry of an account wins); any other entry
// may hold mailboxes of its own. `depth` bounds the nesting of a damaged file.
void ReadBackupTOC(plist_t dictionary, std::map<std::wstring, std::wstring>& accountFolderNames, int depth) {
  if (depth > 64) return;
  const plist_t mailboxes = DictArray(dictionary, kBackupMailboxesKey);
  for (uint32_t i = 0; i < ArraySize(mailboxes); ++i) {
    const plist_t entry = ArrayItem(mailboxes, i);
    if (DictInteger(entry, kBackupTypeKey).value_or(0) == kBackupAccountType) {
      const std::optional<std::string> accountId = DictString(entry, kBackupAccountIdKey);
      const std::optional<std::string> path = DictString(entry, kBackupPathKey);
      if (!path) continue;
      const std::wstring key = UTF8ToWString(accountId.value_or(""));
      if (accountFolderNames.count(key) != 0) continue;
      const std::vector<std::string> elements = PathElements(*path);
      // A path of fewer than two elements names no account folder.
      if (elements.size() >= 2) accountFolderNames[key] = UTF8ToWString(elements[1]);
    } else {
      ReadBackupTOC(entry, accountFolderNames, depth + 1);
    }
  }
}

std::string ColumnString(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// Gives every descendant of the account `parentKey` the name `name`. `seen` holds the accounts
// already named, so that parent links that form a loop end.
void AddChildAccounts(const boost::shared_ptr<sqlite3_stmt>& children, int64_t parentKey,
                      std::map<std::wstring, std::wstring>& folderDisplayNames, const std::string& basePath,
                      const std::wstring& name, std::set<int64_t>& seen) {
  std::vector<int64_t> keys;
  sqlite3_reset(children.get());
  if (BindInt64(children, 1, parentKey) != SQLITE_OK) return;
  while (sqlite3_step(children.get()) == SQLITE_ROW) {
    folderDisplayNames[UTF8ToWString(JoinPath(basePath, ColumnString(children.get(), 0)))] = name;
    const int64_t key = sqlite3_column_int64(children.get(), 1);
    if (seen.insert(key).second) keys.push_back(key);
  }
  sqlite3_reset(children.get());
  for (const int64_t key : keys) AddChildAccounts(children, key, folderDisplayNames, basePath, name, seen);
}

}  // namespace

OperationResultCode AppleMailDBStoreSQLITE::CollectAccountNames() {
  if (layoutVersion_ == 2) {
    if (!PathExists(JoinPath(JoinPath(JoinPath(GetSourcePath(), kVersion2Folder), kMailDataFolder), kAccountsPlist))) {
      return kOperationFailed;
    }
    ReadAccountsPlist();
  } else if (layoutVersion_ == 3) {
    const PlistHandle toc = ReadPropertyListFile(
        JoinPath(JoinPath(JoinPath(GetSourcePath(), VersionFolderName(3)), kMailDataFolder), kBackupTOCPlist));
    ReadBackupTOC(toc.get(), accountFolderNames_, 0);
    ReadAccountsDatabase();
  } else if (layoutVersion_ >= 4) {
    ReadAccountsDatabase();
  }
  return kOperationSucceeded;
}

void AppleMailDBStoreSQLITE::ReadAccountsPlist() {
  const std::string source = GetSourcePath();
  const PlistHandle accounts =
      ReadPropertyListFile(JoinPath(JoinPath(JoinPath(source, kVersion2Folder), kMailDataFolder), kAccountsPlist));
  const plist_t list = DictArray(accounts.get(), kMailAccountsKey);
  for (uint32_t i = 0; i < ArraySize(list); ++i) {
    const plist_t account = ArrayItem(list, i);
    const std::string type = DictString(account, kAccountTypeKey).value_or("");
    const std::string user = DictString(account, kUsernameKey).value_or("");
    const std::string host = DictString(account, kHostnameKey).value_or("");
    const std::optional<std::string> address = DictString(account, kCanonicalEmailAddressKey);
    const std::string displayName = address ? *address : user;
    const std::string accountPath = DictString(account, kAccountPathKey).value_or("");
    const std::string folderName = accountPath.empty() ? std::string() : FileNameOf(accountPath);
    const std::wstring folderPath = UTF8ToWString(JoinPath(JoinPath(source, kVersion2Folder), folderName));
    std::string key;
    std::string shown;
    if (type == kLocalAccount) {
      key = "local://";
      shown = "On My Mac";
    } else if (type == kRSSAccount) {
      key = "feed://";
      shown = "RSS Feeds";
    } else if (type == kAosImapAccount) {
      key = "imap://" + user + "@" + kHostedMailImapHost;
      shown = displayName;
    } else if (type == kIMAPAccount) {
      key = "imap://" + user + "@" + host;
      shown = displayName;
    } else if (type == kPOPAccount) {
      key = "pop://" + user + "@" + host;
      shown = displayName;
    } else {
      continue;
    }
    accountFolderNames_[UTF8ToWString(key)] = UTF8ToWString(folderName);
    folderDisplayNames_[folderPath] = UTF8ToWString(shown);
  }
}

void AppleMailDBStoreSQLITE::ReadAccountsDatabase() {
  int accountsVersion = 0;
  std::string accountsPath;
  if (AppleMailStoreHelper::DetermineAccountsInfo(ParentPathOf(GetSourcePath()), accountsVersion, accountsPath) != 0) {
    return;
  }
  const std::string basePath = JoinPath(GetSourcePath(), VersionFolderName(layoutVersion_));
  sqlite3* db = OpenReadOnlyDatabase(accountsPath, true);
  if (db == nullptr) return;
  bool read = false;
  {
    const boost::shared_ptr<sqlite3_stmt> top =
        PrepareStatement(db,
                         "SELECT `ZIDENTIFIER`, `ZACCOUNTDESCRIPTION`, `ZUSERNAME`, `Z_PK` FROM `ZACCOUNT` WHERE "
                         "`ZPARENTACCOUNT` IS NULL");
    const boost::shared_ptr<sqlite3_stmt> children =
        PrepareStatement(db, "SELECT ZIDENTIFIER,Z_PK FROM ZACCOUNT WHERE ZPARENTACCOUNT=?1;");
    if (top && children) {
      std::set<int64_t> seen;
      int step;
      while ((step = sqlite3_step(top.get())) == SQLITE_ROW) {
        const std::string identifier = ColumnString(top.get(), 0);
        const std::string description = ColumnString(top.get(), 1);
        const std::string user = ColumnString(top.get(), 2);
        std::wstring name = UTF8ToWString(user);
        if (!description.empty() && description != user) {
          name = user.empty() ? UTF8ToWString(description) : name + L" (" + UTF8ToWString(description) + L")";
        }
        if (name.empty()) continue;
        folderDisplayNames_[UTF8ToWString(JoinPath(basePath, identifier))] = name;
        const int64_t key = sqlite3_column_int64(top.get(), 3);
        if (seen.insert(key).second) AddChildAccounts(children, key, folderDisplayNames_, basePath, name, seen);
      }
      read = step == SQLITE_DONE;
    }
  }
  sqlite3_close(db);
  // Only a table that was read whole may decide which account folders are shown.
  if (read) folderDisplayNames_[kAccountsDatabaseMark] = L"TRUE";
}

}  // namespace ZentrelMIMEEngineCommon
