// The rows of the folders a tree building made, recorded together: looked up many UIDs to a
// statement, and the new ones inserted many to a statement, in the order their folders were made,
// so that each folder gets the FOLDERID it would have got recording its row alone.
#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBStateDatabase.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// Rows looked up, and new rows inserted, this many to a statement.
constexpr size_t kRowBatch = 64;

// The statement of kRowBatch parameters ?1 ... joined by `between`, after `head` and before `tail`.
std::string BatchSql(const char* head, const char* between, const char* tail) {
  std::string sql = head;
  for (size_t i = 1; i <= kRowBatch; ++i) sql += (i == 1 ? "?" : std::string(between) + "?") + std::to_string(i);
  return sql + tail;
}

}  // namespace

void TBAssetStore::RecordFolderRows() {
  sqlite3* const db = GetStateDatabase();
  // The connection first, then the list: a folder asking for its id may hold the connection.
  SQLiteTransactionGuard hold(db, false);
  std::vector<LaterRow> rows;
  {
    const ZentrelCommon::MutexLock lock(laterRowsLock_);
    rows.swap(laterRows_);
  }
  if (rows.empty()) return;
  // Each UID's FOLDERID; a UID met twice gets the row of its first folder.
  std::unordered_map<std::string, int64_t> ids;
  ids.reserve(rows.size());
  std::vector<const std::string*> missing;
  try {
    if (!db) throw TBStateDatabaseError("Recording folders failed: no state database");
    static const std::string lookUp =
        BatchSql("SELECT `ROWID`, `FOLDERUID` FROM `TBStore.MorkFoldersV1` WHERE FOLDERUID IN (", ", ", ");");
    for (size_t first = 0; first < rows.size(); first += kRowBatch) {
      const size_t count = std::min(kRowBatch, rows.size() - first);
      const auto select = PrepareStateStatement(db, lookUp);
      for (size_t i = 0; i < kRowBatch; ++i) {
        const int index = static_cast<int>(i) + 1;
        // A parameter left NULL matches no UID.
        CheckStateBind(db, i < count ? BindText(select, index, rows[first + i].uid) : sqlite3_bind_null(select.get(), index),
                       "Looking up folders");
      }
      while (StepStateStatement(db, select, "Looking up folders")) {
        const unsigned char* uid = sqlite3_column_text(select.get(), 1);
        if (uid) ids.emplace(reinterpret_cast<const char*>(uid), sqlite3_column_int64(select.get(), 0));
      }
    }
    for (const LaterRow& row : rows) {
      if (ids.emplace(row.uid, -1).second) missing.push_back(&row.uid);
    }
    static const std::string insertBatch = BatchSql("INSERT INTO `TBStore.MorkFoldersV1` (`FOLDERUID`) VALUES(", "), (", ");");
    size_t done = 0;
    for (; missing.size() - done >= kRowBatch; done += kRowBatch) {
      const auto insert = PrepareStateStatement(db, insertBatch);
      for (size_t i = 0; i < kRowBatch; ++i) {
        CheckStateBind(db, BindText(insert, static_cast<int>(i) + 1, *missing[done + i]), "Recording folders");
      }
      StepStateStatement(db, insert, "Recording folders");
      // The connection is held: the rows are the last inserted on it, numbered one after another.
      const int64_t last = sqlite3_last_insert_rowid(db);
      for (size_t i = 0; i < kRowBatch; ++i) ids[*missing[done + i]] = last - static_cast<int64_t>(kRowBatch - 1 - i);
    }
    for (; done < missing.size(); ++done) {
      const auto insert = PrepareStateStatement(db, kInsertFolderRow);
      CheckStateBind(db, BindText(insert, 1, *missing[done]), "Recording a folder");
      StepStateStatement(db, insert, "Recording a folder");
      ids[*missing[done]] = sqlite3_last_insert_rowid(db);
    }
  } catch (...) {
    // No folder is given an id: each keeps -1, as a folder whose row could not be recorded does.
    for (const LaterRow& row : rows) {
      if (const auto folder = row.folder.lock()) folder->TakeFolderId(-1);
    }
    throw;
  }
  // A row inserted here is new to the first folder of its UID only: another of that UID may find
  // the rows the first recorded.
  std::unordered_set<std::string_view> inserted;
  inserted.reserve(missing.size());
  for (const std::string* uid : missing) inserted.insert(*uid);
  for (const LaterRow& row : rows) {
    if (const auto folder = row.folder.lock()) folder->TakeFolderId(ids[row.uid], inserted.erase(row.uid) > 0);
  }
}

}  // namespace ZentrelMIMEEngineCommon
