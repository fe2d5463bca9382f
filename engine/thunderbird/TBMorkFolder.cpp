/*
 * Finds the state row of one Thunderbird mail folder, counts its messages, and opens its summary
 * and mail file for the walks that read them. A load counts first: it notes why the summary could
 * not be opened, which mail file it measured and, for a small summary, the parsed rows, so that a
 * later synchronisation can reuse them. Walks, single retrievals and status resets synchronise
 * before they touch the message rows, since those rows are their source. Files are opened through
 * the store's chosen folder when it has one. What a walk learns about its mail file is cached
 * until CloseMailFile drops it.
 */
#include "engine/thunderbird/TBMorkFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBMboxFile.h"
#include "engine/thunderbird/TBMsfSync.h"
#include "engine/thunderbird/TBStateDatabase.h"
#include "mork/MorkTables.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

}  // namespace

int BindInt64AndText(const boost::shared_ptr<sqlite3_stmt>& statement, int index, int64_t value,
                     const std::string& text) {
  // The two parameters must be neighbours in the SQL: with index 1 the number goes to ?1 and the
  // text to ?2. The text is not bound once the number has failed, so the first error is the one
  // returned.
  const int result = BindInt64(statement, index, value);
  return result != SQLITE_OK ? result : BindText(statement, index + 1, text);
}

TBMorkFolder::TBMorkFolder(const std::string& mailPath, const std::wstring& name,
                           const boost::weak_ptr<IAssetStore>& store, const boost::weak_ptr<IAssetFolder>& parent,
                           sqlite3* stateDb, uint32_t folderKind, bool rowLater)
    : AssetFolderBase(name, mailPath, store, parent, 0),
      mailPath_(mailPath),
      summaryPath_(mailPath + ".msf"),
      stateDb_(stateDb),
      folderKind_(folderKind) {
  SetFolderType(folderKind == kTBFolderRoot ? kFolderStoreRoot : kFolderMail);
  // Without a state database there is nowhere to look, and folderId_ keeps its initial -1.
  if (!stateDb_) return;
  if (rowLater) {
    // folderId_ is still -1 here; this flag is what tells FolderId that the value is not final
    // yet.
    rowPending_ = true;
    return;
  }
  // The lookup and the insert under one hold of the connection, so that two folders of one UID
  // made at once share one id.
  SQLiteTransactionGuard guard(stateDb_, false);
  const std::string uid = GetUID();
  const auto select = PrepareStateStatement(stateDb_, kSelectFolderRow);
  CheckStateBind(stateDb_, BindText(select, 1, uid), "Looking up a folder");
  if (StepStateStatement(stateDb_, select, "Looking up a folder")) folderId_ = sqlite3_column_int64(select.get(), 0);
  // -1 is the initial value, so it still stands here exactly when the lookup gave no row.
  if (folderId_ == -1) {
    const auto insert = PrepareStateStatement(stateDb_, kInsertFolderRow);
    CheckStateBind(stateDb_, BindText(insert, 1, uid), "Recording a folder");
    StepStateStatement(stateDb_, insert, "Recording a folder");
    // This is the connection's latest insert, so it must be read before any other insert runs on
    // the connection; the guard is still held here for that reason.
    folderId_ = sqlite3_last_insert_rowid(stateDb_);
    rowInserted_ = true;
  }
  guard.End(true);
}

// When the store is already gone, a pending row cannot be recorded: the call returns -1 and the
// flag stays set, so a later call tries again.
int64_t TBMorkFolder::FolderId() const {
  if (rowPending_.load()) {
    if (const auto store = boost::dynamic_pointer_cast<TBAssetStore>(GetAssetStore())) store->RecordFolderRows();
  }
  return folderId_.load();
}

void TBMorkFolder::TakeFolderId(int64_t id, bool inserted) {
  // The id is stored before rowPending_ is cleared at the end. A thread that finds the flag false
  // in FolderId therefore reads the new id, not the old -1.
  folderId_ = id;
  rowInserted_ = inserted && id >= 0;
  rowPending_ = false;
}

// A summary that no synchronisation took still occupies room counted by the store; taking it here
// gives that room back.
TBMorkFolder::~TBMorkFolder() { TakeKeptSummary(); }

OperationResultCode TBMorkFolder::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  // What an earlier count left is cleared first, because several returns below leave these values
  // as they stand.
  SetUnitCount(0);
  mailBytesAtLoad_ = 0;
  mailOpenedAtLoad_ = false;
  if (mailPath_.empty()) return kOperationSucceeded;
  struct stat status {};
  const int summaryFd = OpenSummary(status);
  // errno is copied at once, before another call can overwrite it; 0 stands for a summary that did
  // open.
  const int refusal = summaryFd < 0 ? errno : 0;
  // Owns the descriptor from here on, so every return below and a parse that throws still close
  // it.
  const ZTFileSystem::OpenDescriptor opened(summaryFd);
  countedRefusal_ = refusal;
  // A mail file without summary counts the messages the file holds.
  if (ReadsMailFileAlone(refusal)) {
    CountMailFile();
    return kOperationSucceeded;
  }
  if (opened.fd < 0) return kOperationSucceeded;
  const msf_sync::SummaryStamp before = msf_sync::StampOf(status);
  // A summary that opens but is empty counts as 0 messages; the mail file is not counted in its
  // place.
  if (before.size == 0) return kOperationSucceeded;
  {
    // The mail file's size as the load found it, taken through the door its messages are read by
    // (no link followed, a regular file only): a walk tells a file cut since from one that never
    // held a summary row's message. Only the rows of a summary need it.
    struct stat mail {};
    // The status is tried without an open first. If that cannot tell, the file is opened just for
    // its status, and the temporary closes it again before the body runs.
    if (ReadableWithoutOpen(mailPath_, mail) ||
        ZTFileSystem::OpenDescriptor(OpenFileOfFolder(mailPath_, mail)).fd >= 0) {
      mailBytesAtLoad_ = static_cast<uint64_t>(mail.st_size);
      mailDeviceAtLoad_ = static_cast<uint64_t>(mail.st_dev);
      mailInodeAtLoad_ = static_cast<uint64_t>(mail.st_ino);
      mailOpenedAtLoad_ = true;
    }
  }
  try {
    // Parsed from the descriptor already open, so the rows come from the same file as the stamp,
    // even if the path names another file by now.
    const TBMork::MorkDB db = TBMork::MorkDB::FromDescriptor(opened.fd, status, summaryPath_);
    TBMork::MessageHdrTable table(db);
    const size_t rows = table.HasTable() ? TBMork::MorkTableContext::GetRowCount(table.GetTableHandle()) : 0;
    SetUnitCount(static_cast<int64_t>(rows));
    // The count is already set, so a summary with too many rows loses only the keeping: the
    // synchronisation has to parse it again.
    if (rows > msf_sync::kKeptSummaryRows) return kOperationSucceeded;
    auto summary = std::make_unique<msf_sync::ReadSummary>();
    summary->stamp = before;
    summary->hasTable = table.HasTable();
    summary->bytes = sizeof(msf_sync::ReadSummary);
    if (summary->hasTable) {
      for (const auto& row : table.GetRows()) {
        summary->rows.push_back(msf_sync::ReadSummaryRow(*row, summary->cutTexts));
        const msf_sync::SummaryRow& read = summary->rows.back();
        // Adds up the row structures and their text lengths, an estimate of the memory held. The
        // same figure is charged to the store and later given back, so it must not change while
        // the summary is kept.
        summary->bytes += sizeof(read) + read.messageId.size() + read.sender.size() + read.subject.size() +
                          read.storeToken.size() + (read.keywords ? read.keywords->size() : 0);
      }
    }
    // Kept with the stamp it had before it was read: a summary written while it was read, or since,
    // has another stamp when the synchronisation opens it, and is read again then.
    KeepSummary(std::move(summary));
  } catch (const std::runtime_error&) {
    // The one failure the Mork handle reports: the file is no Mork database. The walk says so, and
    // a walk of every item reads the mail file alone: its messages are counted.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: MorkDB creation failed for following file: %s\n", summaryPath_.c_str());
    CountMailFile();
  }
  return kOperationSucceeded;
}

void TBMorkFolder::CountMailFile() {
  SetUnitCount(static_cast<int64_t>(
      TBMboxIndex(boost::make_shared<ZTFileData>(mailPath_, FileOpener(mailPath_))).MessageCount()));
}

void TBMorkFolder::KeepSummary(std::unique_ptr<msf_sync::ReadSummary> summary) {
  // The former summary goes first, so its room is free when the new one asks. If the store then
  // refuses, the folder keeps none at all, not the older one.
  TakeKeptSummary();
  const auto store = boost::dynamic_pointer_cast<TBAssetStore>(GetAssetStore());
  if (!store || !store->TakeSummaryRoom(summary->bytes)) return;
  const ZentrelCommon::MutexLock lock(keptSummaryLock_);
  keptSummary_ = std::move(summary);
}

std::unique_ptr<msf_sync::ReadSummary> TBMorkFolder::TakeKeptSummary() {
  std::unique_ptr<msf_sync::ReadSummary> kept;
  {
    const ZentrelCommon::MutexLock lock(keptSummaryLock_);
    // The swap hands the summary to one caller only, so two threads cannot both give its room
    // back. The store is called after the lock is released.
    kept.swap(keptSummary_);
  }
  if (kept) {
    if (const auto store = boost::dynamic_pointer_cast<TBAssetStore>(GetAssetStore()))
      store->GiveSummaryRoom(kept->bytes);
  }
  return kept;
}

boost::shared_ptr<IAssetIterator> TBMorkFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // Callers must be ready for an empty pointer, as UpdateNewAssetStatus is.
  if (iteratorType != kIterateAll && iteratorType != kIterateChangesSinceLastRun) return {};
  return boost::make_shared<TBMorkFolderIterator>(
      presenter, cancelable, logger, boost::static_pointer_cast<TBMorkFolder>(shared_from_this()), iteratorType);
}

OperationResultCode TBMorkFolder::RetrieveAsset(const std::string& uid,
                                                const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                boost::shared_ptr<IAsset>& out) {
  // The result is not looked at: when the summary cannot be read, the rows of an earlier
  // synchronisation are still searched.
  SyncMsf(cancelable);
  if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
  std::vector<TBMsgRec> rows;
  const auto select = PrepareStateStatement(
      stateDb_, "SELECT * FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1 AND MORKASSETUID = ?2;");
  CheckStateBind(stateDb_, BindInt64AndText(select, 1, FolderId(), uid), "Looking up a message");
  StepRecords(stateDb_, select, rows);
  if (!rows.empty()) {
    out = FetchAsset(rows.front());
    // No iterator is there to close the file after a single retrieval. Left open, it would serve
    // the next one even if the path named another file by then.
    CloseMailFile();
  }
  return kOperationSucceeded;
}

OperationResultCode TBMorkFolder::UpdateNewAssetStatus(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool reset) {
  SyncMsf(cancelable);
  if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
  if (reset) {
    const auto rows = PrepareStateStatement(stateDb_, "DELETE FROM  `TBStore.MorkAssetsV1` WHERE `FOLDERID`=?1;");
    CheckStateBind(stateDb_, BindInt64(rows, 1, FolderId()), "Forgetting a folder's messages");
    StepStateStatement(stateDb_, rows, "Forgetting a folder's messages");
    // A stamp the store keeps is written first, to be forgotten with the others.
    if (const auto store = boost::dynamic_pointer_cast<TBAssetStore>(GetAssetStore())) store->WriteSummaryStamps();
    // The stamp has to go with the rows: were it left, the next synchronisation would find the
    // summary's time unchanged, skip it, and the folder would stay without rows. This table is
    // keyed by the UID, not by FOLDERID.
    const auto stamp =
        PrepareStateStatement(stateDb_, "DELETE FROM `TBStore.MorkFoldersTimeStampV1` WHERE FOLDERUID=?1;");
    CheckStateBind(stateDb_, BindText(stamp, 1, GetUID()), "Forgetting a folder's summary time");
    StepStateStatement(stateDb_, stamp, "Forgetting a folder's summary time");
    return kOperationSucceeded;
  }
  const boost::shared_ptr<IAssetIterator> iterator =
      GetAssetIterator(kIterateChangesSinceLastRun, presenter, cancelable, logger);
  if (!iterator) return kOperationSucceeded;
  const OperationResultCode begun = iterator->Begin();
  if (begun != kOperationSucceeded) return begun;
  // Nothing is fetched: every row a changes walk would deliver is written back as new.
  const auto update = PrepareStateStatement(stateDb_,
                                            "UPDATE `TBStore.MorkAssetsV1` SET `QUERYSTATUS` = 0 WHERE `FOLDERID` = ?1 "
                                            "AND `QUERYSTATUS` <> 1 AND `QUERYSTATUS` <> 4;");
  // Rows delivered (1) or excluded (4) are outside the update: a modified row goes from 2 to 0,
  // while a delivered one stays at 1.
  CheckStateBind(stateDb_, BindInt64(update, 1, FolderId()), "Marking a folder's messages new");
  StepStateStatement(stateDb_, update, "Marking a folder's messages new");
  return kOperationSucceeded;
}

std::string TBMorkFolder::GetPlaceholderName() {
  std::wstring text;
  boost::shared_ptr<IAssetFolder> folder = shared_from_this();
  // Climbs towards the root and puts each name in front of the text so far. The root's empty path
  // gives an empty name, so a folder "Work" right below it yields "/Work/" before the escaping.
  // The climb ends at a missing parent or one of another class.
  while (const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(folder)) {
    const std::string file = std::filesystem::path(tb->mailPath_).filename().string();
    const size_t dot = file.rfind('.');
    // Cuts at the last dot only: "a.b.msg" becomes "a.b". The names "." and ".." are kept whole.
    const std::string stem = file == "." || file == ".." || dot == std::string::npos ? file : file.substr(0, dot);
    text = UTF8ToWString(stem) + L"/" + text;
    folder = tb->GetParentFolder();
  }
  return ZentrelStringUtilities::URLEscape(WStringToUTF8(text));
}

std::vector<std::string> TBMorkFolder::GetDeferredAssetIds() {
  std::vector<std::string> ids;
  TBMorkFolderIterator iterator(nullptr, nullptr, nullptr, boost::static_pointer_cast<TBMorkFolder>(shared_from_this()),
                                kIterateAll);
  // A walk that fails to begin needs no check of its own here, as the loop runs only while there
  // is a current item.
  iterator.Begin();
  while (iterator.HasCurrent()) {
    const boost::shared_ptr<IAssetQueryResult> result = iterator.GetCurrent();
    const boost::shared_ptr<IAsset> asset = result ? result->GetAsset() : nullptr;
    // A result without an asset, such as a message that could not be read, is not listed: the flag
    // can only be seen on a loaded asset.
    if (asset && (asset->GetAssetFlags() & kAssetFlagIncomplete)) ids.push_back(result->GetUID());
    iterator.Increment();
  }
  return ids;
}

bool TBMorkFolder::SetUID(const std::string& uid) {
  // The base class decides first; a UID it refuses leaves no trace in the database.
  if (!AssetFolderBase::SetUID(uid)) return false;
  if (!stateDb_) return true;
  const auto statement =
      PrepareStateStatement(stateDb_, "INSERT OR REPLACE INTO `TBStore.MorkFoldersV1UIDUpdated` VALUES(?1,?2);");
  CheckStateBind(stateDb_, BindInt64AndText(statement, 1, FolderId(), uid), "Recording a folder's new UID");
  StepStateStatement(stateDb_, statement, "Recording a folder's new UID");
  return true;
}

ZTFileData::Opener TBMorkFolder::FileOpener(const std::string& path) const {
  const std::optional<ZTFileSystem::ContainedFolder> within = ChosenFolderOf(GetAssetStore());
  // A store without a chosen folder gets a default Opener, which carries no containment check.
  return within ? ZTFileData::OpeningInside(*within, path) : ZTFileData::Opener();
}

void TBMorkFolder::CloseMailFile() {
  // These are dropped before the early return below because they can be set while no mail file is
  // open, and each describes the file of the walk that ends.
  mboxIndex_.reset();
  textsStatement_.reset();
  mailIsFile_.reset();
  mailReplaced_.reset();
  if (!openMailFile_) return;
  {
    ZTDataLock<ZTFileData> lock(openMailFile_);
    lock.Reset();
  }
  // The next walk opens the file its path names then.
  openMailFile_.reset();
}

bool TBMorkFolder::MailFileReplaced() {
  if (!mailReplaced_) {
    struct stat status {};
    // This false is not cached: with no file open or no status to be had, the question stays open
    // and the next call asks again.
    if (!openMailFile_ || !openMailFile_->OpenFileStatus(status)) return false;
    mailReplaced_ = IsOtherThanMeasured(status);
  }
  return *mailReplaced_;
}

bool TBMorkFolder::IsOtherThanMeasured(const struct stat& status) const {
  // Device and inode together identify a file, so one that merely grew or shrank is not another
  // file. When the load measured none there is nothing to compare with, and the answer is false.
  return mailOpenedAtLoad_ && (static_cast<uint64_t>(status.st_dev) != mailDeviceAtLoad_ ||
                               static_cast<uint64_t>(status.st_ino) != mailInodeAtLoad_);
}

void TBMorkFolder::TakeMailFile(int fd) {
  // Ownership is taken before the checks, so a descriptor refused below is closed on return. The
  // folder's fields are then untouched.
  auto opened = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  mailIsFile_ = true;
  // A descriptor names one file for as long as it is open: whether it is the file the load
  // measured is told by the status just taken.
  mailReplaced_ = IsOtherThanMeasured(status);
  // Read through this descriptor itself, measured by the status just taken.
  openMailFile_ = boost::make_shared<ZTFileData>(mailPath_, std::move(opened), status);
}

int TBMorkFolder::OpenSummary() const {
  struct stat status;
  return OpenSummary(status);
}

int TBMorkFolder::OpenSummary(struct stat& status) const { return OpenFileOfFolder(summaryPath_, status); }

int TBMorkFolder::OpenFileOfFolder(const std::string& path, struct stat& status) const {
  const boost::shared_ptr<IAssetStore> store = GetAssetStore();
  const std::optional<ZTFileSystem::ContainedFolder> within = ChosenFolderOf(store);
  // With no chosen folder there is no boundary to check against, and the path is opened directly.
  // Otherwise a Thunderbird store also passes the folders it holds open, and another store has the
  // path checked from the chosen folder alone.
  if (!within) return ZTFileSystem::OpenRegularFile(path, status);
  const auto profile = boost::dynamic_pointer_cast<TBAssetStore>(store);
  return profile ? within->OpenFileInsideAsOpened(path, *profile->FoldersOpened(), status)
                 : within->OpenFileInsideAsOpened(path, status);
}

bool TBMorkFolder::ReadableWithoutOpen(const std::string& path, struct stat& status) const {
  const boost::shared_ptr<IAssetStore> store = GetAssetStore();
  const std::optional<ZTFileSystem::ContainedFolder> within = ChosenFolderOf(store);
  const auto profile = boost::dynamic_pointer_cast<TBAssetStore>(store);
  if (!within || !profile || within->StatusOfFileInsideAsOpened(path, *profile->FoldersOpened(), status) != 0) {
    return false;
  }
  // The rights of its owner decide for the process that owns it.
  static const uid_t self = ::geteuid();
  // A file of another user gives false even if its group or other bits would allow reading;
  // callers then fall back on a real open. A file of this user with mode 0600 gives true, one with
  // mode 0200 false.
  return status.st_uid == self && (status.st_mode & S_IRUSR) != 0;
}

int TBMorkFolder::OpenSummaryUnlessKept(struct stat& status, bool& measured) {
  measured = false;
  std::optional<msf_sync::SummaryStamp> kept;
  {
    // The lock covers only the copy of the stamp, so no file-system call is made while it is held.
    const ZentrelCommon::MutexLock lock(keptSummaryLock_);
    if (keptSummary_) kept = keptSummary_->stamp;
  }
  if (kept && ReadableWithoutOpen(summaryPath_, status) && msf_sync::StampOf(status) == *kept) {
    // The -1 that follows is no failure and errno says nothing about it, so a caller has to look
    // at `measured` before treating the descriptor as refused.
    measured = true;
    return -1;
  }
  return OpenSummary(status);
}

int TBMorkFolder::SummaryRefusal() const {
  const int fd = OpenSummary();
  // Read before anything else is called, since a later call may change errno.
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int TBMorkFolder::CountedSummaryRefusal() const {
  // Read once into a local, so the value compared and the value returned are the same even if a
  // count on another thread stores a new one in between.
  const int counted = countedRefusal_;
  return counted == kNotCounted ? SummaryRefusal() : counted;
}

bool TBMorkFolder::ReadsMailFileAlone() const { return !mailPath_.empty() && ReadsMailFileAlone(SummaryRefusal()); }

bool TBMorkFolder::ReadsMailFileAlone(int summaryRefusal) const {
  if (mailPath_.empty() || summaryRefusal == 0) return false;
  std::error_code error;
  // A maildir folder is a directory and so gives false. The error_code form keeps a path that
  // cannot be examined from throwing; it counts as no file.
  return std::filesystem::is_regular_file(mailPath_, error) && !error;
}

}  // namespace ZentrelMIMEEngineCommon
