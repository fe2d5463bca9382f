// A small bounded queue of work handed from one thread to another: the producing side puts items,
// the taking side takes them in order. Every wait wakes on Stop, and what one side threw reaches
// the other: Close(error) after the last item gives the taker the producer's failure once it has
// taken what came before it, and Stop(error) ends the queue at once for both sides, keeping the
// failure for whoever asks (Failure).
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "Common/CommonLib/Mutex.h"

namespace ZentrelCommon {

template <class T>
class WorkQueue {
 public:
  // At most `capacity` items wait (0: no bound).
  explicit WorkQueue(size_t capacity = 0) : capacity_(capacity) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `item`, waiting while the queue is full; false (the item dropped) once the queue is
  // stopped. REQUIRES: not closed.
  bool Put(T item) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!stopped_ && capacity_ != 0 && items_.size() >= capacity_) Wait();
    if (stopped_) return false;
    items_.push_back(std::move(item));
    lock.Unlock();
    changed_.NotifyAll();
    return true;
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
    changed_.NotifyAll();
  }

  // Ends the queue at once: the items waiting are dropped (outside the lock, on this thread),
  // every wait wakes, Put answers false and Take none. `error`, when set and the first failure,
  // is kept (Failure).
  void Stop(std::exception_ptr error = nullptr) EXCLUDES(mutex_) {
    std::deque<T> dropped;
    {
      const MutexLock lock(mutex_);
      stopped_ = true;
      if (!failure_) failure_ = std::move(error);
      dropped.swap(items_);
    }
    changed_.NotifyAll();
  }

  // The next item, waiting for one; none once the queue is stopped, or closed with every item
  // taken. Throws the error Close was given, once, after the last item.
  std::optional<T> Take() EXCLUDES(mutex_) { return TakeOrWait(true); }

  // The next item when one waits; none otherwise (it does not wait). Throws as Take.
  std::optional<T> TryTake() EXCLUDES(mutex_) { return TakeOrWait(false); }

  // The threads waiting in Put or Take now (for tests that must know a side waits).
  size_t Waiting() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return waiting_;
  }

  // The first failure given to Close or Stop; null for none.
  std::exception_ptr Failure() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return failure_;
  }

 private:
  void Wait() REQUIRES(mutex_) {
    ++waiting_;
    changed_.Wait(mutex_);
    --waiting_;
  }

  std::optional<T> TakeOrWait(bool wait) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (wait && !stopped_ && !closed_ && items_.empty()) Wait();
    if (stopped_) return std::nullopt;
    if (items_.empty()) {
      if (closed_ && closeError_) std::rethrow_exception(std::exchange(closeError_, nullptr));
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.Unlock();
    // A producer may wait for room.
    if (capacity_ != 0) changed_.NotifyAll();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mutex_;
  CondVar changed_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::exception_ptr closeError_ GUARDED_BY(mutex_);
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  size_t waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace ZentrelCommon
