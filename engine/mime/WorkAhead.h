// Runs a piece of work for each of a row of indices on helper threads ahead of the thread that
// takes the answers in order: for a folder of many files, each probed by a few calls to the system,
// the probing goes on beside the thread that builds the folder tree from the answers. Each index is
// worked once, by whichever thread claims it first; the taking thread, when the answer it waits for
// is being worked elsewhere, claims and works the next ones meanwhile, so that it never idles while
// work is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CommonLib/Mutex.h"

namespace ZentrelMIMEEngineCommon {

template <typename Result>
class WorkAhead {
 public:
  // `work(index)` for each index below `count`, on up to `helpers` threads beside the caller's
  // (none started when a thread cannot be, or for fewer than two indices: the caller works each
  // as it takes it). What work throws is thrown to Take at its index.
  WorkAhead(size_t count, std::function<Result(size_t)> work, unsigned helpers)
      : work_(std::move(work)), results_(count), thrown_(count), done_(count, false) {
    if (count < 2) return;
    try {
      for (unsigned each = 0; each < helpers; ++each) threads_.emplace_back([this] { Help(); });
    } catch (const std::system_error&) {
      // Fewer helpers: the work is shared by those started and the caller.
    }
  }

  // Claims what is left, so that no helper starts more, and waits for the work under way.
  ~WorkAhead() {
    {
      ZentrelCommon::MutexLock lock(mutex_);
      next_ = done_.size();
    }
    for (std::thread& thread : threads_) thread.join();
  }

  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // The answer at `index`, once worked. Called on the thread that made the object, with each
  // index at most once.
  Result Take(size_t index) {
    ZentrelCommon::MutexLock lock(mutex_);
    while (!done_[index]) {
      if (next_ < done_.size()) {
        WorkNext();
      } else {
        ++waiting_;
        while (!done_[index]) changed_.Wait(mutex_);
        --waiting_;
      }
    }
    // The slot was last written by the thread that set done_ under the mutex.
    if (thrown_[index]) std::rethrow_exception(std::exchange(thrown_[index], nullptr));
    return std::move(*results_[index]);
  }

 private:
  void Help() {
    ZentrelCommon::MutexLock lock(mutex_);
    while (next_ < done_.size()) WorkNext();
  }

  // Claims the next index and works it with the mutex let go; the slot of an index claimed is
  // written by its claimer alone until done_ says it is done.
  void WorkNext() REQUIRES(mutex_) {
    const size_t index = next_++;
    mutex_.Unlock();
    std::optional<Result> result;
    std::exception_ptr thrown;
    try {
      result.emplace(work_(index));
    } catch (...) {
      thrown = std::current_exception();
    }
    results_[index] = std::move(result);
    thrown_[index] = std::move(thrown);
    mutex_.Lock();
    done_[index] = true;
    if (waiting_ > 0) changed_.NotifyAll();
  }

  const std::function<Result(size_t)> work_;
  // Per index, written by the thread that claimed it before it marks it done, read after.
  std::vector<std::optional<Result>> results_;
  std::vector<std::exception_ptr> thrown_;
  ZentrelCommon::Mutex mutex_;
  ZentrelCommon::CondVar changed_;
  std::vector<bool> done_ GUARDED_BY(mutex_);
  // The first index no thread has claimed yet.
  size_t next_ GUARDED_BY(mutex_) = 0;
  // Whether the taking thread waits for an answer being worked elsewhere.
  unsigned waiting_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> threads_;
};

}  // namespace ZentrelMIMEEngineCommon
