// MIME transfer encodings through GMime's encoder state machine: base64, uuencode or
// quoted-printable, encoding or decoding. The upstream is read in blocks of 1024 bytes; a short
// block is its end, after which the encoder is flushed and the filter ends for good.
#pragma once

#include <gmime/gmime.h>

#include <memory>

#include "Common/CommonLib/ZTDataFilter.h"

class GMimeEncodeFilter : public ZTDataFilter {
 public:
  // `encoding`: 1 uuencode, 2 quoted-printable, any other value base64.
  GMimeEncodeFilter(boost::shared_ptr<ZTDataStreamIn> upstream, int encoding, bool encode);

  // The output's length is known only at its end.
  uint64_t GetSize() override { return kUnknownDataSize; }
  size_t Read(void* buffer, size_t count) override;

 private:
  static constexpr size_t kBlockSize = 1024;

  // Encoder output not yet delivered: `pending_` bytes from `pendingStart_` in `output_`.
  std::unique_ptr<char[]> output_;
  size_t outputCapacity_;
  size_t pendingStart_ = 0;
  size_t pending_ = 0;
  // Empty once the input has been flushed.
  std::unique_ptr<GMimeEncoding> state_;
};
