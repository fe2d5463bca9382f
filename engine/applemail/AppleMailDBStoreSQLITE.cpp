#include "engine/applemail/AppleMailDBStoreSQLITE.h"

#include <boost/pointer_cast.hpp>
#include <boost/tokenizer.hpp>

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

namespace ZentrelMIMEEngineCommon {

using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

constexpr char kCreateHistoryTable[] =
    "CREATE TABLE IF NOT EXISTS `AppleMailDBStoreSQLITE.FolderAssetHistory` (FOLDERUID INTEGER,\t\t\t\t\t"
    "MESSAGEROWID INTEGER,\t\t\t\t\tMESSAGEUID TEXT,\t\t\t\t\tSTATUS INTEGER,\t\t\t\t\t"
    "UNIQUE(FOLDERUID, MESSAGEROWID));";
constexpr char kSchemaFreezePreference[] = "com.quellbrone.PRE_DB_SCHEMA_FREEZE_2";
constexpr char kUidIdentityPrefix[] = "UID:";

using StoreStateGuard = boost::unique_lock<boost::recursive_timed_mutex>;

// An optional column text: nothing for NULL.
std::optional<std::string> ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

uint32_t RowCrc(const std::optional<std::string>& comment, const std::optional<std::string>& address,
                const std::optional<std::string>& subject) {
  uint32_t crc = 0;
  for (const auto* text : {&comment, &address, &subject}) {
    if (*text) crc = UpdateCrc32(crc, **text);
  }
  return crc;
}

void LogError(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& text) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s\n", text.c_str());
  if (logger) logger->Log(L"[Error] " + UTF8ToWString(text), true, true);
}

}  // namespace

std::string MakeRowIdentity(const EnvelopeMessageRow& row) {
  return kUidIdentityPrefix + std::to_string(RowCrc(row.comment, row.address, row.subject)) + "|" +
         std::to_string(row.dateSent) + "|" + std::to_string(row.dateReceived);
}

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
  if (IsOpen()) return kOperationSucceeded;
  struct ForgetCancelable {
    AppleMailDBStoreSQLITE& store;
    ~ForgetCancelable() { store.ForgetOpenCancelable(); }
  } forget{*this};

  const OperationResultCode result =
      AssetStoreBase::Open(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  if (GetStateDatabase() != nullptr) sqlite3_exec(GetStateDatabase(), kCreateHistoryTable, nullptr, nullptr, nullptr);
  if (result != kOperationSucceeded) return result;
  if (createIfMissing) return kOperationFailed;
  if (presenter) {
    presenter->PostFilePath(UTF8ToWString(GetSourcePath()));
    presenter->PostMessage(L"Reading Apple Mail database.");
  }
  if (envelopeIndexPath_.empty() || layoutVersion_ == 0) {
    LogError(logger, "AppleMailDBStoreSQLITE::Open - no usable Envelope Index below " + GetSourcePath());
    return kOperationFailed;
  }
  if (!OpenEnvelopeIndex(logger)) return kOperationFailed;
  if (!ReadIndexProperties()) {
    LogError(logger, "AppleMailDBStoreSQLITE::Open - cannot read the properties of " + envelopeIndexPath_);
    CloseEnvelopeIndex();
    return kOperationFailed;
  }
  if (PrepareFolders(options, presenter, cancelable, logger) != kOperationSucceeded) {
    LogError(logger, "AppleMailDBStoreSQLITE::Open - cannot read the mailboxes of " + envelopeIndexPath_);
    CloseEnvelopeIndex();
    SetRootFolder(nullptr);
    return kOperationFailed;
  }
  if (StopRequested() || (cancelable && cancelable->IsCancelled())) {
    CloseEnvelopeIndex();
    SetRootFolder(nullptr);
    return kOperationAborted;
  }
  SetOpenFlag(true);
  NotifyStoreOpened();
  return kOperationSucceeded;
}

bool AppleMailDBStoreSQLITE::OpenEnvelopeIndex(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  envelopeIndex_ = OpenReadOnlyDatabase(envelopeIndexPath_, true);
  if (envelopeIndex_ == nullptr) {
    LogError(logger, "AppleMailDBStoreSQLITE::Open - the Envelope Index " + envelopeIndexPath_ +
                         " is not a readable SQLite database");
    return false;
  }
  sqlite3_busy_handler(envelopeIndex_, BusyHandlerRetryForever, nullptr);
  for (const char* table : kRequiredEnvelopeTables) {
    int64_t count = 0;
    const std::string sql =
        std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'";
    if (sqlite3_exec(envelopeIndex_, sql.c_str(), ExecCallbackInt64, &count, nullptr) != SQLITE_OK || count == 0) {
      LogError(logger, "AppleMailDBStoreSQLITE::Open - the Envelope Index " + envelopeIndexPath_ + " has no table \"" +
                           table + "\"");
      CloseEnvelopeIndex();
      return false;
    }
  }
  return true;
}

bool AppleMailDBStoreSQLITE::ReadIndexProperties() {
  version_ = -1;
  minorVersion_ = -1;
  std::string uuid;
  const std::string select = "select value from properties where key = '";
  if (sqlite3_exec(envelopeIndex_, (select + kVersionProperty + "'").c_str(), ExecCallbackInt64, &version_, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(envelopeIndex_, (select + kMinorVersionProperty + "'").c_str(), ExecCallbackInt64, &minorVersion_,
                   nullptr) != SQLITE_OK ||
      sqlite3_exec(envelopeIndex_, (select + kUUIDProperty + "'").c_str(), ExecCallbackString, &uuid, nullptr) !=
          SQLITE_OK) {
    return false;
  }
  uuid_ = UTF8ToWString(ZentrelStringUtilities::URLUnescape(uuid));
  return true;
}

void AppleMailDBStoreSQLITE::CloseEnvelopeIndex() {
  if (envelopeIndex_ != nullptr) sqlite3_close(envelopeIndex_);
  envelopeIndex_ = nullptr;
}

OperationResultCode AppleMailDBStoreSQLITE::Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<void>& handle) {
  // The base releases the tree first (the folders hold the connection without owning it), and
  // asks an Open in progress to stop before it waits for the state lock.
  AssetStoreBase::Close(presenter, handle);
  StoreStateGuard guard(StateLock());
  if (!IsOpen()) CloseEnvelopeIndex();
  return kOperationSucceeded;
}

bool AppleMailDBStoreSQLITE::SupportsFolderType(int32_t folderType) const { return folderType == kFolderMail; }

OperationResultCode AppleMailDBStoreSQLITE::ClearAssetQuery(const std::string& folderUID) {
  std::string sql = "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory`";
  if (!folderUID.empty()) sql += " WHERE FOLDERUID=?1";
  const boost::shared_ptr<sqlite3_stmt> statement = PrepareStatement(GetStateDatabase(), sql);
  if (!statement) return kOperationSucceeded;
  if (!folderUID.empty()) BindText(statement, 1, folderUID);
  sqlite3_step(statement.get());
  return kOperationSucceeded;
}

void AppleMailDBStoreSQLITE::UpdateDatabaseSchema() {
  sqlite3* state = GetStateDatabase();
  const int minor = ReadDBSchemaVersion(state);
  auto dropLegacyTables = [state] {
    sqlite3_exec(state, "DROP TABLE IF EXISTS `AppleMailDBStoreSQLITE.DeferredMessages`;", nullptr, nullptr, nullptr);
    sqlite3_exec(state, "DROP TABLE IF EXISTS `AppleMailDBStoreSQLITE.FolderQueryState`;", nullptr, nullptr, nullptr);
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
  sqlite3* index = OpenReadOnlyDatabase(envelopeIndexPath_, true);
  if (index == nullptr) return;
  std::vector<int64_t> labelViews;
  sqlite3_exec(index, "SELECT ROWID FROM `mailboxes` WHERE SOURCE > 0;", ExecCallbackInt64List, &labelViews, nullptr);
  sqlite3_close(index);
  for (const int64_t rowId : labelViews) {
    const std::string id = std::to_string(rowId);
    sqlite3_exec(
        state,
        ("UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET NEXTMESSAGEROWID = 0 WHERE FOLDERUID='" + id + "'")
            .c_str(),
        nullptr, nullptr, nullptr);
    sqlite3_exec(state, ("DELETE FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='" + id + "';").c_str(),
                 nullptr, nullptr, nullptr);
  }
  SetBoolPreference(kSchemaFreezePreference, true);
  dropLegacyTables();
  AssetStoreBase::UpdateDatabaseSchema();
}

void AppleMailDBStoreSQLITE::MigrateFolderState(const std::map<std::string, std::string>& uidMap) {
  StoreStateGuard guard(StateLock());
  const boost::shared_ptr<sqlite3_stmt> update = PrepareStatement(
      GetStateDatabase(), "UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET FOLDERUID = ?1 where FOLDERUID= ?2;");
  if (update) {
    for (const auto& [oldUID, newUID] : uidMap) {
      BindValues(update, 1, newUID, oldUID);
      sqlite3_step(update.get());
      sqlite3_reset(update.get());
    }
  }
  AssetStoreBase::MigrateFolderState(uidMap);
}

OperationResultCode AppleMailDBStoreSQLITE::GetDefaultFolderForAssetType(AssetType assetType,
                                                                         boost::shared_ptr<IAssetFolderMutable>& out) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  out = assetType == kAssetEmail ? GetRootFolderMutable() : nullptr;
  return out ? kOperationSucceeded : kOperationFailed;
}

int64_t AppleMailDBStoreSQLITE::GetFileId(const std::string& identity, int64_t mailboxId) {
  if (mailboxId < 1 || envelopeIndex_ == nullptr) return 0;
  if (identity.rfind(kUidIdentityPrefix, 0) == 0) {
    std::vector<std::string> pieces;
    const boost::char_separator<char> separators(":|");
    for (const std::string& piece : boost::tokenizer<boost::char_separator<char>>(identity, separators)) {
      pieces.push_back(piece);
    }
    // "UID", the CRC, the sent and the received date; anything shorter names no message.
    if (pieces.size() < 4) return 0;
    int64_t values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      const std::optional<int64_t> value = ParseInt64(pieces[static_cast<size_t>(i) + 1]);
      if (value) {
        values[i] = *value;
      } else {
        ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: While getting date in GetFileId\n");
      }
    }
    const boost::shared_ptr<sqlite3_stmt> select = PrepareStatement(
        envelopeIndex_,
        "SELECT adr.comment, adr.address, sub.SUBJECT, msg.ROWID FROM messages AS msg LEFT JOIN addresses AS adr ON "
        "adr.ROWID = msg.sender LEFT JOIN subjects AS sub ON sub.ROWID = msg.subject WHERE msg.date_sent=?1 AND "
        "msg.date_received=?2 and mailbox=?3;");
    if (!select || BindValues(select, 1, values[1], values[2], mailboxId) != SQLITE_OK) return 0;
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      const uint32_t crc =
          RowCrc(ColumnText(select.get(), 0), ColumnText(select.get(), 1), ColumnText(select.get(), 2));
      if (static_cast<int64_t>(crc) == values[0]) return sqlite3_column_int64(select.get(), 3);
    }
    return 0;
  }
  const boost::shared_ptr<sqlite3_stmt> select =
      PrepareStatement(envelopeIndex_, "SELECT ROWID FROM messages WHERE message_id = ?1 AND mailbox = ?2;");
  if (!select || BindValues(select, 1, identity, mailboxId) != SQLITE_OK) return 0;
  return sqlite3_step(select.get()) == SQLITE_ROW ? sqlite3_column_int64(select.get(), 0) : 0;
}

std::string AppleMailDBStoreSQLITE::GetMessageIdForRow(int64_t rowId) {
  std::string messageId;
  if (envelopeIndex_ == nullptr) return messageId;
  const std::string sql = "SELECT message_id FROM 'messages' WHERE ROWID=" + std::to_string(rowId);
  sqlite3_exec(envelopeIndex_, sql.c_str(), ExecCallbackString, &messageId, nullptr);
  return messageId;
}

std::optional<EnvelopeMessageRow> AppleMailDBStoreSQLITE::ReadMessageRow(int64_t rowId) {
  if (envelopeIndex_ == nullptr) return std::nullopt;
  const boost::shared_ptr<sqlite3_stmt> select = PrepareStatement(
      envelopeIndex_,
      "SELECT adr.comment, adr.address, sub.SUBJECT, msg.date_sent, msg.date_received  FROM messages AS msg LEFT JOIN "
      "addresses AS adr ON adr.ROWID = msg.sender LEFT JOIN subjects AS sub ON sub.ROWID = msg.subject WHERE "
      "msg.ROWID=?1");
  if (!select || BindInt64(select, 1, rowId) != SQLITE_OK || sqlite3_step(select.get()) != SQLITE_ROW) {
    return std::nullopt;
  }
  EnvelopeMessageRow row;
  row.comment = ColumnText(select.get(), 0);
  row.address = ColumnText(select.get(), 1);
  row.subject = ColumnText(select.get(), 2);
  row.dateSent = sqlite3_column_int64(select.get(), 3);
  row.dateReceived = sqlite3_column_int64(select.get(), 4);
  return row;
}

std::string AppleMailDBStoreSQLITE::GetRowIdentity(int64_t rowId) {
  std::string identity = GetMessageIdForRow(rowId);
  if (!identity.empty()) return identity;
  const std::optional<EnvelopeMessageRow> row = ReadMessageRow(rowId);
  return row ? MakeRowIdentity(*row) : std::string();
}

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
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return {};
}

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
