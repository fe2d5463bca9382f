// AppleMailDBStoreSQLITE::PrepareFolders: the rows of the index table `mailboxes` become the
// folder tree. Every mailbox url becomes a chain of folders under the root: the first level is
// the account's folder on disk, shown under the name the account-names step found for it, the
// deeper levels the elements of the mailbox's path, and the last folder carries the mailbox's
// ROWID. How a url becomes a path depends on the layout version. Every folder path built from the
// index is checked to stay inside the chosen folder.
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/PropertyList.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

constexpr wchar_t kAccountsDatabaseMark[] = L"ZACCOUNTS";

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EqualsIgnoringCaseWide(const std::wstring& a, const std::wstring& b) {
  return EqualsIgnoringCase(WStringToUTF8(a), WStringToUTF8(b));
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

// The first sub-folder of `folder` whose Info.plist names the mailbox `name`.
std::string FindFolderByMailboxName(const std::string& folder, const std::wstring& name) {
  const std::string wanted = WStringToUTF8(name);
  std::error_code error;
  for (fs::directory_iterator listing(folder, error), end; !error && listing != end; listing.increment(error)) {
    std::error_code kindError;
    if (!listing->is_directory(kindError)) continue;
    const PlistHandle info = ReadPropertyListFile(JoinPath(listing->path().string(), kMailboxInfoPlist));
    if (DictString(info.get(), kMailboxNameKey) == wanted) return listing->path().string();
  }
  return {};
}

}  // namespace

// The walk over the rows of `mailboxes`, with the store's members at hand.
struct MailboxTreeBuilder {
  AppleMailDBStoreSQLITE& store;
  boost::shared_ptr<AppleMailDBStoreSQLITE> self;

  static int MailboxRow(void* context, int columns, char** values, char** names) {
    static_cast<MailboxTreeBuilder*>(context)->AddMailbox(columns, values, names);
    return 0;
  }

  void AddMailbox(int columns, char** values, char** names) {
    const boost::shared_ptr<AppleMailAssetFolderSQLITE> root = store.FindFolderByMailboxId(kNoMailboxId);
    if (!root) return;
    int64_t rowId = kNoMailboxId;
    std::string url;
    for (int i = 0; i < columns; ++i) {
      if (names[i] == nullptr || values[i] == nullptr) continue;
      if (EqualsIgnoringCase(names[i], "ROWID")) {
        const std::optional<int64_t> parsed = ParseInt64(values[i]);
        if (parsed) {
          rowId = *parsed;
        } else {
          ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: On folderId in mailboxes_sqlitecallback\n");
        }
      } else if (EqualsIgnoringCase(names[i], "url")) {
        url = values[i];
      }
    }
    if (url.empty()) return;
    std::wstring wide = UTF8ToWString(ZentrelStringUtilities::URLUnescape(url));
    const int32_t version = store.layoutVersion_;
    std::wstring extension = L"mbox";
    std::wstring versionFolder = version < 2 ? L"" : L"V" + std::to_wstring(version);
    if (version < 2) {
      RewriteVersion1(wide, extension, version == 1);
    } else if (version == 2) {
      if (!RewriteVersion2(wide)) return;
    } else {
      RewriteVersion3(wide, versionFolder, root);
    }
    const std::vector<std::wstring> components = SplitComponents(wide);
    if (components.empty()) return;
    size_t index = 0;
    CreateMailboxFolderChain(root, components, index, rowId, extension, versionFolder);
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
    } else if (StartsWith(url, L"local://")) {
      replaceScheme(8, L"Mailboxes");
    } else if (StartsWith(url, L"ews://")) {
      replaceScheme(6, L"EWS-");
    } else if (StartsWith(url, L"pop://")) {
      replaceScheme(6, L"POP-");
    }
  }

  bool RewriteVersion2(std::wstring& url) const {
    const size_t scheme = url.find(L"://");
    const size_t from = scheme == std::wstring::npos ? 2 : scheme + 3;
    const size_t slash = url.find(L'/', from);
    const std::wstring key = slash == std::wstring::npos ? url : url.substr(0, slash);
    const auto found = store.accountFolderNames_.find(key);
    if (found == store.accountFolderNames_.end()) return false;
    url = found->second + (slash == std::wstring::npos ? L"" : url.substr(slash));
    return true;
  }

  void RewriteVersion3(std::wstring& url, std::wstring& versionFolder,
                       const boost::shared_ptr<AppleMailAssetFolderSQLITE>& root) {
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
    auto& displayNames = store.folderDisplayNames_;
    const auto mark = displayNames.find(kAccountsDatabaseMark);
    if (EqualsIgnoringCaseWide(scheme, L"local") && (mark == displayNames.end() || mark->second != L"TRUE")) {
      const std::string rootPath = root->GetSourcePath();
      if (version == 3) {
        if (name.empty()) name = UTF8ToWString(kMailboxesFolder);
        const std::string narrow = WStringToUTF8(name);
        if (!PathExists(JoinPath(JoinPath(rootPath, "V3"), narrow)) &&
            PathExists(JoinPath(JoinPath(rootPath, kVersion2Folder), narrow))) {
          versionFolder = L"V2";
        }
      }
      const std::string accountPath = JoinPath(JoinPath(rootPath, WStringToUTF8(versionFolder)), WStringToUTF8(name));
      displayNames[UTF8ToWString(accountPath)] = L"On My Mac (" + name + L")";
    }
    if (!name.empty() && name[0] == L'/') name.erase(0, 1);
    url = name + rest;
  }

  OperationResultCode CreateMailboxFolderChain(const boost::shared_ptr<AppleMailAssetFolderSQLITE>& parent,
                                               const std::vector<std::wstring>& components, size_t& index,
                                               int64_t rowId, const std::wstring& extension,
                                               const std::wstring& versionFolder) {
    std::wstring name = components[index];
    std::string basePath = parent->GetSourcePath();
    if (!versionFolder.empty()) basePath = JoinPath(basePath, WStringToUTF8(versionFolder));
    auto& displayNames = store.folderDisplayNames_;
    int32_t mailboxId = static_cast<int32_t>(kNoMailboxId);
    const auto shown = displayNames.find(UTF8ToWString(JoinPath(basePath, WStringToUTF8(name))));
    if (shown != displayNames.end()) {
      name = shown->second;
      mailboxId = static_cast<int32_t>(kAccountMailboxId);
    }
    boost::shared_ptr<AppleMailAssetFolderSQLITE> child =
        boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(parent->GetSubFolder(name));
    std::string folderPath = child ? child->GetSourcePath() : JoinPath(basePath, WStringToUTF8(components[index]));
    const auto mark = displayNames.find(kAccountsDatabaseMark);
    if (index == 0 && mark != displayNames.end() && mark->second == L"TRUE" &&
        displayNames.count(UTF8ToWString(folderPath)) == 0) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: Invalid account folder: %s\n", folderPath.c_str());
      return kOperationSucceeded;
    }
    if (index >= 1 && !PathExists(folderPath)) folderPath += "." + WStringToUTF8(extension);
    if (!PathExists(folderPath)) {
      if (index == 0) return kOperationSucceeded;
      folderPath = FindFolderByMailboxName(parent->GetSourcePath(), name);
      if (folderPath.empty()) return kOperationSucceeded;
    }
    // ".." in a url, or a display name that leads elsewhere, must not take the tree out of the
    // chosen folder.
    if (!IsPathInside(folderPath, store.GetSourcePath())) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE - mailbox folder outside the mail folder: %s\n",
                          folderPath.c_str());
      return kOperationSucceeded;
    }
    if (!child) {
      child = boost::make_shared<AppleMailAssetFolderSQLITE>(name, folderPath, self, parent, 0, mailboxId);
      parent->AddSubFolder(child);
    }
    if (index + 1 == components.size()) {
      child->SetMailboxId(rowId);
      const OperationResultCode counted = child->UpdateUnitCount();
      if (counted != kOperationSucceeded) return counted;
    }
    ++index;
    if (index < components.size()) {
      return CreateMailboxFolderChain(child, components, index, rowId, extension, L"");
    }
    return kOperationSucceeded;
  }
};

OperationResultCode AppleMailDBStoreSQLITE::PrepareFolders(const std::set<std::string>&,
                                                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                           const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                           const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  boost::unique_lock<boost::recursive_timed_mutex> guard(StateLock());
  if (CollectAccountNames() != kOperationSucceeded) return kOperationFailed;
  const auto self = boost::static_pointer_cast<AppleMailDBStoreSQLITE>(shared_from_this());
  const auto root = boost::make_shared<AppleMailAssetFolderSQLITE>(
      UTF8ToWString(GetSourcePath()), GetSourcePath(), self, nullptr, 1, static_cast<int32_t>(kNoMailboxId));
  SetRootFolder(root);
  MailboxTreeBuilder builder{*this, self};
  if (sqlite3_exec(envelopeIndex_, "select ROWID, url from mailboxes order by ROWID", MailboxTreeBuilder::MailboxRow,
                   &builder, nullptr) != SQLITE_OK) {
    return kOperationFailed;
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
