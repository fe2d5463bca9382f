#include "engine/pst/WalkBegunAhead.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <system_error>
#include <utility>

#include "Common/CommonLib/DiagnosticLog.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/pst/HeldCalls.h"
#include "engine/pst/ReadAhead.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// A begun walk gone ahead to its first item: HasCurrent asked and, where the iterator offers one,
// the item's deferred loading run (for mail, the message read and parsed), so that the export only
// prepares and writes it. The calls the iterator made on the way to the item are made where the
// walk reaches it: in the first HasCurrent, through HeldCalls::CallInOrder, so that a read-ahead
// thread holds them with the item as it would have held them from the iterator itself. The
// iterator answers each question at the item once; the answers are given again from here.
class WalkAtFirstItem : public IAssetIterator {
 public:
  // REQUIRES: `inner` has begun and was asked HasCurrent (`has`) and, when that held,
  // GetCurrentDeferred (`load`, run here on the calling thread), after which it made `calls`;
  // `thrown`: what one of those two threw (HasCurrent when `has` is false), thrown again there.
  WalkAtFirstItem(boost::shared_ptr<IAssetIterator> inner, bool has, const DeferredLoad& load,
                  std::vector<std::function<void()>> calls, std::exception_ptr thrown)
      : inner_(std::move(inner)),
        has_(has),
        loaded_(static_cast<bool>(load)),
        calls_(std::move(calls)),
        thrown_(std::move(thrown)) {
    if (!load) return;
    // The top of the thread that loads it: what the loading throws is thrown where the walk
    // would have met it, by the loading handed out in its place.
    try {
      result_ = load();
    } catch (...) {
      error_ = std::current_exception();
      return;
    }
    const boost::shared_ptr<IAsset> asset = result_.result ? result_.result->GetAsset() : nullptr;
    if (!asset) return;
    // Prepared here too, so that the export only writes it (preparing it again costs nothing).
    bytes_ = ReadAhead::PrepareAsset(*asset);
    // A small item is let go of with the iterator, on this thread, where it was made: freeing a
    // parsed message on another thread costs more than on the one that made it. A large one is
    // not held past the export's use of it.
    if (bytes_ <= kKeptBytes) {
      keptResult_ = result_.result;
      keptAsset_ = asset;
    }
  }

  OperationResultCode Begin() override { return inner_->Begin(); }
  OperationResultCode QueryReservedStatus() override { return inner_->QueryReservedStatus(); }
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override {
    if (!first_ || (!loaded_ && !thrown_)) return inner_->GetCurrent();
    return LoadNow(GetCurrentDeferred());
  }
  DeferredLoad GetCurrentDeferred() override {
    if (!first_) return inner_->GetCurrentDeferred();
    MakeCalls();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (!loaded_) return {};
    return [this]() -> DeferredResult {
      // Thrown without a reference kept here: the exception ends on the thread that meets it.
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
      return std::move(result_);
    };
  }
  void Increment() override {
    MakeCalls();
    first_ = false;
    inner_->Increment();
  }
  bool HasCurrent() override {
    if (!first_) return inner_->HasCurrent();
    MakeCalls();
    if (thrown_ && !has_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    return has_;
  }
  OperationResultCode GetUnitCount(uint64_t& count) override { return inner_->GetUnitCount(count); }
  AssetInfo GetCurrentAssetInfo() override { return inner_->GetCurrentAssetInfo(); }

  // The bytes of the first item loaded and prepared; 0 without one.
  uint64_t FirstItemBytes() const { return bytes_; }

 private:
  void MakeCalls() {
    for (std::function<void()>& call : calls_) HeldCalls::CallInOrder(std::move(call));
    calls_.clear();
  }

  // The most bytes of a first item held until the iterator ends.
  static constexpr uint64_t kKeptBytes = 1024 * 1024;

  const boost::shared_ptr<IAssetIterator> inner_;
  const bool has_;
  const bool loaded_;
  std::vector<std::function<void()>> calls_;
  std::exception_ptr thrown_;
  // Whether the walk is at the first item.
  bool first_ = true;
  DeferredResult result_;
  std::exception_ptr error_;
  uint64_t bytes_ = 0;
  // The first item, held so that it is freed with the iterator (see the constructor). Declared
  // last: freed before the inner iterator ends.
  boost::shared_ptr<IAssetQueryResult> keptResult_;
  boost::shared_ptr<IAsset> keptAsset_;
};

}  // namespace

WalkBegunAhead::WalkBegunAhead(MakeIterator make, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable)
    : make_(std::move(make)), cancelable_(std::move(cancelable)) {}

WalkBegunAhead::~WalkBegunAhead() {
  exportThread_.CheckHere();
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void WalkBegunAhead::BeginAhead(const boost::shared_ptr<IAssetFolder>& folder) {
  exportThread_.CheckHere();
  if (!folder || !folder->MayBeginAhead() || (cancelable_ && cancelable_->IsCancelled())) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      // No thread: the folder is begun where the export reaches it.
      return;
    }
  }
  bool wake = false;
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    queued_.push_back(Queued{folder, false, std::nullopt});
    wake = NextToBegin() != nullptr;
  }
  if (wake) wake_.NotifyAll();
}

bool WalkBegunAhead::BeginningBefore(size_t end) const {
  return std::any_of(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Queued& walk) { return walk.beginning; });
}

bool WalkBegunAhead::WaitUnlessCancelled(const std::function<bool()>& done) {
  while (!done()) {
    if (cancelable_ && cancelable_->IsCancelled()) return false;
    wake_.WaitUntil(mutex_, std::chrono::steady_clock::now() + kCancelCheck);
  }
  return true;
}

std::optional<WalkBegunAhead::Begun> WalkBegunAhead::Take(const boost::shared_ptr<IAssetFolder>& folder) {
  exportThread_.CheckHere();
  // What the export gets when it is cancelled while the thread is still beginning a walk: the
  // queue is left as it is, for the thread to finish with and the destructor to drop.
  Begun cancelled;
  cancelled.code = kOperationAborted;
  const ZentrelCommon::MutexLock lock(mutex_);
  size_t at = 0;
  while (at < queued_.size() && queued_[at].folder != folder) ++at;
  if (at == queued_.size()) {
    // The export begins this folder itself, with nothing begun on the thread meanwhile.
    if (!WaitUnlessCancelled([&] {
          mutex_.AssertHeld();
          return !BeginningBefore(queued_.size());
        })) {
      return cancelled;
    }
    DropFirst(queued_.size());
    return std::nullopt;
  }
  // The walks queued before it (the export went past them) are dropped once the thread is done
  // with them; then it is the first to begin, whatever the bytes held.
  if (!WaitUnlessCancelled([&] {
        mutex_.AssertHeld();
        return !BeginningBefore(at);
      })) {
    return cancelled;
  }
  DropFirst(at);
  if (!queued_.front().begun) {
    exportWaits_ = true;
    wake_.NotifyAll();
    const bool begun = WaitUnlessCancelled([&] {
      mutex_.AssertHeld();
      return queued_.front().begun.has_value();
    });
    exportWaits_ = false;
    if (!begun) return cancelled;
  }
  std::optional<Begun> taken = std::move(queued_.front().begun);
  queued_.pop_front();
  bytesHeld_ -= taken->bytes;
  // The thread may go on: the bytes held or the walks begun went down.
  if (NextToBegin() != nullptr) wake_.NotifyAll();
  return taken;
}

void WalkBegunAhead::Drop(boost::shared_ptr<IAssetIterator> iterator) {
  exportThread_.CheckHere();
  if (!iterator) return;
  bool wake = false;
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    dropped_.push_back(std::move(iterator));
    wake = dropped_.size() >= kDropBatch;
  }
  if (wake) wake_.NotifyAll();
}

void WalkBegunAhead::DropFirst(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Queued& first = queued_.front();
    if (first.begun) {
      bytesHeld_ -= first.begun->bytes;
      if (first.begun->iterator) dropped_.push_back(std::move(first.begun->iterator));
    }
    queued_.pop_front();
  }
  if (dropped_.size() >= kDropBatch) wake_.NotifyAll();
}

WalkBegunAhead::Queued* WalkBegunAhead::NextToBegin() {
  size_t begun = 0;
  for (Queued& walk : queued_) {
    if (walk.beginning) return nullptr;
    if (walk.begun) {
      ++begun;
      continue;
    }
    if (begun > 0 && bytesHeld_ >= kMostBytesHeld) return nullptr;
    // A thread that had begun every walk asked for rests until half of them are taken, or the
    // export waits for this one: it then begins several in a row.
    if (resting_ && begun > kFoldersAhead / 2 && !exportWaits_) return nullptr;
    return &walk;
  }
  return nullptr;
}

void WalkBegunAhead::Serve() {
  ZentrelCommon::MutexLock lock(mutex_);
  for (;;) {
    Queued* next = nullptr;
    while (!stopping_ && dropped_.size() < kDropBatch && (next = NextToBegin()) == nullptr) {
      resting_ = true;
      wake_.Wait(mutex_);
    }
    if (next != nullptr) resting_ = false;
    if (!dropped_.empty() || stopping_) {
      std::vector<boost::shared_ptr<IAssetIterator>> ending = std::move(dropped_);
      dropped_.clear();
      // What was begun and never taken ends here too.
      if (stopping_) {
        for (Queued& walk : queued_) {
          if (walk.begun && walk.begun->iterator) ending.push_back(std::move(walk.begun->iterator));
        }
        queued_.clear();
      }
      lock.Unlock();
      ending.clear();
      lock.Lock();
      if (stopping_) return;
      continue;
    }
    next->beginning = true;
    const boost::shared_ptr<IAssetFolder> folder = next->folder;
    lock.Unlock();
    Begun begun = BeginWalk(folder);
    lock.Lock();
    next->beginning = false;
    bytesHeld_ += begun.bytes;
    next->begun = std::move(begun);
    wake_.NotifyAll();
  }
}

WalkBegunAhead::Begun WalkBegunAhead::BeginWalk(const boost::shared_ptr<IAssetFolder>& folder) {
  Begun begun;
  HeldCalls held;
  // The top of the thread: what making the iterator or beginning it throws is the export's to
  // meet at the folder.
  try {
    begun.iterator = make_(folder);
    if (begun.iterator) begun.code = begun.iterator->Begin();
    begun.calls = held.Take();
    // The walk goes on to its first item and loads it, unless the export is cancelled.
    if (begun.iterator && begun.code == kOperationSucceeded && !(cancelable_ && cancelable_->IsCancelled())) {
      bool has = false;
      DeferredLoad load;
      std::exception_ptr thrown;
      try {
        has = begun.iterator->HasCurrent();
        if (has) load = begun.iterator->GetCurrentDeferred();
      } catch (...) {
        thrown = std::current_exception();
      }
      const boost::shared_ptr<WalkAtFirstItem> atFirst =
          boost::make_shared<WalkAtFirstItem>(begun.iterator, has, load, held.Take(), thrown);
      begun.bytes = atFirst->FirstItemBytes();
      begun.iterator = atFirst;
    }
  } catch (...) {
    begun.error = std::current_exception();
    begun.iterator.reset();
    try {
      std::vector<std::function<void()>> more = held.Take();
      begun.calls.insert(begun.calls.end(), more.begin(), more.end());
    } catch (const std::exception& e) {
      // The calls are lost; the exception the export meets is the first one.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: WalkBegunAhead - the log calls of a failed beginning are lost: %s\n", e.what());
    } catch (...) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: WalkBegunAhead - the log calls of a failed beginning are lost\n");
    }
  }
  return begun;
}

}  // namespace ZentrelMIMEEngineCommon
