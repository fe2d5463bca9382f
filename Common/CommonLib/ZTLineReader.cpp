#include "Common/CommonLib/ZTLineReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "Common/CommonLib/ZTContainerData.h"

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// A word with the high bit set in (at least) the lowest byte of `word` that equals `byte`; bytes
// above a match may be flagged falsely, the lowest flag is always exact.
inline uint64_t MatchBytes(uint64_t word, unsigned char byte) {
  const uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// The first byte in [begin, end) that is CR or LF, or NUL too with `zero`; end when there is none.
template <bool zero>
const unsigned char* FindStop(const unsigned char* begin, const unsigned char* end) {
  static_assert(std::endian::native == std::endian::little, "word scan assumes little-endian byte order");
  const unsigned char* p = begin;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    uint64_t hits = MatchBytes(word, '\r') | MatchBytes(word, '\n');
    if constexpr (zero) hits |= MatchBytes(word, 0);
    if (hits != 0) return p + std::countr_zero(hits) / 8;
    p += 8;
  }
  while (p != end && *p != '\r' && *p != '\n' && (!zero || *p != 0)) ++p;
  return p;
}

}  // namespace

const unsigned char* FindLineTerminator(const unsigned char* begin, const unsigned char* end) {
  return FindStop<false>(begin, end);
}

const unsigned char* FindLineTerminatorOrZero(const unsigned char* begin, const unsigned char* end) {
  return FindStop<true>(begin, end);
}

ZTLineReader::ZTLineReader(ZTDataLock<ZTDataStreamIn> source, size_t blockSize)
    : source_(std::move(source)), blockSize_(blockSize == 0 ? kBlockSize : blockSize) {
  if (auto vector = boost::dynamic_pointer_cast<ZTVectorData>(source_.data)) {
    const auto& bytes = *vector->Container();
    buffer_ = bytes.data();
    bufferLength_ = bytes.size();
    return;
  }
  // Not zeroed: only what a read fills is looked at, and a large block over a small file then
  // costs only the pages the file fills (a walk over many small mbox files opens one reader each).
  // Room for a peek past the block's end however small the block.
  ownBlock_ = std::make_unique_for_overwrite<unsigned char[]>(std::max(blockSize_, kMaxPeekBytes));
  buffer_ = ownBlock_.get();
  bufferLength_ = source_.Read(ownBlock_.get(), blockSize_);
}

ZTLineReader::ZTLineReader(const void* data, size_t size)
    : buffer_(static_cast<const unsigned char*>(data)), bufferLength_(size) {}

bool ZTLineReader::ReadLine(std::string& line) {
  return ReadLine(Sink([&line](const unsigned char* bytes, size_t length) {
    line.append(reinterpret_cast<const char*>(bytes), length);
    return length;
  }));
}

bool ZTLineReader::ReadLine(ZTDataLock<ZTDataStreamOut> out) {
  return ReadLine(Sink([&out](const unsigned char* bytes, size_t length) { return out.Write(bytes, length); }));
}

template <class Find>
bool ZTLineReader::Scan(const Sink& sink, Find find) {
  const unsigned char* start = buffer_ + scanPosition_;
  const unsigned char* end = buffer_ + bufferLength_;
  const unsigned char* stop = find(start, end);
  if (stop != start) sink(start, static_cast<size_t>(stop - start));
  const bool terminated = stop != end && *stop != 0;
  if (terminated) {
    if (*stop++ == '\r' && stop != end && *stop == '\n') ++stop;
  }
  scanPosition_ = static_cast<uint64_t>(stop - buffer_);
  return terminated;
}

void ZTLineReader::Refill() {
  bufferStart_ += bufferLength_;
  bufferLength_ = source_.Read(ownBlock_.get(), blockSize_);
  scanPosition_ = 0;
}

void ZTLineReader::TakeSplitLineFeed() {
  // The LF of a CR LF pair may open the next block.
  if (ownBlock_ && scanPosition_ == bufferLength_ && buffer_[bufferLength_ - 1] == '\r') {
    Refill();
    if (bufferLength_ != 0 && buffer_[0] == '\n') scanPosition_ = 1;
  }
}

bool ZTLineReader::ReadLine(const Sink& sink) {
  if (!ownBlock_) return Scan(sink, FindLineTerminator);
  while (!Scan(sink, FindLineTerminator)) {
    Refill();
    if (bufferLength_ == 0) return false;
  }
  TakeSplitLineFeed();
  return true;
}

ZTLineReader::LineStop ZTLineReader::ReadLineBeforeZero(const Sink& sink) {
  for (;;) {
    if (Scan(sink, FindLineTerminatorOrZero)) {
      TakeSplitLineFeed();
      return LineStop::kTerminator;
    }
    if (scanPosition_ < bufferLength_) return LineStop::kZero;
    if (!ownBlock_) return LineStop::kEnd;
    Refill();
    if (bufferLength_ == 0) return LineStop::kEnd;
  }
}

uint64_t ZTLineReader::SkipRunOf(unsigned char byte) {
  uint64_t passed = 0;
  for (;;) {
    const unsigned char* start = buffer_ + scanPosition_;
    const unsigned char* end = buffer_ + bufferLength_;
    const unsigned char* at = start;
    while (at != end && *at == byte) ++at;
    passed += static_cast<uint64_t>(at - start);
    scanPosition_ = static_cast<uint64_t>(at - buffer_);
    if (at != end || !ownBlock_) return passed;
    Refill();
    if (bufferLength_ == 0) return passed;
  }
}

bool ZTLineReader::AtEnd() {
  if (scanPosition_ < bufferLength_) return false;
  if (!ownBlock_) return true;
  Refill();
  return bufferLength_ == 0;
}

bool ZTLineReader::NextBytesAre(std::string_view bytes) { return PeekBytes(bytes.size()) == bytes; }

std::string_view ZTLineReader::PeekBytes(size_t count) {
  if (ownBlock_ && bufferLength_ - scanPosition_ < count) {
    // The unread rest moves to the block's start, and the bytes after it are read behind it.
    const size_t rest = static_cast<size_t>(bufferLength_ - scanPosition_);
    std::memmove(ownBlock_.get(), ownBlock_.get() + scanPosition_, rest);
    bufferStart_ += scanPosition_;
    scanPosition_ = 0;
    bufferLength_ = rest;
    while (bufferLength_ < count) {
      const size_t got = source_.Read(ownBlock_.get() + bufferLength_, count - bufferLength_);
      if (got == 0) break;
      bufferLength_ += got;
    }
  }
  return {reinterpret_cast<const char*>(buffer_ + scanPosition_),
          static_cast<size_t>(std::min<uint64_t>(count, bufferLength_ - scanPosition_))};
}

void ZTLineReader::Skip(size_t count) {
  if (ownBlock_) {
    while (count > bufferLength_ - scanPosition_) {
      count -= static_cast<size_t>(bufferLength_ - scanPosition_);
      Refill();
      if (bufferLength_ == 0) return;
    }
  }
  scanPosition_ += std::min<uint64_t>(count, bufferLength_ - scanPosition_);
}
