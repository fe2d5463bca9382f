#include "Common/CommonLib/TextCodecs.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The decoding RFC 4648 describes, written the plain way: every character of the alphabet adds
// six bits, each whole eight bits are a byte, "=" ends the data and every other byte is skipped.
std::string ReferenceBase64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return bytes;
}

// Decodes `text` handed over in pieces of `piece` bytes.
template <class Decoder>
std::string DecodeInPieces(Decoder decoder, const std::string& text, size_t piece) {
  std::string out;
  for (size_t at = 0; at <= text.size(); at += piece) {
    const size_t length = std::min(piece, text.size() - std::min(at, text.size()));
    std::vector<unsigned char> bytes(Decoder::MaxDecodedSize(length));
    const size_t got = decoder.Step(reinterpret_cast<const unsigned char*>(text.data()) + at, length, bytes.data());
    out.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got));
  }
  std::vector<unsigned char> last(Decoder::MaxDecodedSize(0));
  const size_t got = decoder.Finish(last.data());
  out.append(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(got));
  return out;
}

TEST(Base64Decoder, DecodesAsTheReferenceOverLengthsPaddingLineBreaksAndStrays) {
  std::mt19937 random(75);
  for (size_t length = 0; length <= 64; ++length) {
    std::string plain(length, '\0');
    for (char& c : plain) c = static_cast<char>(random());
    const std::string padded = Encode(plain);
    std::string unpadded = padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (const std::string& encoded : {padded, unpadded}) {
      // As written, in lines of 76 and of 4 characters with CR LF or LF, and with stray bytes
      // (outside the alphabet) between the characters.
      std::vector<std::string> forms = {encoded};
      for (const auto& [width, eol] : {std::pair<size_t, const char*>{76, "\r\n"}, {4, "\n"}}) {
        std::string lines;
        for (size_t at = 0; at < encoded.size(); at += width) lines += encoded.substr(at, width) + eol;
        forms.push_back(lines);
      }
      std::string strays;
      for (const char c : encoded) {
        if (random() % 3 == 0) strays += "*!-\x80\t"[random() % 5];
        strays += c;
      }
      forms.push_back(strays);
      for (const std::string& text : forms) {
        SCOPED_TRACE(::testing::Message() << length << " bytes as [" << text << "]");
        ASSERT_EQ(ReferenceBase64Decode(text), plain);
        EXPECT_EQ(DecodeInPieces(Base64Decoder(), text, text.size() + 1), plain);
        EXPECT_EQ(DecodeInPieces(Base64Decoder(), text, 1 + random() % 5), plain);
      }
    }
  }
  // Hand-picked: the unpadded tails of the real cases, a lone last character, data after "=".
  for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::string>>{{"aGVsbG8", "hello"},
                                                                                    {"aGVsbG8gd29ybGQ", "hello world"},
                                                                                    {"aGVsbA", "hell"},
                                                                                    {"aGVsbG8gd", "hello "},
                                                                                    {"aGk=aGk=", "hi"},
                                                                                    {"aGVsbG8=x", "hello"},
                                                                                    {"a", ""},
                                                                                    {"", ""}}) {
    EXPECT_EQ(DecodeInPieces(Base64Decoder(), text, 3), bytes) << text;
    EXPECT_EQ(ReferenceBase64Decode(text), bytes) << text;
  }
}

TEST(UUDecoder, ShortLinesArePaddedWithBlanks) {
  // "hello world, hello uuencode!" (28 bytes) in lines of at most 15 bytes.
  const std::string whole =
      "begin 644 greeting.txt\n"
      "/:&5L;&\\@=V]R;&0L(&AE\n"
      "-;&QO('5U96YC;V1E(0``\n"
      "`\n"
      "end\n";
  const std::string plain = "hello world, hello uuencode!";
  struct Case {
    std::string name;
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"as written", whole, plain},
      // Transit strips the trailing blanks and backticks a line ends with.
      {"stripped", std::string(whole).replace(whole.find("0``"), 3, "0"), plain},
      {"blanks for backticks", std::string(whole).replace(whole.find("0``"), 3, "0  "), plain},
      {"CR LF line ends",
       [&] {
         std::string crlf;
         for (const char c : whole) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       plain},
      // A count char alone holds no data that stripping could have cut: nothing, and the data goes on.
      {"count only", "begin 644 z\n#\n\":&D\n`\nend\n", "hi"},
      // A short line gives its count up to the 45 bytes of the longest line encoders write.
      {"short line of 63", "begin 644 z\n_!\n`\nend\n", std::string(1, '\x04') + std::string(44, '\0')},
      // Characters beyond what the count needs are passed over.
      {"overlong line", "begin 644 h\n\":&D`XXXX\n`\nend\n", "hi"},
      // No begin line: no data; text after the end: passed over.
      {"no begin", "/:&5L;&\\@=V]R;&0L(&AE\n", ""},
      {"after end", "begin 644 h\n\":&D\nend\n\":&D\n", "hi"},
      {"zero-length line ends", "begin 644 h\n\":&D\n \n\":&D\n", "hi"},
      // A last line without a line end.
      {"unterminated", "begin 644 h\n\":&D", "hi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeInPieces(UUDecoder(), c.text, c.text.size() + 1), c.bytes) << c.name;
    EXPECT_EQ(DecodeInPieces(UUDecoder(), c.text, 2), c.bytes) << c.name;
  }
}

TEST(UUDecoder, GivesUnderTwentyTimesItsText) {
  // Lines that hold their count and little else, many of each shape.
  for (const char* line : {"M\n", "M!\n", "_!\n", "_\n", "M \n", "M!\r\n"}) {
    std::string text = "begin 644 z\n";
    for (int i = 0; i < 100000; ++i) text += line;
    UUDecoder decoder;
    std::vector<unsigned char> out(UUDecoder::MaxDecodedSize(text.size()));
    size_t given = decoder.Step(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    given += decoder.Finish(out.data() + given);
    EXPECT_LT(given, 20 * text.size()) << line;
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
