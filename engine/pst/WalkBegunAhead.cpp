#include "engine/pst/WalkBegunAhead.h"

#include <boost/make_shared.hpp>
#include <system_error>
#include <utility>

#include "engine/pst/HeldCalls.h"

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

 private:
  void MakeCalls() {
    for (std::function<void()>& call : calls_) HeldCalls::CallInOrder(std::move(call));
    calls_.clear();
  }

  const boost::shared_ptr<IAssetIterator> inner_;
  const bool has_;
  const bool loaded_;
  std::vector<std::function<void()>> calls_;
  std::exception_ptr thrown_;
  // Whether the walk is at the first item.
  bool first_ = true;
  DeferredResult result_;
  std::exception_ptr error_;
};

}  // namespace

WalkBegunAhead::WalkBegunAhead(MakeIterator make, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable)
    : make_(std::move(make)), cancelable_(std::move(cancelable)) {}

WalkBegunAhead::~WalkBegunAhead() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    pending_.reset();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalkBegunAhead::BeginAhead(const boost::shared_ptr<IAssetFolder>& folder) {
  if (!folder || !folder->MayBeginAhead() || (cancelable_ && cancelable_->IsCancelled())) return;
  std::unique_lock<std::mutex> lock(mutex_);
  WaitIdle(lock);
  if (begun_ && begun_->iterator) dropped_.push_back(std::move(begun_->iterator));
  begun_.reset();
  begunFolder_.reset();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      // No thread: the folder is begun where the export reaches it.
      return;
    }
  }
  pending_ = folder;
  lock.unlock();
  wake_.notify_all();
}

std::optional<WalkBegunAhead::Begun> WalkBegunAhead::Take(const boost::shared_ptr<IAssetFolder>& folder) {
  std::optional<Begun> taken;
  std::unique_lock<std::mutex> lock(mutex_);
  // Whatever was begun, no walk is begun on the thread while the export begins one itself.
  WaitIdle(lock);
  taken = std::move(begun_);
  begun_.reset();
  const bool forFolder = taken && begunFolder_ == folder;
  begunFolder_.reset();
  if (!forFolder && taken) {
    if (taken->iterator) dropped_.push_back(std::move(taken->iterator));
    taken.reset();
    wake_.notify_all();
  }
  return taken;
}

void WalkBegunAhead::Drop(boost::shared_ptr<IAssetIterator> iterator) {
  if (!iterator) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    dropped_.push_back(std::move(iterator));
  }
  wake_.notify_all();
}

void WalkBegunAhead::WaitIdle(std::unique_lock<std::mutex>& lock) {
  wake_.wait(lock, [this] { return !pending_ && !beginning_; });
}

void WalkBegunAhead::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_ || !dropped_.empty(); });
    if (!dropped_.empty() || stopping_) {
      std::vector<boost::shared_ptr<IAssetIterator>> ending = std::move(dropped_);
      dropped_.clear();
      // What was begun and never taken ends here too.
      if (stopping_ && begun_ && begun_->iterator) ending.push_back(std::move(begun_->iterator));
      lock.unlock();
      ending.clear();
      lock.lock();
      if (stopping_) return;
      continue;
    }
    beginning_ = std::move(pending_);
    pending_.reset();
    lock.unlock();
    Begun begun;
    {
      HeldCalls held;
      // The top of the thread: what making the iterator or beginning it throws is the export's to
      // meet at the folder.
      try {
        begun.iterator = make_(beginning_);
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
          begun.iterator = boost::make_shared<WalkAtFirstItem>(begun.iterator, has, load, held.Take(), thrown);
        }
      } catch (...) {
        begun.error = std::current_exception();
        begun.iterator.reset();
        try {
          std::vector<std::function<void()>> more = held.Take();
          begun.calls.insert(begun.calls.end(), more.begin(), more.end());
        } catch (...) {
          // The calls are lost; the exception the export meets is the first one.
        }
      }
    }
    lock.lock();
    begunFolder_ = std::move(beginning_);
    beginning_.reset();
    begun_ = std::move(begun);
    wake_.notify_all();
  }
}

}  // namespace ZentrelMIMEEngineCommon
