/*
 * Reduces the debounce to one atomic timestamp: Trigger overwrites it, and Invoke polls it on each
 * scheduled look and swaps it back to 0 before running the callback.
 */
#include "engine/framework/DelayedCBInvoker.h"

#include "Common/CommonLib/Utilities.h"

namespace ZentrelMIMEEngineCommon {

DelayedCBInvoker::DelayedCBInvoker(std::function<void()> callback, int64_t delaySeconds, ScheduleTimer* timer)
    : callback_(std::move(callback)),
      schedule_{1, kScheduleRepeating, 15, 0, Utilities::GetUUID()},
      delay_(delaySeconds),
      timer_(timer != nullptr ? *timer : ScheduleTimer::Instance()) {}

DelayedCBInvoker::~DelayedCBInvoker() { Stop(); }

void DelayedCBInvoker::Start() { timer_.AddSchedule(schedule_, shared_from_this()); }

void DelayedCBInvoker::Trigger() { lastTrigger_ = timer_.Clock().WallTime(); }

void DelayedCBInvoker::Invoke(int) {
  int64_t last = lastTrigger_;
  if (last < 1 || !callback_) return;
  // The limit itself still waits: after a trigger at 20 with a delay of 30, a look at 50 returns
  // and one at 51 goes on.
  if (timer_.Clock().WallTime() <= last + delay_) return;
  // A trigger that arrives meanwhile keeps its quiet period: the callback then waits for it.
  if (!lastTrigger_.compare_exchange_strong(last, 0)) return;
  callback_();
}

void DelayedCBInvoker::Stop() { timer_.RemoveSchedule(schedule_); }

}  // namespace ZentrelMIMEEngineCommon
