// A window of fixed offset and length onto another readable object. Windows never nest: a window
// over a window looks into the inner window's base. Locking a window locks its base, so every
// window onto one base shares the base's lock.
#pragma once

#include "Common/CommonLib/ZTData.h"

class ZTSubDataReadable : public ZTDataReadable {
 public:
  // `length` all ones (kUnknownDataSize) means to the end of the base. The base is not moved:
  // a fresh window is positioned with Seek(0, 0) before its first Read.
  ZTSubDataReadable(boost::shared_ptr<ZTDataReadable> base, int64_t offset, uint64_t length);

  void Lock() override { base_->Lock(); }
  void Unlock() override { base_->Unlock(); }

  // What the base holds past the offset, at most `length`.
  uint64_t GetSize() override;
  // Positions are window positions, clamped to [0, GetSize()].
  int64_t Seek(int64_t offset, int whence) override;
  size_t Read(void* buffer, size_t count) override;

  const boost::shared_ptr<ZTDataReadable>& Base() const { return base_; }
  int64_t Offset() const { return offset_; }

 private:
  boost::shared_ptr<ZTDataReadable> base_;
  int64_t offset_;
  uint64_t length_;
};
