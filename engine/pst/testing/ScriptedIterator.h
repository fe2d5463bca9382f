// Test support: an asset iterator whose every step the test describes, and which reports its
// fetches and moves to a logger and a presenter as a source's iterator may.
#pragma once

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/testing/FakeSourceStore.h"

namespace ZentrelMIMEEngineCommon {

// One item of a scripted walk.
struct ScriptItem {
  std::wstring name;  // empty: the query result carries no asset
  AssetQueryKind kind = kQueryNew;
  int busyFetches = 0;  // the first fetches answer busy
  bool noResult = false;
  bool throwOnFetch = false;
  bool throwOnIncrement = false;
  bool throwOnHasCurrent = false;  // asking whether the walk is at it throws
  int64_t units = 1;               // of the folder's unit count, the sum of its items'
};

// A walk whose every step the test describes.
class ScriptedIterator : public IAssetIterator {
 public:
  explicit ScriptedIterator(std::vector<ScriptItem> items) : items_(std::move(items)) {}
  ~ScriptedIterator() override {
    if (onEnd) onEnd();
  }

  OperationResultCode Begin() override {
    ++beginCalls;
    if (reportBegin && logger) logger->Log(L"begun", false, true);
    if (reportBegin && presenter) presenter->PostMessage(L"begun");
    if (throwOnBegin) throwStep("begin broke");
    if (busyBegins > 0) {
      --busyBegins;
      return kOperationBusy;
    }
    return beginAnswer;
  }
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override {
    if (onFetch) onFetch(position_);
    ++fetchCount;
    fetches.push_back(position_);
    fetchThreads.push_back(std::this_thread::get_id());
    if (logger) logger->Log(L"fetched " + std::to_wstring(position_), false, true);
    ScriptItem& item = items_[position_];
    if (item.throwOnFetch) throwStep("fetch broke");
    return Load(item, position_);
  }
  // With `deferLoads`, the loads of items that answer neither busy nor nothing are deferred; they
  // note the thread they ran on in `loadThreads`, and hand back a log call "loaded <position>".
  DeferredLoad GetCurrentDeferred() override {
    const ScriptItem& item = items_[position_];
    if (!deferLoads || item.busyFetches > 0 || item.noResult) return {};
    if (onFetch) onFetch(position_);
    ++fetchCount;
    fetches.push_back(position_);
    fetchThreads.push_back(std::this_thread::get_id());
    if (logger) logger->Log(L"fetched " + std::to_wstring(position_), false, true);
    return [this, item, position = position_, logger = logger] {
      ++loadCount;
      {
        std::lock_guard<std::mutex> lock(loadMutex_);
        loadThreads.push_back(std::this_thread::get_id());
      }
      if (item.throwOnFetch) throwStep("fetch broke");
      ScriptItem copy = item;
      DeferredResult loaded{Load(copy, position), {}};
      if (logger) loaded.log = [logger, position] { logger->Log(L"loaded " + std::to_wstring(position), false, true); };
      if (onLoaded) onLoaded(position);
      return loaded;
    };
  }
  boost::shared_ptr<IAssetQueryResult> Load(ScriptItem& item, size_t position) {
    if (item.noResult) return {};
    if (item.busyFetches > 0) {
      --item.busyFetches;
      return boost::make_shared<NewAssetQueryResult>(nullptr, 1, "busy", kOperationBusy);
    }
    boost::shared_ptr<IAsset> asset;
    if (!item.name.empty() && item.kind < kQueryDeleted) {
      asset = makeAsset ? makeAsset(item.name) : boost::make_shared<FakeAsset>(item.name);
    }
    return boost::make_shared<AssetQueryResultBase>(asset, item.units, "uid-" + std::to_string(position),
                                                    asset ? kOperationSucceeded : kOperationFailed, item.kind);
  }
  void Increment() override {
    if (items_[position_].throwOnIncrement) throwStep("step broke");
    incrementThreads.push_back(std::this_thread::get_id());
    if (logger) logger->Log(L"moved past " + std::to_wstring(position_), false, true);
    if (presenter) presenter->PostMessage(L"moved past " + std::to_wstring(position_));
    ++position_;
  }
  bool HasCurrent() override {
    if (position_ < items_.size() && items_[position_].throwOnHasCurrent) throwStep("has current broke");
    return position_ < items_.size();
  }
  OperationResultCode GetUnitCount(uint64_t& count) override {
    count = 0;
    for (const ScriptItem& item : items_) count += static_cast<uint64_t>(item.units);
    return unitCountAnswer;
  }
  AssetInfo GetCurrentAssetInfo() override { return AssetInfo::NoItem(); }

  OperationResultCode beginAnswer = kOperationSucceeded;
  int busyBegins = 0;
  // Whether Begin reports "begun" to the logger and the presenter, and whether it throws.
  bool reportBegin = false;
  bool throwOnBegin = false;
  int beginCalls = 0;
  OperationResultCode unitCountAnswer = kOperationSucceeded;
  // Where each GetCurrent was asked, in order, and on which thread; read them once the walk is over.
  std::vector<size_t> fetches;
  std::vector<std::thread::id> fetchThreads;
  // The number of GetCurrent calls, to be watched while the walk goes on; counted first, so that a
  // fetch whose allocations fail counts too.
  std::atomic<size_t> fetchCount{0};
  // The thread of each move past an item; read them once the walk is over.
  std::vector<std::thread::id> incrementThreads;
  bool deferLoads = false;
  // The threads the deferred loads ran on; read them once the walk is over.
  std::vector<std::thread::id> loadThreads;
  // The number of deferred loads begun (counted first, so that a load whose allocations fail
  // counts too), to be watched while the walk goes on: a load runs only once its item is queued.
  std::atomic<size_t> loadCount{0};
  // When set, makes the asset of a named item.
  std::function<boost::shared_ptr<IAsset>(const std::wstring& name)> makeAsset;
  // When set, called with the position of each fetch (GetCurrent, or GetCurrentDeferred handing
  // out a load), on the thread that asks, before it is answered.
  std::function<void(size_t position)> onFetch;
  // When set, called with the position of each deferred load, on the thread that runs it, once
  // its result is made.
  std::function<void(size_t position)> onLoaded;
  // When set, called as the iterator ends, on the thread that ends it.
  std::function<void()> onEnd;
  // What a step that ScriptItem marks to throw throws, given the step's text.
  void (*throwStep)(const char* what) = [](const char* what) { throw std::runtime_error(what); };
  // When set, GetCurrent and Increment report to them as a source's iterator may.
  boost::shared_ptr<ZentrelCommon::ILogger> logger;
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter;

 private:
  std::vector<ScriptItem> items_;
  size_t position_ = 0;
  std::mutex loadMutex_;
};

// The positions a walk on one thread over `count` items fetches: each once, and an item that
// answers busy once more for each busy answer.
inline std::vector<size_t> WalkFetches(size_t count, const std::map<size_t, int>& busyFetches = {}) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < count; ++i) {
    const auto busy = busyFetches.find(i);
    positions.insert(positions.end(), 1 + (busy == busyFetches.end() ? 0 : busy->second), i);
  }
  return positions;
}

}  // namespace ZentrelMIMEEngineCommon
