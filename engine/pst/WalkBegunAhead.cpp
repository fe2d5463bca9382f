#include "engine/pst/WalkBegunAhead.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/Processors.h"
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

unsigned WalkBegunAhead::LanesFor(unsigned asked, unsigned processors) {
  if (asked > 0) return asked;
  return std::clamp(processors > 0 ? processors - 1 : 0, 1U, kMaxLanes);
}

WalkBegunAhead::WalkBegunAhead(MakeIterator make, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable,
                               unsigned lanes)
    : make_(std::move(make)),
      cancelable_(std::move(cancelable)),
      laneCount_(LanesFor(lanes, ZentrelCommon::UsableProcessorCount())),
      lanes_([this] {
        // Each thread holds its share of the walks begun and of their bytes.
        const ZentrelCommon::WorkQueue<Begun>::Bounds bounds{std::max<size_t>(1, kFoldersAhead / laneCount_),
                                                             kMostBytesHeld / laneCount_, true};
        std::vector<std::unique_ptr<Lane>> made;
        for (size_t lane = 0; lane < laneCount_; ++lane) made.push_back(std::make_unique<Lane>(bounds));
        return made;
      }()) {
  dropping_.resize(laneCount_);
}

WalkBegunAhead::~WalkBegunAhead() {
  exportThread_.CheckHere();
  if (threads_.empty()) return;
  // Nothing more is begun; the walks begun, those being begun among them, come back to be ended
  // on their threads with the other iterators dropped.
  TakeBackFolders();
  while (!asked_.empty()) {
    const size_t lane = asked_.front().lane;
    asked_.pop_front();
    std::optional<Begun> begun;
    try {
      begun = lanes_[lane]->begun.Take();
    } catch (const std::exception& e) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: WalkBegunAhead - a thread that begins walks stopped: %s\n", e.what());
    } catch (...) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: WalkBegunAhead - a thread that begins walks stopped\n");
    }
    if (begun && begun->iterator) dropping_[lane].push_back(std::move(begun->iterator));
  }
  for (size_t lane = 0; lane < laneCount_; ++lane) {
    try {
      if (!dropping_[lane].empty()) HandDropped(lane);
    } catch (const std::bad_alloc&) {
      // The iterators end here, on this thread, with dropping_.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: WalkBegunAhead - iterators begun ahead end on the export thread\n");
    }
    lanes_[lane]->toThread.Close();
  }
  for (std::thread& thread : threads_) thread.join();
}

void WalkBegunAhead::BeginAhead(const boost::shared_ptr<IAssetFolder>& folder) {
  exportThread_.CheckHere();
  if (stopped_ || !folder || !folder->MayBeginAhead() || (cancelable_ && cancelable_->IsCancelled())) return;
  if (threads_.empty()) {
    try {
      threads_.reserve(laneCount_);
      for (size_t lane = 0; lane < laneCount_; ++lane) threads_.emplace_back([this, lane] { Serve(*lanes_[lane]); });
    } catch (const std::system_error&) {
      // Too few threads: every folder is begun where the export reaches it. Those started end at
      // once.
      stopped_ = true;
      for (size_t lane = 0; lane < laneCount_; ++lane) lanes_[lane]->toThread.Close();
      for (std::thread& thread : threads_) thread.join();
      threads_.clear();
      return;
    }
  }
  Ask(folder);
}

size_t WalkBegunAhead::LaneFor(const std::vector<size_t>& toBegin, size_t next) {
  size_t lane = next;
  for (size_t turn = 1; turn < toBegin.size(); ++turn) {
    const size_t each = (next + turn) % toBegin.size();
    if (toBegin[each] < toBegin[lane]) lane = each;
  }
  return lane;
}

void WalkBegunAhead::Ask(const boost::shared_ptr<IAssetFolder>& folder) {
  // Each thread's folders still to begin: those asked of it, less the walks it has begun and the
  // export has not taken yet.
  std::vector<size_t> toBegin(laneCount_, 0);
  for (const Asked& asked : asked_) ++toBegin[asked.lane];
  for (size_t each = 0; each < laneCount_; ++each) {
    toBegin[each] -= std::min(toBegin[each], lanes_[each]->begun.Count());
  }
  const size_t lane = LaneFor(toBegin, nextLane_);
  nextLane_ = (lane + 1) % laneCount_;
  asked_.push_back(Asked{folder, lane});
  lanes_[lane]->toThread.Put(Work{folder, {}});
}

std::vector<std::pair<size_t, boost::shared_ptr<IAssetFolder>>> WalkBegunAhead::TakeBackFolders() {
  std::vector<size_t> untaken(laneCount_, 0);
  for (size_t lane = 0; lane < laneCount_; ++lane) {
    while (std::optional<Work> work = lanes_[lane]->toThread.TryTake()) {
      if (work->folder) ++untaken[lane];
      for (boost::shared_ptr<IAssetIterator>& iterator : work->ended) dropping_[lane].push_back(std::move(iterator));
    }
  }
  // Each thread takes its folders in order: those it did not take are the last asked of it.
  std::vector<std::pair<size_t, boost::shared_ptr<IAssetFolder>>> back;
  for (size_t at = asked_.size(); at-- > 0;) {
    if (untaken[asked_[at].lane] == 0) continue;
    --untaken[asked_[at].lane];
    back.emplace_back(at, std::move(asked_[at].folder));
    asked_.erase(asked_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::reverse(back.begin(), back.end());
  return back;
}

std::optional<WalkBegunAhead::Begun> WalkBegunAhead::NextBegun(size_t& lane) {
  const size_t from = asked_.front().lane;
  std::optional<Begun> begun =
      lanes_[from]->begun.TakeUnless([this] { return cancelable_ && cancelable_->IsCancelled(); }, kCancelCheck);
  if (begun) {
    asked_.pop_front();
    lane = from;
  }
  return begun;
}

std::optional<WalkBegunAhead::Begun> WalkBegunAhead::Take(const boost::shared_ptr<IAssetFolder>& folder) {
  exportThread_.CheckHere();
  const auto found = std::find_if(asked_.begin(), asked_.end(), [&](const Asked& a) { return a.folder == folder; });
  const bool asked = found != asked_.end();
  // The walks before it, or every walk when it was not asked for, are the export's past.
  const size_t at = static_cast<size_t>(found - asked_.begin());
  if (at > 0) {
    // Those the threads have not taken are not begun; the folder asked for and those after it go
    // back to the threads, after the walks they have taken.
    for (auto& [index, back] : TakeBackFolders()) {
      if (asked && index >= at) Ask(back);
    }
  }
  // What the export gets when it is cancelled while a thread is still beginning a walk: what
  // comes from the thread afterwards is ended there by the destructor.
  Begun cancelled;
  cancelled.code = kOperationAborted;
  const size_t passed =
      asked ? static_cast<size_t>(std::find_if(asked_.begin(), asked_.end(),
                                               [&](const Asked& a) { return a.folder == folder; }) -
                                  asked_.begin())
            : asked_.size();
  size_t lane = 0;
  for (size_t i = 0; i < passed; ++i) {
    std::optional<Begun> begun = NextBegun(lane);
    if (!begun) return cancelable_ && cancelable_->IsCancelled() ? std::optional(cancelled) : Stopped();
    if (begun->iterator) DropOnThread(std::move(begun->iterator), lane, false);
  }
  if (!asked) {
    // The export begins this folder itself, with nothing begun on the threads meanwhile.
    DropOnThread(nullptr, 0, true);
    return std::nullopt;
  }
  std::optional<Begun> begun = NextBegun(lane);
  if (!begun) return cancelable_ && cancelable_->IsCancelled() ? std::optional(cancelled) : Stopped();
  if (begun->iterator) laneOf_[begun->iterator.get()] = lane;
  return begun;
}

std::optional<WalkBegunAhead::Begun> WalkBegunAhead::Stopped() {
  // A thread stopped (its failure was thrown to the export at the walk it was to give): the
  // export begins each folder itself. The walks the others began are ended on them.
  stopped_ = true;
  TakeBackFolders();
  while (!asked_.empty()) {
    size_t lane = 0;
    std::optional<Begun> begun;
    try {
      begun = NextBegun(lane);
    } catch (...) {
      // The failure was the export's already.
    }
    if (!begun) {
      asked_.pop_front();
      continue;
    }
    if (begun->iterator) dropping_[lane].push_back(std::move(begun->iterator));
  }
  DropOnThread(nullptr, 0, true);
  return std::nullopt;
}

void WalkBegunAhead::Drop(boost::shared_ptr<IAssetIterator> iterator) {
  exportThread_.CheckHere();
  if (!iterator) return;
  size_t lane = 0;
  const auto found = laneOf_.find(iterator.get());
  if (found != laneOf_.end()) {
    lane = found->second;
    laneOf_.erase(found);
  }
  DropOnThread(std::move(iterator), lane, false);
}

void WalkBegunAhead::DropOnThread(boost::shared_ptr<IAssetIterator> iterator, size_t lane, bool now) {
  if (iterator) dropping_[lane].push_back(std::move(iterator));
  if (now) {
    for (size_t each = 0; each < laneCount_; ++each) {
      if (!dropping_[each].empty()) HandDropped(each);
    }
    return;
  }
  if (dropping_[lane].size() >= kDropBatch) HandDropped(lane);
}

void WalkBegunAhead::HandDropped(size_t lane) {
  std::vector<boost::shared_ptr<IAssetIterator>> batch = std::move(dropping_[lane]);
  dropping_[lane].clear();
  lanes_[lane]->toThread.Put(Work{nullptr, std::move(batch)});
}

void WalkBegunAhead::Serve(Lane& lane) {
  // The top of the thread: what queueing a walk throws (std::bad_alloc) reaches the export where
  // it takes its next walk from this thread.
  try {
    // Room is waited for before the next folder is taken: a thread that rests is not woken by the
    // folders asked meanwhile, only once half of the walks it began are taken.
    while (lane.begun.AwaitRoom()) {
      std::optional<Work> work = lane.toThread.Take();
      if (!work) break;
      // The iterators handed back end here, where they were begun.
      work->ended.clear();
      if (!work->folder) continue;
      Begun begun = BeginWalk(work->folder);
      const uint64_t bytes = begun.bytes;
      lane.begun.Put(std::move(begun), bytes);
    }
  } catch (...) {
    lane.begun.Close(std::current_exception());
  }
  // The export's last iterators come with the end of its work.
  while (std::optional<Work> work = lane.toThread.Take()) {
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
