/*
 * Drives the zstd filter over frames built in memory: Sample makes the bytes, Compress turns them
 * into one frame, StringData wraps that as the upstream and Filter puts the decoder on top.
 * ReadToEnd pulls the result in pieces of a chosen size, and ReadError turns a throw into its
 * message, so that truncation and corruption can be told apart. Tests that call Read themselves
 * hold a ZTDataLock on the filter meanwhile.
 */
#include "Common/CommonLib/ZStdDecompressionFilter.h"

#include <gtest/gtest.h>

#include <random>

#include "Common/CommonLib/testing/DataFilterReading.h"

namespace {

const char kTruncated[] = "Decompression error : truncated asset stream.";
const char kCorrupt[] = "Decompression error : error in asset stream.";

// Text runs and random runs in turn, so the frame holds compressed and raw blocks.
std::string Sample(size_t size) {
  // The fixed seed gives the same bytes on every run, so cuts and damage land on the same places.
  std::mt19937 random(7);
  std::string data;
  while (data.size() < size) {
    for (int i = 0; i < 300; ++i) data += "line " + std::to_string(i) + " of the sample text\n";
    for (int i = 0; i < 20000; ++i) data += static_cast<char>(random());
  }
  // A round adds 8290 bytes of text and 20000 random ones, so 12000 keeps the text and 3710 random
  // bytes.
  data.resize(size);
  return data;
}

// One frame with a content checksum.
std::string Compress(const std::string& data) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress2(context.get(), frame.data(), frame.size(), data.data(), data.size());
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

boost::shared_ptr<ZStdDecompressionFilter> Filter(const boost::shared_ptr<ZTStringData>& upstream) {
  return boost::make_shared<ZStdDecompressionFilter>(upstream, kUnknownDataSize);
}

// The message of the std::runtime_error that reading to the end throws; empty when none.
std::string ReadError(const std::string& compressed, size_t piece) {
  try {
    ReadToEnd(Filter(StringData(compressed)), piece);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return {};
}

TEST(ZStdDecompressionFilter, MegabyteReadInPiecesOfEverySize) {
  const std::string data = Sample(1 << 20);
  const std::string frame = Compress(data);
  ASSERT_LT(frame.size(), data.size());
  // Pieces of 1 and 7 fill the output while the decoder still holds decoded bytes for the next
  // Read; 65536 needs several refills of the 4096-byte input within one Read.
  for (size_t piece : {1, 7, 4096, 65536}) {
    EXPECT_EQ(ReadToEnd(Filter(StringData(frame)), piece), data) << piece;
  }
}

TEST(ZStdDecompressionFilter, StopsAtTheEndOfTheFrame) {
  const std::string data = Sample(50000);
  const std::string frame = Compress(data);
  const auto upstream = StringData(frame + "trailing bytes that are no frame");
  const auto filter = Filter(upstream);
  EXPECT_EQ(ReadToEnd(filter, 1000), data);
  // Seek(0, 1) only reports the position. It stops at the frame's end because each refill is
  // capped by the number of bytes the decoder asks for.
  EXPECT_EQ(upstream->Seek(0, 1), static_cast<int64_t>(frame.size())) << "nothing after the frame is read";
  char buffer[10];
  ZTDataLock<ZTDataStreamIn> holder(filter);
  EXPECT_EQ(holder.Read(buffer, sizeof buffer), 0u);
}

TEST(ZStdDecompressionFilter, FrameCutAnywhereIsAnError) {
  const std::string frame = Compress(Sample(12000));
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    ASSERT_EQ(ReadError(frame.substr(0, cut), 4096), kTruncated) << "cut at " << cut;
  }
  const std::string big = Compress(Sample(1 << 20));
  // The last cut loses one byte of the four-byte checksum: all the content is there, yet the frame
  // is not whole.
  for (size_t cut : {big.size() / 3, big.size() - 5, big.size() - 1}) {
    EXPECT_EQ(ReadError(big.substr(0, cut), 65536), kTruncated) << "cut at " << cut;
  }
}

TEST(ZStdDecompressionFilter, CorruptDataIsAnError) {
  const std::string frame = Compress(Sample(30000));
  std::string wrongChecksum = frame;
  // The last byte belongs to the checksum, so the content decodes and only the comparison fails.
  wrongChecksum.back() ^= 0x01;
  EXPECT_EQ(ReadError(wrongChecksum, 4096), kCorrupt);
  EXPECT_EQ(ReadError("this is not a zstd frame at all", 4096), kCorrupt);
  for (size_t at = 0; at < frame.size(); at += 97) {
    std::string damaged = frame;
    damaged[at] ^= 0x5A;
    const std::string error = ReadError(damaged, 4096);
    // Damage to a length can make the decoder want more input than there is, which shows as
    // truncation.
    EXPECT_TRUE(error == kCorrupt || error == kTruncated) << "damage at " << at << ": " << error;
  }
}

TEST(ZStdDecompressionFilter, AnErrorStays) {
  const auto filter = Filter(StringData(Compress(Sample(30000)).substr(0, 100)));
  ZTDataLock<ZTDataStreamIn> holder(filter);
  std::vector<char> buffer(100000);
  EXPECT_THROW(holder.Read(buffer.data(), buffer.size()), std::runtime_error);
  // The decoder is already freed here; without the kept message this Read would return 0, like a
  // normal end.
  EXPECT_THROW(holder.Read(buffer.data(), buffer.size()), std::runtime_error);
}

TEST(ZStdDecompressionFilter, EmptyUpstreamIsNoFrame) { EXPECT_EQ(ReadError("", 10), kTruncated); }

TEST(ZStdDecompressionFilter, ZeroCountReadsNothing) {
  const auto upstream = StringData(Compress("abc"));
  const auto filter = Filter(upstream);
  ZTDataLock<ZTDataStreamIn> holder(filter);
  char buffer[4];
  // A zero count returns before the decoder is called, so the upstream stays at 0.
  EXPECT_EQ(holder.Read(buffer, 0), 0u);
  EXPECT_EQ(upstream->Seek(0, 1), 0);
  EXPECT_EQ(holder.Read(buffer, 4), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(ZStdDecompressionFilter, SizeIsTheCreatorsHint) {
  const auto upstream = StringData(Compress("abc"));
  EXPECT_EQ(ZStdDecompressionFilter(upstream, kUnknownDataSize).GetSize(), kUnknownDataSize);
  EXPECT_EQ(ZStdDecompressionFilter(upstream, 3).GetSize(), 3u);
}

}  // namespace
