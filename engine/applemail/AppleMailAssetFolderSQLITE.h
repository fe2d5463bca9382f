// A folder of the Envelope Index store: a mailbox, which stands for one row of the index table
// `mailboxes` and has messages, or a container (the root, an account, an intermediate level of a
// mailbox path) with only subfolders. The store's tree builder creates and attaches the folders;
// the folder answers its identity, its unit count and its messages (AppleMailAssetFolderSQLITEIterator).
//
// Identity: a mailbox's UID is its mailbox id in decimal. A container's UID is its parent's UID
// (or "placeholder" without a parent), ".", and the CRC-32 of its name in decimal; an account
// folder (mailbox id -2) takes the CRC of the last component of its source path instead.
//
// Message files: see envelope_index_format.h. A row's file is looked for where its layout puts it,
// then in the mailbox folder's other placements. A message without a readable file becomes a short
// placeholder message built from its row (sender, date, subject with its prefix), flagged
// incomplete; but a message whose file was there when the store was loaded and is gone since is
// left out, with its file and the reason (NoteMessageFiles).
//
// The folder reads the index through the store's connection, which it holds without owning: the
// store opens and closes it. UpdateUnitCount and LoadSubFolders take the folder's lock; the other
// operations run on the thread that uses the store.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/Mutex.h"
#include "engine/framework/AssetFolderBase.h"
#include "engine/mime/MessageStates.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailDBStoreSQLITE;

// Mailbox ids of the folders that stand for no mailbox row.
inline constexpr int64_t kNoMailboxId = -1;       // the root and plain containers
inline constexpr int64_t kAccountMailboxId = -2;  // an account folder whose name the store found

class AppleMailAssetFolderSQLITE : public AssetFolderBase {
 public:
  // REQUIRES: `store` is an AppleMailDBStoreSQLITE. `parent` is the folder's parent from the
  // start (its UID goes into this folder's UID); the parent's AddSubFolder attaches it.
  AppleMailAssetFolderSQLITE(const std::wstring& name, const std::string& sourcePath,
                             const boost::shared_ptr<AppleMailDBStoreSQLITE>& store,
                             const boost::shared_ptr<AppleMailAssetFolderSQLITE>& parent, uint8_t flag,
                             int32_t mailboxId);

  // Makes the folder stand for the mailbox row `mailboxId` (a mail folder unless the id is -1) and
  // renews its UID.
  void SetMailboxId(int64_t mailboxId);
  int64_t GetMailboxId() const { return mailboxId_; }
  std::string MakeFolderUID() const;
  // The mailbox's `source`, read once: 0 for a mailbox with its own messages (also when the row or
  // the value is missing), else the mailbox id that stores the messages of this label view.
  int64_t GetMailboxSource();

  // The number of the mailbox's messages (of its `labels` rows for a label view); 0 for a
  // container.
  OperationResultCode UpdateUnitCount() override;
  // Appends the ROWIDs of the mailbox's messages (of its `labels` rows for a label view) to `rows`
  // in ascending order: SQLITE_DONE when every one was read, else SQLite's code that ended the read.
  int ReadMessageRows(std::vector<int64_t>& rows);
  // Notes the file of each of the mailbox's messages that has one now (GetMessageFilePath); the
  // store does so when it is loaded. Nothing is noted for a container, or when the rows cannot be
  // read.
  void NoteMessageFiles();
  // The file that message row `rowId` had when the files were noted; nothing when it had none then.
  std::optional<std::string> NotedMessageFile(int64_t rowId) const;
  // The children are attached by the store; this only marks them loaded.
  OperationResultCode LoadSubFolders() override;
  // An AppleMailAssetFolderSQLITEIterator for kIterateAll and kIterateChangesSinceLastRun; empty
  // for any other type.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The message of the identity `uid` in this mailbox: kOperationFailed for a container;
  // kOperationSucceeded otherwise, with `out` filled only when the message was found.
  OperationResultCode RetrieveAsset(const std::string& uid,
                                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                    boost::shared_ptr<IAsset>& out) override;
  // `reset`: forgets the folder's item history; otherwise brings it in step with the mailbox.
  // kOperationFailed for a folder with mailbox id -1.
  OperationResultCode UpdateNewAssetStatus(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           bool reset) override;
  // This folder never takes items: kImportFailed.
  AssetOperationResult ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   const std::string& itemUID) override;
  // An identity that does not depend on the parent: the mailbox id, else "placeholder." and the
  // CRC-32 of the root's name or of the stem of the source path's file name.
  std::string GetPlaceholderName() override;
  // The message ids of a legacy table of put-off messages, when the state database has one.
  std::vector<std::string> GetDeferredAssetIds() override;
  // A container's UID follows its name; a mailbox keeps its UID.
  void SetName(const std::wstring& name) override;

  std::wstring MapFileName() const { return L"Not mapped yet"; }
  bool ShouldHandleThisFile(const std::string&) const { return true; }

  // Where the file of message row `rowId` lies: true with its path when its ".emlx" or
  // ".partial.emlx" file is where the layout puts it or in another placement of the mailbox folder
  // (its "Messages" folder, or below a folder named by another UUID); false with the path the
  // layout gives its ".partial.emlx" file when there is none. Paths that would leave the mailbox
  // folder are refused, and so are files whose symbolic links lead out of the chosen folder (each
  // such file is added to `refused` when given).
  bool GetMessageFilePath(int64_t rowId, std::string& path, std::vector<std::string>* refused = nullptr);
  // The asset of message row `rowId`: its ".emlx" file, or a placeholder message built from the
  // row when there is no readable file. `path` receives the file read, empty when there was none;
  // an empty `identity` is set to the row's identity. `notes`, when given, receives what the log
  // must say of the file (a link that was not followed, a byte count that did not match). Empty
  // when neither a file nor the row could be read, and when the message's file was there when it
  // was found (at the load, or now) and is gone: `failure`, when given, then names the file and
  // the reason.
  boost::shared_ptr<IAsset> BuildAssetForRow(int64_t rowId, std::string& path, std::string& identity,
                                             std::vector<std::string>* notes = nullptr, std::string* failure = nullptr);
  // What the index says of a row beside its file: the text of its placeholder and the message's
  // states (which hold over the file's).
  struct IndexRowDetails {
    std::string placeholder;
    MessageStates states;
  };
  // BuildAssetForRow in two. First what it reads of the index and the mailbox folder, on the thread
  // that uses the store: the file's path (the file noted at the load when there is none now; empty
  // without either), the identity and the notes of links not followed; false when the store is
  // gone (no asset then). The row's details (IndexDetailsOf,
  // empty when the row cannot be read) are read there too. Then the asset, on any thread: the
  // file's message, else the placeholder of `details`, else the file's asset without a message;
  // empty without either; the asset carries the states of `details` over its own. The file's read
  // notes are added to `notes`.
  bool LocateRowMessage(int64_t rowId, std::string& path, std::string& identity, std::vector<std::string>* notes);
  std::optional<IndexRowDetails> IndexDetailsOf(int64_t rowId);
  // The file is opened through `within`, the store's chosen folder (by its path without one): a file
  // that became a link out of it since the load is not read, and a note names it. A file that is
  // gone gives no asset: `failure` names the file and the reason.
  static boost::shared_ptr<IAsset> RowMessageAsset(const std::string& path,
                                                   const std::optional<ZTFileSystem::ContainedFolder>& within,
                                                   const std::optional<IndexRowDetails>& details,
                                                   std::vector<std::string>* notes, std::string* failure = nullptr);

  // The store, when it is still alive.
  boost::shared_ptr<AppleMailDBStoreSQLITE> Store() const;
  sqlite3* EnvelopeIndex() const { return envelopeIndex_; }

 private:
  // A folder of the mailbox folder that may hold message files: a "Messages" folder, or the "Data"
  // folder of a UUID-named folder, below which the digits of the row id lead to a "Messages" folder.
  struct Placement {
    std::string folder;
    bool byDigits;
  };
  // The placements of the mailbox folder `base`, listed once.
  const std::vector<Placement>& Placements(const std::string& base);
  // The mailbox folder that holds the messages: this folder's, or for a label view the folder of
  // the mailbox that stores them (its own when the store has none). Found once.
  std::string MessageBase();

  sqlite3* const envelopeIndex_;
  int64_t mailboxId_;
  int64_t mailboxSource_ = -1;
  std::optional<std::string> messageBase_;
  std::string placementsBase_;
  std::vector<Placement> placements_;
  bool placementsListed_ = false;
  // Noted on the thread that loads the store, read by the threads that export it.
  mutable ZentrelCommon::Mutex notedLock_;
  std::unordered_map<int64_t, std::string> notedFiles_ GUARDED_BY(notedLock_);
};

}  // namespace ZentrelMIMEEngineCommon
