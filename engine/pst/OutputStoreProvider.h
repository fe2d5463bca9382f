// The output-store provider of an export: creates the output files on first need, mirrors each
// source folder's path inside them (or sends the merged item types to the file's default folders),
// begins the next numbered file once the current one has reached the size limit, and closes every
// file at the end. Used from the export thread only; takes no lock and writes no log line.
//
// `StoreClass` is an output store (an IAssetStoreMutable) made with (file path, display name, text
// encoding, size limit in bytes, state-database path) and answering IsFull() when a limit is set
// and its file on disk has reached it; `FolderClass` is its folder class.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTPath.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetStore.h"
#include "engine/framework/IOutputStoreProvider.h"

namespace ZentrelMIMEEngineCommon {

template <class StoreClass, class FolderClass>
class OutputStoreProviderTemplateFileDBBased : public IOutputStoreProvider {
 public:
  // Nothing is created on disk here. `maxFileBytes` 0 means no limit. With `topFolderPerSourceStore`
  // each source store's folders are mirrored under a folder of the store's name; with
  // `filePerSourceStore` each source store gets its own files in a sub-folder of its name.
  // `openExtra1` and `openExtra2` are handed to every output store's Open.
  OutputStoreProviderTemplateFileDBBased(std::string outputFolderPath, std::vector<AssetType> mergedAssetTypes,
                                         uint64_t maxFileBytes, std::wstring baseFileName, std::wstring fileExtension,
                                         bool topFolderPerSourceStore, bool filePerSourceStore,
                                         boost::shared_ptr<void> openExtra1, boost::shared_ptr<void> openExtra2)
      : outputFolderPath_(std::move(outputFolderPath)),
        mergedAssetTypes_(std::move(mergedAssetTypes)),
        maxFileBytes_(maxFileBytes),
        baseFileName_(std::move(baseFileName)),
        fileExtension_(std::move(fileExtension)),
        topFolderPerSourceStore_(topFolderPerSourceStore),
        filePerSourceStore_(filePerSourceStore),
        openExtra1_(std::move(openExtra1)),
        openExtra2_(std::move(openExtra2)) {
    // The output folder, when it is there now (made just before, for an export), is held: the files
    // are made in it, whatever its path names later, and it is not made again at its path.
    if constexpr (kMakesNewFileIn) {
      const int fd = ZTFileSystem::OpenPath(outputFolderPath_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) heldFolder_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
    }
  }

  OutputStoreProviderTemplateFileDBBased(const OutputStoreProviderTemplateFileDBBased&) = delete;
  OutputStoreProviderTemplateFileDBBased& operator=(const OutputStoreProviderTemplateFileDBBased&) = delete;

  // REQUIRES: `sourceFolder` has a live store. An empty `asset` asks for the source folder's own
  // place (a folder kept without items), never a default folder. Exceptions of the stores and
  // folders (a file-system error while a size is read) pass through.
  OperationResultCode GetOutputFolder(const boost::shared_ptr<IAssetFolder>& sourceFolder,
                                      const boost::shared_ptr<IAsset>& asset, bool mergeAll,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& outputFolder) override {
    const boost::shared_ptr<IAssetStore> source = sourceFolder->GetAssetStore();
    if (!source) return kOperationFailed;
    bool mapped = topFolderBySourceStore_.count(source) != 0;
    const std::wstring stem = FileStem(filePerSourceStore_ ? source->GetDisplayName() : baseFileName_);

    // The current file: the one holding the store's top folder; for a store not yet mapped, with
    // one chain of files for all stores, the newest file not found full (so a file whose top
    // folder could not be made is used again rather than followed by another).
    boost::shared_ptr<StoreClass> current;
    if (mapped) {
      current = boost::dynamic_pointer_cast<StoreClass>(topFolderBySourceStore_[source]->GetAssetStore());
      if (!current) return kOperationFailed;
    } else if (!filePerSourceStore_ && !activeOutputStores_.empty()) {
      current = activeOutputStores_.back();
    }

    if (!current) {
      std::string folder = outputFolderPath_;
      if (filePerSourceStore_)
        folder = ZTFileSystem::MakeUniqueFilePath(outputFolderPath_, source->GetDisplayName(), L"");
      // A folder that cannot be made cannot take the file either. The folder held is not made again.
      if ((filePerSourceStore_ || !heldFolder_) &&
          !ZTFileSystem::CreateFolderTree(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), folder))) {
        return kOperationFailed;
      }
      const OperationResultCode opened = OpenNewStore(folder, stem, source, cancelable, logger, current);
      if (opened != kOperationSucceeded) return opened;
    } else if (current->IsFull() || (asset && current->WouldOverflow(asset->GetSize()))) {
      const OperationResultCode opened = RollOver(current, stem, source, cancelable, logger);
      if (opened != kOperationSucceeded) return opened;
      current = activeOutputStores_.back();
      mapped = false;
    } else if (!mapped) {
      // A file that holds the copy of another store already takes this one's too.
      if constexpr (requires { current->ExpectCopyOf(source); }) current->ExpectCopyOf(source);
    }

    // The file written before is left for another: it saves what it owes now rather than when it
    // is closed, so that a cut loses no more of it than of the file in use.
    if (writing_ && writing_ != current) {
      if constexpr (requires { writing_->Leave(); }) writing_->Leave();
    }
    writing_ = current;

    if (!mapped) {
      const boost::shared_ptr<IAssetFolderMutable> root = current->GetRootFolderMutable();
      if (!root) return kOperationFailed;
      if (topFolderPerSourceStore_) {
        const auto known = topFolderNameBySourceStore_.find(source);
        const std::wstring name = known != topFolderNameBySourceStore_.end()
                                      ? known->second
                                      : root->MakeUniqueSubFolderName(source->GetDisplayName());
        // The top folder takes no UID of the source: the source folder mirrored below it carries
        // its own, and a store refuses a UID twice.
        boost::shared_ptr<IAssetFolderMutable> top;
        const OperationResultCode created = root->CreateSubFolder(name, kFolderPlain, "", cancelable, logger, top);
        const boost::shared_ptr<FolderClass> typedTop = boost::dynamic_pointer_cast<FolderClass>(top);
        if (created != kOperationSucceeded) return created;
        if (!typedTop) return kOperationFailed;
        topFolderBySourceStore_[source] = typedTop;
        topFolderNameBySourceStore_[source] = name;
      } else {
        const boost::shared_ptr<FolderClass> typedRoot = boost::dynamic_pointer_cast<FolderClass>(root);
        if (!typedRoot) return kOperationFailed;
        topFolderBySourceStore_[source] = typedRoot;
      }
    }

    if (asset) {
      const AssetType type = asset->GetAssetType();
      if (mergeAll || std::find(mergedAssetTypes_.begin(), mergedAssetTypes_.end(), type) != mergedAssetTypes_.end()) {
        return current->GetDefaultFolderMutable(type, true, cancelable, logger, outputFolder);
      }
    }
    const boost::shared_ptr<IAssetFolderMutable> top = topFolderBySourceStore_[source];
    const boost::shared_ptr<IAssetStoreMutable> topStore = top->GetAssetStoreMutable();
    if (!topStore) return kOperationFailed;
    if (boost::shared_ptr<IAssetFolderMutable> known = MappedBefore(sourceFolder, top)) {
      outputFolder = std::move(known);
      return kOperationSucceeded;
    }
    // A folder whose parent was mapped before (an export goes from the top down) is mapped one
    // level below the parent's output folder: a tree n deep then costs n levels, not n * n / 2.
    const boost::shared_ptr<AssetStoreBase> topBase = boost::dynamic_pointer_cast<AssetStoreBase>(topStore);
    const boost::shared_ptr<IAssetFolder> sourceParent = sourceFolder->GetParentFolder();
    const boost::shared_ptr<IAssetFolderMutable> parentMapped =
        topBase && sourceParent && sourceFolder->GetFolderType() != kFolderStoreRoot ? MappedBefore(sourceParent, top)
                                                                                     : nullptr;
    boost::shared_ptr<IAssetFolderMutable> walked = top;  // the mapping moves it along: a copy
    const OperationResultCode code =
        parentMapped
            ? topBase->MapAssetFolderLevel(sourceFolder, parentMapped, true, "", cancelable, logger, outputFolder)
            : topStore->MapAssetFolderRelative(sourceFolder, walked, true, "", cancelable, logger, outputFolder);
    if (code == kOperationSucceeded && outputFolder) {
      mappedFolders_[sourceFolder.get()] = MappedFolder{sourceFolder, top, outputFolder};
    }
    return code;
  }

  std::vector<boost::shared_ptr<IAssetStore>> GetOutputStores() override {
    return std::vector<boost::shared_ptr<IAssetStore>>(allOutputStores_.begin(), allOutputStores_.end());
  }

  // Closes every file made, the full ones of earlier rollovers included, each once and in creation
  // order, and forgets them: a later request begins a new file.
  OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<void>& handle) override {
    topFolderBySourceStore_.clear();
    topFolderNameBySourceStore_.clear();
    mappedFolders_.clear();
    writing_.reset();
    // Taken out first, so that a store whose Close throws is not closed a second time by a later call.
    std::vector<boost::shared_ptr<StoreClass>> stores;
    stores.swap(allOutputStores_);
    activeOutputStores_.clear();
    for (const boost::shared_ptr<StoreClass>& store : stores) store->Close(presenter, handle);
    return kOperationSucceeded;
  }

 private:
  // The file-name stem: everything before the first "." (a stem that would be empty stays whole).
  static std::wstring FileStem(const std::wstring& name) {
    const size_t dot = name.find(L'.');
    return dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
  }

  // Makes and opens the next file `stem`.extension in `folder`, for a copy of `source`; records it
  // as the current file. A store class that can (MakeNewFileIn) makes a new file, in the folder
  // held when `folder` is the output folder; a name that another program takes between its choice
  // and the making is left to it, and the next free one chosen.
  OperationResultCode OpenNewStore(const std::string& folder, const std::wstring& stem,
                                   const boost::shared_ptr<IAssetStore>& source,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   boost::shared_ptr<StoreClass>& store) {
    boost::shared_ptr<StoreClass> made;
    for (int tries = 1;; ++tries) {
      const std::string path = ZTFileSystem::MakeUniqueFilePath(folder, stem, fileExtension_);
      const std::wstring displayName =
          ZentrelStringUtilities::UTF8ToWString(std::filesystem::path(path).filename().string());
      made = boost::make_shared<StoreClass>(path, displayName, nullptr, maxFileBytes_,
                                            std::string(kInMemoryStateDatabase));
      if constexpr (kMakesNewFileIn) made->MakeNewFileIn(folder == outputFolderPath_ ? heldFolder_ : nullptr);
      // An export's folders that end one after another closely share a commit (a store class
      // without the choice commits as it does).
      if constexpr (requires { made->GroupSaves(); }) made->GroupSaves();
      // What the source holds may bound the room the new file keeps at its end.
      if constexpr (requires { made->ExpectCopyOf(source); }) made->ExpectCopyOf(source);
      try {
        const OperationResultCode opened = made->Open({}, {}, cancelable, logger, true, 0, openExtra1_, openExtra2_);
        if (opened != kOperationSucceeded) return opened;
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists || tries == kNameTries) throw;
      }
    }
    activeOutputStores_.push_back(made);
    allOutputStores_.push_back(made);
    store = made;
    return kOperationSucceeded;
  }

  // The current file is full: its source stores are unmapped, it leaves the active list (staying
  // open until CloseOutputStores) and the next file is begun beside it, for a copy of `source`.
  OperationResultCode RollOver(const boost::shared_ptr<StoreClass>& full, const std::wstring& stem,
                               const boost::shared_ptr<IAssetStore>& source,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
    for (auto it = topFolderBySourceStore_.begin(); it != topFolderBySourceStore_.end();) {
      if (it->second->GetAssetStore() == full) {
        it = topFolderBySourceStore_.erase(it);
      } else {
        ++it;
      }
    }
    // Every mapping into the full file is done with: the folders it made stay in that file.
    mappedFolders_.clear();
    activeOutputStores_.erase(std::remove(activeOutputStores_.begin(), activeOutputStores_.end(), full),
                              activeOutputStores_.end());
    const std::string folder = std::filesystem::path(full->GetSourcePath()).parent_path().string();
    boost::shared_ptr<StoreClass> next;
    return OpenNewStore(folder, stem, source, cancelable, logger, next);
  }

  // The output folder an earlier GetOutputFolder mapped `sourceFolder` to below `top`; empty when
  // there is none, or the source folder, the top or the output folder has gone since.
  boost::shared_ptr<IAssetFolderMutable> MappedBefore(const boost::shared_ptr<IAssetFolder>& sourceFolder,
                                                      const boost::shared_ptr<IAssetFolderMutable>& top) const {
    const auto found = mappedFolders_.find(sourceFolder.get());
    if (found == mappedFolders_.end() || found->second.source.lock() != sourceFolder ||
        found->second.top.lock() != top) {
      return nullptr;
    }
    return found->second.output.lock();
  }

  // A source folder's place in the output, kept until the file it is in rolls over or is closed: the
  // output folders are made by this provider alone, and none is renamed, moved or taken out
  // meanwhile.
  struct MappedFolder {
    boost::weak_ptr<IAssetFolder> source;
    boost::weak_ptr<IAssetFolderMutable> top;
    boost::weak_ptr<IAssetFolderMutable> output;
  };

  // Whether the store class makes its file anew, in a folder held open (MakeNewFileIn).
  static constexpr bool kMakesNewFileIn = requires(boost::shared_ptr<StoreClass> store) {
    store->MakeNewFileIn(nullptr);
  };
  // The names a new file is given at most, each taken by another program before the file took it,
  // before its making fails.
  static constexpr int kNameTries = 8;

  const std::string outputFolderPath_;
  // The output folder as it was when the provider was made; empty when it was not there then.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> heldFolder_;
  const std::vector<AssetType> mergedAssetTypes_;
  // By the source folder's address (checked against `source` on use).
  std::unordered_map<const IAssetFolder*, MappedFolder> mappedFolders_;
  // Keyed by the source store's identity; the shared pointers keep the source stores alive until
  // the maps are cleared.
  std::map<boost::shared_ptr<IAssetStore>, boost::shared_ptr<FolderClass>> topFolderBySourceStore_;
  // Survives rollovers, so that a store's top folder keeps its name in every file.
  std::map<boost::shared_ptr<IAssetStore>, std::wstring> topFolderNameBySourceStore_;
  // The file of the output folder handed out last.
  boost::shared_ptr<StoreClass> writing_;
  const uint64_t maxFileBytes_;
  const std::wstring baseFileName_;
  const std::wstring fileExtension_;
  const bool topFolderPerSourceStore_;
  const bool filePerSourceStore_;
  // Files made and not yet found full, in creation order.
  std::vector<boost::shared_ptr<StoreClass>> activeOutputStores_;
  // Every file made and opened, in creation order; this list keeps them alive.
  std::vector<boost::shared_ptr<StoreClass>> allOutputStores_;
  const boost::shared_ptr<void> openExtra1_;
  const boost::shared_ptr<void> openExtra2_;
};

}  // namespace ZentrelMIMEEngineCommon
