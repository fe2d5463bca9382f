#include "engine/mime/EMLAssetFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTFileData.h"
#include "Common/CommonLib/ZTPath.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/MailImport.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

bool IsHidden(const std::string& fileName) { return !fileName.empty() && fileName[0] == '.'; }
bool IsAppleDouble(const std::string& fileName) { return fileName.rfind("._", 0) == 0; }

// Creates the directory; true only when this call made it.
bool CreateDirectory(const std::string& path) {
  return ZTFileSystem::CreateFolder(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), path));
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Notes a passed-over entry on the diagnostic channel and in the log file.
void NoteSkipped(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& path, const char* reason) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: EMLAssetFolderIterator - %s - %s\n", reason, path.c_str());
  if (logger) logger->Log(L"Skipped " + UTF8ToWString(path) + L": " + UTF8ToWString(reason), false, true);
}

}  // namespace

EMLAssetFolder::EMLAssetFolder(const std::string& path, const boost::weak_ptr<IAssetStore>& store,
                               const boost::weak_ptr<IAssetFolder>& parent, uint8_t flag)
    : AssetFolderBase(UTF8ToWString(FileNameOf(path)), path, store, parent, flag) {
  SetFolderType(parent.lock() ? kFolderMail : kFolderStoreRoot);
}

OperationResultCode EMLAssetFolder::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  SetUnitCount(0);
  unreadableFiles_.clear();
  std::error_code error;
  std::filesystem::directory_iterator listing(GetSourcePath(), error);
  if (error) return kOperationSucceeded;
  // Each file's access is asked by its name in the open directory: the system then looks up one
  // name, not every folder of the path again.
  const int directory = ::open(GetSourcePath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int64_t count = 0;
  for (const std::filesystem::directory_iterator end; listing != end; ++listing) {
    const std::string fileName = listing->path().filename().string();
    if (IsAppleDouble(fileName) || !ShouldHandleThisFile(fileName)) continue;
    // Only regular files are ever handed out; a directory or FIFO of that name is no item.
    std::error_code statusError;
    if (!listing->is_regular_file(statusError)) continue;
    ++count;
    const std::string path = listing->path().string();
    const int denied =
        directory >= 0 ? ::faccessat(directory, fileName.c_str(), R_OK, 0) : ::access(path.c_str(), R_OK);
    if (denied != 0) unreadableFiles_.emplace_back(path, std::strerror(errno));
  }
  if (directory >= 0) ::close(directory);
  SetUnitCount(count);
  return kOperationSucceeded;
}

bool EMLAssetFolder::ShouldHandleThisFile(const std::string& path) {
  return EqualsIgnoringCase(ExtensionOf(FileNameOf(path)), ".eml");
}

boost::shared_ptr<IAssetIterator> EMLAssetFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (iteratorType != kIterateAll) return {};
  return boost::make_shared<EMLAssetFolderIterator>(presenter, cancelable, logger,
                                                    boost::static_pointer_cast<EMLAssetFolder>(shared_from_this()));
}

OperationResultCode EMLAssetFolder::RetrieveAsset(const std::string& uid,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                  boost::shared_ptr<IAsset>& out) {
  if (uid.rfind(GetSourcePath(), 0) != 0) return kOperationFailed;
  if (EntryKindOf(uid) != EntryKind::kRegularFile) return kOperationFailed;
  const auto asset = boost::make_shared<EMLEmailAsset>(uid);
  if (!asset->IsReadable()) return kOperationFailed;
  out = asset;
  return kOperationSucceeded;
}

OperationResultCode EMLAssetFolder::CreateSubFolder(const std::wstring& requestedName, AssetFolderType folderType,
                                                    const std::string& uid,
                                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                    boost::shared_ptr<IAssetFolderMutable>& out) {
  std::wstring name = requestedName;
  ZTFileSystem::SanitizeFileName(name, L'_');
  if (boost::shared_ptr<IAssetFolderMutable> existing = GetSubFolderMutable(name)) {
    out = existing;
    return kOperationSucceeded;
  }
  std::string path = GetSourcePath() + "/" + WStringToUTF8(name);
  if (!Exists(path) && !CreateDirectory(path)) {
    name = ZTFileSystem::MakeDatedAsciiName(name, 0);
    if (boost::shared_ptr<IAssetFolderMutable> existing = GetSubFolderMutable(name)) {
      out = existing;
      return kOperationSucceeded;
    }
    path = GetSourcePath() + "/" + WStringToUTF8(name);
    if (!Exists(path) && !CreateDirectory(path)) return kOperationFailed;
  }
  const auto child = boost::make_shared<EMLAssetFolder>(path, GetAssetStore(), shared_from_this(), 0);
  out = child;
  AddSubFolder(child);
  AssetFolderBase::CreateSubFolder(name, folderType, uid, cancelable, logger, out);
  return kOperationSucceeded;
}

std::wstring EMLAssetFolder::MapFileName(const boost::shared_ptr<IAsset>& asset) {
  std::wstring base = asset->GetDescription();
  ZTFileSystem::SanitizeFileName(base, L'_');
  std::string suffix = "_";
  suffix += std::to_string(GetUnitCount() + 1);
  suffix += ".eml";
  ZTFileSystem::FitFileName(base, suffix.size());
  return base + UTF8ToWString(suffix);
}

AssetOperationResult EMLAssetFolder::ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                 const std::string&) {
  if (!asset || RefuseItemThatIsNotMail(asset, logger)) return {kImportNotAccepted, "", ""};
  const boost::shared_ptr<IEmailAsset> mail = boost::dynamic_pointer_cast<IEmailAsset>(asset);
  const std::string path = GetSourcePath() + "/" + WStringToUTF8(MapFileName(asset));
  if (!mail) return {kImportFailed, path, ""};
  // An older file of the name is replaced whole; a link or anything else there is left alone.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::regular) {
    std::filesystem::resize_file(path, 0, error);
    if (error) return {kImportFailed, path, ""};
  } else if (status.type() != std::filesystem::file_type::not_found) {
    return {kImportFailed, path, ""};
  }
  const auto file = boost::make_shared<ZTFileData>(path, 2);
  const OperationResultCode written = mail->WriteMIME(file, cancelable, logger);
  if (written == kOperationSucceeded) SetUnitCount(GetUnitCount() + 1);
  return {ImportCodeOf(written), path, ""};
}

EMLAssetFolderIterator::EMLAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                               const boost::shared_ptr<EMLAssetFolder>& folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder) {}

OperationResultCode EMLAssetFolderIterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  const std::string directory = folder_->GetSourcePath();
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) {
    listing_ = std::filesystem::directory_iterator(directory, error);
    if (error) listing_ = std::filesystem::directory_iterator();
  }
  Increment();
  return kOperationSucceeded;
}

void EMLAssetFolderIterator::Increment() {
  hasCurrent_ = false;
  const std::filesystem::directory_iterator end;
  if (firstStep_) {
    firstStep_ = false;
  } else if (listing_ != end) {
    ++listing_;
  }
  for (; listing_ != end; ++listing_) {
    const std::string path = listing_->path().string();
    if (IsHidden(FileNameOf(path)) || !folder_->ShouldHandleThisFile(path)) continue;
    std::string reason;
    switch (ExamineEntry(path, reason)) {
      case EntryKind::kRegularFile:
        hasCurrent_ = true;
        return;
      case EntryKind::kMissing:
        NoteSkipped(logger_, path, "the file is gone");
        break;
      case EntryKind::kBrokenLink:
        NoteSkipped(logger_, path, "the link leads to no file");
        break;
      case EntryKind::kOther:
        NoteSkipped(logger_, path, "not a regular file");
        break;
      case EntryKind::kUnexaminable:
        NoteSkipped(logger_, path, reason.c_str());
        break;
      case EntryKind::kDirectory:
        break;
    }
  }
}

boost::shared_ptr<IAssetQueryResult> EMLAssetFolderIterator::GetCurrent() {
  if (const DeferredLoad load = GetCurrentDeferred()) return LoadNow(load);
  return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
}

DeferredLoad EMLAssetFolderIterator::GetCurrentDeferred() {
  // Increment found the entry a regular file; the load opens only a regular file, so a file
  // replaced meanwhile fails its item there.
  if (!hasCurrent_ || listing_ == std::filesystem::directory_iterator()) return {};
  return [path = listing_->path().string(), logger = logger_]() -> DeferredResult {
    const auto asset = boost::make_shared<EMLEmailAsset>(path);
    if (!asset->IsReadable()) {
      return {boost::make_shared<NewAssetQueryResult>(nullptr, 1, "", kOperationFailed, UTF8ToWString(path)),
              [logger, path] { NoteSkipped(logger, path, "the file cannot be read"); }};
    }
    return {boost::make_shared<NewAssetQueryResult>(asset, 1, "", kOperationSucceeded, UTF8ToWString(path)), {}};
  };
}

OperationResultCode EMLAssetFolderIterator::GetUnitCount(uint64_t& count) {
  count = static_cast<uint64_t>(folder_->GetUnitCount());
  return kOperationSucceeded;
}

AssetInfo EMLAssetFolderIterator::GetCurrentAssetInfo() {
  if (!hasCurrent_) return AssetInfo::NoItem();
  return AssetInfo(listing_->path().string(), "", folder_->GetUID(), kAssetEmail, AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
