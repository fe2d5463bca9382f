/*
 * Checks the filter against known texts, by round trips, and by reading the same data in different
 * sizes, which takes Read through both its direct and its buffered path. The random data comes
 * from a fixed seed, so a failure repeats.
 */
#include "Common/CommonLib/GMimeEncodeFilter.h"

#include <gtest/gtest.h>

#include <random>

#include "Common/CommonLib/testing/DataFilterReading.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"

namespace {

constexpr int kBase64 = 0;
constexpr int kUUEncode = 1;
constexpr int kQuotedPrintable = 2;

std::string RandomBytes(size_t size) {
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

boost::shared_ptr<GMimeEncodeFilter> Filter(boost::shared_ptr<ZTDataStreamIn> upstream, int encoding, bool encode) {
  return boost::make_shared<GMimeEncodeFilter>(std::move(upstream), encoding, encode);
}

TEST(GMimeEncodeFilter, KnownEncodings) {
  // Six bytes make two groups of three, "TWFu" and "IGlz"; the newline comes from the flush.
  EXPECT_EQ(ReadToEnd(Filter(StringData("Man is"), kBase64, true), 100), "TWFuIGlz\n");
  EXPECT_EQ(ReadToEnd(Filter(StringData("TWFuIGlz\n"), kBase64, false), 100), "Man is");
  EXPECT_EQ(ReadToEnd(Filter(StringData("caf\xE9 = ok"), kQuotedPrintable, true), 100), "caf=E9 =3D ok");
  // The closing "=\n" is a soft line break and leaves nothing in the decoded text.
  EXPECT_EQ(ReadToEnd(Filter(StringData("caf=E9 =3D ok=\n"), kQuotedPrintable, false), 100), "caf\xE9 = ok");
}

TEST(GMimeEncodeFilter, RoundTripsAroundBlockSizes) {
  for (int encoding : {kBase64, kUUEncode, kQuotedPrintable}) {
    // 1023 and 1025 end in a short block; 1024 fills one exactly, so its end shows only in the
    // empty read that follows.
    for (size_t size : {0, 1, 1023, 1024, 1025, 5000}) {
      const std::string data = RandomBytes(size);
      const auto encoded = Filter(StringData(data), encoding, true);
      // The decoder reads the encoder: a filter over a filter, which cannot seek.
      EXPECT_EQ(ReadToEnd(Filter(encoded, encoding, false), 333), data) << encoding << " " << size;
    }
  }
}

TEST(GMimeEncodeFilter, LargeReadsGiveWhatSmallReadsGive) {
  const std::string data = RandomBytes(20000);
  for (int encoding : {kBase64, kUUEncode, kQuotedPrintable}) {
    const std::string small = ReadToEnd(Filter(StringData(data), encoding, true), 5);
    // Room for 1 << 20 bytes exceeds `outputCapacity_`, so full blocks are encoded straight into
    // the caller's buffer; reads of 5 bytes go through `output_`.
    EXPECT_EQ(ReadToEnd(Filter(StringData(data), encoding, true), 1 << 20), small) << encoding;
    EXPECT_EQ(ReadToEnd(Filter(StringData(data), encoding, true), 2000), small) << encoding;
  }
}

TEST(GMimeEncodeFilter, EndsForGoodAndCannotTellItsSize) {
  const auto filter = Filter(StringData(""), kBase64, true);
  EXPECT_EQ(filter->GetSize(), kUnknownDataSize);
  ZTDataLock<ZTDataStreamIn> holder(filter);
  char buffer[16];
  EXPECT_EQ(holder.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(holder.Read(buffer, 0), 0u);
  // The first read released the state, so this one stops before it reaches the upstream.
  EXPECT_EQ(holder.Read(buffer, sizeof buffer), 0u);
}

TEST(GMimeEncodeFilter, MalformedInputIsDecodedAsGMimeDecodesIt) {
  // Characters outside the base64 alphabet are skipped, which leaves "TWFu".
  EXPECT_EQ(ReadToEnd(Filter(StringData("T!W@F#u"), kBase64, false), 100), "Man");
  EXPECT_EQ(ReadToEnd(Filter(StringData("=ZZ=4"), kQuotedPrintable, false), 100).substr(0, 3), "=ZZ");
}

}  // namespace
