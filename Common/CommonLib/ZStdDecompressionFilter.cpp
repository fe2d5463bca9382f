#include "Common/CommonLib/ZStdDecompressionFilter.h"

#include <algorithm>
#include <stdexcept>

ZStdDecompressionFilter::ZStdDecompressionFilter(boost::shared_ptr<ZTDataStreamIn> upstream, uint64_t sizeHint)
    : ZTDataFilter(std::move(upstream)), stream_(ZSTD_createDStream()), sizeHint_(sizeHint) {
  if (stream_ == nullptr) throw std::runtime_error("Unable to init");
  if (ZSTD_isError(ZSTD_initDStream(stream_))) {
    End();
    throw std::runtime_error("Decompression error : cannot create frame header");
  }
}

ZStdDecompressionFilter::~ZStdDecompressionFilter() { End(); }

void ZStdDecompressionFilter::End() {
  ZSTD_freeDStream(stream_);
  stream_ = nullptr;
}

void ZStdDecompressionFilter::Fail(const char* message) {
  End();
  error_ = message;
  throw std::runtime_error(error_);
}

size_t ZStdDecompressionFilter::Read(void* buffer, size_t count) {
  if (!error_.empty()) throw std::runtime_error(error_);
  if (stream_ == nullptr || count == 0) return 0;
  ZSTD_outBuffer output{buffer, count, 0};
  while (output.pos < output.size) {
    const size_t hint = ZSTD_decompressStream(stream_, &output, &inBuffer_);
    if (ZSTD_isError(hint)) Fail("Decompression error : error in asset stream.");
    if (hint == 0) {
      End();
      break;
    }
    // With room left in the output the decoder has flushed all it could: it needs more input.
    // With the output full it may still hold decoded bytes, which the next Read collects.
    if (output.pos < output.size && inBuffer_.pos == inBuffer_.size) {
      const size_t got = ReadUpstream(input_, std::min(hint, sizeof input_));
      if (got == 0) Fail("Decompression error : truncated asset stream.");
      inBuffer_.size = got;
      inBuffer_.pos = 0;
    }
  }
  return output.pos;
}
