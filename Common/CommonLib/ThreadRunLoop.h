// One worker thread that runs two kinds of work: functions queued by other threads, each run once
// in queue order, and tickers, whose Tick is called once their interval has passed.
//
// Time. The loop measures time on its clock's monotonic scale, in 64-bit milliseconds. It sleeps at
// most `interval` seconds at a time; a sleep that lasts its full length counts as exactly one
// interval, a sleep cut short by a wake-up counts as the time that really passed. Each ticker
// entry adds that time to its elapsed time at every pass and is due when the elapsed time is
// greater than its interval (equal is not enough); after it was due the elapsed time is taken
// modulo the interval. A new entry starts with the elapsed time equal to its interval, so it is due
// at the first pass in which any time has passed. With a loop interval of 15 seconds and a ticker
// of 15 seconds the ticker thus fires 15 seconds after it was added and then every 30 seconds.
//
// Locking. One mutex guards the state and both lists; it is never held while a function or a Tick
// runs, so those may call every operation here except Stop. Exceptions from functions and ticks are
// written to the diagnostic channel and the loop goes on.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/CommonLib/SchedulerClock.h"

class RunLoopTicker {
 public:
  virtual ~RunLoopTicker() = default;
  // Called on the loop's thread when the ticker's interval has passed.
  virtual void Tick() = 0;
};

class ThreadRunLoop {
 public:
  enum State : uint32_t { kNotStarted = 0, kRunning = 1, kStopRequested = 2, kStopped = 3 };

  // `intervalSeconds` is the longest the thread sleeps between passes. With `start` the thread
  // begins at once; otherwise Start begins it.
  ThreadRunLoop(uint64_t intervalSeconds, bool start, boost::shared_ptr<SchedulerClock> clock = SystemSchedulerClock());
  // Stops the loop and waits for its thread. Functions still queued are dropped unrun.
  ~ThreadRunLoop();
  ThreadRunLoop(const ThreadRunLoop&) = delete;
  ThreadRunLoop& operator=(const ThreadRunLoop&) = delete;

  // Begins the thread of a loop that was not started. False, doing nothing, for any other state.
  bool Start();

  // Queues `function` to run once on the loop's thread and wakes the thread.
  // Without `wait`: always queued, and true; a loop that never runs again never runs it.
  // With `wait`: blocks until the function has run (or thrown) and answers true. Called on the
  // loop's own thread the function runs at once, in place. A loop that is not running queues
  // nothing and answers false at once; a loop that stops before the function's turn drops it and
  // releases the caller with false.
  bool InvokeMethod(std::function<void()> function, bool wait);

  // Adds an entry for `ticker`, which the loop keeps only weakly. False, adding nothing, for an
  // interval of 0 or an empty pointer.
  bool AddTicker(const boost::shared_ptr<RunLoopTicker>& ticker, uint16_t intervalSeconds);

  // Empties the first entry that refers to `ticker` (a null pointer matches the first entry whose
  // ticker has gone); the entry is never ticked after this returns, unless its Tick has already
  // begun, and is dropped by a later pass. False when no entry matches.
  bool RemoveTicker(const RunLoopTicker* ticker);

  // Asks a running loop to stop with `exitCode` and waits until its thread has finished its last
  // pass. Called on the loop's own thread it only asks. Returns at once for a loop in any other state.
  void Stop(uint32_t exitCode);

  State GetState() const { return static_cast<State>(state_.load()); }
  // Functions queued and not yet taken up by a pass.
  size_t QueuedInvocations() const;
  // The exit code given to Stop (0 before).
  uint32_t ExitCode() const;

 private:
  struct TickerEntry {
    boost::weak_ptr<RunLoopTicker> ticker;
    int64_t interval;  // milliseconds
    int64_t elapsed;   // milliseconds since the entry last fired
  };

  uint32_t Run();
  // Runs one tick pass over the entries present now; `delta` is the time since the last pass.
  void TickPass(int64_t delta);
  bool OnLoopThread() const { return std::this_thread::get_id() == threadId_; }

  boost::shared_ptr<SchedulerClock> clock_;
  std::atomic<uint32_t> state_{kNotStarted};
  uint32_t exitCode_ = 0;
  int64_t interval_;  // milliseconds
  std::vector<boost::shared_ptr<TickerEntry>> tickers_;
  std::list<std::function<void()>> invocations_;
  std::condition_variable wake_;     // the thread sleeps on it
  std::condition_variable stopped_;  // Stop waits on it
  mutable std::mutex mutex_;
  std::thread thread_;
  std::thread::id threadId_;
};

// Names the calling thread (at most 15 bytes on Linux); answers pthread_setname_np's result.
int SetThreadName(const std::string& name);
