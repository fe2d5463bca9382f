/*
 * Turns phase reports from deep inside long loops into a count of units done for the item at hand.
 * A Scope installs a progress for its thread, the static report functions find it there, and
 * UnitsDone scales the item's units by the share of work done. Only those two values are atomic,
 * since another thread may read them; the other fields that change belong to the reporting thread.
 */
#include "Common/CommonLib/ItemProgress.h"

#include <algorithm>
#include <utility>

namespace ZentrelCommon {

namespace {

// Scopes on one thread must end in the reverse order of their creation, since each puts back the
// pointer it found.
thread_local ItemProgress* current = nullptr;

}  // namespace

// Without a poster the clock stays null; Done returns before it would use it.
ItemProgress::ItemProgress(std::function<void()> post, boost::shared_ptr<SchedulerClock> clock)
    : post_(std::move(post)), clock_(post_ ? (clock ? std::move(clock) : SystemSchedulerClock()) : nullptr) {}

// The time of the last post is kept, so the interval also holds across items.
void ItemProgress::Reset() {
  parts_.store(0, std::memory_order_relaxed);
  units_.store(0, std::memory_order_relaxed);
  unitsHeld_ = false;
}

// With 2000 units and 280000 parts the result is 560.
int64_t ItemProgress::UnitsDone() const {
  const uint32_t parts = parts_.load(std::memory_order_acquire);
  const int64_t units = units_.load(std::memory_order_acquire);
  if (units <= 0) return 0;
  // In floating point: a count of bytes times millionths may pass what 64 bits hold.
  return std::min(units, static_cast<int64_t>(static_cast<double>(units) * parts / kWhole));
}

ItemProgress* ItemProgress::Current() { return current; }

ItemProgress::Scope::Scope(ItemProgress* progress) : previous_(current) { current = progress; }

ItemProgress::Scope::~Scope() { current = previous_; }

void ItemProgress::Report(Phase phase, uint64_t done, uint64_t total) {
  ItemProgress* const progress = current;
  if (progress == nullptr || total == 0) return;
  uint32_t start = 0;
  uint32_t share = kReadShare;
  if (phase == Phase::kParse) {
    start = kReadShare;
    share = kParseShare;
  } else if (phase == Phase::kWrite) {
    start = kReadShare + kParseShare;
    share = kWriteShare;
  }
  // Half of the parse phase gives 180000 + 200000 / 2 = 280000 parts.
  const double fraction = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
  progress->Done(start + static_cast<uint32_t>(share * fraction));
}

void ItemProgress::ReportUnits(int64_t units) {
  ItemProgress* const progress = current;
  if (progress != nullptr && !progress->unitsHeld_) progress->units_.store(units, std::memory_order_release);
}

void ItemProgress::HoldUnits(int64_t units) {
  ItemProgress* const progress = current;
  if (progress == nullptr) return;
  progress->units_.store(units, std::memory_order_release);
  progress->unitsHeld_ = true;
}

void ItemProgress::Done(uint32_t parts) {
  // One thread reports at a time: the load and the store need no exchange.
  if (parts <= parts_.load(std::memory_order_relaxed)) return;
  // Stored before the poster runs, so that UnitsDone called from it includes this report.
  parts_.store(parts, std::memory_order_release);
  if (!post_) return;
  const int64_t now = clock_->MonotonicMilliseconds();
  // Growth skipped here is shown only if a later report grows further.
  if (posted_ && now - lastPost_ < kPostInterval.count()) return;
  posted_ = true;
  lastPost_ = now;
  post_();
}

}  // namespace ZentrelCommon
