#include "Common/CommonLib/ZTStringEncodingFilter.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DataFilterReading.h"

namespace {

using namespace ZentrelStringUtilities;

boost::shared_ptr<ZTStringEncodingFilter> Filter(boost::shared_ptr<ZTDataStreamIn> upstream, int from, int to) {
  return boost::make_shared<ZTStringEncodingFilter>(std::move(upstream), GetTextEncoding(from), GetTextEncoding(to));
}

// `utf8` in the character set of `codePage`, converted in one piece.
std::string Encoded(const std::string& utf8, int codePage) {
  const std::u16string units = MultiBytesToUTF16LEBytes(utf8.data(), utf8.size(), GetUTF8Encoding());
  const std::vector<unsigned char> bytes =
      UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, GetTextEncoding(codePage));
  return std::string(bytes.begin(), bytes.end());
}

// Every multibyte character of the text straddles a 256-byte block edge at some shift: the text
// repeats one character many times after a prefix of 0 to 7 ASCII characters.
TEST(ZTStringEncodingFilter, CharactersCutByBlockEdgesConvertWhole) {
  struct Case {
    int from;
    int to;
    std::string character;  // UTF-8
  };
  const Case cases[] = {
      {65001, 1200, "\xE2\x82\xAC"},                                    // 3-byte UTF-8 to UTF-16
      {65001, 1200, "\xF0\x9F\x98\x80"},                                // 4-byte UTF-8 to a surrogate pair
      {1200, 65001, "\xF0\x9F\x98\x80"},                                // surrogate pairs cut between their halves
      {1200, 932, "\xE6\x97\xA5"},       {932, 65001, "\xE6\x97\xA5"},  // 2-byte Shift-JIS
      {54936, 1200, "\xF0\x9F\x98\x80"},                                // 4-byte GB18030
      {50220, 65001, "a\xE6\x97\xA5"},                                  // ISO-2022-JP escapes cut
      {65001, 50220, "a\xE6\x97\xA5"},                                  // more than four output bytes per unit
      {65000, 1252, "\xC3\xA9x"},                                       // UTF-7 base64 runs cut
      {65001, 65000, "\xE2\x82\xAC-"},   {65001, 1252, "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    for (int shift = 0; shift < 8; ++shift) {
      std::string text(shift, 'x');
      for (int i = 0; i < 300; ++i) text += c.character;
      const std::string input = Encoded(text, c.from);
      const std::string expected = Encoded(text, c.to);
      for (size_t piece : {1, 5, 4096}) {
        ASSERT_EQ(ReadToEnd(Filter(StringData(input), c.from, c.to), piece), expected)
            << c.from << " to " << c.to << ", shift " << shift << ", pieces of " << piece;
      }
    }
  }
}

TEST(ZTStringEncodingFilter, IncompleteCharacterAtTheEndIsSubstituted) {
  EXPECT_EQ(ReadToEnd(Filter(StringData("a\xE2\x82"), 65001, 65001), 10), "a\xEF\xBF\xBD");
  EXPECT_EQ(ReadToEnd(Filter(StringData(std::string("a\0\x3D\xD8", 4)), 1200, 65001), 10), "a\xEF\xBF\xBD");
}

TEST(ZTStringEncodingFilter, UTF16ToUTF16CopiesLessAnOddFinalByte) {
  std::string data;
  for (int i = 0; i < 601; ++i) data += static_cast<char>(i);
  EXPECT_EQ(ReadToEnd(Filter(StringData(data), 1200, 1200), 7), data.substr(0, 600));
}

TEST(ZTStringEncodingFilter, AsksTheUpstreamAgainAfterTheEnd) {
  const auto text = boost::make_shared<std::string>("caf\xC3\xA9");
  const auto filter = Filter(boost::make_shared<ZTStringData>(text), 65001, 28591);
  ZTDataLock<ZTDataStreamIn> holder(filter);
  char buffer[16];
  ASSERT_EQ(holder.Read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "caf\xE9");
  EXPECT_EQ(holder.Read(buffer, sizeof buffer), 0u);
  *text += " ok";
  ASSERT_EQ(holder.Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer, 3), " ok");
}

TEST(ZTStringEncodingFilter, CharacterSetsThatCannotBeOpenedFailConstruction) {
  const auto upstream = StringData("abc");
  EXPECT_THROW(Filter(upstream, 50000, 65001), std::runtime_error) << "source";
  EXPECT_THROW(Filter(upstream, 65001, 10001), std::runtime_error) << "target";
  EXPECT_THROW(ZTStringEncodingFilter(upstream, nullptr, GetUTF8Encoding()), std::runtime_error);
  EXPECT_EQ(Filter(upstream, 65001, 1200)->GetSize(), kUnknownDataSize);
}

}  // namespace
