// Test support: a scheduler clock that stands still until the test moves it. The loop that sleeps
// on it is woken when the time moves, so a test drives a scheduler through hours in milliseconds:
// AwaitSleep until the loop has finished its pass and sleeps, then Advance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Common/CommonLib/SchedulerClock.h"

class ManualSchedulerClock : public SchedulerClock {
 public:
  explicit ManualSchedulerClock(time_t wallStart = 1'700'000'000) : wall_(wallStart) {}

  int64_t MonotonicMilliseconds() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return monotonic_;
  }
  time_t WallTime() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return wall_ + static_cast<time_t>(monotonic_ / 1000);
  }

  void SleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadline) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (monotonic_ >= deadline) return;
      sleeperLock_ = lock.mutex();
      sleeperWake_ = &wake;
      deadline_ = deadline;
      asleep_ = true;
      ++sleeps_;
    }
    changed_.notify_all();
    // The sleeper's mutex is held until wait() releases it, so an Advance, which takes that mutex
    // before it notifies, cannot slip in between.
    wake.wait(lock);
    std::lock_guard<std::mutex> guard(mutex_);
    asleep_ = false;
  }

  // Waits until the loop sleeps, in a sleep begun after the first `after` sleeps (throws after 20
  // real seconds), and answers its deadline (kNoDeadline when it sleeps until woken). Something
  // that wakes the loop from outside (a queued function, a first ticker) is awaited with the count
  // of Sleeps() taken before it.
  int64_t AwaitSleep(int after = -1) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return asleep_ && sleeps_ > after; }))
      throw std::runtime_error("the loop did not go to sleep");
    return deadline_;
  }

  // Number of sleeps begun so far.
  int Sleeps() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sleeps_;
  }

  // Moves both clocks on and wakes a sleeping loop whose deadline has come.
  void Advance(int64_t milliseconds) {
    std::mutex* sleeperLock = nullptr;
    std::condition_variable* sleeperWake = nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      monotonic_ += milliseconds;
      if (asleep_ && monotonic_ >= deadline_) {
        sleeperLock = sleeperLock_;
        sleeperWake = sleeperWake_;
        asleep_ = false;
      }
    }
    if (sleeperWake != nullptr) {
      std::lock_guard<std::mutex> guard(*sleeperLock);
      sleeperWake->notify_all();
    }
  }

  // AwaitSleep, then Advance by whole seconds.
  void AdvanceSeconds(int64_t seconds) {
    AwaitSleep();
    Advance(seconds * 1000);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t monotonic_ = 0;
  time_t wall_;
  std::mutex* sleeperLock_ = nullptr;
  std::condition_variable* sleeperWake_ = nullptr;
  int64_t deadline_ = 0;
  bool asleep_ = false;
  int sleeps_ = 0;
};
