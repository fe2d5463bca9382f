// The services of AppleMailDBStoreSQLITE for incremental use: automatic update notifications after
// the index files have changed, and the import of per-item outcomes from another store into the
// item history.
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/framework/DelayedCBInvoker.h"
#include "engine/framework/FSWatcher.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/ZTNotification.h"
#include "engine/framework/ZTNotificationCenter.h"

namespace ZentrelMIMEEngineCommon {

using namespace applemail;

namespace {

// When this preference is true in the store, an import ends successfully without touching the
// history.
constexpr char kSchemaFreezePreference[] = "com.quellbrone.PRE_DB_SCHEMA_FREEZE_2";

// Writes one history row; 1 when the statement was never prepared, else SQLITE_OK or the code of
// the bind or the step that failed.
int WriteHistoryRow(const boost::shared_ptr<sqlite3_stmt>& insert, const std::string& folderId, int64_t rowId,
                    const std::string& identity, int status) {
  if (!insert) return 1;
  // One statement serves all the rows, and SQLite refuses to bind to a statement that has been
  // stepped and not reset. The result is ignored because a reset only repeats the error of the
  // previous step.
  sqlite3_reset(insert.get());
  int result = BindValues(insert, 1, folderId, rowId, identity, status);
  if (result == SQLITE_OK) result = sqlite3_step(insert.get());
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

// A failed statement of the import: written down with SQLite's message; the import then fails and
// its savepoint takes back what it wrote.
OperationResultCode ImportFailed(sqlite3* state, const char* what, int result) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE::MapSourceStoreStatus - %s: %s\n", what,
                      SQLiteErrorText(state, result).c_str());
  return kOperationFailed;
}

}  // namespace

// The callback holds the store weakly because the store owns the invoker that holds the callback;
// a strong pointer would close a cycle and keep the store alive. Locking it keeps the store alive
// for the length of the notification, and a store already gone is passed over silently.
std::function<void()> AppleMailDBStoreSQLITE::AutoupdateCallback(const boost::weak_ptr<AppleMailDBStoreSQLITE>& store) {
  return [store] {
    if (const boost::shared_ptr<AppleMailDBStoreSQLITE> alive = store.lock()) {
      ZTNotificationCenter::GetInstance().Notify(boost::make_shared<AssetStoreUpdateContentNotification>(alive));
    }
  };
}

// The values are read when an invoker is created, so a call while notifications are enabled takes
// effect only after they are disabled and enabled again.
void AppleMailDBStoreSQLITE::SetAutoupdateTiming(int64_t delaySeconds, ScheduleTimer* timer) {
  boost::mutex::scoped_lock guard(autoupdateLock_);
  autoupdateDelaySeconds_ = delaySeconds;
  autoupdateTimer_ = timer;
}

// The store must already be owned by a shared pointer, or shared_from_this throws.
void AppleMailDBStoreSQLITE::EnableAutoupdateNotifications() {
  const auto self = boost::static_pointer_cast<AppleMailDBStoreSQLITE>(shared_from_this());
  boost::shared_ptr<DelayedCBInvoker> invoker;
  {
    boost::mutex::scoped_lock guard(autoupdateLock_);
    // The invoker doubles as the mark that notifications are on, so a repeated call adds no second
    // set of watchers.
    if (invoker_) return;
    invoker_ =
        boost::make_shared<DelayedCBInvoker>(AutoupdateCallback(self), autoupdateDelaySeconds_, autoupdateTimer_);
    invoker = invoker_;
  }
  invoker->Start();
  std::vector<boost::shared_ptr<FSWatcher>> watchers;
  // In write-ahead mode SQLite puts changes into the log file first and the main file may stay
  // untouched for a while, so watching the index alone would miss updates.
  for (const char* suffix : {"", kWalSuffix, kShmSuffix}) {
    try {
      watchers.push_back(boost::make_shared<FSWatcher>(envelopeIndexPath_ + suffix,
                                                       boost::static_pointer_cast<NotificationListener>(self)));
    } catch (const std::exception&) {
      // A file whose status cannot be read is not watched; the others still are.
    }
  }
  // The watchers are built without the lock, since a report from one of them takes this same
  // non-recursive mutex in OnFileModified.
  boost::mutex::scoped_lock guard(autoupdateLock_);
  watchers_.insert(watchers_.end(), watchers.begin(), watchers.end());
}

void AppleMailDBStoreSQLITE::DisableAutoupdateNotifications() {
  std::vector<boost::shared_ptr<FSWatcher>> watchers;
  boost::shared_ptr<DelayedCBInvoker> invoker;
  {
    boost::mutex::scoped_lock guard(autoupdateLock_);
    // With the members emptied under the lock, a late report finds no invoker in OnFileModified
    // and is dropped, and a new enable can start afresh.
    watchers.swap(watchers_);
    invoker.swap(invoker_);
  }
  // Released outside the lock: a watch being destroyed may still report once.
  watchers.clear();
  invoker.reset();
}

// The path is ignored, as a change to any of the watched files means the same. The local copy
// keeps the invoker alive during Trigger even if another thread disables notifications meanwhile,
// and Trigger runs without the lock.
void AppleMailDBStoreSQLITE::OnFileModified(const std::string&) {
  boost::shared_ptr<DelayedCBInvoker> invoker;
  {
    boost::mutex::scoped_lock guard(autoupdateLock_);
    invoker = invoker_;
  }
  if (invoker) invoker->Trigger();
}

// Walks the items of `source` and records for each accepted email the folder, the row id in this
// index, the identity and a status. Items whose folder id is no number or whose folder is unknown
// here are skipped without failing the import.
OperationResultCode AppleMailDBStoreSQLITE::MapSourceStoreStatus(const boost::shared_ptr<IAssetStore>& source,
                                                                 const std::function<bool(const AssetInfo&)>& filter) {
  boost::unique_lock<boost::recursive_timed_mutex> guard(StateLock());
  if (!IsOpen() || !source || !source->IsOpen()) return kOperationFailed;
  sqlite3* state = GetStateDatabase();
  // The returns that do not call End(true) leave the history as it was before the import.
  SQLiteTransactionGuard transaction(state, true);
  const boost::shared_ptr<IAssetIterator> iterator = source->GetAllAssetIterator();
  if (!iterator) return kOperationFailed;
  const OperationResultCode begun = iterator->Begin();
  if (begun != kOperationSucceeded) return begun;
  bool frozen = false;
  // Only an outright failure stops here; another code, such as for a preference that was never
  // stored, counts as not frozen.
  const OperationResultCode read = GetBoolPreference(kSchemaFreezePreference, frozen);
  if (read == kOperationFailed) return kOperationFailed;
  if (read == kOperationSucceeded && frozen) {
    transaction.End(true);
    return kOperationSucceeded;
  }
  // Placeholders are numbered from -1 again in each import, so those of a longer earlier run would
  // otherwise remain among the new ones.
  int result = sqlite3_exec(state, "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE MESSAGEROWID < 0;",
                            nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return ImportFailed(state, "removing the placeholders of an earlier import", result);
  const boost::shared_ptr<sqlite3_stmt> insert = PrepareStatement(
      state, "INSERT OR REPLACE INTO `AppleMailDBStoreSQLITE.FolderAssetHistory` VALUES(?1, ?2, ?3, ?4);", &result);
  if (!insert) return ImportFailed(state, "preparing the history rows", result);
  int64_t placeholder = 0;
  boost::shared_ptr<AppleMailAssetFolderSQLITE> folder;
  for (; iterator->IsValid(); iterator->Increment()) {
    const AssetInfo info = iterator->GetCurrentAssetInfo();
    if ((filter && !filter(info)) || info.assetType != kAssetEmail) continue;
    const std::optional<int64_t> mailboxId = ParseInt64(info.folderId);
    if (!mailboxId) continue;
    // Keeps the last folder, so a run of items from one mailbox costs a single lookup.
    if (!folder || folder->GetUID() != info.folderId) folder = FindFolderByMailboxId(*mailboxId);
    if (!folder) continue;
    // A source below 1 means the mailbox's own id is used: for mailbox 12, a source of 0 gives 12
    // and a source of 7 gives 7.
    const int64_t stored = folder->GetMailboxSource();
    const int64_t rowId = GetFileId(info.extra, stored >= 1 ? stored : *mailboxId);
    if (rowId == 0) {
      // An item without a match in the index still gets a row, under -1, -2 and so on, which
      // cannot collide with a positive row id.
      result = WriteHistoryRow(insert, info.folderId, --placeholder, info.extra, 1);
    } else {
      // The incomplete-content flag, and not the all-ones word of a record without flags.
      const int status = (info.reserved & 0x80000004u) == kAssetFlagIncomplete ? 3 : 1;
      // For a word of all ones the mask leaves 0x80000004, which differs from the flag alone, so
      // the status is 1 and not 3.
      result = WriteHistoryRow(insert, info.folderId, rowId, info.extra, status);
    }
    if (result != SQLITE_OK) return ImportFailed(state, "writing a history row", result);
  }
  // Reached only after the last row was written, so the import is kept whole or not at all.
  transaction.End(true);
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
