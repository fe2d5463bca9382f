// The export's stop seen in the middle of one item: the long loops of an item's writing (the data
// of a large attachment decoded and written block by block) look at it as their bytes pass, and
// give the item up when it was asked. The output folder then removes what the item had written,
// and the export ends as stopped with the items before it.
#pragma once

#include <cstdint>

#include "Common/CommonLib/ICancelable.h"

namespace ZentrelMIMEEngineCommon {

// Thrown by ItemStopCheck: the stop was asked while the item was being written, and the item is
// given up whole; it counts as neither written nor failed. Deliberately not a std::exception, so
// that no handler of a failed part takes it for one and writes the rest of the item.
struct ItemStopped {};

// Looks at the stop once per kBytesPerLook of an item's data: often enough that a stop during an
// item of gigabytes is seen within a fraction of a second, seldom enough to cost nothing (one
// atomic read per MB).
class ItemStopCheck {
 public:
  static constexpr uint64_t kBytesPerLook = 1024 * 1024;

  // `cancelable` (null: no stop is looked at) outlives the check.
  explicit ItemStopCheck(ZentrelCommon::ICancelable* cancelable) : cancelable_(cancelable) {}

  // Counts `bytes` more of the item's data; once kBytesPerLook have passed since the last look,
  // looks again. Throws ItemStopped when the stop was asked.
  void Passed(uint64_t bytes) {
    if (cancelable_ == nullptr) return;
    sinceLook_ += bytes;
    if (sinceLook_ < kBytesPerLook) return;
    sinceLook_ = 0;
    if (cancelable_->IsCancelled()) throw ItemStopped();
  }

 private:
  ZentrelCommon::ICancelable* const cancelable_;
  uint64_t sinceLook_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
