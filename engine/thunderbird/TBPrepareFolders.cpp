// The folder tree of a Thunderbird or Postbox profile: preferences and accounts, the folder list of
// the folder cache, and the scan of the profile's mail folders on disk.
//
// Nothing outside the profile folder is read: every path taken from the profile's files or found
// on disk is resolved (symbolic links followed) and compared with the resolved profile folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_types.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/Processors.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/WorkQueue.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/SourceFiles.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBFolderCache.h"
#include "engine/thunderbird/TBPrefsReader.h"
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

namespace {

// The tag names of a profile before its preferences are read: the default ones.
boost::shared_ptr<TagNames> MakeProfileTagNames() {
  auto names = boost::make_shared<TagNames>();
  names->SetFromProfile(true);
  return names;
}

}  // namespace

struct TBAssetStore::Preferences {
  // Server id to attribute name to value, both in byte order (server10 sorts before server2).
  std::map<std::string, std::map<std::string, std::string>> servers;
  std::string rootPath;
  std::string rootRelative;
  // The tags the profile defines ("mailnews.tags.<key>.tag").
  boost::shared_ptr<TagNames> tags = MakeProfileTagNames();
};

// What one walk of the folders on disk knows.
struct TBAssetStore::ScanContext {
  explicit ScanContext(const std::string& profile) : contained(profile), walk(contained) {}

  // The profile folder, beyond which nothing is read.
  ZTFileSystem::ContainedFolder contained;
  // The walks of the folders on disk, each folder entered once over them all.
  ZTFileSystem::FolderWalk walk;
  // Every folder of the tree by its mail path: the mail file, its summary and its subfolder
  // directory all lead to one folder.
  std::map<std::string, boost::shared_ptr<TBMorkFolder>> folders;
  // Mail paths the folder cache lists and left out on purpose: not made by a walk either.
  std::set<std::string> passedOver;
  // A walk that adds to a tree built from the folder cache: only folders that hold mail (a
  // summary, or a mail file that is not empty) are added, under a name no sibling has.
  bool supplement = false;
  boost::shared_ptr<ZentrelCommon::ILogger> logger;
};

namespace {

bool Exists(const std::string& path) {
  struct stat status;
  return !path.empty() && ZTFileSystem::StatusOfPath(path, status) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat status;
  return ZTFileSystem::StatusOfPath(path, status) == 0 && S_ISDIR(status.st_mode);
}

// A regular file (links followed) of at least one byte.
bool IsNonEmptyFile(const std::string& path) {
  struct stat status;
  return ZTFileSystem::StatusOfPath(path, status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

// Whether `path` is a symbolic link.
bool IsLink(const std::string& path) {
  struct stat status;
  return ZTFileSystem::StatusOfPath(path, status, false) == 0 && S_ISLNK(status.st_mode);
}

// The lexical normal form without a trailing separator ("/a/./b/../c/" is "/a/c").
std::string Normalized(const std::string& path) {
  if (path.empty()) return path;
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string Join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// Says that the preferences `prefsPath` were refused (the errno `error` of their open): the
// profile's folders are then found on disk.
void LogPrefsRefused(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& prefsPath, int error) {
  if (!logger) return;
  logger->Log(L"[Warning] The preferences " + UTF8ToWString(prefsPath) + L" cannot be read (" +
                  UTF8ToWString(ZTFileSystem::RefusalText(error)) +
                  L"); the profile's mail folders are found on disk instead.",
              false, true);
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

bool IsGroup(const std::map<std::string, std::string>& server) {
  const std::string* group = Attribute(server, fmt::kAttrGroup);
  return group && EqualsNoCase(std::string_view(*group), std::string_view("true"));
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

// One element of a path written with "/" or, on a Windows machine, "\", and where it begins.
struct PathElement {
  size_t start;
  std::wstring text;
};

std::vector<PathElement> PathElementsAt(const std::wstring& wide) {
  std::vector<PathElement> elements;
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = wide.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = wide.size();
    if (end > start) elements.push_back({start, wide.substr(start, end - start)});
    start = end + 1;
  }
  return elements;
}

std::vector<std::wstring> PathElements(const std::string& path) {
  std::vector<std::wstring> elements;
  for (PathElement& element : PathElementsAt(UTF8ToWString(path))) elements.push_back(std::move(element.text));
  return elements;
}

// The start of the last run of `elements` that equals `lead` without regard to case, or npos.
size_t LastRunOf(const std::vector<PathElement>& elements, const std::vector<std::wstring>& lead) {
  if (lead.empty() || lead.size() > elements.size()) return std::string::npos;
  for (size_t start = elements.size() - lead.size() + 1; start-- > 0;) {
    bool equal = true;
    for (size_t i = 0; i < lead.size() && equal; ++i) {
      equal = EqualsNoCase(std::wstring_view(elements[start + i].text), std::wstring_view(lead[i]));
    }
    if (equal) return start;
  }
  return std::string::npos;
}

}  // namespace

// Counts the messages of the folders a tree building makes on a thread of its own, beside the
// building thread: each count parses the folder's summary, which costs about as much as the rest
// of making the folder. A summary database shares nothing with another, so two are read at once.
// The building thread counts what is left when it is done, and the tree is whole (every folder
// counted) when Finish returns.
class TBAssetStore::UnitCounting {
 public:
  UnitCounting() = default;
  UnitCounting(const UnitCounting&) = delete;
  UnitCounting& operator=(const UnitCounting&) = delete;
  // Drops the folders not counted yet and waits for the thread.
  ~UnitCounting() {
    waiting_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Queues `folder` for counting (counts it here when no thread can be had). Throws, on the
  // building thread, what counting an earlier folder threw on the counting one.
  void Add(const boost::shared_ptr<TBMorkFolder>& folder) {
    if (!thread_.joinable() && !noThread_) {
      try {
        thread_ = std::thread([this] { Serve(); });
      } catch (const std::system_error&) {
        noThread_ = true;
      }
    }
    // Refused once the counting thread stopped on a failure.
    if (noThread_ || !waiting_.Put(folder)) {
      if (const std::exception_ptr failure = waiting_.Failure()) std::rethrow_exception(failure);
      folder->UpdateUnitCount();
    }
  }

  // Counts the folders still waiting on this thread too, waits for the counting thread, then
  // throws what a count threw there.
  void Finish() {
    waiting_.Close();
    while (const std::optional<boost::shared_ptr<TBMorkFolder>> folder = waiting_.TryTake()) {
      (*folder)->UpdateUnitCount();
    }
    if (thread_.joinable()) thread_.join();
    if (const std::exception_ptr failure = waiting_.Failure()) std::rethrow_exception(failure);
  }

 private:
  void Serve() {
    while (const std::optional<boost::shared_ptr<TBMorkFolder>> folder = waiting_.Take()) {
      try {
        (*folder)->UpdateUnitCount();
      } catch (...) {
        // The top of the counting thread: the building thread throws it.
        waiting_.Stop(std::current_exception());
        return;
      }
    }
  }

  // The folders still to count, from the building thread to the counting one.
  ZentrelCommon::WorkQueue<boost::shared_ptr<TBMorkFolder>> waiting_;
  // Building thread only.
  bool noThread_ = false;
  std::thread thread_;
};

boost::shared_ptr<TBMorkFolder> TBAssetStore::MakeFolder(const std::string& mailPath, const std::wstring& name,
                                                         const boost::shared_ptr<TBMorkFolder>& parent, uint32_t kind) {
  const boost::shared_ptr<TBMorkFolder> folder =
      boost::make_shared<TBMorkFolder>(mailPath, name, boost::weak_ptr<IAssetStore>(shared_from_this()),
                                       boost::weak_ptr<IAssetFolder>(parent), GetStateDatabase(), kind);
  if (!parent) return folder;
  if (unitCounting_) {
    unitCounting_->Add(folder);
  } else {
    folder->UpdateUnitCount();
  }
  return folder;
}

OperationResultCode TBAssetStore::PrepareFolders(const std::set<std::string>&,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  boost::unique_lock<boost::recursive_timed_mutex> guard(StateLock());
  std::optional<UnitCounting> counting;
  if (ZentrelCommon::UsableProcessorCount() > 1) counting.emplace();
  unitCounting_ = counting ? &*counting : nullptr;
  struct Forget {
    UnitCounting*& counting;
    ~Forget() { counting = nullptr; }
  } forget{unitCounting_};
  try {
    const OperationResultCode result = BuildFolderTree(presenter, cancelable, logger);
    if (counting) counting->Finish();
    if (result == kOperationSucceeded) {
      NoteUnreadableMailFiles(logger);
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

void TBAssetStore::NoteUnreadableMailFiles(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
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
        folder->ReadsMailFileAlone() || folder->MailPath().empty() || IsDirectory(folder->MailPath())) {
      continue;
    }
    if (const int error = ReadErrorOf(folder->MailPath()); error != 0) {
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
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const boost::shared_ptr<TBMorkFolder> root = MakeFolder("", L"Store Root", nullptr, kTBFolderRoot);
  const std::string profile = GetSourcePath();
  chosenFolder_ = ZTFileSystem::ContainedFolder(profile);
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
  ScanContext context(profile);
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

OperationResultCode TBAssetStore::BuildFallbackTree(
    const boost::shared_ptr<TBMorkFolder>& root, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!allowFolderScan_) return kOperationFailed;
  ScanContext context(GetSourcePath());
  context.logger = logger;
  bool any = false;
  for (const auto& [name, kind] :
       {std::pair{fmt::kImapMailFolder, kTBFolderImap}, std::pair{fmt::kLocalMailFolder, kTBFolderLocal}}) {
    const std::string path = Join(GetSourcePath(), name);
    // Only a mail folder the profile has, and that lies in it, is shown.
    if (!IsDirectory(path) || !MayFollow(path, context)) continue;
    const boost::shared_ptr<TBMorkFolder> top = MakeFolder(path, L"", root, kind);
    if (!ScanDirectory(path, top, presenter, cancelable, kind, context, true)) continue;
    root->AddSubFolder(top);
    any = true;
  }
  // A folder with neither mail folder holds nothing of a profile.
  if (!any) return kOperationFailed;
  SetRootFolder(root);
  return kOperationSucceeded;
}

void TBAssetStore::NameRefusedSummaries(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  std::list<boost::shared_ptr<IAssetFolder>> folders;
  if (const boost::shared_ptr<IAssetFolder> root = GetRootFolder()) CollectFolders(root, folders, nullptr);
  for (const boost::shared_ptr<IAssetFolder>& folder : folders) {
    const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(folder);
    if (!tb || tb->MailPath().empty()) continue;
    // A summary that is missing is the client's to rebuild, and one that leads out of the profile
    // was named by the scan that met it.
    const int refusal = tb->SummaryRefusal();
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

void TBAssetStore::DetermineProfilePrefix(const Preferences& preferences) {
  std::wstring prefix;
  if (!preferences.rootPath.empty() && !preferences.rootRelative.empty()) {
    const std::wstring root = UTF8ToWString(preferences.rootPath);
    const std::wstring tail = StripProfileMarker(preferences.rootRelative);
    if (EndsWithNoCase(std::wstring_view(root), std::wstring_view(tail)))
      prefix = root.substr(0, root.size() - tail.size());
  }
  if (prefix.empty()) {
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
  // Each tree building tells the place anew: a store opened again on a changed profile does not
  // keep the place of its earlier files.
  profilePrefix_ = prefix;
}

std::wstring TBAssetStore::PrefixFromCacheKeys(const std::vector<TBFolderCacheEntry>& entries,
                                               const Preferences& preferences) const {
  // The accounts' folders relative to the profile ("Mail/Local Folders").
  std::vector<std::vector<std::wstring>> tails;
  for (const auto& [id, server] : preferences.servers) {
    const std::string* relative = Attribute(server, fmt::kAttrDirectoryRel);
    if (IsGroup(server) || !relative || !HasProfileMarker(*relative)) continue;
    std::vector<std::wstring> tail = PathElements(WStringToUTF8(StripProfileMarker(*relative)));
    if (!tail.empty()) tails.push_back(std::move(tail));
  }
  // The text before an account's folder in a key names the old profile folder; the place most
  // keys name wins (the first named on a tie).
  std::map<std::wstring, size_t> votes;
  std::vector<std::wstring> order;
  for (const TBFolderCacheEntry& entry : entries) {
    std::string converted;
    if (ConvertTBPersistentPath(entry.key, converted) != kOperationSucceeded) continue;
    const std::wstring key = UTF8ToWString(converted);
    const std::vector<PathElement> elements = PathElementsAt(key);
    for (const std::vector<std::wstring>& tail : tails) {
      const size_t at = LastRunOf(elements, tail);
      if (at == std::string::npos || elements[at].start == 0) continue;
      const std::wstring prefix = key.substr(0, elements[at].start);
      if (votes[prefix]++ == 0) order.push_back(prefix);
      break;
    }
  }
  std::wstring chosen;
  size_t most = 0;
  for (const std::wstring& prefix : order) {
    if (votes[prefix] > most) {
      most = votes[prefix];
      chosen = prefix;
    }
  }
  return chosen;
}

void TBAssetStore::CreateAccountFolders(const Preferences& preferences, const boost::shared_ptr<TBMorkFolder>& root,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger, AccountMap& accounts) {
  relativeAccounts_.clear();
  const std::string profile = GetSourcePath();
  const ZTFileSystem::ContainedFolder contained(profile);
  for (const auto& [id, server] : preferences.servers) {
    if (IsGroup(server)) continue;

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

std::string TBAssetStore::SummaryPathOf(const TBFolderCacheEntry& entry, bool sameProfile) const {
  std::string converted;
  if (ConvertTBPersistentPath(entry.key, converted) != kOperationSucceeded) return {};
  return Normalized(sameProfile ? converted : RemapProfilePath(converted));
}

bool TBAssetStore::MatchAccountByRelativePath(const std::string& summaryPath, const AccountMap&,
                                              boost::shared_ptr<TBMorkFolder>& account, std::string& moved) const {
  const std::vector<PathElement> elements = PathElementsAt(UTF8ToWString(summaryPath));
  // The latest place in the path where an account's relative folder stands wins: the part before
  // it is where the profile was.
  size_t bestEnd = 0;
  for (const auto& [relative, folder] : relativeAccounts_) {
    const std::vector<std::wstring> lead = PathElements(relative);
    const size_t start = LastRunOf(elements, lead);
    if (start != std::string::npos && start + lead.size() > bestEnd) {
      bestEnd = start + lead.size();
      account = folder;
    }
  }
  if (!account || bestEnd >= elements.size()) return false;
  std::wstring rest;
  for (size_t i = bestEnd; i < elements.size(); ++i) rest += L"/" + elements[i].text;
  moved = account->MailPath() + WStringToUTF8(rest);
  return true;
}

void TBAssetStore::BuildFolderList(const std::vector<TBFolderCacheEntry>& entries, const AccountMap& accounts,
                                   bool sameProfile, ScanContext& context,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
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

  // Second pass: one folder per entry whose summary, or whose mail file with mail in it, stands on
  // disk in the profile (a summary the client has not written yet, or lost, leaves the mail file
  // to be read as it is).
  for (size_t i = 0; i < entries.size(); ++i) {
    Placed place = placed[i];
    if (place.summaryPath.empty() || folderPathMap_.find(place.summaryPath) == folderPathMap_.end()) continue;
    if (!place.account) {
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s TBAssetStore::PrepareFolders - Unable to determine account for folder '%s'\n",
                    place.summaryPath.c_str());
      continue;
    }
    const uint32_t flags = entries[i].flags;
    if ((flags & fmt::kFolderLeftOutMask) == fmt::kFolderLeftOut) {
      context.passedOver.insert(WithoutSummaryExtension(place.summaryPath));
      continue;
    }
    auto standsOnDisk = [](const std::string& summaryPath) {
      return Exists(summaryPath) || IsNonEmptyFile(WithoutSummaryExtension(summaryPath));
    };
    // An account matched under its second path: the folder is looked for below the account's own.
    const std::string& accountMail = place.account->MailPath();
    if (fs::path(accountMail) != fs::path(place.accountPath) && !standsOnDisk(place.summaryPath)) {
      const std::wstring wide = UTF8ToWString(place.summaryPath);
      const std::wstring rest = wide.substr(std::min(wide.size(), UTF8ToWString(place.accountPath).size()));
      place.summaryPath = accountMail + WStringToUTF8(rest);
      place.accountPath = accountMail;
    }
    if (!standsOnDisk(place.summaryPath) || EqualsNoCase(std::wstring_view(UTF8ToWString(place.summaryPath)),
                                                         std::wstring_view(UTF8ToWString(place.accountPath)))) {
      continue;
    }
    if (!MayFollow(place.summaryPath, context) || !MayFollow(WithoutSummaryExtension(place.summaryPath), context)) {
      continue;
    }
    const boost::shared_ptr<TBMorkFolder> folder =
        CreateFolderChain(place.account, place.summaryPath, place.accountPath);
    if (folder != place.account) folder->SetFolderFlags(SpecialFolderCode(flags), cancelable, logger);
  }
}

void TBAssetStore::AddFoldersFoundOnDisk(const boost::shared_ptr<TBMorkFolder>& root, ScanContext& context,
                                         const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (!allowFolderScan_) return;
  std::list<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(root, folders, nullptr);
  for (const boost::shared_ptr<IAssetFolder>& folder : folders) {
    const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(folder);
    if (tb && !tb->MailPath().empty()) context.folders.emplace(Normalized(tb->MailPath()), tb);
  }
  // Mail files the folder cache does not list (one put there by hand, or a folder the client has
  // not listed yet) are found in each account's folder.
  context.supplement = true;
  for (const boost::shared_ptr<IAssetFolder>& child : root->GetSubFolders()) {
    const auto account = boost::dynamic_pointer_cast<TBMorkFolder>(child);
    if (!account || !IsDirectory(account->MailPath()) || !context.contained.Holds(account->MailPath())) continue;
    ScanDirectory(account->MailPath(), account, presenter, cancelable, account->FolderKind(), context, false);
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
  ScanContext context(GetSourcePath());
  if (!context.contained.Holds(directory)) return false;
  return ScanDirectory(directory, parent, presenter, cancelable, kind, context, true).value_or(false);
}

bool TBAssetStore::MayFollow(const std::string& path, ScanContext& context) {
  const ZTFileSystem::ContainedFolder::Located located = context.contained.Locate(path);
  if (located.place == ZTFileSystem::PathPlace::kInside) return true;
  LogLeftOut(context.logger, path,
             located.place == ZTFileSystem::PathPlace::kOutside
                 ? std::wstring(L"it leads out of the profile folder")
                 : UTF8ToWString(ZTFileSystem::ContainedFolder::Reason(located)));
  return false;
}

// What one scan of a directory makes of what the folder walk lists: the profile's folders, each
// kept when it holds mail or a summary (or, added to the folder cache's tree, mail), and added to its
// parent once what lies below it is known.
class TBAssetStore::DiskScan : public ZTFileSystem::FolderWalk::Visitor {
 public:
  DiskScan(TBAssetStore& store, ScanContext& context,
           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind,
           const boost::shared_ptr<TBMorkFolder>& parent, bool accountLevel)
      : store_(store),
        context_(context),
        presenter_(presenter),
        cancelable_(cancelable),
        kind_(kind),
        next_{parent, accountLevel} {}

  // Whether the scan kept something.
  bool Found() const { return found_; }

  bool Entered(const std::string& path, std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int,
               int error) override {
    if (presenter_) presenter_->PostMessage(UTF8ToWString(path));
    Level at;
    at.directory = path;
    at.parent = next_.parent;
    at.accountLevel = next_.accountLevel;
    for (ZTFileSystem::FolderWalk::Entry& entry : entries) {
      if (entry.name.empty() || entry.name.front() == '.') continue;
      if (entry.kind == ZTFileSystem::EntryKind::kBrokenLink && entry.error == ELOOP) {
        LogLeftOut(context_.logger, Join(path, entry.name), L"a loop of links");
        continue;
      }
      at.names.push_back(std::move(entry.name));
    }
    // What could be listed is scanned; the folder that could not be listed whole is named.
    if (error != 0) {
      LogLeftOut(context_.logger, path,
                 L"it cannot be listed (" + UTF8ToWString(ZTFileSystem::PathErrorText(error)) + L")");
    }
    std::sort(at.names.begin(), at.names.end());
    levels_.push_back(std::move(at));
    return true;
  }

  std::optional<std::string> NextSubfolder() override {
    for (;;) {
      Level& at = levels_.back();
      if (at.next == at.names.size() || (cancelable_ && cancelable_->IsCancelled())) return std::nullopt;
      const std::string fileName = at.names[at.next++];
      const std::string path = Join(at.directory, fileName);
      const bool isDirectory = IsDirectory(path);
      const std::string extension = fs::path(fileName).extension().string();
      const bool isSubfolders = isDirectory && extension == fmt::kSubfolderExtension;
      const bool isMaildir = isDirectory && !isSubfolders && IsDirectory(Join(path, fmt::kMaildirMessages));
      // Below an account only a ".sbd" directory holds folders, and a maildir folder is one: any
      // other directory is none of the profile's folders.
      if (isDirectory && !isSubfolders && !isMaildir && !at.accountLevel) continue;
      const bool isSummary = !isDirectory && extension == fmt::kSummaryExtension;
      const std::string folderName = isSubfolders || isSummary ? fs::path(fileName).stem().string() : fileName;
      const std::string mailPath = Normalized(Join(at.directory, folderName));
      if (context_.passedOver.count(mailPath) != 0) continue;

      Waiting entry;
      entry.mailPath = mailPath;
      if (const auto known = context_.folders.find(mailPath); known != context_.folders.end()) {
        entry.folder = known->second;
      } else {
        std::wstring wideName = UTF8ToWString(folderName);
        if (context_.supplement) {
          // A sibling of that name stands for another mail file: this one is told apart.
          const std::wstring base = wideName;
          for (int n = 2; at.parent->GetSubFolder(wideName); ++n) wideName = base + L" (" + std::to_wstring(n) + L")";
        }
        entry.folder = store_.MakeFolder(mailPath, wideName, at.parent, kind_);
        entry.created = true;
        // A summary alone makes a folder of the profile; added to the folder cache's tree, a
        // folder must hold mail.
        const std::string summary = entry.folder->SummaryPath();
        entry.keep = !context_.supplement && Exists(summary) && (!IsLink(summary) || context_.contained.Holds(summary));
      }
      if (isSubfolders || (isDirectory && !isMaildir)) {
        // Kept when its scan keeps something.
        entry.keep = false;
        at.waiting = entry;
        at.settledUnentered = false;
        next_ = {entry.folder, at.accountLevel && !isSubfolders};
        return fileName;
      }
      if (isSummary) {
        Settle(at, entry, entry.keep);
        continue;
      }
      // A maildir folder, an mbox file (in a walk that adds to the folder cache's tree, one with
      // mail in it), or the folder its kept subfolders need.
      const bool mail =
          isMaildir || (context_.supplement ? IsNonEmptyFile(path) && IsMboxFile(path) : IsMboxFile(path));
      if (!mail && !entry.keep && !isDirectory && entry.created) {
        // A mail file found here that cannot be read, or a FIFO, socket or device of a folder's
        // name, is no folder to read; it is named, not passed over in silence (a folder the folder
        // cache lists is named where its file is read). It is opened as the export would open it,
        // through the profile's folder check (a link out was named where it was met).
        const int fd = context_.contained.OpenFileInside(path);
        const int refusal = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        if (refusal != 0 && refusal != ENOENT && refusal != ZTFileSystem::kLeadsOut) {
          LogLeftOut(context_.logger, path, LeftOutReason(refusal));
        }
      }
      entry.keep = entry.keep || mail;
      const std::string subfolders = path + fmt::kSubfolderExtension;
      // A link that leads out is named where the listing meets it.
      if (IsDirectory(subfolders) && (!IsLink(subfolders) || context_.contained.Holds(subfolders))) {
        at.waiting = entry;
        at.settledUnentered = true;
        next_ = {entry.folder, false};
        return fileName + fmt::kSubfolderExtension;
      }
      Settle(at, entry, entry.keep);
    }
  }

  void Left() override {
    const bool kept = levels_.back().found;
    levels_.pop_back();
    if (levels_.empty()) {
      found_ = kept;
      return;
    }
    Level& waiting = levels_.back();
    Settle(waiting, waiting.waiting, waiting.waiting.keep || kept);
  }

  void LinkLeftOut(const std::string& path, const ZTFileSystem::ContainedFolder::Located& located) override {
    const std::string name = FileNameOf(path);
    if (name.empty() || name.front() == '.') return;
    LogLeftOut(context_.logger, path,
               located.place == ZTFileSystem::PathPlace::kOutside
                   ? std::wstring(L"it leads out of the profile folder")
                   : UTF8ToWString(ZTFileSystem::ContainedFolder::Reason(located)));
  }

  void ExportFolderLeftOut(const std::string& path) override {
    LogLeftOut(context_.logger, path, L"it is an earlier export of this program, not mail");
  }

  void EnteredBefore(const std::string&) override {
    // A mail file's subfolder directory read already leaves the mail file's folder as it is.
    if (!levels_.empty() && levels_.back().settledUnentered) {
      Level& at = levels_.back();
      Settle(at, at.waiting, at.waiting.keep);
    }
  }

 private:
  // An entry whose sub-directory is being scanned: it waits for what that scan kept.
  struct Waiting {
    std::string mailPath;
    boost::shared_ptr<TBMorkFolder> folder;
    bool created = false;
    // Kept whatever the sub-directory holds (a mail file, a maildir or a summary of its own).
    bool keep = false;
  };
  // A directory entered and not yet done, with its entries in name order and the next of them.
  struct Level {
    std::string directory;
    boost::shared_ptr<TBMorkFolder> parent;
    bool accountLevel = false;
    std::vector<std::string> names;
    size_t next = 0;
    bool found = false;
    Waiting waiting;
    // The waiting entry is settled as it is when its sub-directory is not entered.
    bool settledUnentered = false;
  };
  // The folder the next directory entered fills.
  struct Next {
    boost::shared_ptr<TBMorkFolder> parent;
    bool accountLevel = false;
  };

  // An entry's end: a folder kept joins its parent.
  void Settle(Level& at, const Waiting& entry, bool keep) {
    if (!keep) return;
    at.found = true;
    if (entry.created) {
      at.parent->AddSubFolder(entry.folder);
      context_.folders.emplace(entry.mailPath, entry.folder);
    }
  }

  TBAssetStore& store_;
  ScanContext& context_;
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter_;
  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable_;
  const uint32_t kind_;
  Next next_;
  std::vector<Level> levels_;
  bool found_ = false;
};

std::optional<bool> TBAssetStore::ScanDirectory(const std::string& directory,
                                                const boost::shared_ptr<TBMorkFolder>& parent,
                                                const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                uint32_t kind, ScanContext& context, bool accountLevel) {
  DiskScan scan(*this, context, presenter, cancelable, kind, parent, accountLevel);
  // The scan ends each level itself when cancelled, so that what it kept joins the tree.
  if (context.walk.Walk(directory, scan) == ZTFileSystem::FolderWalk::Result::kEnteredBefore) return std::nullopt;
  return scan.Found();
}

}  // namespace ZentrelMIMEEngineCommon
