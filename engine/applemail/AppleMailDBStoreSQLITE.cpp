/*
 * Reads an Apple Mail store through its Envelope Index, an SQLite database opened read-only, and
 * keeps its own records in a second one, the state database. Open runs the base's Open, makes the
 * history table, checks and opens the index, reads its properties and builds the folders; a
 * failure after the index is open closes it again. From then on messages are found by identity,
 * which is the message id or, without one, a "UID:" text built from the row, and GetRowIdentity
 * and GetFileId must agree on its form. Index queries share one connection and stop when a
 * registered cancelable is cancelled.
 */
#include "engine/applemail/AppleMailDBStoreSQLITE.h"

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <boost/tokenizer.hpp>
#include <memory>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/AppleMailStoreHelper.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/applemail/envelope_index_format.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

// The backquotes make the dotted text a single table name, not a table in an attached database.
// The UNIQUE pair allows one row per message and folder, and IF NOT EXISTS lets every Open run the
// statement again.
constexpr char kCreateHistoryTable[] =
    "CREATE TABLE IF NOT EXISTS `AppleMailDBStoreSQLITE.FolderAssetHistory` (FOLDERUID INTEGER,\t\t\t\t\t"
    "MESSAGEROWID INTEGER,\t\t\t\t\tMESSAGEUID TEXT,\t\t\t\t\tSTATUS INTEGER,\t\t\t\t\t"
    "UNIQUE(FOLDERUID, MESSAGEROWID));";
constexpr char kSchemaFreezePreference[] = "com.quellbrone.PRE_DB_SCHEMA_FREEZE_2";
// GetFileId tells the two kinds of identity apart by this prefix. Its colon is also one of the
// separators GetFileId splits at, so a change here has to be matched there.
constexpr char kUidIdentityPrefix[] = "UID:";

using StoreStateGuard = boost::unique_lock<boost::recursive_timed_mutex>;

// Runs one CRC over the sender's comment, the address and the subject, in that order and with no
// mark between them; a null text adds nothing. GetFileId recomputes the value from the index, so
// the order and the treatment of nulls must stay the same for identities made earlier to be found.
uint32_t RowCrc(const std::optional<std::string>& comment, const std::optional<std::string>& address,
                const std::optional<std::string>& subject) {
  uint32_t crc = 0;
  for (const auto* text : {&comment, &address, &subject}) {
    if (*text) crc = UpdateCrc32(crc, **text);
  }
  return crc;
}

}  // namespace

// The logger may be null; the text goes to the diagnostic log either way.
void AppleMailDBStoreSQLITE::LogError(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      const std::string& text) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s\n", text.c_str());
  if (logger) logger->Log(L"[Error] " + UTF8ToWString(text), true, true);
}

void AppleMailDBStoreSQLITE::LogWarning(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                        const std::string& text) {
  ZT_DIAGNOSTIC_ERROR("%s WARNING: %s\n", text.c_str());
  if (logger) logger->Log(L"[Warning] " + UTF8ToWString(text), false, true);
}

// Registers the cancelable for as long as the scope lives, so that the interrupt check of the
// index connection can see it. A null cancelable registers nothing, and the destructor then has
// nothing to remove.
AppleMailDBStoreSQLITE::IndexQueryScope::IndexQueryScope(
    AppleMailDBStoreSQLITE& store, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable)
    : store_(store), cancelable_(cancelable) {
  if (!cancelable_) return;
  boost::mutex::scoped_lock guard(store_.queryCancelLock_);
  store_.queryCancelables_.push_back(cancelable_);
}

AppleMailDBStoreSQLITE::IndexQueryScope::~IndexQueryScope() {
  if (!cancelable_) return;
  boost::mutex::scoped_lock guard(store_.queryCancelLock_);
  auto& active = store_.queryCancelables_;
  // Removes one entry only: when two scopes hold the same cancelable it is in the list twice, and
  // the scope that is still alive keeps its own entry.
  const auto found = std::find(active.begin(), active.end(), cancelable_);
  if (found != active.end()) active.erase(found);
}

// Tells whether queries on the index should stop: when the store was asked to stop, or when one of
// the registered cancelables is cancelled. The check belongs to the connection and not to a query,
// so one cancelled entry is enough.
bool AppleMailDBStoreSQLITE::IndexQueryCancelled() const {
  if (StopRequested()) return true;
  std::vector<boost::shared_ptr<ZentrelCommon::ICancelable>> active;
  {
    boost::mutex::scoped_lock guard(queryCancelLock_);
    // The list is copied so that IsCancelled runs without the lock. The mutex is not recursive,
    // and a cancelable that came back into an IndexQueryScope would otherwise block itself.
    active = queryCancelables_;
  }
  return std::any_of(active.begin(), active.end(),
                     [](const boost::shared_ptr<ZentrelCommon::ICancelable>& c) { return c->IsCancelled(); });
}

void AppleMailDBStoreSQLITE::ReportIndexError(const char* what, int result) const {
  // An interrupted query is the result of a cancellation, not a fault of the index, so it is not
  // logged.
  if (result == SQLITE_INTERRUPT) return;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE - %s: %s\n", what,
                      SQLiteErrorText(GetEnvelopeIndexDatabase(), result).c_str());
}

// Builds the identity of a message without a message id. With a CRC of 4000000000, sent at 100 and
// received at 160, it is "UID:4000000000|100|160"; GetFileId takes it apart by position, so the
// order of the fields is fixed.
std::string MakeRowIdentity(const EnvelopeMessageRow& row) {
  return kUidIdentityPrefix + std::to_string(RowCrc(row.comment, row.address, row.subject)) + "|" +
         std::to_string(row.dateSent) + "|" + std::to_string(row.dateReceived);
}

// Only looks for the index and opens nothing. A search that finds none is not reported here: Open
// fails later on the empty path or the version 0. The third parameter is not used.
AppleMailDBStoreSQLITE::AppleMailDBStoreSQLITE(const std::string& sourcePath, const std::wstring& displayName, int64_t,
                                               const std::string& stateDbPath)
    : AssetStoreBase(sourcePath, displayName.empty() ? L"Apple Mail Store" : displayName, kStoreAppleMailSQLite,
                     stateDbPath) {
  int version = 0;
  AppleMailStoreHelper::DeterminEnvelopIndexInfo(sourcePath, version, envelopeIndexPath_);
  layoutVersion_ = version;
}

AppleMailDBStoreSQLITE::~AppleMailDBStoreSQLITE() { CloseEnvelopeIndex(); }

OperationResultCode AppleMailDBStoreSQLITE::Open(const std::set<std::string>& options,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                 bool createIfMissing, int32_t reservedFlag,
                                                 const boost::shared_ptr<void>& handle1,
                                                 const boost::shared_ptr<void>& handle2) {
  StoreStateGuard guard(StateLock());
  // A store that is already open is left as it is; the options and the cancelable of this call are
  // not looked at.
  if (IsOpen()) return kOperationSucceeded;
  // Its destructor forgets the cancelable on every way out of Open. It is declared after the guard
  // and so destroyed before it, which means this happens while the state lock is still held.
  struct ForgetCancelable {
    AppleMailDBStoreSQLITE& store;
    ~ForgetCancelable() { store.ForgetOpenCancelable(); }
  } forget{*this};

  // Has to come first, because the history table below is made in the state database.
  const OperationResultCode result =
      AssetStoreBase::Open(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  if (result != kOperationSucceeded) return result;
  const int created = sqlite3_exec(GetStateDatabase(), kCreateHistoryTable, nullptr, nullptr, nullptr);
  if (created != SQLITE_OK) {
    LogError(logger, "AppleMailDBStoreSQLITE::Open - the item history cannot be made: " +
                         SQLiteErrorText(GetStateDatabase(), created));
    return kOperationFailed;
  }
  // This store reads mail that exists and cannot make an index, so a call that asks for creation
  // ends here, after the history table has been made.
  if (createIfMissing) return kOperationFailed;
  if (presenter) {
    presenter->PostFilePath(UTF8ToWString(GetSourcePath()));
    presenter->PostMessage(L"Reading Apple Mail database.");
  }
  if (envelopeIndexPath_.empty() || layoutVersion_ == 0) {
    LogError(logger, "AppleMailDBStoreSQLITE::Open - no usable Envelope Index below " + GetSourcePath());
    return kOperationFailed;
  }
  // Must be set before OpenEnvelopeIndex, which locates and opens the index through it.
  contained_ = ZTFileSystem::ContainedFolder(GetSourcePath());
  // Lives until Open returns, so that the cancelable can also interrupt the queries that check the
  // index, read its properties and prepare the folders.
  const IndexQueryScope scope(*this, cancelable);
  if (!OpenEnvelopeIndex(logger)) return kOperationFailed;
  if (!ReadIndexProperties(logger)) {
    CloseEnvelopeIndex();
    // A cancelled query makes the read fail as well; asking again here lets the caller tell a
    // cancellation from an index that cannot be read.
    return IndexQueryCancelled() ? kOperationAborted : kOperationFailed;
  }
  const OperationResultCode prepared = PrepareFolders(options, presenter, cancelable, logger);
  if (prepared != kOperationSucceeded) {
    if (prepared != kOperationAborted) {
      LogError(logger, "AppleMailDBStoreSQLITE::Open - cannot read the mailboxes of " + envelopeIndexPath_);
    }
    CloseEnvelopeIndex();
    // The folders hold the index connection without owning it, so a tree already set must not
    // outlive the closed index.
    SetRootFolder(nullptr);
    return prepared == kOperationAborted ? kOperationAborted : kOperationFailed;
  }
  // A cancellation may come after the last query has finished, when no query is left to fail from
  // it. It is honoured here, before the store counts as open.
  if (StopRequested() || (cancelable && cancelable->IsCancelled())) {
    CloseEnvelopeIndex();
    SetRootFolder(nullptr);
    return kOperationAborted;
  }
  SetOpenFlag(true);
  NotifyStoreOpened();
  return kOperationSucceeded;
}

// Opens the index and decides whether it can be used; false means the reason was logged. It also
// notes which optional columns the messages table has, which ReadMessageRow needs to build its
// statement.
bool AppleMailDBStoreSQLITE::OpenEnvelopeIndex(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const std::string prefix = "AppleMailDBStoreSQLITE::Open - the Envelope Index " + envelopeIndexPath_;
  // The path must lie inside the chosen folder; an index that a link places elsewhere is refused
  // before it is opened.
  if (const ZTFileSystem::ContainedFolder::Located located = contained_.Locate(envelopeIndexPath_);
      located.place != ZTFileSystem::PathPlace::kInside) {
    LogError(logger, prefix + " is not read: " + ZTFileSystem::ContainedFolder::Reason(located));
    return false;
  }
  std::string note;
  int refused = 0;
  // The kept statement belongs to the previous connection and has to be finalized before that
  // connection is replaced.
  messageRowSelect_.reset();
  envelopeIndex_ = ReadOnlyDatabase::Open(contained_, envelopeIndexPath_, true, &note, &refused);
  if (!envelopeIndex_) {
    LogError(logger, prefix + (refused != 0 ? " is not read: " + ZTFileSystem::RefusalText(refused)
                                            : std::string(" is not a readable SQLite database")));
    return false;
  }
  // An unread log file is a warning and not a failure: the store goes on with what the main
  // database file holds.
  if (!note.empty()) {
    LogWarning(logger, "The log file \"" + envelopeIndexPath_ + kWalSuffix + "\" of the Envelope Index is not read (" +
                           note + "); the messages and mailboxes only it holds are not shown.");
  }
  // Makes a long query end with SQLITE_INTERRUPT once IndexQueryCancelled turns true, the code
  // that ReportIndexError and ReadIndexProperties pass over in silence.
  envelopeIndex_.SetInterruptCheck([this] { return IndexQueryCancelled(); });
  sqlite3_busy_handler(GetEnvelopeIndexDatabase(), BusyHandlerRetryForever, nullptr);
  // Every table the store reads must be a table: a view (or a virtual table) of the same name
  // could be made to run for ever. "labels" may be missing, as in older indexes.
  std::vector<const char*> tables(std::begin(kRequiredEnvelopeTables), std::end(kRequiredEnvelopeTables));
  tables.push_back(kLabelsTable);
  for (const char* table : tables) {
    SchemaObject kind = SchemaObject::kNone;
    const int result = FindSchemaObject(GetEnvelopeIndexDatabase(), table, kind);
    if (result != SQLITE_OK) {
      LogError(logger, prefix + " cannot be read: " + SQLiteErrorText(GetEnvelopeIndexDatabase(), result));
      CloseEnvelopeIndex();
      return false;
    }
    // Only the absence of "labels" is excused. A view of that name is of another kind than kNone
    // and is refused like the rest.
    const bool missingLabels = kind == SchemaObject::kNone && std::string(table) == kLabelsTable;
    if (kind != SchemaObject::kTable && !missingLabels) {
      LogError(logger, prefix + " has no table \"" + table + "\"");
      CloseEnvelopeIndex();
      return false;
    }
  }
  // Preparing alone answers the question: SQLite refuses to compile a statement that names an
  // unknown column, and no row is read. The names are left unquoted because a quoted unknown name
  // could be taken for a string.
  const boost::shared_ptr<sqlite3_stmt> prefixColumn =
      PrepareStatement(GetEnvelopeIndexDatabase(), "SELECT subject_prefix FROM messages LIMIT 0");
  hasSubjectPrefix_ = static_cast<bool>(prefixColumn);
  const auto hasColumn = [this](const char* column) {
    return static_cast<bool>(
        PrepareStatement(GetEnvelopeIndexDatabase(), std::string("SELECT ") + column + " FROM messages LIMIT 0"));
  };
  hasFlags_ = hasColumn("flags");
  hasRead_ = hasColumn("read");
  hasFlagged_ = hasColumn("flagged");
  return true;
}

// Reads the version, the minor version and the UUID, stopping at the first query that fails. A
// missing property is no failure: the query succeeds without a row, the versions stay -1 and the
// UUID stays empty.
bool AppleMailDBStoreSQLITE::ReadIndexProperties(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  version_ = -1;
  minorVersion_ = -1;
  std::string uuid;
  const std::string select = "select value from properties where key = '";
  sqlite3* index = GetEnvelopeIndexDatabase();
  int result = sqlite3_exec(index, (select + kVersionProperty + "'").c_str(), ExecCallbackInt64, &version_, nullptr);
  if (result == SQLITE_OK) {
    result =
        sqlite3_exec(index, (select + kMinorVersionProperty + "'").c_str(), ExecCallbackInt64, &minorVersion_, nullptr);
  }
  if (result == SQLITE_OK) {
    result = sqlite3_exec(index, (select + kUUIDProperty + "'").c_str(), ExecCallbackString, &uuid, nullptr);
  }
  if (result != SQLITE_OK) {
    if (result != SQLITE_INTERRUPT) {
      LogError(logger, "AppleMailDBStoreSQLITE::Open - cannot read the properties of " + envelopeIndexPath_ + ": " +
                           SQLiteErrorText(index, result));
    }
    return false;
  }
  uuid_ = UTF8ToWString(ZentrelStringUtilities::URLUnescape(uuid));
  return true;
}

void AppleMailDBStoreSQLITE::CloseEnvelopeIndex() {
  // The statement goes before its connection, since SQLite does not fully close a connection that
  // still has unfinalized statements.
  messageRowSelect_.reset();
  envelopeIndex_.Close();
}

OperationResultCode AppleMailDBStoreSQLITE::Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<void>& handle) {
  // The base releases the tree first (the folders hold the connection without owning it), and
  // asks an Open in progress to stop before it waits for the state lock.
  AssetStoreBase::Close(presenter, handle);
  StoreStateGuard guard(StateLock());
  // The lock is taken only after the base's Close has returned, and the store may be open again by
  // then; in that case its index is in use and stays.
  if (!IsOpen()) CloseEnvelopeIndex();
  return kOperationSucceeded;
}

bool AppleMailDBStoreSQLITE::SupportsFolderType(int32_t folderType) const { return folderType == kFolderMail; }

// Deletes the history of one folder, or the whole history when the UID is empty. The UID is bound
// as text against an INTEGER column; SQLite converts it for the comparison, so "12" matches the
// stored 12.
OperationResultCode AppleMailDBStoreSQLITE::ClearAssetQuery(const std::string& folderUID) {
  std::string sql = "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory`";
  if (!folderUID.empty()) sql += " WHERE FOLDERUID=?1";
  int result = SQLITE_OK;
  const boost::shared_ptr<sqlite3_stmt> statement = PrepareStatement(GetStateDatabase(), sql, &result);
  if (statement && !folderUID.empty()) result = BindText(statement, 1, folderUID);
  if (statement && result == SQLITE_OK) result = sqlite3_step(statement.get());
  // One test covers preparing, binding and running: a failure in an earlier step leaves its own
  // code in result, and a finished DELETE gives SQLITE_DONE, not SQLITE_OK.
  if (result != SQLITE_DONE) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE::ClearAssetQuery - %s\n",
                        SQLiteErrorText(GetStateDatabase(), result).c_str());
    return kOperationFailed;
  }
  return kOperationSucceeded;
}

// Brings an older state database up to date, in three ranges of its schema number. From 212810 on
// only the base's update runs; from 160927 to 212809 the legacy tables are dropped first; up to
// 160926 the label views are read from the index before that.
void AppleMailDBStoreSQLITE::UpdateDatabaseSchema() {
  sqlite3* state = GetStateDatabase();
  const int minor = ReadDBSchemaVersion(state);
  // The upgrade goes on past a failed statement, as far as it can; each failure is written down.
  auto run = [state](const std::string& sql) {
    const int result = sqlite3_exec(state, sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE::UpdateDatabaseSchema - %s: %s\n", sql.c_str(),
                          SQLiteErrorText(state, result).c_str());
    }
  };
  auto dropLegacyTables = [&run] {
    run("DROP TABLE IF EXISTS `AppleMailDBStoreSQLITE.DeferredMessages`;");
    run("DROP TABLE IF EXISTS `AppleMailDBStoreSQLITE.FolderQueryState`;");
  };
  if (minor > 212809) {
    AssetStoreBase::UpdateDatabaseSchema();
    return;
  }
  if (minor > 160926) {
    dropLegacyTables();
    AssetStoreBase::UpdateDatabaseSchema();
    return;
  }
  // The label views of an older history were walked from their first message again.
  std::vector<int64_t> labelViews;
  {
    ReadOnlyDatabase index = ReadOnlyDatabase::Open(contained_, envelopeIndexPath_, true);
    // Nothing in the state database has been changed at this point: leaving here keeps the legacy
    // tables and does not run the base's update. The same holds when the query below fails.
    if (!index) return;
    index.SetInterruptCheck([this] { return StopRequested(); });
    const int result = sqlite3_exec(index.get(), "SELECT ROWID FROM `mailboxes` WHERE SOURCE > 0;",
                                    ExecCallbackInt64List, &labelViews, nullptr);
    if (result != SQLITE_OK) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE::UpdateDatabaseSchema - the label views of %s: %s\n",
                          envelopeIndexPath_.c_str(), SQLiteErrorText(index.get(), result).c_str());
      return;
    }
  }
  for (const int64_t rowId : labelViews) {
    const std::string id = std::to_string(rowId);
    run("UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET NEXTMESSAGEROWID = 0 WHERE FOLDERUID='" + id + "'");
    run("DELETE FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='" + id + "';");
  }
  SetBoolPreference(kSchemaFreezePreference, true);
  dropLegacyTables();
  AssetStoreBase::UpdateDatabaseSchema();
}

// Moves the legacy folder state to the new UIDs, then lets the base move its own. A pair that
// fails is written down and the remaining pairs are still tried.
void AppleMailDBStoreSQLITE::MigrateFolderState(const std::map<std::string, std::string>& uidMap) {
  StoreStateGuard guard(StateLock());
  const boost::shared_ptr<sqlite3_stmt> update = PrepareStatement(
      GetStateDatabase(), "UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET FOLDERUID = ?1 where FOLDERUID= ?2;");
  // A state database without the legacy table has no folder state of that kind to move.
  if (update) {
    for (const auto& [oldUID, newUID] : uidMap) {
      int result = BindValues(update, 1, newUID, oldUID);
      if (result == SQLITE_OK) result = sqlite3_step(update.get());
      if (result != SQLITE_DONE) {
        ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailDBStoreSQLITE::MigrateFolderState - %s to %s: %s\n", oldUID.c_str(),
                            newUID.c_str(), SQLiteErrorText(GetStateDatabase(), result).c_str());
      }
      // Needed after failures too: SQLite refuses new values for a statement that has been stepped
      // and not reset, so the next pair could not be bound.
      sqlite3_reset(update.get());
    }
  }
  AssetStoreBase::MigrateFolderState(uidMap);
}

// Mail is the only asset type with a default folder, the root. For other types, or while there is
// no root, out is set to null and the call fails.
OperationResultCode AppleMailDBStoreSQLITE::GetDefaultFolderForAssetType(AssetType assetType,
                                                                         boost::shared_ptr<IAssetFolderMutable>& out) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  out = assetType == kAssetEmail ? GetRootFolderMutable() : nullptr;
  return out ? kOperationSucceeded : kOperationFailed;
}

// Finds the ROWID of the message with this identity in one mailbox; 0 means no such message, no
// index or a failed query. A "UID:" identity is looked up by its two dates and confirmed by CRC,
// another one directly by message id.
int64_t AppleMailDBStoreSQLITE::GetFileId(const std::string& identity, int64_t mailboxId) {
  if (mailboxId < 1 || !envelopeIndex_) return 0;
  if (identity.rfind(kUidIdentityPrefix, 0) == 0) {
    std::vector<std::string> pieces;
    // "UID:4000000000|100|160" splits into "UID", "4000000000", "100" and "160". Empty pieces are
    // dropped, so "UID:5||7" gives only three and is rejected below.
    const boost::char_separator<char> separators(":|");
    for (const std::string& piece : boost::tokenizer<boost::char_separator<char>>(identity, separators)) {
      pieces.push_back(piece);
    }
    // "UID", the CRC, the sent and the received date; anything shorter names no message.
    if (pieces.size() < 4) return 0;
    // Holds the CRC, the sent and the received date, in that order. A piece that is not a number
    // leaves its place at 0, and the search goes on with that.
    int64_t values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      const std::optional<int64_t> value = ParseInt64(pieces[static_cast<size_t>(i) + 1]);
      if (value) {
        values[i] = *value;
      } else {
        ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: While getting date in GetFileId\n");
      }
    }
    int result = SQLITE_OK;
    // The dates and the mailbox narrow the search, and the CRC, which SQL cannot compute here,
    // picks among the rows left. The LEFT JOINs keep messages without a sender or subject, whose
    // texts come back null and are skipped by RowCrc as they were when the identity was made.
    const boost::shared_ptr<sqlite3_stmt> select = PrepareStatement(
        GetEnvelopeIndexDatabase(),
        "SELECT adr.comment, adr.address, sub.SUBJECT, msg.ROWID FROM messages AS msg LEFT JOIN addresses AS adr ON "
        "adr.ROWID = msg.sender LEFT JOIN subjects AS sub ON sub.ROWID = msg.subject WHERE msg.date_sent=?1 AND "
        "msg.date_received=?2 and mailbox=?3;",
        &result);
    if (select) result = BindValues(select, 1, values[1], values[2], mailboxId);
    if (result != SQLITE_OK) {
      ReportIndexError("GetFileId", result);
      return 0;
    }
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
      const uint32_t crc =
          RowCrc(ColumnText(select.get(), 0), ColumnText(select.get(), 1), ColumnText(select.get(), 2));
      // Compared in 64 bits because the CRC is unsigned: 4000000000 would turn into -294967296 in
      // a signed 32-bit value and never match. The first row that matches is taken.
      if (static_cast<int64_t>(crc) == values[0]) return sqlite3_column_int64(select.get(), 3);
    }
    if (result != SQLITE_DONE) ReportIndexError("GetFileId", result);
    return 0;
  }
  int result = SQLITE_OK;
  const boost::shared_ptr<sqlite3_stmt> select = PrepareStatement(
      GetEnvelopeIndexDatabase(), "SELECT ROWID FROM messages WHERE message_id = ?1 AND mailbox = ?2;", &result);
  if (select) result = BindValues(select, 1, identity, mailboxId);
  if (result == SQLITE_OK) result = sqlite3_step(select.get());
  if (result == SQLITE_ROW) return sqlite3_column_int64(select.get(), 0);
  if (result != SQLITE_DONE) ReportIndexError("GetFileId", result);
  return 0;
}

// Gives an empty text when there is no index, no such row or a failed query.
std::string AppleMailDBStoreSQLITE::GetMessageIdForRow(int64_t rowId) {
  std::string messageId;
  if (!envelopeIndex_) return messageId;
  const std::string sql = "SELECT message_id FROM 'messages' WHERE ROWID=" + std::to_string(rowId);
  const int result = sqlite3_exec(GetEnvelopeIndexDatabase(), sql.c_str(), ExecCallbackString, &messageId, nullptr);
  if (result != SQLITE_OK) {
    ReportIndexError("GetMessageIdForRow", result);
    messageId.clear();
  }
  return messageId;
}

std::optional<EnvelopeMessageRow> AppleMailDBStoreSQLITE::ReadMessageRow(int64_t rowId) {
  if (!envelopeIndex_) return std::nullopt;
  int result = SQLITE_OK;
  // Prepared on first use and kept for later rows until the index is closed or opened again. If
  // preparing fails the pointer stays empty, and the next call tries again.
  if (!messageRowSelect_) {
    messageRowSelect_ = PrepareStatement(
        GetEnvelopeIndexDatabase(),
        std::string("SELECT adr.comment, adr.address, sub.SUBJECT, msg.date_sent, msg.date_received, ") +
            (hasSubjectPrefix_ ? "msg.subject_prefix" : "NULL") + (hasFlags_ ? ", msg.flags" : ", NULL") +
            (hasRead_ ? ", msg.read" : ", NULL") + (hasFlagged_ ? ", msg.flagged" : ", NULL") +
            "  FROM messages AS msg LEFT JOIN addresses AS adr ON adr.ROWID = msg.sender LEFT JOIN subjects AS sub "
            "ON sub.ROWID = msg.subject WHERE msg.ROWID=?1",
        &result);
  }
  sqlite3_stmt* select = messageRowSelect_.get();
  // Reset after every use, so that no read of the index stays open between rows.
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> resetAfter(select, sqlite3_reset);
  if (select) result = BindInt64(messageRowSelect_, 1, rowId);
  if (result == SQLITE_OK) result = sqlite3_step(select);
  // SQLITE_DONE only means that no message has this ROWID, so it is not reported.
  if (result != SQLITE_ROW) {
    if (result != SQLITE_DONE) ReportIndexError("ReadMessageRow", result);
    return std::nullopt;
  }
  EnvelopeMessageRow row;
  row.comment = ColumnText(select, 0);
  row.address = ColumnText(select, 1);
  row.subject = ColumnText(select, 2);
  row.dateSent = sqlite3_column_int64(select, 3);
  row.dateReceived = sqlite3_column_int64(select, 4);
  row.subjectPrefix = ColumnText(select, 5);
  // The flags come first and the separate columns after them, so that a column with a value
  // overrides what the flags said: flags that say unread with a read column of 1 give a read
  // message. A NULL column leaves the state from the flags.
  if (sqlite3_column_type(select, 6) == SQLITE_INTEGER) {
    row.states = StatesOfEmlxFlags(static_cast<uint64_t>(sqlite3_column_int64(select, 6)));
  }
  if (sqlite3_column_type(select, 7) == SQLITE_INTEGER) row.states.read = sqlite3_column_int64(select, 7) != 0;
  if (sqlite3_column_type(select, 8) == SQLITE_INTEGER) row.states.flagged = sqlite3_column_int64(select, 8) != 0;
  return row;
}

// The message id is preferred, and the identity built from the row is used only when that is
// empty. An empty result means that the row could not be read either.
std::string AppleMailDBStoreSQLITE::GetRowIdentity(int64_t rowId) {
  std::string identity = GetMessageIdForRow(rowId);
  if (!identity.empty()) return identity;
  const std::optional<EnvelopeMessageRow> row = ReadMessageRow(rowId);
  return row ? MakeRowIdentity(*row) : std::string();
}

// Walks the folder tree with a stack of its own, under the folder lock. Folders of another type
// cannot match, but their children are still searched.
boost::shared_ptr<AppleMailAssetFolderSQLITE> AppleMailDBStoreSQLITE::FindFolderByMailboxId(int64_t mailboxId) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  const auto root = boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(GetRootFolderMutable());
  if (!root) return {};
  std::vector<boost::shared_ptr<IAssetFolderMutable>> pending{root};
  // Pre-order: the children of a folder before its next sibling, in the order the folder lists them.
  while (!pending.empty()) {
    const boost::shared_ptr<IAssetFolderMutable> folder = pending.back();
    pending.pop_back();
    const auto typed = boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(folder);
    if (typed && typed->GetMailboxId() == mailboxId) return typed;
    const std::vector<boost::shared_ptr<IAssetFolderMutable>> children = folder->GetSubFoldersMutable();
    // Pushed in reverse because the last entry is taken first: with children A and B, and A1 below
    // A, the order is root, A, A1, B.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return {};
}

// Only the text "1" reads as true; "true" would read as false. When the key cannot be read, value
// keeps what the caller put there, so a default can be set beforehand.
OperationResultCode AppleMailDBStoreSQLITE::GetBoolPreference(const std::string& key, bool& value) {
  std::string text;
  const OperationResultCode result = Preferences().GetString(key, text);
  if (result == kOperationSucceeded) value = text == "1";
  return result;
}

OperationResultCode AppleMailDBStoreSQLITE::SetBoolPreference(const std::string& key, bool value) {
  return Preferences().SetString(key, value ? "1" : "0");
}

}  // namespace ZentrelMIMEEngineCommon
