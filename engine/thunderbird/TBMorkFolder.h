// One mail folder of a Thunderbird or Postbox profile: a mail file (an mbox file, or a folder
// holding a maildir "cur" folder) beside its Mork summary, the mail path followed by ".msf".
//
// The folder keeps one row in the store's state table `TBStore.MorkFoldersV1` (its FOLDERID) and,
// in `TBStore.MorkAssetsV1`, one row per summary row, kept in step with the summary by SyncMsf. The
// iterator reads that table, not the summary, and cuts each message out of the mail file at the
// offset the summary recorded (its "storeToken", else its "msgOffset", else its key): from the
// envelope line there to the next envelope line, or to the recorded size when that comes first. A
// row whose offset names no envelope line is looked for in the file by its Message-ID, else by its
// date and subject; only a message the file does not hold (an IMAP message never downloaded)
// becomes a placeholder made of the summary's sender, date and subject, flagged incomplete.
// Each message carries the states its summary row records (its flags and keywords: read, starred,
// replied, forwarded, tags), which hold over the mail file's X-Mozilla-Status and X-Mozilla-Keys;
// a row without keywords leaves the tags to the mail file's header.
//
// The summary is the truth of which messages a folder holds: the mail client keeps deleted
// messages in the mbox file until it compacts the folder, and a body may hold an unquoted "From "
// line, so the mail file is not cut into messages at its "From " lines. A row the client marked
// expunged (a deleted message not compacted away yet) is recorded as any other and left out by the
// walks, which name it in the log. A folder whose mail file
// has no summary (lost, or not written yet) is read as the mbox source reads a file, the messages
// that the file marks deleted (X-Mozilla-Status) left out.
//
// Texts of a summary row (subject, sender, Message-ID) longer than kMaxSummaryTextBytes are cut;
// the state table keeps at most kMaxStoredTextBytes of each and kMaxStoredKeywordBytes of its
// keywords (a walk names each row whose tags were cut), so that what it holds of a folder grows
// with its rows, not with their texts; and the rows loaded for a walk carry no display detail: a
// row's is read when it needs it. A number cell wider than its value is unknown: 0, and flags of
// unknown bits none at all (the message kept, its states left to the mail file's headers).
//
// Each state row is keyed by its summary row: its identity (MORKASSETUID) is the 64-bit number made
// of the message key (high half) and the CRC-32 of the message id, sender, subject and date (low
// half), so two summary rows never share a state row, and a message whose key or header fields
// change is a new message.
//
// Locking: UpdateUnitCount takes the folder lock; synchronisation holds the state database
// connection's mutex. The open mail file is used under its own data lock.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/Mutex.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/mime/MessageStates.h"

namespace TBMork {
class MessageHdrTableRow;
}

namespace ZentrelMIMEEngineCommon {

namespace msf_sync {
struct ReadSummary;
}

class MBOXAssetFolderIterator;
class TBAssetStore;
class TBMboxIndex;

// The longest subject, sender or Message-ID kept of a summary row, and the longest store token (a
// decimal offset or a maildir file name).
inline constexpr size_t kMaxSummaryTextBytes = 64 * 1024;
// The longest text of a row the state table keeps (the longest header line a message may have).
inline constexpr size_t kMaxStoredTextBytes = 998;
inline constexpr size_t kMaxStoreTokenBytes = 1024;
// The most of a row's keywords the state table keeps: some hundreds of tags.
inline constexpr size_t kMaxStoredKeywordBytes = 4096;

// The folder kinds of a Thunderbird or Postbox store; folders below an account take its kind.
enum TBFolderKind : uint32_t {
  kTBFolderRoot = 0,
  kTBFolderLocal = 1,  // local folders and every account type other than IMAP and POP
  kTBFolderImap = 2,
  kTBFolderPop = 3,
};

// The export state of one message row (QUERYSTATUS).
enum TBQueryStatus : uint32_t {
  kTBStatusNew = 0,
  kTBStatusDelivered = 1,
  kTBStatusModified = 2,
  kTBStatusGone = 3,
  kTBStatusExcluded = 4,  // never selected, changed or deleted here
  kTBStatusPlaceholder = 5,
};

// One row of `TBStore.MorkAssetsV1` in memory. The rows of a walk leave the display detail empty
// until TBMorkFolder::LoadTexts fills it.
struct TBMsgRec {
  int64_t rowId = 0;
  uint32_t messageKey = 0;
  uint32_t time = 0;
  uint64_t offset = 0;
  uint32_t actualSize = 0;
  uint32_t diskSize = 0;
  // None when the summary's cell held no flags of 32 bits (FLAGS is NULL).
  std::optional<uint32_t> flags = 0;
  std::string messageId;
  uint64_t identity = 0;
  uint32_t queryStatus = 0;
  std::string displayDetail;
  std::string storeToken;
  // The summary row's keywords; none without the cell.
  std::optional<std::string> keywords;
};

// A summary row whose cells a synchronisation could not keep whole: its keywords past
// kMaxStoredKeywordBytes left out, or a number wider than its cell read as unknown.
struct TBSummaryRowNote {
  uint32_t messageKey = 0;
  uint64_t offset = 0;
  bool keywordsCut = false;
  bool numberOutOfRange = false;
};

// A row's message as TBMorkFolder::ReadMessageText reads it, before it is parsed: its bytes, or the
// display detail of a placeholder; no bytes for a message that an earlier row gave.
struct TBMessageText {
  boost::shared_ptr<std::vector<unsigned char>> bytes;
  bool placeholder = false;
  // The mail file holds fewer bytes now than at the load, and the row's message stood within what
  // it held then and is not there, or is there only in part (`cutShort`): its size now. No bytes
  // then; the message is not written.
  std::optional<uint64_t> cutTo;
  bool cutShort = false;
  // The mail file was replaced by another since the load, and the row's message is not in it. No
  // bytes then; the message is not written.
  bool notInReplacement = false;
  // What the summary row says of the message's states, and the profile's tag names.
  MessageStates states;
  boost::shared_ptr<const TagNames> tagNames;
};

// Binds `value` at `index` and, when that succeeded, `text` at index + 1. The first failing
// SQLite code, else SQLITE_OK.
int BindInt64AndText(const boost::shared_ptr<sqlite3_stmt>& statement, int index, int64_t value,
                     const std::string& text);

class TBMorkFolder : public AssetFolderBase {
 public:
  // Finds the folder's FOLDERID by its UID in `TBStore.MorkFoldersV1`, inserting a row when there
  // is none; a folder whose row can be neither found nor inserted keeps FOLDERID -1 (and a
  // diagnostic line) and hands out no messages. The root has an empty mail path and kind 0.
  // With `rowLater` the row is neither looked up nor inserted here: the store records it with the
  // rows of the other folders of the tree it builds (TBAssetStore::RecordFolderRows), at the latest
  // when FolderId is first asked.
  TBMorkFolder(const std::string& mailPath, const std::wstring& name, const boost::weak_ptr<IAssetStore>& store,
               const boost::weak_ptr<IAssetFolder>& parent, sqlite3* stateDb, uint32_t folderKind,
               bool rowLater = false);
  ~TBMorkFolder() override;

  // The number of message rows of the summary (0 without a readable one; a summary that exists
  // but cannot be read writes a diagnostic line); of a mail file without summary, the messages it
  // holds. Always kOperationSucceeded. A summary of few rows is kept, read, for the next
  // synchronisation (msf_sync::ReadSummary), as the store has room, with the stamp its open gave:
  // the synchronisation takes it only while the summary it opens still has that stamp.
  OperationResultCode UpdateUnitCount() override;
  // A walk's beginning reads this folder's own files; what it writes in the state database it
  // writes holding the connection (a transaction guard), and the summary is parsed before that.
  bool MayBeginAhead() const override { return true; }
  // A TBMorkFolderIterator for kIterateAll and kIterateChangesSinceLastRun; empty otherwise.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Synchronises, then puts the message of identity `uid` into `out` (unchanged when there is
  // none). kOperationAborted when cancelled after the synchronisation.
  OperationResultCode RetrieveAsset(const std::string& uid,
                                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                    boost::shared_ptr<IAsset>& out) override;
  // With `reset`: forgets the folder's message rows and its summary time stamp. Without: every
  // message a changes walk would deliver counts as new again.
  OperationResultCode UpdateNewAssetStatus(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           bool reset) override;
  // The names from the root down to this folder (mail file names without their last extension),
  // each followed by "/", percent-encoded.
  std::string GetPlaceholderName() override;
  // The identities of the messages that come out as placeholders, in walk order.
  std::vector<std::string> GetDeferredAssetIds() override;
  // Takes the new UID and records it for the folder's FOLDERID in
  // `TBStore.MorkFoldersV1UIDUpdated`. True unless a sibling already carries the UID.
  bool SetUID(const std::string& uid) override;

  // Brings the folder's message rows in step with its summary inside one savepoint; skipped while
  // the summary's modification time equals the one stored at the last completed run. Returns
  // kOperationSucceeded when in step (or nothing had to be done), kOperationAborted when cancelled
  // (nothing written), kOperationFailed when the summary does not exist, kOperationWarnings (with
  // a diagnostic line) when it exists but cannot be read. `cutTexts`, when given, receives the
  // number of texts cut to kMaxSummaryTextBytes. Throws std::filesystem::filesystem_error when the
  // summary cannot be examined, std::runtime_error when the state database fails. `recorded`, when
  // given, receives the folder's rows as LoadRecords({}) would give them when this call found the
  // folder without rows and recorded every row of the summary (the walk that follows then need
  // not read them back); it is left empty otherwise. `notes`, when given, receives the rows read
  // that could not be kept whole, in the summary's order.
  OperationResultCode SyncMsf(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                              size_t* cutTexts = nullptr, std::optional<std::vector<TBMsgRec>>* recorded = nullptr,
                              std::vector<TBSummaryRowNote>* notes = nullptr);
  // The same with the summary opened by the caller: `summaryFd` (which the caller closes), or -1
  // with `refusal` the errno of its open.
  OperationResultCode SyncMsf(int summaryFd, int refusal,
                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                              size_t* cutTexts = nullptr, std::optional<std::vector<TBMsgRec>>* recorded = nullptr,
                              std::vector<TBSummaryRowNote>* notes = nullptr);
  // The same with the summary open (`summaryFd`) and its status as its open gave it: the summary
  // is not examined again. -1 for a summary examined without an open (OpenSummaryUnlessKept): it
  // is opened when the reading the count kept is not of that status.
  OperationResultCode SyncMsf(int summaryFd, const struct stat& status,
                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                              size_t* cutTexts = nullptr, std::optional<std::vector<TBMsgRec>>* recorded = nullptr,
                              std::vector<TBSummaryRowNote>* notes = nullptr);

  // The folder's message rows whose QUERYSTATUS is not one of `excluded`, in the order of their
  // offsets in the mail file, without their display details.
  std::vector<TBMsgRec> LoadRecords(const std::vector<uint32_t>& excluded) const;
  // Fills the display detail (and the message id) of a row LoadRecords gave.
  void LoadTexts(TBMsgRec& row) const;
  // The message of `row`: an MBOXEmailAsset of its bytes, or a placeholder EMLEmailAsset of its
  // display detail with the incomplete flag when the bytes are not available. In an mbox file the
  // message is the one whose envelope line stands at the row's offset, unless it names another
  // Message-ID; else the one the file holds of the row's Message-ID (else date and subject), the
  // first not in `taken` when there are several; else the one at the offset. `start` receives
  // where it begins; a message in `taken` is not read, and the result is then empty. `location`
  // receives where the message stands (mail file and offset, or maildir file). Throws
  // std::filesystem::filesystem_error when the mail path cannot be examined.
  boost::shared_ptr<IAsset> FetchAsset(TBMsgRec& row, std::wstring* location = nullptr,
                                       const std::set<uint64_t>* taken = nullptr,
                                       std::optional<uint64_t>* start = nullptr);
  // FetchAsset in two: the reading, which uses the folder's open mail file and state database (the
  // walk's thread), and the parse, which uses nothing of the folder (any thread).
  // A message that runs to the end of a mail file cut since the load is cut short unless the load
  // knew it to end there: by the row's size, else by the place of the next of `rows` (the walk's),
  // else by the file's size at the load.
  TBMessageText ReadMessageText(TBMsgRec& row, std::wstring* location = nullptr,
                                const std::set<uint64_t>* taken = nullptr, std::optional<uint64_t>* start = nullptr,
                                const std::vector<TBMsgRec>* rows = nullptr);
  // Null for a text without bytes; the asset carries the text's states and tag names.
  static boost::shared_ptr<IAsset> AssetOf(const TBMessageText& text);
  // The tag names of the folder's profile; empty when the folder has no Thunderbird store.
  boost::shared_ptr<const TagNames> ProfileTagNames() const;
  // Writes a walk's outcome for one row: deleted for kTBStatusGone, else the new QUERYSTATUS.
  void RecordOutcome(const TBMsgRec& row, uint32_t outcome) const;
  // Closes the open mail file (it reopens on its next read) and forgets the file's index and the
  // statements of the walk.
  void CloseMailFile();
  // The mail file as the walk's start opened it (`fd`, which the folder now owns): when it is a
  // regular file, the walk reads its messages from it and does not look the path up again.
  void TakeMailFile(int fd);
  // The mail file's size when the load counted the folder (UpdateUnitCount); 0 when it had none.
  uint64_t MailBytesAtLoad() const { return mailBytesAtLoad_; }
  // Whether the load's count opened the mail file through the profile's door (UpdateUnitCount): a
  // regular file this process could read then.
  bool MailFileOpenedAtLoad() const { return mailOpenedAtLoad_; }
  // Whether the mail file the walk reads, once open, is another file than the one the load
  // measured: its messages may not be the summary's. Looked at once per walk.
  bool MailFileReplaced();
  // Whether a mail file of the status `status` is another file than the one the load measured.
  bool IsOtherThanMeasured(const struct stat& status) const;
  // Whether the walk reads from a mail file it holds open.
  bool HoldsMailFile() const { return mailIsFile_.value_or(false) && openMailFile_; }
  // Whether the folder's messages are read from its mail file alone: its summary cannot be opened
  // (there is none, or it is refused: SummaryRefusal) and its mail path is a file.
  bool ReadsMailFileAlone() const;
  // The same with why the summary cannot be opened known already (SummaryRefusal's value).
  bool ReadsMailFileAlone(int summaryRefusal) const;
  // The summary opened through the profile folder's check, from the profile folder as the load
  // opened it (ContainedFolder::OpenFileInsideAsOpened): a descriptor of a regular file below the
  // profile, which the caller closes; -1 with errno set
  // (ENOENT when there is none, ZTFileSystem::kLeadsOut, ZTFileSystem::kNotRegularFile ...).
  int OpenSummary() const;
  // The same, with the status of the summary opened in `status` (as fstat gives it).
  int OpenSummary(struct stat& status) const;
  // OpenSummary, or, while the count's reading of the summary is kept and the summary is as that
  // reading found it, its status only, taken without an open where the profile's door can tell
  // that the open would succeed: -1 then, with `measured` set and `status` filled.
  int OpenSummaryUnlessKept(struct stat& status, bool& measured);
  // A file of the folder (its summary, its mail file) opened as OpenSummary opens the summary, with
  // its status in `status`.
  int OpenFileOfFolder(const std::string& path, struct stat& status) const;
  // Whether the file of the folder at `path` is a regular file that OpenFileOfFolder would open,
  // with its status in `status`, told without an open: false when the profile's door cannot tell.
  bool ReadableWithoutOpen(const std::string& path, struct stat& status) const;
  // Why the summary cannot be opened (OpenSummary's errno); 0 when it can.
  int SummaryRefusal() const;
  // Why the summary could not be opened when the messages were last counted (UpdateUnitCount), so
  // that the tree building that counted them need not open it again; SummaryRefusal() when they
  // were not counted.
  int CountedSummaryRefusal() const;

  // The subject part of a display detail.
  static std::string SubjectOfDisplayDetail(const std::string& detail);
  // The identity of a summary row (see the top of this file).
  static uint64_t IdentityOf(uint32_t messageKey, const std::string& messageId, const std::string& sender,
                             const std::string& subject, uint32_t date);
  // "From: " sender LF "Date: " the date in the local zone LF "Subject: " subject.
  static std::string DisplayDetailOf(const std::string& sender, uint32_t date, const std::string& subject);
  // A sqlite3_exec row callback appending one TBMsgRec per row to the std::vector<TBMsgRec> that
  // `records` points to. Always 0.
  static int ReadRecordColumns(void* records, int columnCount, char** values, char** columnNames);
  // Steps `statement` (a SELECT of rows of `TBStore.MorkAssetsV1`) to its end, appending one
  // record per row. Throws std::runtime_error when a step fails.
  static void StepRecords(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& statement,
                          std::vector<TBMsgRec>& records);
  static bool IsRecordUnchanged(const TBMsgRec& stored, const TBMork::MessageHdrTableRow& row);
  // The offset a summary row records for its message: its "storeToken" when that is a decimal
  // number, else its "msgOffset", else its key.
  static uint64_t OffsetOf(const TBMork::MessageHdrTableRow& row);
  // The same with the row's store token read already; `outOfRange` (when given) set when the
  // "msgOffset" cell that gives the offset is wider than 64 bits.
  static uint64_t OffsetOf(const TBMork::MessageHdrTableRow& row, const std::string& storeToken, bool* outOfRange);

  const std::string& MailPath() const { return mailPath_; }
  const std::string& SummaryPath() const { return summaryPath_; }
  uint32_t FolderKind() const { return folderKind_; }
  // The folder's FOLDERID; a row left for later is recorded first.
  int64_t FolderId() const;
  // Takes the FOLDERID its store recorded for a row left for later (-1 when it has none);
  // `inserted` when the row was inserted for this folder, not found.
  void TakeFolderId(int64_t id, bool inserted = false);
  sqlite3* StateDatabase() const { return stateDb_; }

 private:
  // Counts the messages of the mail file, read through the profile's folder check: none when it
  // cannot be read.
  void CountMailFile();
  // Keeps `summary` for the next synchronisation in place of what was kept, when the store has
  // room for it.
  void KeepSummary(std::unique_ptr<msf_sync::ReadSummary> summary);
  // The summary kept, given up by the folder (and its room by the store); none when none is.
  std::unique_ptr<msf_sync::ReadSummary> TakeKeptSummary();

  // The mbox message of `row` into `bytes` (see FetchAsset); where it begins, or none. `ranOutAt`
  // receives where the file's bytes ended the message (ReadMessageAt), 0 when they did not.
  std::optional<uint64_t> ReadMboxMessage(TBMsgRec& row, const std::set<uint64_t>* taken,
                                          std::vector<unsigned char>& bytes, uint64_t& ranOutAt);
  // Whether the message that begins at `start` of the mail file for `row`, and whose bytes the
  // file's end cut at `ranOutAt`, ran on past it when the source was loaded (ReadMessageText).
  bool RanPastACut(const TBMsgRec& row, uint64_t start, uint64_t ranOutAt, const std::vector<TBMsgRec>* rows) const;
  // Whether `bytes`, a message read for `row`, names the row's Message-ID (a row without one: yes).
  static bool HoldsRowsMessage(const TBMsgRec& row, const std::vector<unsigned char>& bytes);

  // Opens the file at `path` of the folder to read it: through the store's chosen folder, so that a
  // file that became a link out of the profile is not read.
  ZTFileData::Opener FileOpener(const std::string& path) const;

  boost::shared_ptr<ZTFileData> openMailFile_;
  // The messages of the mail file by Message-ID and by date and subject, made when a row first
  // misses its message.
  std::unique_ptr<TBMboxIndex> mboxIndex_;
  // Whether the mail path is a regular file, looked at once in a walk.
  std::optional<bool> mailIsFile_;
  // The statement of LoadTexts, prepared on its first use in a walk and finalised with the walk.
  mutable boost::shared_ptr<sqlite3_stmt> textsStatement_;
  const std::string mailPath_;
  const std::string summaryPath_;
  sqlite3* const stateDb_;
  const uint32_t folderKind_;
  std::atomic<int64_t> folderId_{-1};
  // Whether the row was left for later and not recorded yet.
  std::atomic<bool> rowPending_{false};
  // Whether the row was inserted for this folder and no synchronisation has begun since: the
  // database then holds no message row and no stamp of it (a FOLDERID is never given twice), and
  // the first synchronisation does not look them up.
  std::atomic<bool> rowInserted_{false};
  // What UpdateUnitCount met opening the summary (CountedSummaryRefusal); kNotCounted before it ran.
  static constexpr int kNotCounted = -1;
  std::atomic<int> countedRefusal_{kNotCounted};
  // MailBytesAtLoad's, set by UpdateUnitCount, which may run on another thread than the walk.
  std::atomic<uint64_t> mailBytesAtLoad_{0};
  // MailFileOpenedAtLoad's, set with it.
  std::atomic<bool> mailOpenedAtLoad_{false};
  // The device and inode of the mail file the load measured, set with it.
  std::atomic<uint64_t> mailDeviceAtLoad_{0};
  std::atomic<uint64_t> mailInodeAtLoad_{0};
  // MailFileReplaced's, once the walk's mail file was looked at.
  std::optional<bool> mailReplaced_;
  // The summary read by the last count, for the synchronisation; its own lock, since the count and
  // the synchronisation may run on different threads.
  ZentrelCommon::Mutex keptSummaryLock_;
  std::unique_ptr<msf_sync::ReadSummary> keptSummary_ GUARDED_BY(keptSummaryLock_);
};

// Walks the message rows of one folder: on the first step it synchronises the folder and loads the
// rows its type selects (every item: all but gone and excluded rows; changes: the rows not yet
// delivered, gone ones included), then hands out one query result per row. A changes walk records
// each delivered row's outcome when it moves on: delivered, delivered as a placeholder, or (for a
// gone row) deleted; a row that was not fetched keeps its state. A row whose message is the one an
// earlier row of the walk gave is a skipped item, logged; in a walk of every item such rows are
// passed over, and one skipped item after the last row names them all with their count. A folder
// whose mail file has no summary is walked as the mbox source walks the file, every item a new one.
//
// Its deferred loading leaves only the parse of a message to the function returned: the row, the
// reading of the message out of the mail file, the placeholder and the skipped row, their lines in
// the log and the outcome are the walk's. Of a mail file read alone, a message marked deleted is
// told by its header block before it is parsed.
class TBMorkFolderIterator : public IAssetIterator {
 public:
  TBMorkFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                       const boost::shared_ptr<TBMorkFolder>& folder, AssetIteratorType iteratorType);
  // Closes the folder's mail file.
  ~TBMorkFolderIterator() override;

  // kOperationSucceeded, also for a folder with neither summary nor mail file (no items). A
  // summary that cannot be read is logged with its reason and walks one skipped item (the summary)
  // first; then come the messages of the mail file alone where the summary was refused by the
  // profile's folder check (a link out, no regular file, no permission), or, in a walk of every
  // item whose mail file can be read, holds no Mork this program reads; else the rows stored
  // earlier. kOperationFailed, logged with the file, the reason and the number of messages left
  // out, when the mail file is missing or cannot be read while rows need it (a message of an IMAP
  // folder not stored offline does not), and for a maildir folder without summary. A folder read
  // from its mail file alone is logged as a warning.
  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // New (every item, or a changes walk's new row), modified or deleted results of 1 unit with the
  // identity as UID and the message's place as location. A message that cannot be read for a
  // file-system error is a result without an asset and with status kOperationFailed.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // Every current item has one; the parse of its message is left to it.
  DeferredLoad GetCurrentDeferred() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  // A changes walk: its rows still to deliver, counted now; every item: the folder's unit count
  // (the summary's rows, or the messages of a mail file alone), each item being one unit.
  OperationResultCode GetUnitCount(uint64_t& count) override;
  AssetInfo GetCurrentAssetInfo() override;

 private:
  // The steps of GetCurrentDeferred. The mail file alone: its current message, none past the end.
  DeferredLoad CurrentFileMessage();
  // A row naming the message an earlier row of the walk gave (at byte `start` of the mail file),
  // its outcome delivered, as the message went out with that row: a walk of every item passes it
  // over as a deleted item and counts it; another walk hands it out as a skipped item, logged.
  DeferredLoad RepeatedRow(const TBMsgRec& row, const std::string& uid, uint64_t start);
  void LogPlaceholder(const TBMsgRec& row);
  // Says once in the walk that the mail file was cut to `now` bytes since the load, to the report
  // and the log, as the mbox source says it of a cut mbox file.
  void NoteMailFileCut(uint64_t now);
  // Says once that the mail file was replaced since the load.
  void NoteMailFileReplaced();
  // Why the folder's mail file (not a maildir folder) cannot be read: an errno value, 0 when it can
  // or when the folder has none.
  int MailFileError() const;
  // The loaded rows whose messages the mail file holds: all but the expunged and gone ones, and
  // those of an IMAP folder the client did not store offline.
  size_t RowsNeedingMailFile() const;
  // Whether the row's flags mark its message expunged (deleted, not compacted away yet).
  static bool IsExpunged(const TBMsgRec& row);
  // Moves the index past the rows marked expunged, naming each in the log as left out; a changes
  // walk records each as delivered, and stops at one it delivered before (now a gone item).
  void SkipExpunged();
  // The mail file alone: moves the file's walk on to its next message not marked deleted.
  void NextFileMessage();
  // The steps of Begin, in their order. Opens the mail file through the profile's folder check and
  // hands it to the folder for the walk; false, logged, when it became a link out of the profile.
  bool TakeMailFileInside();
  // True, logged, for a maildir folder without summary (`summaryRefusal`, the errno of the
  // summary's open, says it is missing): its messages cannot be told apart.
  bool RefuseMaildirWithoutSummary(int summaryRefusal);
  // Begin of a folder read from its mail file alone (its summary missing or refused: `refusal` is
  // the errno of its open); a mail file that cannot be read fails, logged.
  OperationResultCode BeginMailFileAlone(int refusal);
  // Synchronises the summary (`summaryFd` as Begin opened it, with the `status` its open gave, or -1
  // with `refusal` the errno of its open, or -1 `measured` without an open), logs what it cut or
  // could not read, and loads the rows to walk; the synchronisation's result.
  OperationResultCode SyncAndLoadRows(int summaryFd, const struct stat& status, int refusal, bool measured);
  void LogSummaryNotes(size_t cutTexts, const std::vector<TBSummaryRowNote>& notes) const;
  // True, logged and the rows dropped, when the mail file cannot be read while rows need it.
  bool RefuseUnreadableMailFile();
  // True, logged, when the summary is missing (`summaryRefusal`, the errno of its open) and the mail
  // file cannot be read, while the load counted messages in the folder: its files went since.
  bool RefuseFolderGoneSinceTheLoad(int summaryRefusal);
  // The walk of the loaded rows after a synchronisation that gave `synced`: a damaged summary
  // leaves the mail file to be read alone where it can, else one skipped item names it.
  OperationResultCode BeginRowWalk(OperationResultCode synced);
  // Logs `warning` and begins the walk of the mail file alone; with `summaryLeftOut` the first item
  // is a skipped one naming the summary, whose states and tags the messages go without.
  OperationResultCode BeginFileWalk(const std::wstring& warning, bool summaryLeftOut);
  // The warning of a summary left out for `reason` (the end of "is left out: "), whose mail file is
  // read alone.
  std::wstring SummaryLeftOutLine(const std::wstring& reason) const;

  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<TBMorkFolder> folder_;
  int64_t index_ = -1;
  std::vector<TBMsgRec> rows_;
  bool hasCurrent_ = false;
  // The outcome the next step writes for the current row; none until GetCurrent fetched it.
  bool hasOutcome_ = false;
  uint32_t outcome_ = 0;
  const AssetIteratorType iteratorType_;
  bool begun_ = false;
  // A summary that could not be read: the current item is a skipped one naming it.
  bool pendingSkip_ = false;
  // Of a walk of every item: the rows that named a message an earlier row gave (each passed over as
  // a deleted item), the first of them (its key and the message's offset), and whether the one
  // skipped item that names them all is current or was handed out.
  uint64_t repeatedRows_ = 0;
  std::pair<uint64_t, uint64_t> firstRepeat_;
  bool repeatsPending_ = false;
  bool repeatsNoted_ = false;
  // Whether the walk said that the mail file was cut since the load (NoteMailFileCut).
  bool cutNoted_ = false;
  // Whether the walk said that the mail file was replaced since the load (NoteMailFileReplaced).
  bool replacedNoted_ = false;
  // Where the messages handed out so far begin in the mail file.
  std::set<uint64_t> exported_;
  // The mail file alone: its walk, and the current message when it was parsed already (a large
  // one, which the walk does not hold).
  boost::shared_ptr<MBOXAssetFolderIterator> fileWalk_;
  boost::shared_ptr<IAssetQueryResult> fileCurrent_;
};

}  // namespace ZentrelMIMEEngineCommon
