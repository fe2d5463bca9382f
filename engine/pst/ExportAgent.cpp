#include "engine/pst/ExportAgent.h"

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/IAssetStore.h"
#include "engine/framework/IOutputStoreProvider.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;

const std::wstring kDoubleRule(70, L'=');
const std::wstring kSingleRule(70, L'-');
const wchar_t kItemFailedLine[] = L"[Error] Error occurred while converting this item.\r\n";

// How bad a result is, so that the export keeps its worst one: a cancelled export is incomplete
// whatever else happened, a failure outweighs a warning. Codes outside the known ones count as
// failures.
int Severity(OperationResultCode code) {
  switch (code) {
    case kOperationSucceeded:
      return 0;
    case kOperationWarnings:
      return 1;
    case kOperationAborted:
      return 3;
    default:
      return 2;
  }
}

OperationResultCode Normalized(OperationResultCode code) {
  switch (code) {
    case kOperationSucceeded:
    case kOperationWarnings:
    case kOperationAborted:
      return code;
    default:
      return kOperationFailed;
  }
}

// The step code of an import code: only a busy conversion (6) asks for another try.
OperationResultCode StepCodeOfImport(uint32_t importCode) {
  switch (importCode) {
    case kImportWritten:
    case kImportIgnored:
      return kOperationSucceeded;
    case kImportNotAccepted:
      return kOperationWarnings;
    case kImportRetry:
      return kOperationBusy;
    case 7:
      return kOperationAborted;
    default:
      return kOperationFailed;
  }
}

std::wstring CurrentDate() {
  const time_t now = std::time(nullptr);
  return UTF8ToWString(FormatRFC822Date(&now, nullptr));
}

std::wstring SupportAddress() {
  const boost::shared_ptr<IAppInfo> info = GetAppInfo(AppInfoHolder());
  return info ? UTF8ToWString(info->GetSupportAddress()) : std::wstring();
}

// Log and progress calls that an iterator makes on the read-ahead thread are kept with the item
// it was working on and made on the export thread when the export reaches that item, so that the
// log and the window see them in the order of a walk made on one thread. Null on every other
// thread, where the calls go straight through.
thread_local std::vector<std::function<void()>>* tHeldCalls = nullptr;

// Runs `call` now, or keeps it when made on the read-ahead thread.
void CallInOrder(std::function<void()> call) {
  if (tHeldCalls != nullptr) {
    tHeldCalls->push_back(std::move(call));
  } else {
    call();
  }
}

// The logger an iterator is given: its lines keep the order of the walk.
class OrderedLogger : public ZentrelCommon::ILogger {
 public:
  explicit OrderedLogger(boost::shared_ptr<ZentrelCommon::ILogger> logger) : logger_(std::move(logger)) {}

  // A line held for later counts as taken.
  bool Log(const std::wstring& message, bool toMemory, bool toFile) override {
    if (tHeldCalls == nullptr) return logger_->Log(message, toMemory, toFile);
    tHeldCalls->push_back([logger = logger_, message, toMemory, toFile] { logger->Log(message, toMemory, toFile); });
    return true;
  }
  boost::shared_ptr<ZTFileData> GetLogFile() override { return logger_->GetLogFile(); }
  std::string GetLogPath() override { return logger_->GetLogPath(); }
  std::wstring GetLogText(uint64_t tail) override { return logger_->GetLogText(tail); }

 private:
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
};

// The presenter an iterator is given: what the window is shown keeps the order of the walk.
class OrderedPresenter : public ZentrelCommon::IProgressPresenter {
 public:
  explicit OrderedPresenter(boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter)
      : presenter_(std::move(presenter)) {}

  void SetCurrentTotal(int64_t total) override {
    CallInOrder([p = presenter_, total] { p->SetCurrentTotal(total); });
  }
  void SetOverallTotal(int64_t total) override {
    CallInOrder([p = presenter_, total] { p->SetOverallTotal(total); });
  }
  void Advance(int64_t units) override {
    CallInOrder([p = presenter_, units] { p->Advance(units); });
  }
  void SetCurrentName(const std::wstring& name) override {
    CallInOrder([p = presenter_, name] { p->SetCurrentName(name); });
  }
  void SetOverallFoldersLabel(const std::wstring& label) override {
    CallInOrder([p = presenter_, label] { p->SetOverallFoldersLabel(label); });
  }
  void PostMessage(const std::wstring& message) override {
    CallInOrder([p = presenter_, message] { p->PostMessage(message); });
  }
  void PostFilePath(const std::wstring& path) override {
    CallInOrder([p = presenter_, path] { p->PostFilePath(path); });
  }

 private:
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
};

// Walks a folder's iterator on a thread of its own, ahead of the export, and hands the query
// results over in order: loading an item (reading and parsing a message) then overlaps with
// writing the ones before it. The export thread sees the calls of a plain walk (HasCurrent,
// GetCurrent, Increment) and the iterator sees the calls it would see from a walk on one thread,
// each made once and in the same order.
//
// The iterator is used by one thread at a time: the read-ahead thread while it runs ahead, the
// export thread when the read-ahead has stopped at an item and handed the walk over. It stops
// at an item that answers busy (the export retries it with its delay, and a cancel request ends
// those retries), and at the next item once the export is cancelled. The export thread then
// walks on itself until the item is done and hands the walk back.
//
// A second thread prepares the loaded items for their conversion in order (for mail: decodes the
// attachments) and releases the items the export is done with: freeing a parsed message costs
// about a tenth of writing it. The export takes an item once it is prepared.
class ReadAhead {
 public:
  ReadAhead(IAssetIterator& iterator, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable)
      : iterator_(iterator), cancelable_(cancelable) {
    loader_ = std::thread([this] { Load(); });
    try {
      preparer_ = std::thread([this] { Prepare(); });
    } catch (...) {
      Stop();
      throw;
    }
  }

  // Stops both threads and waits for them; the items still queued are dropped.
  ~ReadAhead() { Stop(); }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As the iterator's HasCurrent at the next item. The held log and progress calls of the walk up
  // to that item are made first; an exception the source threw there is thrown here.
  bool HasCurrent() {
    if (walking_) return iterator_.HasCurrent();
    if (current_.kind == kEnd) return false;
    current_ = Take();
    for (std::function<void()>& call : current_.calls) call();
    current_.calls.clear();
    switch (current_.kind) {
      case kItem:
        return true;
      case kEnd:
        return false;
      case kFailed:
        if (!current_.hadCurrent) std::rethrow_exception(current_.error);
        return true;
      case kHandedOver:
        walking_ = true;
        return current_.hadCurrent || iterator_.HasCurrent();
    }
    return false;
  }

  // As the iterator's GetCurrent: the query result loaded ahead, on the first call for an item.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() {
    if (current_.kind == kFailed) {
      current_.kind = kItem;
      std::rethrow_exception(current_.error);
    }
    if (current_.fetched) {
      current_.fetched = false;
      return std::move(current_.result);
    }
    return iterator_.GetCurrent();
  }

  // As the iterator's Increment. When the export walked this item itself, it moves on and hands
  // the walk back.
  void Increment() {
    if (!walking_) return;
    iterator_.Increment();
    walking_ = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handedOver_ = false;
    }
    loaderWake_.notify_all();
  }

  // Hands an item the export is done with to the read-ahead thread, which releases it.
  void Release(boost::shared_ptr<IAssetQueryResult>& result, boost::shared_ptr<IAsset>& asset) {
    if (!result && !asset) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      spent_.emplace_back(std::move(result), std::move(asset));
      wake = spent_.size() >= kReleaseBatch;
    }
    result.reset();
    asset.reset();
    if (wake) preparerWake_.notify_all();
  }

 private:
  // At most this many items, and items of at most this many bytes (at least one item), wait
  // loaded: enough to cover the time of a slow item, little memory beside a message being written.
  static constexpr size_t kMaxItems = 32;
  static constexpr uint64_t kMaxBytes = 32 * 1024 * 1024;
  // Spent items are handed over for release in batches of this many, and a full queue is filled
  // again once the export has taken half of it: the threads then wake once per batch, not once per
  // item.
  static constexpr size_t kReleaseBatch = 8;

  enum Kind {
    kItem,        // a loaded item
    kEnd,         // the walk is over
    kFailed,      // the source threw
    kHandedOver,  // the export walks this item itself
  };

  struct Entry {
    Kind kind = kItem;
    // Whether HasCurrent already answered true at this item (and GetCurrent was asked or threw).
    bool hadCurrent = false;
    // Whether GetCurrent was already asked; `result` holds its answer.
    bool fetched = false;
    boost::shared_ptr<IAssetQueryResult> result;
    // The asset still to be prepared; empty once it is (or without one).
    boost::shared_ptr<IAsset> unprepared;
    std::exception_ptr error;
    uint64_t bytes = 0;
    // The iterator's log and progress calls since the previous item.
    std::vector<std::function<void()>> calls;
  };

  bool Cancelled() const { return cancelable_ && cancelable_->IsCancelled(); }

  Entry Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    exportWake_.wait(lock, [this] { return !queue_.empty() && !queue_.front().unprepared; });
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= entry.bytes;
    const bool refill = full_ && queue_.size() <= kMaxItems / 2 && queuedBytes_ <= kMaxBytes / 2;
    if (refill) full_ = false;
    lock.unlock();
    if (refill) loaderWake_.notify_all();
    return entry;
  }

  // Whether another item may be loaded: the walk is not over or handed over, and the queue has
  // room (once full, when the export has taken half of it). Under the mutex.
  bool MayLoad(bool finished) {
    if (finished || handedOver_) return false;
    if (queue_.empty()) {
      full_ = false;
      return true;
    }
    if (!full_ && queue_.size() < kMaxItems && queuedBytes_ < kMaxBytes) return true;
    full_ = true;
    return false;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    loaderWake_.notify_all();
    preparerWake_.notify_all();
    if (loader_.joinable()) loader_.join();
    if (preparer_.joinable()) preparer_.join();
  }

  // The loading thread: walks the iterator ahead of the export.
  void Load() {
    std::vector<std::function<void()>> held;
    tHeldCalls = &held;
    // Whether the iterator is to move on before the next load: not at the first item, and not
    // after the export walked an item itself (it moved on then).
    bool increment = false;
    bool finished = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      loaderWake_.wait(lock, [&] { return stop_ || MayLoad(finished); });
      if (stop_) break;
      lock.unlock();
      Entry entry = LoadNext(increment);
      entry.calls.swap(held);
      finished = entry.kind == kEnd || entry.kind == kFailed;
      // The export walks on from here itself, then hands the walk back past this item.
      if (entry.kind == kHandedOver) increment = false;
      lock.lock();
      if (entry.kind == kHandedOver) handedOver_ = true;
      queuedBytes_ += entry.bytes;
      const bool toPrepare = entry.unprepared != nullptr;
      queue_.push_back(std::move(entry));
      if (toPrepare) {
        preparerWake_.notify_all();
      } else {
        exportWake_.notify_all();
      }
    }
    lock.unlock();
    held.clear();
    tHeldCalls = nullptr;
  }

  // The preparing thread: prepares the queued items in order and releases spent ones.
  void Prepare() {
    std::vector<std::pair<boost::shared_ptr<IAssetQueryResult>, boost::shared_ptr<IAsset>>> spent;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Entry* next = nullptr;
      preparerWake_.wait(lock, [&] {
        next = NextToPrepare();
        return stop_ || !spent_.empty() || next != nullptr;
      });
      spent.swap(spent_);
      if (stop_) break;
      // The entry stays where it is until it is prepared: the export takes only prepared items,
      // and the queue's other changes leave its place in the deque alone.
      const boost::shared_ptr<IAsset> asset = next != nullptr ? next->unprepared : nullptr;
      lock.unlock();
      spent.clear();
      const uint64_t bytes = asset ? PrepareAsset(*asset) : 0;
      lock.lock();
      if (asset) {
        next->unprepared.reset();
        next->bytes += bytes;
        queuedBytes_ += bytes;
        if (next == &queue_.front()) exportWake_.notify_all();
      }
    }
    lock.unlock();
    spent.clear();
  }

  // The first queued item still to be prepared; null without one. Under the mutex.
  Entry* NextToPrepare() {
    for (Entry& entry : queue_) {
      if (entry.unprepared) return &entry;
    }
    return nullptr;
  }

  // Moves to the next item (unless the walk just began or was handed back) and loads it.
  Entry LoadNext(bool& increment) {
    Entry entry;
    try {
      if (increment) iterator_.Increment();
      increment = true;
      if (Cancelled()) {
        entry.kind = kHandedOver;
        return entry;
      }
      if (!iterator_.HasCurrent()) {
        entry.kind = kEnd;
        return entry;
      }
      entry.hadCurrent = true;
      entry.result = iterator_.GetCurrent();
      entry.fetched = true;
      if (entry.result && entry.result->GetStatus() == kOperationBusy) {
        entry.kind = kHandedOver;
        return entry;
      }
      entry.unprepared = entry.result ? entry.result->GetAsset() : nullptr;
    } catch (...) {
      entry.kind = kFailed;
      entry.error = std::current_exception();
    }
    return entry;
  }

  // Does ahead what the conversion of the asset would do; answers the bytes the asset holds then.
  // It is only a saving, which a walk on one thread does not make: when it fails, the conversion
  // does the work, and the walk goes on.
  static uint64_t PrepareAsset(IAsset& asset) {
    try {
      return asset.GetSize() + asset.PrepareForConversion();
    } catch (...) {
      return 0;
    }
  }

  IAssetIterator& iterator_;
  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable_;

  // Export thread only: the item at hand, and whether the export walks the iterator itself.
  Entry current_;
  bool walking_ = false;

  std::mutex mutex_;
  std::condition_variable loaderWake_;
  std::condition_variable preparerWake_;
  std::condition_variable exportWake_;
  // Under the mutex.
  std::deque<Entry> queue_;
  uint64_t queuedBytes_ = 0;
  bool handedOver_ = false;
  // The queue reached a bound; loading waits until the export has taken half of it.
  bool full_ = false;
  bool stop_ = false;
  std::vector<std::pair<boost::shared_ptr<IAssetQueryResult>, boost::shared_ptr<IAsset>>> spent_;

  std::thread loader_;
  std::thread preparer_;
};

// The work of one DoExport call: its arguments, its outcome and the state of the folder at hand.
class ExportRun {
 public:
  ExportRun(const ExportAgent& agent, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
            const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
            const boost::shared_ptr<IOutputStoreProvider>& provider, AssetIteratorType iteratorType,
            bool preserveFolderTree)
      : agent_(agent),
        presenter_(presenter),
        logger_(logger),
        cancelable_(cancelable),
        provider_(provider),
        iteratorType_(iteratorType),
        preserveFolderTree_(preserveFolderTree) {}

  void Start() { LogBoth(L"Export process began at: " + CurrentDate()); }

  // The header lines of a folder. Exceptions leave the export.
  void BeginFolder(const boost::shared_ptr<IAssetFolder>& folder, int64_t& foldersDone) {
    const boost::shared_ptr<IAssetStore> store = folder->GetAssetStore();
    if (!hadFolder_ || store != previousStore_) {
      hadFolder_ = true;
      previousStore_ = store;
      const std::wstring path = store ? UTF8ToWString(store->GetSourcePath()) : std::wstring();
      LogBoth(L"Processing Content From: " + path);
      if (presenter_) presenter_->PostFilePath(path);
    }
    LogBoth(kDoubleRule);
    LogBoth(L"Begin processing Folder: " + folder->GetFullPath());
    LogFile(kDoubleRule);
    ++foldersDone;
    if (presenter_) {
      presenter_->SetOverallFoldersLabel(L"Overall: Folders [ " + std::to_wstring(foldersDone) + L" / " +
                                         std::to_wstring(agent_.totalFolderCount) + L" ]");
    }
  }

  // Writes the items of one folder; true when the export is to stop after it, which only a cancel
  // request does. An exception is caught here: the output folder in use is ended, so that what was
  // written reaches its file, and the folder counts as one with failed items.
  bool ExportFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    folderCode_ = kOperationSucceeded;
    currentOutput_.reset();
    folderFailed_ = false;
    bool stop = false;
    try {
      stop = WalkFolder(folder);
    } catch (const std::exception& e) {
      FolderFailed();
      LogBoth(L"Exception occurred during conversion - " + UTF8ToWString(e.what()));
      EndCurrentOutputQuietly(folder);
    } catch (...) {
      FolderFailed();
      LogBoth(L"Unknown error occurred during conversion.");
      EndCurrentOutputQuietly(folder);
    }
    if (folderFailed_) failedFolders_.push_back(folder->GetFullPath());
    return stop || Cancelled();
  }

  ExportOutcome Finish() {
    LogBoth(kSingleRule);
    switch (outcome_.code) {
      case kOperationAborted:
        LogBoth(L"Operation canceled by user.\n");
        break;
      case kOperationFailed:
        LogBoth(L"Operation failed. Please look for ERROR in export log emitted above.\n");
        break;
      case kOperationWarnings:
        LogBoth(
            L"Operation completed partially. Few items skipped. Please look for \"ERROR\" or \"SKIPPED\" in export "
            L"log emitted above.\n");
        break;
      default:
        LogBoth(L"Operation completed successfully.\n");
        break;
    }
    if (outcome_.processedCount >= 1) {
      LogBoth(L"Total number of items processed:" + std::to_wstring(outcome_.processedCount));
    }
    if (outcome_.failedCount > 0 || outcome_.skippedCount != 0) {
      LogBoth(L"Total number of items skipped or failed:" +
              std::to_wstring(outcome_.failedCount + outcome_.skippedCount) +
              L" (Please contact our Support Team for assistance at " + SupportAddress() + L")");
    }
    if (outcome_.failedFolderCount > 0) {
      LogBoth(L"Total number of folders that could not be read:" + std::to_wstring(outcome_.failedFolderCount));
    }
    if (!failedFolders_.empty()) {
      LogBoth(L"Folders with items that failed or could not be read:");
      for (const std::wstring& path : failedFolders_) LogBoth(L"    " + path);
    }
    LogBoth(L"Export process ended at: " + CurrentDate());
    return outcome_;
  }

 private:
  struct FolderCounts {
    int64_t processed = 0;
    int64_t failed = 0;
    int64_t ignored = 0;
    int64_t skipped = 0;
  };

  bool WalkFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    // The iterator may be walked on the read-ahead thread: its log and progress calls are made
    // in the order of the walk.
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter> iteratorPresenter =
        presenter_ ? boost::make_shared<OrderedPresenter>(presenter_) : nullptr;
    const boost::shared_ptr<ZentrelCommon::ILogger> iteratorLogger =
        logger_ ? boost::make_shared<OrderedLogger>(logger_) : nullptr;
    const boost::shared_ptr<IAssetIterator> iterator =
        folder->GetAssetIterator(iteratorType_, iteratorPresenter, cancelable_, iteratorLogger);
    if (!iterator) {
      LogFile(L"[Error] Failed to retrieve items of this folder.");
      FolderUnreadable();
      return false;
    }

    const OperationResultCode begun = Retry([&] { return iterator->Begin(); });
    if (begun != kOperationSucceeded) {
      if (Cancelled() || begun == kOperationAborted) {
        Worsen(kOperationAborted);
        return true;
      }
      LogFile(L"[Error] Failed to retrieve items of this folder.");
      FolderUnreadable();
      return false;
    }

    if (presenter_) {
      uint64_t units = 0;
      if (iterator->GetUnitCount(units) != kOperationSucceeded) {
        LogFile(L"[Error] Failed to retrieve Unit count for this folder.");
        FolderUnreadable();
        return false;
      }
      presenter_->SetCurrentTotal(static_cast<int64_t>(units));
      presenter_->SetCurrentName(L"Folder: " + folder->GetName());
    }

    counts_ = FolderCounts();
    {
      ReadAhead items(*iterator, cancelable_);
      WalkItems(folder, items);
    }
    EndFolder(folder);
    return folderCode_ == kOperationAborted;
  }

  void WalkItems(const boost::shared_ptr<IAssetFolder>& folder, ReadAhead& iterator) {
    boost::shared_ptr<IAssetQueryResult> item;
    boost::shared_ptr<IAsset> asset;
    for (;;) {
      iterator.Release(item, asset);
      if (!iterator.HasCurrent()) break;
      Retry([&]() -> OperationResultCode {
        item = iterator.GetCurrent();
        if (Cancelled()) return kOperationAborted;
        return item ? item->GetStatus() : kOperationSucceeded;
      });
      asset = item ? item->GetAsset() : nullptr;
      if (Cancelled()) {
        Worsen(kOperationAborted);
        return;
      }
      const int64_t units = item ? item->GetUnits() : 0;

      if (item && item->GetKind() == kQueryDeleted) {
        iterator.Increment();
        continue;
      }
      if (item && item->GetKind() == kQuerySkipped) {
        LogFile(L"[Skipped] The source could not supply the item " + UTF8ToWString(item->GetUID()));
        CountSkipped();
        NextItem(iterator, units);
        continue;
      }
      if (agent_.assetFilter && !agent_.assetFilter(asset)) {
        iterator.Increment();
        continue;
      }
      if (!asset) {
        LogFile(L"[Error] Failed to fetch asset from backup.");
        CountFailed(item, L"the item could not be read from its source");
        NextItem(iterator, units);
        continue;
      }

      if (presenter_) presenter_->PostMessage(asset->GetName());
      LogFile(asset->GetName());
      LogFile(L"");

      boost::shared_ptr<IAssetFolderMutable> output;
      const OperationResultCode mapped = Retry([&] {
        return provider_->GetOutputFolder(folder, asset, !preserveFolderTree_, cancelable_, logger_, output);
      });
      if (mapped == kOperationBusy && Cancelled()) {
        Worsen(kOperationAborted);
        return;
      }
      if (mapped != kOperationSucceeded || !output) {
        LogFile(L"[Error] Failed to map this folder: " + folder->GetFullPath());
        Worsen(kOperationFailed);
        ++outcome_.failedCount;
        ++counts_.failed;
        folderFailed_ = true;
        NextItem(iterator, units);
        continue;
      }

      if (output != currentOutput_) {
        if (currentOutput_) EndCurrentOutput(folder);
        output->BeginImport(folder, presenter_, cancelable_, logger_);
        currentOutput_ = output;
      }

      AssetOperationResult result{kImportFailed, "", ""};
      Retry([&] {
        result = currentOutput_->ImportAsset(asset, presenter_, cancelable_, logger_, item->GetUID());
        return StepCodeOfImport(result.code);
      });
      if (result.code == kImportRetry) {
        // Still busy when the cancel request came: the item was not written.
        Worsen(kOperationAborted);
        return;
      }
      CountImport(item, result);
      NextItem(iterator, units);
    }
  }

  void CountImport(const boost::shared_ptr<IAssetQueryResult>& item, const AssetOperationResult& result) {
    switch (result.code) {
      case kImportWritten:
      // The item is in the file, which is now full: the provider begins the next file for the
      // next item, so this one is written exactly once.
      case kImportWrittenSizeLimitReached:
        ++outcome_.processedCount;
        ++counts_.processed;
        break;
      case kImportNotAccepted:
        CountSkipped();
        break;
      case kImportIgnored:
        ++outcome_.ignoredCount;
        ++counts_.ignored;
        break;
      default:
        CountFailed(item, result.message.empty() ? std::wstring(L"the conversion failed") : UTF8ToWString(result.message));
        break;
    }
  }

  void CountSkipped() {
    Worsen(kOperationWarnings);
    ++outcome_.skippedCount;
    ++counts_.skipped;
  }

  // Logs the failed item with where it stands in its source (its name when the source does not
  // say) and why.
  void CountFailed(const boost::shared_ptr<IAssetQueryResult>& item, const std::wstring& reason) {
    Worsen(kOperationFailed);
    ++outcome_.failedCount;
    ++counts_.failed;
    folderFailed_ = true;
    std::wstring where = item ? item->GetSourceLocation() : std::wstring();
    if (where.empty() && item && item->GetAsset()) where = item->GetAsset()->GetName();
    LogFile(L"[Error] Failed item: " + (where.empty() ? std::wstring(L"(unnamed)") : where) + L" - " + reason);
    LogFile(kItemFailedLine);
  }

  void FolderUnreadable() {
    ++outcome_.failedFolderCount;
    FolderFailed();
  }

  // A folder that cannot be read, or whose walk ended in an exception, does not stop the export;
  // the other folders still go out.
  void FolderFailed() {
    Worsen(kOperationFailed);
    folderFailed_ = true;
    folderCode_ = kOperationSucceeded;
  }

  void NextItem(ReadAhead& iterator, int64_t units) {
    if (presenter_) presenter_->Advance(units);
    iterator.Increment();
  }

  void EndFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    if (currentOutput_) EndCurrentOutput(folder);
    LogFile(kSingleRule);
    LogFile(L"End processing Folder: " + folder->GetName());
    LogBoth(L"Processed Item Count: " + std::to_wstring(counts_.processed));
    if (counts_.skipped >= 1) LogBoth(L"Skipped Item Count: " + std::to_wstring(counts_.skipped));
    if (counts_.failed >= 1) LogBoth(L"Failed Item Count: " + std::to_wstring(counts_.failed));
    LogBoth(L"");
  }

  void EndCurrentOutput(const boost::shared_ptr<IAssetFolder>& source) {
    const boost::shared_ptr<IAssetFolderMutable> output = std::move(currentOutput_);
    currentOutput_.reset();
    output->EndImport(source, presenter_, cancelable_, logger_);
    const boost::shared_ptr<IAssetStore> store = output->GetAssetStore();
    LogFile(kSingleRule);
    LogFile(L"Saved As: " + (store ? UTF8ToWString(store->GetSourcePath()) : std::wstring()) + output->GetFullPath());
    LogBoth(L"");
  }

  // After an exception: ends the output folder in use so that its file takes what was written;
  // a second failure there is only written to the diagnostic channel.
  void EndCurrentOutputQuietly(const boost::shared_ptr<IAssetFolder>& source) {
    if (!currentOutput_) return;
    const boost::shared_ptr<IAssetFolderMutable> output = std::move(currentOutput_);
    currentOutput_.reset();
    try {
      output->EndImport(source, presenter_, cancelable_, logger_);
    } catch (const std::exception& e) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent::DoExport - ending the output folder failed: %s\n", e.what());
    } catch (...) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent::DoExport - ending the output folder failed\n");
    }
  }

  template <class Step>
  OperationResultCode Retry(Step step) {
    return static_cast<OperationResultCode>(RetryWithDelay(
        [&] { return static_cast<int>(step()); }, wake_, agent_.retryDelaySeconds, -1, [this] { return Cancelled(); }));
  }

  bool Cancelled() const { return cancelable_ && cancelable_->IsCancelled(); }

  void Worsen(OperationResultCode code) {
    code = Normalized(code);
    if (Severity(code) > Severity(outcome_.code)) outcome_.code = code;
    if (Severity(code) > Severity(folderCode_)) folderCode_ = code;
  }

  void LogBoth(const std::wstring& line) {
    if (logger_) logger_->Log(line, true, true);
  }
  void LogFile(const std::wstring& line) {
    if (logger_) logger_->Log(line, false, true);
  }

  const ExportAgent& agent_;
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter_;
  const boost::shared_ptr<ZentrelCommon::ILogger>& logger_;
  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable_;
  const boost::shared_ptr<IOutputStoreProvider>& provider_;
  const AssetIteratorType iteratorType_;
  const bool preserveFolderTree_;

  // Nobody signals it: every wait for a busy step lasts its full delay unless cancelled.
  boost::condition_variable wake_;
  ExportOutcome outcome_;
  bool hadFolder_ = false;
  boost::shared_ptr<IAssetStore> previousStore_;
  boost::shared_ptr<IAssetFolderMutable> currentOutput_;
  FolderCounts counts_;
  // The worst result of the folder at hand; only a cancel request in it stops the export.
  OperationResultCode folderCode_ = kOperationSucceeded;
  // Whether an item of the folder at hand failed, or the folder could not be read.
  bool folderFailed_ = false;
  // The full paths of the folders in which items failed, for the brief report.
  std::vector<std::wstring> failedFolders_;
};

}  // namespace

ExportOutcome ExportAgent::DoExport(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const std::vector<boost::shared_ptr<IAssetFolder>>& folders,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<IOutputStoreProvider>& outputProvider,
                                    AssetIteratorType iteratorType, bool preserveFolderTree, int64_t& foldersDone) {
  ExportRun run(*this, presenter, logger, cancelable, outputProvider, iteratorType, preserveFolderTree);
  run.Start();
  for (const boost::shared_ptr<IAssetFolder>& folder : folders) {
    run.BeginFolder(folder, foldersDone);
    if (run.ExportFolder(folder)) break;
  }
  return run.Finish();
}

ScopedOutputStoresClose::~ScopedOutputStoresClose() {
  if (!provider_) return;
  try {
    provider_->CloseOutputStores({}, {});
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent - closing the output stores failed: %s\n", e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent - closing the output stores failed\n");
  }
}

}  // namespace ZentrelMIMEEngineCommon
