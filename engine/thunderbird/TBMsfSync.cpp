// Keeping a folder's message rows in step with its summary.
#include <strings.h>
#include <sys/stat.h>

#include <boost/crc.hpp>
#include <filesystem>
#include <map>
#include <set>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "engine/thunderbird/TBMorkFolder.h"
#include "engine/thunderbird/thunderbird_format.h"
#include "mork/MorkTables.h"

namespace ZentrelMIMEEngineCommon {

namespace {

constexpr char kSelectRows[] = "SELECT * FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1";
constexpr char kInsertRow[] =
    "INSERT INTO `TBStore.MorkAssetsV1` (`FOLDERID`,`MSGKEY`,`OFFSET`,`ACTUALSIZE`,`DISKSIZE`,`MSGID`,`TIME`, "
    "`DISPLAYDETAIL`, `MORKASSETUID`, `FLAGS`, `STORETOKEN`, `QUERYSTATUS`) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12);";
constexpr char kUpdateRow[] =
    "UPDATE `TBStore.MorkAssetsV1` SET `MSGKEY` = ?2, `OFFSET` = ?3, `ACTUALSIZE` = ?4, `DISKSIZE` = ?5, `MSGID` = ?6, "
    "`TIME` = ?7, `DISPLAYDETAIL` = ?8, `FLAGS` = ?10, `STORETOKEN` = ?11, `QUERYSTATUS` = ?12 WHERE `FOLDERID` = ?1 "
    "AND `MORKASSETUID` = ?9;";
constexpr char kDeleteRow[] = "DELETE FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1 AND `MORKASSETUID` = ?2;";
constexpr char kSetStatus[] =
    "UPDATE `TBStore.MorkAssetsV1` SET `QUERYSTATUS` = ?3 WHERE `FOLDERID` = ?1 AND `MORKASSETUID` = ?2;";

// A decimal text read strictly, "+" allowed and "-" negating modulo 2^64; false for anything else.
bool ParseDecimal(const char* text, uint64_t& value) {
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text == '\0') return false;
  uint64_t result = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    result = result * 10 + static_cast<uint64_t>(*text - '0');
  }
  value = negative ? ~result + 1 : result;
  return true;
}

// Seconds since 1970 of the file's last write; false when it cannot be read.
bool LastWriteTime(const std::string& path, int64_t& seconds) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  seconds = static_cast<int64_t>(status.st_mtime);
  return true;
}

struct SummaryRow {
  uint32_t key;
  uint64_t offset;
  uint32_t size;
  uint32_t offlineSize;
  uint32_t date;
  uint32_t flags;
  std::string messageId;
  std::string sender;
  std::string subject;
  std::string storeToken;
};

SummaryRow ReadRow(const TBMork::MessageHdrTableRow& row) {
  return {row.GetMsgKey(), row.GetMsgOffset(), row.GetSize(),   row.GetOfflineMsgSize(), row.GetDate(),
          row.GetFlags(),  row.GetMessageId(), row.GetSender(), row.GetSubject(),        row.GetStoreToken()};
}

void BindSummaryRow(const boost::shared_ptr<sqlite3_stmt>& statement, int64_t folderId, const SummaryRow& row,
                    uint64_t identity, uint32_t state) {
  sqlite3_reset(statement.get());
  const std::string detail = TBMorkFolder::DisplayDetailOf(row.sender, row.date, row.subject);
  BindValues(statement, 1, folderId, row.key, static_cast<int64_t>(row.offset), row.size, row.offlineSize,
             row.messageId, row.date, detail, std::to_string(identity));
  sqlite3_bind_int(statement.get(), 10, static_cast<int32_t>(row.flags));
  BindText(statement, 11, row.storeToken);
  sqlite3_bind_int(statement.get(), 12, static_cast<int32_t>(state));
}

}  // namespace

uint64_t TBMorkFolder::IdentityOf(uint32_t messageKey, const std::string& messageId, const std::string& sender,
                                  const std::string& subject, uint32_t date) {
  boost::crc_32_type crc;
  crc.process_bytes(messageId.data(), messageId.size());
  crc.process_bytes(sender.data(), sender.size());
  crc.process_bytes(subject.data(), subject.size());
  const std::string digits = std::to_string(date);
  crc.process_bytes(digits.data(), digits.size());
  return (static_cast<uint64_t>(messageKey) << 32) | crc.checksum();
}

std::string TBMorkFolder::DisplayDetailOf(const std::string& sender, uint32_t date, const std::string& subject) {
  const time_t when = static_cast<time_t>(date);
  return "From: " + sender + "\nDate: " + FormatRFC822Date(&when, nullptr) + "\nSubject: " + subject;
}

int TBMorkFolder::ReadRecordColumns(void* records, int columnCount, char** values, char** columnNames) {
  TBMsgRec record;
  for (int i = 0; i < columnCount; ++i) {
    const char* name = columnNames[i];
    const char* value = values[i];
    if (!value) continue;
    uint64_t number = 0;
    const bool numeric = ParseDecimal(value, number);
    const uint32_t low = numeric ? static_cast<uint32_t>(number) : 0;
    if (strcasecmp(name, "MSGKEY") == 0) {
      record.messageKey = low;
    } else if (strcasecmp(name, "TIME") == 0) {
      record.time = low;
    } else if (strcasecmp(name, "ACTUALSIZE") == 0) {
      record.actualSize = low;
    } else if (strcasecmp(name, "DISKSIZE") == 0) {
      record.diskSize = low;
    } else if (strcasecmp(name, "FLAGS") == 0) {
      record.flags = low;
    } else if (strcasecmp(name, "MORKASSETUID") == 0) {
      record.identity = numeric ? number : 0;
    } else if (strcasecmp(name, "QUERYSTATUS") == 0) {
      record.queryStatus = low;
    } else if (strcasecmp(name, "OFFSET") == 0) {
      record.offset = numeric ? number : 0;
    } else if (strcasecmp(name, "MSGID") == 0) {
      record.messageId = value;
    } else if (strcasecmp(name, "DISPLAYDETAIL") == 0) {
      record.displayDetail = value;
    } else if (strcasecmp(name, "STORETOKEN") == 0) {
      record.storeToken = value;
    }
  }
  static_cast<std::vector<TBMsgRec>*>(records)->push_back(std::move(record));
  return 0;
}

void TBMorkFolder::StepRecords(const boost::shared_ptr<sqlite3_stmt>& statement, std::vector<TBMsgRec>& records) {
  if (!statement) return;
  sqlite3_stmt* step = statement.get();
  const int columns = sqlite3_column_count(step);
  std::vector<char*> names(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) names[i] = const_cast<char*>(sqlite3_column_name(step, i));
  std::vector<char*> values(static_cast<size_t>(columns));
  while (sqlite3_step(step) == SQLITE_ROW) {
    // Texts hold no NUL here: every text column is written from summary bytes that are C strings
    // in the engine, and the numbers are decimal.
    for (int i = 0; i < columns; ++i) {
      values[i] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(step, i)));
    }
    ReadRecordColumns(&records, columns, values.data(), names.data());
  }
}

bool TBMorkFolder::IsRecordUnchanged(const TBMsgRec& stored, const TBMork::MessageHdrTableRow& row) {
  return stored.messageKey == row.GetMsgKey() && stored.offset == row.GetMsgOffset() &&
         stored.actualSize == row.GetSize() && stored.diskSize == row.GetOfflineMsgSize() &&
         stored.flags == row.GetFlags() && stored.storeToken == row.GetStoreToken();
}

std::vector<TBMsgRec> TBMorkFolder::LoadRecords(const std::vector<uint32_t>& excluded) const {
  std::vector<TBMsgRec> records;
  if (!stateDb_ || folderId_ < 0) return records;
  std::string sql = kSelectRows;
  for (const uint32_t status : excluded) sql += " AND `QUERYSTATUS` <> " + std::to_string(status);
  // In the mail file's order: the file is read forward.
  sql += " ORDER BY `OFFSET`, `ROWID`;";
  if (auto select = PrepareStatement(stateDb_, sql)) {
    BindInt64(select, 1, folderId_);
    StepRecords(select, records);
  }
  return records;
}

void TBMorkFolder::RecordOutcome(const TBMsgRec& row, uint32_t outcome) const {
  if (!stateDb_) return;
  const std::string identity = std::to_string(row.identity);
  if (outcome == kTBStatusGone) {
    if (auto statement = PrepareStatement(stateDb_, kDeleteRow)) {
      if (BindValues(statement, 1, folderId_, identity) == SQLITE_OK) sqlite3_step(statement.get());
    }
  } else if (auto statement = PrepareStatement(stateDb_, kSetStatus)) {
    if (BindValues(statement, 1, folderId_, identity, outcome) == SQLITE_OK) sqlite3_step(statement.get());
  }
}

OperationResultCode TBMorkFolder::SyncMsf(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(summaryPath_, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw std::filesystem::filesystem_error("cannot examine the summary", summaryPath_, error);
  }
  if (mailPath_.empty() || !std::filesystem::exists(status)) return kOperationFailed;
  if (!stateDb_ || folderId_ < 0) return kOperationFailed;
  auto cancelled = [&] { return cancelable && cancelable->IsCancelled(); };

  const std::string uid = GetUID();
  int64_t modified = 0;
  LastWriteTime(summaryPath_, modified);
  int64_t stored = 0;
  if (auto select = PrepareStatement(
          stateDb_, "SELECT LASTMODIFIEDTIME FROM `TBStore.MorkFoldersTimeStampV1` WHERE FOLDERUID=?1;")) {
    if (BindText(select, 1, uid) == SQLITE_OK && sqlite3_step(select.get()) == SQLITE_ROW) {
      stored = sqlite3_column_int64(select.get(), 0);
    }
  }
  if (stored == modified) return kOperationSucceeded;

  SQLiteTransactionGuard guard(stateDb_, true);
  std::unique_ptr<TBMork::MorkDB> db;
  std::unique_ptr<TBMork::MessageHdrTable> table;
  try {
    db = std::make_unique<TBMork::MorkDB>(summaryPath_);
    table = std::make_unique<TBMork::MessageHdrTable>(*db);
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: MorkDB creation failed for following file: %s\n", summaryPath_.c_str());
    return kOperationWarnings;
  }
  if (!table->HasTable()) {
    if (cancelled()) return kOperationAborted;
    guard.End(true);
    return kOperationSucceeded;
  }

  // Identity to (stored row, not yet met in the summary).
  std::map<uint64_t, std::pair<TBMsgRec, bool>> known;
  {
    std::vector<TBMsgRec> records;
    if (auto select = PrepareStatement(stateDb_, std::string(kSelectRows) + ";")) {
      BindInt64(select, 1, folderId_);
      StepRecords(select, records);
    }
    for (TBMsgRec& record : records) known.emplace(record.identity, std::make_pair(std::move(record), true));
  }

  const boost::shared_ptr<sqlite3_stmt> insert = PrepareStatement(stateDb_, kInsertRow);
  const boost::shared_ptr<sqlite3_stmt> update = PrepareStatement(stateDb_, kUpdateRow);
  std::set<uint64_t> met;
  for (const auto& rowHandle : table->GetRows()) {
    if (cancelled()) break;
    const SummaryRow row = ReadRow(*rowHandle);
    // Deleted messages stay in the mail file until the folder is compacted; they are not the
    // folder's any more.
    if (row.flags & thunderbird_format::kMessageFlagExpunged) continue;
    uint64_t identity = IdentityOf(row.key, row.messageId, row.sender, row.subject, row.date);
    // Two rows of one key (a summary the engine could not give keys): the later one moves on.
    while (!met.insert(identity).second) {
      identity = (identity & 0xFFFFFFFF00000000ULL) | static_cast<uint32_t>(identity + 1);
    }
    const auto found = known.find(identity);
    if (found != known.end()) {
      found->second.second = false;
      const TBMsgRec& record = found->second.first;
      if (record.queryStatus == kTBStatusExcluded || IsRecordUnchanged(record, *rowHandle)) continue;
      if (!update) continue;
      BindSummaryRow(update, folderId_, row, identity, kTBStatusModified);
      sqlite3_step(update.get());
    } else if (insert) {
      BindSummaryRow(insert, folderId_, row, identity, kTBStatusNew);
      sqlite3_step(insert.get());
    }
  }
  if (cancelled()) return kOperationAborted;

  const boost::shared_ptr<sqlite3_stmt> remove = PrepareStatement(stateDb_, kDeleteRow);
  const boost::shared_ptr<sqlite3_stmt> markGone = PrepareStatement(stateDb_, kSetStatus);
  for (const auto& [identity, entry] : known) {
    if (cancelled()) break;
    const TBMsgRec& record = entry.first;
    if (!entry.second || record.queryStatus == kTBStatusExcluded || record.queryStatus == kTBStatusGone) continue;
    // A message never delivered is forgotten; one delivered is reported gone by the next changes walk.
    const boost::shared_ptr<sqlite3_stmt>& statement = record.queryStatus == kTBStatusNew ? remove : markGone;
    if (!statement) continue;
    sqlite3_reset(statement.get());
    const int bound = record.queryStatus == kTBStatusNew ? BindValues(statement, 1, folderId_, std::to_string(identity))
                                                         : BindValues(statement, 1, folderId_, std::to_string(identity),
                                                                      static_cast<int64_t>(kTBStatusGone));
    if (bound == SQLITE_OK) sqlite3_step(statement.get());
  }
  if (cancelled()) return kOperationAborted;

  if (auto stamp =
          PrepareStatement(stateDb_, "INSERT OR REPLACE INTO `TBStore.MorkFoldersTimeStampV1` VALUES(NULL, ?1, ?2);")) {
    if (BindValues(stamp, 1, uid, modified) == SQLITE_OK) sqlite3_step(stamp.get());
  }
  guard.End(true);
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
