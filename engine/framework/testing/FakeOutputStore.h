// Test support: an output store shaped like an output file. Its folders find an existing child by
// name (ASCII case ignored) or create one with the given type and UID; the test decides through
// `creationAnswer` which creations the output refuses. Its default folders are the root's children
// "Inbox", "Contacts", "Calendar", "Task", "Note" and "Journal" for asset types 2 to 7, made on
// request; every other asset type has none.
//
// Imports are recorded (`imports`, with BeginImport and EndImport in `events`) and answered by
// `importAnswer`, written when it is not set. Made with a file path and a size limit, the store is
// file-backed as an output file is: Open creates the file (and fails where it cannot), every
// written item appends `bytesPerItem` bytes to it, and a written item that brings the file to the
// limit is answered kImportWrittenSizeLimitReached.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAsset.h"

class FakeOutputStore;

class FakeOutputFolder : public ZentrelMIMEEngineCommon::AssetFolderBase {
 public:
  FakeOutputFolder(const std::wstring& name, const boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetStore>& store,
                   const boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& parent,
                   ZentrelMIMEEngineCommon::AssetFolderType type)
      : AssetFolderBase(name, "", store, parent, 0) {
    if (!parent.expired()) SetFolderType(type);
  }

  // Makes a child of this folder directly, as the output does for its own folders.
  boost::shared_ptr<FakeOutputFolder> MakeChild(const std::wstring& name, ZentrelMIMEEngineCommon::AssetFolderType type,
                                                const std::string& uid) {
    const auto child = boost::make_shared<FakeOutputFolder>(name, GetAssetStore(), shared_from_this(), type);
    if (!uid.empty()) child->SetUID(uid);
    AddSubFolder(child);
    return child;
  }

  inline ZentrelMIMEEngineCommon::OperationResultCode CreateSubFolder(
      const std::wstring& name, ZentrelMIMEEngineCommon::AssetFolderType folderType, const std::string& uid,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
      boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable>& out) override;

  inline bool BeginImport(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& source,
                          const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  inline void EndImport(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& source,
                        const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  inline ZentrelMIMEEngineCommon::AssetOperationResult ImportAsset(
      const boost::shared_ptr<ZentrelMIMEEngineCommon::IAsset>& asset,
      const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::string& itemUID) override;
  // Counted in the store's `childListings`.
  inline std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable>> GetSubFoldersMutable() override;
  // Counted in the store's `nameLookups`.
  inline boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable> GetSubFolderMutable(
      const std::wstring& name) override;
};

class FakeOutputStore : public ZentrelMIMEEngineCommon::AssetStoreBase {
 public:
  using OperationResultCode = ZentrelMIMEEngineCommon::OperationResultCode;
  using AssetFolderType = ZentrelMIMEEngineCommon::AssetFolderType;
  // Answers kOperationSucceeded to let a creation below `parent` happen, or the code to refuse it.
  using CreationAnswer = std::function<OperationResultCode(const FakeOutputFolder& parent, const std::wstring& name,
                                                           AssetFolderType type)>;

  // Answers an import into `folder`; its code 0 means the item is written.
  using ImportAnswer = std::function<ZentrelMIMEEngineCommon::AssetOperationResult(
      FakeOutputFolder& folder, ZentrelMIMEEngineCommon::IAsset& asset)>;

  // One written item: the output folder's full path and the item's name.
  struct Import {
    std::wstring folderPath;
    std::wstring itemName;
  };

  FakeOutputStore() : AssetStoreBase("/fake/output.pst", L"Fake Output", ZentrelMIMEEngineCommon::kStorePSTFile, "") {}

  // A file-backed store, made the way an output store class is made: the file's path, the display
  // name, a text encoding (not used), the size limit in bytes (0: none) and the state database.
  template <class Encoding>
  FakeOutputStore(const std::string& path, const std::wstring& displayName, const Encoding&, uint64_t maxBytes,
                  const std::string& stateDbPath)
      : AssetStoreBase(path, displayName, ZentrelMIMEEngineCommon::kStorePSTFile, stateDbPath),
        fileBacked_(true),
        maxBytes_(maxBytes) {}

  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool, int32_t reservedFlag,
                           const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2) override {
    if (fileBacked_ && !std::ofstream(GetSourcePath(), std::ios::binary | std::ios::app)) {
      return ZentrelMIMEEngineCommon::kOperationFailed;
    }
    return OpenSourceStore(options, presenter, cancelable, logger, false, reservedFlag, handle1, handle2);
  }
  OperationResultCode Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                            const boost::shared_ptr<void>& handle) override {
    ++closeCalls;
    return AssetStoreBase::Close(presenter, handle);
  }

  // A limit is set and the file on disk has reached it.
  bool IsFull() const {
    if (!fileBacked_ || maxBytes_ == 0) return false;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(GetSourcePath(), error);
    return !error && size >= maxBytes_;
  }

  // A limit is set, an item was written, and one of `itemBytes` would take the file past the limit.
  bool WouldOverflow(uint64_t itemBytes) const {
    if (!fileBacked_ || maxBytes_ == 0 || imports.empty()) return false;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(GetSourcePath(), error);
    return !error && size + itemBytes > maxBytes_;
  }

  ZentrelMIMEEngineCommon::AssetOperationResult ImportInto(FakeOutputFolder& folder,
                                                           ZentrelMIMEEngineCommon::IAsset& asset) {
    ZentrelMIMEEngineCommon::AssetOperationResult result{ZentrelMIMEEngineCommon::kImportWritten, "", ""};
    if (importAnswer) result = importAnswer(folder, asset);
    if (result.code != ZentrelMIMEEngineCommon::kImportWritten) return result;
    imports.push_back({folder.GetFullPath(), asset.GetName()});
    if (fileBacked_) {
      std::ofstream(GetSourcePath(), std::ios::binary | std::ios::app) << std::string(bytesPerItem, 'x');
      if (IsFull()) result.code = ZentrelMIMEEngineCommon::kImportWrittenSizeLimitReached;
    }
    return result;
  }
  bool SupportsFolderType(int32_t) const override { return true; }

  OperationResultCode PrepareFolders(const std::set<std::string>&,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    SetRootFolder(boost::make_shared<FakeOutputFolder>(L"", shared_from_this(),
                                                       boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetFolder>(),
                                                       ZentrelMIMEEngineCommon::kFolderStoreRoot));
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }

  OperationResultCode GetDefaultFolderMutable(
      ZentrelMIMEEngineCommon::AssetType assetType, bool create, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
      const boost::shared_ptr<ZentrelCommon::ILogger>&,
      boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable>& out) override {
    static const struct {
      const wchar_t* name;
      AssetFolderType type;
    } kDefaults[] = {{L"Inbox", ZentrelMIMEEngineCommon::kFolderMail},
                     {L"Contacts", ZentrelMIMEEngineCommon::kFolderContacts},
                     {L"Calendar", ZentrelMIMEEngineCommon::kFolderCalendar},
                     {L"Task", ZentrelMIMEEngineCommon::kFolderTasks},
                     {L"Note", ZentrelMIMEEngineCommon::kFolderNotes},
                     {L"Journal", ZentrelMIMEEngineCommon::kFolderJournal}};
    const auto root = Root();
    const int index = static_cast<int>(assetType) - ZentrelMIMEEngineCommon::kAssetEmail;
    if (!root || index < 0 || index >= 6) return ZentrelMIMEEngineCommon::kOperationFailed;
    auto folder = root->GetSubFolderMutable(kDefaults[index].name);
    if (!folder && create) folder = root->MakeChild(kDefaults[index].name, kDefaults[index].type, "");
    if (!folder) return ZentrelMIMEEngineCommon::kOperationFailed;
    out = folder;
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }

  boost::shared_ptr<FakeOutputFolder> Root() {
    return boost::dynamic_pointer_cast<FakeOutputFolder>(GetRootFolderMutable());
  }

  CreationAnswer creationAnswer;
  // Creations asked of the output's folders, including those that found an existing child.
  int creationRequests = 0;
  ImportAnswer importAnswer;
  std::vector<Import> imports;
  // "begin <path>" and "end <path>" for every BeginImport and EndImport on the store's folders.
  std::vector<std::wstring> events;
  size_t bytesPerItem = 100;
  int closeCalls = 0;
  // The lists of children asked of the output's folders (a walk of the tree asks one of each).
  int childListings = 0;
  // The children looked up by name in the output's folders.
  int nameLookups = 0;

 private:
  bool fileBacked_ = false;
  uint64_t maxBytes_ = 0;
};

inline std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable>>
FakeOutputFolder::GetSubFoldersMutable() {
  if (const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(GetAssetStore())) ++store->childListings;
  return AssetFolderBase::GetSubFoldersMutable();
}

inline bool FakeOutputFolder::BeginImport(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>&,
                                          const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                          const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(GetAssetStore())) {
    store->events.push_back(L"begin " + GetFullPath());
  }
  return true;
}

inline void FakeOutputFolder::EndImport(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& source,
                                        const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(GetAssetStore())) {
    store->events.push_back(L"end " + GetFullPath());
  }
  AssetFolderBase::EndImport(source, presenter, cancelable, logger);
}

inline ZentrelMIMEEngineCommon::AssetOperationResult FakeOutputFolder::ImportAsset(
    const boost::shared_ptr<ZentrelMIMEEngineCommon::IAsset>& asset,
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
    const boost::shared_ptr<ZentrelCommon::ILogger>&, const std::string&) {
  const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(GetAssetStore());
  if (!store || !asset) return {ZentrelMIMEEngineCommon::kImportFailed, "", ""};
  return store->ImportInto(*this, *asset);
}

inline boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable> FakeOutputFolder::GetSubFolderMutable(
    const std::wstring& name) {
  if (const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(GetAssetStore())) ++store->nameLookups;
  return AssetFolderBase::GetSubFolderMutable(name);
}

inline ZentrelMIMEEngineCommon::OperationResultCode FakeOutputFolder::CreateSubFolder(
    const std::wstring& name, ZentrelMIMEEngineCommon::AssetFolderType folderType, const std::string& uid,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
    boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable>& out) {
  const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(GetAssetStore());
  if (store) ++store->creationRequests;
  if (const auto existing = GetSubFolderMutable(name)) {
    out = existing;
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }
  if (store && store->creationAnswer) {
    const ZentrelMIMEEngineCommon::OperationResultCode answer = store->creationAnswer(*this, name, folderType);
    if (answer != ZentrelMIMEEngineCommon::kOperationSucceeded) return answer;
  }
  out = MakeChild(name, folderType, uid);
  return AssetFolderBase::CreateSubFolder(name, folderType, uid, cancelable, logger, out);
}
