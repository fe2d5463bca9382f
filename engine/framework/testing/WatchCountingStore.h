// Test support: a store that also counts the modifications its file watch reports, each once the
// store has handled it, so that a test waits for the watch thread instead of for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

template <class Store>
class WatchCountingStore : public Store {
 public:
  using Store::Store;

  void OnFileModified(const std::string& path) override {
    Store::OnFileModified(path);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++modified_[path];
    }
    changed_.notify_all();
  }

  // Waits until `path` has been reported modified `times` times (at most 20 seconds).
  bool AwaitModified(const std::string& path, int times) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return modified_[path] >= times; });
  }
  int Modified(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    return modified_[path];
  }
  // The modifications reported of every path.
  int ModifiedInAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    int all = 0;
    for (const auto& [path, times] : modified_) all += times;
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> modified_;
};
