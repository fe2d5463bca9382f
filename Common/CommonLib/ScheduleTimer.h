// Named schedules run on one worker thread: each schedule calls an IZTInvocation target every so
// many seconds, once after a delay, or once a day on chosen weekdays at a chosen time of day.
//
// ScheduleTimer::Schedule and ScheduleTimer::Unschedule work on the one process-wide timer, whose
// thread ("ScheduleTimer") starts with the first schedule, never during static initialisation, and
// is stopped at exit. Tests build timers of their own on a clock of their own.
//
// Ownership: the timer's map is the only owner of each schedule's ticker; the loop and the ticker
// refer to each other and to the target only weakly. Lock order: the timer's mutex, then the loop's.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "Common/CommonLib/IZTInvocation.h"
#include "Common/CommonLib/SchedulerClock.h"
#include "Common/CommonLib/ThreadRunLoop.h"

// What a schedule does, by kind.
enum ScheduleKind : uint8_t {
  kScheduleRepeating = 2,  // at the first tick, then whenever `seconds` have passed since the last firing
  kScheduleDaily = 3,      // stored as kScheduleWeekdays with every weekday
  kScheduleWeekdays = 4,   // once per local calendar day whose bit is set, at the first tick at or after
                           // the time of day `seconds`; kinds above 5 behave alike
  kScheduleOnce = 5,       // at the first tick at least `seconds` after the schedule was made; then removed
};

// The description of one schedule. Kinds 0 and 1 are not schedulable.
struct ScheduleInfo {
  uint8_t first = 0;  // carried along, not read by the timer
  uint8_t kind = 0;
  int32_t seconds = 0;   // a period, a delay or a time of day in seconds after midnight, by kind
  uint8_t weekdays = 0;  // bit n: the weekday numbered n in struct tm (0 Sunday ... 6 Saturday)
  std::string name;      // the key of the schedule
};

class ScheduleTimer;

// One schedule: fires its target when the schedule says so. Ticked by the timer's loop.
class TimerLoopTicker : public RunLoopTicker {
 public:
  // Kind 3 is stored as kind 4 with every weekday. The last firing is 0, except for kind 5, where
  // it is the construction time.
  TimerLoopTicker(ScheduleTimer& owner, const ScheduleInfo& info,
                  const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation>& target);

  // Fires when due: the last firing is set to now, then the target is invoked with 0. A target
  // that has gone, and a kind 5 schedule after firing, remove the schedule from the timer.
  void Tick() override;

  const ScheduleInfo& Info() const { return info_; }

 private:
  bool IsDue(time_t now) const;
  void Fire();

  ScheduleTimer& owner_;
  ScheduleInfo info_;
  boost::weak_ptr<ZentrelMIMEEngineCommon::IZTInvocation> target_;
  int64_t last_;
};

class ScheduleTimer {
 public:
  static constexpr uint16_t kIntervalSeconds = 15;

  // A timer whose loop sleeps at most `intervalSeconds` and whose schedules are looked at with that
  // interval. Its thread starts with the first schedule.
  explicit ScheduleTimer(uint16_t intervalSeconds = kIntervalSeconds,
                         boost::shared_ptr<SchedulerClock> clock = SystemSchedulerClock());
  ~ScheduleTimer();
  ScheduleTimer(const ScheduleTimer&) = delete;
  ScheduleTimer& operator=(const ScheduleTimer&) = delete;

  // The process-wide timer, made on first use and never destroyed; its thread is stopped at exit.
  static ScheduleTimer& Instance();

  // AddSchedule and RemoveSchedule on the process-wide timer.
  static void Schedule(const ScheduleInfo& info,
                       const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation>& target);
  static void Unschedule(const ScheduleInfo& info);

  // Registers a schedule under `info.name` unless the kind is below 2, the name is taken (the first
  // description stays) or the timer was shut down.
  void AddSchedule(const ScheduleInfo& info, const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTInvocation>& target);
  // Removes the schedule named `info.name`, if any; no other field is read.
  void RemoveSchedule(const ScheduleInfo& info);

  // Stops the thread, waiting for its last pass, and drops every schedule unfired; later schedules
  // are ignored. Must not be called from the timer's own thread.
  void Shutdown();

  SchedulerClock& Clock() { return *clock_; }
  bool HasSchedule(const std::string& name);

 private:
  boost::shared_ptr<SchedulerClock> clock_;
  uint16_t interval_;
  std::mutex mutex_;
  std::map<std::string, boost::shared_ptr<TimerLoopTicker>> schedules_;
  bool running_ = true;
  ThreadRunLoop loop_;
};
