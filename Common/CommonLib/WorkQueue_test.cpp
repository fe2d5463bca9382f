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

// Stop wakes every side that waits: a producer at a full queue, a taker at an empty one.
TEST_F(WorkQueueTest, StopWakesEveryWait) {
  for (const bool producerWaits : {true, false}) {
    SCOPED_TRACE(producerWaits);
    WorkQueue<int> queue(1);
    if (producerWaits) ASSERT_TRUE(queue.Put(1));
    bool answered = true;
    std::thread waiter([&] { answered = producerWaits ? queue.Put(2) : queue.Take().has_value(); });
    ASSERT_TRUE(AwaitCondition([&] { return queue.Waiting() == 1; }));
    queue.Stop();
    waiter.join();
    EXPECT_FALSE(answered);
    EXPECT_FALSE(queue.Put(3)) << "refused once stopped";
    EXPECT_FALSE(queue.TryTake()) << "what waited is dropped";
  }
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
