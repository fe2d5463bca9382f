// Test support: a store that is only an identity for folders to belong to. Every operation that
// would need a folder tree or a source answers empty or kOperationFailed; MatchFoldersByUID
// answers what the test sets.
#pragma once

#include "engine/framework/IAssetStore.h"

// Gives folders a store to point at while holding nothing itself: no root, no items and no open
// state. The overrides ignore their arguments and return constants, so calls may come in any order
// and repeat without changing a later answer. The one piece of state is the flag behind
// MatchFoldersByUID, which a test can switch between calls.
class FakeAssetStore : public ZentrelMIMEEngineCommon::IAssetStoreMutable {
 public:
  using OperationResultCode = ZentrelMIMEEngineCommon::OperationResultCode;
  using PresenterPtr = boost::shared_ptr<ZentrelCommon::IProgressPresenter>;
  using CancelablePtr = boost::shared_ptr<ZentrelCommon::ICancelable>;
  using LoggerPtr = boost::shared_ptr<ZentrelCommon::ILogger>;
  using FolderPtr = boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>;
  using MutableFolderPtr = boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolderMutable>;

  // Takes effect at the next MatchFoldersByUID call, since the flag is read afresh each time; a
  // test that never calls this gets false.
  void SetMatchFoldersByUID(bool match) { matchByUID_ = match; }

  uint64_t GetSenderTypeID() const override { return ZentrelMIMEEngineCommon::StoreSenderTypeID(); }
  std::wstring GetDisplayName() const override { return L"Fake"; }
  std::string GetSourcePath() const override { return "/fake"; }
  ZentrelMIMEEngineCommon::AssetStoreType GetStoreType() const override {
    return ZentrelMIMEEngineCommon::kStoreMBOXFiles;
  }
  // Fails before reading any option or reporting progress, which agrees with IsOpen answering
  // false both before and after the call.
  OperationResultCode Open(const std::set<std::string>&, const PresenterPtr&, const CancelablePtr&, const LoggerPtr&,
                           bool, int32_t, const boost::shared_ptr<void>&, const boost::shared_ptr<void>&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  bool IsOpen() const override { return false; }
  // Succeeds although Open never does: there is nothing to release, so teardown code can close the
  // store at any time, even twice.
  OperationResultCode Close(const PresenterPtr&, const boost::shared_ptr<void>&) override {
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }
  // The result is a null pointer, not an empty folder, so a caller has to test it before use.
  FolderPtr GetRootFolder() override { return {}; }
  // The output pointer is left untouched on failure: a caller that passes in a non-null folder
  // still holds it afterwards, so only the return code tells the outcome.
  OperationResultCode GetDefaultFolder(ZentrelMIMEEngineCommon::AssetType, const CancelablePtr&, const LoggerPtr&,
                                       FolderPtr&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  bool SupportsFolderType(int32_t) const override { return false; }
  FolderPtr RetrieveFolder(const std::string&) override { return {}; }
  FolderPtr RetrieveFolderByPath(const std::vector<std::wstring>&) override { return {}; }
  bool MatchFoldersByUID() const override { return matchByUID_; }
  OperationResultCode SetStoreLocations(
      const std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::ILocationBase>>&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  // Null rather than an iterator over zero items, so a loop has to check the pointer before asking
  // it for a current item.
  boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetIterator> GetAllAssetIterator() override { return {}; }

  MutableFolderPtr GetRootFolderMutable() override { return {}; }
  OperationResultCode GetDefaultFolderMutable(ZentrelMIMEEngineCommon::AssetType, bool, const CancelablePtr&,
                                              const LoggerPtr&, MutableFolderPtr&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  OperationResultCode MapAssetFolder(const FolderPtr&, bool, const CancelablePtr&, const LoggerPtr&,
                                     MutableFolderPtr&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  // Neither folder reference is written, so whatever the caller held in them before the call
  // survives the failure.
  OperationResultCode MapAssetFolderRelative(const FolderPtr&, MutableFolderPtr&, bool, const std::string&,
                                             const CancelablePtr&, const LoggerPtr&, MutableFolderPtr&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  MutableFolderPtr RetrieveFolderMutable(const std::string&) override { return {}; }
  OperationResultCode CreateFolder(const std::string&, const std::wstring&, ZentrelMIMEEngineCommon::AssetFolderType,
                                   const std::string&, const CancelablePtr&, const LoggerPtr&,
                                   MutableFolderPtr&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }
  MutableFolderPtr RetrieveFolderMutableByPath(const std::vector<std::wstring>&) override { return {}; }
  void IsCancelled() override {}
  OperationResultCode QueryReservedCode() override { return ZentrelMIMEEngineCommon::kOperationFailed; }
  // Zero for every asset type, in keeping with a store that has no root folder to count.
  int64_t GetTotalUnitCount(ZentrelMIMEEngineCommon::AssetType) override { return 0; }

 private:
  bool matchByUID_ = false;
};
