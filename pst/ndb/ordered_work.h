// Work items made on a few threads and taken in order on the calling thread: the disk commit
// encodes and checksums its blocks in parallel and writes them one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "Common/CommonLib/Mutex.h"

namespace pstcore {

// Threads that runs borrow and give back, started when a run needs one more than wait idle and
// kept until this object goes: a large export makes a few hundred runs, and starting a thread
// costs about as much as encoding a few blocks. A job is taken by a waiting thread or by one
// started for it, never queued behind another job. A job is to deal with its own failures: what
// it lets through ends at the top of its thread, reported on the diagnostic channel, and the
// thread goes on serving. Thread-safe.
class work_threads {
 public:
  work_threads() = default;
  work_threads(const work_threads&) = delete;
  work_threads& operator=(const work_threads&) = delete;
  // Waits for the jobs that run and ends the threads.
  ~work_threads();

  // Runs `job` on one of the threads. Throws std::system_error when a thread is needed and cannot
  // be started; the job is then not run.
  void post(std::function<void()> job);

 private:
  void serve() EXCLUDES(mutex_);

  ZentrelCommon::Mutex mutex_;
  ZentrelCommon::CondVar wake_;
  // A few at a time: a vector, which costs nothing until used (each database has one of these).
  std::vector<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  size_t waiting_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
};

// Runs produce(i) for every i in [0, count) on up to `threads` threads (the calling thread among
// them, the others from `helpers`) and consume(i) on the calling thread in ascending order, each
// once produce(i) is done. At most `window` items are produced ahead of the last one consumed,
// which bounds what waits in memory. With threads <= 1 the calling thread alternates produce(i)
// and consume(i) alone. produce must touch only what no other item's produce or any consume
// changes. An exception of any type from produce or consume stops the run: the other threads
// finish the item they have, nothing further is produced or consumed, and the first exception
// passes to the caller once they are done (a produce's in place of its item's consume, after the
// items before it).
// REQUIRES: window >= 1.
void run_ordered(work_threads& helpers, size_t count, unsigned threads, size_t window,
                 const std::function<void(size_t)>& produce, const std::function<void(size_t)>& consume);

}  // namespace pstcore
