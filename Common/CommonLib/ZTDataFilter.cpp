/*
 * Passes an upstream's bytes on: Lock keeps the upstream locked in held_, and ReadUpstream adds
 * what it got to consumed_, the offset the next Lock seeks to.
 */
#include "Common/CommonLib/ZTDataFilter.h"

ZTDataFilter::ZTDataFilter(boost::shared_ptr<ZTDataStreamIn> upstream) : upstream_(std::move(upstream)) {}

void ZTDataFilter::Lock() {
  held_ = ZTDataLock<ZTDataStreamIn>(upstream_);
  if (const auto seekable = held_.Cast<ZTDataSeekable>()) seekable.Seek(static_cast<int64_t>(consumed_), 0);
}

// Dropping the last holder of the token unlocks the upstream.
void ZTDataFilter::Unlock() { held_ = ZTDataLock<ZTDataStreamIn>(); }

uint64_t ZTDataFilter::GetSize() { return upstream_->GetSize(); }

size_t ZTDataFilter::Read(void* buffer, size_t count) { return ReadUpstream(buffer, count); }

size_t ZTDataFilter::ReadUpstream(void* buffer, size_t count) {
  if (!held_) return 0;
  const size_t got = held_.Read(buffer, count);
  consumed_ += got;
  return got;
}
