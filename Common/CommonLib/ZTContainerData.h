// An in-memory byte container as a data object. The container itself is shared with whoever
// created it, who sees every byte written. Instances: std::string, std::vector<unsigned char>
// (growable) and a fixed array of 20400 bytes (never grows; reads and writes stop at its end).
#pragma once

#include <algorithm>
#include <array>
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Common/CommonLib/ZTData.h"

inline constexpr size_t kZTFixedContainerSize = 20400;
using ZTFixedBytes = std::array<unsigned char, kZTFixedContainerSize>;

template <class T>
class ZTContainerData : public ZTDataReadWrite {
  static constexpr bool kFixed = std::is_same_v<T, ZTFixedBytes>;
  static_assert(kFixed || std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<unsigned char>>,
                "ZTContainerData holds a string, a byte vector or the fixed byte array");

 public:
  explicit ZTContainerData(boost::shared_ptr<T> container) : data_(std::move(container)) {}

  // A new vector holding the bytes the source delivers from its current position on. A source
  // that knows its size is read with one Read of that size; one that cannot tell (0 or all ones)
  // is read 1024 bytes at a time to its end. Only bytes actually delivered are kept. The source
  // is locked for the duration; the caller must not hold its lock. (A template of its own, so
  // that instantiating the class for another container never instantiates this body.)
  template <class U = T>
  requires std::is_same_v<U, std::vector<unsigned char>>
  explicit ZTContainerData(ZTDataStreamIn& source) : data_(boost::make_shared<T>()) {
    const uint64_t size = source.GetSize();
    ZTDataLock<ZTDataStreamIn> holder(ZTUnownedPointer(source));
    if (size != 0 && size != kUnknownDataSize) {
      data_->resize(size);
      data_->resize(holder.Read(data_->data(), data_->size()));
      return;
    }
    unsigned char block[1024];
    for (size_t got; (got = holder.Read(block, sizeof block)) != 0;) data_->insert(data_->end(), block, block + got);
  }

  ZTContainerData(const ZTContainerData&) = delete;
  ZTContainerData& operator=(const ZTContainerData&) = delete;

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

  uint64_t GetSize() override { return Length(); }

  size_t Read(void* buffer, size_t count) override {
    const uint64_t length = Length();
    if (static_cast<uint64_t>(position_) >= length) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, length - position_));
    std::memcpy(buffer, Bytes() + position_, n);
    position_ += static_cast<int64_t>(n);
    return n;
  }

  // A target beyond the end is kept as the position; only a later Write fills the gap with
  // zero bytes. The fixed array clamps its position to its length.
  int64_t Seek(int64_t offset, int whence) override {
    const int64_t length = static_cast<int64_t>(Length());
    const std::optional<int64_t> wanted = ZTSeekTarget(offset, whence, position_, length);
    if (!wanted) return position_;
    int64_t target = std::max<int64_t>(*wanted, 0);
    if constexpr (kFixed) target = std::min(target, length);
    position_ = target;
    return position_;
  }

  size_t Write(const void* buffer, size_t count) override {
    size_t n = count;
    if constexpr (kFixed) {
      n = static_cast<size_t>(std::min<uint64_t>(count, kZTFixedContainerSize - position_));
    } else {
      if (static_cast<uint64_t>(position_) + count > data_->size()) data_->resize(position_ + count);
    }
    if (n != 0) std::memcpy(Bytes() + position_, buffer, n);
    position_ += static_cast<int64_t>(n);
    return n;
  }

  bool Flush() override { return true; }

  // The container itself, for readers that scan it in place.
  const boost::shared_ptr<T>& Container() const { return data_; }

 private:
  uint64_t Length() const { return data_->size(); }
  unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(data_->data()); }

  boost::shared_ptr<T> data_;
  int64_t position_ = 0;
  boost::mutex mutex_;
};

using ZTStringData = ZTContainerData<std::string>;
using ZTVectorData = ZTContainerData<std::vector<unsigned char>>;
using ZTFixedData = ZTContainerData<ZTFixedBytes>;

extern template class ZTContainerData<std::string>;
extern template class ZTContainerData<std::vector<unsigned char>>;
extern template class ZTContainerData<ZTFixedBytes>;
