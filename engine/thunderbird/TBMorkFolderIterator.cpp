// Walking a folder's message rows and cutting each message out of its mail file.
#include <boost/make_shared.hpp>
#include <charconv>
#include <filesystem>
#include <locale>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/IAssetStore.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/thunderbird/TBMorkFolder.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

namespace {

using ZentrelStringUtilities::UTF8ToWString;

// What stands at `path`: false when nothing does. Throws for any other failure to look.
bool Examine(const fs::path& path, fs::file_status& status) {
  std::error_code error;
  status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw fs::filesystem_error("cannot examine the mail file", path, error);
  }
  return fs::exists(status);
}

// A maildir file name as the summary records it: one name inside the folder's "cur" folder.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The length of the envelope line with its terminator when `bytes` begin with one ("From " in any
// letter case); 0 otherwise, and when the line has no terminator.
size_t EnvelopeLineLength(const std::vector<unsigned char>& bytes) {
  const unsigned char* begin = bytes.data();
  const unsigned char* end = begin + bytes.size();
  const unsigned char* terminator = FindLineTerminator(begin, end);
  if (terminator == end || static_cast<size_t>(terminator - begin) < fmt::kEnvelopePrefixLength) return 0;
  const std::locale locale;
  const auto& facet = std::use_facet<std::ctype<char>>(locale);
  for (size_t i = 0; i < fmt::kEnvelopePrefixLength; ++i) {
    if (facet.toupper(static_cast<char>(begin[i])) != facet.toupper(fmt::kEnvelopePrefix[i])) return 0;
  }
  size_t length = static_cast<size_t>(terminator - begin) + 1;
  if (*terminator == '\r' && terminator + 1 < end && terminator[1] == '\n') ++length;
  return length;
}

}  // namespace

boost::shared_ptr<IAsset> TBMorkFolder::FetchAsset(const TBMsgRec& row, std::wstring* location) {
  fs::file_status mailStatus;
  const bool mailExists = !mailPath_.empty() && Examine(mailPath_, mailStatus);
  const bool maildir = mailExists && fs::is_directory(mailStatus);
  auto bytes = boost::make_shared<std::vector<unsigned char>>();

  bool available = !(folderKind_ == kTBFolderImap && (row.flags & fmt::kMessageFlagOffline) == 0);
  const uint64_t size = std::max(row.actualSize, row.diskSize);
  int64_t offset = 0;
  if (available && !maildir) {
    offset = static_cast<int64_t>(row.offset);
    if (row.offset == 0 && !row.storeToken.empty()) {
      const char* first = row.storeToken.data();
      const char* last = first + row.storeToken.size();
      const auto [end, error] = std::from_chars(first, last, offset);
      available = error == std::errc() && end == last;
    }
    // An offset that no file can have is refused rather than wrapped.
    available = available && offset >= 0 && row.offset <= static_cast<uint64_t>(INT64_MAX);
  }
  if (location) {
    *location = maildir ? UTF8ToWString(mailPath_ + "/" + fmt::kMaildirMessages + "/" + row.storeToken)
                        : UTF8ToWString(mailPath_) + L", message " + std::to_wstring(row.messageKey) + L" at byte " +
                              std::to_wstring(offset);
  }

  if (available && size > 0 && mailExists) {
    if (maildir) {
      if (IsPlainFileName(row.storeToken)) {
        const fs::path file = fs::path(mailPath_) / fmt::kMaildirMessages / row.storeToken;
        fs::file_status fileStatus;
        std::error_code error;
        if (Examine(file, fileStatus) && fs::is_regular_file(fileStatus) && fs::file_size(file, error) == size &&
            !error) {
          ZTFileData data(file.string(), 0);
          bytes->resize(size);
          bytes->resize(data.Read(bytes->data(), bytes->size()));
        }
      }
    } else if (fs::is_regular_file(mailStatus)) {
      if (!openMailFile_) openMailFile_ = boost::make_shared<ZTFileData>(mailPath_, 0);
      ZTDataLock<ZTFileData> lock(openMailFile_);
      const uint64_t fileSize = lock.GetSize();
      if (static_cast<uint64_t>(offset) < fileSize) {
        const uint64_t length = std::min(size, fileSize - static_cast<uint64_t>(offset));
        lock.Seek(offset, 0);
        bytes->resize(length);
        bytes->resize(lock.Read(bytes->data(), bytes->size()));
      }
    }
    // The message follows its envelope line; a window that does not begin with one is not a
    // message of this file (a maildir file is one message, with or without the line).
    const size_t envelope = EnvelopeLineLength(*bytes);
    if (envelope == 0 && !maildir) {
      bytes->clear();
    } else {
      bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(envelope));
    }
  }

  if (!bytes->empty()) return boost::make_shared<MBOXEmailAsset>(bytes);
  return boost::make_shared<EMLEmailAsset>(
      boost::make_shared<std::vector<unsigned char>>(row.displayDetail.begin(), row.displayDetail.end()),
      kAssetFlagIncomplete);
}

TBMorkFolderIterator::TBMorkFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           const boost::shared_ptr<TBMorkFolder>& folder,
                                           AssetIteratorType iteratorType)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder), iteratorType_(iteratorType) {}

TBMorkFolderIterator::~TBMorkFolderIterator() {
  if (folder_) folder_->CloseMailFile();
}

OperationResultCode TBMorkFolderIterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  const OperationResultCode synced = folder_->SyncMsf(cancelable_);
  if (synced == kOperationSucceeded || synced == kOperationWarnings) {
    rows_ = iteratorType_ == kIterateAll ? folder_->LoadRecords({kTBStatusGone, kTBStatusExcluded})
                                         : folder_->LoadRecords({kTBStatusDelivered, kTBStatusExcluded});
  }
  if (synced == kOperationWarnings) {
    pendingSkip_ = true;
    hasCurrent_ = true;
    if (logger_) {
      logger_->Log(L"[Warning] The summary " + UTF8ToWString(folder_->SummaryPath()) +
                       L" cannot be read: the messages of this folder cannot be found.",
                   true, true);
    }
    return kOperationSucceeded;
  }
  Increment();
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetQueryResult> TBMorkFolderIterator::GetCurrent() {
  if (pendingSkip_) {
    return boost::make_shared<SkippedAssetQueryResult>(0, folder_->SummaryPath(), kOperationSucceeded);
  }
  if (!hasCurrent_ || !begun_ || index_ < 0 || static_cast<size_t>(index_) >= rows_.size()) {
    return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
  }
  const TBMsgRec& row = rows_[static_cast<size_t>(index_)];
  const std::string uid = std::to_string(row.identity);
  if (row.queryStatus == kTBStatusGone) {
    hasOutcome_ = true;
    outcome_ = kTBStatusGone;
    return boost::make_shared<DeletedAssetQueryResult>(1, uid, kOperationSucceeded);
  }
  std::wstring location;
  boost::shared_ptr<IAsset> asset;
  try {
    asset = folder_->FetchAsset(row, &location);
  } catch (const fs::filesystem_error& error) {
    // The item fails; the row keeps its state for the next walk.
    hasOutcome_ = false;
    return boost::make_shared<NewAssetQueryResult>(nullptr, 1, uid, kOperationFailed,
                                                   location + L" (" + UTF8ToWString(error.what()) + L")");
  }
  const bool placeholder = (asset->GetAssetFlags() & kAssetFlagIncomplete) != 0;
  hasOutcome_ = true;
  outcome_ = placeholder ? kTBStatusPlaceholder : kTBStatusDelivered;
  if (iteratorType_ != kIterateChangesSinceLastRun && placeholder) LogPlaceholder(row);
  const AssetQueryKind kind =
      iteratorType_ != kIterateAll && row.queryStatus != kTBStatusNew ? kQueryModified : kQueryNew;
  return boost::make_shared<AssetQueryResultBase>(asset, 1, uid, kOperationSucceeded, kind, location);
}

void TBMorkFolderIterator::LogPlaceholder(const TBMsgRec& row) {
  if (!logger_) return;
  const boost::shared_ptr<IAssetStore> store = folder_->GetAssetStore();
  const bool postbox = store && store->GetStoreType() == kStorePostbox;
  logger_->Log(L"\n\n---------------------------------------- WARNING ----------------------------------------", false,
               true);
  logger_->Log(postbox ? L"Postbox has not downloaded following email from the server:"
                       : L"Thunderbird has not downloaded following email from the server:",
               false, true);
  logger_->Log(UTF8ToWString(row.displayDetail) + L"\n", false, true);
}

void TBMorkFolderIterator::Increment() {
  if (!begun_) return;
  hasCurrent_ = false;
  // Past the skipped summary item, if any, on to the rows stored earlier.
  pendingSkip_ = false;
  if (iteratorType_ == kIterateChangesSinceLastRun && hasOutcome_ && index_ >= 0 &&
      static_cast<size_t>(index_) < rows_.size()) {
    folder_->RecordOutcome(rows_[static_cast<size_t>(index_)], outcome_);
  }
  // An outcome belongs to the row it was fetched for.
  hasOutcome_ = false;
  outcome_ = 0;
  ++index_;
  hasCurrent_ = static_cast<size_t>(index_) < rows_.size();
}

OperationResultCode TBMorkFolderIterator::GetUnitCount(uint64_t& count) {
  if (iteratorType_ == kIterateChangesSinceLastRun) {
    count = 0;
    if (auto select = PrepareStatement(folder_->StateDatabase(),
                                       "SELECT COUNT(*) FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1 AND "
                                       "`QUERYSTATUS` <> 1 AND `QUERYSTATUS` <> 4;")) {
      BindInt64(select, 1, folder_->FolderId());
      if (sqlite3_step(select.get()) == SQLITE_ROW)
        count = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 0));
    }
  } else {
    count = static_cast<uint64_t>(folder_->GetUnitCount());
  }
  return kOperationSucceeded;
}

AssetInfo TBMorkFolderIterator::GetCurrentAssetInfo() {
  if (!hasCurrent_ || index_ < 0 || static_cast<size_t>(index_) >= rows_.size()) return AssetInfo::NoItem();
  return AssetInfo(std::to_string(rows_[static_cast<size_t>(index_)].identity), "", folder_->GetUID(), kAssetEmail,
                   AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
