// Test support: waits for a condition that another thread makes true, looking every millisecond,
// for at most 20 seconds. Answers whether it came true.
#pragma once

#include <chrono>
#include <thread>

template <class Predicate>
bool AwaitCondition(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
