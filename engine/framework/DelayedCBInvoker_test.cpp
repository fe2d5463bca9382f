/*
 * Drives a real scheduler with a manual clock, so quiet periods pass without waiting for them. The
 * callback counts its calls and records the second at which it ran.
 */
#include "engine/framework/DelayedCBInvoker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "Common/CommonLib/testing/ManualSchedulerClock.h"

namespace {

using ZentrelMIMEEngineCommon::DelayedCBInvoker;

class DelayedCBInvokerTest : public testing::Test {
 protected:
  // Moves the clock to `seconds` after the start and waits until the scheduler sleeps again.
  void RunTo(int64_t seconds) {
    clock->AwaitSleep();
    // The target is absolute: RunTo(20) after RunTo(15) advances the clock by 5000 ms.
    clock->Advance(seconds * 1000 - clock->MonotonicMilliseconds());
    clock->AwaitSleep();
  }

  boost::shared_ptr<ManualSchedulerClock> clock = boost::make_shared<ManualSchedulerClock>();
  // Declared before the invoker and so destroyed after it, since the invoker's destructor removes
  // its schedule from this timer.
  ScheduleTimer timer{15, clock};
  std::atomic<int> calls{0};
  std::atomic<int64_t> calledAt{-1};
  boost::shared_ptr<DelayedCBInvoker> invoker = boost::make_shared<DelayedCBInvoker>(
      [this] {
        ++calls;
        calledAt = clock->MonotonicMilliseconds() / 1000;
      },
      30, &timer);
};

TEST_F(DelayedCBInvokerTest, ABurstOfTriggersEndsInOneCall) {
  invoker->Start();
  invoker->Trigger();
  RunTo(15);
  RunTo(20);  // no tick: the loop sleeps until 45 s
  invoker->Trigger();
  RunTo(45);
  // Measured from the first trigger at 0, 45 would be past the limit of 30; the second one at 20
  // moved the limit to 50.
  EXPECT_EQ(calls, 0) << "45 s is within 30 s of the last trigger";
  RunTo(75);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(calledAt, 75);
  RunTo(105);
  RunTo(135);
  EXPECT_EQ(calls, 1) << "idle after the call";
  invoker->Trigger();
  RunTo(165);
  RunTo(195);
  EXPECT_EQ(calls, 2);
}

TEST_F(DelayedCBInvokerTest, NothingRunsWithoutATriggerOrAfterTheInvokerWent) {
  invoker->Start();
  RunTo(45);
  EXPECT_EQ(calls, 0);
  invoker->Trigger();
  // Dropping the owner runs the destructor, which removes the schedule while a trigger is still
  // pending.
  invoker.reset();
  RunTo(75);
  RunTo(105);
  EXPECT_EQ(calls, 0);
}

TEST(DelayedCBInvoker, StartNeedsASharedOwner) {
  ScheduleTimer timer(15, boost::make_shared<ManualSchedulerClock>());
  // No shared pointer owns this object, so shared_from_this throws before anything is scheduled.
  DelayedCBInvoker onStack([] {}, 30, &timer);
  EXPECT_THROW(onStack.Start(), boost::bad_weak_ptr);
}

}  // namespace
