// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis sees
// (libstdc++'s std::mutex carries no annotations), and a thread role for what one thread alone
// uses. See Common/CommonLib/ThreadAnnotations.h for the rules they check.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/CommonLib/ThreadAnnotations.h"

namespace ZentrelCommon {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the caller holds the mutex (where it cannot see it: a callback).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a mutex from its construction to its destruction; Unlock and Lock let it go for a while.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // REQUIRES: held through this lock.
  void Unlock() RELEASE() {
    locked_ = false;
    mutex_.Unlock();
  }
  // REQUIRES: let go through Unlock.
  void Lock() ACQUIRE() {
    mutex_.Lock();
    locked_ = true;
  }

 private:
  Mutex& mutex_;
  bool locked_ = true;
};

// A condition variable over a Mutex. Every wait is one call in a loop that tests its condition
// under the mutex, so that the analysis checks the condition's reads too.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of `mutex` until woken (or a spurious wake-up), and holds it again on return.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, until `until` at the latest; false when that time has come.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> until) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, until) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// The role of the one thread that may use what it guards: the thread that made the object. A
// method that is called on that thread only asserts the role on entry (CheckHere): the analysis
// then lets it use the fields GUARDED_BY the role, and a debug build stops at a call on another
// thread.
class CAPABILITY("role") ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  void CheckHere() const ASSERT_CAPABILITY(this) { assert(std::this_thread::get_id() == owner_); }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace ZentrelCommon
