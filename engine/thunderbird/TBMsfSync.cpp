// Keeping a folder's message rows in step with its summary.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "engine/thunderbird/TBMorkFolder.h"
#include "engine/thunderbird/TBStateDatabase.h"
#include "engine/thunderbird/thunderbird_format.h"
#include "mork/MorkTables.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// A folder's rows without their display detail: what a synchronisation compares and a walk needs.
constexpr char kSelectRows[] =
    "SELECT `ROWID`, `MSGKEY`, `OFFSET`, `ACTUALSIZE`, `DISKSIZE`, `MSGID`, `TIME`, `MORKASSETUID`, `FLAGS`, "
    "`STORETOKEN`, `QUERYSTATUS` FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1";
constexpr char kInsertInto[] =
    "INSERT INTO `TBStore.MorkAssetsV1` (`FOLDERID`,`MSGKEY`,`OFFSET`,`ACTUALSIZE`,`DISKSIZE`,`MSGID`,`TIME`, "
    "`DISPLAYDETAIL`, `MORKASSETUID`, `FLAGS`, `STORETOKEN`, `QUERYSTATUS`) VALUES";
// The values of a row: parameters 1 to 12 of the insert and of kUpdateRow.
constexpr int kRowValues = 12;
// New rows are inserted this many at a time by one statement, which takes the table's row counter
// and its cursors once for all of them.
constexpr size_t kInsertBatch = 64;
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

// `text` cut to at most `limit` bytes, a UTF-8 sequence the cut would split left out whole.
std::string Clipped(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start - 1 + length > text.size()) text.resize(start - 1);
  }
  return text;
}

// A row's cells; texts longer than the bounds are cut, and `cutTexts` counts them.
SummaryRow ReadRow(const TBMork::MessageHdrTableRow& row, size_t& cutTexts) {
  bool cut[3] = {false, false, false};
  SummaryRow read{row.GetMsgKey(),
                  TBMorkFolder::OffsetOf(row),
                  row.GetSize(),
                  row.GetOfflineMsgSize(),
                  row.GetDate(),
                  row.GetFlags(),
                  row.GetMessageId(kMaxSummaryTextBytes, &cut[0]),
                  row.GetSender(kMaxSummaryTextBytes, &cut[1]),
                  row.GetSubject(kMaxSummaryTextBytes, &cut[2]),
                  row.GetStoreToken(kMaxStoreTokenBytes)};
  cutTexts += static_cast<size_t>(cut[0]) + cut[1] + cut[2];
  for (std::string* text : {&read.messageId, &read.sender, &read.subject}) {
    *text = Clipped(std::move(*text), kMaxSummaryTextBytes);
  }
  return read;
}

// The insert of `rows` rows: their values at parameters 1 to 12, 13 to 24 ...
std::string InsertRowsSql(size_t rows) {
  std::string sql = kInsertInto;
  int parameter = 0;
  for (size_t i = 0; i < rows; ++i) {
    sql += i == 0 ? "(" : ",(";
    for (int value = 0; value < kRowValues; ++value) sql += (value == 0 ? "?" : ", ?") + std::to_string(++parameter);
    sql += ")";
  }
  return sql + ";";
}

// A summary row to be recorded, with the values the table keeps of it.
struct RowToRecord {
  SummaryRow row;
  std::string storedMessageId;
  uint64_t identity;
};

// Binds the row's values at parameters `first` to `first` + 11 of `statement`.
void BindSummaryRow(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& statement, int64_t folderId,
                    const RowToRecord& record, uint32_t state, int first = 1) {
  const SummaryRow& row = record.row;
  const std::string detail = TBMorkFolder::DisplayDetailOf(Clipped(row.sender, kMaxStoredTextBytes), row.date,
                                                           Clipped(row.subject, kMaxStoredTextBytes));
  int result = BindValues(statement, first, folderId, row.key, static_cast<int64_t>(row.offset), row.size,
                          row.offlineSize, record.storedMessageId, row.date, detail, std::to_string(record.identity));
  if (result == SQLITE_OK) result = sqlite3_bind_int(statement.get(), first + 9, static_cast<int32_t>(row.flags));
  if (result == SQLITE_OK) result = BindText(statement, first + 10, row.storeToken);
  if (result == SQLITE_OK) result = sqlite3_bind_int(statement.get(), first + 11, static_cast<int32_t>(state));
  CheckStateBind(db, result, "Recording a message");
}

// A text of decimal digits that fits 64 bits.
bool ParseOffset(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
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
    if (strcasecmp(name, "ROWID") == 0) {
      record.rowId = static_cast<int64_t>(number);
    } else if (strcasecmp(name, "MSGKEY") == 0) {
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

void TBMorkFolder::StepRecords(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& statement,
                               std::vector<TBMsgRec>& records) {
  sqlite3_stmt* step = statement.get();
  const int columns = sqlite3_column_count(step);
  std::vector<char*> names(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) names[i] = const_cast<char*>(sqlite3_column_name(step, i));
  std::vector<char*> values(static_cast<size_t>(columns));
  while (StepStateStatement(db, statement, "Reading the messages of a folder")) {
    // Texts hold no NUL here: every text column is written from summary bytes that are C strings
    // in the engine, and the numbers are decimal.
    for (int i = 0; i < columns; ++i) {
      values[i] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(step, i)));
    }
    ReadRecordColumns(&records, columns, values.data(), names.data());
  }
}

uint64_t TBMorkFolder::OffsetOf(const TBMork::MessageHdrTableRow& row) {
  // Current summaries of mbox folders keep the offset in the store token only; their keys are no
  // offsets.
  uint64_t offset = 0;
  return ParseOffset(row.GetStoreToken(kMaxStoreTokenBytes), offset) ? offset : row.GetMsgOffset();
}

bool TBMorkFolder::IsRecordUnchanged(const TBMsgRec& stored, const TBMork::MessageHdrTableRow& row) {
  return stored.messageKey == row.GetMsgKey() && stored.offset == OffsetOf(row) && stored.actualSize == row.GetSize() &&
         stored.diskSize == row.GetOfflineMsgSize() && stored.flags == row.GetFlags() &&
         stored.storeToken == row.GetStoreToken(kMaxStoreTokenBytes);
}

std::vector<TBMsgRec> TBMorkFolder::LoadRecords(const std::vector<uint32_t>& excluded) const {
  std::vector<TBMsgRec> records;
  if (!stateDb_ || folderId_ < 0) return records;
  std::string sql = kSelectRows;
  for (const uint32_t status : excluded) sql += " AND `QUERYSTATUS` <> " + std::to_string(status);
  // In the mail file's order: the file is read forward.
  sql += " ORDER BY `OFFSET`, `ROWID`;";
  const auto select = PrepareStateStatement(stateDb_, sql);
  CheckStateBind(stateDb_, BindInt64(select, 1, folderId_), "Reading the messages of a folder");
  StepRecords(stateDb_, select, records);
  return records;
}

void TBMorkFolder::LoadTexts(TBMsgRec& row) const {
  if (!stateDb_) return;
  if (!textsStatement_) {
    textsStatement_ = PrepareStateStatement(
        stateDb_, "SELECT `MSGID`, `DISPLAYDETAIL` FROM `TBStore.MorkAssetsV1` WHERE `ROWID` = ?1;");
  }
  sqlite3_reset(textsStatement_.get());
  CheckStateBind(stateDb_, BindInt64(textsStatement_, 1, row.rowId), "Reading a message's texts");
  std::vector<TBMsgRec> texts;
  StepRecords(stateDb_, textsStatement_, texts);
  if (texts.empty()) return;
  row.messageId = std::move(texts.front().messageId);
  row.displayDetail = std::move(texts.front().displayDetail);
}

std::string TBMorkFolder::SubjectOfDisplayDetail(const std::string& detail) {
  // The date line is this source's own text, without a line break: the subject follows it.
  const size_t date = detail.find("\nDate: ");
  const size_t subject = date == std::string::npos ? std::string::npos : detail.find("\nSubject: ", date + 1);
  return subject == std::string::npos ? std::string() : detail.substr(subject + 10);
}

void TBMorkFolder::RecordOutcome(const TBMsgRec& row, uint32_t outcome) const {
  if (!stateDb_) return;
  const std::string identity = std::to_string(row.identity);
  const bool gone = outcome == kTBStatusGone;
  const auto statement = PrepareStateStatement(stateDb_, gone ? kDeleteRow : kSetStatus);
  CheckStateBind(
      stateDb_,
      gone ? BindValues(statement, 1, folderId_, identity) : BindValues(statement, 1, folderId_, identity, outcome),
      "Recording what a walk delivered");
  StepStateStatement(stateDb_, statement, "Recording what a walk delivered");
}

OperationResultCode TBMorkFolder::SyncMsf(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          size_t* cutTexts, std::optional<std::vector<TBMsgRec>>* recorded) {
  if (recorded) recorded->reset();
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
  {
    const auto select = PrepareStateStatement(
        stateDb_, "SELECT LASTMODIFIEDTIME FROM `TBStore.MorkFoldersTimeStampV1` WHERE FOLDERUID=?1;");
    CheckStateBind(stateDb_, BindText(select, 1, uid), "Reading a summary's time");
    if (StepStateStatement(stateDb_, select, "Reading a summary's time")) {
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
  } catch (const std::runtime_error&) {
    // The one failure the Mork handle reports: the file is no Mork database.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: MorkDB creation failed for following file: %s\n", summaryPath_.c_str());
    return kOperationWarnings;
  }
  if (!table->HasTable()) {
    if (cancelled()) return kOperationAborted;
    guard.End(true);
    return kOperationSucceeded;
  }

  // Identity to (stored row without its texts, not yet met in the summary).
  std::map<uint64_t, std::pair<TBMsgRec, bool>> known;
  {
    std::vector<TBMsgRec> records = LoadRecords({});
    for (TBMsgRec& record : records) known.emplace(record.identity, std::make_pair(std::move(record), true));
  }

  // A folder without rows gets every row of the summary as a new one: the rows are kept as they are
  // recorded, as LoadRecords would read them back.
  std::vector<TBMsgRec> inserted;
  const bool keepInserted = recorded && known.empty();
  const size_t rowCount = TBMork::MorkTableContext::GetRowCount(table->GetTableHandle());
  if (keepInserted) inserted.reserve(rowCount);
  const boost::shared_ptr<sqlite3_stmt> insert = PrepareStateStatement(stateDb_, InsertRowsSql(1));
  // A connection that takes fewer parameters than a batch needs inserts its rows one at a time.
  const bool batches =
      sqlite3_limit(stateDb_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) >= static_cast<int>(kInsertBatch) * kRowValues;
  const boost::shared_ptr<sqlite3_stmt> insertBatch =
      batches ? PrepareStateStatement(stateDb_, InsertRowsSql(kInsertBatch)) : nullptr;
  // The new rows not inserted yet; when their rows are kept, the last of `inserted`.
  std::vector<RowToRecord> pending;
  // Inserts the pending rows: a full batch by one statement, else (with `rest`) one at a time.
  const auto insertPending = [&](bool rest) {
    const bool batch = batches && pending.size() == kInsertBatch;
    if (!batch && !rest) return;
    const size_t firstKept = inserted.size() - (keepInserted ? pending.size() : 0);
    if (batch) {
      sqlite3_reset(insertBatch.get());
      for (size_t i = 0; i < pending.size(); ++i) {
        BindSummaryRow(stateDb_, insertBatch, folderId_, pending[i], kTBStatusNew,
                       1 + static_cast<int>(i) * kRowValues);
      }
      StepStateStatement(stateDb_, insertBatch, "Recording new messages");
      // The connection's mutex is held: the batch's rows are the last inserted on it, numbered one
      // after another.
      const int64_t last = sqlite3_last_insert_rowid(stateDb_);
      for (size_t i = 0; keepInserted && i < pending.size(); ++i) {
        inserted[firstKept + i].rowId = last - static_cast<int64_t>(pending.size() - 1 - i);
      }
    } else {
      for (size_t i = 0; i < pending.size(); ++i) {
        sqlite3_reset(insert.get());
        BindSummaryRow(stateDb_, insert, folderId_, pending[i], kTBStatusNew);
        StepStateStatement(stateDb_, insert, "Recording a new message");
        if (keepInserted) inserted[firstKept + i].rowId = sqlite3_last_insert_rowid(stateDb_);
      }
    }
    pending.clear();
  };
  const boost::shared_ptr<sqlite3_stmt> update = PrepareStateStatement(stateDb_, kUpdateRow);
  std::unordered_set<uint64_t> met;
  met.reserve(rowCount);
  // For identities met more than once: how far the last repeat moved on.
  std::map<uint64_t, uint32_t> repeats;
  size_t cut = 0;
  for (const auto& rowHandle : table->GetRows()) {
    if (cancelled()) break;
    SummaryRow row = ReadRow(*rowHandle, cut);
    // Deleted messages stay in the mail file until the folder is compacted; they are not the
    // folder's any more.
    if (row.flags & thunderbird_format::kMessageFlagExpunged) continue;
    uint64_t identity = IdentityOf(row.key, row.messageId, row.sender, row.subject, row.date);
    // Two rows of one key (a summary the engine could not give keys): the later one moves on.
    if (!met.insert(identity).second) {
      const uint64_t base = identity;
      uint32_t& moved = repeats[base];
      do {
        identity = (base & 0xFFFFFFFF00000000ULL) | static_cast<uint32_t>(base + ++moved);
      } while (!met.insert(identity).second);
    }
    std::string storedMessageId = Clipped(row.messageId, kMaxStoredTextBytes);
    RowToRecord toRecord{std::move(row), std::move(storedMessageId), identity};
    const SummaryRow& summary = toRecord.row;
    const auto found = known.find(identity);
    if (found != known.end()) {
      found->second.second = false;
      const TBMsgRec& record = found->second.first;
      if (record.queryStatus == kTBStatusExcluded || IsRecordUnchanged(record, *rowHandle)) continue;
      sqlite3_reset(update.get());
      BindSummaryRow(stateDb_, update, folderId_, toRecord, kTBStatusModified);
      StepStateStatement(stateDb_, update, "Recording a changed message");
    } else {
      if (keepInserted) {
        // Its ROWID once it is inserted.
        TBMsgRec& record = inserted.emplace_back();
        record.messageKey = summary.key;
        record.time = summary.date;
        record.offset = summary.offset;
        record.actualSize = summary.size;
        record.diskSize = summary.offlineSize;
        record.flags = summary.flags;
        record.messageId = toRecord.storedMessageId;
        record.identity = identity;
        record.queryStatus = kTBStatusNew;
        record.storeToken = summary.storeToken;
      }
      pending.push_back(std::move(toRecord));
      insertPending(false);
    }
  }
  if (cancelled()) return kOperationAborted;
  insertPending(true);

  const boost::shared_ptr<sqlite3_stmt> remove = PrepareStateStatement(stateDb_, kDeleteRow);
  const boost::shared_ptr<sqlite3_stmt> markGone = PrepareStateStatement(stateDb_, kSetStatus);
  for (const auto& [identity, entry] : known) {
    if (cancelled()) break;
    const TBMsgRec& record = entry.first;
    if (!entry.second || record.queryStatus == kTBStatusExcluded || record.queryStatus == kTBStatusGone) continue;
    // A message never delivered is forgotten; one delivered is reported gone by the next changes walk.
    const boost::shared_ptr<sqlite3_stmt>& statement = record.queryStatus == kTBStatusNew ? remove : markGone;
    sqlite3_reset(statement.get());
    CheckStateBind(stateDb_,
                   record.queryStatus == kTBStatusNew ? BindValues(statement, 1, folderId_, std::to_string(identity))
                                                      : BindValues(statement, 1, folderId_, std::to_string(identity),
                                                                   static_cast<int64_t>(kTBStatusGone)),
                   "Recording a message gone from the summary");
    StepStateStatement(stateDb_, statement, "Recording a message gone from the summary");
  }
  if (cancelled()) return kOperationAborted;

  const auto stamp =
      PrepareStateStatement(stateDb_, "INSERT OR REPLACE INTO `TBStore.MorkFoldersTimeStampV1` VALUES(NULL, ?1, ?2);");
  CheckStateBind(stateDb_, BindValues(stamp, 1, uid, modified), "Recording a summary's time");
  StepStateStatement(stateDb_, stamp, "Recording a summary's time");
  guard.End(true);
  if (cutTexts) *cutTexts = cut;
  if (keepInserted) {
    // The order of LoadRecords: by the offset as the table holds it (a signed number), then by row.
    const auto before = [](const TBMsgRec& a, const TBMsgRec& b) {
      return static_cast<int64_t>(a.offset) < static_cast<int64_t>(b.offset);
    };
    // A summary lists its rows mostly in the order of the file.
    if (!std::is_sorted(inserted.begin(), inserted.end(), before)) {
      std::stable_sort(inserted.begin(), inserted.end(), before);
    }
    *recorded = std::move(inserted);
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
