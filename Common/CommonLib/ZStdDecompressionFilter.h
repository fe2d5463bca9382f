// Expands one zstd frame read from the upstream. Whatever follows the frame is never read. The
// frame must be whole: corrupt data, or an upstream that ends inside the frame, is an error.
#pragma once

#include <zstd.h>

#include <string>

#include "Common/CommonLib/ZTDataFilter.h"

class ZStdDecompressionFilter : public ZTDataFilter {
 public:
  // `sizeHint` is what GetSize reports: the expanded size when the creator knows it, else
  // kUnknownDataSize. Throws std::runtime_error "Unable to init" or "Decompression error : cannot
  // create frame header" when zstd cannot set up a decompression stream.
  ZStdDecompressionFilter(boost::shared_ptr<ZTDataStreamIn> upstream, uint64_t sizeHint);
  ~ZStdDecompressionFilter() override;

  uint64_t GetSize() override { return sizeHint_; }

  // 0 once the frame has been delivered whole. Throws std::runtime_error "Decompression error :
  // error in asset stream." for corrupt data and "Decompression error : truncated asset stream."
  // when the upstream ends inside the frame; every later Read throws the same.
  size_t Read(void* buffer, size_t count) override;

 private:
  [[noreturn]] void Fail(const char* message);
  void End();

  // The decoder is given at most one block of compressed input at a time, as much as it asks for.
  unsigned char input_[4096];
  ZSTD_inBuffer inBuffer_{input_, 0, 0};
  ZSTD_DStream* stream_ = nullptr;
  uint64_t sizeHint_;
  std::string error_;
};
