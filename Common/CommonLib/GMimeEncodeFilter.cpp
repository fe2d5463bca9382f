/*
 * Read takes fixed blocks from the upstream, runs them through GMime's state and hands the result
 * out in whatever sizes the caller asks for. Output that does not go straight into the caller's
 * buffer waits in `output_` and is delivered before another block is read. A released `state_`
 * means the input has ended.
 */
#include "Common/CommonLib/GMimeEncodeFilter.h"

#include <algorithm>
#include <cstring>

namespace {

GMimeContentEncoding ContentEncoding(int encoding) {
  switch (encoding) {
    case 1:
      return GMIME_CONTENT_ENCODING_UUENCODE;
    case 2:
      return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    default:
      return GMIME_CONTENT_ENCODING_BASE64;
  }
}

}  // namespace

GMimeEncodeFilter::GMimeEncodeFilter(boost::shared_ptr<ZTDataStreamIn> upstream, int encoding, bool encode)
    : ZTDataFilter(std::move(upstream)), state_(std::make_unique<GMimeEncoding>()) {
  if (encode) {
    g_mime_encoding_init_encode(state_.get(), ContentEncoding(encoding));
  } else {
    g_mime_encoding_init_decode(state_.get(), ContentEncoding(encoding));
  }
  // The bound for one block depends on the encoding and direction, so the state must be
  // initialised before it is asked for.
  outputCapacity_ = g_mime_encoding_outlen(state_.get(), kBlockSize);
  output_ = std::make_unique<char[]>(outputCapacity_);
}

size_t GMimeEncodeFilter::Read(void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  size_t remaining = count;
  while (remaining > 0) {
    if (pending_ == 0) {
      if (!state_) break;
      pendingStart_ = 0;
      char block[kBlockSize];
      const size_t got = ReadUpstream(block, sizeof block);
      if (got == sizeof block && remaining > outputCapacity_) {
        // Room enough for a whole block's output: no copy through the buffer.
        const size_t n = g_mime_encoding_step(state_.get(), block, got, out);
        out += n;
        remaining -= n;
        continue;
      }
      if (got == sizeof block) {
        pending_ = g_mime_encoding_step(state_.get(), block, got, output_.get());
      } else {
        // A short block, even an empty one, goes to the flush, which also gives out what the
        // encoder held back: of five bytes in base64, the last two.
        pending_ = g_mime_encoding_flush(state_.get(), block, got, output_.get());
        state_.reset();
        if (pending_ == 0) break;
      }
    }
    const size_t n = std::min(remaining, pending_);
    std::memcpy(out, output_.get() + pendingStart_, n);
    pendingStart_ += n;
    out += n;
    remaining -= n;
    pending_ -= n;
  }
  return count - remaining;
}
