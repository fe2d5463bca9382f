#include "pst/ndb/ordered_work.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "Common/CommonLib/DiagnosticLog.h"

namespace pstcore {

namespace {

// The top of a helper thread: whatever a job lets through ends here, reported, so that neither
// the thread nor the process ends with it.
void run_job(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST helper thread - a job failed: %s\n", e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST helper thread - a job failed with an exception of unknown type\n");
  }
}

}  // namespace

work_threads::~work_threads() {
  std::vector<std::thread> threads;
  {
    const ZentrelCommon::MutexLock lock(mutex_);
    closing_ = true;
    // No thread is started once closing: a post meanwhile would be the caller's misuse.
    threads.swap(threads_);
  }
  wake_.NotifyAll();
  for (std::thread& t : threads) t.join();
}

void work_threads::post(std::function<void()> job) {
  ZentrelCommon::MutexLock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= waiting_) {
    lock.Unlock();
    wake_.NotifyOne();
    return;
  }
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
}

void work_threads::serve() {
  ZentrelCommon::MutexLock lock(mutex_);
  for (;;) {
    while (!jobs_.empty()) {
      const std::function<void()> job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
      lock.Unlock();
      run_job(job);
      lock.Lock();
    }
    if (closing_) return;
    ++waiting_;
    wake_.Wait(mutex_);
    --waiting_;
  }
}

namespace {

// The helpers of one run that have not finished, shared with them: the last one still signals
// while the run returns.
struct helpers_left {
  ZentrelCommon::Mutex mutex;
  ZentrelCommon::CondVar done;
  size_t count GUARDED_BY(mutex) = 0;
};

// The threads meet only when one of them must wait: a helper when the window is full, the
// calling thread when the item it takes next is not done. Each wake-up costs a system call, so
// a helper that found the window full sleeps until half of it is free again, and the calling
// thread is woken only for the item it waits for.
class ordered_run {
 public:
  ordered_run(size_t count, size_t window, const std::function<void(size_t)>& produce)
      : count_(count), window_(window), resume_(std::max<size_t>(window / 2, 1)), produce_(produce), done_(count, 0) {}

  // A helper thread: produces whatever may be produced until nothing is left or the run stops.
  void help() EXCLUDES(mutex_) {
    const ZentrelCommon::MutexLock lock(mutex_);
    for (;;) {
      if (stopped_ || next_ >= count_) return;
      if (free_slots() == 0) {
        // Every wake-up clears the flag, also one that finds the window full again (the calling
        // thread may have filled it meanwhile): otherwise the next consumed() would take the
        // wake-up as still on its way, and no helper would be woken again.
        ++sleeping_;
        space_.Wait(mutex_);
        --sleeping_;
        woken_ = false;
        continue;
      }
      produce_locked();
    }
  }

  // The calling thread: waits for item i, producing others meanwhile when it may. Throws what
  // produce(i) threw.
  void wait_for(size_t i) EXCLUDES(mutex_) {
    const ZentrelCommon::MutexLock lock(mutex_);
    while (!done_[i]) {
      // Every item before the first that failed was taken on before it, and is done or failed.
      if (i == failed_) std::rethrow_exception(failure_);
      if (!stopped_ && next_ < count_ && free_slots() > 0) {
        produce_locked();
      } else {
        awaited_ = i;
        ready_.Wait(mutex_);
        awaited_ = kNone;
      }
    }
  }

  void consumed(size_t i) EXCLUDES(mutex_) {
    bool wake = false;
    {
      const ZentrelCommon::MutexLock lock(mutex_);
      consumed_ = i + 1;
      wake = sleeping_ > 0 && !woken_ && free_slots() >= resume_;
      if (wake) woken_ = true;
    }
    if (wake) space_.NotifyAll();
  }

  void stop() EXCLUDES(mutex_) {
    {
      const ZentrelCommon::MutexLock lock(mutex_);
      stopped_ = true;
    }
    space_.NotifyAll();
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t free_slots() const REQUIRES(mutex_) { return consumed_ + window_ > next_ ? consumed_ + window_ - next_ : 0; }

  // Takes the next item, produces it without the lock and marks it done; one whose produce threw
  // stops the run. The mutex, held on entry and on return, is let go meanwhile.
  void produce_locked() REQUIRES(mutex_) {
    const size_t item = next_++;
    mutex_.Unlock();
    std::exception_ptr failure;
    try {
      produce_(item);
    } catch (...) {
      failure = std::current_exception();
    }
    mutex_.Lock();
    if (failure) {
      stopped_ = true;
      if (item < failed_) {
        failed_ = item;
        failure_ = failure;
      }
      space_.NotifyAll();
    } else {
      done_[item] = 1;
    }
    if (item == awaited_) ready_.NotifyOne();
  }

  const size_t count_;
  const size_t window_;
  const size_t resume_;
  const std::function<void(size_t)>& produce_;
  ZentrelCommon::Mutex mutex_;
  ZentrelCommon::CondVar space_;  // helpers wait for room in the window
  ZentrelCommon::CondVar ready_;  // the calling thread waits for the item it takes next
  std::vector<char> done_ GUARDED_BY(mutex_);
  size_t next_ GUARDED_BY(mutex_) = 0;
  size_t consumed_ GUARDED_BY(mutex_) = 0;
  size_t awaited_ GUARDED_BY(mutex_) = kNone;
  int sleeping_ GUARDED_BY(mutex_) = 0;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  // The first item whose produce threw, and what it threw; kNone while none has.
  size_t failed_ GUARDED_BY(mutex_) = kNone;
  std::exception_ptr failure_ GUARDED_BY(mutex_);
};

}  // namespace

void run_ordered(work_threads& helpers_from, size_t count, unsigned threads, size_t window,
                 const std::function<void(size_t)>& produce, const std::function<void(size_t)>& consume) {
  const size_t helpers = std::min<size_t>(threads <= 1 ? 0 : threads - 1, count <= 1 ? 0 : count - 1);
  if (helpers == 0) {
    for (size_t i = 0; i < count; ++i) {
      produce(i);
      consume(i);
    }
    return;
  }
  ordered_run run(count, std::max<size_t>(window, 1), produce);
  const auto left = std::make_shared<helpers_left>();
  const auto finish = [&] {
    run.stop();
    const ZentrelCommon::MutexLock lock(left->mutex);
    while (left->count != 0) left->done.Wait(left->mutex);
  };
  try {
    for (size_t h = 0; h < helpers; ++h) {
      {
        const ZentrelCommon::MutexLock lock(left->mutex);
        ++left->count;
      }
      try {
        // help() lets nothing through: a produce that throws stops the run.
        helpers_from.post([&run, left] {
          run.help();
          const ZentrelCommon::MutexLock lock(left->mutex);
          --left->count;
          left->done.NotifyAll();
        });
      } catch (...) {
        const ZentrelCommon::MutexLock lock(left->mutex);
        --left->count;
        throw;
      }
    }
    for (size_t i = 0; i < count; ++i) {
      run.wait_for(i);
      consume(i);
      run.consumed(i);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace pstcore
