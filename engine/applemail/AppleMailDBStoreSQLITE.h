// The Apple Mail store over the message index "Envelope Index" (store type 0). Open finds the index
// below the chosen folder (AppleMailStoreHelper), opens it read-only (ReadOnlyDatabase), reads its
// properties, collects the account names (AppleMailAccountNames.cpp) and builds the mailbox tree
// (AppleMailMailboxTree.cpp) of AppleMailAssetFolderSQLITE folders, whose iterators read messages
// through the index connection that the store keeps open until Close. The store never writes to
// the index.
//
// The store's state database holds the item history of its iterators, the table
// `AppleMailDBStoreSQLITE.FolderAssetHistory` (FOLDERUID: the mailbox id, MESSAGEROWID: the
// message's ROWID, negative for placeholders of an imported status; MESSAGEUID: the item identity;
// STATUS: 0 new, 1 exported, 3 skipped or incomplete, 4 gone), one row per folder and message.
//
// Locking: Open, Close, PrepareFolders, MigrateFolderState and MapSourceStoreStatus hold the state
// lock; FindFolderByMailboxId and GetDefaultFolderForAssetType the folder lock. The index
// connection has no mutex of its own: the store, its folders and their iterators use it from one
// thread at a time (the loading thread, then the export thread). Every statement on it ends once
// the cancel request of the operation that runs it (an IndexQueryScope) is made, or the store is
// asked to stop.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/NotificationListener.h"
#include "engine/mime/MessageStates.h"

class FSWatcher;
class ScheduleTimer;

namespace ZentrelMIMEEngineCommon {

class AppleMailAssetFolderSQLITE;

// The columns of one message row that identify a message without a message id, and build its
// placeholder. A missing text (NULL, or no joined row) is nullopt.
struct EnvelopeMessageRow {
  std::optional<std::string> comment;  // the sender's display name
  std::optional<std::string> address;  // the sender's address
  std::optional<std::string> subject;
  // What Apple Mail took off the front of the subject ("Re: "), from the column `subject_prefix`
  // of indexes that have it.
  std::optional<std::string> subjectPrefix;
  int64_t dateSent = 0;
  int64_t dateReceived = 0;
  // What the columns `flags` (the bits of an .emlx file's flags), `read` and `flagged` say of the
  // message's states, in indexes that have them.
  MessageStates states;
};

// The identity of a message that has no message id: "UID:" + the CRC-32 of the display name, the
// address and the subject (those present, in this order) + "|" + date sent + "|" + date received.
std::string MakeRowIdentity(const EnvelopeMessageRow& row);

class DelayedCBInvoker;

class AppleMailDBStoreSQLITE : public AssetStoreBase, public NotificationListener {
 public:
  // An empty display name becomes "Apple Mail Store". Finds the index and its layout version at
  // once; an unusable index makes Open fail. `reserved` is not used.
  AppleMailDBStoreSQLITE(const std::string& sourcePath, const std::wstring& displayName, int64_t reserved,
                         const std::string& stateDbPath);
  ~AppleMailDBStoreSQLITE() override;

  // Opens the index and builds the tree (the base part of Open first). kOperationFailed, with an
  // error line on the diagnostic channel and in the log, when no index was found, when it is not a
  // readable SQLite database or lacks a table the store reads, or when the account names or the
  // tree cannot be read; kOperationFailed also for `createIfMissing`. kOperationAborted when
  // cancelled by the time the tree is built (the store stays closed, without a root).
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;
  // Closes the index and releases the tree; the history and the account names stay.
  OperationResultCode Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                            const boost::shared_ptr<void>& handle) override;
  // True only for mail folders.
  bool SupportsFolderType(int32_t folderType) const override;
  // The account names, then one chain of folders per row of `mailboxes`.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Forgets the history of the folder with mailbox id `folderUID` (every folder for "").
  OperationResultCode ClearAssetQuery(const std::string& folderUID) override;
  // Upgrades the history tables of an older state database, then records the current schema.
  void UpdateDatabaseSchema() override;
  void MigrateFolderState(const std::map<std::string, std::string>& uidMap) override;
  bool SupportsAutoupdateNotifications() override { return true; }
  // Watches the index and its "-wal" and "-shm" files; once a burst of changes has settled (30
  // seconds after the last), posts AssetStoreUpdateContentNotification for the store. Enabling
  // twice keeps the first watches. The watches hold the store until they are disabled.
  void EnableAutoupdateNotifications() override;
  void DisableAutoupdateNotifications() override;
  // Fills the item history from the per-item records of `source` (its all-asset iterator): each
  // mail record whose folder id names a mailbox of this store becomes a row with the ROWID of its
  // identity (or a negative placeholder row when the message is not found), STATUS 3 for an
  // incomplete item and 1 otherwise. kOperationFailed when either store is closed or the
  // preference table is missing; nothing is imported once the history schema was frozen.
  OperationResultCode MapSourceStoreStatus(const boost::shared_ptr<IAssetStore>& source,
                                           const std::function<bool(const AssetInfo&)>& filter) override;

  // The watch events: a modification restarts the quiet period; the others are not reported.
  void OnFileCreated(const std::string&) override {}
  void OnFileModified(const std::string& path) override;
  void OnFileRemoved(const std::string&) override {}
  void OnFileRenamed(const std::string&, const std::string&) override {}

  // The callback of the automatic update: posts the update notification while the store lives.
  static std::function<void()> AutoupdateCallback(const boost::weak_ptr<AppleMailDBStoreSQLITE>& store);
  // The quiet period and the scheduler of later enabled updates (30 seconds and the process-wide
  // scheduler unless changed, as tests do).
  void SetAutoupdateTiming(int64_t delaySeconds, ScheduleTimer* timer);

  bool QueryReservedFlag3() const { return false; }
  // The root for kAssetEmail (kOperationSucceeded); an empty pointer and kOperationFailed for any
  // other type.
  OperationResultCode GetDefaultFolderForAssetType(AssetType assetType, boost::shared_ptr<IAssetFolderMutable>& out);
  // Null while the store is closed.
  sqlite3* GetEnvelopeIndexDatabase() const { return envelopeIndex_.get(); }

  // While an object of this class lives, statements on the index end (SQLITE_INTERRUPT) once
  // `cancelable` (which may be empty) reports a cancel. Scopes may nest and live on several threads.
  class IndexQueryScope {
   public:
    IndexQueryScope(AppleMailDBStoreSQLITE& store, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
    ~IndexQueryScope();
    IndexQueryScope(const IndexQueryScope&) = delete;
    IndexQueryScope& operator=(const IndexQueryScope&) = delete;

   private:
    AppleMailDBStoreSQLITE& store_;
    boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  };
  // Whether a statement on the index is to end now: the store was asked to stop, or the cancelable
  // of a living IndexQueryScope reports a cancel. Any thread.
  bool IndexQueryCancelled() const;
  // The chosen folder with its symbolic links resolved, once the store was opened: every file and
  // folder the store and its folders read lies below it.
  const std::string& ResolvedRoot() const { return contained_.Resolved(); }
  // The chosen folder, against which every path built from the index is tested.
  const ZTFileSystem::ContainedFolder& Contained() const { return contained_; }
  // Contained(); nothing before the store is opened.
  std::optional<ZTFileSystem::ContainedFolder> ChosenFolder() const override {
    if (contained_.Resolved().empty()) return std::nullopt;
    return contained_;
  }

  // A line of the load's or the export's log and of the diagnostic channel: "[Warning] " or
  // "[Error] " and the text.
  static void LogWarning(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& text);
  static void LogError(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& text);

  // The ROWID of the message of `identity` (a message id, or the form of MakeRowIdentity) in the
  // mailbox; 0 when there is none, or for a mailbox id below 1.
  int64_t GetFileId(const std::string& identity, int64_t mailboxId);
  // The message id of a message row; empty when it has none or there is no such row.
  std::string GetMessageIdForRow(int64_t rowId);
  // The sender, subject (and its prefix) and dates of a message row; nothing when there is no such
  // row.
  std::optional<EnvelopeMessageRow> ReadMessageRow(int64_t rowId);
  // The item identity of a message row: its message id, or the form of MakeRowIdentity when it
  // has none; empty when neither can be read.
  std::string GetRowIdentity(int64_t rowId);
  // The folder of the tree whose mailbox id is `mailboxId` (the root for -1), or empty.
  boost::shared_ptr<AppleMailAssetFolderSQLITE> FindFolderByMailboxId(int64_t mailboxId);

  // A store preference read as "0" or "1": the getter's code, `value` set when it succeeded.
  OperationResultCode GetBoolPreference(const std::string& key, bool& value);
  OperationResultCode SetBoolPreference(const std::string& key, bool value);

  // The layout version found for the index (1 until detection found one, 0 when none was found).
  int32_t GetLayoutVersion() const { return layoutVersion_; }
  const std::string& GetEnvelopeIndexPath() const { return envelopeIndexPath_; }
  // The index properties 'version', 'minor_version' (-1 when absent) and 'UUID' (percent-decoded).
  int64_t GetIndexVersion() const { return version_; }
  int64_t GetIndexMinorVersion() const { return minorVersion_; }
  const std::wstring& GetUUID() const { return uuid_; }

  // The account names: the account part of a mailbox url -> the account's folder, and an account
  // folder's path -> the name shown for it ("ZACCOUNTS" -> "TRUE" once the accounts database was
  // read).
  const std::map<std::wstring, std::wstring>& AccountFolderNames() const { return accountFolderNames_; }
  const std::map<std::wstring, std::wstring>& FolderDisplayNames() const { return folderDisplayNames_; }

 private:
  friend struct MailboxTreeBuilder;

  // The account-names step: kOperationFailed when "Accounts.plist" is missing at version 2. An
  // accounts database that cannot be read is named in the log, and no account folder is refused.
  OperationResultCode CollectAccountNames(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  void ReadAccountsPlistNames(const std::string& path);
  void ReadAccountsDatabaseNames(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // Opens the index and checks that every table the store reads is a table; logs why when it
  // cannot.
  bool OpenEnvelopeIndex(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  bool ReadIndexProperties(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  void CloseEnvelopeIndex();
  // Writes a failed statement on the index to the diagnostic channel (not a cancel request's
  // interruption, which ends the operation that asked for it).
  void ReportIndexError(const char* what, int result) const;

  applemail::ReadOnlyDatabase envelopeIndex_;
  // The statement of ReadMessageRow, prepared once per opening of the index (a walk reads a row for
  // every message) and finalised before the index is closed.
  boost::shared_ptr<sqlite3_stmt> messageRowSelect_;
  ZTFileSystem::ContainedFolder contained_;
  // Whether `messages` has the columns `subject_prefix`, `flags`, `read` and `flagged`.
  bool hasSubjectPrefix_ = false;
  bool hasFlags_ = false;
  bool hasRead_ = false;
  bool hasFlagged_ = false;
  mutable boost::mutex queryCancelLock_;
  // The cancelables of the living IndexQueryScopes.
  std::vector<boost::shared_ptr<ZentrelCommon::ICancelable>> queryCancelables_;
  int64_t version_ = -1;
  int64_t minorVersion_ = -1;
  std::wstring uuid_;
  int32_t layoutVersion_ = 1;
  std::string envelopeIndexPath_;
  std::map<std::wstring, std::wstring> accountFolderNames_;
  std::map<std::wstring, std::wstring> folderDisplayNames_;
  // Guards the watches and the invoker, which the watch thread reaches through OnFileModified.
  boost::mutex autoupdateLock_;
  std::vector<boost::shared_ptr<FSWatcher>> watchers_;
  boost::shared_ptr<DelayedCBInvoker> invoker_;
  int64_t autoupdateDelaySeconds_ = 30;
  ScheduleTimer* autoupdateTimer_ = nullptr;
};

}  // namespace ZentrelMIMEEngineCommon
