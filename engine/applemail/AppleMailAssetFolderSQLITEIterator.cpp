#include "engine/applemail/AppleMailAssetFolderSQLITEIterator.h"

#include <boost/make_shared.hpp>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailAssetFolderV1Iterator.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon {

namespace {

constexpr uint32_t kStatusNew = 0;
constexpr uint32_t kStatusExported = 1;
constexpr uint32_t kStatusSkipped = 3;
constexpr uint32_t kStatusGone = 4;

// Steps `statement` to its end, collecting the first column; false unless it ended normally.
bool CollectFirstColumn(const boost::shared_ptr<sqlite3_stmt>& statement, std::vector<int64_t>& values) {
  if (!statement) return false;
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW)
    values.push_back(sqlite3_column_int64(statement.get(), 0));
  return step == SQLITE_DONE;
}

boost::shared_ptr<sqlite3_stmt> PrepareAndBindInt64(sqlite3* db, const char* sql, int64_t value) {
  boost::shared_ptr<sqlite3_stmt> statement = PrepareStatement(db, sql);
  if (!statement) return statement;
  sqlite3_reset(statement.get());
  if (BindInt64(statement, 1, value) != SQLITE_OK) return {};
  return statement;
}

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

bool AppleMailAssetFolderSQLITEIterator::ReadCurrentRows(std::vector<int64_t>& rows) {
  const char* sql = folder_->GetMailboxSource() >= 1
                        ? "SELECT message_id FROM labels WHERE mailbox_id=?1 ORDER BY message_id"
                        : "SELECT ROWID FROM messages WHERE mailbox=?1 ORDER BY ROWID";
  return CollectFirstColumn(PrepareAndBindInt64(folder_->EnvelopeIndex(), sql, folder_->GetMailboxId()), rows);
}

OperationResultCode AppleMailAssetFolderSQLITEIterator::Begin() {
  if (begun_ || folder_->GetMailboxId() == kNoMailboxId) return kOperationSucceeded;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store();
  if (!store) return kOperationFailed;
  sqlite3* state = store->GetStateDatabase();
  const int64_t mailbox = folder_->GetMailboxId();

  std::vector<int64_t> current;
  if (!ReadCurrentRows(current)) return kOperationFailed;
  const auto removeNew = PrepareAndBindInt64(
      state, "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=?1 AND STATUS=0", mailbox);
  if (removeNew) sqlite3_step(removeNew.get());
  std::vector<int64_t> history;
  if (!CollectFirstColumn(
          PrepareAndBindInt64(state,
                              "SELECT MESSAGEROWID, MESSAGEUID FROM  `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE "
                              "FOLDERUID=?1 ORDER BY MESSAGEROWID",
                              mailbox),
          history)) {
    return kOperationFailed;
  }

  // One pass over the two ascending lists.
  std::vector<int64_t> inserts;
  std::vector<int64_t> gone;
  size_t c = 0;
  size_t h = 0;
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

  SQLiteSavepoint savepoint(state, "com.quellbrone.iterator.initialize", false);
  if (!inserts.empty()) {
    const auto insert = PrepareStatement(
        state, "INSERT OR REPLACE INTO `AppleMailDBStoreSQLITE.FolderAssetHistory` VALUES(?1, ?2, ?3, 0);");
    for (const int64_t row : inserts) {
      // A message without a message id goes in under the identity its row gives it.
      const std::string identity = store->GetRowIdentity(row);
      if (identity.empty()) continue;
      if (insert) {
        sqlite3_reset(insert.get());
        BindValues(insert, 1, mailbox, row, identity);
        sqlite3_step(insert.get());
      }
      if (Cancelled()) return kOperationAborted;
    }
  }
  if (!gone.empty()) {
    const auto update = PrepareStatement(
        state,
        "UPDATE `AppleMailDBStoreSQLITE.FolderAssetHistory` SET STATUS=4 WHERE FOLDERUID=?1 AND MESSAGEROWID=?2;");
    for (const int64_t row : gone) {
      if (update) {
        sqlite3_reset(update.get());
        BindValues(update, 1, mailbox, row);
        sqlite3_step(update.get());
      }
      if (Cancelled()) return kOperationAborted;
    }
  }
  savepoint.Release();
  begun_ = !Cancelled();
  Increment();
  return Cancelled() ? kOperationAborted : kOperationSucceeded;
}

void AppleMailAssetFolderSQLITEIterator::Increment() {
  hasCurrent_ = false;
  if (!begun_) return;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store();
  if (!store) return;
  sqlite3* state = store->GetStateDatabase();
  const int64_t mailbox = folder_->GetMailboxId();
  if (!pendingRows_) {
    pendingRows_ = PrepareAndBindInt64(state,
                                       iteratorType_ == kIterateAll
                                           ? "SELECT MESSAGEROWID, MESSAGEUID, STATUS FROM "
                                             "\t\t\t\t\t`AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE "
                                             "STATUS != 4 AND FOLDERUID = ?1;"
                                           : "SELECT MESSAGEROWID, MESSAGEUID, STATUS FROM "
                                             "\t\t\t\t\t`AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE "
                                             "STATUS != 1 AND STATUS != 3 AND FOLDERUID = ?1;",
                                       mailbox);
    if (!pendingRows_) return;
  } else if (iteratorType_ == kIterateChangesSinceLastRun) {
    const std::string where = " WHERE MESSAGEROWID='" + std::to_string(sqlite3_column_int64(pendingRows_.get(), 0)) +
                              "' AND FOLDERUID='" + std::to_string(mailbox) + "'";
    std::string sql;
    if (outcome_ == kStatusGone) {
      sql = "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory`" + where;
    } else if (outcome_ == kStatusSkipped || outcome_ == kStatusExported) {
      sql = "UPDATE `AppleMailDBStoreSQLITE.FolderAssetHistory` SET STATUS = " + std::to_string(outcome_) + where;
    }
    if (!sql.empty()) sqlite3_exec(state, sql.c_str(), nullptr, nullptr, nullptr);
  }
  hasCurrent_ = sqlite3_step(pendingRows_.get()) == SQLITE_ROW;
}

boost::shared_ptr<IAssetQueryResult> AppleMailAssetFolderSQLITEIterator::GetCurrent() {
  if (!hasCurrent_ || !begun_) return NoItem();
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
  const std::string uidText = identity;
  const boost::shared_ptr<IAsset> asset = folder_->BuildAssetForRow(rowId, path, identity);
  if (!asset) {
    outcome_ = kStatusSkipped;
    return boost::make_shared<SkippedAssetQueryResult>(1, uidText, kOperationSucceeded);
  }
  const bool incomplete = (asset->GetAssetFlags() & kAssetFlagIncomplete) != 0;
  // Reported in either walk, so that an export of every item names what it could not complete.
  if (incomplete) LogIncompleteMessage(logger_, path, asset->GetName());
  outcome_ = incomplete ? kStatusSkipped : kStatusExported;
  if (status == static_cast<int>(kStatusNew) || iteratorType_ == kIterateAll) {
    return boost::make_shared<NewAssetQueryResult>(asset, 1, uidText, kOperationSucceeded);
  }
  return boost::make_shared<ModifiedAssetQueryResult>(asset, 1, uidText, kOperationSucceeded);
}

OperationResultCode AppleMailAssetFolderSQLITEIterator::GetUnitCount(uint64_t& count) {
  count = 0;
  if (iteratorType_ == kIterateAll) {
    count = static_cast<uint64_t>(folder_->GetUnitCount());
  } else if (folder_->GetMailboxId() != kNoMailboxId) {
    const boost::shared_ptr<AppleMailDBStoreSQLITE> store = folder_->Store();
    if (!store) return kOperationSucceeded;
    int64_t pending = 0;
    const std::string sql = "SELECT COUNT(*) FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=" +
                            std::to_string(folder_->GetMailboxId()) + " AND STATUS != 1 AND STATUS != 3";
    sqlite3_exec(store->GetStateDatabase(), sql.c_str(), ExecCallbackInt64, &pending, nullptr);
    count = static_cast<uint64_t>(pending);
  }
  return kOperationSucceeded;
}

AssetInfo AppleMailAssetFolderSQLITEIterator::GetCurrentAssetInfo() {
  if (!hasCurrent_) return AssetInfo::NoItem();
  const unsigned char* uid = sqlite3_column_text(pendingRows_.get(), 1);
  return AssetInfo(uid != nullptr ? reinterpret_cast<const char*>(uid) : "", "", folder_->GetUID(), kAssetEmail,
                   AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
