// Adapters that let a standard stream stand where a data object is expected. The stream is not
// owned and must outlive the adapter. Adapters have no lock: their owners keep one thread on a
// stream at a time. A stream's failed state is passed on, never cleared.
#pragma once

#include <istream>
#include <ostream>

#include "Common/CommonLib/ZTData.h"

class ZTIStreamAdapter : public ZTDataReadable {
 public:
  explicit ZTIStreamAdapter(std::istream& stream) : stream_(&stream) {}

  void Lock() override {}
  void Unlock() override {}

  // The stream's length; its read position is left where it was.
  uint64_t GetSize() override;
  size_t Read(void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, int whence) override;

 private:
  std::istream* stream_;
};

class ZTOStreamAdapter : public ZTDataWritable {
 public:
  explicit ZTOStreamAdapter(std::ostream& stream) : stream_(&stream) {}

  void Lock() override {}
  void Unlock() override {}

  // `count`, or 0 when the stream is in a failed state afterwards.
  size_t Write(const void* buffer, size_t count) override;
  bool Flush() override;
  // The put position reached, or -1 when the stream is in a failed state.
  int64_t Seek(int64_t offset, int whence) override;

 private:
  std::ostream* stream_;
};
