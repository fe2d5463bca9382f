// AppleMailDBStoreSQLITE::PrepareFolders: the rows of the index table `mailboxes` become the
// folder tree. Every mailbox url becomes a chain of folders under the root: the first level is
// the account's folder on disk, shown under the name the account-names step found for it, the
// deeper levels the elements of the mailbox's path, and the last folder carries the mailbox's
// ROWID. How a url becomes a path depends on the layout version. Every folder path built from the
// index is checked to stay inside the chosen folder once its links are resolved. A row that cannot
// be placed is named in the load's log with the reason, and with the number of its messages,
// unless the index lists none: nothing of it is then lost.
#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <unordered_map>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/PropertyList.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

constexpr wchar_t kAccountsDatabaseMark[] = L"ZACCOUNTS";
constexpr wchar_t kLocalScheme[] = L"local";
constexpr wchar_t kLocalUrlPrefix[] = L"local://";

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A url split as a path splits: at "/", runs of "/" as one, a leading "/" an element of its own,
// "." elements dropped.
std::vector<std::wstring> SplitComponents(const std::wstring& url) {
  std::vector<std::wstring> components;
  size_t at = 0;
  if (!url.empty() && url[0] == L'/') {
    components.emplace_back(L"/");
    at = 1;
  }
  while (at <= url.size()) {
    const size_t slash = url.find(L'/', at);
    std::wstring element = url.substr(at, slash == std::wstring::npos ? std::wstring::npos : slash - at);
    if (!element.empty() && element != L".") components.push_back(std::move(element));
    if (slash == std::wstring::npos) break;
    at = slash + 1;
  }
  return components;
}

}  // namespace

// The walk over the rows of `mailboxes`, with the store's members at hand.
struct MailboxTreeBuilder {
  AppleMailDBStoreSQLITE& store;
  boost::shared_ptr<AppleMailDBStoreSQLITE> self;
  boost::shared_ptr<AppleMailAssetFolderSQLITE> root;
  // Per folder of the mail folder whose sub-folders were searched for a mailbox name: the
  // "MailboxName" of each sub-folder's Info.plist -> the first sub-folder (in listing order) that
  // names it. Each folder is listed, and each Info.plist read, once per open.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> mailboxNames;
  // The rows that could not be placed: their ROWID, url and why.
  struct LeftOut {
    int64_t rowId;
    std::string url;
    std::string reason;
  };
  std::vector<LeftOut> leftOut;

  // One row of `mailboxes`: its ROWID as text and its url (nothing for NULL).
  void AddMailbox(const std::optional<std::string>& rowIdText, const std::optional<std::string>& address) {
    int64_t rowId = kNoMailboxId;
    if (rowIdText) {
      const std::optional<int64_t> parsed = ParseInt64(*rowIdText);
      if (parsed) {
        rowId = *parsed;
      } else {
        ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: On folderId in mailboxes_sqlitecallback\n");
      }
    }
    const std::string url = address.value_or("");
    if (url.empty()) {
      leftOut.push_back({rowId, url, "it has no address"});
      return;
    }
    std::wstring wide = UTF8ToWString(ZentrelStringUtilities::URLUnescape(url));
    const int32_t version = store.layoutVersion_;
    std::wstring extension = L"mbox";
    std::wstring versionFolder = version < 2 ? L"" : L"V" + std::to_wstring(version);
    std::string problem;
    if (version < 2) {
      RewriteVersion1(wide, extension, version == 1);
    } else if (version == 2) {
      problem = RewriteVersion2(wide);
    } else {
      RewriteVersion3(wide, versionFolder);
    }
    const std::vector<std::wstring> components = SplitComponents(wide);
    if (problem.empty() && components.empty()) problem = "it names no folder";
    // A mailbox is a folder below its account's: ".." names none, whatever it leads to.
    if (problem.empty() && std::find(components.begin(), components.end(), L"..") != components.end()) {
      problem = "its address climbs to a folder above with \"..\"";
    }
    if (problem.empty()) problem = PlaceMailbox(components, rowId, extension, versionFolder);
    if (!problem.empty()) leftOut.push_back({rowId, url, problem});
  }

  static void RewriteVersion1(std::wstring& url, std::wstring& extension, bool exactlyOne) {
    auto replaceScheme = [&url](size_t length, const std::wstring& by) { url = by + url.substr(length); };
    if (StartsWith(url, L"imap://")) {
      if (exactlyOne) extension = L"imapmbox";
      const size_t slash = url.find(L'/', 7);
      const std::wstring host = slash == std::wstring::npos || slash == 7 ? L"" : url.substr(7, slash - 7);
      bool hosted = false;
      for (const char* domain : kHostedMailDomains)
        hosted = hosted || (!host.empty() && EndsWith(host, UTF8ToWString(domain)));
      if (hosted) {
        const size_t at = host.find(L'@');
        url = L"AosIMAP-" + (at == std::wstring::npos ? host : host.substr(0, at)) + url.substr(slash);
      } else {
        replaceScheme(7, L"IMAP-");
      }
    } else if (StartsWith(url, L"feed://")) {
      if (exactlyOne) extension = L"rssmbox";
      replaceScheme(7, L"RSS");
    } else if (StartsWith(url, kLocalUrlPrefix)) {
      replaceScheme(8, UTF8ToWString(kMailboxesFolder));
    } else if (StartsWith(url, L"ews://")) {
      replaceScheme(6, L"EWS-");
    } else if (StartsWith(url, L"pop://")) {
      replaceScheme(6, L"POP-");
    }
  }

  // Empty when the url was rewritten, else why the row cannot be placed.
  std::string RewriteVersion2(std::wstring& url) const {
    const size_t scheme = url.find(L"://");
    const size_t from = scheme == std::wstring::npos ? 2 : scheme + 3;
    const size_t slash = url.find(L'/', from);
    const std::wstring key = slash == std::wstring::npos ? url : url.substr(0, slash);
    const std::wstring rest = slash == std::wstring::npos ? L"" : url.substr(slash);
    const auto found = store.accountFolderNames_.find(key);
    if (found != store.accountFolderNames_.end()) {
      url = found->second + rest;
      return {};
    }
    // Local mailboxes lie in "Mailboxes" also when Accounts.plist lists no local account.
    if (StartsWith(url, kLocalUrlPrefix)) {
      const std::wstring mailboxes = UTF8ToWString(kMailboxesFolder);
      store.folderDisplayNames_.emplace(
          UTF8ToWString(JoinPath(JoinPath(store.GetSourcePath(), kVersion2Folder), kMailboxesFolder)), L"On My Mac");
      url = mailboxes + rest;
      return {};
    }
    return "no account of Accounts.plist has the address " + WStringToUTF8(key);
  }

  void RewriteVersion3(std::wstring& url, std::wstring& versionFolder) {
    const int32_t version = store.layoutVersion_;
    const size_t schemeEnd = url.find(L"://");
    const std::wstring scheme = schemeEnd == std::wstring::npos ? url : url.substr(0, schemeEnd);
    std::wstring account;
    std::wstring rest;
    if (schemeEnd != std::wstring::npos) {
      const size_t slash = url.find(L'/', schemeEnd + 3);
      account = url.substr(schemeEnd + 3, slash == std::wstring::npos ? std::wstring::npos : slash - schemeEnd - 3);
      rest = slash == std::wstring::npos ? L"" : url.substr(slash);
    }
    std::wstring name = account;
    if (version == 3) {
      const auto found = store.accountFolderNames_.find(account);
      if (found != store.accountFolderNames_.end()) name = found->second;
    }
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(scheme, kLocalScheme))
      PlaceLocalAccount(name, rest, versionFolder);
    if (!name.empty() && name[0] == L'/') name.erase(0, 1);
    url = name + rest;
  }

  // "On My Mac": the mailboxes of a local url lie below the version folder's "Mailboxes" (or the
  // folder its host part names, when there is one), whatever the accounts database holds; a first
  // path element "Mailboxes" names that folder itself unless the path leads to a mailbox with it.
  void PlaceLocalAccount(std::wstring& name, std::wstring& rest, std::wstring& versionFolder) {
    const std::string rootPath = store.GetSourcePath();
    const std::wstring mailboxes = UTF8ToWString(kMailboxesFolder);
    auto accountFolder = [&](const std::wstring& folder, const std::wstring& account) {
      return JoinPath(JoinPath(rootPath, WStringToUTF8(folder)), WStringToUTF8(account));
    };
    const std::wstring version2 = UTF8ToWString(kVersion2Folder);
    // At version 3 a folder that stayed behind in V2 is taken from there.
    auto inOlderFolder = [&](const std::wstring& account) {
      return store.layoutVersion_ == 3 && !PathExists(accountFolder(versionFolder, account)) &&
             PathExists(accountFolder(version2, account));
    };
    if (name.empty() || name.find(L'/') != std::wstring::npos || name == L"." || name == L".." ||
        !(IsDirectoryPath(accountFolder(versionFolder, name)) || inOlderFolder(name))) {
      name = mailboxes;
    }
    if (inOlderFolder(name)) versionFolder = version2;
    const std::string accountPath = accountFolder(versionFolder, name);
    // The accounts database never names this folder; a name it gives all the same is kept.
    store.folderDisplayNames_.emplace(UTF8ToWString(accountPath), L"On My Mac (" + name + L")");
    const std::wstring inner = L"/" + mailboxes;
    if (name == mailboxes && (rest == inner || StartsWith(rest, inner + L"/")) && !LeadsToFolder(accountPath, rest)) {
      rest.erase(0, inner.size());
    }
  }

  // Whether the path elements of `rest` lead from `base` to a folder, each element a folder of its
  // name or of its name with the mailbox extension.
  static bool LeadsToFolder(std::string base, const std::wstring& rest) {
    for (const std::wstring& component : SplitComponents(rest)) {
      if (component == L"/") continue;
      const std::string named = JoinPath(base, WStringToUTF8(component));
      if (IsDirectoryPath(named)) {
        base = named;
      } else if (IsDirectoryPath(named + kMboxExtension)) {
        base = named + kMboxExtension;
      } else {
        return false;
      }
    }
    return true;
  }

  // Finds or makes the chain of folders of one mailbox: the account folder, then one folder per
  // path element, the last carrying `rowId`. Empty when it was placed, else why not.
  std::string PlaceMailbox(const std::vector<std::wstring>& components, int64_t rowId, const std::wstring& extension,
                           const std::wstring& versionFolder) {
    auto& displayNames = store.folderDisplayNames_;
    const auto mark = displayNames.find(kAccountsDatabaseMark);
    const bool accountsKnown = mark != displayNames.end() && mark->second == L"TRUE";
    boost::shared_ptr<AppleMailAssetFolderSQLITE> parent = root;
    for (size_t index = 0; index < components.size(); ++index) {
      std::wstring name = components[index];
      std::string basePath = parent->GetSourcePath();
      if (index == 0 && !versionFolder.empty()) basePath = JoinPath(basePath, WStringToUTF8(versionFolder));
      int32_t mailboxId = static_cast<int32_t>(kNoMailboxId);
      const auto shown = displayNames.find(UTF8ToWString(JoinPath(basePath, WStringToUTF8(name))));
      if (shown != displayNames.end()) {
        name = shown->second;
        mailboxId = static_cast<int32_t>(kAccountMailboxId);
      }
      boost::shared_ptr<AppleMailAssetFolderSQLITE> child =
          boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(parent->GetSubFolder(name));
      const std::string named = JoinPath(basePath, WStringToUTF8(components[index]));
      std::string folderPath = child ? child->GetSourcePath() : named;
      if (index == 0 && accountsKnown && displayNames.count(UTF8ToWString(folderPath)) == 0) {
        ZT_DIAGNOSTIC_ERROR("%s ERROR: Invalid account folder: %s\n", folderPath.c_str());
        return "its account folder " + folderPath + " belongs to no account of the accounts database";
      }
      if (!child) {
        if (index >= 1 && !PathExists(folderPath)) folderPath += "." + WStringToUTF8(extension);
        if (!PathExists(folderPath)) {
          if (index == 0) return "its account folder " + named + " does not exist";
          folderPath = FolderOfMailboxName(parent->GetSourcePath(), name);
          if (folderPath.empty()) return "its folder " + named + " does not exist";
        }
        // ".." in a url, a display name that leads elsewhere or a symbolic link must not take the
        // tree out of the chosen folder.
        if (const ZTFileSystem::ContainedFolder::Located located = store.contained_.Locate(folderPath);
            located.place != ZTFileSystem::PathPlace::kInside) {
          ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE - mailbox folder not read: %s\n", folderPath.c_str());
          return "its folder " + folderPath + " is not read: " + ZTFileSystem::ContainedFolder::Reason(located);
        }
        child = boost::make_shared<AppleMailAssetFolderSQLITE>(name, folderPath, self, parent, 0, mailboxId);
        parent->AddSubFolder(child);
      }
      if (index + 1 == components.size()) {
        child->SetMailboxId(rowId);
        if (child->UpdateUnitCount() != kOperationSucceeded) return "its messages cannot be counted";
      }
      parent = child;
    }
    return {};
  }

  // The sub-folder of `folder` whose Info.plist names the mailbox `name`; empty when none does.
  std::string FolderOfMailboxName(const std::string& folder, const std::wstring& name) {
    auto [names, added] = mailboxNames.try_emplace(folder);
    if (added) {
      std::error_code error;
      for (fs::directory_iterator listing(folder, error), end; !error && listing != end; listing.increment(error)) {
        std::error_code kindError;
        if (!listing->is_directory(kindError)) continue;
        const std::string info = JoinPath(listing->path().string(), kMailboxInfoPlist);
        if (!store.contained_.Holds(info)) continue;
        const PlistHandle list = ReadPropertyListFile(store.contained_, info);
        if (const std::optional<std::string> mailboxName = DictString(list.get(), kMailboxNameKey)) {
          names->second.try_emplace(*mailboxName, listing->path().string());
        }
      }
    }
    const auto found = names->second.find(WStringToUTF8(name));
    return found == names->second.end() ? std::string() : found->second;
  }

  // The number of messages a mailbox row lists; nothing when it cannot be counted.
  std::optional<int64_t> MessageCount(int64_t rowId) {
    sqlite3* index = store.GetEnvelopeIndexDatabase();
    int64_t source = 0;
    int result = sqlite3_exec(index, ("SELECT source FROM mailboxes WHERE ROWID=" + std::to_string(rowId)).c_str(),
                              ExecCallbackInt64, &source, nullptr);
    // An older index (the V2 layout's) names no source mailbox: each mailbox holds its own messages,
    // as its folder reads them.
    if (result != SQLITE_OK) source = 0;
    int64_t count = 0;
    const std::string sql = (source > 0 && source != rowId ? "SELECT COUNT(*) FROM labels WHERE mailbox_id="
                                                           : "SELECT COUNT(*) FROM messages WHERE mailbox=") +
                            std::to_string(rowId);
    result = sqlite3_exec(index, sql.c_str(), ExecCallbackInt64, &count, nullptr);
    if (result != SQLITE_OK) return std::nullopt;
    return count;
  }

  void ReportLeftOut(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
    for (const LeftOut& row : leftOut) {
      const std::optional<int64_t> count = MessageCount(row.rowId);
      // A mailbox the index lists no message of loses nothing when it is left out (an empty Junk
      // mailbox whose folder Apple Mail never made): only the diagnostic channel hears of it.
      if (count == 0) {
        ZT_DIAGNOSTIC(kDiagnosticInfo, "%s AppleMailDBStoreSQLITE - empty mailbox %s left out: %s\n", row.url.c_str(),
                      row.reason.c_str());
        continue;
      }
      std::string holds = !count        ? "its messages cannot be counted"
                          : *count == 1 ? "it lists 1 message"
                                        : "it lists " + std::to_string(*count) + " messages";
      AppleMailDBStoreSQLITE::LogWarning(logger, "The mailbox \"" + row.url + "\" (row " + std::to_string(row.rowId) +
                                                     " of the Envelope Index) is left out: " + row.reason + "; " +
                                                     holds + ".");
    }
  }
};

OperationResultCode AppleMailDBStoreSQLITE::PrepareFolders(
    const std::set<std::string>&, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  boost::unique_lock<boost::recursive_timed_mutex> guard(StateLock());
  const IndexQueryScope scope(*this, cancelable);
  if (contained_.Resolved().empty()) contained_ = ZTFileSystem::ContainedFolder(GetSourcePath());
  if (CollectAccountNames(logger) != kOperationSucceeded) return kOperationFailed;
  const auto self = boost::static_pointer_cast<AppleMailDBStoreSQLITE>(shared_from_this());
  const auto root = boost::make_shared<AppleMailAssetFolderSQLITE>(
      UTF8ToWString(GetSourcePath()), GetSourcePath(), self, nullptr, 1, static_cast<int32_t>(kNoMailboxId));
  SetRootFolder(root);
  MailboxTreeBuilder builder{*this, self, root, {}, {}};
  // Every row is read before any is placed: placing one runs statements of its own, and a damaged
  // index could then make the walk over the rows start again and again.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows;
  int result = SQLITE_OK;
  const boost::shared_ptr<sqlite3_stmt> select =
      PrepareStatement(GetEnvelopeIndexDatabase(), "select ROWID, url from mailboxes order by ROWID", &result);
  if (select) {
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
      rows.emplace_back(ColumnText(select.get(), 0), ColumnText(select.get(), 1));
    }
  }
  if (result != SQLITE_DONE) {
    if (result != SQLITE_INTERRUPT) {
      LogError(logger, "AppleMailDBStoreSQLITE::Open - the mailboxes of " + envelopeIndexPath_ +
                           " cannot be read: " + SQLiteErrorText(GetEnvelopeIndexDatabase(), result));
    }
    return result == SQLITE_INTERRUPT ? kOperationAborted : kOperationFailed;
  }
  for (const auto& [rowId, url] : rows) {
    if (IndexQueryCancelled()) return kOperationAborted;
    builder.AddMailbox(rowId, url);
  }
  builder.ReportLeftOut(logger);
  // The files of the messages as they are at the load: a file gone by the export is then named as
  // a message left out, not taken for one Apple Mail never downloaded.
  std::vector<boost::shared_ptr<IAssetFolder>> pending{root};
  while (!pending.empty()) {
    if (IndexQueryCancelled()) return kOperationAborted;
    const auto folder = boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(pending.back());
    pending.pop_back();
    if (!folder) continue;
    folder->NoteMessageFiles();
    const std::vector<boost::shared_ptr<IAssetFolder>> children = folder->GetSubFolders();
    pending.insert(pending.end(), children.begin(), children.end());
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
