// Test support: drives the automatic update notifications of a store without waiting for real
// time. A scheduler runs on a manual clock; the main queue and the update notifications are
// recorded, and each step of the clock delivers what the scheduler posted.
#pragma once

#include <boost/make_shared.hpp>
#include <cstdint>

#include "Common/CommonLib/ScheduleTimer.h"
#include "Common/CommonLib/testing/ManualSchedulerClock.h"
#include "engine/framework/ZTNotification.h"
#include "engine/framework/testing/MainQueueRecorder.h"
#include "engine/framework/testing/NotificationRecorder.h"

class AutoupdateHarness {
 public:
  // The scheduler to hand to the store (SetAutoupdateTiming).
  ScheduleTimer* Timer() { return &timer_; }

  // Runs `enable`, which starts an invoker on Timer(). A scheduler that slept without any schedule
  // is woken by the new one, not by the clock: that wake is awaited, so that the next step of the
  // clock finds the scheduler asleep on its new deadline.
  template <class Enable>
  void Enabling(Enable enable) {
    const int sleeps = clock_->Sleeps();
    const bool idle = sleeps > 0 && clock_->AwaitSleep() == SchedulerClock::kNoDeadline;
    enable();
    if (idle) clock_->AwaitSleep(sleeps);
  }

  // Moves the clock on by `seconds`, lets the scheduler's pass end and runs the main queue.
  // REQUIRES: an invoker was started on Timer() (the scheduler's thread runs).
  void Advance(int64_t seconds) {
    clock_->AdvanceSeconds(seconds);
    clock_->AwaitSleep();
    queue_.RunAll();
  }

  // Advances in steps of 15 seconds until an update notification has been delivered, for at most
  // `steps` steps; answers the clock's seconds then, or -1 when none came.
  int64_t RunUntilNotified(int steps) {
    const size_t before = Updates();
    for (int i = 0; i < steps; ++i) {
      Advance(15);
      if (Updates() > before) return Now();
    }
    return -1;
  }

  // Seconds since the harness was made.
  int64_t Now() { return clock_->MonotonicMilliseconds() / 1000; }
  size_t Updates() const { return Notifications().size(); }
  std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::AssetStoreUpdateContentNotification>> Notifications() const {
    return recorder_.ReceivedOf<ZentrelMIMEEngineCommon::AssetStoreUpdateContentNotification>();
  }
  // Notifications hold their store: a test that awaits a store's end forgets them first.
  void ForgetNotifications() { recorder_.Clear(); }
  void RunMainQueue() { queue_.RunAll(); }

 private:
  boost::shared_ptr<ManualSchedulerClock> clock_ = boost::make_shared<ManualSchedulerClock>();
  ScheduleTimer timer_{ScheduleTimer::kIntervalSeconds, clock_};
  MainQueueRecorder queue_;
  NotificationRecorder recorder_{{ZentrelMIMEEngineCommon::AssetStoreUpdateContentNotification::TypeID()}};
};
