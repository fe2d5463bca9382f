#include "engine/mime/EMLAssetStore.h"

#include <boost/make_shared.hpp>
#include <cerrno>
#include <filesystem>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

void EMLAssetStore::NoteUnreadableFiles(const EMLAssetFolder& folder) {
  for (const auto& [path, reason] : folder.UnreadableFiles()) NoteUnreadable(path, reason, false);
}

void EMLAssetStore::NoteFileNotTaken(const std::string& path, EntryKind kind) {
  const std::string fileName = FileNameOf(path);
  switch (kind) {
    case EntryKind::kRegularFile:
      // The folder hands out its files named ".eml" in any letter case, and no hidden file.
      if (!fileName.empty() && fileName[0] == '.') {
        NoteNotTaken(path, L"hidden");
      } else if (!EqualsIgnoringCase(ExtensionOf(fileName), ".eml")) {
        NoteNotTaken(path, L"not an .eml file");
      }
      break;
    default:
      // Anything else was noted as it was listed.
      break;
  }
}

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
  if (EntryKindOf(source) != EntryKind::kDirectory) {
    const int error = ReadErrorOf(source);
    if (error == 0 || error == ENODEV) {
      NoteForUser(ZentrelStringUtilities::UTF8ToWString(source) +
                  L" is not a folder: choose the folder that holds the .eml files.");
    } else {
      NoteUnreadable(source, ReadErrorText(error), false);
    }
    return kOperationFailed;
  }
  if (!CanListFolder(source)) return kOperationFailed;
  const auto sourceFolder = boost::make_shared<EMLAssetFolder>(source, self, none, 1);
  const OperationResultCode counted = sourceFolder->UpdateUnitCount();
  if (counted != kOperationSucceeded) return counted;
  NoteUnreadableFiles(*sourceFolder);
  boost::shared_ptr<EMLAssetFolder> root = sourceFolder;
  if (sourceFolder->GetUnitCount() > 0) {
    // The source's own messages need a mail folder: the source becomes the one child of an
    // unnamed root, and keeps its sub-directories below it.
    root = boost::make_shared<EMLAssetFolder>("", self, none, 1);
    root->AddSubFolder(sourceFolder);
    sourceFolder->BecomeMailFolder();
  }
  SetRootFolder(root);
  BeginWalk();
  EnterDirectory(source);
  return ScanFolderTree(source, sourceFolder, presenter, cancelable);
}

OperationResultCode EMLAssetStore::ScanFolderTree(const std::string& directory,
                                                  const boost::shared_ptr<EMLAssetFolder>& parent,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (presenter) presenter->PostMessage(ZentrelStringUtilities::UTF8ToWString(directory));
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  // A folder that cannot be listed stays in the tree, empty, and the user hears of it.
  std::optional<std::filesystem::directory_iterator> listing = ListFolder(directory);
  if (!listing) return kOperationSucceeded;
  for (const std::filesystem::directory_entry& entry : *listing) {
    if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
    const std::string path = entry.path().string();
    const EntryKind kind = ListedEntryKind(entry);
    if (kind != EntryKind::kDirectory) {
      NoteFileNotTaken(path, kind);
      continue;
    }
    if (!EnterDirectory(path)) continue;
    const auto folder = boost::make_shared<EMLAssetFolder>(path, self, parent, 0);
    OperationResultCode result = folder->UpdateUnitCount();
    if (result != kOperationSucceeded) return result;
    NoteUnreadableFiles(*folder);
    result = ScanFolderTree(path, folder, presenter, cancelable);
    if (result != kOperationSucceeded) return result;
    if (includeEmptyFolders_ || folder->GetUnitCount() != 0 || folder->GetSubFolderCount() != 0) {
      parent->AddSubFolder(folder);
    }
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
