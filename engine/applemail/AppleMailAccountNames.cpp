// The account-names step of AppleMailDBStoreSQLITE: before the mailbox tree is built, the names of
// the user's accounts are read, so that the first level of the tree can be matched to the account
// folders on disk and shown under readable names. Where they come from depends on the layout
// version: "Accounts.plist" (version 2), "BackupTOC.plist" and the system accounts database
// (version 3), the accounts database alone (version 4 and above); see mail_folder_format.h.
#include "engine/applemail/AppleMailAccountNames.h"

#include <set>
#include <unordered_map>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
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

// One row of ZACCOUNT.
struct AccountRow {
  int64_t key = 0;
  std::optional<int64_t> parent;
  std::string identifier;
  std::string description;
  std::string user;
};

}  // namespace

namespace applemail {

std::string PlistAccount::ShownName(const char* fallback) const {
  if (accountName && !accountName->empty()) return *accountName;
  if (fallback != nullptr) return fallback;
  return address ? *address : user;
}

std::vector<PlistAccount> ReadAccountsPlist(const ZTFileSystem::ContainedFolder& within, const std::string& path) {
  std::vector<PlistAccount> accounts;
  const PlistHandle list = ReadPropertyListFile(within, path);
  const plist_t entries = DictArray(list.get(), kMailAccountsKey);
  for (uint32_t i = 0; i < ArraySize(entries); ++i) {
    const plist_t entry = ArrayItem(entries, i);
    PlistAccount account;
    account.type = DictString(entry, kAccountTypeKey).value_or("");
    account.user = DictString(entry, kUsernameKey).value_or("");
    account.host = DictString(entry, kHostnameKey).value_or("");
    const std::string accountPath = DictString(entry, kAccountPathKey).value_or("");
    account.folderName = accountPath.empty() ? std::string() : FileNameOf(accountPath);
    account.accountName = DictString(entry, kAccountNameKey);
    account.address = DictString(entry, kCanonicalEmailAddressKey);
    accounts.push_back(std::move(account));
  }
  return accounts;
}

std::optional<std::map<std::string, std::wstring>> ReadAccountsDatabase(const std::string& path,
                                                                        const std::function<bool()>& cancelled,
                                                                        std::string& problem) {
  std::string note;
  // The system's database, read where it lies: through the door of its own folder.
  ReadOnlyDatabase database =
      ReadOnlyDatabase::Open(ZTFileSystem::ContainedFolder(ParentPathOf(path)), path, true, &note);
  if (!database) {
    problem = "it is not a readable SQLite database";
    return std::nullopt;
  }
  if (!note.empty()) ZT_DIAGNOSTIC_ERROR("%s ERROR: the log of %s is not read: %s\n", path.c_str(), note.c_str());
  database.SetInterruptCheck(cancelled);
  sqlite3* db = database.get();
  // Only a table is read: a view could be made to run for ever.
  SchemaObject kind = SchemaObject::kNone;
  int result = FindSchemaObject(db, "ZACCOUNT", kind);
  if (result != SQLITE_OK) {
    problem = SQLiteErrorText(db, result);
    return std::nullopt;
  }
  if (kind != SchemaObject::kTable) {
    problem = "it has no table ZACCOUNT";
    return std::nullopt;
  }
  // Every row at once: a chain of parent accounts is then followed in memory, whatever its length.
  std::vector<AccountRow> rows;
  {
    const boost::shared_ptr<sqlite3_stmt> select = PrepareStatement(
        db, "SELECT Z_PK, ZPARENTACCOUNT, ZIDENTIFIER, ZACCOUNTDESCRIPTION, ZUSERNAME FROM ZACCOUNT", &result);
    if (!select) {
      problem = SQLiteErrorText(db, result);
      return std::nullopt;
    }
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
      AccountRow row;
      row.key = sqlite3_column_int64(select.get(), 0);
      if (sqlite3_column_type(select.get(), 1) != SQLITE_NULL) row.parent = sqlite3_column_int64(select.get(), 1);
      row.identifier = ColumnText(select.get(), 2).value_or("");
      row.description = ColumnText(select.get(), 3).value_or("");
      row.user = ColumnText(select.get(), 4).value_or("");
      rows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE) {
      problem = SQLiteErrorText(db, result);
      return std::nullopt;
    }
  }
  std::unordered_map<int64_t, std::vector<size_t>> children;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].parent) children[*rows[i].parent].push_back(i);
  }
  std::map<std::string, std::wstring> names;
  // The accounts already named, so that parent links that form a loop end.
  std::set<int64_t> seen;
  for (const AccountRow& top : rows) {
    if (top.parent) continue;
    std::wstring name = UTF8ToWString(top.user);
    if (!top.description.empty() && top.description != top.user) {
      name = top.user.empty() ? UTF8ToWString(top.description) : name + L" (" + UTF8ToWString(top.description) + L")";
    }
    if (name.empty()) continue;
    names[top.identifier] = name;
    if (!seen.insert(top.key).second) continue;
    // Depth first, as the accounts are nested: a parent's children are named together, then each
    // child's own children in turn.
    std::vector<int64_t> pending{top.key};
    while (!pending.empty()) {
      const int64_t parent = pending.back();
      pending.pop_back();
      const auto found = children.find(parent);
      if (found == children.end()) continue;
      std::vector<int64_t> next;
      for (const size_t child : found->second) {
        names[rows[child].identifier] = name;
        if (seen.insert(rows[child].key).second) next.push_back(rows[child].key);
      }
      pending.insert(pending.end(), next.rbegin(), next.rend());
    }
  }
  return names;
}

}  // namespace applemail

OperationResultCode AppleMailDBStoreSQLITE::CollectAccountNames(
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (layoutVersion_ == 2) {
    const std::string path =
        JoinPath(JoinPath(JoinPath(GetSourcePath(), kVersion2Folder), kMailDataFolder), kAccountsPlist);
    if (!PathExists(path)) return kOperationFailed;
    ReadAccountsPlistNames(path);
  } else if (layoutVersion_ == 3) {
    const std::string path =
        JoinPath(JoinPath(JoinPath(GetSourcePath(), VersionFolderName(3)), kMailDataFolder), kBackupTOCPlist);
    const PlistHandle toc = ReadPropertyListFile(contained_, path);
    ReadBackupTOC(toc.get(), accountFolderNames_, 0);
    ReadAccountsDatabaseNames(logger);
  } else if (layoutVersion_ >= 4) {
    ReadAccountsDatabaseNames(logger);
  }
  return kOperationSucceeded;
}

void AppleMailDBStoreSQLITE::ReadAccountsPlistNames(const std::string& path) {
  if (!contained_.Holds(path)) return;
  const std::string versionFolder = JoinPath(GetSourcePath(), kVersion2Folder);
  for (const PlistAccount& account : ReadAccountsPlist(contained_, path)) {
    std::string key;
    std::string shown;
    if (account.type == kLocalAccount) {
      key = "local://";
      shown = account.ShownName("On My Mac");
    } else if (account.type == kRSSAccount) {
      key = "feed://";
      shown = account.ShownName("RSS Feeds");
    } else if (account.type == kAosImapAccount) {
      key = "imap://" + account.user + "@" + kHostedMailImapHost;
      shown = account.ShownName();
    } else if (account.type == kIMAPAccount) {
      key = "imap://" + account.user + "@" + account.host;
      shown = account.ShownName();
    } else if (account.type == kPOPAccount) {
      key = "pop://" + account.user + "@" + account.host;
      shown = account.ShownName();
    } else {
      continue;
    }
    accountFolderNames_[UTF8ToWString(key)] = UTF8ToWString(account.folderName);
    folderDisplayNames_[UTF8ToWString(JoinPath(versionFolder, account.folderName))] = UTF8ToWString(shown);
  }
}

void AppleMailDBStoreSQLITE::ReadAccountsDatabaseNames(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  int accountsVersion = 0;
  std::string accountsPath;
  if (AppleMailStoreHelper::DetermineAccountsInfo(ParentPathOf(GetSourcePath()), accountsVersion, accountsPath) != 0) {
    return;
  }
  std::string problem;
  const std::optional<std::map<std::string, std::wstring>> names = ReadAccountsDatabase(
      accountsPath, [this] { return IndexQueryCancelled(); }, problem);
  if (!names) {
    // Without the whole table no account folder is refused for want of a name.
    LogWarning(logger, "The accounts database " + accountsPath + " cannot be read (" + problem +
                           "); the account folders are shown under their folder names.");
    return;
  }
  const std::string basePath = JoinPath(GetSourcePath(), VersionFolderName(layoutVersion_));
  for (const auto& [identifier, name] : *names) {
    folderDisplayNames_[UTF8ToWString(JoinPath(basePath, identifier))] = name;
  }
  folderDisplayNames_[kAccountsDatabaseMark] = L"TRUE";
}

}  // namespace ZentrelMIMEEngineCommon
