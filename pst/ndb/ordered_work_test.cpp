#include "pst/ndb/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TestDeadline.h"

namespace {

struct Case {
  size_t count;
  unsigned threads;
  size_t window;
};

// Every item is produced once and taken in order after it was produced, whatever the threads
// and the window; never more than `window` items wait ahead of the last one taken.
TEST(run_ordered, TakesEveryItemInOrderOnceProduced) {
  const Case cases[] = {{0, 4, 8}, {1, 4, 8}, {1000, 1, 8}, {1000, 2, 1}, {1000, 4, 3}, {1000, 8, 256}, {5, 16, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " items, " << c.threads << " threads, window " << c.window);
    pstcore::work_threads helpers;
    std::vector<std::atomic<int>> produced(c.count);
    std::vector<size_t> taken;
    std::atomic<size_t> last_taken{0};
    std::atomic<bool> beyond_window{false};
    pstcore::run_ordered(
        helpers, c.count, c.threads, c.window,
        [&](size_t i) {
          if (i >= last_taken.load() + c.window + 1) beyond_window = true;
          produced[i].fetch_add(1);
        },
        [&](size_t i) {
          EXPECT_EQ(produced[i].load(), 1) << i;
          taken.push_back(i);
          last_taken = i;
        });
    ASSERT_EQ(taken.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(taken[i], i);
      EXPECT_EQ(produced[i].load(), 1) << i;
    }
    EXPECT_FALSE(beyond_window);
  }
}

// A failure while taking item k stops the run there: nothing after k is taken, and the error
// reaches the caller once the helper threads are done.
TEST(run_ordered, AFailureInTakingStopsTheRun) {
  for (unsigned threads : {1u, 4u}) {
    pstcore::work_threads helpers;
    std::vector<size_t> taken;
    std::atomic<size_t> produced{0};
    EXPECT_THROW(pstcore::run_ordered(
                     helpers, 500, threads, 16, [&](size_t) { produced.fetch_add(1); },
                     [&](size_t i) {
                       if (i == 123) throw std::runtime_error("write failed");
                       taken.push_back(i);
                     }),
                 std::runtime_error);
    EXPECT_EQ(taken.size(), 123u) << threads;
    // Within the window past the failed item, never all of them.
    EXPECT_LE(produced.load(), 123u + 1u + 16u) << threads;
  }
}

// A produce that throws, whatever it throws and on whichever thread, stops the run in place of its
// item's consume: the items before the first that failed are all consumed, none after it, and the
// exception reaches the caller once the helper threads are done. Alone, the calling thread fails at
// item 123; with helpers, every item a helper takes fails too (the calling thread takes its time,
// so that they take some).
TEST(run_ordered, AFailureInProducingStopsTheRunAfterTheItemsBeforeIt) {
  // An item whose produce failed unnoticed would be waited for without end.
  const TestDeadline deadline(std::chrono::seconds(30));
  struct NotAStandardException {};
  for (unsigned threads : {1u, 4u}) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << (kind == 0 ? "bad_alloc" : "not std"));
      pstcore::work_threads helpers;
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<size_t> first_failed{500};
      std::vector<size_t> taken;
      bool reached = false;
      try {
        pstcore::run_ordered(
            helpers, 500, threads, 16,
            [&](size_t i) {
              if (std::this_thread::get_id() == caller) {
                if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (i != 123) return;
              }
              for (size_t seen = first_failed.load(); i < seen && !first_failed.compare_exchange_weak(seen, i);) {
              }
              if (kind == 0) throw std::bad_alloc();
              throw NotAStandardException{};
            },
            [&](size_t i) { taken.push_back(i); });
      } catch (const std::bad_alloc&) {
        reached = kind == 0;
      } catch (const NotAStandardException&) {
        reached = kind == 1;
      }
      EXPECT_TRUE(reached);
      EXPECT_EQ(taken.size(), first_failed.load());
      if (threads == 1) EXPECT_EQ(taken.size(), 123u);
    }
  }
}

// A job that lets an exception through ends at the top of its thread, reported; the thread goes
// on serving the next jobs.
TEST(work_threads, AJobThatThrowsAnythingEndsThereAndTheThreadsServeOn) {
  DiagnosticCapture capture;
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  const auto finished = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++done;
    changed.notify_all();
  };
  {
    pstcore::work_threads threads;
    threads.post([&] {
      finished();
      throw std::runtime_error("job broke");
    });
    threads.post([&] {
      finished();
      throw 42;
    });
    threads.post(finished);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done == 3; }));
  }  // waits for the jobs, and so for their reports
  EXPECT_EQ(capture.Count("ERROR: PST helper thread - a job failed: job broke"), 1) << capture.Text();
  EXPECT_EQ(capture.Count("ERROR: PST helper thread - a job failed with an exception of unknown type"), 1);
}

// The helpers keep producing to the end: a helper woken into a window that the calling thread
// has filled again meanwhile goes back to sleep and is woken again once there is room, so the
// helpers build items of the last quarter of the run too (a lost wake-up left the calling thread
// to build all of them alone). Each item takes a few microseconds, as a block image does.
// A run of a loaded machine may leave the helpers unscheduled for its whole length, so a few
// runs are made; a lost wake-up fails every one of them.
TEST(run_ordered, HelpersAreWokenUntilTheEnd) {
  constexpr size_t count = 1000;
  for (size_t window : {4u, 16u}) {
    size_t by_helpers = 0;
    size_t late_by_helpers = 0;
    for (int attempt = 0; attempt < 5 && late_by_helpers == 0; ++attempt) {
      pstcore::work_threads helpers;
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<size_t> by{0};
      std::atomic<size_t> late_by{0};
      pstcore::run_ordered(
          helpers, count, 4, window,
          [&](size_t i) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
            if (std::this_thread::get_id() == caller) return;
            by.fetch_add(1);
            if (i >= count - count / 4) late_by.fetch_add(1);
          },
          [](size_t) {});
      by_helpers += by.load();
      late_by_helpers += late_by.load();
    }
    EXPECT_GT(late_by_helpers, 0u) << "window " << window << "; the helpers built " << by_helpers;
  }
}

// Runs borrow their helpers from the threads they share and give them back: a hundred runs of
// three helpers each start far fewer than three hundred threads, also when two callers run at
// once.
TEST(run_ordered, RunsShareTheirHelperThreads) {
  pstcore::work_threads helpers;
  std::mutex mutex;
  std::set<std::thread::id> seen;
  const auto runs = [&] {
    const std::thread::id caller = std::this_thread::get_id();
    for (int run = 0; run < 50; ++run) {
      std::vector<size_t> taken;
      pstcore::run_ordered(
          helpers, 200, 4, 8,
          [&](size_t) {
            if (std::this_thread::get_id() == caller) return;
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
          },
          [&](size_t i) { taken.push_back(i); });
      ASSERT_EQ(taken.size(), 200u);
    }
  };
  std::thread other(runs);
  runs();
  other.join();
  EXPECT_LT(seen.size(), 100u);
}

}  // namespace
