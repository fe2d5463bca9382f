// Test support: compressed-RTF streams made by hand. The header fields are filled from the data
// (COMPSIZE its length plus 12, the CRC of the data), so a test spells out only what it is about.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/converters/CompressedRTFFormat.h"
#include "pst/ndb/crc.h"

namespace converters_testing {

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A stream of the given type and RAWSIZE around `data`, with a correct COMPSIZE and CRC.
inline Bytes CompressedRTFStream(uint32_t type, uint32_t rawSize, const Bytes& data) {
  namespace format = ZentrelMIMEEngineCommon::compressed_rtf;
  Bytes stream(format::kHeaderSize);
  pstcore::disk::store(stream.data(), format::kCompSize, format::kHeaderSize - format::kCompSizeExcluded + data.size());
  pstcore::disk::store(stream.data(), format::kRawSize, rawSize);
  pstcore::disk::store(stream.data(), format::kCompType, type);
  pstcore::disk::store(stream.data(), format::kCrc, pstcore::compute_crc(data.data(), data.size()));
  stream.insert(stream.end(), data.begin(), data.end());
  return stream;
}

// LZFu data written token by token, with a control byte before every eight tokens.
class LZFuTokens {
 public:
  LZFuTokens& Literals(const std::string& text) {
    for (const char c : text) {
      Next(false);
      data_.push_back(static_cast<unsigned char>(c));
    }
    return *this;
  }
  // A reference to window position `offset` (0 to 4095) of `length` bytes (2 to 17).
  LZFuTokens& Reference(uint32_t offset, uint32_t length) {
    Next(true);
    data_.push_back(static_cast<unsigned char>(offset >> 4));
    data_.push_back(static_cast<unsigned char>((offset & 0xF) << 4 | (length - 2)));
    return *this;
  }
  const Bytes& Data() const { return data_; }

 private:
  void Next(bool reference) {
    if (tokens_ == 8) {
      control_ = data_.size();
      data_.push_back(0);
      tokens_ = 0;
    }
    if (reference) data_[control_] |= static_cast<unsigned char>(1u << tokens_);
    ++tokens_;
  }

  Bytes data_;
  size_t control_ = 0;
  unsigned tokens_ = 8;
};

// LZFu data that gives `rtf` with literals only.
inline Bytes LiteralTokens(const std::string& rtf) { return LZFuTokens().Literals(rtf).Data(); }

inline Bytes LiteralStream(const std::string& rtf) {
  return CompressedRTFStream(ZentrelMIMEEngineCommon::compressed_rtf::kCompressed, static_cast<uint32_t>(rtf.size()),
                             LiteralTokens(rtf));
}

// Sets COMPSIZE and the CRC from the stream's length and data, whatever they were.
inline void FixCompressedRTFHeader(Bytes& stream) {
  namespace format = ZentrelMIMEEngineCommon::compressed_rtf;
  if (stream.size() < format::kHeaderSize) return;
  pstcore::disk::store(stream.data(), format::kCompSize, stream.size() - format::kCompSizeExcluded);
  pstcore::disk::store(stream.data(), format::kCrc,
                       pstcore::compute_crc(stream.data() + format::kHeaderSize, stream.size() - format::kHeaderSize));
}

}  // namespace converters_testing
