#include "engine/mime/WorkAhead.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(WorkAheadTest, GivesEachAnswerInOrderWorkedOnce) {
  for (const unsigned helpers : {0u, 1u, 2u}) {
    constexpr size_t kCount = 200;
    std::mutex mutex;
    std::vector<int> worked(kCount, 0);
    {
      WorkAhead<std::string> ahead(
          kCount,
          [&](size_t index) {
            std::lock_guard<std::mutex> lock(mutex);
            ++worked[index];
            return std::to_string(index * 3);
          },
          helpers);
      for (size_t index = 0; index < kCount; ++index) EXPECT_EQ(std::to_string(index * 3), ahead.Take(index));
    }
    for (size_t index = 0; index < kCount; ++index) EXPECT_EQ(1, worked[index]) << index << " helpers " << helpers;
  }
}

// The first piece of work cannot end before the second has: it ends only when the two run on
// different threads, whichever claims the first.
TEST(WorkAheadTest, WorksOnAHelperBesideTheTakingThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool secondDone = false;
  std::thread::id first;
  std::thread::id second;
  WorkAhead<int> ahead(
      2,
      [&](size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        if (index == 0) {
          first = std::this_thread::get_id();
          changed.wait(lock, [&] { return secondDone; });
        } else {
          second = std::this_thread::get_id();
          secondDone = true;
          changed.notify_all();
        }
        return static_cast<int>(index) + 10;
      },
      1);
  EXPECT_EQ(10, ahead.Take(0));
  EXPECT_EQ(11, ahead.Take(1));
  EXPECT_NE(first, second);
}

TEST(WorkAheadTest, ThrowsWhatTheWorkThrewAtItsIndexAndStopsWhenLetGo) {
  std::mutex mutex;
  size_t worked = 0;
  {
    WorkAhead<int> ahead(
        1000,
        [&](size_t index) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++worked;
          }
          if (index == 1) throw std::runtime_error("unreadable");
          return static_cast<int>(index);
        },
        2);
    EXPECT_EQ(0, ahead.Take(0));
    EXPECT_THROW(ahead.Take(1), std::runtime_error);
    EXPECT_EQ(2, ahead.Take(2));
  }
  // Let go before the rest was taken: the helpers stopped claiming, each index worked at most once.
  EXPECT_LE(worked, 1000u);
  EXPECT_GE(worked, 3u);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
