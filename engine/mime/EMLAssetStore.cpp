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
  return ScanFolderTree(source, sourceFolder, presenter, cancelable);
}

// The walk's folders as EMLAssetFolder objects: each counts its files through its open descriptor
// and joins its parent once its own sub-tree is complete.
class EMLAssetStore::TreeWalk : public SourceWalk {
 public:
  TreeWalk(EMLAssetStore& store, const boost::shared_ptr<EMLAssetFolder>& top,
           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter)
      : SourceWalk(store), eml_(store), top_(top), presenter_(presenter) {}

  bool Entered(const std::string& path, std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int directory,
               int error) override {
    boost::shared_ptr<EMLAssetFolder> folder = top_;
    if (!levels_.empty()) {
      const boost::weak_ptr<IAssetStore> self = eml_.shared_from_this();
      folder = boost::make_shared<EMLAssetFolder>(path, self, levels_.back().folder, 0);
      // Counted from what the walk listed, through the folder's open descriptor: a chain of
      // folders costs the same at every depth. One that cannot be listed keeps the reason for its
      // export.
      if (directory >= 0) {
        if (folder->CountWalked(directory, entries, error, EnteredStatus()) != kOperationSucceeded) return false;
      } else {
        folder->NoteUnlistable(error);
      }
      eml_.NoteUnreadableFiles(*folder);
    }
    if (presenter_) presenter_->PostMessage(ZentrelStringUtilities::UTF8ToWString(path));
    Level at{folder, {}};
    for (const ZTFileSystem::FolderWalk::Entry& entry : entries) {
      const EntryKind kind = NoteListedEntry(path, entry);
      if (kind == EntryKind::kDirectory) {
        at.children.names.push_back(entry.name);
      } else {
        eml_.NoteFileNotTaken(path + "/" + entry.name, kind);
      }
    }
    // A folder that cannot be listed stays in the tree, empty, and the user hears of it; so does
    // one whose listing fails half-way, with what was listed.
    if (error != 0) eml_.NoteUnreadable(path, ZTFileSystem::PathErrorText(error), true);
    levels_.push_back(std::move(at));
    return true;
  }

  std::optional<std::string> NextSubfolder() override { return levels_.back().children.Next(); }

  void Left() override {
    // A folder joins its parent once its own sub-tree is complete.
    const boost::shared_ptr<EMLAssetFolder> folder = std::move(levels_.back().folder);
    levels_.pop_back();
    if (!levels_.empty() &&
        (eml_.includeEmptyFolders_ || folder->GetUnitCount() != 0 || folder->GetSubFolderCount() != 0)) {
      levels_.back().folder->AddSubFolder(folder);
    }
  }

 private:
  // A folder entered, with its sub-directories to enter.
  struct Level {
    boost::shared_ptr<EMLAssetFolder> folder;
    ZTFileSystem::FolderWalk::Subfolders children;
  };

  EMLAssetStore& eml_;
  const boost::shared_ptr<EMLAssetFolder> top_;
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter_;
  std::vector<Level> levels_;
};

OperationResultCode EMLAssetStore::ScanFolderTree(const std::string& directory,
                                                  const boost::shared_ptr<EMLAssetFolder>& parent,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  TreeWalk walk(*this, parent, presenter);
  return ResultOfWalk(Walk(directory, walk, cancelable), kOperationFailed);
}

}  // namespace ZentrelMIMEEngineCommon
