#include "engine/pst/ReadAhead.h"

#include "engine/pst/HeldCalls.h"

namespace ZentrelMIMEEngineCommon {

ReadAhead::ReadAhead(boost::shared_ptr<IAssetIterator> iterator,
                     boost::shared_ptr<ZentrelCommon::ICancelable> cancelable)
    : iterator_(std::move(iterator)), cancelable_(std::move(cancelable)) {
  loader_ = std::thread([this] { Load(); });
  try {
    preparer_ = std::thread([this] { Prepare(); });
  } catch (...) {
    Stop();
    throw;
  }
}

ReadAhead::~ReadAhead() { Stop(); }

bool ReadAhead::HasCurrent() {
  if (walking_) return iterator_->HasCurrent();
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
      return current_.hadCurrent || iterator_->HasCurrent();
  }
  return false;
}

boost::shared_ptr<IAssetQueryResult> ReadAhead::GetCurrent() {
  if (current_.kind == kFailed) {
    current_.kind = kItem;
    std::rethrow_exception(current_.error);
  }
  if (current_.fetched) {
    current_.fetched = false;
    return std::move(current_.result);
  }
  return iterator_->GetCurrent();
}

void ReadAhead::Increment() {
  if (!walking_) return;
  iterator_->Increment();
  walking_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handedOver_ = false;
  }
  loaderWake_.notify_all();
}

void ReadAhead::Release(boost::shared_ptr<IAssetQueryResult>& result, boost::shared_ptr<IAsset>& asset) {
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

ReadAhead::Entry ReadAhead::Take() {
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
bool ReadAhead::MayLoad(bool finished) {
  if (finished || handedOver_) return false;
  if (queue_.empty()) {
    full_ = false;
    return true;
  }
  if (!full_ && queue_.size() < kMaxItems && queuedBytes_ < kMaxBytes) return true;
  full_ = true;
  return false;
}

void ReadAhead::Stop() {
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
void ReadAhead::Load() {
  HeldCalls held;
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
    entry.calls = held.Take();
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
}

// The preparing thread: prepares the queued items in order and releases spent ones.
void ReadAhead::Prepare() {
  Spent spent;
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
ReadAhead::Entry* ReadAhead::NextToPrepare() {
  for (Entry& entry : queue_) {
    if (entry.unprepared) return &entry;
  }
  return nullptr;
}

// Moves to the next item (unless the walk just began or was handed back) and loads it.
ReadAhead::Entry ReadAhead::LoadNext(bool& increment) {
  Entry entry;
  try {
    if (increment) iterator_->Increment();
    increment = true;
    if (Cancelled()) {
      entry.kind = kHandedOver;
      return entry;
    }
    if (!iterator_->HasCurrent()) {
      entry.kind = kEnd;
      return entry;
    }
    entry.hadCurrent = true;
    entry.result = iterator_->GetCurrent();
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
uint64_t ReadAhead::PrepareAsset(IAsset& asset) {
  try {
    return asset.GetSize() + asset.PrepareForConversion();
  } catch (...) {
    return 0;
  }
}

}  // namespace ZentrelMIMEEngineCommon
