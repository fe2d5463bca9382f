/*
 * Unpacks a compressed RTF value: the header's size, type and checksum are checked, the data is
 * expanded, and the pictures are taken out of the result. The places of the pictures are noted
 * while the bytes are produced, which saves a second pass over the text. Broken data is reported
 * by throwing CompressedRTFError.
 */
#include "engine/converters/CompressedRTF.h"

#include <algorithm>
#include <cstdint>

#include "engine/converters/CompressedRTFFormat.h"
#include "pst/ndb/crc.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace format = compressed_rtf;

// Finds the control word "pict" in the bytes as they are produced: a backslash, the four letters,
// then a backslash, an opening brace or white space. Records the position of the "p".
class PictFinder {
 public:
  explicit PictFinder(std::vector<uint32_t>& positions) : positions_(positions) {}

  // `state_` counts the characters matched so far; at 5 the whole word is there and this byte
  // decides whether it ends. Literals and copied bytes must both be fed, in output order, since a
  // word may be split between them.
  void Feed(unsigned char byte, uint64_t position) {
    static constexpr char kWord[] = "\\pict";
    if (state_ < 5) {
      // A byte that breaks the word is not looked at again, so "\\pict" is never taken.
      state_ = byte == static_cast<unsigned char>(kWord[state_]) ? state_ + 1 : 0;
      return;
    }
    if (byte == '\\' || byte == '{' || byte == ' ' || (byte >= '\t' && byte <= '\r')) {
      // In "{\pict\" the closing backslash is at 6, so the "p" is at 2.
      positions_.push_back(static_cast<uint32_t>(position - 4));
    }
    state_ = 0;
  }

 private:
  std::vector<uint32_t>& positions_;
  unsigned state_ = 0;
};

// Expands LZFu data into `rawSize` bytes, recording "pict" positions.
std::vector<unsigned char> Expand(const unsigned char* data, size_t size, uint32_t rawSize,
                                  std::vector<uint32_t>& positions) {
  // Bounds the allocation below by the input really present, as `rawSize` comes from the header.
  if (rawSize > size * format::kMaxExpansion) throw CompressedRTFError(kCompressedRTFSizeMismatch);
  const size_t prefix = format::kInitialDictionary.size();
  std::vector<unsigned char> buffer(prefix + rawSize);
  std::copy(format::kInitialDictionary.begin(), format::kInitialDictionary.end(), buffer.begin());
  PictFinder finder(positions);
  const size_t end = buffer.size();
  // `w` counts from the start of the dictionary, so references can reach into it; positions given
  // to the finder leave the prefix out and stay right after it is erased.
  size_t w = prefix;
  size_t in = 0;
  unsigned control = 0;
  unsigned token = format::kTokensPerRun;
  while (w < end) {
    if (token == format::kTokensPerRun) {
      if (in >= size) throw CompressedRTFError(kCompressedRTFSizeMismatch);
      control = data[in++];
      token = 0;
    }
    // Flags are used from the lowest bit up: 0 is a literal byte, 1 a reference.
    const bool reference = (control >> token++) & 1;
    if (!reference) {
      if (in >= size) throw CompressedRTFError(kCompressedRTFSizeMismatch);
      buffer[w] = data[in++];
      finder.Feed(buffer[w], w - prefix);
      ++w;
      continue;
    }
    if (size - in < format::kReferenceBytes) throw CompressedRTFError(kCompressedRTFSizeMismatch);
    const unsigned b0 = data[in];
    const unsigned b1 = data[in + 1];
    in += format::kReferenceBytes;
    const uint32_t offset = (b0 << format::kOffsetShift) | (b1 >> format::kOffsetShift);
    // Cut to the room left, so the last reference cannot write past the buffer.
    const size_t length = std::min<size_t>((b1 & format::kLengthMask) + format::kMinReferenceLength, end - w);
    // The window position `offset` behind the write position; before the window has been filled
    // once, a position not yet written is zero.
    int64_t source = static_cast<int64_t>((w & ~size_t{format::kWindowMask}) | offset);
    // With a window of 4096 bytes, `w` 5000 and offset 1000, the source is first 5096, not yet
    // written, and so becomes 1000.
    if (source >= static_cast<int64_t>(w)) source -= format::kWindowSize;
    // Copied byte by byte because the source may run into bytes this same loop has just written,
    // which repeats a short pattern.
    for (size_t i = 0; i < length; ++i, ++source, ++w) {
      buffer[w] = source < 0 ? 0 : buffer[static_cast<size_t>(source)];
      finder.Feed(buffer[w], w - prefix);
    }
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(prefix));
  return buffer;
}

}  // namespace

void DecompressRTF(const std::vector<unsigned char>& compressed, std::vector<unsigned char>& rtf,
                   std::vector<RTFPicture>& pictures) {
  if (compressed.size() < format::kHeaderSize) throw CompressedRTFError(kCompressedRTFInvalidHeader);
  const unsigned char* header = compressed.data();
  if (pstcore::disk::load(header, format::kCompSize) != compressed.size() - format::kCompSizeExcluded) {
    throw CompressedRTFError(kCompressedRTFSizeMismatch);
  }
  const unsigned char* data = header + format::kHeaderSize;
  const size_t size = compressed.size() - format::kHeaderSize;
  const uint64_t type = pstcore::disk::load(header, format::kCompType);
  // Stored text is taken as it is, before the checksum test, and adds no pictures.
  if (type == format::kUncompressed) {
    rtf.assign(data, data + size);
    return;
  }
  if (pstcore::compute_crc(data, size) != pstcore::disk::load(header, format::kCrc)) {
    throw CompressedRTFError(kCompressedRTFCRCFailed);
  }
  if (type != format::kCompressed) return;
  // Results are built in locals, so an exception from the expansion or the extraction leaves `rtf`
  // and `pictures` as they were. At the end `rtf` is replaced, while `pictures` is added to.
  std::vector<uint32_t> positions;
  std::vector<unsigned char> expanded =
      Expand(data, size, static_cast<uint32_t>(pstcore::disk::load(header, format::kRawSize)), positions);
  std::vector<RTFPicture> found;
  ExtractRTFPictures(expanded, positions, found);
  rtf.swap(expanded);
  pictures.insert(pictures.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

}  // namespace ZentrelMIMEEngineCommon
