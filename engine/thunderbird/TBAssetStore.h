// The source store of one Thunderbird or Postbox profile folder. Opening builds a tree of
// TBMorkFolder objects: one folder per account that "prefs.js" names, below each account the
// folders of the profile's folder cache ("folderCache.json", else the Mork file "panacea.dat"),
// and, when the store allows scanning, the mail files found in the account's folder that the cache
// does not list. A profile without preferences, folder cache or account folders (or whose cache
// cannot be read) is scanned on disk instead, below "ImapMail" and "Mail".
//
// A profile copied from another place (another machine, a backup) keeps the absolute paths of
// where it lived in its preferences and folder cache: they are moved into the profile's current
// folder by the part that names the old profile folder (told by the preferences, else by the
// cache keys that hold an account's relative folder), and failing that by the account folder
// they lie in, matched by its path relative to the profile.
//
// Nothing outside the profile folder is read: every path from the profile's files, and every
// entry found on disk, is resolved (symbolic links followed) and must lie in the resolved profile
// folder; what does not is left out with a log line.
//
// The store's state database holds four tables of its own: the folders (`TBStore.MorkFoldersV1`,
// FOLDERID by folder UID), the folders' later UIDs (`TBStore.MorkFoldersV1UIDUpdated`), the
// summaries' time stamps at the last completed synchronisation
// (`TBStore.MorkFoldersTimeStampV1`), and one row per message and folder
// (`TBStore.MorkAssetsV1`, see TBMorkFolder.h). Tables of an older schema are migrated.
//
// The tags that prefs.js defines name the keywords of the messages (MessageStates.h).
//
// While automatic updates are enabled the store watches its profile folder and, once changes to
// summary files (".msf") have settled for 30 seconds, posts AssetStoreUpdateContentNotification.
//
// Locking: as AssetStoreBase; PrepareFolders and Open run under the state lock. The watch has a
// lock of its own (AutoupdateWatch).
#pragma once

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/Mutex.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/AutoupdateWatch.h"
#include "engine/framework/NotificationListener.h"
#include "engine/thunderbird/TBFolderCache.h"
#include "engine/thunderbird/TBMorkFolder.h"
#include "engine/thunderbird/TBMsfSync.h"

class ZTFileData;

namespace ZentrelMIMEEngineCommon {

namespace tb_detail {
class PathLooks;
}

class TBAssetStore : public AssetStoreBase, public NotificationListener {
 public:
  // An empty display name becomes L"Mozilla Email Database". Creates the state tables.
  TBAssetStore(const std::string& path, const std::wstring& displayName, const std::string& stateDbPath, bool isPostbox,
               bool allowFolderScan);
  ~TBAssetStore() override;

  // Builds the folder tree (PrepareFolders) and migrates older folder tables. A profile the tree
  // building refuses is logged with its path; the store then stays closed without a tree.
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;
  // False for every type: nothing is written into this store.
  bool SupportsFolderType(int32_t folderType) const override;
  // kOperationSucceeded, or kOperationFailed when the profile has neither preferences nor folder
  // cache (or no account folder) and scanning is not allowed or finds neither mail folder, or a
  // file of the profile cannot be read (logged). Accounts without a usable folder are left out
  // with a log line; a folder cache that cannot be read is logged and the profile scanned instead.
  // Throws std::bad_alloc.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Moves the message rows of the oldest table form into `TBStore.MorkAssetsV1`, then records the
  // schema version.
  void UpdateDatabaseSchema() override;
  // Forgets the message rows, folder rows and time stamps of one folder (every folder for an
  // empty UID), so that the next changes walk delivers everything again. Always kOperationSucceeded.
  OperationResultCode ClearAssetQuery(const std::string& folderUID) override;
  // Records the mail items of `source` that `filter` accepts as delivered here (as placeholders
  // when incomplete), under the FOLDERID their folder UID was given. kOperationFailed when either
  // store is closed; an item already recorded is left as it is.
  OperationResultCode MapSourceStoreStatus(const boost::shared_ptr<IAssetStore>& source,
                                           const std::function<bool(const AssetInfo&)>& filter) override;

  bool SupportsAutoupdateNotifications() override { return true; }
  // Watches the profile folder with everything beneath it. Enabling twice keeps the first watch;
  // the watch holds the store until it is disabled.
  void EnableAutoupdateNotifications() override;
  void DisableAutoupdateNotifications() override;
  // The watch events: each one on a summary file (".msf" in any letter case; for a rename either
  // name) restarts the quiet period; events on other files are ignored.
  void OnFileCreated(const std::string& path) override;
  void OnFileModified(const std::string& path) override;
  void OnFileRemoved(const std::string& path) override;
  void OnFileRenamed(const std::string& oldPath, const std::string& newPath) override;
  // The quiet period and the scheduler of later enabled watches (30 seconds and the process-wide
  // scheduler unless changed, as tests do).
  void SetAutoupdateTiming(int64_t delaySeconds, ScheduleTimer* timer) { autoupdate_.SetTiming(delaySeconds, timer); }

  // Moves the folder rows and time stamps of the older table forms (keyed by summary path) to the
  // folders' UIDs. Run by every successful Open.
  void UpgradeLegacyFolderTables();
  // Appends `folder` and everything below it, depth first, a folder before its children.
  static void CollectFolders(const boost::shared_ptr<IAssetFolder>& folder,
                             std::list<boost::shared_ptr<IAssetFolder>>& out,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
  // `path` moved from the profile's recorded place into its current folder; unchanged when it does
  // not begin with the recorded profile folder.
  std::string RemapProfilePath(const std::string& path) const;
  // The folder of `summaryPath` below `account` (matched by `accountPath`), made with every missing
  // folder between them. A path that does not lie below the account path gives the account folder.
  boost::shared_ptr<TBMorkFolder> CreateFolderChain(const boost::shared_ptr<TBMorkFolder>& account,
                                                    const std::string& summaryPath, const std::string& accountPath);
  // Fills `parent` with the mail folders found in `directory` (mbox files, summaries, ".sbd" and
  // maildir folders; `directory` holds accounts, each of whose folders is scanned), at any depth,
  // inside the profile. True when something was kept.
  bool ScanMsfFolder(const std::string& directory, const boost::shared_ptr<TBMorkFolder>& parent,
                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind);

  // The profile folder as the profile's files recorded it (this folder when they do not tell);
  // empty before the first tree building.
  const std::wstring& ProfilePrefix() const { return profilePrefix_; }
  // The tags of the profile (its prefs.js, and the default ones) by key, as the last tree building
  // read them.
  boost::shared_ptr<const TagNames> ProfileTagNames() const { return tagNames_; }
  bool IsPostbox() const { return GetStoreType() == kStorePostbox; }
  // Room for the summaries its folders keep read (msf_sync::kKeptSummaryBytes in all): true, and
  // `bytes` taken, when there is room for them.
  bool TakeSummaryRoom(size_t bytes);
  // Looks up, else inserts, the rows of the folders made with their rows left for later (while a
  // tree is built), in the order they were made, many to a statement; gives each folder its
  // FOLDERID. Throws TBStateDatabaseError when a statement fails: the folders not given one then
  // keep -1.
  void RecordFolderRows();
  void GiveSummaryRoom(size_t bytes) { summaryRoomTaken_ -= bytes; }
  // The stamp of a summary whose rows a synchronisation has just recorded, kept to be written with
  // the stamps of other folders, many to a statement: when kStampBatch are kept, before the stamps
  // are forgotten or migrated, and before the state database closes. A stamp never written (the
  // process ends first, or its statement fails) only costs the next run a reading of the summary.
  // REQUIRES: the folder's rows are recorded.
  void KeepSummaryStamp(const std::string& folderUid, const msf_sync::SummaryStamp& stamp);
  // The stamp last kept for `folderUid` and not written yet; nothing when none is.
  std::optional<msf_sync::SummaryStamp> UnwrittenSummaryStamp(const std::string& folderUid) const;
  // Writes the stamps kept, in the order they were kept. Throws TBStateDatabaseError when a
  // statement fails: the stamps are then dropped.
  void WriteSummaryStamps();
  OperationResultCode CloseStateDatabase() override;
  // Why a file of the profile that the profile's folder check refused with the errno `refusal` is
  // left out, as the log says it: "it leads out of the profile folder", "it is not a regular file",
  // "a loop of links", else "it cannot be read (" the system's reason ")".
  static std::wstring LeftOutReason(int refusal);
  // The folders of the profile its folders' files were last opened from (ContainedFolder::OpenedChain),
  // shared by the threads that open them: a folder's summary and mail file are opened from their
  // folder, not from the profile folder down.
  std::shared_ptr<ZTFileSystem::ContainedFolder::OpenedChain> FoldersOpened() const { return foldersOpened_.load(); }
  // The profile folder as the last tree building resolved and opened it; nothing before one.
  std::optional<ZTFileSystem::ContainedFolder> ChosenFolder() const override {
    if (chosenFolder_.Resolved().empty()) return std::nullopt;
    return chosenFolder_;
  }

 private:
  struct Preferences;
  struct ScanContext;
  struct ListedPlace;
  class DiskScan;
  class UnitCounting;
  using AccountMap = std::map<std::string, boost::shared_ptr<TBMorkFolder>>;

  // A new folder of the tree; one with a parent has its messages counted (UpdateUnitCount), on the
  // counting thread while a tree building has one.
  boost::shared_ptr<TBMorkFolder> MakeFolder(const std::string& mailPath, const std::wstring& name,
                                             const boost::shared_ptr<TBMorkFolder>& parent, uint32_t kind);
  // PrepareFolders without its edge: throws what reading the profile throws. The paths the folder
  // list looks at are kept in `looks`.
  OperationResultCode BuildFolderTree(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      tb_detail::PathLooks& looks);
  // The preferences read from `prefs`, the file "prefs.js" opened through the profile's folder
  // check (its descriptor, owned from here on); `prefsPath` names it.
  static Preferences ReadPreferences(int prefs, const std::string& prefsPath);
  // Names for the load's report (logged to memory and file) every folder of the tree whose summary
  // lists messages while its mail file is gone or cannot be read, as its export will say; an IMAP
  // folder's file may rightly be missing (messages not kept offline) and is left to the export.
  // Each mail file is looked at through `looks`, those of the tree building.
  void NoteUnreadableMailFiles(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, tb_detail::PathLooks& looks);
  // The top folders "ImapMail" and "Mail" that stand in the profile, each filled by the scan;
  // kOperationFailed when scanning is not allowed or the profile has neither.
  OperationResultCode BuildFallbackTree(const boost::shared_ptr<TBMorkFolder>& root,
                                        const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // Fills `parent` with the mail folders of `directory`, at any depth (the walk keeps its place in
  // a list of its own, and lists each directory relative to the one it lies in). At an account
  // level (the top folders of the scan) every directory is an account to descend into; below it
  // only ".sbd" directories hold folders and a directory holding "cur" is a maildir folder. Links
  // that lead out of the profile, and directories that cannot be listed, are left out with a log
  // line. True when something was kept; nothing when `directory` was entered before by a walk of
  // `context`.
  std::optional<bool> ScanDirectory(const std::string& directory, const boost::shared_ptr<TBMorkFolder>& parent,
                                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind,
                                    ScanContext& context, bool accountLevel);
  static void LogLeftOut(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& path,
                         const std::wstring& reason);
  // Names, as left out with the reason, each summary of the tree that is there but refused by the
  // profile's folder check (a FIFO, a socket, a loop of links ...): its folder is read from its mail
  // file alone.
  void NameRefusedSummaries(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // Whether `path`, its links resolved, lies in the profile folder; one that does not, or that
  // cannot be resolved, is left out with a log line that says why.
  static bool MayFollow(const std::string& path, ScanContext& context);
  // The profile folder as the preferences recorded it; empty when they do not tell.
  void DetermineProfilePrefix(const Preferences& preferences);
  // The profile folder as the folder cache's keys recorded it: the text before an account's
  // directory-rel folder in them; empty when no key holds one.
  std::wstring PrefixFromCacheKeys(const std::vector<TBFolderCacheEntry>& entries,
                                   const Preferences& preferences) const;
  // One folder per account whose folder lies in the profile; the others are left out with a log line.
  void CreateAccountFolders(const Preferences& preferences, const boost::shared_ptr<TBMorkFolder>& root,
                            const boost::shared_ptr<ZentrelCommon::ILogger>& logger, AccountMap& accounts);
  // Reads the folder cache; false (logged) when it cannot be read.
  bool ReadFolderCache(const std::string& jsonPath, const std::string& morkPath,
                       std::vector<TBFolderCacheEntry>& entries,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // The folders of the folder cache's `entries` below the `accounts`, each where it stands on disk in
  // the profile; the mail paths the cache leaves out on purpose are noted in `context`.
  void BuildFolderList(const std::vector<TBFolderCacheEntry>& entries, const AccountMap& accounts, bool sameProfile,
                       ScanContext& context, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // The summary path of a folder cache entry in the profile and the account it lies in; an empty
  // path (logged) when its key cannot be read.
  ListedPlace PlaceListedFolder(const TBFolderCacheEntry& entry, const AccountMap& accounts, bool sameProfile,
                                const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const;
  // The folder of one named entry of the folder list (its cache `flags`), made with the chain
  // above it where it stands on disk in the profile.
  void MakeListedFolder(uint32_t flags, ListedPlace place, ScanContext& context,
                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // Adds the mail folders on disk below each account that the folder cache does not list.
  void AddFoldersFoundOnDisk(const boost::shared_ptr<TBMorkFolder>& root, ScanContext& context,
                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
  // The cache key as a summary path in the current profile folder; empty when it cannot be read.
  std::string SummaryPathOf(const TBFolderCacheEntry& entry, bool sameProfile) const;
  // For a summary path no account leads: the account folder whose path relative to the profile
  // occurs in it, and the path moved below that folder.
  bool MatchAccountByRelativePath(const std::string& summaryPath, const AccountMap& accounts,
                                  boost::shared_ptr<TBMorkFolder>& account, std::string& moved) const;

  const bool allowFolderScan_;
  // The counting of the tree building under way, where it has a thread for it; else none.
  UnitCounting* unitCounting_ = nullptr;
  std::atomic<size_t> summaryRoomTaken_{0};
  // While a tree is built the folders it makes leave their rows for later: they are recorded
  // together at its end (RecordFolderRows), each by the UID its folder had when it was made.
  std::atomic<bool> rowsLater_{false};
  struct LaterRow {
    boost::weak_ptr<TBMorkFolder> folder;
    std::string uid;
  };
  // The stamps kept by KeepSummaryStamp, by folder UID; taken after the state database's mutex,
  // never before it.
  mutable ZentrelCommon::Mutex stampsLock_;
  std::vector<std::pair<std::string, msf_sync::SummaryStamp>> unwrittenStamps_ GUARDED_BY(stampsLock_);
  ZentrelCommon::Mutex laterRowsLock_;
  std::vector<LaterRow> laterRows_ GUARDED_BY(laterRowsLock_);
  ZTFileSystem::ContainedFolder chosenFolder_;
  // Made anew with chosenFolder_: the folders it keeps were opened from that folder.
  std::atomic<std::shared_ptr<ZTFileSystem::ContainedFolder::OpenedChain>> foldersOpened_{
      std::make_shared<ZTFileSystem::ContainedFolder::OpenedChain>()};
  std::wstring profilePrefix_;
  boost::shared_ptr<const TagNames> tagNames_ = boost::make_shared<TagNames>();
  // A folder's summary path to its display name, from the last tree building.
  std::map<std::string, std::string> folderPathMap_;
  // Each account folder's directory relative to the profile folder ("Mail/Local Folders"), from the
  // last tree building.
  std::map<std::string, boost::shared_ptr<TBMorkFolder>> relativeAccounts_;
  AutoupdateWatch autoupdate_;
};

}  // namespace ZentrelMIMEEngineCommon
