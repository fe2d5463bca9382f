/*
 * Keeps the store's side of the state database and its life cycle: the tables are created or
 * widened at construction, moved from older forms, cleared per folder, and filled with another
 * store's items as already delivered. Open works under the state lock and in a fixed order: the
 * base opens, the folder tree is built, and then the older tables are moved, since their new keys
 * are the UIDs of the tree's folders. An opening that fails after the base step or is cancelled
 * drops the tree again. File events pass to the update watch only when they concern a summary
 * file.
 */
#include "engine/thunderbird/TBAssetStore.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/thunderbird/TBMsfSync.h"
#include "engine/thunderbird/TBStateDatabase.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using StateLockGuard = boost::unique_lock<boost::recursive_timed_mutex>;

// The backquotes make the dotted text one table name, not a schema and a table. The ROWID given
// here is the FOLDERID of the message rows, and AUTOINCREMENT does not hand out a deleted number
// again, so a forgotten folder's number does not pass to another folder.
constexpr char kCreateFolders[] =
    "CREATE TABLE IF NOT EXISTS `TBStore.MorkFoldersV1` (`ROWID`\tINTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,"
    "`FOLDERUID`\tTEXT UNIQUE);";
// ROWID is an ordinary column here, not a primary key: SQLite does not fill it in, so an insert
// has to name the number itself.
constexpr char kCreateFolderUIDUpdates[] =
    "CREATE TABLE IF NOT EXISTS `TBStore.MorkFoldersV1UIDUpdated` (`ROWID`\tINTEGER UNIQUE,`FOLDERUID`\tTEXT);";
// These rows have numbers of their own, unrelated to FOLDERID; a stamp is found by its folder's
// UID.
constexpr char kCreateTimeStamps[] =
    "CREATE TABLE IF NOT EXISTS `TBStore.MorkFoldersTimeStampV1` (`ROWID`\tINTEGER PRIMARY KEY AUTOINCREMENT "
    "UNIQUE,`FOLDERUID`\tTEXT UNIQUE,`LASTMODIFIEDTIME` INTEGER,`SUMMARYSIZE` INTEGER);";
// A state database of an older form holds the time stamps without the summary's size.
constexpr char kSummarySizeColumn[] = "SUMMARYSIZE";
constexpr char kAddSummarySize[] = "ALTER TABLE `TBStore.MorkFoldersTimeStampV1` ADD COLUMN `SUMMARYSIZE` INTEGER;";
// The order of the columns matters: MapSourceStoreStatus inserts by position, and KEYWORDS stands
// last because that is where ALTER TABLE puts it in an older table. The uniqueness over FOLDERID
// and MORKASSETUID keeps one row per item and folder.
constexpr char kCreateAssets[] =
    "CREATE TABLE IF NOT EXISTS `TBStore.MorkAssetsV1` (`ROWID`\tINTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,"
    "`FOLDERID`\tINTEGER,`MSGKEY`\tINTEGER,`OFFSET`\tINTEGER,`ACTUALSIZE`\tINTEGER,`DISKSIZE`\tINTEGER,"
    "`MSGID`\tTEXT,`TIME` INTEGER,`DISPLAYDETAIL` TEXT,`MORKASSETUID` TEXT,`FLAGS` INTEGER,`STORETOKEN` TEXT,"
    "`QUERYSTATUS` INTEGER,`KEYWORDS` TEXT, UNIQUE(`FOLDERID`, `MORKASSETUID`));";
// A state database of an older form holds the message rows without their keywords.
constexpr char kKeywordsColumn[] = "KEYWORDS";
constexpr char kAddKeywords[] = "ALTER TABLE `TBStore.MorkAssetsV1` ADD COLUMN `KEYWORDS` TEXT;";

// Whether `table` has a column named `column`.
bool HasColumn(sqlite3* db, const std::string& table, const char* column) {
  const auto columns = PrepareStateStatement(db, "SELECT name FROM pragma_table_info(?1);");
  CheckStateBind(db, BindText(columns, 1, table), "Reading a table's columns");
  while (StepStateStatement(db, columns, "Reading a table's columns")) {
    const unsigned char* name = sqlite3_column_text(columns.get(), 0);
    if (name != nullptr && std::string_view(reinterpret_cast<const char*>(name)) == column) return true;
  }
  return false;
}

// Gives 1 when the table exists, else 0. The name goes into the SQL text unescaped, so it must be
// a fixed name without quotes, as the callers here pass.
int64_t CountTables(sqlite3* db, const char* name) {
  int64_t count = 0;
  const std::string sql = std::string("select count(*) from sqlite_master where type='table' and name='") + name + "'";
  ExecState(db, sql, ExecCallbackInt64, &count);
  return count;
}

// Used for dropping the older tables: SQLite refuses a drop with SQLITE_LOCKED while another
// statement on the connection is still reading.
void ExecRetryingState(sqlite3* db, const std::string& sql) {
  if (ExecRetryOnLocked(db, sql) != SQLITE_OK) ThrowStateDatabaseError(db, "\"" + sql + "\"");
}

// Re-keys the rows of `table` from each folder's summary path to its UID.
void RekeyBySummaryPath(sqlite3* db, const char* update, const boost::shared_ptr<IAssetFolder>& root) {
  // One prepared statement serves the whole tree: ?1 is the folder's UID, ?2 the summary path it
  // replaces. A row whose path belongs to no folder of the tree keeps the path as its key.
  const boost::shared_ptr<sqlite3_stmt> statement = PrepareStateStatement(db, update);
  std::list<boost::shared_ptr<IAssetFolder>> folders;
  // No cancelable is passed: the callers drop the older table right afterwards, so the walk has to
  // reach every folder.
  TBAssetStore::CollectFolders(root, folders, nullptr);
  for (const boost::shared_ptr<IAssetFolder>& folder : folders) {
    const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(folder);
    if (!tb) continue;
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    sqlite3_reset(statement.get());
    CheckStateBind(db, BindValues(statement, 1, tb->GetUID(), tb->SummaryPath()), "Moving a folder's older row");
    StepStateStatement(db, statement, "Moving a folder's older row");
  }
}

// Whether the file name of `path` has the summary extension: its part from the last ".", in any
// letter case ("." and ".." have none).
bool IsSummaryPath(std::string_view path) {
  // Without a "/" rfind gives npos, and npos + 1 is 0, so the whole path is the name.
  // "/p/Inbox.MSF" gives "Inbox.MSF", whose ".MSF" matches; "/p/a.msf/Inbox" gives "Inbox", which
  // has no dot and does not match.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name == "." || name == "..") return false;
  return EqualsNoCase(name.substr(dot), thunderbird_format::kSummaryExtension);
}

}  // namespace

// Without a state database no table is made, and the store can still be constructed.
TBAssetStore::TBAssetStore(const std::string& path, const std::wstring& displayName, const std::string& stateDbPath,
                           bool isPostbox, bool allowFolderScan)
    : AssetStoreBase(path, displayName.empty() ? L"Mozilla Email Database" : displayName,
                     isPostbox ? kStorePostbox : kStoreThunderbird, stateDbPath),
      allowFolderScan_(allowFolderScan) {
  if (sqlite3* db = GetStateDatabase()) {
    for (const char* sql : {kCreateFolders, kCreateFolderUIDUpdates, kCreateTimeStamps, kCreateAssets}) {
      ExecState(db, sql);
    }
    // Runs after the creation: a table just made has the column already, while an older one was
    // left alone by IF NOT EXISTS and gets it here, empty in its existing rows.
    if (!HasColumn(db, "TBStore.MorkFoldersTimeStampV1", kSummarySizeColumn)) ExecState(db, kAddSummarySize);
    if (!HasColumn(db, "TBStore.MorkAssetsV1", kKeywordsColumn)) ExecState(db, kAddKeywords);
  }
}

TBAssetStore::~TBAssetStore() {
  // The connection closes with the store: the stamps kept are written before.
  try {
    // An exception leaving a destructor would end the process, so a failed write is only reported.
    WriteSummaryStamps();
  } catch (const TBStateDatabaseError& error) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::~TBAssetStore - %s\n", error.what());
  }
}

bool TBAssetStore::SupportsFolderType(int32_t) const { return false; }

// Threads may call this together without a lock. The test subtracts instead of adding, so a huge
// `bytes` cannot wrap round: with a bound of 100 and 70 taken, 30 is granted and 31 refused. When
// another thread changed the total in between, the exchange fails, loads the new total into
// `taken`, and the test runs again.
bool TBAssetStore::TakeSummaryRoom(size_t bytes) {
  size_t taken = summaryRoomTaken_.load();
  do {
    // What is taken never passes the bound.
    if (bytes > msf_sync::kKeptSummaryBytes - taken) return false;
  } while (!summaryRoomTaken_.compare_exchange_weak(taken, taken + bytes));
  return true;
}

OperationResultCode TBAssetStore::Open(const std::set<std::string>& options,
                                       const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                                       int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                                       const boost::shared_ptr<void>& handle2) {
  StateLockGuard guard(StateLock());
  // Opening an open store succeeds without building the tree again.
  if (IsOpen()) return kOperationSucceeded;
  // Forgets the cancelable on every way out. Declared after the lock guard, it is destroyed before
  // it, so this still happens under the state lock.
  struct Forget {
    TBAssetStore& store;
    ~Forget() { store.ForgetOpenCancelable(); }
  } forget{*this};

  OperationResultCode result =
      AssetStoreBase::Open(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  if (result != kOperationSucceeded) return result;
  if (presenter) presenter->PostFilePath(UTF8ToWString(GetSourcePath()));
  result = PrepareFolders(options, presenter, cancelable, logger);
  if (result >= kOperationFailed && logger) {
    logger->Log(
        L"Error occurred while loading data from Thunderbird/Postbox database. Following folder path is not "
        L"a valid Thunderbird/Postbox Profile folder: " +
            UTF8ToWString(GetSourcePath()),
        true, true);
  }
  // Cancellation is judged before the result: a cancelled load ends as kOperationAborted even when
  // the tree was built or its building failed.
  if (!(cancelable && cancelable->IsCancelled()) && !StopRequested()) {
    if (result == kOperationSucceeded) {
      try {
        // Needs the finished tree, and comes before the open flag is set: when it fails, the store
        // has not been marked open and the tree is dropped.
        UpgradeLegacyFolderTables();
      } catch (const TBStateDatabaseError& error) {
        if (logger) logger->Log(L"[Error] " + UTF8ToWString(error.what()), true, true);
        SetRootFolder(nullptr);
        return kOperationFailed;
      }
    }
    SetOpenFlag(result == kOperationSucceeded);
    if (result == kOperationSucceeded) {
      // Sent after the flag is set, so a listener finds the store open; the state lock is still
      // held.
      NotifyStoreOpened();
      return kOperationSucceeded;
    }
  } else {
    SetOpenFlag(false);
    result = kOperationAborted;
  }
  // Reached by a failed and by an aborted load alike: neither leaves a partly built tree behind.
  SetRootFolder(nullptr);
  return result;
}

void TBAssetStore::UpgradeLegacyFolderTables() {
  sqlite3* db = GetStateDatabase();
  // The stamps migrated replace those of the table: the stamps kept go there first.
  WriteSummaryStamps();
  if (!db) return;
  const boost::shared_ptr<IAssetFolder> root = GetRootFolder();
  // The older table's existence is the sign that its rows are still to be moved. It is dropped
  // last, so a run broken off earlier starts again, and the DELETE clears what that run had
  // copied.
  if (CountTables(db, "TBStore.MorkFolders") >= 1) {
    // ROWID is copied along with the path, so the FOLDERID values in the message rows still point
    // to the same folders.
    ExecState(db,
              "DELETE FROM `TBStore.MorkFoldersV1`; INSERT INTO `TBStore.MorkFoldersV1` SELECT `ROWID`, `PATH` "
              "FROM `TBStore.MorkFolders`;");
    if (root) RekeyBySummaryPath(db, "UPDATE `TBStore.MorkFoldersV1` SET FOLDERUID=?1 WHERE FOLDERUID=?2", root);
    ExecRetryingState(db, "DROP TABLE IF EXISTS `TBStore.MorkFolders`;");
  }
  // The time stamps are judged by their own older table, whichever way the folders' step went.
  if (CountTables(db, "TBStore.MorkFoldersTimeStamp") < 1) return;
  // The columns are named because the older table has no summary size; SUMMARYSIZE stays NULL in
  // the rows moved.
  ExecState(db,
            "DELETE FROM `TBStore.MorkFoldersTimeStampV1`; INSERT INTO `TBStore.MorkFoldersTimeStampV1` (`ROWID`, "
            "`FOLDERUID`, `LASTMODIFIEDTIME`) SELECT `ROWID`, `PATH`, `LASTMODIFIEDTIME` FROM "
            "`TBStore.MorkFoldersTimeStamp`;");
  if (root) RekeyBySummaryPath(db, "UPDATE `TBStore.MorkFoldersTimeStampV1` SET FOLDERUID=?1 WHERE FOLDERUID=?2", root);
  ExecRetryingState(db, "DROP TABLE IF EXISTS `TBStore.MorkFoldersTimeStamp`;");
}

void TBAssetStore::CollectFolders(const boost::shared_ptr<IAssetFolder>& folder,
                                  std::list<boost::shared_ptr<IAssetFolder>>& out,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (!folder) return;
  // An explicit stack: a deep tree does not deepen the call stack.
  std::vector<boost::shared_ptr<IAssetFolder>> pending{folder};
  while (!pending.empty()) {
    boost::shared_ptr<IAssetFolder> next = std::move(pending.back());
    pending.pop_back();
    out.push_back(next);
    const std::vector<boost::shared_ptr<IAssetFolder>> children = next->GetSubFolders();
    // Looked at only for a folder with children. The list then ends early, with this folder in it,
    // and the caller is not told.
    if (!children.empty() && cancelable && cancelable->IsCancelled()) return;
    // Pushed in reverse because the last one is taken first: for a folder A with children B and C
    // the stack holds C, B, and the result is A, B, all below B, then C.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

void TBAssetStore::UpdateDatabaseSchema() {
  if (sqlite3* db = GetStateDatabase(); db && CountTables(db, "TBStore.MorkAssets") >= 1) {
    // The NULL gives each row a new number, so rows already in the new table are not overwritten.
    // PROCESSED carries over as QUERYSTATUS, and KEYWORDS, not named, stays NULL.
    ExecState(db,
              "INSERT INTO `TBStore.MorkAssetsV1` (`ROWID`, `FOLDERID`, `MSGKEY`, `OFFSET`, `ACTUALSIZE`, `DISKSIZE`, "
              "`MSGID`, `TIME`, `DISPLAYDETAIL`, `MORKASSETUID`, `FLAGS`, `STORETOKEN`, `QUERYSTATUS`) SELECT NULL, "
              "`FOLDERID`, `MSGKEY`, `OFFSET`, `ACTUALSIZE`, "
              "`DISKSIZE`, `MSGID`,  `TIME`, `DISPLAYDETAIL`, `MORKASSETUID`, 0, NULL, `PROCESSED` FROM "
              "`TBStore.MorkAssets`");
    ExecRetryingState(db, "DROP TABLE IF EXISTS `TBStore.MorkAssets`");
  }
  // Comes last: when moving the rows throws, the base's step is not reached.
  AssetStoreBase::UpdateDatabaseSchema();
}

OperationResultCode TBAssetStore::ClearAssetQuery(const std::string& folderUID) {
  sqlite3* db = GetStateDatabase();
  if (!db) return kOperationSucceeded;
  // All or nothing: a failed statement rolls back what the others did.
  SQLiteSavepoint savepoint(db, std::to_string(reinterpret_cast<uintptr_t>(this)) + "-TBStore.ClearAssetQuery", false);
  try {
    // The rows of folders left for later are there to be forgotten too, and the stamps kept.
    RecordFolderRows();
    WriteSummaryStamps();
    if (folderUID.empty()) {
      // `TBStore.MorkFoldersV1UIDUpdated` is left as it is, here and when a single folder is
      // forgotten.
      ExecState(db, "DELETE FROM `TBStore.MorkAssetsV1`;");
      ExecState(db, "DELETE FROM `TBStore.MorkFoldersV1`;");
      ExecState(db, "DELETE FROM `TBStore.MorkFoldersTimeStampV1`;");
    } else {
      int64_t id = -1;
      const auto select = PrepareStateStatement(db, "SELECT ROWID FROM `TBStore.MorkFoldersV1` WHERE FOLDERUID=?1;");
      CheckStateBind(db, BindText(select, 1, folderUID), "Looking up a folder");
      if (StepStateStatement(db, select, "Looking up a folder")) id = sqlite3_column_int64(select.get(), 0);
      // A UID without a folder row deletes nothing, not even a time stamp, and counts as success.
      // The -1 cannot be a real number, as AUTOINCREMENT starts at 1.
      if (id >= 0) {
        for (const char* sql : {"DELETE FROM `TBStore.MorkAssetsV1` WHERE FOLDERID = ?1;",
                                "DELETE FROM `TBStore.MorkFoldersV1` WHERE ROWID = ?1;"}) {
          const auto statement = PrepareStateStatement(db, sql);
          CheckStateBind(db, BindInt64(statement, 1, id), "Forgetting a folder");
          StepStateStatement(db, statement, "Forgetting a folder");
        }
        // Deleted by UID, since a stamp's ROWID is not the folder's. A stamp left behind could let
        // the next synchronisation take the summary as already read.
        const auto statement =
            PrepareStateStatement(db, "DELETE FROM `TBStore.MorkFoldersTimeStampV1` WHERE FOLDERUID=?1");
        CheckStateBind(db, BindText(statement, 1, folderUID), "Forgetting a folder");
        StepStateStatement(db, statement, "Forgetting a folder");
      }
    }
  } catch (const TBStateDatabaseError& error) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::ClearAssetQuery - %s\n", error.what());
    return kOperationFailed;
  }
  // A release that fails kept nothing (the failure is on the diagnostic channel).
  return savepoint.Release() ? kOperationSucceeded : kOperationFailed;
}

void TBAssetStore::EnableAutoupdateNotifications() {
  // The store must already be owned by a shared pointer, or shared_from_this throws; this cannot
  // be called from the constructor.
  const auto self = boost::static_pointer_cast<TBAssetStore>(shared_from_this());
  autoupdate_.Enable(self, {GetSourcePath()}, self);
}

void TBAssetStore::DisableAutoupdateNotifications() { autoupdate_.Disable(); }

void TBAssetStore::OnFileCreated(const std::string& path) {
  if (IsSummaryPath(path)) autoupdate_.Trigger();
}

void TBAssetStore::OnFileModified(const std::string& path) {
  if (IsSummaryPath(path)) autoupdate_.Trigger();
}

void TBAssetStore::OnFileRemoved(const std::string& path) {
  if (IsSummaryPath(path)) autoupdate_.Trigger();
}

// A summary written under another name and then renamed counts through its new name:
// "Inbox.msf.tmp" has the extension ".tmp", but "Inbox.msf" triggers the watch.
void TBAssetStore::OnFileRenamed(const std::string& oldPath, const std::string& newPath) {
  if (IsSummaryPath(oldPath) || IsSummaryPath(newPath)) autoupdate_.Trigger();
}

OperationResultCode TBAssetStore::MapSourceStoreStatus(const boost::shared_ptr<IAssetStore>& source,
                                                       const std::function<bool(const AssetInfo&)>& filter) {
  StateLockGuard guard(StateLock());
  const boost::shared_ptr<AssetStoreBase> sourceBase = boost::dynamic_pointer_cast<AssetStoreBase>(source);
  // A null source, or one not built on AssetStoreBase, fails the cast and is refused like a closed
  // one.
  if (!IsOpen() || !sourceBase || !sourceBase->IsOpen()) return kOperationFailed;
  // The source stays open while it is walked: a Thunderbird source is held by its state lock (a
  // store importing from itself holds it already); other stores lock their own walks.
  boost::unique_lock<boost::recursive_timed_mutex> sourceGuard;
  if (const auto tbSource = boost::dynamic_pointer_cast<TBAssetStore>(source)) {
    sourceGuard = boost::unique_lock<boost::recursive_timed_mutex>(tbSource->StateLock());
  }
  sqlite3* db = GetStateDatabase();
  if (!db) return kOperationFailed;
  SQLiteTransactionGuard transaction(db, true);
  const boost::shared_ptr<IAssetIterator> iterator = source->GetAllAssetIterator();
  const OperationResultCode begun = iterator ? iterator->Begin() : kOperationFailed;
  if (begun != kOperationSucceeded) return begun;
  try {
    // `info.folderId` is the folder's UID in the source; this table turns it into the number the
    // message rows use.
    const boost::shared_ptr<sqlite3_stmt> lookup =
        PrepareStateStatement(db, "SELECT ROWID FROM `TBStore.MorkFoldersV1UIDUpdated` WHERE FOLDERUID=?1");
    // Values go by column position: ?1 is FOLDERID, ?2 MSGID, ?3 MORKASSETUID, ?4 STORETOKEN and
    // ?5 QUERYSTATUS. A column added to the table needs a value here too.
    const boost::shared_ptr<sqlite3_stmt> insert = PrepareStateStatement(
        db, "INSERT INTO `TBStore.MorkAssetsV1` VALUES(NULL, ?1, 0, 0, 1, 1, ?2, 0, NULL, ?3, 0, ?4, ?5, NULL);");
    while (iterator->IsValid()) {
      const AssetInfo info = iterator->GetCurrentAssetInfo();
      // The filter is asked first, so it also sees items that are not mail; an empty filter
      // accepts everything.
      if ((!filter || filter(info)) && info.assetType == kAssetEmail) {
        // New for each item and stored as both MSGID and STORETOKEN, so it cannot reveal a
        // repeated item; `info.extra` together with the folder's number does that.
        const std::string token = Utilities::GetUUID();
        // Set back for each item: 0 stands when the UID has no row, and is no number AUTOINCREMENT
        // gives a folder.
        int64_t folderId = 0;
        CheckStateBind(db, ResetAndBindText(lookup, info.folderId), "Looking up a folder");
        if (StepStateStatement(db, lookup, "Looking up a folder")) folderId = sqlite3_column_int(lookup.get(), 0);
        // The incomplete flag counts only while the value is positive as a signed 32-bit number:
        // with the bit 0x80000000 set as well, the item is recorded as delivered, not as a
        // placeholder.
        const bool incomplete = (info.reserved & kAssetFlagIncomplete) != 0 && static_cast<int32_t>(info.reserved) > 0;
        const int64_t state = incomplete ? kTBStatusPlaceholder : kTBStatusDelivered;
        // The result is not checked, because SQLite repeats the last step's error here, such as
        // the refusal of a duplicate.
        sqlite3_reset(insert.get());
        CheckStateBind(db, BindValues(insert, 1, folderId, token, info.extra, token, state), "Recording an item");
        // Stepped directly, so that a constraint refusal can be told from a real error. SQLite
        // undoes only the refused insert, and the transaction goes on.
        const int stepped = sqlite3_step(insert.get());
        // An item recorded before keeps its row: the table's uniqueness refuses the second one.
        if (stepped != SQLITE_DONE && stepped != SQLITE_CONSTRAINT) ThrowStateDatabaseError(db, "Recording an item");
      }
      iterator->Increment();
    }
  } catch (const TBStateDatabaseError& error) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::MapSourceStoreStatus - %s\n", error.what());
    return kOperationFailed;
  }
  // Reached only after the whole source was walked without a database error.
  transaction.End(true);
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
