#include "engine/mime/EMLAssetStore.h"

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

EMLAssetStore::EMLAssetStore(const std::string& sourcePath, const std::wstring& displayName, bool includeEmptyFolders,
                             const std::string& stateDbPath)
    : FileSourceAssetStore(sourcePath, displayName.empty() ? L"EML Store" : displayName, kStoreEMLFiles, stateDbPath,
                           "EMLAssetStore"),
      includeEmptyFolders_(includeEmptyFolders) {}

bool EMLAssetStore::SupportsFolderType(int32_t folderType) const { return folderType == kFolderMail; }

OperationResultCode EMLAssetStore::GetDefaultFolderMutable(AssetType assetType, bool,
                                                           const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                           const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                           boost::shared_ptr<IAssetFolderMutable>& out) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  out = assetType == kAssetEmail ? GetRootFolderMutable() : nullptr;
  return out ? kOperationSucceeded : kOperationFailed;
}

OperationResultCode EMLAssetStore::PrepareFolders(const std::set<std::string>&,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  const boost::weak_ptr<IAssetFolder> none;
  const std::string source = GetSourcePath();
  auto root = boost::make_shared<EMLAssetFolder>(source, self, none, 1);
  const OperationResultCode counted = root->UpdateUnitCount();
  if (counted != kOperationSucceeded) return counted;
  if (root->GetUnitCount() > 0) {
    // The source's own messages get a folder of their own beside its sub-directories.
    auto unnamed = boost::make_shared<EMLAssetFolder>("", self, none, 1);
    unnamed->AddSubFolder(root);
    root->BecomeMailFolder();
    root = unnamed;
  }
  SetRootFolder(root);
  BeginWalk();
  EnterDirectory(source);
  return ScanFolderTree(source, root, presenter, cancelable);
}

OperationResultCode EMLAssetStore::ScanFolderTree(const std::string& directory,
                                                  const boost::shared_ptr<EMLAssetFolder>& parent,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (presenter) presenter->PostMessage(ZentrelStringUtilities::UTF8ToWString(directory));
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  for (std::filesystem::directory_iterator listing(directory), end; listing != end; ++listing) {
    if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
    const std::string path = listing->path().string();
    if (ListedEntryKind(path) != EntryKind::kDirectory || !EnterDirectory(path)) continue;
    const auto folder = boost::make_shared<EMLAssetFolder>(path, self, parent, 0);
    OperationResultCode result = folder->UpdateUnitCount();
    if (result != kOperationSucceeded) return result;
    result = ScanFolderTree(path, folder, presenter, cancelable);
    if (result != kOperationSucceeded) return result;
    if (includeEmptyFolders_ || folder->GetUnitCount() != 0 || folder->GetSubFolderCount() != 0) {
      parent->AddSubFolder(folder);
    }
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
