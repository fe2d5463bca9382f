#include "engine/pst/ReadAhead.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <iterator>
#include <new>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/Processors.h"
#include "engine/pst/HeldCalls.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// One preparing thread where the program may run on two processors or fewer (the export and the
// walk take those), else up to the bound.
unsigned PreparersFor(unsigned asked) {
  if (asked > 0) return asked;
  const unsigned processors = ZentrelCommon::UsableProcessorCount();
  return processors <= 2 ? 1 : std::min(processors - 2, ReadAhead::kMaxPreparers);
}

}  // namespace

ReadAhead::ReadAhead(boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, unsigned preparers,
                     AloneFirst aloneFirst)
    : cancelable_(std::move(cancelable)), askedPreparers_(preparers), aloneFirst_(aloneFirst) {}

ReadAhead::ReadAhead(boost::shared_ptr<IAssetIterator> iterator,
                     boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, unsigned preparers)
    : ReadAhead(std::move(cancelable), preparers) {
  Start(std::move(iterator));
}

ReadAhead::~ReadAhead() {
  exportThread_.CheckHere();
  Finish();
  Stop();
}

void ReadAhead::StartThreads() {
  // Made before any thread starts: the loader looks for a waiting preparing thread to wake.
  const unsigned count = PreparersFor(askedPreparers_);
  toPreparers_ = std::make_unique<ZentrelCommon::WorkQueue<ToPreparer>[]>(count);
  preparerProgress_ = std::make_unique<ZentrelCommon::ItemProgress[]>(count);
  handedSpent_.assign(count, false);
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    preparerWaits_.assign(count, false);
  }
  try {
    loader_ = std::thread([this] { Load(); });
    preparers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) preparers_.emplace_back([this, i] { Prepare(i); });
  } catch (...) {
    // The threads started are stopped, and the next walk tries again; the failure to start one
    // goes on to the caller.
    Stop();
    loader_ = std::thread();
    preparers_.clear();
    const ZentrelCommon::MutexLock lock(mutex_);
    stop_ = false;
    throw;
  }
  started_ = true;
  const ZentrelCommon::MutexLock lock(mutex_);
  preparing_ = true;
}

bool ReadAhead::ThreadsDue() const {
  return takenAlone_.items >= aloneFirst_.items || takenAlone_.bytes >= aloneFirst_.bytes;
}

void ReadAhead::Start(boost::shared_ptr<IAssetIterator> iterator, std::optional<uint64_t> units) {
  exportThread_.CheckHere();
  if (!started_ && ThreadsDue()) StartThreads();
  current_ = Entry();
  walking_ = false;
  thrown_ = nullptr;
  const ZentrelCommon::MutexLock lock(mutex_);
  walkUnits_ = units;
  unitsTaken_ = 0;
  iterator_ = std::move(iterator);
  increment_ = false;
  finished_ = false;
  ending_ = false;
  handedOver_ = false;
  loadFailure_ = nullptr;
  full_ = false;
  takenOnBefore_ = 0;
  loaderWakeHeld_ = false;
  loaderWoken_ = false;
  // The loading thread is not woken: the export loads the first item itself, and wakes it then.
}

void ReadAhead::Finish() {
  exportThread_.CheckHere();
  std::deque<Entry> dropped;
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    ending_ = true;
  }
  // The spent items go to the threads that prepared them, with word that the walk ends to each
  // that was handed any: once it has freed them, nothing of the walk is left on it. Those the
  // export prepared are freed with the rest here.
  if (started_) {
    for (unsigned preparer = 0; preparer < handedSpent_.size(); ++preparer) {
      if (handedSpent_[preparer] || (preparer < releasing_.size() && !releasing_[preparer].empty())) {
        HandSpent(preparer, true);
      }
    }
  }
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    if (!FinishMayGoOn()) {
      exportWaits_ = true;
      while (!FinishMayGoOn()) exportWake_.Wait(mutex_);
      exportWaits_ = false;
    }
    dropped.swap(queue_);
    queuedBytes_ = 0;
    takenOnBefore_ = 0;
    iterator_.reset();
  }
  releasing_.clear();
  current_ = Entry();
  walking_ = false;
  thrown_ = nullptr;
}

void ReadAhead::HandSpent(unsigned preparer, bool walkEnds) {
  ToPreparer handed;
  if (preparer < releasing_.size()) handed.spent.swap(releasing_[preparer]);
  handed.walkEnds = walkEnds;
  handedSpent_[preparer] = !walkEnds;
  if (walkEnds) {
    const ZentrelCommon::MutexLock lock(mutex_);
    ++walkEndsUnfreed_;
  }
  try {
    toPreparers_[preparer].Put(std::move(handed));
  } catch (const std::bad_alloc&) {
    // No room to queue them: they are freed here, and the walk's end waits for no word of them.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ReadAhead - spent items freed on the export thread, out of memory\n");
    if (walkEnds) {
      const ZentrelCommon::MutexLock lock(mutex_);
      --walkEndsUnfreed_;
    }
  }
}

bool ReadAhead::HasCurrent() {
  exportThread_.CheckHere();
  if (thrown_) std::rethrow_exception(thrown_);
  if (walking_) return WalkedIterator().HasCurrent();
  if (current_.kind == kEnd) return false;
  if (!started_ && ThreadsDue()) {
    try {
      StartThreads();
    } catch (const std::exception&) {
      // No thread to be had (or no memory for one): the export goes on alone, as it did so far.
    }
  }
  current_ = Take();
  if (!started_ && current_.kind == kItem) {
    ++takenAlone_.items;
    takenAlone_.bytes += current_.bytes;
  }
  for (std::function<void()>& call : current_.calls) call();
  current_.calls.clear();
  switch (current_.kind) {
    case kItem:
      return true;
    case kEnd:
      return false;
    case kFailed:
      if (current_.hadCurrent) return true;
      thrown_ = current_.error;
      std::rethrow_exception(thrown_);
    case kHandedOver:
      walking_ = true;
      return current_.hadCurrent || WalkedIterator().HasCurrent();
  }
  return false;
}

boost::shared_ptr<IAssetQueryResult> ReadAhead::GetCurrent() {
  exportThread_.CheckHere();
  if (current_.kind == kFailed) thrown_ = current_.error;
  if (thrown_) std::rethrow_exception(thrown_);
  if (current_.fetched) {
    current_.fetched = false;
    return std::move(current_.result);
  }
  return WalkedIterator().GetCurrent();
}

void ReadAhead::Increment() {
  exportThread_.CheckHere();
  if (!walking_) return;
  WalkedIterator().Increment();
  walking_ = false;
  bool wake = false;
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    handedOver_ = false;
    wake = loaderWaits_;
    loaderWoken_ = true;
  }
  if (wake) loaderWake_.NotifyAll();
}

void ReadAhead::Release(boost::shared_ptr<IAssetQueryResult>& result, boost::shared_ptr<IAsset>& asset) {
  exportThread_.CheckHere();
  if (!result && !asset) return;
  if (current_.preparer == kByExport || !started_) {
    // Prepared here (or by no one before the threads start), freed here.
    result.reset();
    asset.reset();
    return;
  }
  const unsigned preparer = current_.preparer == kNoPreparer ? 0 : current_.preparer;
  if (releasing_.size() <= preparer) releasing_.resize(preparer + 1);
  Spent& batch = releasing_[preparer];
  batch.emplace_back(std::move(result), std::move(asset));
  result.reset();
  asset.reset();
  // Handed over once a batch, not once an item: the thread wakes once for several.
  if (batch.size() >= kReleaseBatch) HandSpent(preparer, false);
}

ReadAhead::Entry ReadAhead::Take() {
  ZentrelCommon::MutexLock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      if (queue_.front().stage == kReady) break;
      // An item no thread has taken on is prepared here rather than waited for.
      if (Entry* untaken = UntakenInBatch()) {
        untaken->stage = kPreparing;
        untaken->preparer = kByExport;
        // Only the next item's work is its progress.
        const ZentrelCommon::ItemProgress::Scope reportTo(
            untaken == &queue_.front() ? ZentrelCommon::ItemProgress::Current() : nullptr);
        PrepareEntry(*untaken);
        continue;
      }
    } else {
      if (loadFailure_) break;
      // Nothing is loaded and no thread walks: the next item is loaded here rather than waited for.
      if (!walkerBusy_ && MayLoad()) {
        LoadOnThisThread(nullptr);
        continue;
      }
    }
    exportWaits_ = true;
    WaitForTheExport();
    exportWaits_ = false;
  }
  if (queue_.empty()) {
    // The loading thread stopped where it could not queue the item it had loaded.
    Entry failed;
    failed.kind = kFailed;
    failed.error = loadFailure_;
    return failed;
  }
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  if (takenOnBefore_ > 0) --takenOnBefore_;
  queuedBytes_ -= entry.bytes;
  CheckInvariants();
  if (entry.kind == kItem && entry.result)
    unitsTaken_ += static_cast<uint64_t>(std::max<int64_t>(entry.result->GetUnits(), 0));
  const bool refill = full_ && queue_.size() <= kMaxItems / 2 && queuedBytes_ <= kMaxBytes / 2;
  if (refill) full_ = false;
  bool goOn = refill;
  if (loaderWakeHeld_) {
    // The item the export loaded itself: the loading thread walks on from it, unless it holds the
    // last of the walk's units (a folder of one message, where waking the thread only finds the
    // end, and takes the processor from the export meanwhile).
    loaderWakeHeld_ = false;
    const bool last = unitsTaken_ >= *walkUnits_;
    goOn = goOn || (!last && MayLoad());
    // Units that prove wrong (more items than they count) cost at most one item walked here.
    if (last) walkUnits_.reset();
  }
  if (goOn) loaderWoken_ = true;
  const bool wake = goOn && loaderWaits_;
  lock.Unlock();
  if (wake) loaderWake_.NotifyAll();
  return entry;
}

void ReadAhead::WaitForTheExport() {
  if (!watchItemProgress_) {
    while (!ExportMayGoOn()) exportWake_.Wait(mutex_);
    return;
  }
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + ZentrelCommon::ItemProgress::kPostInterval;
    while (!ExportMayGoOn() && exportWake_.WaitUntil(mutex_, until)) {
    }
    if (ExportMayGoOn()) return;
    // A batch that is not ready after so long waits for a slow item: the ready ones before it are
    // written meanwhile, and the progress shown is that of the slow one.
    if (!queue_.empty() && queue_.front().stage == kReady) return;
    const ZentrelCommon::ItemProgress* progress = NextItemProgress();
    if (progress == nullptr) continue;
    const int64_t done = progress->UnitsDone();
    // Shown without the lock: the threads go on meanwhile, and the wait looks again first.
    mutex_.Unlock();
    watchItemProgress_(done);
    mutex_.Lock();
  }
}

const ZentrelCommon::ItemProgress* ReadAhead::NextItemProgress() const {
  // The export waits here, so a walk under way is the loading thread's.
  if (queue_.empty()) return walkerBusy_ ? &loaderProgress_ : nullptr;
  const Entry& next = queue_.front();
  if (next.stage != kPreparing || next.preparer == kByExport) return nullptr;
  return &preparerProgress_[next.preparer];
}

bool ReadAhead::MayLoad() {
  if (!iterator_ || finished_ || handedOver_ || ending_) return false;
  if (queue_.empty()) {
    full_ = false;
    return true;
  }
  if (!full_ && queue_.size() < kMaxItems && queuedBytes_ < kMaxBytes) return true;
  full_ = true;
  return false;
}

bool ReadAhead::ExportMayGoOn() {
  if (queue_.empty()) return loadFailure_ != nullptr || !walkerBusy_;
  return BatchReady() || UntakenInBatch() != nullptr;
}

bool ReadAhead::FinishMayGoOn() const {
  if (walkerBusy_ || busyPreparers_ > 0) return false;
  return walkEndsUnfreed_ == 0 || !preparing_ || stop_;
}

void ReadAhead::WakeExportIfItMayGoOn() {
  if (exportWaits_ && (ending_ ? FinishMayGoOn() : ExportMayGoOn())) exportWake_.NotifyAll();
}

void ReadAhead::Stop() {
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    stop_ = true;
  }
  loaderWake_.NotifyAll();
  // The batches not yet handed over go to their threads, which free what they hold as they stop.
  for (unsigned preparer = 0; preparer < preparers_.size(); ++preparer) {
    if (preparer < releasing_.size() && !releasing_[preparer].empty()) HandSpent(preparer, false);
    toPreparers_[preparer].Close();
  }
  if (loader_.joinable()) loader_.join();
  for (std::thread& preparer : preparers_) {
    if (preparer.joinable()) preparer.join();
  }
}

// The loading thread: walks the iterator ahead of the export, walk after walk.
void ReadAhead::Load() {
  HeldCalls held;
  const ZentrelCommon::ItemProgress::Scope reportTo(&loaderProgress_);
  const ZentrelCommon::MutexLock lock(mutex_);
  for (;;) {
    loaderWaits_ = true;
    while (!stop_ && !(loaderWoken_ && !walkerBusy_ && MayLoad())) loaderWake_.Wait(mutex_);
    loaderWaits_ = false;
    if (stop_) break;
    LoadOnThisThread(&held);
  }
}

void ReadAhead::LoadOnThisThread(HeldCalls* held) {
  walkerBusy_ = true;
  // The export thread's progress is reset by the export, as it ends an item.
  if (held != nullptr) loaderProgress_.Reset();
  IAssetIterator& iterator = *iterator_;
  bool increment = increment_;
  mutex_.Unlock();
  Entry entry = LoadNext(iterator, increment);
  // The calls held while loading go with the item; the export's own calls were made as they came.
  if (held != nullptr) entry.calls = held->Take();
  // The export walks on from here itself, then hands the walk back past this item.
  if (entry.kind == kHandedOver) increment = false;
  mutex_.Lock();
  increment_ = increment;
  walkerBusy_ = false;
  const bool byExport = held == nullptr;
  QueueLoaded(std::move(entry), byExport);
  // Loaded here, the export goes on: the loading thread walks on from the next item (once the
  // export takes this one, where the walk's units tell whether there is more to walk).
  if (byExport && walkUnits_) {
    loaderWakeHeld_ = true;
  } else if (byExport && MayLoad()) {
    loaderWoken_ = true;
    if (loaderWaits_) loaderWake_.NotifyAll();
  }
  if (!byExport) WakeExportIfItMayGoOn();
}

void ReadAhead::QueueLoaded(Entry entry, bool byExport) {
  if (entry.kind == kEnd || entry.kind == kFailed) finished_ = true;
  entry.stage = entry.deferred || entry.unprepared ? kToPrepare : kReady;
  const bool toPrepare = entry.stage == kToPrepare;
  const bool handedOver = entry.kind == kHandedOver;
  const uint64_t bytes = entry.bytes;
  try {
    queue_.push_back(std::move(entry));
  } catch (...) {
    // The top of the loading thread (or the export's own load): with no room to queue the item,
    // the walk ends here, and the export meets the failure once it has taken the items before.
    loadFailure_ = std::current_exception();
    finished_ = true;
    return;
  }
  if (handedOver) handedOver_ = true;
  queuedBytes_ += bytes;
  // Full as soon as the bound is reached, not only once the walk finds it so: the export may
  // take items meanwhile, and the queue is filled again only once half of it is taken.
  if (queue_.size() >= kMaxItems || queuedBytes_ >= kMaxBytes) full_ = true;
  CheckInvariants();
  // The export prepares what it loaded itself; what the loading thread loaded goes to a preparing
  // thread.
  if (toPrepare && !byExport) WakeIdlePreparer();
}

// A preparing thread: takes on the first queued item no other has taken, and frees the spent ones
// it prepared as they are handed to it; stops once its queue is closed.
void ReadAhead::Prepare(unsigned index) {
  const ZentrelCommon::ItemProgress::Scope reportTo(&preparerProgress_[index]);
  ZentrelCommon::WorkQueue<ToPreparer>& handed = toPreparers_[index];
  ZentrelCommon::MutexLock lock(mutex_);
  for (;;) {
    if (Entry* next = NextToPrepare()) {
      ++busyPreparers_;
      next->stage = kPreparing;
      next->preparer = index;
      preparerProgress_[index].Reset();
      // Another thread may take on a later item meanwhile.
      if (NextToPrepare() != nullptr) WakeIdlePreparer();
      PrepareEntry(*next);
      --busyPreparers_;
      WakeExportIfItMayGoOn();
      // Spent items handed over meanwhile are freed between items, not only once there is no work.
      if (std::optional<ToPreparer> spent = handed.TryTake()) FreeHanded(std::move(*spent));
      continue;
    }
    // Marked as waiting until the next word: a wake clears the mark.
    preparerWaits_[index] = true;
    lock.Unlock();
    std::optional<ToPreparer> next = handed.Take();
    lock.Lock();
    preparerWaits_[index] = false;
    if (!next) break;
    FreeHanded(std::move(*next));
  }
}

void ReadAhead::FreeHanded(ToPreparer handed) {
  if (!handed.spent.empty()) {
    mutex_.Unlock();
    handed.spent.clear();
    mutex_.Lock();
  }
  if (!handed.walkEnds) return;
  --walkEndsUnfreed_;
  WakeExportIfItMayGoOn();
}

// Runs the entry's deferred loading and prepares its asset, without the lock; `lock` is held on
// entry and on return. The entry stays where it is meanwhile: the export takes only ready items,
// the queue's other changes leave its place in the deque alone, and a walk ends only once no
// thread prepares.
void ReadAhead::PrepareEntry(Entry& entry) {
  const DeferredLoad deferred = std::move(entry.deferred);
  entry.deferred = nullptr;
  boost::shared_ptr<IAsset> asset = entry.unprepared;
  mutex_.Unlock();
  DeferredResult result;
  std::exception_ptr error;
  if (deferred) {
    try {
      result = deferred();
      asset = result.result ? result.result->GetAsset() : nullptr;
    } catch (...) {
      // The top of a preparing thread: the exception is kept, whatever its kind, and thrown on the
      // export thread at its item.
      error = std::current_exception();
    }
  }
  const uint64_t bytes = asset ? PrepareAsset(*asset) : 0;
  asset.reset();
  mutex_.Lock();
  if (deferred) {
    // Made after the calls of the walk up to the item, as GetCurrent would have made them.
    if (!error && result.log) {
      try {
        entry.calls.push_back(std::move(result.log));
      } catch (...) {
        // The top of a preparing thread: the item fails with what keeping its log call threw.
        error = std::current_exception();
      }
    }
    // As if the iterator's GetCurrent had answered, or thrown, at this item.
    if (error) {
      entry.kind = kFailed;
      entry.error = error;
      entry.fetched = false;
    } else {
      entry.result = std::move(result.result);
    }
  }
  entry.unprepared.reset();
  entry.bytes += bytes;
  queuedBytes_ += bytes;
  entry.stage = kReady;
  CheckInvariants();
  WakeExportIfItMayGoOn();
}

// Whether the items at the front of the queue, kExportBatch of them or all there are, are ready.
// Under the mutex.
bool ReadAhead::BatchReady() const {
  if (queue_.empty()) return false;
  const size_t batch = std::min(queue_.size(), kExportBatch);
  for (size_t i = 0; i < batch; ++i) {
    if (queue_[i].stage != kReady) return false;
  }
  return true;
}

ReadAhead::Entry* ReadAhead::UntakenInBatch() {
  if (ending_) return nullptr;
  const size_t batch = std::min(queue_.size(), kExportBatch);
  for (size_t i = 0; i < batch; ++i) {
    Entry& entry = queue_[i];
    if (entry.stage == kToPrepare) return &entry;
  }
  return nullptr;
}

// Wakes one preparing thread that waits for work, if one does. Under the mutex.
void ReadAhead::WakeIdlePreparer() {
  for (size_t preparer = 0; preparer < preparerWaits_.size(); ++preparer) {
    if (!preparerWaits_[preparer]) continue;
    preparerWaits_[preparer] = false;
    try {
      toPreparers_[preparer].Put(ToPreparer());
    } catch (const std::bad_alloc&) {
      // Not woken: the export prepares the item itself when it reaches it.
    }
    return;
  }
}

// The first queued item still to be loaded or prepared that no thread has taken on; null without
// one, and while the walk is being ended. Under the mutex.
ReadAhead::Entry* ReadAhead::NextToPrepare() {
  if (ending_) return nullptr;
  // An entry once ready or taken on stays so: the search goes on from where the last one ended.
  for (; takenOnBefore_ < queue_.size(); ++takenOnBefore_) {
    Entry& entry = queue_[takenOnBefore_];
    if (entry.stage == kToPrepare) return &entry;
  }
  return nullptr;
}

// Moves to the next item (unless the walk just began or was handed back) and loads it.
ReadAhead::Entry ReadAhead::LoadNext(IAssetIterator& iterator, bool& increment) {
  Entry entry;
  try {
    if (increment) iterator.Increment();
    increment = true;
    if (Cancelled()) {
      entry.kind = kHandedOver;
      return entry;
    }
    if (!iterator.HasCurrent()) {
      entry.kind = kEnd;
      return entry;
    }
    entry.hadCurrent = true;
    entry.fetched = true;
    // A deferred loading is run by a preparing thread (or the export); it never answers busy.
    entry.deferred = iterator.GetCurrentDeferred();
    if (entry.deferred) return entry;
    entry.result = iterator.GetCurrent();
    if (entry.result && entry.result->GetStatus() == kOperationBusy) {
      entry.kind = kHandedOver;
      return entry;
    }
    entry.unprepared = entry.result ? entry.result->GetAsset() : nullptr;
  } catch (...) {
    // The top of the loading thread: the exception is kept, whatever its kind, and thrown on the
    // export thread at its item.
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
    // The top of a preparing thread, for work that is only done ahead: whatever it threw, the
    // conversion on the export thread does the work again, meets the failure and reports it.
    return 0;
  }
}

}  // namespace ZentrelMIMEEngineCommon

namespace ZentrelMIMEEngineCommon {

void ReadAhead::CheckInvariants() const {
#ifndef NDEBUG
  // The search for the next entry to take on starts past entries already taken on.
  assert(takenOnBefore_ <= queue_.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    const Entry& entry = queue_[i];
    bytes += entry.bytes;
    assert(i >= takenOnBefore_ || entry.stage != kToPrepare);
    switch (entry.stage) {
      case kToPrepare:
        // Something is left to do, and nobody does it yet.
        assert(entry.deferred || entry.unprepared);
        assert(entry.preparer == kNoPreparer);
        break;
      case kPreparing:
        assert(entry.preparer == kByExport || entry.preparer < preparerWaits_.size());
        break;
      case kReady:
        assert(!entry.deferred && !entry.unprepared);
        break;
    }
    // The end of a walk is its last entry.
    assert(entry.kind != kEnd || (i + 1 == queue_.size() && finished_));
  }
  assert(bytes == queuedBytes_);
  // A thread in the iterator or at work on an item has a walk to work on.
  assert(!walkerBusy_ || iterator_);
  assert(busyPreparers_ <= preparerWaits_.size());
  assert(walkEndsUnfreed_ <= preparerWaits_.size());
  // Between walks nothing is queued.
  assert(iterator_ || queue_.empty());
#endif
}

}  // namespace ZentrelMIMEEngineCommon
