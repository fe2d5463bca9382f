// The folder tree of a Thunderbird or Postbox profile: preferences and accounts, the folder list of
// the folder cache, and the scan of the profile's mail folders on disk. This file holds the
// top-level flow and the reading of the preferences; the jobs it calls are named in
// TBPrepareFoldersDetail.h.
//
// Nothing outside the profile folder is read: every path taken from the profile's files or found
// on disk is resolved (symbolic links followed) and compared with the resolved profile folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/lock_types.hpp>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/Processors.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/MessageStates.h"
#include "engine/mime/SourceFiles.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBPrefsReader.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"
#include "engine/thunderbird/TBProfiles.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace tb_detail {

boost::shared_ptr<TagNames> MakeProfileTagNames() {
  auto names = boost::make_shared<TagNames>();
  names->SetFromProfile(true);
  return names;
}

bool Exists(const std::string& path) {
  struct stat status;
  return !path.empty() && ZTFileSystem::StatusOfPath(path, status) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat status;
  return ZTFileSystem::StatusOfPath(path, status) == 0 && S_ISDIR(status.st_mode);
}

bool IsNonEmptyFile(const std::string& path) {
  struct stat status;
  return ZTFileSystem::StatusOfPath(path, status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

const PathLooks::Look& PathLooks::At(const std::string& path) {
  const auto [at, added] = looks_.try_emplace(path);
  if (added) {
    struct stat status;
    at->second.error = ZTFileSystem::StatusOfPath(path, status, false);
    if (at->second.error == 0) {
      at->second.mode = status.st_mode;
      at->second.size = status.st_size;
    }
  }
  return at->second;
}

bool PathLooks::Exists(const std::string& path) {
  if (path.empty()) return false;
  // Nothing there without following the last link is nothing there following it either.
  const Look& look = At(path);
  if (look.error != 0) return false;
  return S_ISLNK(look.mode) ? tb_detail::Exists(path) : true;
}

bool PathLooks::IsNonEmptyFile(const std::string& path) {
  const Look& look = At(path);
  if (look.error != 0) return false;
  if (S_ISLNK(look.mode)) return tb_detail::IsNonEmptyFile(path);
  return S_ISREG(look.mode) && look.size > 0;
}

namespace {

// Whether `path` is already in its lexically normal form but for trailing separators: no empty,
// "." or ".." part between its separators.
bool IsPlainPath(std::string_view path) {
  size_t start = 0;
  // A path that starts with "/" is absolute: its first part is the one after that separator.
  if (path.front() == '/') start = 1;
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // An empty part before the end is two separators in a row.
    if ((part.empty() && end < path.size()) || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string Normalized(const std::string& path) {
  if (path.empty()) return path;
  std::string normal = IsPlainPath(path) ? path : fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string Join(const std::string& folder, const std::string& name) {
  // A relative name below a named folder is the folder, one separator and the name.
  if (!folder.empty() && !name.empty() && name.front() != '/') {
    std::string joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined.append(folder);
    if (folder.back() != '/') joined.push_back('/');
    return joined.append(name);
  }
  return (fs::path(folder) / name).string();
}

const std::string* Attribute(const std::map<std::string, std::string>& server, const char* name) {
  const auto it = server.find(name);
  return it == server.end() ? nullptr : &it->second;
}

bool HasProfileMarker(const std::string& value) {
  return StartsWithNoCase(std::string_view(value), std::string_view(fmt::kProfileDirMarker));
}

bool IsGroup(const std::map<std::string, std::string>& server) {
  const std::string* group = Attribute(server, fmt::kAttrGroup);
  return group && EqualsNoCase(std::string_view(*group), std::string_view("true"));
}

std::string WithoutSummaryExtension(const std::string& summaryPath) {
  // The extension as a path has it: from the last "." of the file name, one that does not begin
  // the name (".msf" is a name without extension), and none for "..".
  const size_t nameStart = summaryPath.rfind('/') + 1;
  const std::string_view name = std::string_view(summaryPath).substr(nameStart);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == ".." || name.substr(dot) != fmt::kSummaryExtension) {
    return summaryPath;
  }
  return summaryPath.substr(0, nameStart + dot);
}

}  // namespace tb_detail

using tb_detail::Exists;
using tb_detail::HasProfileMarker;
using tb_detail::IsDirectory;
using tb_detail::Join;
using tb_detail::MakeProfileTagNames;

namespace {

// Why the mail file at `path` cannot be read, as ReadErrorOf says (0 when it can), told without
// opening it: what stands there (through `looks`, links followed), and whether this process may
// read it (its effective rights: what an open would be allowed). Nothing for a folder (a maildir
// folder). A path longer than the system looks at whole is opened.
std::optional<int> MailFileReadError(const std::string& path, tb_detail::PathLooks& looks) {
  const tb_detail::PathLooks::Look& look = looks.At(path);
  mode_t mode = look.mode;
  if (look.error != 0) return look.error;
  if (S_ISLNK(mode)) {
    struct stat status;
    if (const int error = ZTFileSystem::StatusOfPath(path, status); error != 0) return error;
    mode = status.st_mode;
  }
  if (S_ISDIR(mode)) return std::nullopt;
  if (path.size() >= PATH_MAX) return ReadErrorOf(path);
  // An open is refused for the rights first, then kept only for a regular file.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return errno;
  return S_ISREG(mode) ? 0 : ZTFileSystem::kNotRegularFile;
}

// Says that the preferences `prefsPath` were refused (the errno `error` of their open): the
// profile's folders are then found on disk.
void LogPrefsRefused(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& prefsPath, int error) {
  if (!logger) return;
  logger->Log(L"[Warning] The preferences " + UTF8ToWString(prefsPath) + L" cannot be read (" +
                  UTF8ToWString(ZTFileSystem::RefusalText(error)) +
                  L"); the profile's mail folders are found on disk instead.",
              false, true);
}

}  // namespace

OperationResultCode TBAssetStore::PrepareFolders(const std::set<std::string>&,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  boost::unique_lock<boost::recursive_timed_mutex> guard(StateLock());
  std::optional<UnitCounting> counting;
  if (ZentrelCommon::UsableProcessorCount() > 1) counting.emplace();
  unitCounting_ = counting ? &*counting : nullptr;
  // Each folder of the tree records its row: all of them in one transaction, not one each, and
  // many to a statement at the end. Kept whatever the building ends in, as rows recorded one by
  // one were.
  SQLiteSavepoint folderRows(GetStateDatabase(), "TBStore.PrepareFolders", true);
  rowsLater_ = true;
  struct Forget {
    TBAssetStore& store;
    ~Forget() {
      store.unitCounting_ = nullptr;
      store.rowsLater_ = false;
      // The rows of a building cut short by a failure, as they were recorded one by one.
      try {
        store.RecordFolderRows();
      } catch (const std::exception& error) {
        // Nothing leaves a destructor: the folders keep -1, and the failure goes to the diagnostics.
        ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::PrepareFolders - %s\n", error.what());
      }
    }
  } forget{*this};
  try {
    tb_detail::PathLooks looks;
    const OperationResultCode result = BuildFolderTree(presenter, cancelable, logger, looks);
    rowsLater_ = false;
    RecordFolderRows();
    if (counting) counting->Finish();
    if (result == kOperationSucceeded) {
      NoteUnreadableMailFiles(logger, looks);
      NameRefusedSummaries(logger);
    }
    return result;
  } catch (const std::runtime_error& error) {
    // A file of the profile that cannot be read (a file-system error included): the profile
    // cannot be presented. Anything else (no memory, a fault) goes on to the caller.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::PrepareFolders - %s : %s\n", GetSourcePath().c_str(), error.what());
    if (logger) {
      logger->Log(
          L"[Error] The profile " + UTF8ToWString(GetSourcePath()) + L" cannot be read: " + UTF8ToWString(error.what()),
          true, true);
    }
    return kOperationFailed;
  }
}

void TBAssetStore::NoteUnreadableMailFiles(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           tb_detail::PathLooks& looks) {
  const boost::shared_ptr<IAssetFolder> root = GetRootFolder();
  if (!root) return;
  // The tree's depth is the profile's: walked with a list of its own, not by recursion.
  std::vector<boost::shared_ptr<IAssetFolder>> pending{root};
  while (!pending.empty()) {
    const boost::shared_ptr<IAssetFolder> at = std::move(pending.back());
    pending.pop_back();
    // The first child is taken next: the folders are named in the tree's order.
    std::vector<boost::shared_ptr<IAssetFolder>> children = at->GetSubFolders();
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(std::move(*child));
    const auto folder = boost::dynamic_pointer_cast<TBMorkFolder>(at);
    if (!folder || folder->GetUnitCount() <= 0 || folder->FolderKind() == kTBFolderImap ||
        folder->ReadsMailFileAlone(folder->CountedSummaryRefusal()) || folder->MailPath().empty()) {
      continue;
    }
    // The count opened it through the profile's door: it could be read.
    if (folder->MailFileOpenedAtLoad()) continue;
    const std::optional<int> readError = MailFileReadError(folder->MailPath(), looks);
    if (const int error = readError.value_or(0); error != 0) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::PrepareFolders - mail file not read %s: %s\n",
                          folder->MailPath().c_str(), ReadErrorText(error).c_str());
      if (logger) {
        logger->Log(L"Could not read the mail file " + UTF8ToWString(folder->MailPath()) + L": " +
                        UTF8ToWString(ReadErrorText(error)),
                    true, true);
      }
    }
  }
}

OperationResultCode TBAssetStore::BuildFolderTree(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                  tb_detail::PathLooks& looks) {
  const boost::shared_ptr<TBMorkFolder> root = MakeFolder("", L"Store Root", nullptr, kTBFolderRoot);
  const std::string profile = GetSourcePath();
  chosenFolder_ = ZTFileSystem::ContainedFolder(profile);
  foldersOpened_.store(std::make_shared<ZTFileSystem::ContainedFolder::OpenedChain>());
  const std::string jsonPath = Join(profile, fmt::kFolderCacheJsonName);
  const std::string morkPath = Join(profile, fmt::kFolderCacheMorkName);
  const std::string prefsPath = Join(profile, fmt::kPrefsFileName);
  tagNames_ = MakeProfileTagNames();
  // The preferences are read only through the profile's folder check: a regular file below it.
  const int prefs = Exists(prefsPath) ? chosenFolder_.OpenFileInside(prefsPath) : -1;
  const int prefsError = prefs < 0 ? errno : 0;
  if (!Exists(prefsPath) || (!Exists(morkPath) && !Exists(jsonPath))) {
    // The tags of the preferences name the messages' keywords all the same.
    if (prefs >= 0) tagNames_ = ReadPreferences(prefs, prefsPath).tags;
    if (Exists(prefsPath) && prefs < 0) LogPrefsRefused(logger, prefsPath, prefsError);
    return BuildFallbackTree(root, presenter, cancelable, logger);
  }

  if (prefs < 0) {
    LogPrefsRefused(logger, prefsPath, prefsError);
    return BuildFallbackTree(root, presenter, cancelable, logger);
  }
  const Preferences preferences = ReadPreferences(prefs, prefsPath);
  tagNames_ = preferences.tags;
  std::vector<TBFolderCacheEntry> entries;
  if (!ReadFolderCache(jsonPath, morkPath, entries, logger)) {
    if (!allowFolderScan_) return kOperationFailed;
    return BuildFallbackTree(root, presenter, cancelable, logger);
  }

  // Where the profile was when its files were written: told by the preferences, else by the
  // folder cache's keys, else taken to be here ("[ProfD]" is the profile folder itself).
  DetermineProfilePrefix(preferences);
  if (profilePrefix_.empty()) profilePrefix_ = PrefixFromCacheKeys(entries, preferences);
  if (profilePrefix_.empty()) profilePrefix_ = UTF8ToWString(profile);

  AccountMap accounts;
  CreateAccountFolders(preferences, root, logger, accounts);
  if (accounts.empty()) {
    // No account has a folder in the profile: what is on disk is all there is.
    if (logger) {
      logger->Log(
          L"[Warning] The preferences of the profile name no account folder in it; the profile's mail "
          L"folders are found on disk instead.",
          false, true);
    }
    if (!allowFolderScan_) return kOperationFailed;
    return BuildFallbackTree(root, presenter, cancelable, logger);
  }
  const bool sameProfile = EqualsNoCase(std::wstring_view(profilePrefix_), std::wstring_view(UTF8ToWString(profile)));
  ScanContext context(profile, &looks);
  context.logger = logger;
  BuildFolderList(entries, accounts, sameProfile, context, cancelable, logger);
  AddFoldersFoundOnDisk(root, context, presenter, cancelable);
  SetRootFolder(root);
  return kOperationSucceeded;
}

TBAssetStore::Preferences TBAssetStore::ReadPreferences(int prefs, const std::string& prefsPath) {
  const auto opened = std::make_shared<const ZTFileSystem::OpenDescriptor>(prefs);
  Preferences preferences;
  TBPrefsReader reader([&preferences](const std::string& key, const std::string& value) {
    if (StartsWithNoCase(std::string_view(key), std::string_view(fmt::kPrefServerPrefix))) {
      const std::string rest = key.substr(fmt::kPrefServerIdStart);
      const size_t dot = rest.find('.');
      if (dot != std::string::npos) preferences.servers[rest.substr(0, dot)][rest.substr(dot + 1)] = value;
    } else if (EqualsNoCase(std::string_view(key), std::string_view(fmt::kPrefRoot))) {
      preferences.rootPath.clear();
      if (ConvertTBPersistentPath(value, preferences.rootPath) != kOperationSucceeded) preferences.rootPath.clear();
    } else if (EqualsNoCase(std::string_view(key), std::string_view(fmt::kPrefRootRelative))) {
      if (HasProfileMarker(value)) preferences.rootRelative = value;
    } else if (std::optional<std::string> tag = TagKeyOfPreference(key)) {
      preferences.tags->Define(std::move(*tag), value);
    }
  });
  const auto file = boost::make_shared<ZTFileData>(prefsPath, ZTFileData::Reopening(opened));
  ZTDataLock<ZTFileData> lock(file);
  std::vector<char> block(64 * 1024);
  for (size_t got; (got = lock.Read(block.data(), block.size())) != 0;) reader.Feed({block.data(), got});
  reader.Finish();
  return preferences;
}

void TBAssetStore::NameRefusedSummaries(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  std::list<boost::shared_ptr<IAssetFolder>> folders;
  if (const boost::shared_ptr<IAssetFolder> root = GetRootFolder()) CollectFolders(root, folders, nullptr);
  for (const boost::shared_ptr<IAssetFolder>& folder : folders) {
    const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(folder);
    if (!tb || tb->MailPath().empty()) continue;
    // A summary that is missing is the client's to rebuild, and one that leads out of the profile
    // was named by the scan that met it.
    const int refusal = tb->CountedSummaryRefusal();
    if (refusal == 0 || refusal == ENOENT || refusal == ENOTDIR || refusal == ZTFileSystem::kLeadsOut) continue;
    LogLeftOut(logger, tb->SummaryPath(), LeftOutReason(refusal));
  }
}

std::wstring TBAssetStore::LeftOutReason(int refusal) {
  switch (refusal) {
    case ZTFileSystem::kLeadsOut:
      return L"it leads out of the profile folder";
    case ZTFileSystem::kNotRegularFile:
    case ELOOP:
      return UTF8ToWString(ZTFileSystem::RefusalText(refusal));
    default:
      return L"it cannot be read (" + UTF8ToWString(ZTFileSystem::RefusalText(refusal)) + L")";
  }
}

void TBAssetStore::LogLeftOut(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& path,
                              const std::wstring& reason) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::PrepareFolders - left out %s: %s\n", path.c_str(),
                      WStringToUTF8(reason).c_str());
  if (logger) logger->Log(L"[Warning] " + UTF8ToWString(path) + L" is left out: " + reason + L".", false, true);
}

}  // namespace ZentrelMIMEEngineCommon
