// Walks a folder's iterator on a thread of its own, ahead of the export, and hands the query
// results over in order: loading an item (reading and parsing a message) then overlaps with
// writing the ones before it.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/Mutex.h"
#include "Common/CommonLib/WorkQueue.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"

namespace ZentrelMIMEEngineCommon {

class HeldCalls;

// How much a ReadAhead's export takes on its own thread, walked and prepared by itself, before the
// threads start: a small export is done sooner alone than with threads, whose start, fresh memory
// and wakes cost more than their overlap with the writing saves over a few hundred messages. The
// threads start at the first HasCurrent (or Start) at which the export has taken `items` items or
// items of `bytes` bytes, over all its walks; both 0: at the first walk.
struct ReadAheadAloneFirst {
  size_t items = 0;
  uint64_t bytes = 0;
};

// The export thread sees the calls of a plain walk (HasCurrent, GetCurrent, Increment) and the
// iterator sees the calls it would see from a walk on one thread, each made once and in the same
// order. The log and progress calls the iterator makes through an OrderedLogger or
// OrderedPresenter while it is walked ahead are held with the item it was at and made on the
// export thread in HasCurrent, when the export reaches that item.
//
// One object serves a whole export: its threads are started by the first walk (Start), or once the
// export has taken the items it takes alone first (AloneFirst), and live until it is destroyed,
// each folder's walk begun by Start and ended by Finish, so that a folder costs no thread of its
// own. The export thread takes the next step itself where waiting would only wait for a thread to
// wake: when nothing is loaded and no thread walks the iterator, it loads the next item, and when
// the next item waits to be prepared and no thread has taken it on, it prepares it (a folder of one
// message is so exported on the export thread alone, while a large one is walked and prepared
// ahead). Every other wait is for work under way.
//
// The iterator is used by one thread at a time: the read-ahead thread while it runs ahead, the
// export thread when it takes the step itself or when the read-ahead has stopped at an item and
// handed the walk over. It stops at an item that answers busy (the export retries it with its
// delay, and a cancel request ends those retries), and at the next item once the export is
// cancelled. The export thread then walks on itself until the item is done and hands the walk
// back.
//
// Preparing threads prepare the loaded items for their conversion (for mail: read from the parsed
// message everything the conversion writes, so that the export thread only writes) and release the
// items the export is done with, each on the thread that prepared it, whose memory it mostly is:
// freeing a parsed message costs about a tenth of writing it, and far more on another thread. An
// iterator that defers the expensive part of its loading (GetCurrentDeferred: reading and parsing a
// message) has that part done there too, its log calls made with the item's, so that the walk
// itself stays cheap. Each item is prepared by one of them, or by the export thread (which then
// frees it itself); several items are prepared at once where the program may run on the
// processors for it (its processor mask, not the machine's count). The export takes the items in
// order, each once it is prepared.
//
// The loading and preparing threads report the progress of the item at hand (ItemProgress): while
// the export waits for its next item and another thread finds it in the source or prepares it,
// the export is shown how far that work has come.
//
// Every public method is called on one thread, the export thread.
class ReadAhead {
 public:
  using AloneFirst = ReadAheadAloneFirst;

  // `preparers` preparing threads (at least one; 0 chooses by the processors the calling thread may
  // run on, when they start). `cancelable` may be empty. Starts no thread.
  explicit ReadAhead(boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, unsigned preparers = 0,
                     AloneFirst aloneFirst = {});
  // A read-ahead of one walk, from the iterator's current item (Start).
  ReadAhead(boost::shared_ptr<IAssetIterator> iterator, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable,
            unsigned preparers = 0);

  // Ends the walk at hand (Finish), then stops the threads and waits for them.
  ~ReadAhead();

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Begins a walk at the iterator's current item; the threads are started by the first walk (see
  // AloneFirst).
  // `units`, when known, are the walk's units (GetUnitCount): once the items the export took hold
  // as many, an item the export loaded itself is taken for the last, and the loading thread is not
  // woken to look past it (the export looks itself; should there be more, the walk goes on as
  // without units).
  // REQUIRES: `iterator` is not empty and has begun; no walk is on; nothing else walks it until
  // Finish. Throws what starting a thread throws (std::system_error), with no walk begun.
  void Start(boost::shared_ptr<IAssetIterator> iterator, std::optional<uint64_t> units = std::nullopt);

  // Ends the walk: waits until no thread works on it, drops the items still queued and frees the
  // spent ones (here, what a preparing thread had not freed yet), so that nothing of the walk is
  // used once it returns. Nothing when no walk is on. Throws nothing.
  void Finish();

  // As the iterator's HasCurrent at the next item. The held log and progress calls of the walk up
  // to that item are made first. An exception of any type that the source threw at the item, or
  // that loading or preparing it met (std::bad_alloc), is thrown here or by GetCurrent, where a
  // walk on one thread would have met it; once thrown, it is thrown again by every later
  // HasCurrent and GetCurrent of the walk.
  bool HasCurrent();

  // As the iterator's GetCurrent: the query result loaded ahead, on the first call for an item.
  boost::shared_ptr<IAssetQueryResult> GetCurrent();

  // As the iterator's Increment. When the export walked this item itself, it moves on and hands
  // the walk back.
  void Increment();

  // Hands the item the export is done with (the last one HasCurrent went to) to the thread that
  // prepared it, else to the first preparing thread, which releases it: in batches of
  // kReleaseBatch, and what is left when the walk ends. One the export thread prepared is
  // released here. Both are empty afterwards.
  void Release(boost::shared_ptr<IAssetQueryResult>& result, boost::shared_ptr<IAsset>& asset);

  // While HasCurrent waits for the next item and another thread walks the source to it or prepares
  // it, `show` is called on the export thread about once per ItemProgress::kPostInterval with the
  // units of that item done so far (ItemProgress::UnitsDone). The item the export loads or prepares
  // itself reports to the export thread's own progress (ItemProgress::Current), an item it
  // prepares ahead of the next one to none.
  void WatchItemProgress(std::function<void(int64_t units)> show) {
    exportThread_.CheckHere();
    watchItemProgress_ = std::move(show);
  }

  // At most this many items, and items of at most this many bytes (at least one item), wait
  // loaded: enough to cover the time of a slow item, and for the preparing threads to stay ahead
  // of a writer that is as fast as they are (the queue is filled again only once half of it is
  // taken), little memory beside a message being written.
  static constexpr size_t kMaxItems = 96;
  static constexpr uint64_t kMaxBytes = 32 * 1024 * 1024;
  // Spent items are handed over for release in batches of this many, and a full queue is filled
  // again once the export has taken half of it: the threads then wake once per batch, not once per
  // item.
  static constexpr size_t kReleaseBatch = 8;
  // An export that finds its next item taken on by a preparing thread and not ready waits until
  // this many items at the front of the queue are ready (or all there are, if fewer), unless one
  // of them waits for a thread to take it on, which it then prepares itself: it then writes them
  // one after another and the threads wake once per batch, not once per item. Where the progress is
  // watched (WatchItemProgress), a batch that keeps a ready next item waiting for
  // ItemProgress::kPostInterval waits for a slow item: the next item is taken then.
  static constexpr size_t kExportBatch = 4;
  // The most preparing threads started: beside the export and the walk, enough to keep up with
  // writing without taking every core.
  static constexpr unsigned kMaxPreparers = 3;

  // Does ahead what the conversion of the asset would do (IAsset::PrepareForConversion) and
  // answers the bytes the asset then holds; 0 when preparing failed, which the conversion then
  // meets and reports. Throws nothing.
  static uint64_t PrepareAsset(IAsset& asset);

 private:
  enum Kind {
    kItem,        // a loaded item
    kEnd,         // the walk is over
    kFailed,      // the source threw
    kHandedOver,  // the export walks this item itself
  };

  // Where an entry stands between loading and the export taking it. An entry moves forward only:
  // kToPrepare, then kPreparing once one thread takes it on, then kReady.
  enum Stage {
    kToPrepare,  // loaded; its deferred loading or its preparing waits for a thread
    kPreparing,  // a thread (`preparer`) runs it, without the mutex
    kReady,      // the export may take it: loaded and prepared, or needing neither
  };

  struct Entry {
    Kind kind = kItem;
    // Whether HasCurrent already answered true at this item (and GetCurrent was asked or threw).
    bool hadCurrent = false;
    // Whether GetCurrent was already asked; `result` holds its answer.
    bool fetched = false;
    boost::shared_ptr<IAssetQueryResult> result;
    Stage stage = kReady;
    // The thread that took it on (an index into preparers_, or kByExport); kNoPreparer while none
    // has, or when it needed none.
    unsigned preparer = kNoPreparer;
    // The iterator's deferred loading of the item, still to be run; empty once it ran (or
    // without one). A result is only in `result` once it ran, and its log calls are then the last
    // of `calls`.
    DeferredLoad deferred;
    // The asset still to be prepared; empty once it is (or without one).
    boost::shared_ptr<IAsset> unprepared;
    std::exception_ptr error;
    uint64_t bytes = 0;
    // The iterator's log and progress calls since the previous item.
    std::vector<std::function<void()>> calls;
  };

  using Spent = std::vector<std::pair<boost::shared_ptr<IAssetQueryResult>, boost::shared_ptr<IAsset>>>;

  // What a preparing thread is handed: spent items it prepared, to free; with `walkEnds`, the last
  // of the walk, which Finish waits for it to have freed; nothing, to look for an item to prepare.
  struct ToPreparer {
    Spent spent;
    bool walkEnds = false;
  };

  // The preparer of the entries the export thread prepares itself, and of those no thread took on.
  static constexpr unsigned kByExport = ~0u;
  static constexpr unsigned kNoPreparer = ~0u - 1;

  bool Cancelled() const { return cancelable_ && cancelable_->IsCancelled(); }
  // In a debug build, stops the program where the queue's state breaks a rule that the threads
  // rely on (see the body); nothing in a release build.
  void CheckInvariants() const REQUIRES(mutex_);
  void StartThreads() REQUIRES(exportThread_) EXCLUDES(mutex_);
  // Whether the export has taken alone what it takes before the threads start.
  bool ThreadsDue() const REQUIRES(exportThread_);
  Entry Take() REQUIRES(exportThread_) EXCLUDES(mutex_);
  // Whether another item may be loaded: the walk is on, not over, handed over or being ended, and
  // the queue has room (once full, when the export has taken half of it).
  bool MayLoad() REQUIRES(mutex_);
  // Whether the export waiting in Take has something to do: an item to load or prepare, or a
  // batch ready.
  bool ExportMayGoOn() REQUIRES(mutex_);
  // Whether no thread works on the walk any more and every spent item is freed: Finish may end
  // it.
  bool FinishMayGoOn() const REQUIRES(mutex_);
  // Wakes the export when what it waits for has come.
  void WakeExportIfItMayGoOn() REQUIRES(mutex_);
  void Stop() REQUIRES(exportThread_) EXCLUDES(mutex_);
  void Load() EXCLUDES(mutex_);
  void Prepare(unsigned index) EXCLUDES(mutex_);
  Entry* NextToPrepare() REQUIRES(mutex_);
  // The first of the entries at the front that the export waits for which no thread has taken on;
  // null without one.
  Entry* UntakenInBatch() REQUIRES(mutex_);
  // The progress of the next item while another thread loads or prepares it; null otherwise.
  const ZentrelCommon::ItemProgress* NextItemProgress() const REQUIRES(mutex_);
  // Waits until the export may go on, showing the next item's progress meanwhile (see
  // kExportBatch); the mutex is let go meanwhile.
  void WaitForTheExport() REQUIRES(mutex_, exportThread_);
  bool BatchReady() const REQUIRES(mutex_);
  void WakeIdlePreparer() REQUIRES(mutex_);
  // Hands the spent items kept for `preparer` over to it; `walkEnds`: the walk's last.
  void HandSpent(unsigned preparer, bool walkEnds) REQUIRES(exportThread_) EXCLUDES(mutex_);
  // Frees, on the calling preparing thread, the spent items it was handed; the mutex, held on entry
  // and on return, is let go meanwhile.
  void FreeHanded(ToPreparer handed) REQUIRES(mutex_);
  // Loads the next item of the walk on the calling thread, holding the walk (walkerBusy_) and not
  // the mutex, which is held on entry and on return. Queues it (QueueLoaded). `held`: the calls
  // the loading thread holds; null on the export thread, whose calls are made as they come.
  void LoadOnThisThread(HeldCalls* held) REQUIRES(mutex_);
  Entry LoadNext(IAssetIterator& iterator, bool& increment);
  // Queues an entry loaded; `byExport`: the export thread, which prepares it itself, loaded it.
  void QueueLoaded(Entry entry, bool byExport) REQUIRES(mutex_);
  // Runs the entry's deferred loading and prepares its asset; the mutex, held on entry and on
  // return, is let go meanwhile.
  void PrepareEntry(Entry& entry) REQUIRES(mutex_);
  // The iterator, which the export walks itself (walking_). The export thread alone changes
  // iterator_ (under the mutex, between walks), and no other thread uses it while the walk is
  // handed over, so the export reads it without the mutex: that rule is the handing over's, which
  // the analysis cannot see.
  IAssetIterator& WalkedIterator() REQUIRES(exportThread_) NO_THREAD_SAFETY_ANALYSIS { return *iterator_; }

  const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  const unsigned askedPreparers_;
  // Every public method is called on the thread that made the object (the export's).
  const ZentrelCommon::ThreadRole exportThread_;

  // The item at hand, and whether the export walks the iterator itself.
  Entry current_ GUARDED_BY(exportThread_);
  bool walking_ GUARDED_BY(exportThread_) = false;
  // What the source threw, or loading or preparing its item met, once thrown to the export; every
  // later HasCurrent and GetCurrent of the walk throws it again, as nothing of the walk comes
  // after it.
  std::exception_ptr thrown_ GUARDED_BY(exportThread_);
  // Per preparing thread, the spent items not yet handed over to it, and whether it was handed any
  // in this walk.
  std::vector<Spent> releasing_ GUARDED_BY(exportThread_);
  std::vector<char> handedSpent_ GUARDED_BY(exportThread_);
  // Whether the threads were started.
  bool started_ GUARDED_BY(exportThread_) = false;
  // What the export takes alone before they start, and what it took so far.
  const AloneFirst aloneFirst_;
  AloneFirst takenAlone_ GUARDED_BY(exportThread_);
  // See WatchItemProgress; empty for none.
  std::function<void(int64_t)> watchItemProgress_ GUARDED_BY(exportThread_);

  ZentrelCommon::Mutex mutex_;
  ZentrelCommon::CondVar loaderWake_;
  // One for each preparing thread, its one wait: the spent items handed to it, and a word to look
  // for work, so that a wake meant for one thread wakes only that one. Made before the threads
  // start, and not changed while they run; closed to stop them.
  std::unique_ptr<ZentrelCommon::WorkQueue<ToPreparer>[]> toPreparers_;
  ZentrelCommon::CondVar exportWake_;
  // The walk's units, when known, and those of the items taken so far.
  std::optional<uint64_t> walkUnits_ GUARDED_BY(mutex_);
  uint64_t unitsTaken_ GUARDED_BY(mutex_) = 0;
  // The iterator of the walk on; empty between walks. Used without the mutex by the thread that
  // holds the walk (walkerBusy_, or the export while it is handed over).
  boost::shared_ptr<IAssetIterator> iterator_ GUARDED_BY(mutex_);
  // A thread (the loading thread or the export) is inside the iterator.
  bool walkerBusy_ GUARDED_BY(mutex_) = false;
  // Whether the iterator is to move on before the next load: not at the first item, and not after
  // the export walked an item itself (it moved on then); whether the walk is over.
  bool increment_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  // The walk is being ended (Finish): nothing more of it is taken on.
  bool ending_ GUARDED_BY(mutex_) = false;
  // Preparing threads preparing an item outside the lock.
  unsigned busyPreparers_ GUARDED_BY(mutex_) = 0;
  // The preparing threads handed the last spent items of the walk that have not freed them yet.
  unsigned walkEndsUnfreed_ GUARDED_BY(mutex_) = 0;
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
  uint64_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  bool handedOver_ GUARDED_BY(mutex_) = false;
  // The export waits for a batch of ready items, for the walk, or for the threads to be idle.
  bool exportWaits_ GUARDED_BY(mutex_) = false;
  // The loading thread waits for work.
  bool loaderWaits_ GUARDED_BY(mutex_) = false;
  // The loading thread was woken in this walk: until then it loads nothing, so that the walk's
  // first item is the export's to load, however late the thread starts.
  bool loaderWoken_ GUARDED_BY(mutex_) = false;
  // The export loaded the next item itself, with the walk's units known: whether to wake the
  // loading thread is decided once the item is taken and its units are known.
  bool loaderWakeHeld_ GUARDED_BY(mutex_) = false;
  // Why the loading thread stopped without queueing the item it had loaded; null while it goes on.
  std::exception_ptr loadFailure_ GUARDED_BY(mutex_);
  // The queue reached a bound; loading waits until the export has taken half of it.
  bool full_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  // Per preparing thread, whether it waits for work and no word was sent to it since.
  std::vector<char> preparerWaits_ GUARDED_BY(mutex_);
  // Whether the preparing threads were started (they free the spent items they prepared).
  bool preparing_ GUARDED_BY(mutex_) = false;
  // The entries at the front of the queue up to here are ready or taken on.
  size_t takenOnBefore_ GUARDED_BY(mutex_) = 0;

  std::thread loader_ GUARDED_BY(exportThread_);
  std::vector<std::thread> preparers_ GUARDED_BY(exportThread_);
  // The progress of the item each thread loads or prepares, reset (under the mutex) when it takes
  // one on; read by the export. Its counts are atomic.
  ZentrelCommon::ItemProgress loaderProgress_;
  std::unique_ptr<ZentrelCommon::ItemProgress[]> preparerProgress_;
};

}  // namespace ZentrelMIMEEngineCommon
