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
      } else if (!ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(fileName), ".eml")) {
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
  BeginWalk(source);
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
  EnterDirectory(source);
  return ScanFolderTree(source, sourceFolder, presenter, cancelable);
}

OperationResultCode EMLAssetStore::ScanFolderTree(const std::string& directory,
                                                  const boost::shared_ptr<EMLAssetFolder>& parent,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  // The folders entered and not yet done, each with the names of its sub-directories and the next
  // of them to enter: the walk keeps its place here, not on the call stack, whatever the depth.
  struct Entered {
    std::string path;
    boost::shared_ptr<EMLAssetFolder> folder;
    std::vector<std::string> children;
    size_t next = 0;
  };
  WalkListings listings;
  std::vector<Entered> entered;
  // Reads the listing of the folder at `path`; a folder that cannot be listed stays in the tree,
  // empty, and the user hears of it; so does one whose listing fails half-way, with what was
  // listed.
  const auto enter = [&](const std::string& path, ZTFileSystem::FolderListing& listing,
                         const boost::shared_ptr<EMLAssetFolder>& folder) {
    if (presenter) presenter->PostMessage(ZentrelStringUtilities::UTF8ToWString(path));
    Entered at{path, folder, {}, 0};
    for (ZTFileSystem::FolderListing::Entry entry; listing.Next(entry);) {
      const std::string entryPath = path + "/" + entry.name;
      if (!MayFollow(listing, path, entry)) continue;
      const EntryKind kind = ListedEntryKind(path, entry);
      if (kind == EntryKind::kDirectory) {
        at.children.push_back(entry.name);
      } else {
        NoteFileNotTaken(entryPath, kind);
      }
    }
    if (listing.Error() != 0) NoteUnreadable(path, ZTFileSystem::PathErrorText(listing.Error()), true);
    entered.push_back(std::move(at));
  };
  enter(directory, listings.List(directory, ParentPathOf(directory), FileNameOf(directory)), parent);
  while (!entered.empty()) {
    if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
    Entered& top = entered.back();
    if (top.next == top.children.size()) {
      // Done: a folder joins its parent once its own sub-tree is complete.
      const boost::shared_ptr<EMLAssetFolder> folder = std::move(top.folder);
      entered.pop_back();
      if (!entered.empty() &&
          (includeEmptyFolders_ || folder->GetUnitCount() != 0 || folder->GetSubFolderCount() != 0)) {
        entered.back().folder->AddSubFolder(folder);
      }
      continue;
    }
    const std::string name = top.children[top.next++];
    const std::string path = top.path + "/" + name;
    const boost::shared_ptr<EMLAssetFolder> parentFolder = top.folder;
    // Opened relative to the folder listed before, counted and checked through its own open
    // descriptor: a chain of folders costs the same at every depth.
    ZTFileSystem::FolderListing& listing = listings.List(path, top.path, name);
    if (!EnterListedDirectory(listing, path)) continue;
    const auto folder = boost::make_shared<EMLAssetFolder>(path, self, parentFolder, 0);
    const OperationResultCode result = folder->UpdateUnitCountIn(listing.Descriptor());
    if (result != kOperationSucceeded) return result;
    NoteUnreadableFiles(*folder);
    enter(path, listing, folder);
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
