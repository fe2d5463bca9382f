/*
 * Drives the life of a store: it opens the state database, has a derived class build the folder
 * tree, announces the store, answers lookups and totals from that tree, and releases it again on
 * close. The opening sequence runs from OpenSourceStore through the base Open and PrepareFolders
 * to the notification, all under the state lock, and Close breaks into it through an atomic flag
 * and the remembered cancelable. The root pointer is the state shared by lookups, totals and
 * mapping. Beside it stands an index of weak folder pointers keyed by UID hash, which is only a
 * hint: FindAttachedFolder checks each hit against the live tree before it answers.
 */
#include "engine/framework/AssetStoreBase.h"

#include <boost/make_shared.hpp>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTPath.h"
#include "engine/framework/ILocationBase.h"
#include "engine/framework/ZTNotificationCenter.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// The backquotes make the dot part of the table name, where SQLite would otherwise read
// AssetStoreBase as a schema name. IF NOT EXISTS lets every Open run the statement without
// disturbing a saved state. FOLDERID is the primary key, so a folder UID has at most one row.
constexpr char kCreateFolderStateTable[] =
    "CREATE TABLE IF NOT EXISTS `AssetStoreBase.FolderStateV1` (\t\t\t\t\t\t\t`NAME`\tTEXT,\t\t\t\t\t\t\t"
    "`FOLDERID`\tTEXT PRIMARY KEY UNIQUE,\t\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,\t\t\t\t\t\t\t"
    "`DEFAULTTYPE`\tINTEGER);";

}  // namespace

// Tests a folder before its children and stops at the first match, so when several folders carry
// the UID the earliest in pre-order wins. A null child yields an empty result and the search goes
// on with its siblings. The recursion is as deep as the tree.
boost::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableLocal(
    const std::string& uid, const boost::shared_ptr<IAssetFolderMutable>& folder) {
  if (!folder) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: RetrieveFolderMutableLocal got a null folder to look\n");
    return {};
  }
  if (folder->GetUID() == uid) return folder;
  for (const auto& child : folder->GetSubFoldersMutable()) {
    if (auto found = RetrieveFolderMutableLocal(uid, child)) return found;
  }
  return {};
}

// The state database is opened by the class's own version of the virtual OpenStateDatabase, since
// an override in a derived class cannot be reached while the base is under construction. Failure
// is not reported here; it shows as a null stateDb_.
AssetStoreBase::AssetStoreBase(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                               const std::string& stateDbPath)
    : sourcePath_(sourcePath),
      displayName_(displayName),
      storeType_(storeType),
      stateDbPath_(stateDbPath.empty() ? kInMemoryStateDatabase : stateDbPath) {
  // A store whose database failed to open has no connection; Open then fails.
  AssetStoreBase::OpenStateDatabase();
}

AssetStoreBase::~AssetStoreBase() {
  // Nothing can use the store any more, so its connection is closed even when the store was
  // dropped while open (CloseStateDatabase would keep it, and leak it).
  preferences_.Detach();
  if (stateDb_ != nullptr) {
    ForgetKeptStatements(stateDb_);
    // Unlike sqlite3_close, sqlite3_close_v2 accepts a connection that still has unfinalized
    // statements and puts off its release until the last of them is finalized.
    sqlite3_close_v2(stateDb_);
  }
}

uint64_t AssetStoreBase::GetSenderTypeID() const { return StoreSenderTypeID(); }

std::wstring AssetStoreBase::GetDisplayName() const { return displayName_; }

std::string AssetStoreBase::GetSourcePath() const { return sourcePath_; }

AssetStoreType AssetStoreBase::GetStoreType() const { return storeType_; }

OperationResultCode AssetStoreBase::Open(const std::set<std::string>&,
                                         const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool, int32_t,
                                         const boost::shared_ptr<void>&, const boost::shared_ptr<void>&) {
  StateGuard guard(stateLock_);
  OperationResultCode result = OpenStateDatabase();
  // Skipped without a connection, where result already holds the code from OpenStateDatabase. The
  // SQLite message is read before any further call on the connection could replace it.
  if (stateDb_ != nullptr &&
      !ExecReporting(kCreateFolderStateTable, "AssetStoreBase::Open - creating the folder state")) {
    if (logger) {
      logger->Log(L"[Error] Failed to open store because its state database cannot be written: " +
                      ZentrelStringUtilities::UTF8ToWString(sqlite3_errmsg(stateDb_)),
                  true, true);
    }
    result = kOperationFailed;
  }
  // Remembered even when result is already a failure, so whoever calls this base part must drop it
  // afterwards. OpenSourceStore does so by itself; a store with its own sequence calls
  // ForgetOpenCancelable.
  SetOpenCancelable(cancelable);
  if (IsDatabaseUpgradeNeeded()) {
    if (logger) {
      // Without a connection there is no version to read, so the log shows -1.
      const int version = stateDb_ != nullptr ? ReadDBSchemaVersion(stateDb_) : -1;
      logger->Log(
          L"[Error] Failed to open store because it needs upgrade. It's DB_SCHEMA is: " + std::to_wstring(version),
          true, true);
    }
    result = kOperationFailed;
  }
  return result;
}

OperationResultCode AssetStoreBase::OpenSourceStore(
    const std::set<std::string>& options, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing, int32_t reservedFlag,
    const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2) {
  StateGuard guard(stateLock_);
  // Opening an open store changes nothing and posts no second notification.
  if (open_) return kOperationSucceeded;
  // However the Open ends, the store does not keep its cancelable.
  struct ForgetCancelable {
    AssetStoreBase& store;
    // Declared after the state guard and so destroyed before it: the cancelable is dropped while
    // the lock is still held, and cannot wipe the one that the next Open sets.
    ~ForgetCancelable() { store.SetOpenCancelable(nullptr); }
  } forget{*this};

  // The qualified name matters. A plain Open would dispatch to the concrete store's override,
  // which calls this method, and would recurse without end. The state lock is taken a second time
  // inside, which its recursive type allows.
  OperationResultCode result =
      AssetStoreBase::Open(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  if (result != kOperationSucceeded) return result;
  // Done only after the base part has succeeded, so a store with an unusable database creates no
  // source folder.
  if (createIfMissing) {
    ZTFileSystem::CreateFolderTree(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), sourcePath_));
  }
  if (presenter) presenter->PostFilePath(ZentrelStringUtilities::UTF8ToWString(sourcePath_));
  result = PrepareFolders(options, presenter, cancelable, logger);
  if (result != kOperationSucceeded) return result;
  // Catches a stop that PrepareFolders did not act on. The finished tree is released before open_
  // is ever set, so a cancelled store is neither marked open nor announced.
  if (stopRequested_ || (cancelable && cancelable->IsCancelled())) {
    SetRootFolder(nullptr);
    return kOperationAborted;
  }
  // Set before the notification is posted, so that a receiver asking IsOpen gets true.
  open_ = true;
  NotifyStoreOpened();
  return kOperationSucceeded;
}

bool AssetStoreBase::IsOpen() const { return open_; }

OperationResultCode AssetStoreBase::Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                          const boost::shared_ptr<void>&) {
  // Reaches the cancelable under its own small lock, because the state lock may be held by the
  // very Open that is to stop.
  IsCancelled();
  // Before waiting for the state lock: an Open holding it sees the request and stops.
  stopRequested_ = true;
  StateGuard guard(stateLock_);
  // Holding the lock means that no other thread is still inside an Open. Left set, the flag would
  // make the next OpenSourceStore end with kOperationAborted.
  stopRequested_ = false;
  // Closing a store that is not open still succeeds, but posts no notification.
  if (open_) {
    SetRootFolder(nullptr);
    open_ = false;
    ZTNotificationCenter::GetInstance().Notify(boost::make_shared<AssetStoreCloseNotification>(shared_from_this()));
  }
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetFolder> AssetStoreBase::GetRootFolder() { return GetRootFolderMutable(); }

OperationResultCode AssetStoreBase::GetDefaultFolder(AssetType assetType,
                                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                     boost::shared_ptr<IAssetFolder>& out) {
  boost::shared_ptr<IAssetFolderMutable> folder;
  const OperationResultCode result = GetDefaultFolderMutable(assetType, false, cancelable, logger, folder);
  // Assigned whatever the result, so a failed call replaces the caller's earlier pointer too.
  out = folder;
  return result;
}

boost::shared_ptr<IAssetFolder> AssetStoreBase::RetrieveFolder(const std::string& uid) {
  return RetrieveFolderMutable(uid);
}

boost::shared_ptr<IAssetFolder> AssetStoreBase::RetrieveFolderByPath(const std::vector<std::wstring>& names) {
  return RetrieveFolderMutableByPath(names);
}

bool AssetStoreBase::MatchFoldersByUID() const { return false; }

OperationResultCode AssetStoreBase::SetStoreLocations(const std::vector<boost::shared_ptr<ILocationBase>>& locations) {
  StateGuard guard(stateLock_);
  if (open_ || locations.empty()) return kOperationFailed;
  // Only the first location counts; later ones are ignored. A null first pointer also fails the
  // cast and is refused.
  const auto* location = dynamic_cast<const StorageLocation*>(locations.front().get());
  if (location == nullptr) return kOperationFailed;
  sourcePath_ = location->GetLocationPath().Path();
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetIterator> AssetStoreBase::GetAllAssetIterator() {
  throw std::runtime_error("AssetStoreBase::GetAllAssetIterator - Need to implement in derived class.");
}

boost::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetRootFolderMutable() {
  FolderGuard guard(folderLock_);
  // The caller gets its own shared pointer, so a root fetched before Close stays alive after the
  // store has let go of it.
  return root_;
}

OperationResultCode AssetStoreBase::GetDefaultFolderMutable(AssetType, bool,
                                                            const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                            const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                            boost::shared_ptr<IAssetFolderMutable>&) {
  throw std::runtime_error("IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
}

OperationResultCode AssetStoreBase::MapAssetFolder(const boost::shared_ptr<IAssetFolder>& source, bool create,
                                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                   boost::shared_ptr<IAssetFolderMutable>& out) {
  boost::shared_ptr<IAssetFolderMutable> fromRoot;
  // With an empty prefix, created levels carry the source levels' UIDs unchanged.
  return MapAssetFolderRelative(source, fromRoot, create, "", cancelable, logger, out);
}

boost::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutable(const std::string& uid) {
  FolderGuard guard(folderLock_);
  return RetrieveFolderMutableLocal(uid, root_);
}

OperationResultCode AssetStoreBase::CreateFolder(const std::string& parentUID, const std::wstring& name,
                                                 AssetFolderType folderType, const std::string& uid,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                 boost::shared_ptr<IAssetFolderMutable>& out) {
  // The folder lock is held only for the lookup; CreateSubFolder runs after its release, with the
  // shared pointer keeping the parent alive. When no parent is found, out is left untouched.
  const boost::shared_ptr<IAssetFolderMutable> parent = RetrieveFolderMutable(parentUID);
  if (!parent) return kOperationFailed;
  return parent->CreateSubFolder(name, folderType, uid, cancelable, logger, out);
}

boost::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutableByPath(
    const std::vector<std::wstring>& names) {
  FolderGuard guard(folderLock_);
  // An empty list answers the root itself. For the names A, B the walk goes from the root to A to
  // B; if A is missing, folder becomes empty and the loop ends before B is looked up.
  boost::shared_ptr<IAssetFolderMutable> folder = root_;
  for (const std::wstring& name : names) {
    if (!folder) break;
    folder = folder->GetSubFolderMutable(name);
  }
  return folder;
}

void AssetStoreBase::IsCancelled() {
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable;
  {
    boost::mutex::scoped_lock guard(cancelableLock_);
    cancelable = openCancelable_.lock();
  }
  // Called with the lock released, since this is foreign code: it may take long, and
  // cancelableLock_ is not recursive, so a call back into SetOpenCancelable would deadlock. The
  // answer is discarded; the call itself is what matters here.
  if (cancelable) cancelable->IsCancelled();
}

void AssetStoreBase::SetOpenCancelable(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  boost::mutex::scoped_lock guard(cancelableLock_);
  openCancelable_ = cancelable;
}

OperationResultCode AssetStoreBase::QueryReservedCode() { return kOperationFailed; }

int64_t AssetStoreBase::GetTotalUnitCount(AssetType assetType) {
  // A thread that already holds the recursive lock succeeds here and gets a fresh total.
  StateGuard stateGuard(stateLock_, boost::try_to_lock);
  if (!stateGuard.owns_lock()) return totalUnitCount_;
  FolderGuard folderGuard(folderLock_);
  if (!open_) {
    totalUnitCount_ = 0;
  } else if (root_) {
    // An open store without a root skips this and keeps the previous total.
    totalUnitCount_ = SumUnitCounts(root_, assetType);
  }
  return totalUnitCount_;
}

int64_t AssetStoreBase::SumUnitCounts(const boost::shared_ptr<IAssetFolder>& folder, AssetType assetType) {
  int64_t sum = 0;
  // A folder of another type adds nothing itself, but its children are still visited. With 5 units
  // in a parent of another type and 3 in a child of the requested type, the sum is 3; for
  // kAssetAny it is 8.
  if (assetType == kAssetAny || assetType == FolderAssetType(folder->GetFolderType())) sum = folder->GetUnitCount();
  for (const auto& child : folder->GetSubFolders()) sum += SumUnitCounts(child, assetType);
  return sum;
}

OperationResultCode AssetStoreBase::PrepareFolders(const std::set<std::string>&,
                                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                   const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  // Leaves the root unset, so a store that does not override this opens with no tree.
  return kOperationSucceeded;
}

int32_t AssetStoreBase::QueryReservedFlag2() { return 0; }

void AssetStoreBase::EnableAutoupdateNotifications() {}

void AssetStoreBase::DisableAutoupdateNotifications() {}

OperationResultCode AssetStoreBase::ClearAssetQuery(const std::string&) { return kOperationSucceeded; }

OperationResultCode AssetStoreBase::MapSourceStoreStatus(const boost::shared_ptr<IAssetStore>&,
                                                         const std::function<bool(const AssetInfo&)>&) {
  throw std::runtime_error("AssetStoreBase::MapSourceStoreStatus - Need to implement in derived class.");
}

bool AssetStoreBase::SupportsAutoupdateNotifications() { return false; }

OperationResultCode AssetStoreBase::ReformDatabase() {
  throw std::runtime_error("AssetStoreBase::ReformDatabase - Need to implement in derived class.");
}

void AssetStoreBase::SetRootFolder(const boost::shared_ptr<IAssetFolderMutable>& root) {
  boost::shared_ptr<IAssetFolderMutable> previous = root;
  {
    FolderGuard guard(folderLock_);
    // After the swap, previous holds the old root. It is declared outside the block so that the
    // old tree outlives the guard.
    root_.swap(previous);
  }
  if (root) {
    // Only the root is noted here, as it is never attached to a parent; folders below it are noted
    // when they are attached. Entries of a replaced tree may stay behind, which FindAttachedFolder
    // tolerates.
    NoteFolderUID(root->GetUID(), root);
  } else {
    const boost::mutex::scoped_lock guard(foldersByUIDLock_);
    foldersByUID_.clear();
  }
  // A released tree is destroyed here, outside the lock.
}

void AssetStoreBase::NoteFolderUID(const std::string& uid, const boost::shared_ptr<IAssetFolderMutable>& folder) {
  NoteFolderUIDKey(UIDKey(uid), folder);
}

void AssetStoreBase::NoteFolderUIDKey(uint64_t key, const boost::shared_ptr<IAssetFolderMutable>& folder) {
  const boost::mutex::scoped_lock guard(foldersByUIDLock_);
  const auto [first, last] = foldersByUID_.equal_range(key);
  // Compared by owner, without taking a pointer that could be the last one under the lock.
  for (auto it = first; it != last; ++it) {
    // Two pointers of which neither orders before the other share one owner, so this folder is
    // already noted under the key and attaching it again does not grow the index.
    if (!it->second.owner_before(folder) && !folder.owner_before(it->second)) return;
  }
  // One key may hold several folders, because they carry the same UID or because different UIDs
  // hash alike.
  foldersByUID_.emplace(key, folder);
}

// Needs a non-null folder and the folder lock, as it reads root_. For root > A > B it checks that
// A holds B, then that the root holds A, and ends at the root, which has no parent and equals
// root_.
bool AssetStoreBase::IsAttached(const boost::shared_ptr<IAssetFolderMutable>& folder) {
  boost::shared_ptr<IAssetFolderMutable> at = folder;
  // Each step goes one level up: as many steps as the folder is deep, however deep that is.
  for (;;) {
    const boost::shared_ptr<IAssetFolderMutable> parent =
        boost::dynamic_pointer_cast<IAssetFolderMutable>(at->GetParentFolder());
    // A detached folder, or the top of a released tree, also has no parent but differs from root_,
    // and so answers false.
    if (!parent) return at == root_;
    // A parent pointer alone proves nothing: the parent may have dropped the folder, or hold a
    // different one with the same UID.
    if (parent->GetSubFolderMutableByUID(at->GetUID()) != at) return false;
    at = parent;
  }
}

// Works in three stages: collect the noted folders that carry the UID now, discarding stale
// entries on the way; keep those attached to the current tree; and walk the tree only if more than
// one remains. In the usual case the cost follows the depth of the folder, not the size of the
// tree.
boost::shared_ptr<IAssetFolderMutable> AssetStoreBase::FindAttachedFolder(const std::string& uid) {
  // Let go of outside the lock: a folder may be destroyed with the last pointer to it.
  std::vector<boost::shared_ptr<IAssetFolderMutable>> candidates;
  std::vector<boost::shared_ptr<IAssetFolderMutable>> renamed;
  {
    const uint64_t key = UIDKey(uid);
    const boost::mutex::scoped_lock guard(foldersByUIDLock_);
    const auto [first, last] = foldersByUID_.equal_range(key);
    for (auto it = first; it != last;) {
      boost::shared_ptr<IAssetFolderMutable> folder = it->second.lock();
      const std::string carried = folder ? folder->GetUID() : std::string();
      // Another UID of the same hash is another folder's entry, still good.
      if (folder && carried != uid && UIDKey(carried) == key) {
        ++it;
        continue;
      }
      // The pointer is tested first because a vanished folder yields an empty carried, which would
      // match an empty uid. A folder noted as "a" that now carries "b" loses its entry under "a";
      // the one under "b" was noted when its UID changed.
      if (!folder || carried != uid) {
        if (folder) renamed.push_back(std::move(folder));
        // Erasing from an unordered container invalidates only iterators to the erased entry, so
        // last stays valid for the rest of the loop.
        it = foldersByUID_.erase(it);
        continue;
      }
      candidates.push_back(std::move(folder));
      ++it;
    }
  }
  std::vector<boost::shared_ptr<IAssetFolderMutable>> attached;
  for (const auto& candidate : candidates) {
    // The climb calls into folders, so it runs after foldersByUIDLock_ is released. Without a root
    // nothing can be attached.
    if (root_ && IsAttached(candidate)) attached.push_back(candidate);
  }
  if (attached.empty()) return {};
  if (attached.size() == 1) return attached.front();
  // Several folders carry it: the walk tells which comes first.
  return RetrieveFolderMutableLocal(uid, root_);
}

void AssetStoreBase::NotifyStoreOpened() {
  // shared_from_this throws if no shared pointer owns the store, so a store must not be opened as
  // a plain local object.
  ZTNotificationCenter::GetInstance().Notify(boost::make_shared<AssetStoreOpenNotification>(shared_from_this()));
}

std::vector<std::wstring> AssetStoreBase::GetEntriesNotTaken() const {
  const boost::mutex::scoped_lock guard(notTakenLock_);
  // Returns a copy made under the lock, so a caller can read it while another Open adds lines.
  return notTaken_;
}

void AssetStoreBase::NoteEntryNotTaken(std::wstring line) {
  const boost::mutex::scoped_lock guard(notTakenLock_);
  notTaken_.push_back(std::move(line));
}

void AssetStoreBase::ClearEntriesNotTaken() {
  const boost::mutex::scoped_lock guard(notTakenLock_);
  notTaken_.clear();
}

std::optional<ZTFileSystem::ContainedFolder> ChosenFolderOf(const boost::shared_ptr<IAssetStore>& store) {
  // The cast gives an empty pointer both for an empty store and for one not derived from
  // AssetStoreBase, and either answers nullopt.
  const auto base = boost::dynamic_pointer_cast<AssetStoreBase>(store);
  return base ? base->ChosenFolder() : std::nullopt;
}

}  // namespace ZentrelMIMEEngineCommon
