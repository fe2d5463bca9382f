// The clocks a scheduler reads and the way it sleeps, behind one interface so that tests can run
// a scheduler on time of their own instead of waiting for the real one.
#pragma once

#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

class SchedulerClock {
 public:
  // A sleep without a deadline.
  static constexpr int64_t kNoDeadline = INT64_MAX;

  virtual ~SchedulerClock() = default;

  // Milliseconds on a monotonic scale: never goes back and does not follow changes of the wall
  // clock. 64 bits do not wrap in the life of any process.
  virtual int64_t MonotonicMilliseconds() = 0;

  // The wall clock: seconds since 1970.
  virtual time_t WallTime() = 0;

  // REQUIRES: `lock` is held. Waits on `wake`, releasing `lock` meanwhile, until `wake` is
  // notified or MonotonicMilliseconds() reaches `deadline` (kNoDeadline: only a notification ends
  // the wait). May also return early for no reason; `lock` is held again on return.
  virtual void SleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadline) = 0;
};

// steady_clock, time() and a timed wait on the condition variable. One shared instance.
boost::shared_ptr<SchedulerClock> SystemSchedulerClock();
