// Test support: a bound on how long a test may take. Threads that wait for each other in a fault
// (a wait for an item that never comes) would hold a test until the test runner's limit of
// minutes; once the bound has passed, this names the test and the bound on standard error and
// ends the process, which the runner reports as a failure within seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

class TestDeadline {
 public:
  explicit TestDeadline(std::chrono::seconds bound) : watch_([this, bound] { Watch(bound); }) {}
  ~TestDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watch_.join();
  }
  TestDeadline(const TestDeadline&) = delete;
  TestDeadline& operator=(const TestDeadline&) = delete;

 private:
  void Watch(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, bound, [this] { return done_; })) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s has not ended within %lld seconds: a wait that never ends, stopped here\n",
                 test != nullptr ? test->test_suite_name() : "?", test != nullptr ? test->name() : "?",
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::abort();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  // Last: started once the members it reads are made.
  std::thread watch_;
};
