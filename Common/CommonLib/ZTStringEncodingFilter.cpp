/*
 * Converts text block by block: Read drains the converted bytes and, when they run out, fetches an
 * upstream block and passes it to ConvertBlock. That goes through UTF-16 units, using a converter
 * on each side that is not UTF-16LE. Converters and leftover bytes live in the object, so state
 * carries over between blocks and between reads.
 */
#include "Common/CommonLib/ZTStringEncodingFilter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

using ZentrelStringUtilities::kCodePageUTF16LE;
using ZentrelStringUtilities::TextEncodingInfo;

namespace {

// Empty for UTF-16LE, which needs no converter.
ICUConverter ConverterFor(const boost::shared_ptr<TextEncodingInfo>& encoding) {
  // Must throw and not return empty, because an empty converter means UTF-16LE to the rest of the
  // class.
  if (!encoding) throw std::runtime_error("ZTStringEncodingFilter : no character set given.");
  if (encoding->codePage == kCodePageUTF16LE) return nullptr;
  ICUConverter converter = OpenICUConverter(encoding->converterName);
  if (!converter)
    throw std::runtime_error("ZTStringEncodingFilter : ucnv_open failed with " + encoding->converterName + ".");
  return converter;
}

}  // namespace

ZTStringEncodingFilter::ZTStringEncodingFilter(boost::shared_ptr<ZTDataStreamIn> upstream,
                                               boost::shared_ptr<TextEncodingInfo> from,
                                               boost::shared_ptr<TextEncodingInfo> to)
    : ZTDataFilter(std::move(upstream)), fromConverter_(ConverterFor(from)), toConverter_(ConverterFor(to)) {}

size_t ZTStringEncodingFilter::Read(void* buffer, size_t count) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  // Local on purpose to each call: a later Read starts with false and asks the upstream again.
  bool ended = false;
  while (done < count) {
    if (pendingStart_ < pending_.size()) {
      const size_t n = std::min(count - done, pending_.size() - pendingStart_);
      std::memcpy(out + done, pending_.data() + pendingStart_, n);
      pendingStart_ += n;
      done += n;
      continue;
    }
    if (ended) break;
    pending_.clear();
    pendingStart_ = 0;
    unsigned char block[kBlockSize];
    const size_t got = ReadUpstream(block, sizeof block);
    // Only a short block marks the end. A text of 512 bytes is read as 256, 256 and 0, and the
    // empty last block still flushes the converters.
    ended = got < sizeof block;
    ConvertBlock(block, got, ended);
  }
  return done;
}

void ZTStringEncodingFilter::ConvertBlock(const unsigned char* block, size_t size, bool last) {
  units_.clear();
  if (fromConverter_) {
    // ICU errors other than a full buffer (which the loop handles) leave what was converted.
    AppendToUTF16(fromConverter_.get(), reinterpret_cast<const char*>(block), size, last, units_);
  } else {
    carry_.insert(carry_.end(), block, block + size);
    // Only whole pairs become units: a last block of 89 bytes gives 44 units and leaves one byte
    // over.
    const size_t whole = carry_.size() / 2;
    units_.resize(whole);
    // The bytes are copied unswapped, which relies on a little-endian host. The check avoids
    // memcpy from an empty vector's possibly null pointer.
    if (whole != 0) std::memcpy(units_.data(), carry_.data(), whole * 2);
    carry_.erase(carry_.begin(), carry_.begin() + whole * 2);
    if (last) carry_.clear();  // an odd final byte is no character
  }
  if (toConverter_) {
    // `last` is passed on here too, since a surrogate pair may be split between two blocks of
    // units.
    AppendFromUTF16(toConverter_.get(), units_.data(), units_.size(), last, pending_);
  } else {
    const auto* bytes = reinterpret_cast<const unsigned char*>(units_.data());
    pending_.insert(pending_.end(), bytes, bytes + units_.size() * 2);
  }
}
