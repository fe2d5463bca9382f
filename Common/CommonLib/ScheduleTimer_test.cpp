/*
 * Checks schedules at two levels. The table test ticks tickers by hand on the test's own thread,
 * so each due rule is tried at exact seconds, while the fixture tests let a timer's real thread
 * run on a manual clock that moves in 15-second steps. Targets count their calls, and the tests
 * compare those counts and the schedule names still registered. Only the last test uses the
 * process-wide timer, and it checks registration alone, not firing.
 */
#include "Common/CommonLib/ScheduleTimer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <string>

#include "Common/CommonLib/testing/ManualSchedulerClock.h"

namespace {

using ZentrelMIMEEngineCommon::IZTInvocation;

class CountingTarget : public IZTInvocation {
 public:
  // Runs on whichever thread ticks the schedule. Linux thread names hold at most 15 characters and
  // a NUL, so 16 bytes fit any of them.
  void Invoke(int argument) override {
    ++count;
    lastArgument = argument;
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    threadName = buffer;
  }
  // Atomic because the timer's thread increments it while the test thread may read it. The two
  // plain fields below are read only after the loop sleeps again or when the test itself ticks.
  std::atomic<int> count{0};
  // Starts at a value no firing passes, so a 0 here shows that Invoke ran.
  int lastArgument = -1;
  std::string threadName;
};

ScheduleInfo Info(uint8_t kind, int32_t seconds, uint8_t weekdays = 0, const std::string& name = "s") {
  return ScheduleInfo{1, kind, seconds, weekdays, name};
}

// Seconds since 1970 of a local date and time; January dates keep daylight saving out of the way.
time_t LocalTime(int year, int month, int day, int hour, int minute) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // A negative value lets mktime work out from the time zone whether daylight saving applies.
  local.tm_isdst = -1;
  return mktime(&local);
}

// Counts the entries of /proc/self/task, one per thread, skipping "." and ".."; -1 when the
// directory cannot be opened.
int ThreadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// A timer on a manual clock whose wall clock starts at `start`; tickers are ticked by the test.
struct DirectTicks {
  // The clock is declared before the timer because members are built in that order and the timer
  // takes the clock. No schedule is added to this timer, so its thread never starts.
  explicit DirectTicks(time_t start) : clock(boost::make_shared<ManualSchedulerClock>(start)), timer(15, clock) {}
  boost::shared_ptr<TimerLoopTicker> Make(const ScheduleInfo& info) {
    return boost::make_shared<TimerLoopTicker>(timer, info, target);
  }
  // Moves the clock to `seconds` after the start and ticks; answers whether the target fired.
  bool TickAt(TimerLoopTicker& ticker, int64_t seconds) {
    // Advance takes a step, so the target time is turned into one: going from 14 s to 15 s
    // advances 15000 - 14000 = 1000 ms. Times within a case must therefore rise.
    clock->Advance(seconds * 1000 - clock->MonotonicMilliseconds());
    const int before = target->count;
    ticker.Tick();
    return target->count != before;
  }
  boost::shared_ptr<ManualSchedulerClock> clock;
  ScheduleTimer timer;
  boost::shared_ptr<CountingTarget> target = boost::make_shared<CountingTarget>();
};

TEST(TimerLoopTicker, FiresByKind) {
  struct Case {
    const char* what;
    ScheduleInfo info;
    time_t start;
    std::vector<std::pair<int64_t, bool>> ticks;  // seconds after the start, fires
  };
  const time_t monday0929 = LocalTime(2024, 1, 8, 9, 29);
  const time_t monday1000 = LocalTime(2024, 1, 8, 10, 0);
  const time_t saturday1000 = LocalTime(2024, 1, 13, 10, 0);
  constexpr int64_t kDay = 86400;
  // 34200 is 9 * 3600 + 30 * 60, or 09:30, and 62 is 2 + 4 + 8 + 16 + 32, bits 1 to 5, Monday to
  // Friday. From Monday 09:29, second 60 is the first tick at 09:30; kDay is 09:29 on Tuesday,
  // still too early, and kDay + 60 fires again.
  const Case cases[] = {
      {"repeating 15 s",
       Info(kScheduleRepeating, 15),
       1'700'000'000,
       {{0, true}, {14, false}, {15, true}, {29, false}, {31, true}}},
      {"once after 60 s", Info(kScheduleOnce, 60), 1'700'000'000, {{0, false}, {59, false}, {60, true}}},
      {"daily at 09:30",
       Info(kScheduleDaily, 34200),
       monday0929,
       {{0, false}, {59, false}, {60, true}, {3600, false}, {kDay, false}, {kDay + 60, true}, {kDay + 90, false}}},
      {"daily at 09:30, made at 10:00", Info(kScheduleDaily, 34200), monday1000, {{0, true}, {60, false}}},
      {"Monday to Friday at 00:00",
       Info(kScheduleWeekdays, 0, 62),
       saturday1000,
       {{0, false}, {kDay, false}, {2 * kDay, true}, {2 * kDay + 60, false}}},
      {"unknown kind 9 as weekdays, Saturday only", Info(9, 0, 1 << 6), saturday1000, {{0, true}, {kDay, false}}},
  };
  for (const Case& c : cases) {
    // A fresh clock, timer and target per case, so no firing time or count carries over.
    DirectTicks direct(c.start);
    const auto ticker = direct.Make(c.info);
    for (const auto& [at, fires] : c.ticks) EXPECT_EQ(direct.TickAt(*ticker, at), fires) << c.what << " at " << at;
    EXPECT_EQ(direct.target->lastArgument, 0) << c.what;
  }
}

class ScheduleTimerTest : public testing::Test {
 protected:
  // Advances the timer's clock in 15-second steps, `steps` times, each time until the loop sleeps.
  void Run(int steps) {
    for (int i = 0; i < steps; ++i) clock->AdvanceSeconds(15);
    clock->AwaitSleep();
  }
  // Declared before the timer, which is built on it and destroyed first.
  boost::shared_ptr<ManualSchedulerClock> clock = boost::make_shared<ManualSchedulerClock>();
  ScheduleTimer timer{15, clock};
};

TEST_F(ScheduleTimerTest, TheThreadStartsWithTheFirstScheduleAndNamesItself) {
  // The fixture's own timer already exists here, so the count includes anything its construction
  // might have started.
  const int before = ThreadCount();
  ScheduleTimer idle(15, clock);
  EXPECT_EQ(ThreadCount(), before) << "constructing a timer starts no thread";
  const auto target = boost::make_shared<CountingTarget>();
  timer.AddSchedule(Info(kScheduleRepeating, 15), target);
  EXPECT_EQ(ThreadCount(), before + 1);
  Run(1);
  EXPECT_EQ(target->count, 1) << "a repeating schedule fires at its first tick";
  EXPECT_EQ(target->threadName, "ScheduleTimer");
  // The clock stands at 30 s and the loop has not ticked the schedule again; the next tick comes
  // at 45 s.
  Run(1);
  EXPECT_EQ(target->count, 1);
  Run(1);
  EXPECT_EQ(target->count, 2) << "and 30 s later, when the loop ticks it next";
}

TEST_F(ScheduleTimerTest, KindsBelowTwoAndTakenNamesAreIgnored) {
  const auto first = boost::make_shared<CountingTarget>();
  const auto second = boost::make_shared<CountingTarget>();
  timer.AddSchedule(Info(1, 15, 0, "k"), first);
  EXPECT_FALSE(timer.HasSchedule("k"));
  timer.AddSchedule(Info(kScheduleRepeating, 15, 0, "k"), first);
  timer.AddSchedule(Info(kScheduleRepeating, 15, 0, "k"), second);
  Run(1);
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(second->count, 0) << "the first description of a name stays";
  // Kind and seconds differ from the registered schedule on purpose: the name alone selects it.
  timer.RemoveSchedule(Info(0, 0, 0, "k"));
  EXPECT_FALSE(timer.HasSchedule("k"));
  timer.RemoveSchedule(Info(0, 0, 0, "absent"));
  // Moves the clock from 15 s to 45 s, past the point where the schedule would have fired a second
  // time.
  Run(2);
  EXPECT_EQ(first->count, 1);
}

TEST_F(ScheduleTimerTest, OnceSchedulesAndSchedulesWithoutTargetRemoveThemselves) {
  const auto once = boost::make_shared<CountingTarget>();
  auto gone = boost::make_shared<CountingTarget>();
  timer.AddSchedule(Info(kScheduleOnce, 60, 0, "once"), once);
  timer.AddSchedule(Info(kScheduleRepeating, 15, 0, "gone"), gone);
  // Drops the only strong reference, since the ticker holds its target weakly; the first tick then
  // finds it gone.
  gone.reset();
  Run(1);
  EXPECT_FALSE(timer.HasSchedule("gone"));
  Run(2);
  EXPECT_EQ(once->count, 0) << "45 s after it was made";
  // Ticks fall at 15, 45 and 75 s, so a 60 s delay is first seen to be over at 75 s.
  Run(2);
  EXPECT_EQ(once->count, 1) << "at the tick 75 s after it was made";
  EXPECT_FALSE(timer.HasSchedule("once"));
  timer.AddSchedule(Info(kScheduleOnce, 60, 0, "once"), once);
  EXPECT_TRUE(timer.HasSchedule("once")) << "the name can be scheduled again";
}

TEST_F(ScheduleTimerTest, ShutdownDropsSchedulesUnfiredAndIgnoresLaterOnes) {
  const auto target = boost::make_shared<CountingTarget>();
  timer.AddSchedule(Info(kScheduleOnce, 60, 0, "once"), target);
  // Makes sure the thread is up and asleep, so that Shutdown has to end a waiting loop.
  clock->AwaitSleep();
  timer.Shutdown();
  EXPECT_FALSE(timer.HasSchedule("once"));
  timer.AddSchedule(Info(kScheduleRepeating, 15, 0, "late"), target);
  EXPECT_FALSE(timer.HasSchedule("late"));
  EXPECT_EQ(target->count, 0);
}

TEST(ScheduleTimer, TheProcessWideTimerKeepsNamedSchedules) {
  const auto target = boost::make_shared<CountingTarget>();
  // The process-wide timer outlives this test, so the name is one that other schedules are
  // unlikely to use, and it is unscheduled again below.
  const ScheduleInfo info = Info(kScheduleRepeating, 15, 0, "ScheduleTimerTest.process-wide");
  ScheduleTimer::Schedule(info, target);
  EXPECT_TRUE(ScheduleTimer::Instance().HasSchedule(info.name));
  ScheduleTimer::Unschedule(info);
  EXPECT_FALSE(ScheduleTimer::Instance().HasSchedule(info.name));
}

}  // namespace
