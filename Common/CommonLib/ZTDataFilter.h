// A filter is a readable stream whose bytes are those of another stream, its upstream, transformed
// on the way. Filters are pull-driven: each Read reads as much upstream as it needs.
//
// Locking a filter locks its upstream (through a chain of filters, the innermost object). The
// filter counts what it has consumed, so that every Lock puts a seekable upstream back where the
// filter stopped, even when other readers moved it in between; the first Lock therefore starts a
// seekable upstream at its beginning. A non-seekable upstream is read on from where it stands.
// Reading needs the lock: callers read through a ZTDataLock on the filter.
#pragma once

#include "Common/CommonLib/ZTData.h"

class ZTDataFilter : public ZTDataStreamIn {
 public:
  ZTDataFilter(const ZTDataFilter&) = delete;
  ZTDataFilter& operator=(const ZTDataFilter&) = delete;

  // Waits for the upstream's lock. REQUIRES: this thread does not hold the filter locked already.
  void Lock() override;
  void Unlock() override;

  // The upstream's size, asked without locking.
  uint64_t GetSize() override;
  // The upstream's bytes unchanged.
  size_t Read(void* buffer, size_t count) override;

 protected:
  explicit ZTDataFilter(boost::shared_ptr<ZTDataStreamIn> upstream);

  // Reads from the upstream and counts what came. 0 when the filter is not locked.
  size_t ReadUpstream(void* buffer, size_t count);

 private:
  boost::shared_ptr<ZTDataStreamIn> upstream_;
  ZTDataLock<ZTDataStreamIn> held_;
  uint64_t consumed_ = 0;
};
