// How far the work on one large item has come while it is found in its source, parsed and written,
// so that the progress display moves while a message of a gigabyte is converted instead of sitting
// still until it is written. The long loops of that work report to the progress of the item that
// their thread works on (Report); the thread that shows it reads it (UnitsDone), or is called by it
// as it comes (a poster, on the thread that reports).
//
// Only large items are reported (kReportedBytes and more): the work on the others ends within a
// fraction of a second, and a thread with no progress installed pays one thread-local read per
// report.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "Common/CommonLib/SchedulerClock.h"

namespace ZentrelCommon {

class ItemProgress {
 public:
  // The work on an item, in its order.
  enum class Phase {
    kRead,   // its extent found in the source (the lines of a large mbox message walked)
    kParse,  // its text parsed
    kWrite,  // its content written out
  };

  // Items of fewer bytes are not reported.
  static constexpr uint64_t kReportedBytes = 8 * 1024 * 1024;
  // A loop reports at most once per this many bytes.
  static constexpr uint64_t kReportStepBytes = 1024 * 1024;
  // A poster is called at most once per this time.
  static constexpr std::chrono::milliseconds kPostInterval{250};

  // `post`, when given, is called on the thread that reports, at most once per kPostInterval of
  // `clock`'s monotonic time (the system's when empty), when the work done has grown.
  explicit ItemProgress(std::function<void()> post = {}, boost::shared_ptr<SchedulerClock> clock = {});
  ItemProgress(const ItemProgress&) = delete;
  ItemProgress& operator=(const ItemProgress&) = delete;

  // For the next item: nothing done, its units not known. On the thread that reports, or before it
  // reports (a handover through a lock orders the two).
  void Reset();

  // The item's units done so far as its phases report them: 0 while its units are not known; never
  // more than its units, and never going back until Reset. Any thread.
  int64_t UnitsDone() const;

  // The progress the calling thread reports to; null for none.
  static ItemProgress* Current();

  // While it lives, the calling thread reports to `progress` (null: to none); then to the one it
  // reported to before.
  class Scope {
   public:
    explicit Scope(ItemProgress* progress);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ItemProgress* const previous_;
  };

  // Reports to the calling thread's progress that `done` of the `total` bytes of the phase are done
  // (`done` is held to `total`); nothing without a progress or with a total of 0.
  static void Report(Phase phase, uint64_t done, uint64_t total);
  // Reports the item's units: the units of the source's own count (its bytes for a source counted
  // in bytes, 1 for one counted in items), or, while they are not known, a bound of them (the bytes
  // left in the file for a message of an mbox file still walked). A bound is followed by the units.
  static void ReportUnits(int64_t units);
  // Reports the item's units and holds them until Reset: the units reported after are not taken.
  // For a source that counts in its own units what it walks through another's (a summary's
  // messages, one unit each, cut from a mail file counted in bytes).
  static void HoldUnits(int64_t units);

  // The shares of the item's work, in millionths, as measured on a message of 800 MB with a base64
  // attachment: walking its lines takes about a fifth of the time, parsing a fifth, writing its
  // content a half, and saving the file the rest, which no phase reports (it ends with the item).
  static constexpr uint32_t kWhole = 1000000;
  static constexpr uint32_t kReadShare = 180000;
  static constexpr uint32_t kParseShare = 200000;
  static constexpr uint32_t kWriteShare = 480000;

 private:
  void Done(uint32_t parts);

  const std::function<void()> post_;
  const boost::shared_ptr<SchedulerClock> clock_;
  // Of kWhole, what is done of the item; never going back until Reset.
  std::atomic<uint32_t> parts_{0};
  // The item's units or a bound of them; 0 while not known.
  std::atomic<int64_t> units_{0};
  // On the thread that reports: HoldUnits was called.
  bool unitsHeld_ = false;
  // On the thread that reports: whether and when (milliseconds of the clock) the poster was last
  // called.
  bool posted_ = false;
  int64_t lastPost_ = 0;
};

}  // namespace ZentrelCommon
