#include "engine/applemail/AppleMailAssetFolderV1Iterator.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailFolderLayoutStore.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/framework/AssetQueryResult.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;

void LogIncompleteMessage(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::wstring& where,
                          const std::wstring& name) {
  if (!logger) return;
  logger->Log(
      L"\n---------------------------------------- WARNING ----------------------------------------\n"
      L"Apple Mail has not downloaded email content or attachments for following email: ",
      true, true);
  logger->Log(where, true, true);
  logger->Log(name, true, true);
  logger->Log(L"\n", true, true);
}

void LogReadNotes(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::vector<std::string>& notes) {
  if (!logger) return;
  for (const std::string& note : notes)
    logger->Log(L"[Warning] " + ZentrelStringUtilities::UTF8ToWString(note), false, true);
}

AppleMailAssetFolderV1Iterator::AppleMailAssetFolderV1Iterator(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const boost::shared_ptr<AppleAssetFolder>& folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder) {}

OperationResultCode AppleMailAssetFolderV1Iterator::Begin() {
  if (begun_) return kOperationSucceeded;
  folders_ = folder_->MessageFolders();
  nextFolder_ = 0;
  if (const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(folder_->GetAssetStore())) {
    resolvedRoot_ = store->ResolvedRoot();
  }
  begun_ = true;
  Increment();
  return kOperationSucceeded;
}

void AppleMailAssetFolderV1Iterator::Increment() {
  hasCurrent_ = false;
  std::error_code error;
  if (firstStep_) {
    firstStep_ = false;
  } else if (listing_ != fs::directory_iterator()) {
    listing_.increment(error);
    if (error) listing_ = fs::directory_iterator();
  }
  for (;;) {
    while (listing_ == fs::directory_iterator()) {
      if (nextFolder_ >= folders_.size()) return;
      listing_ = fs::directory_iterator(folders_[nextFolder_++], error);
      if (error) listing_ = fs::directory_iterator();
    }
    const std::string name = listing_->path().filename().string();
    if ((name.empty() || name[0] != '.') && folder_->ShouldHandleThisFile(listing_->path().string())) {
      std::error_code linkError;
      const std::string path = listing_->path().string();
      if (resolvedRoot_.empty() || !listing_->is_symlink(linkError) ||
          ZTFileSystem::ContainedFolder(resolvedRoot_).Holds(path)) {
        hasCurrent_ = true;
        return;
      }
      if (logger_) {
        logger_->Log(L"[Warning] The message file " + ZentrelStringUtilities::UTF8ToWString(path) +
                         L" leads out of the chosen folder and is not read.",
                     false, true);
      }
    }
    listing_.increment(error);
    if (error) listing_ = fs::directory_iterator();
  }
}

boost::shared_ptr<IAssetQueryResult> AppleMailAssetFolderV1Iterator::GetCurrent() {
  if (const DeferredLoad load = GetCurrentDeferred()) return LoadNow(load);
  return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
}

DeferredLoad AppleMailAssetFolderV1Iterator::GetCurrentDeferred() {
  std::error_code error;
  if (!hasCurrent_ || listing_ == fs::directory_iterator() || !fs::exists(listing_->path(), error) || error) return {};
  return [path = listing_->path().string(), root = resolvedRoot_, logger = logger_]() -> DeferredResult {
    const auto asset = boost::make_shared<EMLXEmailAsset>(path, root);
    DeferredResult loaded{boost::make_shared<NewAssetQueryResult>(asset, 1, "", kOperationSucceeded), {}};
    const bool incomplete = (asset->GetAssetFlags() & kAssetFlagIncomplete) != 0;
    if (incomplete || !asset->ReadNotes().empty()) {
      loaded.log = [logger, path, notes = asset->ReadNotes(), incomplete, name = asset->GetName()] {
        LogReadNotes(logger, notes);
        if (incomplete) LogIncompleteMessage(logger, ZentrelStringUtilities::UTF8ToWString(path), name);
      };
    }
    return loaded;
  };
}

OperationResultCode AppleMailAssetFolderV1Iterator::GetUnitCount(uint64_t& count) {
  count = static_cast<uint64_t>(folder_->GetUnitCount());
  return kOperationSucceeded;
}

AssetInfo AppleMailAssetFolderV1Iterator::GetCurrentAssetInfo() {
  if (!hasCurrent_) return AssetInfo::NoItem();
  return AssetInfo(listing_->path().filename().string(), "", folder_->GetUID(), kAssetEmail, AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
