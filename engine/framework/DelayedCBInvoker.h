// A callback that runs once things have been quiet for a while (a debounce): every Trigger starts
// the quiet period anew, and once `delay` seconds have passed since the last one the callback runs
// once, on the scheduler's thread. The scheduler looks at the invoker about every 15 seconds, so a
// burst of triggers ends in one call between delay + 1 and about delay + 30 seconds after its last
// trigger.
//
// Owned through a boost::shared_ptr; the scheduler keeps it only weakly and drops it when it goes.
#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <cstdint>
#include <functional>

#include "Common/CommonLib/IZTInvocation.h"
#include "Common/CommonLib/ScheduleTimer.h"

namespace ZentrelMIMEEngineCommon {

class DelayedCBInvoker : public IZTInvocation, public boost::enable_shared_from_this<DelayedCBInvoker> {
 public:
  // `timer` is the scheduler to run on; null means the process-wide one.
  DelayedCBInvoker(std::function<void()> callback, int64_t delaySeconds, ScheduleTimer* timer = nullptr);
  // Stop.
  ~DelayedCBInvoker() override;
  DelayedCBInvoker(const DelayedCBInvoker&) = delete;
  DelayedCBInvoker& operator=(const DelayedCBInvoker&) = delete;

  // Registers with the scheduler under a new UUID name, repeating every 15 seconds.
  // REQUIRES: the invoker is owned by a boost::shared_ptr (else boost::bad_weak_ptr is thrown).
  void Start();
  // Starts the quiet period anew. Callable from any thread.
  void Trigger();
  // Called by the scheduler: runs the callback when a trigger is pending and the quiet period is over.
  void Invoke(int argument) override;
  // Removes the schedule.
  void Stop();

 private:
  std::function<void()> callback_;
  ScheduleInfo schedule_;
  // Seconds since 1970 of the last trigger; 0 when nothing is pending.
  std::atomic<int64_t> lastTrigger_{0};
  int64_t delay_;
  ScheduleTimer& timer_;
};

}  // namespace ZentrelMIMEEngineCommon
