// The state database of AssetStoreBase: opening, closing and archiving it, its schema version, and
// the saved folder state with its comparison against the live tree.
#include <filesystem>
#include <string_view>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/AssetStoreBase.h"

namespace ZentrelMIMEEngineCommon {

namespace {

constexpr char kPreferencesName[] = "storepref";

constexpr char kInsertFolderState[] =
    "INSERT OR REPLACE INTO `AssetStoreBase.FolderStateV1` (`NAME`,`FOLDERID`,`PARENTFOLDERID`,`DEFAULTTYPE`) "
    "VALUES(?1,?2, ?3, ?4)";

constexpr char kCopyFolderStateToScratch[] =
    "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;\t\t\t\t\t\tCREATE TABLE "
    "`AssetStoreBase.FolderStateTemp` (\t\t\t\t\t\t`NAME`\tTEXT,\t\t\t\t\t\t`FOLDERID`\tTEXT UNIQUE,\t\t\t\t\t\t"
    "`PARENTFOLDERID`\tTEXT,\t\t\t\t\t\t`DEFAULTTYPE`\tINTEGER,\t\t\t\t\t\t`PROCESSED` INTEGER,\t\t\t\t\t\t"
    "PRIMARY KEY(FOLDERID));\t\t\t\t\t\tINSERT INTO `AssetStoreBase.FolderStateTemp` SELECT "
    "`NAME`,`FOLDERID`,`PARENTFOLDERID`,`DEFAULTTYPE`, 0 from `AssetStoreBase.FolderStateV1`;";

constexpr char kDropScratch[] = "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;";

// The text of a column; "" for NULL.
std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(statement, column));
}

// The single integer a query answers; 0, with SQLite's message on the diagnostic channel, when it
// fails.
int64_t QueryInt64(sqlite3* db, const char* sql, const std::string& context) {
  int64_t value = 0;
  if (SQLiteFailed(ReportSQLiteFailure(db, sqlite3_exec(db, sql, ExecCallbackInt64, &value, nullptr), context))) {
    return 0;
  }
  return value;
}

// Runs `update` (prepared, its parameters bound by `bound`, the bind result) once and resets it;
// false, with SQLite's message on the diagnostic channel, when a bind or the step failed.
bool StepOnce(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& update, int bound, const std::string& context) {
  const int result = bound == SQLITE_OK ? sqlite3_step(update.get()) : bound;
  // The reset's result repeats the step's, examined here.
  sqlite3_reset(update.get());
  return !SQLiteFailed(ReportSQLiteFailure(db, result, context));
}

// Folders whose kinds are not tracked between runs; their subtrees are skipped too.
bool IsUntrackedFolderType(AssetFolderType type) {
  return type == kFolderJournal || type == kFolderNotes || type == kFolderTasks;
}

}  // namespace

bool AssetStoreBase::IsInMemory() const { return stateDbPath_ == kInMemoryStateDatabase; }

bool AssetStoreBase::ExecReporting(const char* sql, const std::string& context) {
  if (stateDb_ == nullptr) return false;
  return !SQLiteFailed(ReportSQLiteFailure(stateDb_, sqlite3_exec(stateDb_, sql, nullptr, nullptr, nullptr), context));
}

OperationResultCode AssetStoreBase::OpenStateDatabase() {
  StateGuard guard(stateLock_);
  if (stateDb_ != nullptr || stateDbPath_.empty()) return kOperationSucceeded;
  // An in-memory database is always new; it is never looked up as a file, which could be one
  // named ":memory:" in the working directory.
  bool isNew = true;
  if (!IsInMemory()) {
    const std::filesystem::file_status status = std::filesystem::status(stateDbPath_);
    isNew = !std::filesystem::exists(status) || status.type() == std::filesystem::file_type::unknown;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(stateDbPath_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return kOperationFailed;
  }
  // A database that cannot record its schema or keep preferences is of no use: it is closed again,
  // and Open fails.
  if (isNew && SQLiteFailed(ReportSQLiteFailure(
                   db, WriteDBSchemaVersion(db),
                   "AssetStoreBase::OpenStateDatabase - recording the schema of " + stateDbPath_))) {
    sqlite3_close_v2(db);
    return kOperationFailed;
  }
  // Installing a handler on an open connection cannot fail.
  sqlite3_busy_handler(db, BusyHandlerRetryForever, nullptr);
  if (preferences_.Open(db, kPreferencesName) != kOperationSucceeded) {
    sqlite3_close_v2(db);
    return kOperationFailed;
  }
  stateDb_ = db;
  return kOperationSucceeded;
}

OperationResultCode AssetStoreBase::CloseStateDatabase() {
  StateGuard guard(stateLock_);
  if (open_) return kOperationFailed;
  if (stateDb_ != nullptr) {
    // The preferences must not keep a connection that is gone.
    preferences_.Detach();
    // sqlite3_close_v2 fails only for a handle that is not a connection; statements still open
    // keep it alive until they are finalised.
    ForgetKeptStatements(stateDb_);
    sqlite3_close_v2(stateDb_);
    stateDb_ = nullptr;
  }
  return kOperationSucceeded;
}

OperationResultCode AssetStoreBase::ArchiveStateDatabase(int64_t number, bool restore) {
  StateGuard guard(stateLock_);
  // An in-memory database has no file to move, and closing it would lose it.
  if (open_ || IsInMemory()) return kOperationFailed;
  const OperationResultCode closed = CloseStateDatabase();
  if (closed != kOperationSucceeded) return closed;
  const std::filesystem::path database(stateDbPath_);
  const std::string archiveName = "OLD - " + std::to_string(number) + " " + database.filename().string();
  // Beside the database; for a bare file name, in the same (working) folder.
  const std::filesystem::path archive = database.parent_path() / archiveName;
  std::error_code error;
  if (restore) {
    std::filesystem::rename(archive, database, error);
  } else {
    std::filesystem::rename(database, archive, error);
  }
  return error ? kOperationFailed : kOperationSucceeded;
}

sqlite3* AssetStoreBase::GetStateDatabase() const { return stateDb_; }

bool AssetStoreBase::IsDatabaseUpgradeNeeded() {
  StateGuard guard(stateLock_);
  return stateDb_ == nullptr || ReadDBSchemaVersion(stateDb_) < kDBSchemaMinorVersion;
}

void AssetStoreBase::UpdateDatabaseSchema() {
  StateGuard guard(stateLock_);
  if (stateDb_ != nullptr) {
    ReportSQLiteFailure(stateDb_, WriteDBSchemaVersion(stateDb_), "AssetStoreBase::UpdateDatabaseSchema");
  }
}

std::string AssetStoreBase::RecordedUID(const boost::shared_ptr<IAssetFolder>& folder) const {
  if (folder->GetFolderType() == kFolderStoreRoot) {
    FolderGuard guard(folderLock_);
    if (root_) return root_->GetUID();
  }
  return folder->GetUID();
}

void AssetStoreBase::SaveFolderState(const boost::shared_ptr<IAssetStoreMutable>& store) {
  // A folder state that could not be emptied is not written over: the next comparison then finds
  // the old one, not a mixture.
  if (!ExecReporting("DELETE FROM `AssetStoreBase.FolderStateV1`;", "AssetStoreBase::SaveFolderState - emptying"))
    return;
  if (!store) return;
  FolderGuard guard(folderLock_);
  const boost::shared_ptr<sqlite3_stmt> insert =
      PrepareStatementReporting(stateDb_, kInsertFolderState, "AssetStoreBase::SaveFolderState");
  if (!insert) return;
  if (const boost::shared_ptr<IAssetFolderMutable> root = store->GetRootFolderMutable()) {
    RecordFolderState(root, insert);
  }
}

void AssetStoreBase::RecordFolderState(const boost::shared_ptr<IAssetFolder>& folder,
                                       const boost::shared_ptr<sqlite3_stmt>& insert) {
  FolderGuard guard(folderLock_);
  if (folder->GetFolderFlags() & kFolderFlagNotSaved) return;
  const std::string uid = RecordedUID(folder);
  const boost::shared_ptr<IAssetFolder> parent = folder->GetParentFolder();
  int bound = BindValues(insert, 1, ZentrelStringUtilities::WStringToUTF8(folder->GetName()), uid);
  if (bound == SQLITE_OK) {
    bound = parent ? BindText(insert, 3, RecordedUID(parent)) : sqlite3_bind_null(insert.get(), 3);
  }
  if (bound == SQLITE_OK) bound = BindInt64(insert, 4, folder->GetFolderType());
  // A folder that could not be recorded is reported as new by the next comparison.
  StepOnce(stateDb_, insert, bound, "AssetStoreBase::SaveFolderState - recording folder " + uid);
  for (const auto& child : folder->GetSubFolders()) RecordFolderState(child, insert);
}

std::vector<FolderChange> AssetStoreBase::GetFolderChanges() {
  StateGuard stateGuard(stateLock_);
  FolderGuard folderGuard(folderLock_);
  std::vector<FolderChange> changes;
  const std::string context = "AssetStoreBase::GetFolderChanges";
  if (stateDb_ == nullptr ||
      QueryInt64(stateDb_, "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`", context + " - counting") == 0) {
    return changes;
  }
  // Without the scratch copy nothing can be compared: no changes are answered rather than every
  // folder as new.
  if (SQLiteFailed(ReportSQLiteFailure(stateDb_, ExecRetryOnLocked(stateDb_, kCopyFolderStateToScratch),
                                       context + " - copying the saved state"))) {
    return changes;
  }
  {
    // The statements must be finalized before the scratch table can be dropped.
    const auto mark = PrepareStatementReporting(
        stateDb_, "UPDATE `AssetStoreBase.FolderStateTemp` SET PROCESSED=1 WHERE FOLDERID = ?1", context);
    const auto select = PrepareStatementReporting(
        stateDb_, "SELECT NAME, PARENTFOLDERID, DEFAULTTYPE FROM `AssetStoreBase.FolderStateTemp` WHERE FOLDERID = ?1",
        context);
    if (mark && select && root_) CompareFolderState(root_, mark, select, changes);
  }
  if (const auto gone = PrepareStatementReporting(
          stateDb_, "SELECT FOLDERID FROM `AssetStoreBase.FolderStateTemp` WHERE PROCESSED=0;", context)) {
    int step;
    while ((step = sqlite3_step(gone.get())) == SQLITE_ROW) {
      changes.push_back({ColumnText(gone.get(), 0), kFolderChangeGone, ""});
    }
    ReportSQLiteFailure(stateDb_, step, context + " - listing the folders gone");
  }
  ReportSQLiteFailure(stateDb_, ExecRetryOnLocked(stateDb_, kDropScratch), context + " - dropping the scratch copy");
  return changes;
}

void AssetStoreBase::CompareFolderState(const boost::shared_ptr<IAssetFolder>& folder,
                                        const boost::shared_ptr<sqlite3_stmt>& mark,
                                        const boost::shared_ptr<sqlite3_stmt>& select,
                                        std::vector<FolderChange>& changes) {
  FolderGuard guard(folderLock_);
  if (IsUntrackedFolderType(folder->GetFolderType())) return;
  const std::string uid = RecordedUID(folder);
  // A folder whose mark failed is reported gone as well as present; its comparison still stands.
  StepOnce(stateDb_, mark, BindText(mark, 1, uid), "AssetStoreBase::GetFolderChanges - marking folder " + uid);
  if (folder != root_) {
    ResetAndBindText(select, uid);
    const int step = ReportSQLiteFailure(stateDb_, sqlite3_step(select.get()),
                                         "AssetStoreBase::GetFolderChanges - reading folder " + uid);
    if (SQLiteFailed(step)) {
      // Nothing is known of it; it is reported neither new nor changed.
    } else if (step != SQLITE_ROW) {
      changes.push_back({uid, kFolderChangeAdded, uid});
    } else {
      const std::wstring name = folder->GetName();
      if (name != ZentrelStringUtilities::UTF8ToWString(ColumnText(select.get(), 0))) {
        changes.push_back({uid, kFolderChangeRenamed, ZentrelStringUtilities::WStringToUTF8(name)});
      }
      const boost::shared_ptr<IAssetFolder> parent = folder->GetParentFolder();
      const std::string parentUID = parent ? RecordedUID(parent) : std::string();
      if (parentUID != ColumnText(select.get(), 1)) changes.push_back({uid, kFolderChangeMoved, parentUID});
    }
  }
  for (const auto& child : folder->GetSubFolders()) CompareFolderState(child, mark, select, changes);
}

void AssetStoreBase::MigrateFolderState(const std::map<std::string, std::string>& uidMap) {
  const std::string context = "AssetStoreBase::MigrateFolderState";
  if (stateDb_ == nullptr ||
      QueryInt64(stateDb_,
                 "SELECT COUNT(*) FROM sqlite_master WHERE TYPE='table' AND name='AssetStoreBase.FolderState'",
                 context) != 1) {
    return;
  }
  // The legacy table is dropped only once its rows are moved and renamed; otherwise what was done
  // is rolled back and it stays for the next attempt.
  SQLiteSavepoint savepoint(stateDb_, "AssetStoreBase.MigrateFolderState", false);
  bool moved = ExecReporting(
      "INSERT INTO `AssetStoreBase.FolderStateV1` (`NAME`,`FOLDERID`, `PARENTFOLDERID`, `DEFAULTTYPE`) SELECT "
      "`NAME`,`FOLDERID`, `PARENTFOLDERID`, `DEFAULTTYPE` FROM `AssetStoreBase.FolderState`;",
      context + " - moving the rows");
  for (const char* sql : {"UPDATE 'AssetStoreBase.FolderStateV1' SET FOLDERID = ?1 where FOLDERID= ?2;",
                          "UPDATE 'AssetStoreBase.FolderStateV1' SET PARENTFOLDERID = ?1 where PARENTFOLDERID= ?2;"}) {
    if (!moved) break;
    const boost::shared_ptr<sqlite3_stmt> update = PrepareStatementReporting(stateDb_, sql, context);
    moved = update != nullptr;
    for (auto it = uidMap.begin(); moved && it != uidMap.end(); ++it) {
      moved = StepOnce(stateDb_, update, BindValues(update, 1, it->second, it->first),
                       context + " - renaming " + it->first);
    }
  }
  if (moved && savepoint.Release()) {
    ReportSQLiteFailure(stateDb_, ExecRetryOnLocked(stateDb_, "DROP TABLE 'AssetStoreBase.FolderState'"),
                        context + " - dropping the legacy table");
  }
}

}  // namespace ZentrelMIMEEngineCommon
