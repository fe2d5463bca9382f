#include "engine/applemail/AppleMailAssetFolderSQLITE.h"

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/applemail/AppleMailAssetFolderSQLITEIterator.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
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
  std::string text = "From: ";
  FormatMailAddress(UTF8ToWString(row.comment.value_or("")), UTF8ToWString(row.address.value_or("")), L"SMTP", L"", L"",
                    text);
  const time_t sent = static_cast<time_t>(row.dateSent);
  text += "\r\nDate: ";
  text += FormatRFC822Date(&sent, nullptr);
  std::string subject = row.subject.value_or("");
  EncodeRFC2047(subject);
  text += "\r\nSubject: ";
  text += subject;
  return text;
}

// The name of the folder in the mailbox folder `base` that holds its messages: the store's UUID
// when a folder of that name is there, else the first entry named like a UUID. Nothing when
// neither is there (the messages are then missing).
std::optional<std::string> UuidFolderName(const std::string& base, const std::string& storeUuid) {
  const bool usable =
      !storeUuid.empty() && storeUuid.find('/') == std::string::npos && storeUuid != "." && storeUuid != "..";
  if (usable && PathExists(JoinPath(base, storeUuid))) return storeUuid;
  std::error_code error;
  for (fs::directory_iterator listing(base, error), end; !error && listing != end; listing.increment(error)) {
    const std::string name = listing->path().filename().string();
    if (IsUuidText(name)) return name;
  }
  return std::nullopt;
}

}  // namespace

AppleMailAssetFolderSQLITE::AppleMailAssetFolderSQLITE(const std::wstring& name, const std::string& sourcePath,
                                                       const boost::shared_ptr<AppleMailDBStoreSQLITE>& store,
                                                       const boost::shared_ptr<AppleMailAssetFolderSQLITE>& parent,
                                                       uint8_t flag, int32_t mailboxId)
    : AssetFolderBase(name, sourcePath, boost::static_pointer_cast<IAssetStore>(store),
                      boost::static_pointer_cast<IAssetFolder>(parent), flag),
      envelopeIndex_(store ? store->GetEnvelopeIndexDatabase() : nullptr),
      mailboxId_(mailboxId) {
  SetUID(MakeFolderUID());
}

boost::shared_ptr<AppleMailDBStoreSQLITE> AppleMailAssetFolderSQLITE::Store() const {
  return boost::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(GetAssetStore());
}

void AppleMailAssetFolderSQLITE::SetMailboxId(int64_t mailboxId) {
  mailboxId_ = mailboxId;
  SetUID(MakeFolderUID());
  if (mailboxId != kNoMailboxId) SetFolderType(kFolderMail);
}

std::string AppleMailAssetFolderSQLITE::MakeFolderUID() const {
  if (mailboxId_ >= 1) return std::to_string(mailboxId_);
  const std::string text = mailboxId_ == kAccountMailboxId ? FileNameOf(GetSourcePath()) : WStringToUTF8(GetName());
  const boost::shared_ptr<IAssetFolder> parent = GetParentFolder();
  const std::string prefix = parent ? parent->GetUID() + "." : std::string("placeholder.");
  return prefix + std::to_string(UpdateCrc32(0, text));
}

std::string AppleMailAssetFolderSQLITE::GetPlaceholderName() {
  if (mailboxId_ >= 1) return std::to_string(mailboxId_);
  const std::string text =
      GetFolderType() == kFolderStoreRoot ? WStringToUTF8(GetName()) : StemOf(FileNameOf(GetSourcePath()));
  return "placeholder." + std::to_string(UpdateCrc32(0, text));
}

int64_t AppleMailAssetFolderSQLITE::GetMailboxSource() {
  if (mailboxSource_ != -1) return mailboxSource_;
  mailboxSource_ = 0;
  if (envelopeIndex_ != nullptr) {
    const std::string sql = "select source from mailboxes where ROWID=" + std::to_string(mailboxId_);
    sqlite3_exec(envelopeIndex_, sql.c_str(), ExecCallbackInt64, &mailboxSource_, nullptr);
  }
  return mailboxSource_;
}

OperationResultCode AppleMailAssetFolderSQLITE::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (envelopeIndex_ == nullptr) return kOperationSucceeded;
  const std::string sql = (GetMailboxSource() > 0 ? "SELECT COUNT(*) FROM labels WHERE mailbox_id="
                                                  : "SELECT COUNT(*) FROM messages WHERE mailbox=") +
                          std::to_string(mailboxId_);
  int64_t count = GetUnitCount();
  if (sqlite3_exec(envelopeIndex_, sql.c_str(), ExecCallbackInt64, &count, nullptr) == SQLITE_OK) SetUnitCount(count);
  return kOperationSucceeded;
}

OperationResultCode AppleMailAssetFolderSQLITE::LoadSubFolders() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (!SubFoldersLoaded()) return AssetFolderBase::LoadSubFolders();
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetIterator> AppleMailAssetFolderSQLITE::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (iteratorType != kIterateAll && iteratorType != kIterateChangesSinceLastRun) return {};
  return boost::make_shared<AppleMailAssetFolderSQLITEIterator>(
      presenter, cancelable, logger, boost::static_pointer_cast<AppleMailAssetFolderSQLITE>(shared_from_this()),
      iteratorType);
}

OperationResultCode AppleMailAssetFolderSQLITE::RetrieveAsset(
    const std::string& uid, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
    const boost::shared_ptr<ZentrelCommon::ICancelable>&, const boost::shared_ptr<ZentrelCommon::ILogger>&,
    boost::shared_ptr<IAsset>& out) {
  if (mailboxId_ < 1) return kOperationFailed;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store) return kOperationFailed;
  const int64_t source = GetMailboxSource();
  const int64_t rowId = store->GetFileId(uid, source > 0 ? source : mailboxId_);
  if (rowId != 0) {
    std::string path;
    std::string identity = uid;
    out = BuildAssetForRow(rowId, path, identity);
  }
  return kOperationSucceeded;
}

OperationResultCode AppleMailAssetFolderSQLITE::UpdateNewAssetStatus(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool reset) {
  if (mailboxId_ == kNoMailboxId) return kOperationFailed;
  if (reset) {
    const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
    if (!store) return kOperationFailed;
    const boost::shared_ptr<sqlite3_stmt> remove = PrepareStatement(
        store->GetStateDatabase(), "DELETE FROM `AppleMailDBStoreSQLITE.FolderAssetHistory` WHERE FOLDERUID=?1");
    if (remove && BindInt64(remove, 1, mailboxId_) == SQLITE_OK) sqlite3_step(remove.get());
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

AssetOperationResult AppleMailAssetFolderSQLITE::ImportAsset(
    const boost::shared_ptr<IAsset>&, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
    const boost::shared_ptr<ZentrelCommon::ICancelable>&, const boost::shared_ptr<ZentrelCommon::ILogger>&,
    const std::string&) {
  return {kImportFailed, "", ""};
}

std::vector<std::string> AppleMailAssetFolderSQLITE::GetDeferredAssetIds() {
  std::vector<std::string> ids;
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store || store->GetStateDatabase() == nullptr) return ids;
  int64_t tables = 0;
  sqlite3_exec(store->GetStateDatabase(),
               "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
               "name='AppleMailDBStoreSQLITE.DeferredMessages'",
               ExecCallbackInt64, &tables, nullptr);
  if (tables == 0 || mailboxId_ < 1) return ids;
  std::vector<int64_t> rowIds;
  const std::string select = "SELECT MESSAGEROWID FROM `AppleMailDBStoreSQLITE.DeferredMessages` WHERE FOLDERUID=" +
                             std::to_string(mailboxId_);
  sqlite3_exec(store->GetStateDatabase(), select.c_str(), ExecCallbackInt64List, &rowIds, nullptr);
  for (const int64_t rowId : rowIds) {
    const std::string messageId = store->GetMessageIdForRow(rowId);
    if (!messageId.empty()) ids.push_back(messageId);
  }
  return ids;
}

void AppleMailAssetFolderSQLITE::SetName(const std::wstring& name) {
  AssetFolderBase::SetName(name);
  if (mailboxId_ < 1) SetUID(MakeFolderUID());
}

bool AppleMailAssetFolderSQLITE::GetMessageFilePath(int64_t rowId, std::string& path) {
  std::string base = GetSourcePath();
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  const std::string idText = std::to_string(rowId);
  const int64_t source = GetMailboxSource();
  if (source > 0 && store) {
    // The files of a label view lie with the mailbox that stores them.
    if (const auto stored = store->FindFolderByMailboxId(source)) base = stored->GetSourcePath();
  }
  path = base;
  bool placed = true;
  if (store && store->GetLayoutVersion() > 1) {
    const std::optional<std::string> uuid = UuidFolderName(base, WStringToUTF8(store->GetUUID()));
    placed = uuid.has_value();
    path = JoinPath(JoinPath(path, uuid.value_or("")), kDataFolder);
    if (idText.size() >= 4) {
      for (size_t at = idText.size() - 3; at-- > 0;) path = JoinPath(path, std::string(1, idText[at]));
    }
  }
  path = JoinPath(JoinPath(path, kMessagesFolder), idText + "." + kEmlxExtension);
  // The row's values never lead out of the mailbox folder.
  placed = placed && IsPathInside(path, base);
  if (placed && PathExists(path)) return true;
  path.resize(path.size() - (sizeof kEmlxExtension - 1));
  path += kPartialEmlxExtension;
  return placed && PathExists(path);
}

boost::shared_ptr<IAsset> AppleMailAssetFolderSQLITE::BuildAssetForRow(int64_t rowId, std::string& path,
                                                                       std::string& identity) {
  const bool exists = GetMessageFilePath(rowId, path);
  const boost::shared_ptr<AppleMailDBStoreSQLITE> store = Store();
  if (!store) return {};
  if (identity.empty()) identity = store->GetMessageIdForRow(rowId);
  boost::shared_ptr<IAsset> asset;
  bool placeholder = !exists;
  if (exists) {
    const auto message = boost::make_shared<EMLXEmailAsset>(path);
    asset = message;
    placeholder = message->GetSize() == 0;
  }
  if (placeholder || identity.empty()) {
    if (const std::optional<EnvelopeMessageRow> row = store->ReadMessageRow(rowId)) {
      if (identity.empty()) identity = MakeRowIdentity(*row);
      if (placeholder) {
        const std::string text = PlaceholderText(*row);
        asset = boost::make_shared<EMLEmailAsset>(
            boost::make_shared<std::vector<unsigned char>>(text.begin(), text.end()), kAssetFlagIncomplete);
      }
    }
  }
  return asset;
}

}  // namespace ZentrelMIMEEngineCommon
