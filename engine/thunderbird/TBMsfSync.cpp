// Keeping a folder's message rows in step with its summary.
#include "engine/thunderbird/TBMsfSync.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/WorkQueue.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBMorkFolder.h"
#include "engine/thunderbird/TBStateDatabase.h"
#include "mork/MorkTables.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// A folder's rows without their display detail: what a synchronisation compares and a walk needs.
constexpr char kSelectRows[] =
    "SELECT `ROWID`, `MSGKEY`, `OFFSET`, `ACTUALSIZE`, `DISKSIZE`, `MSGID`, `TIME`, `MORKASSETUID`, `FLAGS`, "
    "`STORETOKEN`, `QUERYSTATUS`, `KEYWORDS` FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1";
constexpr char kInsertInto[] =
    "INSERT INTO `TBStore.MorkAssetsV1` (`FOLDERID`,`MSGKEY`,`OFFSET`,`ACTUALSIZE`,`DISKSIZE`,`MSGID`,`TIME`, "
    "`DISPLAYDETAIL`, `MORKASSETUID`, `FLAGS`, `STORETOKEN`, `QUERYSTATUS`, `KEYWORDS`) VALUES";
// The values of a row: parameters 1 to 13 of the insert and of kUpdateRow.
constexpr int kRowValues = 13;
// New rows are inserted this many at a time by one statement, which takes the table's row counter
// and its cursors once for all of them.
constexpr size_t kInsertBatch = 64;
constexpr char kUpdateRow[] =
    "UPDATE `TBStore.MorkAssetsV1` SET `MSGKEY` = ?2, `OFFSET` = ?3, `ACTUALSIZE` = ?4, `DISKSIZE` = ?5, `MSGID` = ?6, "
    "`TIME` = ?7, `DISPLAYDETAIL` = ?8, `FLAGS` = ?10, `STORETOKEN` = ?11, `QUERYSTATUS` = ?12, `KEYWORDS` = ?13 WHERE "
    "`FOLDERID` = ?1 "
    "AND `MORKASSETUID` = ?9;";
constexpr char kDeleteRow[] = "DELETE FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1 AND `MORKASSETUID` = ?2;";
constexpr char kSetStatus[] =
    "UPDATE `TBStore.MorkAssetsV1` SET `QUERYSTATUS` = ?3 WHERE `FOLDERID` = ?1 AND `MORKASSETUID` = ?2;";

// A stored integer as its 64 bits: "+" allowed, and "-" giving the two's complement of the number
// (SQLite writes an integer bound from an unsigned value past the signed range as a negative one);
// false for any other text, and for a number past 64 bits.
bool ParseStoredInteger(std::string_view text, uint64_t& value) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::optional<uint64_t> number = ZentrelStringUtilities::ParseDecimal(text);
  if (!number) return false;
  value = negative ? ~*number + 1 : *number;
  return true;
}

// `text` cut to at most `limit` bytes, a UTF-8 sequence the cut would split left out whole.
std::string Clipped(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    const size_t length = ZentrelStringUtilities::UTF8LeadOf(static_cast<unsigned char>(text[start - 1])).length;
    if (start - 1 + length > text.size()) text.resize(start - 1);
  }
  return text;
}

// The insert of `rows` rows: their values at parameters 1 to 13, 14 to 26 ...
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

std::string DisplayDetailOf(const msf_sync::SummaryRow& row) {
  return TBMorkFolder::DisplayDetailOf(Clipped(row.sender, kMaxStoredTextBytes), row.date,
                                       Clipped(row.subject, kMaxStoredTextBytes));
}

// Binds the row's values at parameters `first` to `first` + 12 of `statement`, its display detail
// and identity as given. Texts `inPlace` are not copied: they, and the record's, must stay as they
// are until the statement has run and its bindings are cleared.
void BindSummaryRow(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& statement, int64_t folderId,
                    const msf_sync::RowToRecord& record, std::string_view detail, std::string_view identity,
                    uint32_t state, int first, bool inPlace) {
  const msf_sync::SummaryRow& row = record.row;
  const auto bindText = [&statement, inPlace](int index, std::string_view text) {
    return inPlace ? BindTextInPlace(statement, index, text) : BindText(statement, index, text);
  };
  sqlite3_stmt* const raw = statement.get();
  int result = sqlite3_bind_int64(raw, first, folderId);
  if (result == SQLITE_OK) result = sqlite3_bind_int64(raw, first + 1, row.key);
  if (result == SQLITE_OK) result = sqlite3_bind_int64(raw, first + 2, static_cast<int64_t>(row.offset));
  if (result == SQLITE_OK) result = sqlite3_bind_int64(raw, first + 3, row.size);
  if (result == SQLITE_OK) result = sqlite3_bind_int64(raw, first + 4, row.offlineSize);
  if (result == SQLITE_OK) result = bindText(first + 5, record.storedMessageId);
  if (result == SQLITE_OK) result = sqlite3_bind_int64(raw, first + 6, row.date);
  if (result == SQLITE_OK) result = bindText(first + 7, detail);
  if (result == SQLITE_OK) result = bindText(first + 8, identity);
  if (result == SQLITE_OK) {
    result = row.flags ? sqlite3_bind_int(raw, first + 9, static_cast<int32_t>(*row.flags))
                       : sqlite3_bind_null(raw, first + 9);
  }
  if (result == SQLITE_OK) result = bindText(first + 10, row.storeToken);
  if (result == SQLITE_OK) result = sqlite3_bind_int(raw, first + 11, static_cast<int32_t>(state));
  if (result == SQLITE_OK) {
    result = row.keywords ? bindText(first + 12, *row.keywords) : sqlite3_bind_null(raw, first + 12);
  }
  CheckStateBind(db, result, "Recording a message");
}

// The row's keywords, at most kMaxStoredKeywordBytes of them: a keyword the bound would cut is left
// out whole, and `cut` set.
std::optional<std::string> KeywordsOf(const TBMork::MessageHdrTableRow& row, bool& cut) {
  // One byte past the bound tells whether the last keyword within it ends there.
  std::optional<std::string> keywords = row.GetKeywords(kMaxStoredKeywordBytes + 1);
  cut = keywords && keywords->size() > kMaxStoredKeywordBytes;
  if (cut) {
    const size_t last = keywords->find_last_of(" \t", kMaxStoredKeywordBytes);
    keywords->resize(last == std::string::npos ? 0 : last);
  }
  return keywords;
}

// The replacing insert of `stamps` stamps: their values at parameters 1 to 3, 4 to 6 ...
std::string StampsSql(size_t stamps) {
  std::string sql =
      "INSERT OR REPLACE INTO `TBStore.MorkFoldersTimeStampV1` (FOLDERUID, LASTMODIFIEDTIME, SUMMARYSIZE) VALUES";
  for (size_t i = 0; i < stamps; ++i) {
    sql += i == 0 ? "(" : ", (";
    for (size_t value = 1; value <= 3; ++value) sql += (value == 1 ? "?" : ", ?") + std::to_string(i * 3 + value);
    sql += ")";
  }
  return sql + ";";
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
    if (!value) {
      // Flags of unknown bits are stored as NULL.
      if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "FLAGS")) record.flags.reset();
      continue;
    }
    uint64_t number = 0;
    const bool numeric = ParseStoredInteger(value, number);
    const uint32_t low = numeric ? static_cast<uint32_t>(number) : 0;
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "ROWID")) {
      record.rowId = static_cast<int64_t>(number);
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "MSGKEY")) {
      record.messageKey = low;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "TIME")) {
      record.time = low;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "ACTUALSIZE")) {
      record.actualSize = low;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "DISKSIZE")) {
      record.diskSize = low;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "FLAGS")) {
      record.flags = low;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "MORKASSETUID")) {
      record.identity = numeric ? number : 0;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "QUERYSTATUS")) {
      record.queryStatus = low;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "OFFSET")) {
      record.offset = numeric ? number : 0;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "MSGID")) {
      record.messageId = value;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "DISPLAYDETAIL")) {
      record.displayDetail = value;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "STORETOKEN")) {
      record.storeToken = value;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "KEYWORDS")) {
      record.keywords = value;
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
  return OffsetOf(row, row.GetStoreToken(kMaxStoreTokenBytes), nullptr);
}

uint64_t TBMorkFolder::OffsetOf(const TBMork::MessageHdrTableRow& row, const std::string& storeToken,
                                bool* outOfRange) {
  // Current summaries of mbox folders keep the offset in the store token only; their keys are no
  // offsets.
  if (outOfRange) *outOfRange = false;
  if (const std::optional<uint64_t> offset = ZentrelStringUtilities::ParseDecimal(storeToken)) return *offset;
  return row.GetMsgOffset(outOfRange);
}

bool TBMorkFolder::IsRecordUnchanged(const TBMsgRec& stored, const TBMork::MessageHdrTableRow& row) {
  size_t cut = 0;
  return msf_sync::IsRowUnchanged(stored, msf_sync::ReadSummaryRow(row, cut));
}

std::vector<TBMsgRec> TBMorkFolder::LoadRecords(const std::vector<uint32_t>& excluded) const {
  std::vector<TBMsgRec> records;
  const int64_t folderId = FolderId();
  if (!stateDb_ || folderId < 0) return records;
  std::string sql = kSelectRows;
  for (const uint32_t status : excluded) sql += " AND `QUERYSTATUS` <> " + std::to_string(status);
  // In the mail file's order: the file is read forward.
  sql += " ORDER BY `OFFSET`, `ROWID`;";
  const auto select = PrepareStateStatement(stateDb_, sql);
  CheckStateBind(stateDb_, BindInt64(select, 1, folderId), "Reading the messages of a folder");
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
      gone ? BindValues(statement, 1, FolderId(), identity) : BindValues(statement, 1, FolderId(), identity, outcome),
      "Recording what a walk delivered");
  StepStateStatement(stateDb_, statement, "Recording what a walk delivered");
}

void TBAssetStore::KeepSummaryStamp(const std::string& folderUid, const msf_sync::SummaryStamp& stamp) {
  bool full = false;
  {
    const ZentrelCommon::MutexLock lock(stampsLock_);
    unwrittenStamps_.emplace_back(folderUid, stamp);
    full = unwrittenStamps_.size() >= msf_sync::kStampBatch;
  }
  if (!full) return;
  try {
    WriteSummaryStamps();
  } catch (const TBStateDatabaseError& error) {
    // The folders whose stamps are dropped have their summaries read again by the next run.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::KeepSummaryStamp - %s\n", error.what());
  }
}

std::optional<msf_sync::SummaryStamp> TBAssetStore::UnwrittenSummaryStamp(const std::string& folderUid) const {
  const ZentrelCommon::MutexLock lock(stampsLock_);
  for (auto kept = unwrittenStamps_.rbegin(); kept != unwrittenStamps_.rend(); ++kept) {
    if (kept->first == folderUid) return kept->second;
  }
  return std::nullopt;
}

void TBAssetStore::WriteSummaryStamps() {
  sqlite3* const db = GetStateDatabase();
  // The connection first, then the stamps: a synchronisation keeps its stamp holding neither.
  SQLiteTransactionGuard hold(db, false);
  std::vector<std::pair<std::string, msf_sync::SummaryStamp>> stamps;
  {
    const ZentrelCommon::MutexLock lock(stampsLock_);
    stamps.swap(unwrittenStamps_);
  }
  // Each stamp is of rows recorded already: those a failing statement leaves out cost only a reading.
  if (!stamps.empty() && db) msf_sync::StoreSummaryStamps(db, stamps);
}

OperationResultCode TBAssetStore::CloseStateDatabase() {
  try {
    WriteSummaryStamps();
  } catch (const TBStateDatabaseError& error) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: TBAssetStore::CloseStateDatabase - %s\n", error.what());
  }
  return AssetStoreBase::CloseStateDatabase();
}

namespace msf_sync {

std::optional<SummaryStamp> ReadSummaryStamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int cause = errno;
    if (cause == ENOENT || cause == ENOTDIR) return std::nullopt;
    throw std::filesystem::filesystem_error("cannot examine the summary", path,
                                            std::error_code(cause, std::generic_category()));
  }
  return SummaryStamp{static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                      static_cast<int64_t>(status.st_size)};
}

SummaryStamp StampOf(const struct stat& status) {
  return SummaryStamp{static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                      static_cast<int64_t>(status.st_size)};
}

std::optional<SummaryStamp> StoredSummaryStamp(sqlite3* db, const std::string& folderUid) {
  const auto select = PrepareStateStatement(
      db, "SELECT LASTMODIFIEDTIME, SUMMARYSIZE FROM `TBStore.MorkFoldersTimeStampV1` WHERE FOLDERUID=?1;");
  CheckStateBind(db, BindText(select, 1, folderUid), "Reading a summary's time");
  if (!StepStateStatement(db, select, "Reading a summary's time")) return std::nullopt;
  return SummaryStamp{sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1)};
}

void StoreSummaryStamp(sqlite3* db, const std::string& folderUid, const SummaryStamp& stamp) {
  StoreSummaryStamps(db, {{folderUid, stamp}});
}

void StoreSummaryStamps(sqlite3* db, const std::vector<std::pair<std::string, SummaryStamp>>& stamps) {
  // The statements of one stamp and of a full batch: a row replaced by a later one of the same
  // statement is replaced as it would be by a later statement.
  static const std::string one = StampsSql(1);
  static const std::string batch = StampsSql(kStampBatch);
  for (size_t first = 0; first < stamps.size();) {
    const size_t count = stamps.size() - first >= kStampBatch ? kStampBatch : 1;
    const auto statement = PrepareStateStatement(db, count == 1 ? one : batch);
    for (size_t i = 0; i < count; ++i) {
      const auto& [uid, stamp] = stamps[first + i];
      CheckStateBind(db, BindValues(statement, 1 + static_cast<int>(i) * 3, uid, stamp.modifiedNanos, stamp.size),
                     "Recording a summary's time");
    }
    StepStateStatement(db, statement, "Recording a summary's time");
    first += count;
  }
}

SummaryRow ReadSummaryRow(const TBMork::MessageHdrTableRow& row, size_t& cutTexts) {
  bool cut[3] = {false, false, false};
  // Whether each number cell was wider than its value: offset, size, offline size, date, flags.
  bool wide[5] = {false, false, false, false, false};
  SummaryRow read;
  read.key = row.GetMsgKey();
  read.storeToken = row.GetStoreToken(kMaxStoreTokenBytes);
  read.offset = TBMorkFolder::OffsetOf(row, read.storeToken, &wide[0]);
  read.size = row.GetSize(&wide[1]);
  read.offlineSize = row.GetOfflineMsgSize(&wide[2]);
  read.date = row.GetDate(&wide[3]);
  read.flags = row.GetFlags(&wide[4]);
  // Flags of unknown bits tell nothing of the message: not deleted, nor read, nor stored offline.
  if (wide[4]) read.flags.reset();
  read.messageId = row.GetMessageId(kMaxSummaryTextBytes, &cut[0]);
  read.sender = row.GetSender(kMaxSummaryTextBytes, &cut[1]);
  read.subject = row.GetSubject(kMaxSummaryTextBytes, &cut[2]);
  read.keywords = KeywordsOf(row, read.keywordsCut);
  read.numberOutOfRange = wide[0] || wide[1] || wide[2] || wide[3] || wide[4];
  cutTexts += static_cast<size_t>(cut[0]) + cut[1] + cut[2];
  for (std::string* text : {&read.messageId, &read.sender, &read.subject}) {
    *text = Clipped(std::move(*text), kMaxSummaryTextBytes);
  }
  return read;
}

bool IsRowUnchanged(const TBMsgRec& stored, const SummaryRow& row) {
  return stored.messageKey == row.key && stored.offset == row.offset && stored.actualSize == row.size &&
         stored.diskSize == row.offlineSize && stored.flags == row.flags && stored.storeToken == row.storeToken &&
         stored.keywords == row.keywords;
}

uint64_t RowIdentities::Next(uint64_t identity) {
  if (met_.insert(identity).second) return identity;
  const uint64_t base = identity;
  uint32_t& moved = repeats_[base];
  do {
    identity = (base & 0xFFFFFFFF00000000ULL) | static_cast<uint32_t>(base + ++moved);
  } while (!met_.insert(identity).second);
  return identity;
}

KnownRows LoadKnownRows(const TBMorkFolder& folder) {
  KnownRows known;
  for (TBMsgRec& record : folder.LoadRecords({})) {
    const uint64_t identity = record.identity;
    known.emplace(identity, std::make_pair(std::move(record), true));
  }
  return known;
}

SummaryRowWriter::SummaryRowWriter(sqlite3* db, int64_t folderId, bool keepInserted, size_t rows)
    : db_(db), folderId_(folderId), keepInserted_(keepInserted) {
  if (keepInserted_) inserted_.reserve(rows);
  // A connection that takes fewer parameters than a batch needs inserts its rows one at a time.
  // Each statement is made for its first use: making the batch's costs more than inserting a
  // small folder's rows one at a time, and a folder synchronised for the first time changes none.
  batches_ = sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) >= static_cast<int>(kInsertBatch) * kRowValues;
}

void SummaryRowWriter::Insert(RowToRecord toRecord) {
  std::string detail = DisplayDetailOf(toRecord.row);
  std::string identity = std::to_string(toRecord.identity);
  Insert(std::move(toRecord), std::move(detail), std::move(identity));
}

void SummaryRowWriter::Insert(RowToRecord toRecord, std::string detail, std::string identity) {
  if (keepInserted_) {
    // Its ROWID once it is inserted.
    const SummaryRow& summary = toRecord.row;
    TBMsgRec& record = inserted_.emplace_back();
    record.messageKey = summary.key;
    record.time = summary.date;
    record.offset = summary.offset;
    record.actualSize = summary.size;
    record.diskSize = summary.offlineSize;
    record.flags = summary.flags;
    record.messageId = toRecord.storedMessageId;
    record.identity = toRecord.identity;
    record.queryStatus = kTBStatusNew;
    record.storeToken = summary.storeToken;
    record.keywords = summary.keywords;
  }
  pending_.push_back({std::move(toRecord), false, std::move(detail), std::move(identity)});
  InsertPending(false);
}

void SummaryRowWriter::Update(const RowToRecord& row) {
  if (!update_) update_ = PrepareStateStatement(db_, kUpdateRow);
  sqlite3_reset(update_.get());
  BindSummaryRow(db_, update_, folderId_, row, DisplayDetailOf(row.row), std::to_string(row.identity),
                 kTBStatusModified, 1, false);
  StepStateStatement(db_, update_, "Recording a changed message");
}

void SummaryRowWriter::Finish() { InsertPending(true); }

void SummaryRowWriter::InsertPending(bool rest) {
  const bool batch = batches_ && pending_.size() == kInsertBatch;
  if (!batch && !rest) return;
  const size_t firstKept = inserted_.size() - (keepInserted_ ? pending_.size() : 0);
  if (batch) {
    if (!insertBatch_) insertBatch_ = PrepareStateStatement(db_, InsertRowsSql(kInsertBatch));
    sqlite3_reset(insertBatch_.get());
    for (size_t i = 0; i < pending_.size(); ++i) {
      const ReadRow& row = pending_[i];
      BindSummaryRow(db_, insertBatch_, folderId_, row.record, row.detail, row.identity, kTBStatusNew,
                     1 + static_cast<int>(i) * kRowValues, true);
    }
    StepStateStatement(db_, insertBatch_, "Recording new messages");
    sqlite3_clear_bindings(insertBatch_.get());
    // The connection's mutex is held: the batch's rows are the last inserted on it, numbered one
    // after another.
    const int64_t last = sqlite3_last_insert_rowid(db_);
    for (size_t i = 0; keepInserted_ && i < pending_.size(); ++i) {
      inserted_[firstKept + i].rowId = last - static_cast<int64_t>(pending_.size() - 1 - i);
    }
  } else {
    if (!insert_ && !pending_.empty()) {
      static const std::string insertOne = InsertRowsSql(1);
      insert_ = PrepareStateStatement(db_, insertOne);
    }
    for (size_t i = 0; i < pending_.size(); ++i) {
      sqlite3_reset(insert_.get());
      const ReadRow& row = pending_[i];
      BindSummaryRow(db_, insert_, folderId_, row.record, row.detail, row.identity, kTBStatusNew, 1, true);
      StepStateStatement(db_, insert_, "Recording a new message");
      sqlite3_clear_bindings(insert_.get());
      if (keepInserted_) inserted_[firstKept + i].rowId = sqlite3_last_insert_rowid(db_);
    }
  }
  pending_.clear();
}

std::vector<TBMsgRec> SummaryRowWriter::TakeInserted() {
  // The order of LoadRecords: by the offset as the table holds it (a signed number), then by row.
  const auto before = [](const TBMsgRec& a, const TBMsgRec& b) {
    return static_cast<int64_t>(a.offset) < static_cast<int64_t>(b.offset);
  };
  // A summary lists its rows mostly in the order of the file.
  if (!std::is_sorted(inserted_.begin(), inserted_.end(), before)) {
    std::stable_sort(inserted_.begin(), inserted_.end(), before);
  }
  return std::move(inserted_);
}

void RecordGoneRows(sqlite3* db, int64_t folderId, const KnownRows& known, const std::function<bool()>& cancelled) {
  // Each made for its first use: a folder synchronised for the first time has no rows to look at.
  boost::shared_ptr<sqlite3_stmt> remove;
  boost::shared_ptr<sqlite3_stmt> markGone;
  for (const auto& [identity, entry] : known) {
    if (cancelled()) break;
    const TBMsgRec& record = entry.first;
    if (!entry.second || record.queryStatus == kTBStatusExcluded || record.queryStatus == kTBStatusGone) continue;
    // A message never delivered is forgotten; one delivered is reported gone by the next changes walk.
    const bool forget = record.queryStatus == kTBStatusNew;
    boost::shared_ptr<sqlite3_stmt>& statement = forget ? remove : markGone;
    if (!statement) statement = PrepareStateStatement(db, forget ? kDeleteRow : kSetStatus);
    sqlite3_reset(statement.get());
    CheckStateBind(
        db,
        forget ? BindValues(statement, 1, folderId, std::to_string(identity))
               : BindValues(statement, 1, folderId, std::to_string(identity), static_cast<int64_t>(kTBStatusGone)),
        "Recording a message gone from the summary");
    StepStateStatement(db, statement, "Recording a message gone from the summary");
  }
}

namespace {

// A summary of this many rows or more is read on a thread of its own while its rows are recorded.
constexpr size_t kRowsReadAside = 1024;
// Rows go from the reading thread to the recording one this many at a time, at most
// kBatchesAhead batches ahead.
constexpr size_t kHandOffBatch = 64;
constexpr size_t kBatchesAhead = 8;

// A row of the summary as ReadSummaryRow reads it: read from the summary, or taken from a
// summary read before.
SummaryRow RowOf(const boost::shared_ptr<TBMork::MessageHdrTableRow>& row, size_t& cut) {
  return ReadSummaryRow(*row, cut);
}
SummaryRow RowOf(SummaryRow& read, size_t&) { return std::move(read); }

// Reads the summary's rows in order for `sink`: the new ones, and the known ones whose cells
// changed; marks in `known` each row the summary names. Stops once `cancelled` answers true or
// `sink` false.
template <class Rows>
void ReadSummaryRows(Rows& rows, KnownRows& known, size_t& cut, std::vector<TBSummaryRowNote>* notes,
                     const std::function<bool()>& cancelled, const std::function<bool(ReadRow&&)>& sink) {
  RowIdentities identities(rows.size());
  for (auto& entry : rows) {
    if (cancelled()) break;
    SummaryRow row = RowOf(entry, cut);
    if (notes && (row.keywordsCut || row.numberOutOfRange)) {
      notes->push_back({row.key, row.offset, row.keywordsCut, row.numberOutOfRange});
    }
    // A row marked expunged is recorded too: the walks leave its message out and name it.
    const uint64_t identity =
        identities.Next(TBMorkFolder::IdentityOf(row.key, row.messageId, row.sender, row.subject, row.date));
    std::string storedMessageId = Clipped(row.messageId, kMaxStoredTextBytes);
    ReadRow read{RowToRecord{std::move(row), std::move(storedMessageId), identity}, false, {}, {}};
    const auto found = known.find(identity);
    if (found == known.end()) {
      read.detail = DisplayDetailOf(read.record.row);
      read.identity = std::to_string(identity);
    } else {
      found->second.second = false;
      const TBMsgRec& record = found->second.first;
      if (record.queryStatus == kTBStatusExcluded || IsRowUnchanged(record, read.record.row)) continue;
      read.changed = true;
    }
    if (!sink(std::move(read))) break;
  }
}

// Reads the rows as ReadSummaryRows and hands each to `record`; a large summary is read on
// another thread meanwhile (Mork reading and SQLite writing then overlap). What either side
// throws is thrown here once both have stopped.
template <class Rows>
void ReadAndRecordRows(Rows& rows, KnownRows& known, size_t& cut, std::vector<TBSummaryRowNote>* notes,
                       const std::function<bool()>& cancelled, const std::function<void(ReadRow&&)>& record) {
  if (rows.size() < kRowsReadAside) {
    ReadSummaryRows(rows, known, cut, notes, cancelled, [&record](ReadRow&& read) {
      record(std::move(read));
      return true;
    });
    return;
  }
  // Batches of read rows from the reading thread to the recording one; the recording side stops
  // it when it fails, and the reading side closes it with what it threw.
  ZentrelCommon::WorkQueue<std::vector<ReadRow>> handOff(kBatchesAhead);
  // The reading thread alone uses `known`, `cut`, `notes` and the rows until it is joined.
  std::thread reader([&] {
    std::exception_ptr error;
    try {
      std::vector<ReadRow> batch;
      batch.reserve(kHandOffBatch);
      ReadSummaryRows(rows, known, cut, notes, cancelled, [&](ReadRow&& read) {
        batch.push_back(std::move(read));
        if (batch.size() < kHandOffBatch) return true;
        const bool wanted = handOff.Put(std::move(batch));
        batch.clear();
        batch.reserve(kHandOffBatch);
        return wanted;
      });
      if (!batch.empty()) handOff.Put(std::move(batch));
    } catch (...) {
      // The top of the reading thread: what it threw is thrown on the calling one, after the rows
      // read before it are recorded.
      error = std::current_exception();
    }
    handOff.Close(std::move(error));
  });
  try {
    while (std::optional<std::vector<ReadRow>> batch = handOff.Take()) {
      for (ReadRow& read : *batch) record(std::move(read));
    }
  } catch (...) {
    handOff.Stop();
    reader.join();
    throw;
  }
  reader.join();
}

}  // namespace

}  // namespace msf_sync

OperationResultCode TBMorkFolder::SyncMsf(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          size_t* cutTexts, std::optional<std::vector<TBMsgRec>>* recorded,
                                          std::vector<TBSummaryRowNote>* notes) {
  if (recorded) recorded->reset();
  if (notes) notes->clear();
  if (mailPath_.empty()) return kOperationFailed;
  // The summary is read through the descriptor opened here, below the profile folder, and nothing
  // else: its stamp, and its rows.
  struct stat status {};
  const int summaryFd = OpenSummary(status);
  const int refusal = summaryFd < 0 ? errno : 0;
  const ZTFileSystem::OpenDescriptor summary(summaryFd);
  if (summary.fd < 0) return SyncMsf(summary.fd, refusal, cancelable, cutTexts, recorded, notes);
  return SyncMsf(summary.fd, status, cancelable, cutTexts, recorded, notes);
}

OperationResultCode TBMorkFolder::SyncMsf(int summaryFd, int refusal,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          size_t* cutTexts, std::optional<std::vector<TBMsgRec>>* recorded,
                                          std::vector<TBSummaryRowNote>* notes) {
  if (summaryFd >= 0) {
    struct stat status {};
    if (::fstat(summaryFd, &status) == 0) return SyncMsf(summaryFd, status, cancelable, cutTexts, recorded, notes);
  }
  if (recorded) recorded->reset();
  if (notes) notes->clear();
  // A summary that is missing, or open but cannot be examined, is no summary to synchronise.
  if (mailPath_.empty() || summaryFd >= 0 || refusal == ENOENT || refusal == ENOTDIR) return kOperationFailed;
  throw std::filesystem::filesystem_error("cannot open the summary", summaryPath_,
                                          std::error_code(refusal, std::generic_category()));
}

OperationResultCode TBMorkFolder::SyncMsf(int summaryFd, const struct stat& status,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          size_t* cutTexts, std::optional<std::vector<TBMsgRec>>* recorded,
                                          std::vector<TBSummaryRowNote>* notes) {
  using namespace msf_sync;
  if (recorded) recorded->reset();
  if (notes) notes->clear();
  if (mailPath_.empty()) return kOperationFailed;
  const std::optional<SummaryStamp> stamp = StampOf(status);
  const int64_t folderId = FolderId();
  if (!stateDb_ || folderId < 0) return kOperationFailed;
  const std::function<bool()> cancelled = [&cancelable] { return cancelable && cancelable->IsCancelled(); };
  // The summary as the count of its rows read it, when it has not changed since.
  std::unique_ptr<ReadSummary> kept = TakeKeptSummary();
  if (kept && kept->stamp != *stamp) kept.reset();
  // Examined only, for a reading kept that is gone since: the summary is opened now.
  if (!kept && summaryFd < 0) return SyncMsf(cancelable, cutTexts, recorded, notes);
  const std::string uid = GetUID();
  // A row inserted for this folder has no message rows and no stamp in the database yet.
  const bool newRow = rowInserted_.exchange(false);
  // The stamps of folders synchronised before are kept by the store to be written together.
  const auto store = boost::dynamic_pointer_cast<TBAssetStore>(GetAssetStore());
  std::optional<SummaryStamp> stored = store ? store->UnwrittenSummaryStamp(uid) : std::nullopt;
  if (!stored && !newRow) stored = StoredSummaryStamp(stateDb_, uid);
  if (stored == stamp) return kOperationSucceeded;

  // The summary is parsed before the state database is held: a walk of another folder on another
  // thread may go on using the database meanwhile.
  std::unique_ptr<TBMork::MorkDB> db;
  std::unique_ptr<TBMork::MessageHdrTable> table;
  if (!kept) {
    try {
      db = std::make_unique<TBMork::MorkDB>(TBMork::MorkDB::FromDescriptor(summaryFd, status, summaryPath_));
      table = std::make_unique<TBMork::MessageHdrTable>(*db);
    } catch (const std::runtime_error&) {
      // The one failure the Mork handle reports: the file is no Mork database.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: MorkDB creation failed for following file: %s\n", summaryPath_.c_str());
      return kOperationWarnings;
    }
  }
  SQLiteTransactionGuard guard(stateDb_, true);
  if (kept ? !kept->hasTable : !table->HasTable()) {
    if (cancelled()) return kOperationAborted;
    guard.End(true);
    return kOperationSucceeded;
  }

  KnownRows known = newRow ? KnownRows() : LoadKnownRows(*this);
  // A folder without rows gets every row of the summary as a new one: the rows are kept as they are
  // recorded, as LoadRecords would read them back.
  const bool keepInserted = recorded && known.empty();
  const size_t rowCount = kept ? kept->rows.size() : TBMork::MorkTableContext::GetRowCount(table->GetTableHandle());
  SummaryRowWriter writer(stateDb_, folderId, keepInserted, rowCount);
  size_t cut = kept ? kept->cutTexts : 0;
  std::vector<TBSummaryRowNote> rowNotes;
  const auto record = [&writer](ReadRow&& read) {
    if (read.changed) {
      writer.Update(read.record);
    } else {
      writer.Insert(std::move(read.record), std::move(read.detail), std::move(read.identity));
    }
  };
  if (kept) {
    ReadAndRecordRows(kept->rows, known, cut, notes ? &rowNotes : nullptr, cancelled, record);
  } else {
    ReadAndRecordRows(table->GetRows(), known, cut, notes ? &rowNotes : nullptr, cancelled, record);
  }
  if (cancelled()) return kOperationAborted;
  writer.Finish();
  RecordGoneRows(stateDb_, folderId, known, cancelled);
  if (cancelled()) return kOperationAborted;
  if (!store) StoreSummaryStamp(stateDb_, uid, *stamp);
  // The stamp is kept only once the rows it stands for are.
  if (guard.End(true) && store) store->KeepSummaryStamp(uid, *stamp);
  if (cutTexts) *cutTexts = cut;
  if (notes) *notes = std::move(rowNotes);
  if (keepInserted) *recorded = writer.TakeInserted();
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
