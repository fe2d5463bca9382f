#include "Common/CommonLib/CharsetDetection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"

namespace {

using namespace ZentrelStringUtilities;

// A business letter of 108 characters, long enough for the detector's statistics.
const std::string kJapanese =
    "お世話になっております。先日お送りした資料について、ご確認いただけましたでしょうか。来週の会議では、新しい計画の詳"
    "細"
    "をご説明いたします。ご不明な点がございましたら、お気軽にお問い合わせください。";
const std::string kRussian = "Привет, как дела? Это тестовое сообщение о встрече в пятницу, приходите вовремя.";

// The UTF-8 text in the character set of `codePage`.
std::string In(const std::string& utf8, int codePage) {
  const std::vector<unsigned char> bytes = WStringToMultiBytes(UTF8ToWString(utf8), GetTextEncoding(codePage));
  return {bytes.begin(), bytes.end()};
}

// The conversion the library offers reads text under the label it carries: bytes that are not in
// that set become U+FFFD, and what they said is gone. Shift_JIS text labelled UTF-8 keeps none of
// its characters.
TEST(CharsetDetectionTest, TheLabelAloneLosesTheTextOfAMislabelledPart) {
  const std::string shiftJIS = In(kJapanese, 932);
  const std::wstring read = UTF8ToWString(shiftJIS);
  EXPECT_NE(read.find(L'\uFFFD'), std::wstring::npos);
  EXPECT_NE(WStringToUTF8(read), kJapanese);
  EXPECT_EQ(TextToUTF8(shiftJIS, "UTF-8"), kJapanese);
}

TEST(CharsetDetectionTest, TextIsReadInTheSetItIsInWithoutLosingAByte) {
  const struct {
    const char* what;
    std::string bytes;
    std::string label;
    std::string text;
  } cases[] = {
      {"Shift_JIS labelled UTF-8", In(kJapanese, 932), "UTF-8", kJapanese},
      {"Shift_JIS without a label", In(kJapanese, 932), "", kJapanese},
      {"Shift_JIS labelled ISO-2022-JP", In(kJapanese, 932), "ISO-2022-JP", kJapanese},
      {"EUC-JP labelled us-ascii", In(kJapanese, 51932), "us-ascii", kJapanese},
      {"UTF-8 labelled Shift_JIS", kJapanese, "Shift_JIS", kJapanese},
      {"windows-1251 without a label", In(kRussian, 1251), "", kRussian},
      {"a label that is right", In(kRussian, 1251), "windows-1251", kRussian},
      {"UTF-8 labelled UTF-8", "Grüße", "utf-8", "Grüße"},
      // Too short to detect: the fallback set, which maps every byte.
      {"a short Latin-1 word", "Caf\xE9", "", "Café"},
      {"bytes windows-1252 leaves unassigned", "a\x81\x8D\x8F\x90\x9D", "", "a\u0081\u008D\u008F\u0090\u009D"},
      // UTF-8 with a damaged character keeps the rest as UTF-8 and the stray byte as windows-1252.
      {"UTF-8 with a stray byte", "Grüße \x96 Tschüs", "UTF-8", "Grüße – Tschüs"},
      {"a label ICU does not know", "plain", "x-unknown-set", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToUTF8(c.bytes, c.label), c.text) << c.what;
}

TEST(CharsetDetectionTest, DetectionNamesOnlyASetTheBytesAreValidIn) {
  EXPECT_EQ(DetectCharset(In(kJapanese, 932).data(), In(kJapanese, 932).size()), "Shift_JIS");
  // Never UTF-8 (tried before), and nothing for text too short to tell.
  EXPECT_EQ(DetectCharset(kJapanese.data(), kJapanese.size()), "");
  EXPECT_EQ(DetectCharset("Caf\xE9", 4), "");
  EXPECT_TRUE(IsValidInCharset(In(kJapanese, 932).data(), In(kJapanese, 932).size(), "Shift_JIS"));
  EXPECT_FALSE(IsValidInCharset(In(kJapanese, 932).data(), In(kJapanese, 932).size(), "UTF-8"));
  EXPECT_FALSE(IsValidInCharset("a", 1, "x-unknown-set"));
  EXPECT_TRUE(IsKnownCharset("iso-2022-jp"));
  EXPECT_FALSE(IsKnownCharset("x-unknown-set"));
}

}  // namespace
