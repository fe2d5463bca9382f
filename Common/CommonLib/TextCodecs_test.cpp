#include "Common/CommonLib/TextCodecs.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

std::string Encode(const std::string& text) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string Decode(const std::string& text, std::vector<unsigned char> bytes = {}) {
  Base64Decode(std::vector<unsigned char>(text.begin(), text.end()), bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string QuotedPrintable(const std::string& text) {
  std::ostringstream out;
  QuotedPrintableEncodeText(text, out);
  return out.str();
}

TEST(Base64, Rfc4648TestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Encode(plain), encoded);
    EXPECT_EQ(Decode(encoded), plain);
  }
  EXPECT_EQ(Base64Encode(nullptr, 3), "");
  const unsigned char high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64Encode(high, 3), "+/+/");
}

TEST(Base64, DecodingIsTolerant) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  for (const Case& c : {Case{"YW Jj\n", "abc"}, Case{"YWI=", "ab"}, Case{"YW*Jj", "a"}, Case{"Y", ""},
                        Case{"\r\n\t YQ==\r\n", "a"}, Case{"YWJj=YWJj", "abc"}}) {
    EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
  }
  std::vector<unsigned char> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(Base64Decode({'Y', 'W', 'J', 'j'}, bytes), 8u) << "appends to what the vector held";
  EXPECT_EQ(Base64Decode({}, bytes), 8u);
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 300; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    EXPECT_EQ(Decode(Encode(bytes)), bytes);
  }
}

TEST(QuotedPrintable, EncodesSingleLineValues) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"a b ", "a b=20"},
      {"tab\t", "tab=09"},
      {"x=1\r\ny", "x=3D1=0D=0Ay"},
      {"x\ny", "x=0D=0Ay"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {std::string(100, 'a'), std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
      {std::string(75, 'a'), std::string(75, 'a')},
      // After an encoded byte the break comes at 72 columns, and only when more follows.
      {std::string(70, 'a') + "==b", std::string(70, 'a') + "=3D=\r\n=3Db"},
      {std::string(70, 'a') + "=", std::string(70, 'a') + "=3D"},
      // A literal run to 75 and then an encoded byte runs past 76 before the soft break.
      {std::string(74, 'a') + "\x01"
                              "b",
       std::string(74, 'a') + "=01=\r\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotedPrintable(c.text), c.encoded) << c.text;
}

}  // namespace
