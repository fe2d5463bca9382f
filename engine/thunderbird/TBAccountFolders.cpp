// The account folders of a profile, one per account of the preferences whose folder lies in the
// profile, and the chains of folders from an account down to a folder of the folder cache.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"
#include "engine/thunderbird/TBProfiles.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

using tb_detail::Attribute;
using tb_detail::Exists;
using tb_detail::HasProfileMarker;
using tb_detail::IsGroup;
using tb_detail::Normalized;
using tb_detail::ParentOf;
using tb_detail::PathElementCount;
using tb_detail::WithoutSummaryExtension;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

using Server = std::map<std::string, std::string>;

// Where the preferences put an account's folder; each path empty when they do not tell.
struct AccountPlaces {
  // The recorded absolute folder, normalised.
  std::string accountPath;
  // The folder relative to the profile as written after the "[ProfD]" marker, and that folder in
  // the profile.
  std::string relativeTail;
  std::string relativePath;
};

AccountPlaces PlacesOf(const Server& server, const std::string& profile) {
  AccountPlaces places;
  if (const std::string* directory = Attribute(server, fmt::kAttrDirectory)) {
    if (ConvertTBPersistentPath(*directory, places.accountPath) == kOperationSucceeded) {
      places.accountPath = Normalized(places.accountPath);
    } else {
      places.accountPath.clear();
    }
  }
  // The folder relative to the profile; "[ProfD]" is the marker of the profile folder.
  if (const std::string* relative = Attribute(server, fmt::kAttrDirectoryRel)) {
    places.relativeTail = HasProfileMarker(*relative) ? relative->substr(fmt::kProfileDirMarkerLength) : *relative;
    if (!places.relativeTail.empty()) {
      places.relativePath = Normalized((fs::path(profile) / places.relativeTail).string());
    }
  }
  return places;
}

// Says that the preferences tell no folder of the account `id`, with the server's attributes.
void LogAccountWithoutFolder(const std::string& id, const Server& server,
                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  std::string listing;
  for (const auto& [name, value] : server) {
    if (!listing.empty()) listing += "\n\t";
    listing += name + ": '" + value + "'";
  }
  ZT_DIAGNOSTIC_ERROR("%s ERROR: Unable to determine path for the following account:\n\t%s\n", listing.c_str());
  if (logger) {
    logger->Log(L"[Warning] The folder of the account \"" + UTF8ToWString(id) +
                    L"\" cannot be found in the profile; the account is left out.",
                false, true);
  }
}

uint32_t AccountKindOf(const Server& server) {
  uint32_t kind = kTBFolderLocal;
  if (const std::string* type = Attribute(server, fmt::kAttrType)) {
    if (EqualsNoCase(std::string_view(*type), std::string_view(fmt::kTypeImap))) kind = kTBFolderImap;
    if (EqualsNoCase(std::string_view(*type), std::string_view(fmt::kTypePop))) kind = kTBFolderPop;
  }
  return kind;
}

}  // namespace

void TBAssetStore::CreateAccountFolders(const Preferences& preferences, const boost::shared_ptr<TBMorkFolder>& root,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger, AccountMap& accounts) {
  relativeAccounts_.clear();
  const std::string profile = GetSourcePath();
  const ZTFileSystem::ContainedFolder contained(profile);
  for (const auto& [id, server] : preferences.servers) {
    if (IsGroup(server)) continue;
    AccountPlaces places = PlacesOf(server, profile);
    const std::string& accountPath = places.accountPath;
    const std::string& relativePath = places.relativePath;
    if (accountPath.empty() && relativePath.empty()) {
      LogAccountWithoutFolder(id, server, logger);
      continue;
    }
    const uint32_t kind = AccountKindOf(server);
    const std::string* name = Attribute(server, fmt::kAttrName);
    // A recorded folder is taken only where it lies in the profile: one of another place (the
    // profile was copied, or the account keeps its mail elsewhere) is not read.
    const bool accountHere = !accountPath.empty() && Exists(accountPath) && contained.Holds(accountPath);
    const bool relativeHere = !relativePath.empty() && contained.Holds(relativePath);
    const std::string folderPath = accountHere ? accountPath : relativeHere ? relativePath : std::string();
    if (folderPath.empty()) {
      const std::string& named = accountPath.empty() ? relativePath : accountPath;
      if (logger) {
        logger->Log(L"[Warning] The folder of the account \"" + UTF8ToWString(id) + L"\" (" + UTF8ToWString(named) +
                        L") is not in the profile folder; the account is left out.",
                    true, true);
      }
      continue;
    }
    const boost::shared_ptr<TBMorkFolder> folder =
        MakeFolder(folderPath, name ? UTF8ToWString(*name) : std::wstring(), root, kind);
    root->AddSubFolder(folder);

    if (accountHere) accounts[accountPath] = folder;
    if (relativeHere &&
        !EqualsNoCase(std::wstring_view(UTF8ToWString(relativePath)), std::wstring_view(UTF8ToWString(accountPath)))) {
      accounts[relativePath] = folder;
    }
    if (!accountHere && !relativeHere) accounts[folderPath] = folder;
    std::string& relativeTail = places.relativeTail;
    if (relativeTail.empty() && !accountPath.empty()) {
      const std::wstring wide = UTF8ToWString(accountPath);
      if (StartsWithNoCase(std::wstring_view(wide), std::wstring_view(profilePrefix_))) {
        relativeTail = WStringToUTF8(wide.substr(profilePrefix_.size()));
      }
    }
    if (!relativeTail.empty()) relativeAccounts_[Normalized(relativeTail)] = folder;
  }
}

boost::shared_ptr<TBMorkFolder> TBAssetStore::CreateFolderChain(const boost::shared_ptr<TBMorkFolder>& account,
                                                                const std::string& summaryPath,
                                                                const std::string& accountPath) {
  // The summaries from this one up to the account's own subfolders, deepest first; a path that
  // does not lie strictly below the account (one of "/" or with ".." climbing out) belongs to the
  // account itself. Climbed in a loop: the depth is the path's, which the profile sets.
  const size_t accountDepth = PathElementCount(accountPath);
  const std::wstring accountWide = UTF8ToWString(accountPath);
  const std::wstring accountSubfolders = accountWide + L".sbd";
  std::vector<std::string> chain;
  std::string normal = Normalized(summaryPath);
  while (PathLeadsWithNoCase(normal, accountPath) && PathElementCount(normal) > accountDepth) {
    const std::string parentDirectory = ParentOf(normal);
    chain.push_back(std::move(normal));
    const std::wstring parentWide = UTF8ToWString(parentDirectory);
    if (parentDirectory.empty() || EqualsNoCase(std::wstring_view(parentWide), std::wstring_view(accountWide)) ||
        EqualsNoCase(std::wstring_view(parentWide), std::wstring_view(accountSubfolders))) {
      break;
    }
    // The folder of a subfolder directory "X.sbd" is X, whose summary is "X.msf".
    fs::path parentSummary(parentDirectory);
    if (parentSummary.extension() == fmt::kSubfolderExtension) {
      parentSummary.replace_extension(fmt::kSummaryExtension);
    } else {
      parentSummary += fmt::kSummaryExtension;
    }
    normal = Normalized(parentSummary.string());
  }

  boost::shared_ptr<TBMorkFolder> folder = account;
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    std::wstring name = UTF8ToWString(folderPathMap_[*level]);
    if (name.empty()) name = UTF8ToWString(fs::path(*level).stem().string());
    if (const auto existing = boost::dynamic_pointer_cast<TBMorkFolder>(folder->GetSubFolder(name))) {
      folder = existing;
      continue;
    }
    const boost::shared_ptr<TBMorkFolder> made =
        MakeFolder(WithoutSummaryExtension(*level), name, folder, account->FolderKind());
    folder->AddSubFolder(made);
    folder = made;
  }
  return folder;
}

}  // namespace ZentrelMIMEEngineCommon
