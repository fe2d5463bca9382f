// Test support: an output store shaped like an output file. Its folders find an existing child by
// name (ASCII case ignored) or create one with the given type and UID; the test decides through
// `creationAnswer` which creations the output refuses. Its default folders are the root's children
// "Inbox", "Contacts", "Calendar", "Task", "Note" and "Journal" for asset types 2 to 7, made on
// request; every other asset type has none.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <functional>
#include <string>

#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/AssetStoreBase.h"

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
};

class FakeOutputStore : public ZentrelMIMEEngineCommon::AssetStoreBase {
 public:
  using OperationResultCode = ZentrelMIMEEngineCommon::OperationResultCode;
  using AssetFolderType = ZentrelMIMEEngineCommon::AssetFolderType;
  // Answers kOperationSucceeded to let a creation below `parent` happen, or the code to refuse it.
  using CreationAnswer = std::function<OperationResultCode(const FakeOutputFolder& parent, const std::wstring& name,
                                                           AssetFolderType type)>;

  FakeOutputStore() : AssetStoreBase("/fake/output.pst", L"Fake Output", ZentrelMIMEEngineCommon::kStorePSTFile, "") {}

  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool, int32_t reservedFlag,
                           const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2) override {
    return OpenSourceStore(options, presenter, cancelable, logger, false, reservedFlag, handle1, handle2);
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
};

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
