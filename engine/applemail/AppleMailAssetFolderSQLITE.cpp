/*
 * Serves one mailbox of the Envelope Index as a folder of messages, by joining rows of the
 * database with message files on disk. A row id goes through LocateRowMessage, which picks a path
 * and an identity, and IndexDetailsOf, which reads the row, to RowMessageAsset, which opens the
 * file or builds a placeholder. Whether the mailbox is a label view (GetMailboxSource) decides
 * which table lists its rows and below which mailbox's folder their files are sought. That source,
 * the message base and the list of placements are looked up once and kept, so the mailbox id must
 * be set before the first lookup.
 */
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/applemail/AppleMailAssetFolderSQLITEIterator.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/applemail/envelope_index_format.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

// The three header lines of a message that Apple Mail has not downloaded, without a line break
// after the last and without a body.
std::string PlaceholderText(const EnvelopeMessageRow& row) {
  // The text is built in header order, and each later header brings its own leading line break,
  // which is why none follows the subject.
  std::string text = "From: ";
  FormatMailAddress(UTF8ToWString(row.comment.value_or("")), UTF8ToWString(row.address.value_or("")), L"SMTP", L"", L"",
                    text);
  // The row's date is taken as seconds since 1970, with no conversion here.
  const time_t sent = static_cast<time_t>(row.dateSent);
  text += "\r\nDate: ";
  text += FormatRFC822Date(&sent, nullptr);
  // Prefix and subject are joined before the encoding, so that a prefix "Re: " and a subject
  // "Plan" are encoded as the one value "Re: Plan". Either may be absent and then adds nothing.
  std::string subject = row.subjectPrefix.value_or("") + row.subject.value_or("");
  EncodeRFC2047(subject);
  text += "\r\nSubject: ";
  text += subject;
  return text;
}

// The name of the folder in the mailbox folder `base` that holds its messages: the store's UUID
// when a folder of that name is there, else the first entry named like a UUID. Nothing when
// neither is there (the messages are then missing).
std::optional<std::string> UuidFolderName(const std::string& base, const std::string& storeUuid) {
  // The UUID comes from the index and becomes one element of a path, so a value with a slash, or
  // one that means this folder or its parent, would lead away from `base`. Such a value is treated
  // like an empty one and the listing decides.
  const bool usable =
      !storeUuid.empty() && storeUuid.find('/') == std::string::npos && storeUuid != "." && storeUuid != "..";
  if (usable && PathExists(JoinPath(base, storeUuid))) return storeUuid;
  ZTFileSystem::FolderListing listing(base);
  for (ZTFileSystem::FolderListing::Entry entry; listing.Next(entry);) {
    if (IsUuidText(entry.name)) return entry.name;
  }
  return std::nullopt;
}

}  // namespace

// The database handle is taken from the store once, here, and only borrowed: the store must have
// opened its index before it creates folders, and must keep it open while they are used. Without a
// store the handle is null, and the counting and the noting of files do nothing.
AppleMailAssetFolderSQLITE::AppleMailAssetFolderSQLITE(const std::wstring& name, const std::string& sourcePath,
                                                       const boost::shared_ptr<AppleMailDBStoreSQLITE>& store,
                                                       const boost::shared_ptr<AppleMailAssetFolderSQLITE>& parent,
                                                       uint8_t flag, int32_t mailboxId)
    : AssetFolderBase(name, sourcePath, boost::static_pointer_cast<IAssetStore>(store),
                      boost::static_pointer_cast<IAssetFolder>(parent), flag),
      envelopeIndex_(store ? store->GetEnvelopeIndexDatabase() : nullptr),
      mailboxId_(mailboxId) {
  // The UID is made in the body because it is derived from the mailbox id and from the name, path
  // and parent that the base class holds by then.
  SetUID(MakeFolderUID());
}

// Empty when the folder has no store or one of another type, so callers test the result before
// they use it.
boost::shared_ptr<AppleMailDBStoreSQLITE> AppleMailAssetFolderSQLITE::Store() const {
  return boost::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(GetAssetStore());
}

// Gives the folder its row in the index after construction. The UID is derived from the id and has
// to be made anew with it. A source or message base already looked up is not cleared here, so the
// id belongs before the first use of either.
void AppleMailAssetFolderSQLITE::SetMailboxId(int64_t mailboxId) {
  mailboxId_ = mailboxId;
  SetUID(MakeFolderUID());
  if (mailboxId != kNoMailboxId) SetFolderType(kFolderMail);
}

// A mailbox with a row is identified by its row id alone, so a rename or move leaves its UID as it
// is. Other folders chain the parent's UID with a checksum of their own text: below mailbox 12 the
// UID is "12." and the checksum, and without a parent it begins with "placeholder.". The parent
// must therefore have its final UID before its children are created.
std::string AppleMailAssetFolderSQLITE::MakeFolderUID() const {
  if (mailboxId_ >= 1) return std::to_string(mailboxId_);
  // An account folder is identified by its folder on disk, since its shown name can be replaced by
  // a readable one; the others have only their name.
  const std::string text = mailboxId_ == kAccountMailboxId ? FileNameOf(GetSourcePath()) : WStringToUTF8(GetName());
  const boost::shared_ptr<IAssetFolder> parent = GetParentFolder();
  const std::string prefix = parent ? parent->GetUID() + "." : std::string("placeholder.");
  return prefix + std::to_string(UpdateCrc32(0, text));
}

// Like the UID, this is the row id for a mailbox that has one. Otherwise it is a checksum of the
// store root's name or of the stem of the folder's path, and the parent plays no part in it.
std::string AppleMailAssetFolderSQLITE::GetPlaceholderName() {
  if (mailboxId_ >= 1) return std::to_string(mailboxId_);
  const std::string text =
      GetFolderType() == kFolderStoreRoot ? WStringToUTF8(GetName()) : StemOf(FileNameOf(GetSourcePath()));
  return "placeholder." + std::to_string(UpdateCrc32(0, text));
}

// The row id of the mailbox that stores this one's messages, or 0 when it stores them itself. If
// mailbox 7 has source 3, its rows are listed in `labels` under 7, while its messages and their
// files belong to mailbox 3. The answer is kept, including the 0 that follows a failed query.
int64_t AppleMailAssetFolderSQLITE::GetMailboxSource() {
  // -1 stands for "not asked yet"; 0 is a real answer and is not asked for again.
  if (mailboxSource_ != -1) return mailboxSource_;
  // Set before the query, because a mailbox id without a row never reaches the callback and must
  // not leave the -1 behind.
  mailboxSource_ = 0;
  if (envelopeIndex_ != nullptr) {
    const std::string sql = "select source from mailboxes where ROWID=" + std::to_string(mailboxId_);
    const int result = sqlite3_exec(envelopeIndex_, sql.c_str(), ExecCallbackInt64, &mailboxSource_, nullptr);
    if (result != SQLITE_OK) {
      // The mailbox is then read as one that holds its own messages.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailAssetFolderSQLITE - the source of mailbox %lld: %s\n",
                          static_cast<long long>(mailboxId_), SQLiteErrorText(envelopeIndex_, result).c_str());
      mailboxSource_ = 0;
    }
    // A row that names itself as its source is no label view: its messages are its own.
    if (mailboxSource_ == mailboxId_) mailboxSource_ = 0;
  }
  return mailboxSource_;
}

// Counts in the table that ReadMessageRows also reads, so that the count and the listed rows agree
// on what a label view holds. A failed count still reports success.
OperationResultCode AppleMailAssetFolderSQLITE::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (envelopeIndex_ == nullptr) return kOperationSucceeded;
  const std::string sql = (GetMailboxSource() > 0 ? "SELECT COUNT(*) FROM labels WHERE mailbox_id="
                                                  : "SELECT COUNT(*) FROM messages WHERE mailbox=") +
                          std::to_string(mailboxId_);
  // Starting from the present count means that a query that delivers no row changes nothing.
  int64_t count = GetUnitCount();
  const int result = sqlite3_exec(envelopeIndex_, sql.c_str(), ExecCallbackInt64, &count, nullptr);
  if (result != SQLITE_OK) {
    // The count only measures the progress of an export; the walk over the messages reports what
    // it cannot read.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailAssetFolderSQLITE - counting mailbox %lld: %s\n",
                        static_cast<long long>(mailboxId_), SQLiteErrorText(envelopeIndex_, result).c_str());
    return kOperationSucceeded;
  }
  SetUnitCount(count);
  return kOperationSucceeded;
}

// Appends the row ids of the mailbox's messages in ascending order. Success is SQLITE_DONE, not
// SQLITE_OK; after any other result `rows` may hold only the first part of the list, so the caller
// has to compare before using it. The index must be open.
int AppleMailAssetFolderSQLITE::ReadMessageRows(std::vector<int64_t>& rows) {
  const char* sql = GetMailboxSource() >= 1 ? "SELECT message_id FROM labels WHERE mailbox_id=?1 ORDER BY message_id"
                                            : "SELECT ROWID FROM messages WHERE mailbox=?1 ORDER BY ROWID";
  int result = SQLITE_OK;
  const boost::shared_ptr<sqlite3_stmt> select = PrepareStatement(envelopeIndex_, sql, &result);
  // A statement that was not prepared must not be returned as SQLITE_OK, so a missing error code
  // is replaced by a general one.
  if (!select) return result == SQLITE_OK ? SQLITE_ERROR : result;
  if ((result = BindInt64(select, 1, mailboxId_)) != SQLITE_OK) return result;
  while ((result = sqlite3_step(select.get())) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(select.get(), 0));
  return result;
}

// Remembers where each message file lies at this moment. LocateRowMessage falls back on these
// paths when a file is no longer found, which lets it tell a file that has vanished from a message
// that was never downloaded.
void AppleMailAssetFolderSQLITE::NoteMessageFiles() {
  if (mailboxId_ < 1 || envelopeIndex_ == nullptr) return;
  std::vector<int64_t> rows;
  // A list that ended early is dropped whole, and the paths noted before stay in force.
  if (ReadMessageRows(rows) != SQLITE_DONE) return;
  std::unordered_map<int64_t, std::string> noted;
  for (const int64_t row : rows) {
    std::string path;
    // Rows without a file are not noted: the absence of an entry is what later marks them as never
    // downloaded.
    if (GetMessageFilePath(row, path)) noted.emplace(row, std::move(path));
  }
  // The lock covers only the exchange of the finished map. The search for files above takes folder
  // locks and can be slow, so it runs before this lock is taken.
  ZentrelCommon::MutexLock lock(notedLock_);
  notedFiles_ = std::move(noted);
}

// Returns a copy, since the map can be replaced as soon as the lock is released.
std::optional<std::string> AppleMailAssetFolderSQLITE::NotedMessageFile(int64_t rowId) const {
  ZentrelCommon::MutexLock lock(notedLock_);
  const auto found = notedFiles_.find(rowId);
  if (found == notedFiles_.end()) return std::nullopt;
  return found->second;
}

// The test and the load happen under one lock, so two callers cannot both find the subfolders
// unloaded and load them twice.
OperationResultCode AppleMailAssetFolderSQLITE::LoadSubFolders() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (!SubFoldersLoaded()) return AssetFolderBase::LoadSubFolders();
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetIterator> AppleMailAssetFolderSQLITE::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // The iterator handles just these two kinds of walk; for another kind the caller gets an empty
  // pointer and has to test for it.
  if (iteratorType != kIterateAll && iteratorType != kIterateChangesSinceLastRun) return {};
  // The iterator holds a shared pointer to this folder and so keeps it alive during the walk. This
  // needs a folder that is itself owned by a shared pointer.
  return boost::make_shared<AppleMailAssetFolderSQLITEIterator>(
      presenter, cancelable, logger, boost::static_pointer_cast<AppleMailAssetFolderSQLITE>(shared_from_this()),
      iteratorType);
}

// Success means only that the lookup took place. For a UID that is not found `out` is left as it
// came, and it is empty when the message's file has gone, so the caller must look at `out` as
// well. The reasons are not passed on, because no notes are asked for.
OperationResultCode AppleMailAssetFolderSQLITE::RetrieveAsset(
    const std::string& uid, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
    const boost::shared_ptr<ZentrelCommon::ICancelable>&, const boost::shared_ptr<ZentrelCommon::ILogger>&,
    boost::shared_ptr<IAsset>& out) {
  if (mailboxId_ < 1) return kOperationFailed;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store) return kOperationFailed;
  const int64_t source = GetMailboxSource();
  // The rows of a label view's messages carry the id of the mailbox that stores them, so the UID
  // is sought there: for mailbox 7 with source 3, in mailbox 3.
  const int64_t rowId = store->GetFileId(uid, source > 0 ? source : mailboxId_);
  if (rowId != 0) {
    std::string path;
    // Handed over already filled, so that LocateRowMessage keeps the UID asked for and does not
    // derive another.
    std::string identity = uid;
    out = BuildAssetForRow(rowId, path, identity);
  }
  return kOperationSucceeded;
}

// With `reset` the history recorded for this mailbox is deleted from the state database and no
// message is visited. Without it the folder is walked once from start to end with the iterator for
// changes, and the messages themselves are not used.
OperationResultCode AppleMailAssetFolderSQLITE::UpdateNewAssetStatus(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool reset) {
  if (mailboxId_ == kNoMailboxId) return kOperationFailed;
  if (reset) {
    const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
    if (!store) return kOperationFailed;
    int result = SQLITE_OK;
    const boost::shared_ptr<sqlite3_stmt> remove =
        PrepareStatement(store->GetStateDatabase(),
                         "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=?1", &result);
    if (remove) result = BindInt64(remove, 1, mailboxId_);
    // A DELETE yields no rows, so one step carries it out and answers SQLITE_DONE. A failed
    // preparation or binding skips the step and reaches the error branch below with its own code.
    if (result == SQLITE_OK) result = sqlite3_step(remove.get());
    if (result != SQLITE_DONE) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailAssetFolderSQLITE - forgetting the history of mailbox %lld: %s\n",
                          static_cast<long long>(mailboxId_),
                          SQLiteErrorText(store->GetStateDatabase(), result).c_str());
      return kOperationFailed;
    }
    return kOperationSucceeded;
  }
  const boost::shared_ptr<IAssetIterator> iterator =
      GetAssetIterator(kIterateChangesSinceLastRun, presenter, cancelable, logger);
  if (!iterator) return kOperationSucceeded;
  const OperationResultCode begun = iterator->Begin();
  if (begun != kOperationSucceeded) return begun;
  while (iterator->IsValid()) iterator->Increment();
  return kOperationSucceeded;
}

// Mail cannot be written into this folder: every import is refused, whatever the arguments.
AssetOperationResult AppleMailAssetFolderSQLITE::ImportAsset(
    const boost::shared_ptr<IAsset>&, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
    const boost::shared_ptr<ZentrelCommon::ICancelable>&, const boost::shared_ptr<ZentrelCommon::ILogger>&,
    const std::string&) {
  return {kImportFailed, "", ""};
}

// The message ids of the put-off messages recorded for this mailbox. An empty list can also mean
// that there is no state database or that a query failed, which is only logged.
std::vector<std::string> AppleMailAssetFolderSQLITE::GetDeferredAssetIds() {
  std::vector<std::string> ids;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store || store->GetStateDatabase() == nullptr) return ids;
  sqlite3* state = store->GetStateDatabase();
  // The table is looked for first, so that a state database without it gives an empty list and not
  // an error in the log. Its name contains a dot and must be quoted in the query below.
  int64_t tables = 0;
  int result = sqlite3_exec(state,
                            "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                            "name='AppleMailDBStoreSQLITE.DeferredMessages'",
                            ExecCallbackInt64, &tables, nullptr);
  if (result != SQLITE_OK) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailAssetFolderSQLITE - the put-off messages: %s\n",
                        SQLiteErrorText(state, result).c_str());
    return ids;
  }
  if (tables == 0 || mailboxId_ < 1) return ids;
  std::vector<int64_t> rowIds;
  const std::string select = "SELECT MESSAGEROWID FROM `AppleMailDBStoreSQLITE.DeferredMessages` WHERE FOLDERUID=" +
                             std::to_string(mailboxId_);
  result = sqlite3_exec(state, select.c_str(), ExecCallbackInt64List, &rowIds, nullptr);
  if (result != SQLITE_OK) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailAssetFolderSQLITE - the put-off messages of mailbox %lld: %s\n",
                        static_cast<long long>(mailboxId_), SQLiteErrorText(state, result).c_str());
    return ids;
  }
  for (const int64_t rowId : rowIds) {
    // The table keeps row ids while callers need message ids. A row for which the index has no
    // message id is left out, so the list can be shorter than the table's.
    const std::string messageId = store->GetMessageIdForRow(rowId);
    if (!messageId.empty()) ids.push_back(messageId);
  }
  return ids;
}

// Only a folder without a row of its own can have a UID made from its name; for a mailbox with a
// row the UID stays valid through the rename.
void AppleMailAssetFolderSQLITE::SetName(const std::wstring& name) {
  AssetFolderBase::SetName(name);
  if (mailboxId_ < 1) SetUID(MakeFolderUID());
}

// The folder below which this mailbox's message files are sought: its own, or that of the storing
// mailbox for a label view. If the storing mailbox is not found, the own folder is used, and that
// answer is kept too, so the folder tree should be complete before the first call.
std::string AppleMailAssetFolderSQLITE::MessageBase() {
  {
    boost::recursive_mutex::scoped_lock guard(FolderLock());
    if (messageBase_) return *messageBase_;
  }
  // Looked up without the folder's lock: the search takes the store's folder lock and then the
  // locks of the folders it passes.
  std::string base = GetSourcePath();
  const int64_t source = GetMailboxSource();
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (source > 0 && store) {
    // The files of a label view lie with the mailbox that stores them.
    if (const auto stored = store->FindFolderByMailboxId(source)) base = stored->GetSourcePath();
  }
  // Two threads may both have searched in the meantime; they store the same kind of answer, and
  // the second simply replaces the first.
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  messageBase_ = base;
  return base;
}

// The folders below `base` that may hold message files, listed once and kept for as long as the
// same base is asked for. The reference is used after the lock is released, so it relies on
// callers passing the same base each time, as MessageBase gives it. Folders that appear on disk
// later are not noticed.
const std::vector<AppleMailAssetFolderSQLITE::Placement>& AppleMailAssetFolderSQLITE::Placements(
    const std::string& base) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (placementsListed_ && placementsBase_ == base) return placements_;
  placements_.clear();
  placementsBase_ = base;
  placementsListed_ = true;
  const std::string messages = JoinPath(base, kMessagesFolder);
  // This folder holds its files directly, so it is marked as having no levels of digits below it.
  if (IsDirectoryPath(messages)) placements_.push_back({messages, false});
  std::vector<std::string> uuids;
  ZTFileSystem::FolderListing listing(base);
  for (ZTFileSystem::FolderListing::Entry entry; listing.Next(entry);) {
    if (IsUuidText(entry.name) && IsDirectoryPath(JoinPath(base, entry.name))) uuids.push_back(entry.name);
  }
  // In name order, so that which file is found does not depend on the order of the listing.
  std::sort(uuids.begin(), uuids.end());
  // Every UUID folder is kept, not only the one the index names, so files left under another UUID
  // can still be found.
  for (const std::string& uuid : uuids) placements_.push_back({JoinPath(JoinPath(base, uuid), kDataFolder), true});
  return placements_;
}

// Looks first where the layout version puts the file, then in the other placements, and in each
// folder for the full file before the partial one. On success `path` is the file found. On failure
// it is the place where a partial file would have been expected, which does not exist, so the
// result must be tested before `path` is opened. Candidates that lead out of the chosen folder go
// to `refused`, and the search continues.
bool AppleMailAssetFolderSQLITE::GetMessageFilePath(int64_t rowId, std::string& path,
                                                    std::vector<std::string>* refused) {
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  const std::string idText = std::to_string(rowId);
  const std::string base = MessageBase();
  std::string digits;
  if (idText.size() >= 4) {
    // The last three digits of the row id are dropped and the rest become nested folders, last
    // digit first. Row 123456 leaves 123 and gives 3/2/1, so its file is sought below
    // Data/3/2/1/Messages; row 1234 gives 1. Row ids below 1000 have no digits left and get no
    // extra level.
    for (size_t at = idText.size() - 3; at-- > 0;) digits = JoinPath(digits, std::string(1, idText[at]));
  }
  auto messagesOf = [&digits](const Placement& placement) {
    return placement.byDigits ? JoinPath(JoinPath(placement.folder, digits), kMessagesFolder) : placement.folder;
  };
  // Where the layout puts the file: version 1 in the mailbox's "Messages" folder, later versions
  // below the folder named by the index's UUID (or the first folder named like a UUID).
  std::optional<std::string> layoutFolder = JoinPath(base, kMessagesFolder);
  // Without a UUID folder there is no expected place at all, and the search relies on the
  // placements alone.
  if (store && store->GetLayoutVersion() > 1) {
    const std::optional<std::string> uuid = UuidFolderName(base, WStringToUTF8(store->GetUUID()));
    layoutFolder =
        uuid ? std::optional(messagesOf({JoinPath(JoinPath(base, *uuid), kDataFolder), true})) : std::nullopt;
  }
  const std::string fileName = idText + "." + kEmlxExtension;
  const std::string partialName = idText + "." + kPartialEmlxExtension;
  // A file counts when it is there (a link that cannot be followed, too: its open names why), its
  // name a plain one, and, with its links resolved, not out of the chosen folder.
  auto found = [&](const std::string& folder, const std::string& name) {
    const std::string candidate = JoinPath(folder, name);
    struct stat entry;
    if (!IsPlainName(name) || ZTFileSystem::StatusOfPath(candidate, entry, false) != 0) return false;
    // The comparison is made only when the chosen folder is known in its resolved form; otherwise
    // there is nothing to compare with.
    if (store && !store->Contained().Resolved().empty() &&
        store->Contained().Locate(candidate).place == ZTFileSystem::PathPlace::kOutside) {
      if (refused != nullptr) refused->push_back(candidate);
      return false;
    }
    path = candidate;
    return true;
  };
  if (layoutFolder && (found(*layoutFolder, fileName) || found(*layoutFolder, partialName))) return true;
  for (const Placement& placement : Placements(base)) {
    const std::string folder = messagesOf(placement);
    // This folder was already searched above; a second pass would also report its refused files
    // twice.
    if (layoutFolder && folder == *layoutFolder) continue;
    if (found(folder, fileName) || found(folder, partialName)) return true;
    // A file kept below "Data" without the digits of its row.
    if (placement.byDigits && !digits.empty()) {
      const std::string flat = JoinPath(placement.folder, kMessagesFolder);
      if (found(flat, fileName) || found(flat, partialName)) return true;
    }
  }
  path = JoinPath(layoutFolder.value_or(JoinPath(JoinPath(base, kDataFolder), kMessagesFolder)), partialName);
  return false;
}

// Runs the three steps for one row: locate, read the index, open. `path` is set and an empty
// `identity` is filled in even when no asset results, so a caller can still name the message it
// reports on.
boost::shared_ptr<IAsset> AppleMailAssetFolderSQLITE::BuildAssetForRow(int64_t rowId, std::string& path,
                                                                       std::string& identity,
                                                                       std::vector<std::string>* notes,
                                                                       std::string* failure) {
  if (!LocateRowMessage(rowId, path, identity, notes)) return {};
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  return RowMessageAsset(path, store ? store->ChosenFolder() : std::nullopt, IndexDetailsOf(rowId), notes, failure);
}

// False only when there is no store. An empty `path` with the result true means that no file is
// known for the row, now or at the load, and RowMessageAsset then builds the placeholder.
bool AppleMailAssetFolderSQLITE::LocateRowMessage(int64_t rowId, std::string& path, std::string& identity,
                                                  std::vector<std::string>* notes) {
  std::vector<std::string> refused;
  // A file that was there at the load and is not now is opened all the same, so that the reason it
  // cannot be read is named: its message is not one Apple Mail never downloaded.
  if (!GetMessageFilePath(rowId, path, &refused)) path = NotedMessageFile(rowId).value_or(std::string());
  if (notes != nullptr) {
    for (const std::string& link : refused) {
      notes->push_back("The message file " + link + " leads out of the chosen folder and is not read.");
    }
  }
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store) return false;
  // An identity given by the caller is kept. Otherwise the message id from the index is used, and
  // for a row without one an identity made from the row's own fields.
  if (identity.empty()) identity = store->GetMessageIdForRow(rowId);
  if (identity.empty()) {
    if (const std::optional<EnvelopeMessageRow> row = store->ReadMessageRow(rowId)) identity = MakeRowIdentity(*row);
  }
  return true;
}

// Nothing when the row cannot be read; the message then has neither a placeholder nor states from
// the index, and the file alone has to do.
std::optional<AppleMailAssetFolderSQLITE::IndexRowDetails> AppleMailAssetFolderSQLITE::IndexDetailsOf(int64_t rowId) {
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store) return std::nullopt;
  const std::optional<EnvelopeMessageRow> row = store->ReadMessageRow(rowId);
  if (!row) return std::nullopt;
  return IndexRowDetails{PlaceholderText(*row), row->states};
}

// Works from its arguments alone, with no access to the index. A file that cannot be opened is
// handled in two ways: one that has gone yields no asset and a reason in `failure`, while one that
// is refused or unreadable yields a note and then the placeholder. Without `details` there is no
// placeholder, and the result can be empty.
boost::shared_ptr<IAsset> AppleMailAssetFolderSQLITE::RowMessageAsset(
    const std::string& path, const std::optional<ZTFileSystem::ContainedFolder>& within,
    const std::optional<IndexRowDetails>& details, std::vector<std::string>* notes, std::string* failure) {
  boost::shared_ptr<ParsedEmailAsset> asset;
  if (!path.empty()) {
    // The one door of a message file: a regular file below the chosen folder, never waited for;
    // one refused is read no other way.
    struct stat status;
    const int fd = within ? within->OpenFileInside(path, status) : ZTFileSystem::OpenRegularFile(path, status);
    // Taken at once, because any later call may overwrite errno. The test against kLeadsOut must
    // also come before the general case, which would describe it in other words.
    const int error = fd < 0 ? errno : 0;
    if (fd < 0 && error == ZTFileSystem::kLeadsOut) {
      if (notes != nullptr) {
        notes->push_back("The message file " + (within ? within->LinkOnTheWay(path) : path) +
                         " is left out: " + ZTFileSystem::ContainedFolder::BecameLinkOut() + ".");
      }
    } else if (fd < 0 && error == ENOENT) {
      // Gone since it was found: the message was there, and is left out with the reason, in the
      // words the other walks give a message file gone.
      if (failure != nullptr) *failure = "the file is gone since the source was loaded";
      // Returning here keeps the placeholder from being built, which would present a lost message
      // as one that was never downloaded.
      return {};
    } else if (fd < 0) {
      if (notes != nullptr) {
        notes->push_back("The message file " + path + " is left out: " + ZTFileSystem::RefusalText(error) + ".");
      }
    } else {
      // The asset receives the descriptor that was just checked, so it reads the same file even if
      // the path is replaced afterwards. The shared holder takes over ownership of the descriptor.
      const auto message =
          boost::make_shared<EMLXEmailAsset>(path, within ? within->Resolved() : std::string(),
                                             std::make_shared<const ZTFileSystem::OpenDescriptor>(fd), status);
      if (notes != nullptr) notes->insert(notes->end(), message->ReadNotes().begin(), message->ReadNotes().end());
      asset = message;
    }
  }
  // An empty file counts like no file. The flag marks the result as incomplete, since it consists
  // of headers from the index only; without details an empty file is returned as it is.
  if ((!asset || asset->GetSize() == 0) && details) {
    asset = boost::make_shared<EMLEmailAsset>(
        boost::make_shared<std::vector<unsigned char>>(details->placeholder.begin(), details->placeholder.end()),
        kAssetFlagIncomplete);
  }
  // The index is Apple Mail's own record of the states; the file's property list can lag behind.
  if (asset && details) asset->SetSourceStates(OverlayStates(details->states, asset->SourceStates()));
  return asset;
}

}  // namespace ZentrelMIMEEngineCommon
