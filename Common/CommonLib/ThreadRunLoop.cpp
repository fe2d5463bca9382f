#include "Common/CommonLib/ThreadRunLoop.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>

#include "Common/CommonLib/DiagnosticLog.h"

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;

// Runs `work`, writing an escaping exception to the diagnostic channel as coming from `method`.
// The top of the loop's thread for each invocation and tick: nothing above it could take an
// exception, and one job's failure must not end the jobs after it, so every kind is caught here.
template <class Work>
void RunCaught(const Work& work, const char* method) {
  try {
    work();
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Unhandled Exception in ThreadRunLoop::%s. [%s]\n", method, e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Unhandled Exception in ThreadRunLoop::%s.\n", method);
  }
}

class SystemClock : public SchedulerClock {
 public:
  int64_t MonotonicMilliseconds() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  time_t WallTime() override { return time(nullptr); }
  void SleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadline) override {
    if (deadline == kNoDeadline) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline)));
    }
  }
};

}  // namespace

boost::shared_ptr<SchedulerClock> SystemSchedulerClock() {
  static const boost::shared_ptr<SchedulerClock> clock(new SystemClock);
  return clock;
}

ThreadRunLoop::ThreadRunLoop(uint64_t intervalSeconds, bool start, boost::shared_ptr<SchedulerClock> clock)
    : clock_(std::move(clock)),
      interval_(static_cast<int64_t>(std::min<uint64_t>(intervalSeconds, INT64_MAX / kMillisecondsPerSecond)) *
                kMillisecondsPerSecond) {
  if (start) Start();
}

ThreadRunLoop::~ThreadRunLoop() {
  Stop(0);
  if (thread_.joinable()) {
    if (OnLoopThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Destroy what is still queued outside the mutex: a function's captures may call back into us.
  std::list<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    dropped.swap(invocations_);
    tickers_.clear();
  }
}

bool ThreadRunLoop::Start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ != kNotStarted) return false;
  // Running from here on, so that a caller who waits for a function right after the start is
  // not turned away before the thread has begun.
  state_ = kRunning;
  thread_ = std::thread([this] { Run(); });
  threadId_ = thread_.get_id();
  return true;
}

uint32_t ThreadRunLoop::ExitCode() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return exitCode_;
}

size_t ThreadRunLoop::QueuedInvocations() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return invocations_.size();
}

bool ThreadRunLoop::InvokeMethod(std::function<void()> function, bool wait) {
  if (!wait) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      invocations_.push_back(std::move(function));
    }
    wake_.notify_one();
    return true;
  }
  if (OnLoopThread()) {
    // Queued, it could only run after this call returned.
    RunCaught(function, "Invoke");
    return true;
  }
  // The promise moves into the queued wrapper, its only owner: when the loop drops the wrapper
  // unrun, the promise goes with it and the waiting caller sees a broken promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != kRunning) return false;
    invocations_.push_back([function = std::move(function), done = std::move(done)] {
      RunCaught(function, "Invoke");
      done->set_value();
    });
  }
  wake_.notify_one();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

bool ThreadRunLoop::AddTicker(const boost::shared_ptr<RunLoopTicker>& ticker, uint16_t intervalSeconds) {
  if (intervalSeconds == 0 || !ticker) return false;
  const int64_t interval = int64_t{intervalSeconds} * kMillisecondsPerSecond;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wasEmpty = tickers_.empty();
    tickers_.push_back(boost::shared_ptr<TickerEntry>(new TickerEntry{ticker, interval, interval}));
  }
  if (wasEmpty) wake_.notify_one();
  return true;
}

bool ThreadRunLoop::RemoveTicker(const RunLoopTicker* ticker) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : tickers_) {
    const boost::shared_ptr<RunLoopTicker> alive = entry->ticker.lock();
    if (ticker == nullptr ? !alive : alive.get() == ticker) {
      entry->ticker.reset();
      return true;
    }
  }
  return false;
}

void ThreadRunLoop::Stop(uint32_t exitCode) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != kRunning) return;
  exitCode_ = exitCode;
  state_ = kStopRequested;
  wake_.notify_all();
  // The loop's own thread cannot wait for itself: it ends after the pass it is in.
  if (OnLoopThread()) return;
  stopped_.wait(lock, [this] { return state_ != kStopRequested; });
}

void ThreadRunLoop::TickPass(int64_t delta) {
  std::vector<boost::shared_ptr<TickerEntry>> entries;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    entries = tickers_;
  }
  bool clean = false;
  // Only this thread reads or writes an entry's interval and elapsed time after its creation.
  for (const auto& entry : entries) {
    entry->elapsed += delta;
    if (entry->elapsed <= entry->interval) continue;
    boost::shared_ptr<RunLoopTicker> ticker;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ticker = entry->ticker.lock();
    }
    if (ticker) {
      RunCaught([&ticker] { ticker->Tick(); }, "Tick");
    } else {
      clean = true;
    }
    entry->elapsed %= entry->interval;
  }
  if (clean) {
    std::lock_guard<std::mutex> guard(mutex_);
    tickers_.erase(std::remove_if(tickers_.begin(), tickers_.end(),
                                  [](const boost::shared_ptr<TickerEntry>& entry) { return entry->ticker.expired(); }),
                   tickers_.end());
  }
}

uint32_t ThreadRunLoop::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t t = clock_->MonotonicMilliseconds();
  int64_t previous = t;
  while (state_ == kRunning) {
    std::list<std::function<void()>> batch;
    batch.swap(invocations_);
    const bool haveTickers = !tickers_.empty();
    lock.unlock();

    for (const auto& function : batch) RunCaught(function, "Invoke");
    batch.clear();
    if (haveTickers) TickPass(t - previous);

    lock.lock();
    const int64_t now = clock_->MonotonicMilliseconds();
    if (!invocations_.empty() || now - t >= interval_) {
      previous = t;
      t = now;
    } else if (tickers_.empty()) {
      if (state_ == kRunning) clock_->SleepUntil(lock, wake_, SchedulerClock::kNoDeadline);
      previous = t = clock_->MonotonicMilliseconds();
    } else {
      const int64_t deadline = t + interval_;
      if (state_ == kRunning) clock_->SleepUntil(lock, wake_, deadline);
      previous = t;
      // A full sleep counts as exactly one interval, one cut short as the time that passed.
      t = std::min(clock_->MonotonicMilliseconds(), deadline);
    }
  }
  // Functions that will never run are dropped; dropping a waiter's wrapper releases the waiter.
  std::list<std::function<void()>> dropped;
  dropped.swap(invocations_);
  state_ = kStopped;
  stopped_.notify_all();
  const uint32_t exitCode = exitCode_;
  lock.unlock();
  return exitCode;
}

int SetThreadName(const std::string& name) { return pthread_setname_np(pthread_self(), name.c_str()); }
