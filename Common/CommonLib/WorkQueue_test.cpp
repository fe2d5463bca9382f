#include "Common/CommonLib/WorkQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/CommonLib/testing/AwaitCondition.h"
#include "Common/CommonLib/testing/TestDeadline.h"

namespace {

using ZentrelCommon::WorkQueue;

class WorkQueueTest : public testing::Test {
 protected:
  // A wait that is never woken fails here rather than hold the test runner.
  const TestDeadline deadline{std::chrono::seconds(30)};
};

TEST_F(WorkQueueTest, ItemsComeInOrderAndAFullQueueHoldsTheProducerUntilOneIsTaken) {
  WorkQueue<std::unique_ptr<int>> queue(2);
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.Put(std::make_unique<int>(i)));
    queue.Close();
  });
  // The producer waits with two items queued.
  ASSERT_TRUE(AwaitCondition([&] { return queue.Waiting() == 1; }));
  std::vector<int> taken;
  while (std::optional<std::unique_ptr<int>> item = queue.Take()) taken.push_back(**item);
  producer.join();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(queue.Take()) << "closed and empty: no wait";
  EXPECT_FALSE(queue.Failure());
}

// Stop wakes every side that waits: a producer at a full queue (in Put, or waiting for room before
// it makes its item), a taker at an empty one (with or without a cancel check).
TEST_F(WorkQueueTest, StopWakesEveryWait) {
  enum Wait { kPut, kAwaitRoom, kTake, kTakeUnless };
  for (const Wait wait : {kPut, kAwaitRoom, kTake, kTakeUnless}) {
    SCOPED_TRACE(wait);
    WorkQueue<int> queue(1);
    const bool producer = wait == kPut || wait == kAwaitRoom;
    if (producer) ASSERT_TRUE(queue.Put(1));
    bool answered = true;
    std::thread waiter([&] {
      switch (wait) {
        case kPut:
          answered = queue.Put(2);
          break;
        case kAwaitRoom:
          answered = queue.AwaitRoom();
          break;
        case kTake:
          answered = queue.Take().has_value();
          break;
        case kTakeUnless:
          answered = queue.TakeUnless([] { return false; }, std::chrono::milliseconds(1)).has_value();
          break;
      }
    });
    ASSERT_TRUE(AwaitCondition([&] { return queue.Waiting() == 1; }));
    queue.Stop();
    waiter.join();
    EXPECT_FALSE(answered);
    EXPECT_FALSE(queue.Put(3)) << "refused once stopped";
    EXPECT_FALSE(queue.TryTake()) << "what waited is dropped";
  }
}

// The bound is a count, a weight or both, an item of any weight going into an empty queue; with
// refillAtHalf a producer that found the queue full has room again only once half of it is taken
// (half the count and half the weight), so that it wakes once for several items.
TEST_F(WorkQueueTest, AFullQueueHasRoomAgainAtItsBoundOrOnceHalfIsTaken) {
  struct Case {
    const char* name;
    WorkQueue<int>::Bounds bounds;
    std::vector<uint64_t> fill;  // the weights of the items that go in
    size_t takesBeforeRoom;      // the items taken before the next one goes in
  };
  const Case cases[] = {
      {"a count", {4, 0, false}, {0, 0, 0, 0}, 1},
      {"a count, refilled at half", {4, 0, true}, {0, 0, 0, 0}, 2},
      {"a weight", {0, 10, false}, {4, 4, 4}, 1},
      {"a weight, refilled at half", {0, 10, true}, {4, 4, 4}, 2},
      {"an item heavier than the bound", {0, 10, true}, {50}, 1},
      {"a count and a weight, the weight reached first", {8, 10, true}, {6, 3, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue<int> queue(c.bounds);
    for (const uint64_t weight : c.fill) ASSERT_TRUE(queue.TryPut(0, weight));
    EXPECT_FALSE(queue.TryPut(0, 1)) << "full";
    for (size_t taken = 1; taken <= c.takesBeforeRoom; ++taken) {
      ASSERT_TRUE(queue.TryTake());
      EXPECT_EQ(taken == c.takesBeforeRoom, queue.TryPut(0, 1)) << taken << " taken";
    }
  }
}

// A taker's wait with a cancel check ends once the check answers true, looked at before the wait
// and again after each interval; an item that waits is taken whatever the check says.
TEST_F(WorkQueueTest, AWaitWithACancelCheckEndsAtTheCancel) {
  WorkQueue<int> queue;
  int asked = 0;
  EXPECT_FALSE(queue.TakeUnless([&] { return ++asked == 2; }, std::chrono::milliseconds(1)));
  EXPECT_EQ(2, asked) << "asked, waited, asked again";
  ASSERT_TRUE(queue.Put(7));
  EXPECT_EQ(7, queue.TakeUnless([] { return true; }, std::chrono::milliseconds(1)));
}

// What ended the producing side reaches the taker after the items put before it, once; what ended
// the taking side reaches the producer through Failure, and its later Puts are refused.
TEST_F(WorkQueueTest, AFailureReachesTheOtherSide) {
  WorkQueue<int> queue;
  std::thread producer([&] {
    queue.Put(1);
    queue.Put(2);
    queue.Close(std::make_exception_ptr(std::runtime_error("reading broke")));
  });
  std::vector<int> taken;
  try {
    while (std::optional<int> item = queue.Take()) taken.push_back(*item);
    ADD_FAILURE() << "the producer's failure was not thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "reading broke");
  }
  producer.join();
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.Take()) << "thrown once";

  WorkQueue<int> counting;
  counting.Stop(std::make_exception_ptr(std::runtime_error("counting broke")));
  counting.Stop(std::make_exception_ptr(std::runtime_error("later")));
  EXPECT_FALSE(counting.Put(1));
  ASSERT_TRUE(counting.Failure());
  EXPECT_THROW(
      {
        try {
          std::rethrow_exception(counting.Failure());
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "counting broke") << "the first failure is kept";
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
