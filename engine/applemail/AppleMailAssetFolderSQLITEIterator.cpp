/*
 * Walks the messages of one mailbox by way of a history table in the store's state database, which
 * keeps a status for each message row. Begin brings that table in step with the Envelope Index and
 * moves to the first item; after that, GetCurrent and Increment alternate. In a walk of changes,
 * GetCurrent leaves its verdict in outcome_ and the next Increment writes it to the history before
 * stepping, so GetCurrent has to be called on an item before moving on. A full walk writes no
 * outcomes and can hand out its loads to run later (GetCurrentDeferred).
 */
#include "engine/applemail/AppleMailAssetFolderSQLITEIterator.h"

#include <boost/make_shared.hpp>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailAssetFolderV1Iterator.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;

// Values of the STATUS column. The SQL texts below spell the same numbers out as literals, so a
// change here must be made there too.
constexpr uint32_t kStatusNew = 0;
constexpr uint32_t kStatusExported = 1;
constexpr uint32_t kStatusSkipped = 3;
constexpr uint32_t kStatusGone = 4;

// Steps `statement` to its end, collecting the first column; SQLITE_DONE when it ended normally,
// else the code that ended it.
int CollectFirstColumn(const boost::shared_ptr<sqlite3_stmt>& statement, std::vector<int64_t>& values) {
  // An empty statement must not look like an empty result: callers take SQLITE_DONE alone as a
  // complete list.
  if (!statement) return SQLITE_ERROR;
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW)
    values.push_back(sqlite3_column_int64(statement.get(), 0));
  return step;
}

// `result` receives SQLite's code of the preparation or the binding when either fails.
boost::shared_ptr<sqlite3_stmt> PrepareAndBindInt64(sqlite3* db, const char* sql, int64_t value,
                                                    int* result = nullptr) {
  // Callers test the returned pointer: it is empty both when the preparation and when the binding
  // failed, and `result` tells which code did it.
  boost::shared_ptr<sqlite3_stmt> statement = PrepareStatement(db, sql, result);
  if (!statement) return statement;
  // A statement just prepared has nothing to reset.
  sqlite3_reset(statement.get());
  const int bound = BindInt64(statement, 1, value);
  if (result != nullptr) *result = bound;
  if (bound != SQLITE_OK) return {};
  return statement;
}

// A message whose file was there and is gone: a failed item named by its file, with the reason.
boost::shared_ptr<IAssetQueryResult> LeftOutMessage(const std::string& uid, const std::string& file,
                                                    const std::string& failure) {
  // Counts as one unit although it carries no asset, so the message still shows up in the walk, as
  // a failure.
  return boost::make_shared<NewAssetQueryResult>(nullptr, 1, uid, kOperationFailed,
                                                 ZentrelStringUtilities::UTF8ToWString(file),
                                                 ZentrelStringUtilities::UTF8ToWString(failure));
}

// One step of a statement that returns no row: SQLITE_DONE when it ran.
int RunOnce(const boost::shared_ptr<sqlite3_stmt>& statement, int prepared) {
  // With no statement, the preparation's code is passed on; SQLITE_OK is turned into SQLITE_ERROR
  // so that the caller has an error to report.
  return statement ? sqlite3_step(statement.get()) : (prepared == SQLITE_OK ? SQLITE_ERROR : prepared);
}

// What GetCurrent answers when there is nothing to give: zero units and a failed result. It also
// stands for the single failed item by which a broken walk shows itself (see Increment).
boost::shared_ptr<IAssetQueryResult> NoItem() {
  return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
}

}  // namespace

AppleMailAssetFolderSQLITEIterator::AppleMailAssetFolderSQLITEIterator(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
    const boost::shared_ptr<AppleMailAssetFolderSQLITE>& folder, AssetIteratorType iteratorType)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder), iteratorType_(iteratorType) {}

bool AppleMailAssetFolderSQLITEIterator::Cancelled() const { return cancelable_ && cancelable_->IsCancelled(); }

// Only an interrupt that coincides with a cancel request is kept quiet; an interrupt from
// elsewhere is reported like any other error. The text goes to the diagnostic channel even without
// a logger.
void AppleMailAssetFolderSQLITEIterator::ReportFailure(sqlite3* db, const std::string& what, int result) const {
  // A cancel request interrupts the statement on purpose; the walk ends with it.
  if (result == SQLITE_INTERRUPT && Cancelled()) return;
  const std::string text = "The messages of the mailbox " +
                           ZentrelStringUtilities::WStringToUTF8(folder_->GetFullPath()) + " cannot be walked (" +
                           what + "): " + applemail::SQLiteErrorText(db, result);
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s\n", text.c_str());
  if (logger_) logger_->Log(L"[Error] " + ZentrelStringUtilities::UTF8ToWString(text), true, true);
}

// On false, `rows` may hold part of the list and must not be used: Begin would take the messages
// missing from it for deleted ones.
bool AppleMailAssetFolderSQLITEIterator::ReadCurrentRows(std::vector<int64_t>& rows) {
  const int result = folder_->ReadMessageRows(rows);
  if (result == SQLITE_DONE) return true;
  ReportFailure(folder_->EnvelopeIndex(), "its messages in the Envelope Index", result);
  return false;
}

// Merges the index's current rows into the history, then positions the walk on its first item. A
// second call after a successful one does nothing, and a plain container has nothing to walk. A
// history that cannot be read when the first item is fetched does not fail Begin; it appears as a
// failed item instead.
OperationResultCode AppleMailAssetFolderSQLITEIterator::Begin() {
  if (begun_ || folder_->GetMailboxId() == kNoMailboxId) return kOperationSucceeded;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store();
  if (!store) return kOperationFailed;
  const AppleMailDBStoreSQLITE::IndexQueryScope scope(*store, cancelable_);
  sqlite3* state = store->GetStateDatabase();
  // The history's FOLDERUID column holds this mailbox id, not the folder's UID.
  const int64_t mailbox = folder_->GetMailboxId();

  std::vector<int64_t> current;
  if (!ReadCurrentRows(current)) return Cancelled() ? kOperationAborted : kOperationFailed;
  int result = SQLITE_OK;
  // Rows still at status 0 were listed by an earlier walk but got no outcome. Dropping them lets
  // the merge insert those still in the index afresh, while those that left the index vanish
  // without being announced as deleted. The savepoint below does not cover this, which costs
  // nothing: the next Begin inserts them again.
  const auto removeNew = PrepareAndBindInt64(
      state, "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=?1 AND STATUS=0", mailbox,
      &result);
  result = RunOnce(removeNew, result);
  if (result != SQLITE_DONE) {
    ReportFailure(state, "its history", result);
    return kOperationFailed;
  }
  std::vector<int64_t> history;
  // The merge below relies on this ascending order, as it does on that of ReadMessageRows.
  const auto selectHistory =
      PrepareAndBindInt64(state,
                          "SELECT MESSAGEROWID, MESSAGEUID FROM  `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE "
                          "FOLDERUID=?1 ORDER BY MESSAGEROWID",
                          mailbox, &result);
  if (selectHistory) result = CollectFirstColumn(selectHistory, history);
  // Covers both failures: without a statement, `result` still holds the code of its preparation or
  // binding, which is not SQLITE_DONE.
  if (result != SQLITE_DONE) {
    ReportFailure(state, "its history", result);
    return kOperationFailed;
  }

  // One pass over the two ascending lists.
  std::vector<int64_t> inserts;
  std::vector<int64_t> gone;
  size_t c = 0;
  size_t h = 0;
  // With current rows 3, 5, 9 and history 3, 7: 3 is in both and keeps its status, 5 is below 7
  // and is inserted, 7 is below 9 and is gone, and 9 is inserted because the history has run out.
  while (c < current.size() || h < history.size()) {
    if (h == history.size() || (c < current.size() && current[c] < history[h])) {
      inserts.push_back(current[c++]);
    } else if (c == current.size() || history[h] < current[c]) {
      gone.push_back(history[h++]);
    } else {
      ++c;
      ++h;
    }
  }

  // A row that cannot be written would leave its message out of the walk: the merge then fails
  // whole, and the savepoint takes back what it wrote.
  SQLiteSavepoint savepoint(state, "com.quellbrone.iterator.initialize", false);
  if (!inserts.empty()) {
    const auto insert = PrepareStatement(
        state, "INSERT OR REPLACE INTO `AppleMailDBStoreSQLITE.FolderAssetHistory` VALUES(?1, ?2, ?3, 0);", &result);
    if (!insert) {
      ReportFailure(state, "its history", result);
      return kOperationFailed;
    }
    for (const int64_t row : inserts) {
      // A message without a message id goes in under the identity its row gives it.
      const std::string identity = store->GetRowIdentity(row);
      // Empty when the row went since the list was read (or could not be read, which the store
      // reports): there is no message to walk.
      if (identity.empty()) {
        // Returning before Release gives up the whole merge, so a cancelled Begin leaves no
        // half-updated history.
        if (Cancelled()) return kOperationAborted;
        continue;
      }
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      sqlite3_reset(insert.get());
      result = BindValues(insert, 1, mailbox, row, identity);
      if (result == SQLITE_OK) result = sqlite3_step(insert.get());
      if (result != SQLITE_DONE) {
        ReportFailure(state, "its history", result);
        return kOperationFailed;
      }
      if (Cancelled()) return kOperationAborted;
    }
  }
  if (!gone.empty()) {
    // The row is marked, not deleted, because the walk of changes needs it to announce the
    // deletion; Increment removes it afterwards. A full walk passes over it and leaves it for the
    // next walk of changes.
    const auto update = PrepareStatement(
        state,
        "UPDATE `AppleMailDBStoreSQLITE.FolderAssetHistory` SET STATUS=4 WHERE FOLDERUID=?1 AND MESSAGEROWID=?2;",
        &result);
    if (!update) {
      ReportFailure(state, "its history", result);
      return kOperationFailed;
    }
    for (const int64_t row : gone) {
      sqlite3_reset(update.get());
      result = BindValues(update, 1, mailbox, row);
      if (result == SQLITE_OK) result = sqlite3_step(update.get());
      if (result != SQLITE_DONE) {
        ReportFailure(state, "its history", result);
        return kOperationFailed;
      }
      if (Cancelled()) return kOperationAborted;
    }
  }
  if (!savepoint.Release()) {
    // The history of this walk was not kept (the failure is on the diagnostic channel).
    return kOperationFailed;
  }
  if (iteratorType_ == kIterateAll) {
    // The walk yields the mailbox's messages as the index lists them now, which may be more or
    // fewer than the load counted: its units are those.
    int64_t units = 0;
    // The same condition as the full walk's select in Increment, so units and items agree. If the
    // count fails, walkUnits_ stays unset and GetUnitCount falls back on the folder's count.
    const std::string sql = "SELECT COUNT(*) FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=" +
                            std::to_string(mailbox) + " AND STATUS != 4";
    if (sqlite3_exec(state, sql.c_str(), ExecCallbackInt64, &units, nullptr) == SQLITE_OK) {
      walkUnits_ = static_cast<uint64_t>(units);
    }
  }
  // Must be set before Increment, which does nothing while begun_ is false.
  begun_ = !Cancelled();
  Increment();
  return Cancelled() ? kOperationAborted : kOperationSucceeded;
}

// Settles the item just left and steps to the next. A failure is made visible as one more item:
// hasCurrent_ and walkFailed_ are both set, GetCurrent then answers NoItem, and the following
// Increment clears both and ends the walk.
void AppleMailAssetFolderSQLITEIterator::Increment() {
  hasCurrent_ = false;
  if (!begun_ || walkFailed_) {
    walkFailed_ = false;
    return;
  }
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store();
  if (!store) return;
  const AppleMailDBStoreSQLITE::IndexQueryScope scope(*store, cancelable_);
  sqlite3* state = store->GetStateDatabase();
  const int64_t mailbox = folder_->GetMailboxId();
  int result = SQLITE_OK;
  // The first call prepares the select and has no earlier item to settle; later calls find the
  // statement standing on the item that was just handled.
  if (!pendingRows_) {
    pendingRows_ = PrepareAndBindInt64(state,
                                       iteratorType_ == kIterateAll
                                           ? "SELECT MESSAGEROWID, MESSAGEUID, STATUS FROM "
                                             "\t\t\t\t\t`AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE "
                                             "STATUS != 4 AND FOLDERUID = ?1;"
                                           : "SELECT MESSAGEROWID, MESSAGEUID, STATUS FROM "
                                             "\t\t\t\t\t`AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE "
                                             "STATUS != 1 AND STATUS != 3 AND FOLDERUID = ?1;",
                                       mailbox, &result);
    if (!pendingRows_) {
      ReportFailure(state, "its history", result);
      hasCurrent_ = walkFailed_ = true;
      return;
    }
  } else if (iteratorType_ == kIterateChangesSinceLastRun) {
    // Has to be read before the step below, which moves the statement off this row.
    const std::string where = " WHERE MESSAGEROWID='" + std::to_string(sqlite3_column_int64(pendingRows_.get(), 0)) +
                              "' AND FOLDERUID='" + std::to_string(mailbox) + "'";
    std::string sql;
    // A deletion that has been announced loses its row, or each later walk of changes would
    // announce it again. Status 1 or 3 keeps the row but takes it out of later walks of changes: a
    // message exported today is not offered tomorrow.
    if (outcome_ == kStatusGone) {
      sql = "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory`" + where;
    } else if (outcome_ == kStatusSkipped || outcome_ == kStatusExported) {
      sql = "UPDATE `AppleMailDBStoreSQLITE.FolderAssetHistory` SET STATUS = " + std::to_string(outcome_) + where;
    }
    // The next run of this kind would offer the item again: worth a line, not the walk's end.
    if (!sql.empty() && (result = sqlite3_exec(state, sql.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK) {
      ReportFailure(state, "the outcome of an item", result);
    }
  }
  result = sqlite3_step(pendingRows_.get());
  hasCurrent_ = result == SQLITE_ROW;
  // After a cancel request the walk just ends, without the failed item.
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    ReportFailure(state, "its history", result);
    hasCurrent_ = walkFailed_ = !Cancelled();
  }
}

boost::shared_ptr<IAssetQueryResult> AppleMailAssetFolderSQLITEIterator::GetCurrent() {
  if (!hasCurrent_ || !begun_ || walkFailed_) return NoItem();
  // A full walk has one way of loading, whether the caller defers it or not. What follows serves
  // the walk of changes and must set outcome_ on each path that yields an item.
  if (iteratorType_ == kIterateAll) return LoadNow(GetCurrentDeferred());
  sqlite3_stmt* row = pendingRows_.get();
  const int64_t rowId = sqlite3_column_int64(row, 0);
  const unsigned char* uid = sqlite3_column_text(row, 1);
  std::string identity = uid != nullptr ? reinterpret_cast<const char*>(uid) : "";
  const int status = sqlite3_column_int(row, 2);
  if (status == static_cast<int>(kStatusGone)) {
    outcome_ = kStatusGone;
    return boost::make_shared<DeletedAssetQueryResult>(1, identity, kOperationSucceeded);
  }
  std::string path;
  // Copied first because BuildAssetForRow fills in an empty identity; the results carry the
  // identity as the history stores it.
  const std::string uidText = identity;
  std::vector<std::string> notes;
  std::string failure;
  boost::shared_ptr<IAsset> asset;
  if (const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store()) {
    const AppleMailDBStoreSQLITE::IndexQueryScope scope(*store, cancelable_);
    asset = folder_->BuildAssetForRow(rowId, path, identity, &notes, &failure);
  }
  LogReadNotes(logger_, notes);
  // A file that disappeared is a failed item with its reason; when there is no asset and no
  // reason, the item counts as skipped without an error. Both get status 3.
  if (!asset && !failure.empty()) {
    outcome_ = kStatusSkipped;
    return LeftOutMessage(uidText, path, failure);
  }
  if (!asset) {
    outcome_ = kStatusSkipped;
    return boost::make_shared<SkippedAssetQueryResult>(1, uidText, kOperationSucceeded);
  }
  const bool incomplete = (asset->GetAssetFlags() & kAssetFlagIncomplete) != 0;
  // Reported in either walk, so that an export of every item names what it could not complete: by
  // its file, or by its mailbox when Apple Mail kept no file of it (the name says its sender, date
  // and subject).
  if (incomplete) {
    LogIncompleteMessage(
        logger_, path.empty() ? L"Mailbox " + folder_->GetFullPath() : ZentrelStringUtilities::UTF8ToWString(path),
        asset->GetName());
  }
  // A placeholder or otherwise incomplete message is handed over all the same, but recorded as
  // skipped.
  outcome_ = incomplete ? kStatusSkipped : kStatusExported;
  // Status 0 means the merge has just inserted the row, so the message is new; another status that
  // passes the select makes it a modified one.
  if (status == static_cast<int>(kStatusNew) || iteratorType_ == kIterateAll) {
    return boost::make_shared<NewAssetQueryResult>(asset, 1, uidText, kOperationSucceeded);
  }
  return boost::make_shared<ModifiedAssetQueryResult>(asset, 1, uidText, kOperationSucceeded);
}

// Splits the load in two. What needs the index, the folder or the statement's current row is read
// here, on the thread that uses the store; the returned function holds copies only, so it can run
// on another thread and after Increment has moved on. A walk of changes gets an empty load, since
// its outcome must be known by the next Increment.
DeferredLoad AppleMailAssetFolderSQLITEIterator::GetCurrentDeferred() {
  if (iteratorType_ != kIterateAll || !hasCurrent_ || !begun_ || walkFailed_) return {};
  sqlite3_stmt* row = pendingRows_.get();
  const int64_t rowId = sqlite3_column_int64(row, 0);
  const unsigned char* uid = sqlite3_column_text(row, 1);
  std::string identity = uid != nullptr ? reinterpret_cast<const char*>(uid) : "";
  const std::string uidText = identity;
  std::string path;
  std::optional<ZTFileSystem::ContainedFolder> within;
  std::vector<std::string> notes;
  std::optional<AppleMailAssetFolderSQLITE::IndexRowDetails> details;
  // Stays false when the store is gone; the load then yields a skipped item.
  bool located = false;
  if (const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store()) {
    const AppleMailDBStoreSQLITE::IndexQueryScope scope(*store, cancelable_);
    located = folder_->LocateRowMessage(rowId, path, identity, &notes);
    within = store->ChosenFolder();
    if (located) details = folder_->IndexDetailsOf(rowId);
  }
  // Mutable because reading the file appends to the captured notes; a second run would repeat the
  // notes of the first.
  return [located, path = std::move(path), within = std::move(within), notes = std::move(notes),
          details = std::move(details), uidText, mailbox = folder_->GetFullPath(),
          logger = logger_]() mutable -> DeferredResult {
    std::string failure;
    const boost::shared_ptr<IAsset> asset =
        located ? AppleMailAssetFolderSQLITE::RowMessageAsset(path, within, details, &notes, &failure) : nullptr;
    const bool incomplete = asset && (asset->GetAssetFlags() & kAssetFlagIncomplete) != 0;
    DeferredResult loaded;
    if (!notes.empty() || incomplete) {
      // The log lines are returned as a function, not written here, so the caller chooses when
      // they appear. The name is taken now, so the function does not keep the asset alive.
      loaded.log = [logger, notes, incomplete, where = path.empty() ? L"Mailbox " + mailbox : UTF8ToWString(path),
                    name = incomplete ? asset->GetName() : std::wstring()] {
        LogReadNotes(logger, notes);
        if (incomplete) LogIncompleteMessage(logger, where, name);
      };
    }
    if (asset) {
      loaded.result = boost::make_shared<NewAssetQueryResult>(asset, 1, uidText, kOperationSucceeded);
    } else if (!failure.empty()) {
      loaded.result = LeftOutMessage(uidText, path, failure);
    } else {
      loaded.result = boost::make_shared<SkippedAssetQueryResult>(1, uidText, kOperationSucceeded);
    }
    return loaded;
  };
}

// For a walk of changes this counts deletions too, as each is an item: statuses 0, 0, 1, 3, 4 give
// 3. The number shrinks as Increment records outcomes, and it reflects the merge only once Begin
// has run.
OperationResultCode AppleMailAssetFolderSQLITEIterator::GetUnitCount(uint64_t& count) {
  count = 0;
  if (iteratorType_ == kIterateAll) {
    count = walkUnits_ ? *walkUnits_ : static_cast<uint64_t>(folder_->GetUnitCount());
  } else if (folder_->GetMailboxId() != kNoMailboxId) {
    const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store();
    // Without the store the count is 0 and still a success.
    if (!store) return kOperationSucceeded;
    int64_t pending = 0;
    const std::string sql = "SELECT COUNT(*) FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=" +
                            std::to_string(folder_->GetMailboxId()) + " AND STATUS != 1 AND STATUS != 3";
    const int result = sqlite3_exec(store->GetStateDatabase(), sql.c_str(), ExecCallbackInt64, &pending, nullptr);
    if (result != SQLITE_OK) {
      ReportFailure(store->GetStateDatabase(), "counting its history", result);
      return kOperationFailed;
    }
    count = static_cast<uint64_t>(pending);
  }
  return kOperationSucceeded;
}

AssetInfo AppleMailAssetFolderSQLITEIterator::GetCurrentAssetInfo() {
  // walkFailed_ is tested as well because hasCurrent_ is also true for the failed item, when there
  // may be no statement to read. The answer comes from the history row alone; no message file is
  // opened.
  if (!hasCurrent_ || walkFailed_) return AssetInfo::NoItem();
  const unsigned char* uid = sqlite3_column_text(pendingRows_.get(), 1);
  return AssetInfo(uid != nullptr ? reinterpret_cast<const char*>(uid) : "", "", folder_->GetUID(), kAssetEmail,
                   AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
