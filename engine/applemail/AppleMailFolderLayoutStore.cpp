#include "engine/applemail/AppleMailFolderLayoutStore.h"

#include <filesystem>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAccountNames.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/AppleMailStoreHelper.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

// The number of a version folder's name ("V" or "v" and a whole number above 1).
std::optional<int32_t> VersionOfFolder(const std::string& name) {
  if (name.size() < 2 || (name[0] != kVersionFolderPrefix && name[0] != (kVersionFolderPrefix | 0x20))) {
    return std::nullopt;
  }
  const std::optional<int32_t> number = ParseInt32(name.substr(1));
  return number && *number >= 2 ? number : std::nullopt;
}

}  // namespace

AppleMailFolderLayoutStore::AppleMailFolderLayoutStore(const std::string& sourcePath, const std::wstring& displayName,
                                                       AssetStoreType storeType, const std::string& stateDbPath)
    : AssetStoreBase(sourcePath, displayName.empty() ? L"Apple Mail Database" : displayName, storeType, stateDbPath) {}

OperationResultCode AppleMailFolderLayoutStore::Open(
    const std::set<std::string>& options, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing, int32_t reservedFlag,
    const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2) {
  OperationResultCode result;
  try {
    result = OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - %s\n", GetSourcePath().c_str(), e.what());
    result = kOperationFailed;
  }
  if (result != kOperationSucceeded && !IsOpen()) SetRootFolder(nullptr);
  return result;
}

bool AppleMailFolderLayoutStore::SupportsFolderType(int32_t folderType) const { return folderType == kFolderMail; }

void AppleMailFolderLayoutStore::BeginScan(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  visited_ = VisitedDirectories();
  visited_.Enter(GetSourcePath());
  contained_ = ZTFileSystem::ContainedFolder(GetSourcePath());
  scanLogger_ = logger;
  refused_.clear();
  ReadAccountNames(cancelable);
}

bool AppleMailFolderLayoutStore::AcceptPath(const std::string& path) {
  const ZTFileSystem::ContainedFolder::Located located = contained_.Locate(path);
  if (located.place == ZTFileSystem::PathPlace::kInside) return true;
  if (refused_.insert(path).second) {
    const std::string text =
        located.place == ZTFileSystem::PathPlace::kOutside
            ? path + " leads out of the chosen folder (to " + located.resolved + "); it is not read."
            : path + " cannot be followed (" + ZTFileSystem::ContainedFolder::Reason(located) + "); it is not read.";
    ZT_DIAGNOSTIC_ERROR("%s WARNING: %s\n", text.c_str());
    if (scanLogger_) scanLogger_->Log(L"[Warning] " + UTF8ToWString(text), false, true);
  }
  return false;
}

std::wstring AppleMailFolderLayoutStore::AccountFolderName(const std::string& path) const {
  const auto found = accountNames_.find(path);
  return found == accountNames_.end() ? std::wstring() : found->second;
}

void AppleMailFolderLayoutStore::ReadAccountNames(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  accountNames_.clear();
  soleVersionFolder_.clear();
  std::map<int32_t, std::string> versionFolders;
  std::error_code error;
  for (fs::directory_iterator listing(GetSourcePath(), error), end; !error && listing != end;
       listing.increment(error)) {
    std::error_code kindError;
    const std::optional<int32_t> version = VersionOfFolder(listing->path().filename().string());
    if (version && listing->is_directory(kindError)) versionFolders[*version] = listing->path().string();
  }
  if (versionFolders.size() == 1) soleVersionFolder_ = versionFolders.begin()->second;
  if (versionFolders.count(2) != 0) {
    const std::string accounts = JoinPath(JoinPath(versionFolders.at(2), kMailDataFolder), kAccountsPlist);
    if (PathExists(accounts) && AcceptPath(accounts)) {
      for (const PlistAccount& account : ReadAccountsPlist(accounts)) {
        if (account.folderName.empty()) continue;
        const char* fallback = account.type == kLocalAccount ? "On My Mac"
                               : account.type == kRSSAccount ? "RSS Feeds"
                                                             : nullptr;
        const std::string shown = account.ShownName(fallback);
        if (!shown.empty()) accountNames_[JoinPath(versionFolders.at(2), account.folderName)] = UTF8ToWString(shown);
      }
    }
  }
  if (versionFolders.empty() || versionFolders.rbegin()->first < 3) return;
  int accountsVersion = 0;
  std::string accountsPath;
  if (AppleMailStoreHelper::DetermineAccountsInfo(ParentPathOf(GetSourcePath()), accountsVersion, accountsPath) != 0) {
    return;
  }
  std::string problem;
  const auto names = ReadAccountsDatabase(
      accountsPath, [this, cancelable] { return StopRequested() || (cancelable && cancelable->IsCancelled()); },
      problem);
  if (!names) {
    const std::string text = "The accounts database " + accountsPath + " cannot be read (" + problem +
                             "); the account folders are shown under their folder names.";
    ZT_DIAGNOSTIC_ERROR("%s WARNING: %s\n", text.c_str());
    if (scanLogger_) scanLogger_->Log(L"[Warning] " + UTF8ToWString(text), false, true);
    return;
  }
  for (const auto& [version, folder] : versionFolders) {
    if (version < 3) continue;
    for (const auto& [identifier, name] : *names) accountNames_[JoinPath(folder, identifier)] = name;
  }
}

}  // namespace ZentrelMIMEEngineCommon
