// The common implementation of IAssetStoreMutable from which every store derives. It keeps the
// store's identity (source path, display name, type), the root of its folder tree, its state
// database, and the locks that serialise opening, closing and database work; it implements the
// folder lookups, the unit totals, the mapping of a source folder into an output store, and the
// defaults of every operation. A concrete store builds its tree in PrepareFolders and opens through
// OpenSourceStore (or its own sequence around the base part of Open).
//
// The state database is a small SQLite database opened at construction and kept through every
// Open and Close. It records the schema version (DBSchemaInfo), a preference table
// (AppPreferences.storepref) and, on request, the folder tree (AssetStoreBase.FolderStateV1), so
// that a later run can tell which folders are new, gone, renamed or moved. An empty path selects
// an in-memory database, which lives as long as the store.
//
// Locking: the state lock (recursive, timed) guards Open, Close and every use of the state
// database; the folder lock (recursive) guards the root and every walk of the tree started from the
// store. Where both are held the state lock is taken first. Each folder has its own lock in
// addition. The identity getters and IsOpen take no lock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "engine/framework/AppPreferences.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetStore.h"

namespace ZentrelMIMEEngineCommon {

// The path that selects a state database in memory.
inline constexpr char kInMemoryStateDatabase[] = ":memory:";

// The key under which a folder's UID is noted (NoteFolderUID): the 64-bit FNV-1a hash of its bytes,
// which goes on where it stopped, so that a folder makes its key from its parent's:
// ExtendUIDKey(UIDKey(a), b) == UIDKey(a + b).
inline constexpr uint64_t kEmptyUIDKey = 14695981039346656037ULL;
inline uint64_t ExtendUIDKey(uint64_t key, std::string_view more) {
  for (const char c : more) {
    key ^= static_cast<unsigned char>(c);
    key *= 1099511628211ULL;
  }
  return key;
}
inline uint64_t UIDKey(std::string_view uid) { return ExtendUIDKey(kEmptyUIDKey, uid); }

// The kinds of FolderChange.
enum FolderChangeKind : int32_t {
  kFolderChangeAdded = 0,    // detail: the UID again
  kFolderChangeGone = 1,     // detail: ""
  kFolderChangeRenamed = 2,  // detail: the new name in UTF-8
  kFolderChangeMoved = 3,    // detail: the new parent's UID
};

// One difference between the saved folder state and the live tree.
struct FolderChange {
  std::string uid;
  int32_t kind;
  std::string detail;

  bool operator==(const FolderChange&) const = default;
};

// The depth-first search of the tree below `folder` (pre-order, children in UID order) for the
// folder whose UID equals `uid` byte for byte; empty when there is none. Takes no lock of its own.
boost::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableLocal(const std::string& uid,
                                                                  const boost::shared_ptr<IAssetFolderMutable>& folder);

// The chosen folder of `store` (AssetStoreBase::ChosenFolder); nothing for another kind of store.
std::optional<ZTFileSystem::ContainedFolder> ChosenFolderOf(const boost::shared_ptr<IAssetStore>& store);

class AssetStoreBase : public IAssetStoreMutable, public boost::enable_shared_from_this<AssetStoreBase> {
 public:
  // Opens the state database at `stateDbPath`, or in memory when it is empty. A database that
  // cannot be opened leaves the store without a connection, and Open then fails. Throws
  // std::filesystem::filesystem_error when the path's status cannot be asked for a reason other
  // than a missing file. The store must be held by a shared pointer before it is opened.
  AssetStoreBase(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                 const std::string& stateDbPath);
  // Closes the state database.
  ~AssetStoreBase() override;

  AssetStoreBase(const AssetStoreBase&) = delete;
  AssetStoreBase& operator=(const AssetStoreBase&) = delete;

  uint64_t GetSenderTypeID() const override;

  std::wstring GetDisplayName() const override;
  std::string GetSourcePath() const override;
  AssetStoreType GetStoreType() const override;
  // The base part of every store's Open: under the state lock, opens the state database when it
  // is not open, makes sure the folder-state table exists, remembers `cancelable` for
  // IsCancelled, and checks the schema version. kOperationFailed, logged when a logger is given,
  // when the database is missing or needs an upgrade. Neither builds a tree nor marks the store
  // open: a concrete store's Open does that (see OpenSourceStore).
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;
  bool IsOpen() const override;
  // Asks any Open in progress to stop, then, under the state lock, releases the tree of an open
  // store, marks it closed and posts AssetStoreCloseNotification. The state database stays open,
  // so the store can be opened again. Always kOperationSucceeded.
  OperationResultCode Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                            const boost::shared_ptr<void>& handle) override;
  boost::shared_ptr<IAssetFolder> GetRootFolder() override;
  // GetDefaultFolderMutable without creating.
  OperationResultCode GetDefaultFolder(AssetType assetType,
                                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                       boost::shared_ptr<IAssetFolder>& out) override;
  boost::shared_ptr<IAssetFolder> RetrieveFolder(const std::string& uid) override;
  boost::shared_ptr<IAssetFolder> RetrieveFolderByPath(const std::vector<std::wstring>& names) override;
  // False: folders are matched by name.
  bool MatchFoldersByUID() const override;
  // The folder the user chose as the source, beyond which nothing of it is read, as the load
  // resolved and opened it: the export opens what it reads through it (ContainedFolder::OpenInside),
  // so that nothing that became a link out of it since is read. Nothing (the base's answer) for a
  // store whose source is no folder tree.
  virtual std::optional<ZTFileSystem::ContainedFolder> ChosenFolder() const { return std::nullopt; }
  // A closed store takes its new source path from the first location, which must be a
  // StorageLocation; kOperationFailed for an open store, an empty list or another location class.
  OperationResultCode SetStoreLocations(const std::vector<boost::shared_ptr<ILocationBase>>& locations) override;
  // Throws std::runtime_error.
  boost::shared_ptr<IAssetIterator> GetAllAssetIterator() override;

  boost::shared_ptr<IAssetFolderMutable> GetRootFolderMutable() override;
  // Throws std::runtime_error: stores that have default folders supply them.
  OperationResultCode GetDefaultFolderMutable(AssetType assetType, bool create,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                              boost::shared_ptr<IAssetFolderMutable>& out) override;
  OperationResultCode MapAssetFolder(const boost::shared_ptr<IAssetFolder>& source, bool create,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                     boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Mirrors the source folder's chain of folders (from the child of its store's root down to the
  // source folder) below `relativeRoot`, by name at every level. A missing level is created (when
  // `create` is true) with the source level's name, folder type and UID (`uidPrefix` in front);
  // an output that refuses the level's type is asked once more with the source folder's type, and
  // failing that the level is made inside the store's default folder for its kind of item, where a
  // later mapping finds it again by UID. A UID already present anywhere else in this store is
  // refused. On success `out` and `relativeRoot` hold the mapped folder; on a failure both are
  // emptied, except that a UID clash leaves `out` alone. Runs under the folder lock.
  OperationResultCode MapAssetFolderRelative(const boost::shared_ptr<IAssetFolder>& source,
                                             boost::shared_ptr<IAssetFolderMutable>& relativeRoot, bool create,
                                             const std::string& uidPrefix,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                             boost::shared_ptr<IAssetFolderMutable>& out) override;
  // The last step of MapAssetFolderRelative alone: maps the source folder's own level below
  // `parentMapped`, the folder its parent was mapped to, found by name or created as there. So a
  // caller that maps a tree from the top down, each folder after its parent, pays for one level a
  // folder however deep it lies. Answers and `out` as MapAssetFolderRelative; an empty source or
  // parent, and a source of type kFolderStoreRoot (which has no level of its own), answer
  // kOperationFailed with `out` unchanged.
  OperationResultCode MapAssetFolderLevel(const boost::shared_ptr<IAssetFolder>& source,
                                          const boost::shared_ptr<IAssetFolderMutable>& parentMapped, bool create,
                                          const std::string& uidPrefix,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                          boost::shared_ptr<IAssetFolderMutable>& out);
  boost::shared_ptr<IAssetFolderMutable> RetrieveFolderMutable(const std::string& uid) override;
  // kOperationFailed when no folder carries `parentUID`; otherwise the parent's CreateSubFolder.
  OperationResultCode CreateFolder(const std::string& parentUID, const std::wstring& name, AssetFolderType folderType,
                                   const std::string& uid,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Names are compared without regard to ASCII letter case.
  boost::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableByPath(const std::vector<std::wstring>& names) override;
  // Asks the cancelable of an Open in progress, if it is still alive.
  void IsCancelled() override;
  OperationResultCode QueryReservedCode() override;
  // The sum of the unit counts of the folders whose items are of `assetType` (every folder for
  // kAssetAny); 0 for a closed store. Never waits: while another thread holds the state lock it
  // answers the total computed last time.
  int64_t GetTotalUnitCount(AssetType assetType) override;

  // Opens the state database when it is not open. kOperationFailed when SQLite cannot open it.
  virtual OperationResultCode OpenStateDatabase();
  // Closes the state database of a closed store; kOperationFailed, keeping it, while the store is
  // open.
  virtual OperationResultCode CloseStateDatabase();
  // Moves the closed store's state database file aside to "OLD - <number> <file name>" in the same
  // folder (`restore` false), or back (`restore` true), leaving the connection closed.
  // kOperationFailed for an open store, a failed rename, and an in-memory database, which has no
  // file and is left open.
  virtual OperationResultCode ArchiveStateDatabase(int64_t number, bool restore);
  // The connection; null when the database could not be opened or was closed.
  virtual sqlite3* GetStateDatabase() const;
  // The differences between the folder tree saved by SaveFolderState and the live tree: the live
  // tree's changes in pre-order (children in UID order), then the saved folders that are gone.
  // Journal, notes and tasks folders and everything below them are not compared. Empty before
  // the first save.
  virtual std::vector<FolderChange> GetFolderChanges();
  // Builds the store's folder tree and sets it with SetRootFolder. The base has no tree and
  // answers kOperationSucceeded.
  virtual OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  virtual int32_t QueryReservedFlag2();
  // Replaces the saved folder state with `store`'s tree (normally this store's own). Folders
  // flagged kFolderFlagNotSaved are left out with everything below them.
  virtual void SaveFolderState(const boost::shared_ptr<IAssetStoreMutable>& store);
  // Stores that watch their source start and stop watching here; the base does nothing.
  virtual void EnableAutoupdateNotifications();
  virtual void DisableAutoupdateNotifications();
  // Stores that remember which items they delivered forget it for one folder (every folder for
  // an empty UID); the base keeps no such history.
  virtual OperationResultCode ClearAssetQuery(const std::string& folderUID);
  // Copies the per-item state of `source` into this store, for the items `filter` accepts. Throws
  // std::runtime_error in the base.
  virtual OperationResultCode MapSourceStoreStatus(const boost::shared_ptr<IAssetStore>& source,
                                                   const std::function<bool(const AssetInfo&)>& filter);
  // True when the stored schema version is below kDBSchemaMinorVersion or cannot be read.
  virtual bool IsDatabaseUpgradeNeeded();
  // Records the current schema version.
  virtual void UpdateDatabaseSchema();
  // Moves the folder state of a legacy database (table AssetStoreBase.FolderState) into the
  // current table, renaming the UIDs of `uidMap` (old to new), and drops the legacy table.
  virtual void MigrateFolderState(const std::map<std::string, std::string>& uidMap);
  virtual bool SupportsAutoupdateNotifications();
  // Throws std::runtime_error.
  virtual OperationResultCode ReformDatabase();

  // Replaces the root under the folder lock.
  void SetRootFolder(const boost::shared_ptr<IAssetFolderMutable>& root);
  // Notes that `folder`, of this store, carries `uid`: called when a folder is attached to a parent
  // (AddSubFolder) and when its UID changes, so that the mapping finds a folder by UID without
  // walking the tree (FindAttachedFolder). Any thread.
  void NoteFolderUID(const std::string& uid, const boost::shared_ptr<IAssetFolderMutable>& folder);
  // NoteFolderUID with the UID's key (UIDKey), which a folder makes without its UID.
  void NoteFolderUIDKey(uint64_t key, const boost::shared_ptr<IAssetFolderMutable>& folder);
  // Posts AssetStoreOpenNotification for this store.
  void NotifyStoreOpened();

  // What the last Open passed over in the source as no mail of this store's kind, one line per file
  // or folder: its path and why. The export writes them into its log. What could not be read is
  // not among them: it goes to the logger given to Open. Any thread.
  std::vector<std::wstring> GetEntriesNotTaken() const;

 protected:
  // Adds one line to GetEntriesNotTaken; ClearEntriesNotTaken begins the list of a new walk.
  void NoteEntryNotTaken(std::wstring line);
  void ClearEntriesNotTaken();

  // The sequence of a source store's Open, for a concrete store's Open to call: under the state
  // lock, an open store answers kOperationSucceeded at once; otherwise the base part of Open, the
  // source path created as a folder tree when `createIfMissing`, the path posted to the
  // presenter, PrepareFolders, and then the store is open and announced. A failure code of the
  // base part or of PrepareFolders is answered unchanged. An Open that was cancelled (through
  // `cancelable`, or by a Close from another thread) by the time PrepareFolders returns releases
  // the tree and answers kOperationAborted.
  OperationResultCode OpenSourceStore(const std::set<std::string>& options,
                                      const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                                      int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                                      const boost::shared_ptr<void>& handle2);

  // True while a Close waits for an Open in progress; a long PrepareFolders may stop early on it.
  bool StopRequested() const { return stopRequested_; }
  // For a store whose Open has its own sequence around the base part: marks the store open (or
  // closed) without any notification, and lets go of the cancelable the base part remembered.
  // REQUIRES: StateLock() held.
  void SetOpenFlag(bool open) { open_ = open; }
  void ForgetOpenCancelable() { SetOpenCancelable(nullptr); }
  // The preferences of the state database.
  AppPreferences& Preferences() { return preferences_; }
  const std::string& StateDatabasePath() const { return stateDbPath_; }
  boost::recursive_timed_mutex& StateLock() const { return stateLock_; }
  boost::recursive_mutex& FolderLock() const { return folderLock_; }

 private:
  using StateGuard = boost::unique_lock<boost::recursive_timed_mutex>;
  using FolderGuard = boost::unique_lock<boost::recursive_mutex>;

  void SetOpenCancelable(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
  // Whether `folder` sits where a mapping puts a level it cannot create in place: directly in this
  // store's default folder for the items of `levelType`.
  bool IsDefaultFolderFallback(const boost::shared_ptr<IAssetFolderMutable>& folder, AssetFolderType levelType,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // The folder of the tree (attached from the root down, children as they were loaded) that
  // carries `uid`, as RetrieveFolderMutable finds it, from the UIDs noted by NoteFolderUID: a
  // mapping that creates n folders so costs time that grows with n, not with its square. When
  // several folders carry it, the one the walk finds first. Under the folder lock.
  boost::shared_ptr<IAssetFolderMutable> FindAttachedFolder(const std::string& uid);
  // Whether `folder` is reached from the root: each parent up to it holds it among its children.
  bool IsAttached(const boost::shared_ptr<IAssetFolderMutable>& folder);
  // One level of a mapping: finds or creates `level` below `relativeRoot`, which becomes the
  // folder found or made (empty after a failure). A UID of the level present elsewhere sets
  // `clash` and leaves `relativeRoot` alone. `sourceType` is the type of the folder mapped.
  // Under the folder lock.
  OperationResultCode MapLevel(const IAssetFolder& level, AssetFolderType sourceType,
                               boost::shared_ptr<IAssetFolderMutable>& relativeRoot, bool create,
                               const std::string& uidPrefix,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool& clash);
  // Creates one level of a mapping below `parent`, with the retries and the default-folder
  // fallback. On success `parent` becomes the new folder; otherwise the failure code.
  OperationResultCode CreateMappedLevel(boost::shared_ptr<IAssetFolderMutable>& parent, const std::wstring& name,
                                        AssetFolderType levelType, AssetFolderType sourceType, const std::string& uid,
                                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  int64_t SumUnitCounts(const boost::shared_ptr<IAssetFolder>& folder, AssetType assetType);
  // The UID under which `folder` is recorded in the folder state: this store's root UID for a
  // store root.
  std::string RecordedUID(const boost::shared_ptr<IAssetFolder>& folder) const;
  void RecordFolderState(const boost::shared_ptr<IAssetFolder>& folder, const boost::shared_ptr<sqlite3_stmt>& insert);
  void CompareFolderState(const boost::shared_ptr<IAssetFolder>& folder, const boost::shared_ptr<sqlite3_stmt>& mark,
                          const boost::shared_ptr<sqlite3_stmt>& select, std::vector<FolderChange>& changes);
  // Runs `sql` when the connection is open; false, with SQLite's message on the diagnostic channel
  // under `context`, when it fails (and without a connection).
  bool ExecReporting(const char* sql, const std::string& context);
  bool IsInMemory() const;

  boost::shared_ptr<IAssetFolderMutable> root_;
  mutable boost::recursive_mutex folderLock_;
  std::string sourcePath_;
  const std::wstring displayName_;
  const AssetStoreType storeType_;
  // Read by any thread without a lock.
  std::atomic<bool> open_{false};
  sqlite3* stateDb_ = nullptr;
  const std::string stateDbPath_;
  mutable boost::recursive_timed_mutex stateLock_;
  // Written by Open under the state lock, read by Close before it takes that lock.
  boost::mutex cancelableLock_;
  boost::weak_ptr<ZentrelCommon::ICancelable> openCancelable_;
  std::atomic<int64_t> totalUnitCount_{0};
  // Set by Close before it waits for the state lock, so that an Open in progress stops.
  std::atomic<bool> stopRequested_{false};
  AppPreferences preferences_;
  mutable boost::mutex notTakenLock_;
  std::vector<std::wstring> notTaken_;
  // The folders by the keys of the UIDs NoteFolderUID noted (a UID is as long as the folder is
  // deep: a deep tree would hold its paths again); an entry whose folder is gone or carries another
  // UID now is dropped when its UID is looked up. Under foldersByUIDLock_, which nothing is locked
  // under.
  boost::mutex foldersByUIDLock_;
  std::unordered_multimap<uint64_t, boost::weak_ptr<IAssetFolderMutable>> foldersByUID_;
};

}  // namespace ZentrelMIMEEngineCommon
