// Walks a folder's iterator on a thread of its own, ahead of the export, and hands the query
// results over in order: loading an item (reading and parsing a message) then overlaps with
// writing the ones before it.
#pragma once

#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CommonLib/ICancelable.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"

namespace ZentrelMIMEEngineCommon {

// The export thread sees the calls of a plain walk (HasCurrent, GetCurrent, Increment) and the
// iterator sees the calls it would see from a walk on one thread, each made once and in the same
// order. The log and progress calls the iterator makes through an OrderedLogger or
// OrderedPresenter while it is walked ahead are held with the item it was at and made on the
// export thread in HasCurrent, when the export reaches that item.
//
// The iterator is used by one thread at a time: the read-ahead thread while it runs ahead, the
// export thread when the read-ahead has stopped at an item and handed the walk over. It stops
// at an item that answers busy (the export retries it with its delay, and a cancel request ends
// those retries), and at the next item once the export is cancelled. The export thread then
// walks on itself until the item is done and hands the walk back.
//
// Preparing threads prepare the loaded items for their conversion (for mail: read from the parsed
// message everything the conversion writes, so that the export thread only writes) and release the
// items the export is done with, each on the thread that prepared it, whose memory it mostly is:
// freeing a parsed message costs about a tenth of writing it, and far more on another thread. An
// iterator that defers the expensive part of its loading (GetCurrentDeferred: reading and parsing a
// message) has that part done there too, its log calls made with the item's, so that the walk
// itself stays cheap. Each item is prepared by one of them; several items are prepared at once
// where the program may run on the processors for it (its processor mask, not the machine's count).
// The export takes the items in order, each once it is prepared.
//
// Every public method is called on one thread, the export thread.
class ReadAhead {
 public:
  // Starts the threads at the iterator's current item, with `preparers` preparing threads (at least
  // one; 0 chooses by the processors the calling thread may run on). REQUIRES: `iterator` is not
  // empty and has begun; nothing else walks it while this object lives. `cancelable` may be empty.
  ReadAhead(boost::shared_ptr<IAssetIterator> iterator, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable,
            unsigned preparers = 0);

  // Stops the threads and waits for them; the items still queued are dropped.
  ~ReadAhead();

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As the iterator's HasCurrent at the next item. The held log and progress calls of the walk up
  // to that item are made first. An exception of any type that the source threw at the item, or
  // that loading or preparing it met on their threads (std::bad_alloc), is thrown here or by
  // GetCurrent, where a walk on one thread would have met it.
  bool HasCurrent();

  // As the iterator's GetCurrent: the query result loaded ahead, on the first call for an item.
  boost::shared_ptr<IAssetQueryResult> GetCurrent();

  // As the iterator's Increment. When the export walked this item itself, it moves on and hands
  // the walk back.
  void Increment();

  // Hands the item the export is done with (the last one HasCurrent went to) to the thread that
  // prepared it, else to the first preparing thread, which releases it: in batches of
  // kReleaseBatch, and what is left when the walk stops. Both are empty afterwards.
  void Release(boost::shared_ptr<IAssetQueryResult>& result, boost::shared_ptr<IAsset>& asset);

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
  // An export that finds its next item not ready waits until this many items at the front of the
  // queue are ready (or all there are, if fewer): it then writes them one after another and the
  // threads wake once per batch, not once per item.
  static constexpr size_t kExportBatch = 4;
  // The most preparing threads started: beside the export and the walk, enough to keep up with
  // writing without taking every core.
  static constexpr unsigned kMaxPreparers = 3;

 private:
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
    // Whether the export may take the item: it is loaded and prepared (or needs neither).
    bool ready = true;
    // Whether a preparing thread has taken it on, and which one (an index into preparers_).
    bool preparing = false;
    unsigned preparer = 0;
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

  bool Cancelled() const { return cancelable_ && cancelable_->IsCancelled(); }
  Entry Take();
  bool MayLoad(bool finished);
  void Stop();
  void Load();
  void Prepare(unsigned index);
  Entry* NextToPrepare();
  bool BatchReady() const;
  void WakeIdlePreparer();
  Entry LoadNext(bool& increment);
  void PrepareEntry(Entry& entry, std::unique_lock<std::mutex>& lock);
  static uint64_t PrepareAsset(IAsset& asset);

  const boost::shared_ptr<IAssetIterator> iterator_;
  const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;

  // Export thread only: the item at hand, and whether the export walks the iterator itself.
  Entry current_;
  bool walking_ = false;
  // Export thread only: per preparing thread, the spent items not yet handed over to it.
  std::vector<Spent> releasing_;

  std::mutex mutex_;
  std::condition_variable loaderWake_;
  // One for each preparing thread, so that a wake meant for one thread wakes only that one.
  std::unique_ptr<std::condition_variable[]> preparerWakes_;
  std::condition_variable exportWake_;
  // Under the mutex.
  std::deque<Entry> queue_;
  uint64_t queuedBytes_ = 0;
  bool handedOver_ = false;
  // The export waits for a batch of ready items.
  bool exportWaits_ = false;
  // Why the loading thread stopped without queueing the item it had loaded; null while it goes on.
  std::exception_ptr loadFailure_;
  // The queue reached a bound; loading waits until the export has taken half of it.
  bool full_ = false;
  bool stop_ = false;
  // Per preparing thread, the spent items it prepared, and whether it waits for work and no wake
  // was sent to it since.
  std::vector<Spent> spent_;
  std::vector<char> preparerWaits_;
  // The entries at the front of the queue up to here are ready or taken on.
  size_t takenOnBefore_ = 0;

  std::thread loader_;
  std::vector<std::thread> preparers_;
};

}  // namespace ZentrelMIMEEngineCommon
