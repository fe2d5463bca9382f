/*
 * Maps window positions to base positions by adding the offset, and limits sizes, seeks and reads
 * to the window. No position is stored: it is worked out from the base's, so users of one base
 * move each other.
 */
#include "Common/CommonLib/ZTSubDataReadable.h"

#include <algorithm>

ZTSubDataReadable::ZTSubDataReadable(boost::shared_ptr<ZTDataReadable> base, int64_t offset, uint64_t length)
    : base_(std::move(base)), offset_(offset), length_(length) {
  if (auto inner = boost::dynamic_pointer_cast<ZTSubDataReadable>(base_)) {
    // One step is enough, as the inner window was flattened when built. Offset 10 over a window at
    // 100 becomes 110.
    base_ = inner->base_;
    offset_ += inner->offset_;
  }
}

uint64_t ZTSubDataReadable::GetSize() {
  const uint64_t baseSize = base_->GetSize();
  // The comparison keeps the unsigned subtraction from wrapping when the base ends before the
  // offset.
  const uint64_t available = baseSize > static_cast<uint64_t>(offset_) ? baseSize - offset_ : 0;
  return length_ == kUnknownDataSize ? available : std::min(available, length_);
}

int64_t ZTSubDataReadable::Seek(int64_t delta, int whence) {
  const int64_t size = static_cast<int64_t>(GetSize());
  // Window coordinates first; an unknown whence aims at 0 in base coordinates.
  const std::optional<int64_t> wanted =
      ZTSeekTarget(delta, whence, whence == 1 ? base_->Seek(0, 1) - offset_ : 0, size);
  int64_t target = wanted ? offset_ + *wanted : 0;
  // With offset 10 and size 20, a target of 60 becomes 30, which is window position 20.
  target = std::clamp(target, offset_, offset_ + size);
  return base_->Seek(target, 0) - offset_;
}

size_t ZTSubDataReadable::Read(void* buffer, size_t count) {
  // Also pulls the base back into the window if it was left outside.
  const int64_t position = Seek(0, 1);
  const uint64_t size = GetSize();
  const uint64_t left = size > static_cast<uint64_t>(position) ? size - position : 0;
  if (count > left) count = static_cast<size_t>(left);
  if (count == 0) return 0;
  return base_->Read(buffer, count);
}
