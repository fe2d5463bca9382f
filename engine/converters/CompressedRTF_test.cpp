#include "engine/converters/CompressedRTF.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/converters/CompressedRTFFormat.h"
#include "engine/converters/testing/CompressedRTFStreams.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::Bytes;
using converters_testing::CompressedRTFStream;
using converters_testing::LiteralStream;
using converters_testing::ToBytes;
namespace format = compressed_rtf;

// The format's published examples, byte for byte.
const Bytes kPublishedCompressed = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                                    0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                                    0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                                    0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
const Bytes kPublishedRepeats = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a,
                                 0x46, 0x75, 0xe2, 0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20,
                                 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0};
// The uncompressed form: the RTF after the header, whose CRC field the format leaves 0.
const std::string kUncompressedRTF = "{\\rtf1\\ansi\\ansicpg1252\\pard test}";

std::string Decompress(const Bytes& stream, std::vector<RTFPicture>* pictures = nullptr) {
  Bytes rtf;
  std::vector<RTFPicture> found;
  DecompressRTF(stream, rtf, pictures != nullptr ? *pictures : found);
  return std::string(rtf.begin(), rtf.end());
}

// The error text DecompressRTF raises, or "" when it raises none; output and pictures must be
// unchanged after an error.
std::string ErrorOf(const Bytes& stream) {
  Bytes rtf = ToBytes("before");
  std::vector<RTFPicture> pictures(1);
  try {
    DecompressRTF(stream, rtf, pictures);
  } catch (const CompressedRTFError& e) {
    EXPECT_EQ(rtf, ToBytes("before"));
    EXPECT_EQ(pictures.size(), 1u);
    return e.what();
  }
  return "";
}

TEST(CompressedRTF, InitialDictionaryIsThePublishedOne) {
  EXPECT_EQ(format::kInitialDictionary.size(), 207u);
  EXPECT_EQ(pstcore::compute_crc(format::kInitialDictionary.data(), format::kInitialDictionary.size()), 0x06F44644u);
}

TEST(CompressedRTF, PublishedExamples) {
  EXPECT_EQ(Decompress(kPublishedCompressed), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
  EXPECT_EQ(Decompress(kPublishedRepeats), "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}");
  Bytes uncompressed = CompressedRTFStream(format::kUncompressed, 34, ToBytes(kUncompressedRTF));
  pstcore::disk::store(uncompressed.data(), format::kCrc, 0);
  std::vector<RTFPicture> pictures;
  EXPECT_EQ(Decompress(uncompressed, &pictures), kUncompressedRTF);
  EXPECT_TRUE(pictures.empty());
}

TEST(CompressedRTF, HeaderChecksInOrder) {
  EXPECT_EQ(ErrorOf(Bytes(15, 0)), kCompressedRTFInvalidHeader);
  Bytes wrongSizeAndCrc = kPublishedCompressed;
  wrongSizeAndCrc[0] ^= 1;
  wrongSizeAndCrc[12] ^= 1;
  EXPECT_EQ(ErrorOf(wrongSizeAndCrc), kCompressedRTFSizeMismatch);
  Bytes wrongCrc = kPublishedCompressed;
  wrongCrc[12] ^= 1;
  EXPECT_EQ(ErrorOf(wrongCrc), kCompressedRTFCRCFailed);
  // Any type but the uncompressed one carries a CRC.
  Bytes unknownType = CompressedRTFStream(0x12345678, 3, ToBytes("abc"));
  pstcore::disk::store(unknownType.data(), format::kCrc, 0);
  EXPECT_EQ(ErrorOf(unknownType), kCompressedRTFCRCFailed);
}

TEST(CompressedRTF, EmptyAndUnknownStreams) {
  // COMPSIZE 12, RAWSIZE 0, CRC 0: an empty RTF.
  std::vector<RTFPicture> pictures;
  EXPECT_EQ(Decompress(CompressedRTFStream(format::kCompressed, 0, {}), &pictures), "");
  EXPECT_TRUE(pictures.empty());
  // A valid CRC and an unknown type leave the output as it was, without an error.
  Bytes rtf = ToBytes("kept");
  DecompressRTF(CompressedRTFStream(0x12345678, 3, ToBytes("abc")), rtf, pictures);
  EXPECT_EQ(rtf, ToBytes("kept"));
}

TEST(CompressedRTF, References) {
  struct Case {
    const char* what;
    uint32_t rawSize;
    Bytes data;
    std::string rtf;
  };
  const Case cases[] = {
      // A literal, then a reference one behind the write position of length 5: the byte repeats.
      {"overlapping copy", 6, {0x02, 'A', 0x0C, 0xF3}, "AAAAAA"},
      // Offset 0, length 6: the first bytes of the initial dictionary.
      {"dictionary", 6, {0x01, 0x00, 0x04}, "{\\rtf1"},
      // Offset 4000 before the window has been filled once: zeros.
      {"unwritten window", 4, {0x01, 0xFA, 0x02}, std::string(4, '\0')},
      // A reference that would pass RAWSIZE copies up to it.
      {"cut at the end", 3, {0x01, 0x00, 0x04}, "{\\r"},
      // Decoding stops at RAWSIZE: the rest of the data is never read.
      {"stops at RAWSIZE", 2, {0x00, 'a', 'b', 0xFF, 0xFF}, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decompress(CompressedRTFStream(format::kCompressed, c.rawSize, c.data)), c.rtf) << c.what;
  }
}

TEST(CompressedRTF, ReferencesAcrossTheWindowEdge) {
  // 5000 literals, then a reference to the byte 4096 behind: the window has wrapped.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  const size_t w = 207 + text.size();
  const uint32_t offset = (w - 4095) & format::kWindowMask;  // the byte 4095 behind: text[5000 - 4095]
  const Bytes data = converters_testing::LZFuTokens().Literals(text).Reference(offset, 3).Data();
  const std::string rtf = Decompress(CompressedRTFStream(format::kCompressed, 5003, data));
  ASSERT_EQ(rtf.size(), 5003u);
  EXPECT_EQ(rtf.substr(5000), text.substr(905, 3));
}

TEST(CompressedRTF, ImpossibleSizesAllocateNothing) {
  // 16 bytes declaring 4 GB, and data that ends before RAWSIZE bytes exist.
  EXPECT_EQ(ErrorOf(CompressedRTFStream(format::kCompressed, 0xFFFFFFFF, {})), kCompressedRTFSizeMismatch);
  EXPECT_EQ(ErrorOf(CompressedRTFStream(format::kCompressed, 0xFFFFFFFF, Bytes(64, 0xFF))), kCompressedRTFSizeMismatch);
  EXPECT_EQ(ErrorOf(CompressedRTFStream(format::kCompressed, 10, {0x00, 'a', 'b'})), kCompressedRTFSizeMismatch);
  EXPECT_EQ(ErrorOf(CompressedRTFStream(format::kCompressed, 10, {0x01, 0x00})), kCompressedRTFSizeMismatch);
}

TEST(CompressedRTF, PictWordCandidates) {
  // Only a "\pict" word ended by white space, a backslash or an opening brace is a candidate.
  struct Case {
    std::string rtf;
    size_t pictures;
  };
  const Case cases[] = {
      {"{\\x{\\pict 0a}}", 1},     {"{\\x{\\pict\\pngblip 0a}}", 1},
      {"{\\x{\\pict{\\y}0a}}", 1}, {"{\\x{\\pict\r\n0a}}", 1},
      {"{\\x{\\pict}}", 0},        {"{\\x{\\pict1 0a}}", 0},
      {"{\\x{\\\\pict 0a}}", 0},   {"{\\x{\\picture 0a}}", 0},
  };
  for (const Case& c : cases) {
    std::vector<RTFPicture> pictures;
    EXPECT_EQ(Decompress(LiteralStream(c.rtf), &pictures), c.rtf);
    EXPECT_EQ(pictures.size(), c.pictures) << c.rtf;
  }
}

TEST(CompressedRTF, FindsPicturesInCopiedBytes) {
  // The "\pict " of the second group comes from a reference to the first.
  const std::string first = "{\\x{\\pict 01}}";
  const uint32_t source = 207 + 4;  // "\pict " in the first group
  const Bytes data =
      converters_testing::LZFuTokens().Literals(first + "{\\x{").Reference(source, 6).Literals("02}}").Data();
  std::vector<RTFPicture> pictures;
  EXPECT_EQ(Decompress(CompressedRTFStream(format::kCompressed, 28, data), &pictures), first + "{\\x{\\pict 02}}");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[1].dataStart, 24u);
}

// Every byte of a stream, changed to several values (with COMPSIZE and the CRC made to match
// again, so the decoder reads it) and the stream cut at every length: only CompressedRTFError
// leaves the reader.
TEST(CompressedRTF, CorruptionAtEveryByte) {
  const Bytes pictures = LiteralStream("{\\rtf1{\\*\\shppict{\\pict\\pngblip\\bliptag-5 a1b2c3}}{\\pict\\bin2 xy}}");
  for (const Bytes& original : {kPublishedCompressed, kPublishedRepeats, pictures}) {
    for (size_t at = 0; at < original.size(); ++at) {
      for (const unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        Bytes stream = original;
        stream[at] ^= value;
        ErrorOf(stream);
        if (at >= format::kHeaderSize || (at >= 4 && at < 12)) {
          converters_testing::FixCompressedRTFHeader(stream);
          ErrorOf(stream);
        }
      }
    }
    for (size_t length = 0; length < original.size(); ++length) {
      Bytes stream(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_FALSE(ErrorOf(stream).empty()) << length;
      converters_testing::FixCompressedRTFHeader(stream);
      ErrorOf(stream);
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
