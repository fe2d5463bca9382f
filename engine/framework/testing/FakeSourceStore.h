// Test support: a source store whose folder tree and items the test describes. Open follows the
// sequence of every source store; PrepareFolders builds one folder per described path (with plain
// folders for missing intermediate levels) and hands each its items, which the folder's iterator
// yields as new query results of one unit each.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <functional>
#include <string>
#include <vector>

#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"

// An item that is only a name.
class FakeAsset : public ZentrelMIMEEngineCommon::IAsset {
 public:
  explicit FakeAsset(std::wstring name, ZentrelMIMEEngineCommon::AssetFlags flags = 0)
      : IAsset(flags), name_(std::move(name)) {}

  std::wstring GetName() override { return name_; }
  std::wstring GetDescription() override { return L"Fake item " + name_; }
  ZentrelMIMEEngineCommon::AssetType GetAssetType() const override { return ZentrelMIMEEngineCommon::kAssetEmail; }
  uint64_t GetSize() override { return name_.size(); }
  ZentrelMIMEEngineCommon::OperationResultCode ConvertToXML(std::ostream&,
                                                            const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                            const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ZentrelMIMEEngineCommon::kOperationFailed;
  }

 private:
  std::wstring name_;
};

// Walks a fixed list of items; item i has the UID "<folder UID>#<i>". An item whose name begins
// with "incomplete " is made as a message its client had not downloaded whole, one whose name
// begins with "associated " as an associated item of its folder.
class FakeSourceIterator : public ZentrelMIMEEngineCommon::IAssetIterator {
 public:
  FakeSourceIterator(std::string folderUID, std::vector<std::wstring> items, int64_t unitCount)
      : folderUID_(std::move(folderUID)), items_(std::move(items)), unitCount_(unitCount) {}

  ZentrelMIMEEngineCommon::OperationResultCode Begin() override {
    position_ = 0;
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }
  ZentrelMIMEEngineCommon::OperationResultCode QueryReservedStatus() override {
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }
  boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetQueryResult> GetCurrent() override {
    if (!HasCurrent()) return {};
    return boost::make_shared<ZentrelMIMEEngineCommon::NewAssetQueryResult>(
        boost::make_shared<FakeAsset>(items_[position_], items_[position_].starts_with(L"incomplete ")
                                                             ? ZentrelMIMEEngineCommon::kAssetFlagIncomplete
                                                         : items_[position_].starts_with(L"associated ")
                                                             ? ZentrelMIMEEngineCommon::kAssetFlagAssociated
                                                             : 0),
        1, CurrentUID(), ZentrelMIMEEngineCommon::kOperationSucceeded);
  }
  void Increment() override {
    if (HasCurrent()) ++position_;
  }
  bool HasCurrent() override { return position_ < items_.size(); }
  ZentrelMIMEEngineCommon::OperationResultCode GetUnitCount(uint64_t& count) override {
    count = static_cast<uint64_t>(unitCount_);
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }
  ZentrelMIMEEngineCommon::AssetInfo GetCurrentAssetInfo() override {
    if (!HasCurrent()) return ZentrelMIMEEngineCommon::AssetInfo::NoItem();
    return ZentrelMIMEEngineCommon::AssetInfo(CurrentUID(), "", folderUID_, ZentrelMIMEEngineCommon::kAssetEmail,
                                              ZentrelMIMEEngineCommon::AssetInfo::kReservedValue);
  }

 private:
  std::string CurrentUID() const { return folderUID_ + "#" + std::to_string(position_); }

  std::string folderUID_;
  std::vector<std::wstring> items_;
  int64_t unitCount_;
  size_t position_ = 0;
};

class FakeSourceFolder : public ZentrelMIMEEngineCommon::AssetFolderBase {
 public:
  FakeSourceFolder(const std::wstring& name, const boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetStore>& store,
                   const boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& parent)
      : AssetFolderBase(name, "", store, parent, 0) {}

  void SetType(ZentrelMIMEEngineCommon::AssetFolderType type) { SetFolderType(type); }
  void SetItems(std::vector<std::wstring> items) { items_ = std::move(items); }

  // When set, makes the folder's iterators in place of the walk over its items.
  std::function<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetIterator>()> makeIterator;
  // The presenter and logger the latest iterator was given, for makeIterator to hand on.
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> iteratorPresenter;
  boost::shared_ptr<ZentrelCommon::ILogger> iteratorLogger;
  // What MayBeginAhead answers.
  bool mayBeginAhead = false;

  bool MayBeginAhead() const override { return mayBeginAhead; }

  ZentrelMIMEEngineCommon::OperationResultCode UpdateUnitCount() override {
    SetUnitCount(static_cast<int64_t>(items_.size()));
    return ZentrelMIMEEngineCommon::kOperationSucceeded;
  }
  boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetIterator> GetAssetIterator(
      ZentrelMIMEEngineCommon::AssetIteratorType iteratorType,
      const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>&,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override {
    if (iteratorType != ZentrelMIMEEngineCommon::kIterateAll) return {};
    iteratorPresenter = presenter;
    iteratorLogger = logger;
    if (makeIterator) return makeIterator();
    return boost::make_shared<FakeSourceIterator>(GetUID(), items_, GetUnitCount());
  }

 private:
  std::vector<std::wstring> items_;
};

// One folder of a fake source: its path of names below the root, its type and its items.
struct FakeFolderEntry {
  std::vector<std::wstring> path;
  ZentrelMIMEEngineCommon::AssetFolderType type = ZentrelMIMEEngineCommon::kFolderMail;
  std::vector<std::wstring> items;
};

class FakeSourceStore : public ZentrelMIMEEngineCommon::AssetStoreBase {
 public:
  using OperationResultCode = ZentrelMIMEEngineCommon::OperationResultCode;

  explicit FakeSourceStore(std::vector<FakeFolderEntry> folders, const std::string& sourcePath = "/fake/source",
                           const std::string& stateDbPath = "",
                           ZentrelMIMEEngineCommon::AssetStoreType storeType = ZentrelMIMEEngineCommon::kStoreMBOXFiles,
                           const std::wstring& displayName = L"Fake Source")
      : AssetStoreBase(sourcePath, displayName, storeType, stateDbPath), folders_(std::move(folders)) {}

  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override {
    return OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  }
  bool SupportsFolderType(int32_t) const override { return false; }

  OperationResultCode PrepareFolders(const std::set<std::string>&,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    ++prepareCalls;
    const boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetStore> self = shared_from_this();
    const auto root =
        boost::make_shared<FakeSourceFolder>(L"", self, boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetFolder>());
    for (const FakeFolderEntry& entry : folders_) {
      boost::shared_ptr<FakeSourceFolder> folder = root;
      for (const std::wstring& name : entry.path) {
        auto child = boost::dynamic_pointer_cast<FakeSourceFolder>(folder->GetSubFolderMutable(name));
        if (!child) {
          child = boost::make_shared<FakeSourceFolder>(name, self, folder);
          folder->AddSubFolder(child);
        }
        folder = child;
      }
      folder->SetType(entry.type);
      folder->SetItems(entry.items);
      folder->UpdateUnitCount();
    }
    SetRootFolder(root);
    if (duringPrepare) duringPrepare(*this);
    return prepareResult;
  }

  // The folder at `path` below the root, or empty.
  boost::shared_ptr<FakeSourceFolder> Folder(const std::vector<std::wstring>& path) {
    return boost::dynamic_pointer_cast<FakeSourceFolder>(RetrieveFolderMutableByPath(path));
  }

  using AssetStoreBase::Preferences;
  using AssetStoreBase::StateLock;
  using AssetStoreBase::StopRequested;

  // Runs at the end of PrepareFolders, after the root is set.
  std::function<void(FakeSourceStore&)> duringPrepare;
  OperationResultCode prepareResult = ZentrelMIMEEngineCommon::kOperationSucceeded;
  int prepareCalls = 0;

 private:
  std::vector<FakeFolderEntry> folders_;
};
