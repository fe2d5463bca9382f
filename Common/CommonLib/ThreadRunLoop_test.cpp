/*
 * Exercises the worker loop's timing, queueing, stopping and exception handling, mostly on a
 * manual clock, so that ticks depend on the time a test advances and not on real delays. A test
 * changes something, waits until the loop sleeps again, and only then reads counters or the next
 * deadline. Calls that wait for their function also serve as a barrier, because everything queued
 * before them has run by then.
 */
#include "Common/CommonLib/ThreadRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Common/CommonLib/testing/AwaitCondition.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ManualSchedulerClock.h"

namespace {

class CountingTicker : public RunLoopTicker {
 public:
  // Counts before throwing, so a failing tick is counted too. The counter is atomic because the
  // loop's thread writes it while the test's thread may read it.
  void Tick() override {
    ++count;
    thread = std::this_thread::get_id();
    if (throws) throw std::runtime_error("tick failed");
  }
  std::atomic<int> count{0};
  std::atomic<bool> throws{false};
  std::thread::id thread;
};

class ThreadRunLoopTest : public testing::Test {
 protected:
  // Runs `action`, which wakes the loop, and waits until the loop sleeps again. The loop is
  // let finish the pass it is in first: a sleep that the action cuts short before it has begun
  // would otherwise count as the one after the action.
  template <class Action>
  void ThenSleep(Action action) {
    clock->AwaitSleep();
    const int sleeps = clock->Sleeps();
    action();
    clock->AwaitSleep(sleeps);
  }

  // Declared before the loop, which takes it in its constructor; members are destroyed in reverse
  // order, so the loop's thread has ended before the fixture lets go of the clock.
  boost::shared_ptr<ManualSchedulerClock> clock = boost::make_shared<ManualSchedulerClock>();
  ThreadRunLoop loop{15, true, clock};
};

TEST_F(ThreadRunLoopTest, TickersFireOnTheirIntervals) {
  EXPECT_EQ(clock->AwaitSleep(), SchedulerClock::kNoDeadline) << "without tickers the loop sleeps until woken";
  const auto every15 = boost::make_shared<CountingTicker>();
  const auto every30 = boost::make_shared<CountingTicker>();
  ThenSleep([&] { ASSERT_TRUE(loop.AddTicker(every15, 15)); });
  // Only the first entry wakes the loop. This one joins while the loop sleeps towards 15000, and
  // both entries gain their first 15 s in the same pass.
  ASSERT_TRUE(loop.AddTicker(every30, 30));
  EXPECT_EQ(clock->AwaitSleep(), 15000);
  // Elapsed times: 15 s goes 15, 30 (fires, 0), 15, 30 (fires); 30 s goes 30, 45 (fires, 15), 30, 45 (fires).
  const int expected[] = {1, 1, 2, 2, 3};
  for (int step = 0; step < 5; ++step) {
    clock->AdvanceSeconds(15);
    clock->AwaitSleep();
    EXPECT_EQ(every15->count, expected[step]) << "after " << 15 * (step + 1) << " s";
    EXPECT_EQ(every30->count, expected[step]) << "after " << 15 * (step + 1) << " s";
  }
  EXPECT_NE(every15->thread, std::this_thread::get_id());
}

TEST_F(ThreadRunLoopTest, ZeroIntervalAndEmptyTickersAddNothing) {
  clock->AwaitSleep();
  EXPECT_FALSE(loop.AddTicker(boost::make_shared<CountingTicker>(), 0));
  EXPECT_FALSE(loop.AddTicker(nullptr, 15));
  EXPECT_EQ(clock->AwaitSleep(), SchedulerClock::kNoDeadline);
}

TEST_F(ThreadRunLoopTest, GoneAndRemovedTickersAreNeverTicked) {
  auto released = boost::make_shared<CountingTicker>();
  const CountingTicker* releasedAddress = released.get();
  const auto removed = boost::make_shared<CountingTicker>();
  const auto kept = boost::make_shared<CountingTicker>();
  ThenSleep([&] { loop.AddTicker(released, 15); });
  loop.AddTicker(removed, 15);
  loop.AddTicker(kept, 15);
  released.reset();
  // Removal only empties the entry's weak pointer; the entry itself stays in the list until a pass
  // finds it due.
  EXPECT_TRUE(loop.RemoveTicker(removed.get()));
  EXPECT_FALSE(loop.RemoveTicker(removed.get())) << "its entry is empty now";
  EXPECT_FALSE(loop.RemoveTicker(releasedAddress)) << "a gone ticker matches only a null pointer";
  // The kept ticker's elapsed time goes 15 to 30 s (fires, 0), 15 (equal, not due), 30 (fires),
  // which gives two ticks. The two empty entries are due in the first of these passes and are
  // erased there.
  for (int i = 0; i < 3; ++i) clock->AdvanceSeconds(15);
  clock->AwaitSleep();
  EXPECT_EQ(removed->count, 0);
  EXPECT_EQ(kept->count, 2);
  EXPECT_FALSE(loop.RemoveTicker(nullptr)) << "the pass in which they were due dropped both entries";
  EXPECT_TRUE(loop.RemoveTicker(kept.get()));
}

TEST_F(ThreadRunLoopTest, FunctionsRunInOrderOnTheLoopThreadAtOnce) {
  const auto ticker = boost::make_shared<CountingTicker>();
  ThenSleep([&] { loop.AddTicker(ticker, 15); });
  EXPECT_EQ(clock->AwaitSleep(), 15000) << "sleeping with a ticker";
  clock->Advance(5000);
  std::vector<int> order;
  std::thread::id ranOn;
  // The locals captured by reference stay valid because the waited call below returns only after
  // both functions have run.
  loop.InvokeMethod([&] { order.push_back(1); }, false);
  EXPECT_TRUE(loop.InvokeMethod(
      [&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
      },
      true));
  EXPECT_EQ(order, (std::vector<int>{1, 2})) << "the waited call returns after its function ran";
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // The wake-up counts as the 5 s that passed: a new ticker is due at any positive time, and
  // the loop then keeps its deadline 15 s after the time it woke.
  EXPECT_EQ(clock->AwaitSleep(), 20000);
  // The entry started at 15000 ms and gained 5000, so 20000 exceeds its interval; it fires and
  // keeps 5000. If the second function gets a pass of its own, that pass adds 0 ms and fires
  // nothing.
  EXPECT_EQ(ticker->count, 1);
  EXPECT_EQ(loop.QueuedInvocations(), 0u);
}

TEST_F(ThreadRunLoopTest, WaitingOnTheLoopThreadRunsInPlace) {
  bool innerRan = false;
  bool innerResult = false;
  // The inner call waits on the loop's own thread. Had it been queued, it would block the very
  // pass that must end before it could run.
  EXPECT_TRUE(loop.InvokeMethod([&] { innerResult = loop.InvokeMethod([&] { innerRan = true; }, true); }, true));
  EXPECT_TRUE(innerRan);
  EXPECT_TRUE(innerResult);
}

TEST_F(ThreadRunLoopTest, StopReleasesPendingWaitersAndRefusesLaterOnes) {
  std::promise<void> started;
  std::promise<void> release;
  loop.InvokeMethod(
      [&] {
        started.set_value();
        release.get_future().wait();
      },
      false);
  // Once the first function has started, its batch has left the queue, so the count of 1 awaited
  // below can only be the waiter.
  started.get_future().wait();
  std::atomic<bool> waitedRan{false};
  auto waiter = std::async(std::launch::async, [&] { return loop.InvokeMethod([&] { waitedRan = true; }, true); });
  ASSERT_TRUE(AwaitCondition([&] { return loop.QueuedInvocations() == 1; }));
  auto stopper = std::async(std::launch::async, [&] { loop.Stop(7); });
  // The stop request must be in place before the blocker is released; otherwise the loop could
  // begin another pass and run the waiter's function.
  ASSERT_TRUE(AwaitCondition([&] { return loop.GetState() == ThreadRunLoop::kStopRequested; }));
  release.set_value();
  stopper.get();
  EXPECT_FALSE(waiter.get()) << "the waiter is released without its function";
  EXPECT_FALSE(waitedRan);
  EXPECT_EQ(loop.GetState(), ThreadRunLoop::kStopped);
  EXPECT_EQ(loop.ExitCode(), 7u);
  EXPECT_FALSE(loop.InvokeMethod([] {}, true)) << "a stopped loop turns a waiter away at once";
  // Stop returns before storing its code unless the loop is running, so the first code stays.
  loop.Stop(9);
  EXPECT_EQ(loop.ExitCode(), 7u);
}

TEST(ThreadRunLoop, AnUnstartedLoopStopsAtOnceAndTakesNoWaiter) {
  ThreadRunLoop loop(15, false);
  loop.Stop(1);
  EXPECT_EQ(loop.GetState(), ThreadRunLoop::kNotStarted);
  EXPECT_FALSE(loop.InvokeMethod([] {}, true));
  // Without waiting, true means only that the function was queued; here it is dropped unrun by the
  // destructor.
  EXPECT_TRUE(loop.InvokeMethod([] {}, false));
}

TEST_F(ThreadRunLoopTest, ExceptionsAreWrittenAndTheLoopGoesOn) {
  DiagnosticCapture capture;
  const auto ticker = boost::make_shared<CountingTicker>();
  ticker->throws = true;
  ThenSleep([&] { loop.AddTicker(ticker, 15); });
  loop.InvokeMethod([] { throw std::runtime_error("abc"); }, false);
  loop.InvokeMethod([] { throw 5; }, false);
  // Calling an empty std::function throws std::bad_function_call, so it is logged like other
  // standard exceptions, whereas the thrown int above has no text to show.
  loop.InvokeMethod(std::function<void()>(), false);
  bool ran = false;
  EXPECT_TRUE(loop.InvokeMethod([&] { ran = true; }, true));
  EXPECT_TRUE(ran);
  clock->AdvanceSeconds(15);
  clock->AwaitSleep();
  // Even if the clock goes straight to 45 s, the sleep due to end at 30 s counts as 15 s, leaving
  // the ticker at 15000 and not due. The remaining 15 s get a pass of their own, which brings it
  // to 30000 and fires it.
  clock->AdvanceSeconds(30);
  clock->AwaitSleep();
  EXPECT_EQ(ticker->count, 2) << "a throwing ticker is ticked again";
  EXPECT_EQ(capture.Count(" ERROR: Unhandled Exception in ThreadRunLoop::Invoke. [abc]\n"), 1);
  EXPECT_EQ(capture.Count(" ERROR: Unhandled Exception in ThreadRunLoop::Invoke.\n"), 1);
  EXPECT_EQ(capture.Count(" ERROR: Unhandled Exception in ThreadRunLoop::Invoke. [bad_function_call]\n"), 1);
  EXPECT_EQ(capture.Count(" ERROR: Unhandled Exception in ThreadRunLoop::Tick. [tick failed]\n"), 2);
}

TEST(ThreadRunLoop, RealClockRunsFunctionsAndNamesThreads) {
  ThreadRunLoop loop(3600, true);
  char name[16] = {};
  EXPECT_TRUE(loop.InvokeMethod(
      [&] {
        EXPECT_EQ(SetThreadName("ScheduleTimer"), 0);
        pthread_getname_np(pthread_self(), name, sizeof name);
      },
      true));
  EXPECT_STREQ(name, "ScheduleTimer");
  // The limit is 15 bytes plus the terminator, so this 32-byte name is refused.
  EXPECT_NE(SetThreadName("a name longer than fifteen bytes"), 0);
}

}  // namespace
