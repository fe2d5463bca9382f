// Test support: stands in for the application's main queue for the lifetime of the object.
// Tasks handed to the main queue are held until the test runs them with RunAll, on its own
// thread, as the main thread would; the previous runner is restored afterwards.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <vector>

#include "engine/framework/MainQueue.h"

class MainQueueRecorder {
 public:
  MainQueueRecorder()
      : previous_(ZentrelMIMEEngineCommon::SetMainQueueRunner([this](ZentrelMIMEEngineCommon::MainQueueTask task) {
          boost::mutex::scoped_lock guard(lock_);
          tasks_.push_back(std::move(task));
        })) {}
  ~MainQueueRecorder() { ZentrelMIMEEngineCommon::SetMainQueueRunner(std::move(previous_)); }
  MainQueueRecorder(const MainQueueRecorder&) = delete;
  MainQueueRecorder& operator=(const MainQueueRecorder&) = delete;

  // Tasks queued and not yet run.
  size_t Pending() {
    boost::mutex::scoped_lock guard(lock_);
    return tasks_.size();
  }

  // Runs the queued tasks in the order they arrived; answers how many ran.
  size_t RunAll() {
    std::vector<ZentrelMIMEEngineCommon::MainQueueTask> tasks;
    {
      boost::mutex::scoped_lock guard(lock_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }

 private:
  boost::mutex lock_;
  std::vector<ZentrelMIMEEngineCommon::MainQueueTask> tasks_;
  ZentrelMIMEEngineCommon::MainQueueRunner previous_;
};
