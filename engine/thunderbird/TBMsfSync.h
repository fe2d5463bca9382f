// The steps of TBMorkFolder::SyncMsf, each usable on its own: the summary's change stamp and the
// one stored at the last completed run, the reading of a summary row, the identities of a
// summary's rows, the writing of new and changed rows, and the rows the summary no longer names.
//
// Every statement that fails throws TBStateDatabaseError (TBStateDatabase.h).
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/thunderbird/TBMorkFolder.h"

namespace TBMork {
class MessageHdrTableRow;
}  // namespace TBMork

namespace ZentrelMIMEEngineCommon::msf_sync {

// What tells one version of a summary file from the next: its last write in nanoseconds since
// 1970 and its size. A rewrite within the same second changes the nanoseconds, and one within the
// file system's clock step almost always the size.
struct SummaryStamp {
  int64_t modifiedNanos = 0;
  int64_t size = 0;
  bool operator==(const SummaryStamp&) const = default;
};

// The stamp of the file at `path`; nothing when no file is there (not found, or a path component
// is no folder). Throws std::filesystem::filesystem_error, with the path and the cause, when the
// file cannot be examined otherwise.
std::optional<SummaryStamp> ReadSummaryStamp(const std::string& path);
// The stamp of a file of the status `status`.
SummaryStamp StampOf(const struct stat& status);
// The stamp recorded for the folder of `folderUid` at its last completed run; nothing without one.
std::optional<SummaryStamp> StoredSummaryStamp(sqlite3* db, const std::string& folderUid);
void StoreSummaryStamp(sqlite3* db, const std::string& folderUid, const SummaryStamp& stamp);
// Stamps kept for later (TBAssetStore::KeepSummaryStamp) are written this many to a statement.
inline constexpr size_t kStampBatch = 64;
// Records the stamps as StoreSummaryStamp would one after another, kStampBatch to a statement.
void StoreSummaryStamps(sqlite3* db, const std::vector<std::pair<std::string, SummaryStamp>>& stamps);

// A summary row's cells as synchronisation records them.
struct SummaryRow {
  uint32_t key = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t offlineSize = 0;
  uint32_t date = 0;
  std::optional<uint32_t> flags = 0;
  std::string messageId;
  std::string sender;
  std::string subject;
  std::string storeToken;
  std::optional<std::string> keywords;
  // Keywords past kMaxStoredKeywordBytes were left out.
  bool keywordsCut = false;
  // A number cell was wider than its value: read as unknown (0; the flags none).
  bool numberOutOfRange = false;
};

// The row's cells; a subject, sender or message id longer than kMaxSummaryTextBytes is cut there
// (a UTF-8 sequence the cut would split left out whole), and `cutTexts` counts each one cut. Of the
// keywords, those that end within kMaxStoredKeywordBytes are kept.
SummaryRow ReadSummaryRow(const TBMork::MessageHdrTableRow& row, size_t& cutTexts);
// A summary read whole when its rows were counted (TBMorkFolder::UpdateUnitCount), kept for the
// synchronisation that follows so that a small summary is not parsed twice: its stamp (the same
// before and after the reading), whether it has a message table, and its rows as ReadSummaryRow
// gave them, in the table's order, with the texts that reading cut.
struct ReadSummary {
  SummaryStamp stamp;
  bool hasTable = false;
  std::vector<SummaryRow> rows;
  size_t cutTexts = 0;
  // About what it holds in memory.
  size_t bytes = 0;
};
// The summaries of at most this many rows are kept, and a store keeps at most kKeptSummaryBytes.
inline constexpr size_t kKeptSummaryRows = 64;
inline constexpr size_t kKeptSummaryBytes = 16 * 1024 * 1024;

// Whether the stored row holds what the summary row says of its message's place and state: key,
// offset, sizes, flags, store token and keywords (the other cells make its identity).
bool IsRowUnchanged(const TBMsgRec& stored, const SummaryRow& row);

// The identities of a summary's rows, given in the summary's order: the identity of the row, or,
// for a repeat of one met before (a summary whose keys the engine could not tell), the next free
// one with the same key half.
class RowIdentities {
 public:
  explicit RowIdentities(size_t rows) { met_.reserve(rows); }
  uint64_t Next(uint64_t identity);

 private:
  std::unordered_set<uint64_t> met_;
  // For identities met more than once: how far the last repeat moved on.
  std::map<uint64_t, uint32_t> repeats_;
};

// A summary row to be recorded, with the message id the table keeps of it (cut to
// kMaxStoredTextBytes) and its identity.
struct RowToRecord {
  SummaryRow row;
  std::string storedMessageId;
  uint64_t identity = 0;
};

// A summary row read for recording: a new row with the texts its insert binds (display detail,
// identity as text), or a row the table holds whose cells changed.
struct ReadRow {
  RowToRecord record;
  bool changed = false;
  std::string detail;
  std::string identity;
};

// The folder's stored rows by identity, each with whether the summary has not named it yet.
using KnownRows = std::map<uint64_t, std::pair<TBMsgRec, bool>>;
KnownRows LoadKnownRows(const TBMorkFolder& folder);

// Writes a folder's rows into `TBStore.MorkAssetsV1`: new rows with QUERYSTATUS new, inserted many
// at a time by one statement (one at a time on a connection that takes fewer parameters), and
// changed rows in place with QUERYSTATUS modified. With `keepInserted` it keeps the new rows as
// TBMorkFolder::LoadRecords would read them back.
class SummaryRowWriter {
 public:
  SummaryRowWriter(sqlite3* db, int64_t folderId, bool keepInserted, size_t rows);
  SummaryRowWriter(const SummaryRowWriter&) = delete;
  SummaryRowWriter& operator=(const SummaryRowWriter&) = delete;

  void Insert(RowToRecord row);
  // Insert with the row's display detail and identity text made already.
  void Insert(RowToRecord row, std::string detail, std::string identity);
  void Update(const RowToRecord& row);
  // Inserts the rows still pending. REQUIRES: called once, after the last Insert.
  void Finish();
  // The kept rows in the order of LoadRecords (by offset as the table holds it, a signed number).
  // REQUIRES: Finish was called.
  std::vector<TBMsgRec> TakeInserted();

 private:
  // Inserts the pending rows: a full batch by one statement, else (with `rest`) one at a time.
  void InsertPending(bool rest);

  sqlite3* const db_;
  const int64_t folderId_;
  const bool keepInserted_;
  bool batches_ = false;
  boost::shared_ptr<sqlite3_stmt> insert_;
  boost::shared_ptr<sqlite3_stmt> insertBatch_;
  boost::shared_ptr<sqlite3_stmt> update_;
  // The new rows not inserted yet, their texts bound in place until their insert has run; when
  // their rows are kept, the last of `inserted_`.
  std::vector<ReadRow> pending_;
  std::vector<TBMsgRec> inserted_;
};

// The rows of `known` the summary no longer names: a row never delivered is forgotten, one
// delivered is marked gone (the next changes walk reports it); excluded and gone rows stay as they
// are. Stops when `cancelled` answers true.
void RecordGoneRows(sqlite3* db, int64_t folderId, const KnownRows& known, const std::function<bool()>& cancelled);

}  // namespace ZentrelMIMEEngineCommon::msf_sync
