// The folder list of a profile: its folder cache ("folderCache.json", else the Mork file
// "panacea.dat") read through the profile's folder check, and each of its folders matched with an
// account and made where it stands on disk in the profile.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBFolderCache.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"
#include "mork/MorkTables.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

using tb_detail::Exists;
using tb_detail::WithoutSummaryExtension;
using ZentrelStringUtilities::DecodeModifiedUTF7;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

uint16_t SpecialFolderCode(uint32_t flags) {
  for (const fmt::SpecialFolderFlag& special : fmt::kSpecialFolderFlags) {
    if (flags & special.flag) return special.code;
  }
  return 0;
}

// The name of an entry: the decoded online name, else the folder name; its last piece at the
// hierarchy delimiter.
std::string DisplayNameOf(const TBFolderCacheEntry& entry) {
  std::string name = WStringToUTF8(DecodeModifiedUTF7(entry.onlineName));
  if (name.empty()) name = entry.folderName;
  if (name.empty() || entry.hierDelim == 0) return name;
  const size_t last = name.rfind(entry.hierDelim);
  return last == std::string::npos ? name : name.substr(last + 1);
}

}  // namespace

bool TBAssetStore::ReadFolderCache(const std::string& jsonPath, const std::string& morkPath,
                                   std::vector<TBFolderCacheEntry>& entries,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const bool json = Exists(jsonPath);
  const std::string& path = json ? jsonPath : morkPath;
  try {
    // Read only through the profile's folder check: a regular file below it, never waiting.
    const ZTFileSystem::OpenDescriptor opened(chosenFolder_.OpenFileInside(path));
    if (opened.fd < 0) throw std::runtime_error(ZTFileSystem::RefusalText(errno));
    if (json) {
      std::string text;
      char block[64 * 1024];
      for (;;) {
        const ssize_t got = ::read(opened.fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("the file cannot be read");
        if (got == 0) break;
        text.append(block, static_cast<size_t>(got));
      }
      ParseFolderCacheJson(text, entries);
    } else {
      const TBMork::MorkDB db = TBMork::MorkDB::FromDescriptor(opened.fd, morkPath);
      TBMork::FolderTable table(db);
      if (table.HasTable()) {
        for (const auto& row : table.GetRows()) {
          entries.push_back(
              {row->GetKey(), row->GetFolderName(), row->GetOnlineName(), row->GetHierDelim(), row->GetFlags()});
        }
      }
    }
    return true;
  } catch (const std::runtime_error& error) {
    if (json) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::PrepareFolders - Unreadable folder cache '%s' : %s\n", path.c_str(),
                          error.what());
    } else {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::PrepareFolders - Unhandled exception on MorkDB '%s' : %s\n",
                          path.c_str(), error.what());
    }
    if (logger) {
      logger->Log(L"[Warning] The folder list " + UTF8ToWString(path) + L" cannot be read (" +
                      UTF8ToWString(error.what()) + L"); the profile's mail folders are found on disk instead.",
                  false, true);
    }
    entries.clear();
    return false;
  }
}

// Where a folder of the folder list lies in the profile, and the account it belongs to.
struct TBAssetStore::ListedPlace {
  std::string summaryPath;
  boost::shared_ptr<TBMorkFolder> account;
  std::string accountPath;
};

TBAssetStore::ListedPlace TBAssetStore::PlaceListedFolder(
    const TBFolderCacheEntry& entry, const AccountMap& accounts, bool sameProfile,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const {
  ListedPlace place;
  place.summaryPath = SummaryPathOf(entry, sameProfile);
  if (place.summaryPath.empty()) {
    if (logger) {
      logger->Log(L"[Warning] A folder of the folder list has a path that cannot be read: \"" +
                      UTF8ToWString(entry.key) + L"\"; it is left out.",
                  false, true);
    }
    return place;
  }
  for (const auto& [path, folder] : accounts) {
    if (PathLeadsWithNoCase(place.summaryPath, path)) {
      place.account = folder;
      place.accountPath = path;
      break;
    }
  }
  std::string moved;
  if (!place.account && MatchAccountByRelativePath(place.summaryPath, accounts, place.account, moved)) {
    place.summaryPath = moved;
    place.accountPath = place.account->MailPath();
  }
  return place;
}

void TBAssetStore::BuildFolderList(const std::vector<TBFolderCacheEntry>& entries, const AccountMap& accounts,
                                   bool sameProfile, ScanContext& context,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  folderPathMap_.clear();
  std::vector<ListedPlace> placed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) placed[i] = PlaceListedFolder(entries[i], accounts, sameProfile, logger);

  // First pass: the display names of the folders that stand on disk or carry flags.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = DisplayNameOf(entries[i]);
    const std::string& summaryPath = placed[i].summaryPath;
    if (name.empty() || summaryPath.empty()) continue;
    const std::string mailPath = WithoutSummaryExtension(summaryPath);
    const std::string subfolders = mailPath == summaryPath ? summaryPath : mailPath + fmt::kSubfolderExtension;
    if (context.looks.Exists(mailPath) || context.looks.Exists(subfolders) || entries[i].flags != 0) {
      folderPathMap_[summaryPath] = name;
    }
  }

  // Second pass: one folder per entry whose summary, or whose mail file with mail in it, stands on
  // disk in the profile (a summary the client has not written yet, or lost, leaves the mail file
  // to be read as it is).
  for (size_t i = 0; i < entries.size(); ++i) {
    if (placed[i].summaryPath.empty() || folderPathMap_.find(placed[i].summaryPath) == folderPathMap_.end()) continue;
    MakeListedFolder(entries[i].flags, placed[i], context, cancelable, logger);
  }
}

void TBAssetStore::MakeListedFolder(uint32_t flags, ListedPlace place, ScanContext& context,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!place.account) {
    ZT_DIAGNOSTIC(kDiagnosticInfo, "%s TBAssetStore::PrepareFolders - Unable to determine account for folder '%s'\n",
                  place.summaryPath.c_str());
    return;
  }
  if ((flags & fmt::kFolderLeftOutMask) == fmt::kFolderLeftOut) {
    context.passedOver.insert(WithoutSummaryExtension(place.summaryPath));
    return;
  }
  auto standsOnDisk = [&context](const std::string& summaryPath) {
    return context.looks.Exists(summaryPath) || context.looks.IsNonEmptyFile(WithoutSummaryExtension(summaryPath));
  };
  // An account matched under its second path: the folder is looked for below the account's own.
  const std::string& accountMail = place.account->MailPath();
  // The same text is the same path, without taking either apart.
  if (accountMail != place.accountPath && fs::path(accountMail) != fs::path(place.accountPath) &&
      !standsOnDisk(place.summaryPath)) {
    const std::wstring wide = UTF8ToWString(place.summaryPath);
    const std::wstring rest = wide.substr(std::min(wide.size(), UTF8ToWString(place.accountPath).size()));
    place.summaryPath = accountMail + WStringToUTF8(rest);
    place.accountPath = accountMail;
  }
  if (!standsOnDisk(place.summaryPath) || EqualsNoCase(std::wstring_view(UTF8ToWString(place.summaryPath)),
                                                       std::wstring_view(UTF8ToWString(place.accountPath)))) {
    return;
  }
  if (!MayFollow(place.summaryPath, context) || !MayFollow(WithoutSummaryExtension(place.summaryPath), context)) {
    return;
  }
  const boost::shared_ptr<TBMorkFolder> folder = CreateFolderChain(place.account, place.summaryPath, place.accountPath);
  if (folder != place.account) folder->SetFolderFlags(SpecialFolderCode(flags), cancelable, logger);
}

}  // namespace ZentrelMIMEEngineCommon
