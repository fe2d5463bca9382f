#include "Common/CommonLib/ScheduleTimer.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr uint8_t kEveryWeekday = 0x7F;

bool SameCalendarDay(const struct tm& a, const struct tm& b) {
  return a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

}  // namespace

TimerLoopTicker::TimerLoopTicker(ScheduleTimer& owner, const ScheduleInfo& info,
                                 const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation>& target)
    : owner_(owner), info_(info), target_(target), last_(0) {
  if (info_.kind == kScheduleDaily) {
    info_.kind = kScheduleWeekdays;
    info_.weekdays = kEveryWeekday;
  }
  if (info_.kind == kScheduleOnce) last_ = owner_.Clock().WallTime();
}

bool TimerLoopTicker::IsDue(time_t now) const {
  if (info_.kind == kScheduleRepeating || info_.kind == kScheduleOnce) return last_ + info_.seconds <= now;
  struct tm today {};
  struct tm lastDay {};
  const time_t last = static_cast<time_t>(last_);
  if (localtime_r(&now, &today) == nullptr || localtime_r(&last, &lastDay) == nullptr) return false;
  if ((info_.weekdays & (1u << today.tm_wday)) == 0) return false;
  if (SameCalendarDay(today, lastDay)) return false;
  // The seconds of the current minute do not count.
  return today.tm_hour * 3600 + today.tm_min * 60 >= info_.seconds;
}

void TimerLoopTicker::Tick() {
  const time_t now = owner_.Clock().WallTime();
  if (!IsDue(now)) return;
  // Set before the target runs, so a target that throws is not retried at once.
  last_ = now;
  Fire();
}

void TimerLoopTicker::Fire() {
  const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation> target = target_.lock();
  if (!target) {
    owner_.RemoveSchedule(info_);
    return;
  }
  // A once schedule is removed before its target runs, so that the target may schedule the name
  // again; the loop's pass keeps this ticker alive until Tick returns.
  if (info_.kind == kScheduleOnce) owner_.RemoveSchedule(info_);
  target->Invoke(0);
}

ScheduleTimer::ScheduleTimer(uint16_t intervalSeconds, boost::shared_ptr<SchedulerClock> clock)
    : clock_(std::move(clock)), interval_(intervalSeconds), loop_(intervalSeconds, false, clock_) {}

ScheduleTimer::~ScheduleTimer() { Shutdown(); }

ScheduleTimer& ScheduleTimer::Instance() {
  // Never destroyed, so that a schedule dropped during the process's exit still finds its timer.
  static ScheduleTimer* const instance = [] {
    auto* timer = new ScheduleTimer;
    std::atexit([] { Instance().Shutdown(); });
    return timer;
  }();
  return *instance;
}

void ScheduleTimer::Schedule(const ScheduleInfo& info,
                             const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation>& target) {
  Instance().AddSchedule(info, target);
}

void ScheduleTimer::Unschedule(const ScheduleInfo& info) { Instance().RemoveSchedule(info); }

void ScheduleTimer::AddSchedule(const ScheduleInfo& info,
                                const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation>& target) {
  if (info.kind < kScheduleRepeating) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!running_ || schedules_.count(info.name) != 0) return;
  const auto ticker = boost::shared_ptr<TimerLoopTicker>(new TimerLoopTicker(*this, info, target));
  schedules_.emplace(info.name, ticker);
  loop_.AddTicker(ticker, interval_);
  if (loop_.GetState() == ThreadRunLoop::kNotStarted) {
    // Queued before the start, so that the thread's first pass names it and sees the ticker.
    loop_.InvokeMethod([] { SetThreadName("ScheduleTimer"); }, false);
    loop_.Start();
  }
}

void ScheduleTimer::RemoveSchedule(const ScheduleInfo& info) {
  boost::shared_ptr<TimerLoopTicker> removed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto entry = schedules_.find(info.name);
    if (entry == schedules_.end()) return;
    removed = entry->second;
    loop_.RemoveTicker(removed.get());
    schedules_.erase(entry);
  }
  // `removed` goes here, outside the mutex.
}

void ScheduleTimer::Shutdown() {
  // The loop stops before the mutex is taken: a ticker that removes itself in the last pass needs it.
  loop_.Stop(0);
  std::map<std::string, boost::shared_ptr<TimerLoopTicker>> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    dropped.swap(schedules_);
  }
}

bool ScheduleTimer::HasSchedule(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  return schedules_.count(name) != 0;
}
