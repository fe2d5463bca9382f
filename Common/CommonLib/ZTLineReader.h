// Splits a byte stream into lines ending at CR, LF or CR LF (the terminator is not part of the
// line). Over a stream it refills a 1024-byte block; over a vector container or a memory range it
// scans the bytes in place. Lines reach the caller's sink straight from the buffer, possibly in
// several pieces, one per block the line spans.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Common/CommonLib/ZTData.h"

class ZTLineReader {
 public:
  // Takes (pointer, length) and returns the number of bytes it took.
  using Sink = std::function<size_t(const unsigned char*, size_t)>;

  static constexpr size_t kBlockSize = 1024;

  // REQUIRES: source is not empty. The stream stays locked for the reader's lifetime. Over a
  // ZTContainerData<std::vector<unsigned char>> the scan starts at the vector's first byte,
  // whatever the container's position; over any other stream at the stream's position, refilling
  // `blockSize` bytes at a time (a long walk over a file goes faster with larger blocks).
  explicit ZTLineReader(ZTDataLock<ZTDataStreamIn> source, size_t blockSize = kBlockSize);
  // The caller keeps the memory alive for the reader's lifetime.
  ZTLineReader(const void* data, size_t size);
  ZTLineReader(const ZTLineReader&) = delete;
  ZTLineReader& operator=(const ZTLineReader&) = delete;

  // Appends the next line to `line` (which is not emptied first). Returns true when a terminator
  // was consumed; false at the end, after handing over a last line that had no terminator.
  bool ReadLine(std::string& line);
  // Writes the next line to `out`; same result.
  bool ReadLine(ZTDataLock<ZTDataStreamOut> out);
  bool ReadLine(const Sink& sink);

  // How a line read by ReadLineBeforeZero ended.
  enum class LineStop {
    kTerminator,  // at a line end, consumed
    kZero,        // before a NUL byte, not consumed
    kEnd,         // at the end of the data
  };
  // As ReadLine, but the line also stops before a NUL byte: a run of NUL bytes (what a crash
  // leaves in a file) can then be passed over by SkipRunOf without ever reaching the sink.
  LineStop ReadLineBeforeZero(const Sink& sink);
  // Passes over the bytes equal to `byte` from the next one on, refilling the block as often as
  // the run needs (never holding more than one block); answers how many it passed over.
  uint64_t SkipRunOf(unsigned char byte);
  // Whether the next bytes are `bytes`, consuming none of them. Over a stream, bytes that run past
  // the block are read into it behind the unread rest. REQUIRES: bytes.size() <= kMaxPeekBytes.
  bool NextBytesAre(std::string_view bytes);
  // The next `count` bytes, consuming none of them; fewer only where the data ends before them.
  // The view lasts until the next call on the reader. REQUIRES: count <= kMaxPeekBytes.
  std::string_view PeekBytes(size_t count);
  // Whether no byte is left to read.
  bool AtEnd();
  // The most bytes NextBytesAre looks at.
  static constexpr size_t kMaxPeekBytes = 64;

  // Passes over the next `count` bytes without handing them over, stopping at the end of the data.
  void Skip(size_t count);
  // The offset of the next byte to be read from the start of the data (or of the stream's
  // position when the reader was made).
  uint64_t Offset() const { return bufferStart_ + scanPosition_; }

 private:
  // One scanning step over the current buffer, up to the first byte that `find` stops at; true
  // when a terminator was consumed.
  template <class Find>
  bool Scan(const Sink& sink, Find find);
  void Refill();
  // After a line's terminator: takes the LF of a CR LF pair that opens the next block.
  void TakeSplitLineFeed();

  ZTDataLock<ZTDataStreamIn> source_;
  uint64_t bufferStart_ = 0;
  const unsigned char* buffer_ = nullptr;
  uint64_t bufferLength_ = 0;
  uint64_t scanPosition_ = 0;
  size_t blockSize_ = kBlockSize;
  std::unique_ptr<unsigned char[]> ownBlock_;
};

// The first CR or LF in [begin, end), or end when there is none.
const unsigned char* FindLineTerminator(const unsigned char* begin, const unsigned char* end);
// The first CR, LF or NUL in [begin, end), or end when there is none.
const unsigned char* FindLineTerminatorOrZero(const unsigned char* begin, const unsigned char* end);
