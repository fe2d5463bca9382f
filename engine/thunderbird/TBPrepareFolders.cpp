// The folder tree of a Thunderbird or Postbox profile: preferences and accounts, the folder list of
// the folder cache, and the scan of the profile's mail folders on disk.
#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_types.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTFileData.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "engine/mime/SourceFiles.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBProfiles.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"
#include "mork/MorkTables.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

using ZentrelStringUtilities::DecodeModifiedUTF7;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

struct TBAssetStore::Preferences {
  // Server id to attribute name to value, both in byte order (server10 sorts before server2).
  std::map<std::string, std::map<std::string, std::string>> servers;
  std::string rootPath;
  std::string rootRelative;
};

namespace {

bool Exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::exists(fs::path(path), error);
}

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(fs::path(path), error);
}

// The lexical normal form without a trailing separator ("/a/./b/../c/" is "/a/c").
std::string Normalized(const std::string& path) {
  if (path.empty()) return path;
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string Join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

const std::regex& PrefLinePattern() {
  static const std::regex pattern(fmt::kPrefLinePattern, std::regex::ECMAScript);
  return pattern;
}

bool IsPrefSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value as the preference means it: trimmed, and without the quotes of a quoted value (escapes
// inside are not decoded).
std::string PrefValue(const std::string& raw) {
  size_t end = raw.size();
  while (end > 0 && IsPrefSpace(static_cast<unsigned char>(raw[end - 1]))) --end;
  size_t start = 0;
  while (start < end && IsPrefSpace(static_cast<unsigned char>(raw[start]))) ++start;
  std::string value = raw.substr(start, end - start);
  if (!value.empty() && value.front() == '"') {
    // A lone quote stands for nothing.
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
  }
  return value;
}

const std::string* Attribute(const std::map<std::string, std::string>& server, const char* name) {
  const auto it = server.find(name);
  return it == server.end() ? nullptr : &it->second;
}

std::wstring StripProfileMarker(const std::string& value) {
  const std::wstring wide = UTF8ToWString(value);
  return wide.substr(std::min(wide.size(), fmt::kProfileDirMarkerLength));
}

bool HasProfileMarker(const std::string& value) {
  return StartsWithNoCase(std::string_view(value), std::string_view(fmt::kProfileDirMarker));
}

uint32_t UnsignedOrZero(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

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

std::string WithoutSummaryExtension(const std::string& summaryPath) {
  const fs::path path(summaryPath);
  return path.extension() == fmt::kSummaryExtension ? fs::path(path).replace_extension().string() : summaryPath;
}

// The elements of a path written with "/" or, on a Windows machine, "\".
std::vector<std::wstring> PathElements(const std::string& path) {
  std::wstring wide = UTF8ToWString(path);
  std::replace(wide.begin(), wide.end(), L'\\', L'/');
  std::vector<std::wstring> elements;
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = wide.find(L'/', start);
    if (end == std::wstring::npos) end = wide.size();
    if (end > start) elements.push_back(wide.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

}  // namespace

boost::shared_ptr<TBMorkFolder> TBAssetStore::MakeFolder(const std::string& mailPath, const std::wstring& name,
                                                         const boost::shared_ptr<TBMorkFolder>& parent, uint32_t kind) {
  const boost::shared_ptr<TBMorkFolder> folder =
      boost::make_shared<TBMorkFolder>(mailPath, name, boost::weak_ptr<IAssetStore>(shared_from_this()),
                                       boost::weak_ptr<IAssetFolder>(parent), GetStateDatabase(), kind);
  if (parent) folder->UpdateUnitCount();
  return folder;
}

OperationResultCode TBAssetStore::PrepareFolders(const std::set<std::string>&,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  boost::unique_lock<boost::recursive_timed_mutex> guard(StateLock());
  try {
    const boost::shared_ptr<TBMorkFolder> root = MakeFolder("", L"Store Root", nullptr, kTBFolderRoot);
    const std::string profile = GetSourcePath();
    const std::string jsonPath = Join(profile, fmt::kFolderCacheJsonName);
    const std::string morkPath = Join(profile, fmt::kFolderCacheMorkName);
    const std::string prefsPath = Join(profile, fmt::kPrefsFileName);
    if (!Exists(prefsPath) || (!Exists(morkPath) && !Exists(jsonPath))) {
      return BuildFallbackTree(root, presenter, cancelable);
    }

    Preferences preferences;
    {
      int mode = 0;
      ZTLineReader reader(ZTDataLock<ZTDataStreamIn>(OpenFileDataStream(prefsPath, mode)));
      std::smatch match;
      for (bool more = true; more;) {
        std::string line;
        more = reader.ReadLine(line);
        if (!std::regex_match(line, match, PrefLinePattern())) continue;
        const std::string key = match[1];
        const std::string value = PrefValue(match[2]);
        if (StartsWithNoCase(std::string_view(key), std::string_view(fmt::kPrefServerPrefix))) {
          const std::string rest = key.substr(fmt::kPrefServerIdStart);
          const size_t dot = rest.find('.');
          if (dot != std::string::npos) preferences.servers[rest.substr(0, dot)][rest.substr(dot + 1)] = value;
        } else if (EqualsNoCase(std::string_view(key), std::string_view(fmt::kPrefRoot))) {
          preferences.rootPath.clear();
          if (ConvertTBPersistentPath(value, preferences.rootPath) != kOperationSucceeded) preferences.rootPath.clear();
        } else if (EqualsNoCase(std::string_view(key), std::string_view(fmt::kPrefRootRelative))) {
          if (HasProfileMarker(value)) preferences.rootRelative = value;
        }
      }
    }

    DetermineProfilePrefix(preferences);
    if (profilePrefix_.empty()) return kOperationFailed;

    std::vector<TBFolderCacheEntry> entries;
    if (!ReadFolderCache(jsonPath, morkPath, entries, logger)) {
      if (!allowFolderScan_) return kOperationFailed;
      return BuildFallbackTree(root, presenter, cancelable);
    }

    AccountMap accounts;
    CreateAccountFolders(preferences, root, logger, accounts);
    const bool sameProfile = EqualsNoCase(std::wstring_view(profilePrefix_), std::wstring_view(UTF8ToWString(profile)));
    BuildFolderList(entries, accounts, sameProfile, cancelable, logger);
    SetRootFolder(root);
    return kOperationSucceeded;
  } catch (...) {
    // A file that cannot be read, a failed allocation: the profile cannot be presented.
    return kOperationFailed;
  }
}

OperationResultCode TBAssetStore::BuildFallbackTree(
    const boost::shared_ptr<TBMorkFolder>& root, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (!allowFolderScan_) return kOperationFailed;
  // A folder with neither mail folder holds nothing of a profile.
  if (!IsDirectory(Join(GetSourcePath(), fmt::kImapMailFolder)) &&
      !IsDirectory(Join(GetSourcePath(), fmt::kLocalMailFolder))) {
    return kOperationFailed;
  }
  for (const auto& [name, kind] :
       {std::pair{fmt::kImapMailFolder, kTBFolderImap}, std::pair{fmt::kLocalMailFolder, kTBFolderLocal}}) {
    const std::string path = Join(GetSourcePath(), name);
    const boost::shared_ptr<TBMorkFolder> top = MakeFolder(path, L"", root, kind);
    ScanMsfFolder(path, top, presenter, cancelable, kind);
    root->AddSubFolder(top);
  }
  SetRootFolder(root);
  return kOperationSucceeded;
}

void TBAssetStore::DetermineProfilePrefix(const Preferences& preferences) {
  std::wstring prefix;
  if (!preferences.rootPath.empty() && !preferences.rootRelative.empty()) {
    const std::wstring root = UTF8ToWString(preferences.rootPath);
    const std::wstring tail = StripProfileMarker(preferences.rootRelative);
    if (EndsWithNoCase(std::wstring_view(root), std::wstring_view(tail)))
      prefix = root.substr(0, root.size() - tail.size());
  }
  if (prefix.empty() && profilePrefix_.empty()) {
    for (const auto& [id, server] : preferences.servers) {
      const std::string* directory = Attribute(server, fmt::kAttrDirectory);
      const std::string* relative = Attribute(server, fmt::kAttrDirectoryRel);
      if (!directory || !relative || !HasProfileMarker(*relative)) continue;
      const std::wstring written = UTF8ToWString(*directory);
      const std::wstring tail = StripProfileMarker(*relative);
      if (EndsWithNoCase(std::wstring_view(written), std::wstring_view(tail))) {
        prefix = written.substr(0, written.size() - tail.size());
        break;
      }
    }
  }
  if (!prefix.empty()) profilePrefix_ = prefix;
  // Preference values keep the doubled backslashes of their written form.
  if (profilePrefix_.find(L"\\\\") != std::wstring::npos) {
    std::wstring single;
    for (size_t i = 0; i < profilePrefix_.size(); ++i) {
      single += profilePrefix_[i];
      if (profilePrefix_[i] == L'\\' && i + 1 < profilePrefix_.size() && profilePrefix_[i + 1] == L'\\') ++i;
    }
    profilePrefix_ = single;
  }
}

void TBAssetStore::CreateAccountFolders(const Preferences& preferences, const boost::shared_ptr<TBMorkFolder>& root,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger, AccountMap& accounts) {
  relativeAccounts_.clear();
  const std::string profile = GetSourcePath();
  for (const auto& [id, server] : preferences.servers) {
    const std::string* group = Attribute(server, fmt::kAttrGroup);
    if (group && EqualsNoCase(std::string_view(*group), std::string_view("true"))) continue;

    std::string accountPath;
    if (const std::string* directory = Attribute(server, fmt::kAttrDirectory)) {
      if (ConvertTBPersistentPath(*directory, accountPath) == kOperationSucceeded) {
        accountPath = Normalized(accountPath);
      } else {
        accountPath.clear();
      }
    }
    // The folder relative to the profile; "[ProfD]" is the marker of the profile folder.
    std::string relativeTail;
    std::string relativePath;
    if (const std::string* relative = Attribute(server, fmt::kAttrDirectoryRel)) {
      relativeTail = HasProfileMarker(*relative) ? relative->substr(fmt::kProfileDirMarkerLength) : *relative;
      if (!relativeTail.empty()) relativePath = Normalized((fs::path(profile) / relativeTail).string());
    }
    if (accountPath.empty() && relativePath.empty()) {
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
      continue;
    }

    uint32_t kind = kTBFolderLocal;
    if (const std::string* type = Attribute(server, fmt::kAttrType)) {
      if (EqualsNoCase(std::string_view(*type), std::string_view(fmt::kTypeImap))) kind = kTBFolderImap;
      if (EqualsNoCase(std::string_view(*type), std::string_view(fmt::kTypePop))) kind = kTBFolderPop;
    }
    const std::string* name = Attribute(server, fmt::kAttrName);
    const std::string folderPath = !accountPath.empty() && Exists(accountPath) ? accountPath : relativePath;
    if (folderPath.empty()) {
      // Its recorded folder is elsewhere and it names none in the profile: nothing of it is here.
      if (logger) {
        logger->Log(L"[Warning] The folder of the account \"" + UTF8ToWString(id) + L"\" (" +
                        UTF8ToWString(accountPath) + L") is not in the profile; the account is left out.",
                    false, true);
      }
      continue;
    }
    const boost::shared_ptr<TBMorkFolder> folder =
        MakeFolder(folderPath, name ? UTF8ToWString(*name) : std::wstring(), root, kind);
    root->AddSubFolder(folder);

    if (!accountPath.empty()) accounts[accountPath] = folder;
    if (!relativePath.empty() &&
        !EqualsNoCase(std::wstring_view(UTF8ToWString(relativePath)), std::wstring_view(UTF8ToWString(accountPath)))) {
      accounts[relativePath] = folder;
    }
    if (relativeTail.empty() && !accountPath.empty()) {
      const std::wstring wide = UTF8ToWString(accountPath);
      if (StartsWithNoCase(std::wstring_view(wide), std::wstring_view(profilePrefix_))) {
        relativeTail = WStringToUTF8(wide.substr(profilePrefix_.size()));
      }
    }
    if (!relativeTail.empty()) relativeAccounts_[Normalized(relativeTail)] = folder;
  }
}

std::string TBAssetStore::RemapProfilePath(const std::string& path) const {
  const std::wstring wide = UTF8ToWString(path);
  if (profilePrefix_.empty() || !StartsWithNoCase(std::wstring_view(wide), std::wstring_view(profilePrefix_))) {
    return path;
  }
  std::string rest = WStringToUTF8(wide.substr(profilePrefix_.size()));
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(rest.begin());
  // A profile recorded on Windows names its folders with backslashes.
  if (path.find('/') == std::string::npos) std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string profile = GetSourcePath();
  while (profile.size() > 1 && profile.back() == '/') profile.pop_back();
  return rest.empty() ? profile : profile + "/" + rest;
}

bool TBAssetStore::ReadFolderCache(const std::string& jsonPath, const std::string& morkPath,
                                   std::vector<TBFolderCacheEntry>& entries,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const bool json = Exists(jsonPath);
  const std::string& path = json ? jsonPath : morkPath;
  try {
    if (json) {
      boost::property_tree::ptree tree;
      std::ifstream in(jsonPath, std::ios::binary);
      if (!in) throw std::runtime_error("the file cannot be opened");
      boost::property_tree::read_json(in, tree);
      for (const auto& [key, member] : tree) {
        TBFolderCacheEntry entry;
        entry.key = key;
        entry.folderName = member.get<std::string>(fmt::kJsonFolderName, "");
        entry.onlineName = member.get<std::string>(fmt::kJsonOnlineName, "");
        entry.hierDelim = static_cast<char>(UnsignedOrZero(member.get<std::string>(fmt::kJsonHierDelim, "")) & 0xFF);
        entry.flags = UnsignedOrZero(member.get<std::string>(fmt::kJsonFlags, ""));
        entries.push_back(std::move(entry));
      }
    } else {
      const TBMork::MorkDB db(morkPath);
      TBMork::FolderTable table(db);
      if (table.HasTable()) {
        for (const auto& row : table.GetRows()) {
          entries.push_back(
              {row->GetKey(), row->GetFolderName(), row->GetOnlineName(), row->GetHierDelim(), row->GetFlags()});
        }
      }
    }
    return true;
  } catch (const std::exception& error) {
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

std::string TBAssetStore::SummaryPathOf(const TBFolderCacheEntry& entry, bool sameProfile) const {
  std::string converted;
  if (ConvertTBPersistentPath(entry.key, converted) != kOperationSucceeded) return {};
  return Normalized(sameProfile ? converted : RemapProfilePath(converted));
}

bool TBAssetStore::MatchAccountByRelativePath(const std::string& summaryPath, const AccountMap&,
                                              boost::shared_ptr<TBMorkFolder>& account, std::string& moved) const {
  const std::vector<std::wstring> elements = PathElements(summaryPath);
  // The latest place in the path where an account's relative folder stands wins: the part before
  // it is where the profile was.
  size_t bestEnd = 0;
  for (const auto& [relative, folder] : relativeAccounts_) {
    const std::vector<std::wstring> lead = PathElements(relative);
    if (lead.empty() || lead.size() > elements.size()) continue;
    for (size_t start = elements.size() - lead.size() + 1; start-- > 0;) {
      bool equal = true;
      for (size_t i = 0; i < lead.size() && equal; ++i) {
        equal = EqualsNoCase(std::wstring_view(elements[start + i]), std::wstring_view(lead[i]));
      }
      if (equal) {
        if (start + lead.size() > bestEnd) {
          bestEnd = start + lead.size();
          account = folder;
        }
        break;
      }
    }
  }
  if (!account || bestEnd >= elements.size()) return false;
  std::wstring rest;
  for (size_t i = bestEnd; i < elements.size(); ++i) rest += L"/" + elements[i];
  moved = account->MailPath() + WStringToUTF8(rest);
  return true;
}

void TBAssetStore::BuildFolderList(const std::vector<TBFolderCacheEntry>& entries, const AccountMap& accounts,
                                   bool sameProfile, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  folderPathMap_.clear();
  struct Placed {
    std::string summaryPath;
    boost::shared_ptr<TBMorkFolder> account;
    std::string accountPath;
  };
  std::vector<Placed> placed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Placed& place = placed[i];
    place.summaryPath = SummaryPathOf(entries[i], sameProfile);
    if (place.summaryPath.empty()) {
      if (logger) {
        logger->Log(L"[Warning] A folder of the folder list has a path that cannot be read: \"" +
                        UTF8ToWString(entries[i].key) + L"\"; it is left out.",
                    false, true);
      }
      continue;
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
  }

  // First pass: the display names of the folders that stand on disk or carry flags.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = DisplayNameOf(entries[i]);
    const std::string& summaryPath = placed[i].summaryPath;
    if (name.empty() || summaryPath.empty()) continue;
    const std::string mailPath = WithoutSummaryExtension(summaryPath);
    const std::string subfolders = mailPath == summaryPath ? summaryPath : mailPath + fmt::kSubfolderExtension;
    if (Exists(mailPath) || Exists(subfolders) || entries[i].flags != 0) folderPathMap_[summaryPath] = name;
  }

  // Second pass: one folder per entry whose summary stands on disk.
  for (size_t i = 0; i < entries.size(); ++i) {
    Placed place = placed[i];
    if (place.summaryPath.empty() || folderPathMap_.find(place.summaryPath) == folderPathMap_.end()) continue;
    if (!place.account) {
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s TBAssetStore::PrepareFolders - Unable to determine account for folder '%s'\n",
                    place.summaryPath.c_str());
      continue;
    }
    const uint32_t flags = entries[i].flags;
    if ((flags & fmt::kFolderLeftOutMask) == fmt::kFolderLeftOut) continue;
    // An account matched under its second path: the folder is looked for below the account's own.
    const std::string& accountMail = place.account->MailPath();
    if (fs::path(accountMail) != fs::path(place.accountPath) && !Exists(place.summaryPath)) {
      const std::wstring wide = UTF8ToWString(place.summaryPath);
      const std::wstring rest = wide.substr(std::min(wide.size(), UTF8ToWString(place.accountPath).size()));
      place.summaryPath = accountMail + WStringToUTF8(rest);
      place.accountPath = accountMail;
    }
    if (!Exists(place.summaryPath) || EqualsNoCase(std::wstring_view(UTF8ToWString(place.summaryPath)),
                                                   std::wstring_view(UTF8ToWString(place.accountPath)))) {
      continue;
    }
    const boost::shared_ptr<TBMorkFolder> folder =
        CreateFolderChain(place.account, place.summaryPath, place.accountPath);
    if (folder != place.account) folder->SetFolderFlags(SpecialFolderCode(flags), cancelable, logger);
  }
}

boost::shared_ptr<TBMorkFolder> TBAssetStore::CreateFolderChain(const boost::shared_ptr<TBMorkFolder>& account,
                                                                const std::string& summaryPath,
                                                                const std::string& accountPath) {
  // A path that does not lie strictly below the account (one of "/" or with ".." climbing out)
  // belongs to the account itself.
  const std::string normal = Normalized(summaryPath);
  if (!PathLeadsWithNoCase(normal, accountPath) || PathElements(normal).size() <= PathElements(accountPath).size()) {
    return account;
  }
  const std::string parentDirectory = fs::path(normal).parent_path().string();
  const std::wstring parentWide = UTF8ToWString(parentDirectory);
  const std::wstring accountWide = UTF8ToWString(accountPath);
  boost::shared_ptr<TBMorkFolder> parent;
  if (parentDirectory.empty() || EqualsNoCase(std::wstring_view(parentWide), std::wstring_view(accountWide)) ||
      EqualsNoCase(std::wstring_view(parentWide), std::wstring_view(accountWide + L".sbd"))) {
    parent = account;
  } else {
    // The folder of a subfolder directory "X.sbd" is X, whose summary is "X.msf".
    fs::path parentSummary(parentDirectory);
    if (parentSummary.extension() == fmt::kSubfolderExtension) {
      parentSummary.replace_extension(fmt::kSummaryExtension);
    } else {
      parentSummary += fmt::kSummaryExtension;
    }
    parent = CreateFolderChain(account, parentSummary.string(), accountPath);
  }

  std::wstring name = UTF8ToWString(folderPathMap_[normal]);
  if (name.empty()) name = UTF8ToWString(fs::path(normal).stem().string());
  if (const auto existing = boost::dynamic_pointer_cast<TBMorkFolder>(parent->GetSubFolder(name))) return existing;
  const boost::shared_ptr<TBMorkFolder> folder =
      MakeFolder(WithoutSummaryExtension(normal), name, parent, account->FolderKind());
  parent->AddSubFolder(folder);
  return folder;
}

bool TBAssetStore::ScanMsfFolder(const std::string& directory, const boost::shared_ptr<TBMorkFolder>& parent,
                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind) {
  VisitedDirectories visited;
  if (!visited.Enter(directory)) return false;
  return ScanDirectory(directory, parent, presenter, cancelable, kind, visited);
}

bool TBAssetStore::ScanDirectory(const std::string& directory, const boost::shared_ptr<TBMorkFolder>& parent,
                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind,
                                 VisitedDirectories& visited) {
  if (presenter) presenter->PostMessage(UTF8ToWString(directory));
  bool found = false;
  try {
    std::vector<fs::path> listing;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) listing.push_back(entry.path());
    std::sort(listing.begin(), listing.end());
    for (const fs::path& entryPath : listing) {
      if (cancelable && cancelable->IsCancelled()) return found;
      const std::string fileName = entryPath.filename().string();
      if (fileName.empty() || fileName.front() == '.') continue;
      const std::string path = entryPath.string();
      const bool isDirectory = IsDirectory(path);
      const std::string extension = entryPath.extension().string();
      const bool namesFolder = (isDirectory && EndsWithNoCase(std::wstring_view(UTF8ToWString(fileName)), L".sbd")) ||
                               (!isDirectory && extension == fmt::kSummaryExtension);
      const std::string folderName = namesFolder ? entryPath.stem().string() : fileName;
      const std::wstring wideName = UTF8ToWString(folderName);

      boost::shared_ptr<TBMorkFolder> folder =
          boost::dynamic_pointer_cast<TBMorkFolder>(parent->GetSubFolder(wideName));
      bool created = false;
      bool keep = false;
      if (!folder) {
        folder = MakeFolder(Join(directory, folderName), wideName, parent, kind);
        created = true;
        keep = Exists(folder->SummaryPath());
      }
      bool descended = false;
      if (isDirectory && (extension == fmt::kSubfolderExtension || !IsDirectory(Join(path, fmt::kMaildirMessages)))) {
        descended = true;
        keep = visited.Enter(path) && ScanDirectory(path, folder, presenter, cancelable, kind, visited);
      }
      if (!descended && extension != fmt::kSummaryExtension) {
        bool subfoldersKept = false;
        const std::string subfolders = path + fmt::kSubfolderExtension;
        if (IsDirectory(subfolders) && visited.Enter(subfolders)) {
          subfoldersKept = ScanDirectory(subfolders, folder, presenter, cancelable, kind, visited);
        }
        // A maildir folder, an mbox file, or the folder its kept subfolders need.
        keep = isDirectory || IsMboxFile(path) || subfoldersKept;
      }
      if (keep) {
        found = true;
        if (created) parent->AddSubFolder(folder);
      }
    }
  } catch (const std::exception&) {
    // A folder that cannot be listed, or one that went away meanwhile: what was found stands.
  }
  return found;
}

}  // namespace ZentrelMIMEEngineCommon
