// A small bounded queue of work handed from one thread to another: the producing side puts items,
// the taking side takes them in order. Every wait wakes on Stop, and what one side threw reaches
// the other: Close(error) after the last item gives the taker the producer's failure once it has
// taken what came before it, and Stop(error) ends the queue at once for both sides, keeping the
// failure for whoever asks (Failure).
//
// The bound is a count of items, a weight (the bytes the items hold, say), or both; an item goes in
// whatever its weight when the queue is empty. With refillAtHalf, a producer that found the queue
// full waits until half of it is taken (half the count and half the weight), so that it wakes once
// for several items rather than once for each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "Common/CommonLib/Mutex.h"

namespace ZentrelCommon {

template <class T>
class WorkQueue {
 public:
  // 0 for either bound: none of that kind.
  struct Bounds {
    size_t items = 0;
    uint64_t weight = 0;
    // A producer that waited for room goes on once half of the queue is taken.
    bool refillAtHalf = false;
  };

  // At most `capacity` items wait (0: no bound).
  explicit WorkQueue(size_t capacity = 0) : WorkQueue(Bounds{capacity, 0, false}) {}
  explicit WorkQueue(Bounds bounds) : bounds_(bounds) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `item` of `weight`, waiting while the queue is full; false (the item dropped) once the
  // queue is stopped. REQUIRES: not closed.
  bool Put(T item, uint64_t weight = 0) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!WaitForRoom()) return false;
    const bool wake = Push(std::move(item), weight);
    lock.Unlock();
    if (wake) itemAdded_.NotifyAll();
    return true;
  }

  // Queues `item` of `weight` when there is room now (false, the item dropped, otherwise: a full
  // queue, then counted as found full by a producer, or a stopped one). REQUIRES: not closed.
  bool TryPut(T item, uint64_t weight = 0) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (stopped_) return false;
    if (!HasRoom()) {
      refilling_ = bounds_.refillAtHalf;
      return false;
    }
    refilling_ = false;
    const bool wake = Push(std::move(item), weight);
    lock.Unlock();
    if (wake) itemAdded_.NotifyAll();
    return true;
  }

  // Waits until a Put would not wait: for a producer whose item costs to make, made only once
  // there is room for it. False once the queue is stopped.
  bool AwaitRoom() EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return WaitForRoom();
  }

  // No item comes after those queued; `error`, when set, is what ended the producing side, thrown
  // by Take once the items before it are taken.
  void Close(std::exception_ptr error = nullptr) EXCLUDES(mutex_) {
    {
      const MutexLock lock(mutex_);
      closed_ = true;
      if (!failure_) failure_ = error;
      closeError_ = std::move(error);
    }
    itemAdded_.NotifyAll();
  }

  // Ends the queue at once: the items waiting are dropped (outside the lock, on this thread),
  // every wait wakes, Put and AwaitRoom answer false and Take none. `error`, when set and the
  // first failure, is kept (Failure).
  void Stop(std::exception_ptr error = nullptr) EXCLUDES(mutex_) {
    std::deque<Queued> dropped;
    {
      const MutexLock lock(mutex_);
      stopped_ = true;
      if (!failure_) failure_ = std::move(error);
      dropped.swap(items_);
      weight_ = 0;
    }
    itemAdded_.NotifyAll();
    itemTaken_.NotifyAll();
  }

  // The next item, waiting for one; none once the queue is stopped, or closed with every item
  // taken. Throws the error Close was given, once, after the last item.
  std::optional<T> Take() EXCLUDES(mutex_) { return TakeOrWait(true, nullptr, {}); }

  // As Take, but the wait is also given up (none) once `cancelled` answers true: what it stands
  // for wakes nothing, so it is asked before the wait and every `every` while it lasts, with the
  // queue's lock held (it must not use the queue). An item that waits is taken, cancelled or not.
  std::optional<T> TakeUnless(const std::function<bool()>& cancelled, std::chrono::milliseconds every)
      EXCLUDES(mutex_) {
    return TakeOrWait(true, &cancelled, every);
  }

  // The next item when one waits; none otherwise (it does not wait). Throws as Take.
  std::optional<T> TryTake() EXCLUDES(mutex_) { return TakeOrWait(false, nullptr, {}); }

  // The threads waiting in Put, AwaitRoom or Take now (for tests that must know a side waits).
  size_t Waiting() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return takersWaiting_ + producersWaiting_;
  }

  // The items waiting now.
  size_t Count() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return items_.size();
  }

  // The first failure given to Close or Stop; null for none.
  std::exception_ptr Failure() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return failure_;
  }

 private:
  struct Queued {
    T item;
    uint64_t weight;
  };

  // Queues the item; answers whether a taker waits for it.
  bool Push(T item, uint64_t weight) REQUIRES(mutex_) {
    items_.push_back(Queued{std::move(item), weight});
    weight_ += weight;
    return takersWaiting_ > 0;
  }

  // Whether a bound is reached (an empty queue takes one item of any weight).
  bool Full() const REQUIRES(mutex_) {
    if (bounds_.items != 0 && items_.size() >= bounds_.items) return true;
    return bounds_.weight != 0 && !items_.empty() && weight_ >= bounds_.weight;
  }

  // Whether a producer may put now: below the bounds, or, once it waited with refillAtHalf, with
  // half of the queue taken.
  bool HasRoom() const REQUIRES(mutex_) {
    if (!refilling_) return !Full();
    return (bounds_.items == 0 || items_.size() <= bounds_.items / 2) &&
           (bounds_.weight == 0 || weight_ <= bounds_.weight / 2);
  }

  // Waits until there is room; false once stopped.
  bool WaitForRoom() REQUIRES(mutex_) {
    while (!stopped_ && !HasRoom()) {
      refilling_ = bounds_.refillAtHalf;
      ++producersWaiting_;
      itemTaken_.Wait(mutex_);
      --producersWaiting_;
    }
    refilling_ = false;
    return !stopped_;
  }

  std::optional<T> TakeOrWait(bool wait, const std::function<bool()>* cancelled, std::chrono::milliseconds every)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (wait && !stopped_ && !closed_ && items_.empty()) {
      if (cancelled != nullptr && (*cancelled)()) return std::nullopt;
      ++takersWaiting_;
      if (cancelled != nullptr) {
        itemAdded_.WaitUntil(mutex_, std::chrono::steady_clock::now() + every);
      } else {
        itemAdded_.Wait(mutex_);
      }
      --takersWaiting_;
    }
    if (stopped_) return std::nullopt;
    if (items_.empty()) {
      if (closed_ && closeError_) std::rethrow_exception(std::exchange(closeError_, nullptr));
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front().item));
    weight_ -= items_.front().weight;
    items_.pop_front();
    // A producer that waits for room is woken once there is room for it.
    const bool wake = producersWaiting_ > 0 && HasRoom();
    lock.Unlock();
    if (wake) itemTaken_.NotifyAll();
    return item;
  }

  const Bounds bounds_;
  mutable Mutex mutex_;
  // Woken for the takers, and for the producers.
  CondVar itemAdded_;
  CondVar itemTaken_;
  std::deque<Queued> items_ GUARDED_BY(mutex_);
  // The sum of the weights of items_.
  uint64_t weight_ GUARDED_BY(mutex_) = 0;
  // A producer found the queue full and waits for half of it to be taken (refillAtHalf).
  bool refilling_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::exception_ptr closeError_ GUARDED_BY(mutex_);
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  size_t takersWaiting_ GUARDED_BY(mutex_) = 0;
  size_t producersWaiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace ZentrelCommon
