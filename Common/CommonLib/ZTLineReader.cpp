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

}  // namespace

const unsigned char* FindLineTerminator(const unsigned char* begin, const unsigned char* end) {
  static_assert(std::endian::native == std::endian::little, "word scan assumes little-endian byte order");
  const unsigned char* p = begin;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t hits = MatchBytes(word, '\r') | MatchBytes(word, '\n');
    if (hits != 0) return p + std::countr_zero(hits) / 8;
    p += 8;
  }
  while (p != end && *p != '\r' && *p != '\n') ++p;
  return p;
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
  ownBlock_ = std::make_unique_for_overwrite<unsigned char[]>(blockSize_);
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

bool ZTLineReader::Scan(const Sink& sink) {
  const unsigned char* start = buffer_ + scanPosition_;
  const unsigned char* end = buffer_ + bufferLength_;
  const unsigned char* stop = FindLineTerminator(start, end);
  if (stop != start) sink(start, static_cast<size_t>(stop - start));
  const bool terminated = stop != end;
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

bool ZTLineReader::ReadLine(const Sink& sink) {
  if (!ownBlock_) return Scan(sink);
  while (!Scan(sink)) {
    Refill();
    if (bufferLength_ == 0) return false;
  }
  // The LF of a CR LF pair may open the next block.
  if (scanPosition_ == bufferLength_ && buffer_[bufferLength_ - 1] == '\r') {
    Refill();
    if (bufferLength_ != 0 && buffer_[0] == '\n') scanPosition_ = 1;
  }
  return true;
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
