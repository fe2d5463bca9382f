/*
 * Runs the text encoders on in-memory streams and compares their output byte for byte. Property
 * tests fill a map-backed object and read it through AppendPropertyAsUtf8; stream tests put a
 * value in an istringstream, call one encoder and check the ostringstream. Several inputs are
 * sized to the encoders' read blocks (512, 1024 and 57000 bytes), so that a line break, a
 * character or a "From " falls across an edge. Those lengths must change together with the block
 * constants, or the tests pass without reaching an edge.
 */
#include "pst/messaging/text_encoders.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "pst/ltp/property_bag.h"

namespace pstcore {
namespace {

using ZentrelStringUtilities::GetTextEncoding;
using ZentrelStringUtilities::GetUTF16LEEncoding;
using ZentrelStringUtilities::GetUTF8Encoding;

// A property object over a map of values, for the text readers.
class FakeProperties : public const_property_object {
 public:
  // The property id alone is the key, with the type kept beside the bytes; a second Set of the
  // same id replaces both, even under another type.
  void Set(prop_tag tag, std::vector<uint8_t> bytes) { values_[get_tag_id(tag)] = {get_tag_type(tag), bytes}; }

  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() const override { return {}; }
  std::vector<prop_tag> get_prop_list() const override { return {}; }
  uint16_t get_prop_type(prop_tag tag) const override { return Find(tag).first; }
  bool prop_exists(prop_tag tag) const override { return values_.count(get_tag_id(tag)) != 0; }
  size_t size(prop_tag tag) const override { return Find(tag).second.size(); }
  // Text has to be read through get_value_variable; a reader that opened a stream would fail the
  // test here.
  hnid_stream_device open_prop_stream(prop_tag) override { throw std::logic_error("not used"); }
  uint8_t get_value_1(prop_tag) const override { return 0; }
  uint16_t get_value_2(prop_tag) const override { return 0; }
  uint32_t get_value_4(prop_tag) const override { return 0; }
  uint64_t get_value_8(prop_tag) const override { return 0; }
  std::vector<uint8_t> get_value_variable(prop_tag tag) const override { return Find(tag).second; }

 private:
  // An absent id throws rather than giving an empty value, so callers check prop_exists first.
  const std::pair<uint16_t, std::vector<uint8_t>>& Find(prop_tag tag) const {
    auto found = values_.find(get_tag_id(tag));
    if (found == values_.end()) throw key_not_found<unsigned short>(get_tag_id(tag));
    return found->second;
  }
  std::map<prop_id, std::pair<uint16_t, std::vector<uint8_t>>> values_;
};

std::vector<uint8_t> UTF16(const std::wstring& text) { return ZentrelStringUtilities::WStringToUTF16LEBytes(text); }

std::string QP(const std::string& value, const TextEncoding& from = GetUTF8Encoding(),
               const TextEncoding& to = GetUTF8Encoding()) {
  std::istringstream in(value);
  std::ostringstream out;
  QuotedPrintableEncode(in, from, out, to);
  return out.str();
}

// Every line of `text` between CR LF breaks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text without a break gives one element, and text that ends in a break gives an empty last one.
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(UnicodeStringToUTF8Test, Appends) {
  std::string target = "x";
  // The second character lies outside the basic plane: a surrogate pair in UTF-16, four bytes in
  // UTF-8. The leading "x" shows that the target is extended, not replaced.
  UnicodeStringToUTF8(icu::UnicodeString::fromUTF8("\xc3\xa9\xf0\x9f\x98\x80"), target);
  EXPECT_EQ(target, "x\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(AppendPropertyAsUtf8Test, PlainAndEscaped) {
  const prop_tag subject = make_prop_tag(0x0037, prop_type_wstring);
  const prop_tag body = make_prop_tag(0x1000, prop_type_wstring);
  const prop_tag empty = make_prop_tag(0x1001, prop_type_wstring);
  const prop_tag ansi = make_prop_tag(0x1002, prop_type_string);
  FakeProperties properties;
  properties.Set(subject, UTF16(L"Caf\u00e9, a;b\\c"));
  properties.Set(body, UTF16(L"one\r\ntwo\nthree\rfour"));
  properties.Set(empty, {});
  properties.Set(ansi, {'A', 0xE9});

  std::string out;
  AppendPropertyAsUtf8(out, properties, subject, false);
  EXPECT_EQ(out, "Caf\xc3\xa9, a;b\\c");
  out.clear();
  AppendPropertyAsUtf8(out, properties, subject, true);
  EXPECT_EQ(out, "Caf\xc3\xa9\\, a\\;b\\\\c");
  out.clear();
  AppendPropertyAsUtf8(out, properties, body, true);
  EXPECT_EQ(out, "one\\ntwo\\nthree\\nfour");
  // An empty value and a missing property both have to leave earlier output alone.
  out = "kept";
  AppendPropertyAsUtf8(out, properties, empty, true);
  AppendPropertyAsUtf8(out, properties, make_prop_tag(0x2000, prop_type_wstring), true);
  EXPECT_EQ(out, "kept");
  out.clear();
  AppendPropertyAsUtf8(out, properties, ansi, false);
  EXPECT_EQ(out, "A\xc3\xa9");
}

TEST(QuotedPrintableEncodeTest, Cases) {
  EXPECT_EQ(QP("a="), "a=3D");
  EXPECT_EQ(QP(" "), "=20");
  EXPECT_EQ(QP(""), "");
  EXPECT_EQ(QP("a\r\nb"), "a=0D=0Ab");
  EXPECT_EQ(QP("a\nb\rc"), "a=0D=0Ab=0D=0Ac");
  // With UTF-8 on both sides the converter hands bytes through unchanged, so the lone 0x80, which
  // is not valid UTF-8, still reaches the encoder.
  EXPECT_EQ(QP("\x7f\x80\t"), "=7F=80=09");
  EXPECT_EQ(QP("\xe9", GetTextEncoding(1252), GetUTF8Encoding()), "=C3=A9");
}

TEST(QuotedPrintableEncodeTest, LinesStayWithin76Characters) {
  std::string value;
  // Three input bytes become five characters ("=3D" and two letters), so 15 such groups fill the
  // 75 columns exactly and the soft-break "=" makes 76. The 2000 bytes give 3334 characters on 45
  // lines, and the column count has to carry over the 512-byte blocks.
  for (int i = 0; i < 2000; ++i) value += static_cast<char>(i % 3 == 0 ? '=' : 'a' + i % 26);
  const std::string encoded = QP(value);
  const std::vector<std::string> lines = Lines(encoded);
  ASSERT_GT(lines.size(), 10u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u);
    // The last line ends the value, so it has no soft break.
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].back(), '=');
    }
  }
  // Decoding gives the value back.
  std::string decoded;
  for (size_t i = 0; i < encoded.size();) {
    // The soft break is tested before the escape, since both begin with "=" and std::stoi would
    // throw on the CR LF.
    if (encoded.compare(i, 3, "=\r\n") == 0) {
      i += 3;
    } else if (encoded[i] == '=') {
      decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 3;
    } else {
      decoded += encoded[i++];
    }
  }
  EXPECT_EQ(decoded, value);
}

TEST(QuotedPrintableEncodeTest, LineBreakAcrossBlockEdge) {
  // The CR ends the first 512-byte block and the LF opens the next: one break.
  std::string value(511, 'x');
  value += "\r\ny";
  const std::string encoded = QP(value);
  std::string joined;
  // An escape ends in a hex digit, so a trailing "=" can only be a soft break. back() needs a
  // non-empty line, which holds because a break is written only right before more text.
  for (const std::string& line : Lines(encoded)) joined += line.substr(0, line.size() - (line.back() == '=' ? 1 : 0));
  EXPECT_EQ(joined, std::string(511, 'x') + "=0D=0Ay");
}

TEST(CopyStreamConvertedTest, SequencesCutByBlocksConvertWhole) {
  // 1023 ASCII bytes put the two bytes of each "é" on both sides of the 1024-byte edge.
  std::string value(1023, 'a');
  for (int i = 0; i < 600; ++i) value += "\xc3\xa9";
  std::istringstream in(value);
  std::ostringstream out;
  CopyStreamConverted(in, GetUTF8Encoding(), out, GetUTF16LEEncoding());
  const std::string utf16 = out.str();
  // Two bytes for each of the 1623 characters, which also shows that no byte order mark is added.
  ASSERT_EQ(utf16.size(), (1023 + 600) * 2u);
  EXPECT_EQ(ZentrelStringUtilities::UTF16LEBytesToUTF8(utf16.data(), utf16.size()), value);

  // Output larger than twice the input is never cut.
  std::string wide(3000, '\0');
  // U+3042 in little-endian order; its three UTF-8 bytes turn a full 1024-byte block into 1536
  // bytes of output.
  for (size_t i = 0; i < wide.size(); i += 2) wide[i] = static_cast<char>(0x3042 & 0xFF), wide[i + 1] = 0x30;
  std::istringstream wideIn(wide);
  std::ostringstream wideOut;
  CopyStreamConverted(wideIn, GetUTF16LEEncoding(), wideOut, GetUTF8Encoding());
  EXPECT_EQ(wideOut.str().size(), 1500u * 3);
}

TEST(CopyStreamConvertedTest, ReadsFromTheCurrentPosition) {
  std::istringstream in("skip-kept");
  in.seekg(5);
  std::ostringstream out;
  CopyStreamConverted(in, GetUTF8Encoding(), out, GetUTF8Encoding());
  EXPECT_EQ(out.str(), "kept");
  std::istringstream raw(std::string(3000, 'r'));
  raw.seekg(1000);
  std::ostringstream rawOut;
  CopyStreamRaw(raw, rawOut);
  EXPECT_EQ(rawOut.str(), std::string(2000, 'r'));
}

TEST(CopyStreamMboxQuotedTest, QuotesFromLines) {
  std::istringstream in("From a\r\n>From b\r\nFrom\r\n from c\rX\n");
  // Starting inside the first "From " shows that the encoder rewinds: from here it would see " a"
  // and add no quote.
  in.seekg(4);
  std::ostringstream out;
  CopyStreamMboxQuoted(in, out);
  EXPECT_EQ(out.str(), ">From a\n>>From b\nFrom\n from c\nX\n");
}

TEST(CopyStreamMboxQuotedTest, BlockEdgeInsideAFromLine) {
  // 56997 characters and the LF leave two bytes in the 57000-byte block, so "Fr" ends it and "om
  // the edge" opens the next.
  std::string value(56997, 'x');
  value += "\nFrom the edge\nlast";
  std::istringstream in(value);
  std::ostringstream out;
  CopyStreamMboxQuoted(in, out);
  EXPECT_EQ(out.str(), std::string(56997, 'x') + "\n>From the edge\nlast");
}

TEST(Base64EncodeStreamLinesTest, GroupsAndSeparators) {
  auto encode = [](const std::string& value) {
    std::istringstream in(value);
    std::ostringstream out;
    Base64EncodeStreamLines(in, out, "|");
    return out.str();
  };
  const std::string full = encode(std::string(57, 'a'));
  EXPECT_EQ(full.size(), 77u);
  EXPECT_EQ(full.back(), '|');
  const std::string more = encode(std::string(58, 'a'));
  EXPECT_EQ(more, full + "YQ==");
  EXPECT_EQ(encode(""), "");
  // 57000 is a multiple of 57, so no padding arises at a block edge: 2000 full lines of 76
  // characters and a separator, then one byte as four characters.
  const std::string big = encode(std::string(57000 * 2 + 1, 'b'));
  EXPECT_EQ(big.size(), 2000u * 77 + 4);
}

TEST(FoldStreamLinesTest, NothingToWrite) {
  // The explicit length 3 keeps the NUL, which would otherwise end the literal. Eight bytes is the
  // longest value still checked for being blank; nine line ends are written out.
  for (const std::string& value : {std::string(), std::string("\r\n\0", 3), std::string(8, '\n')}) {
    std::istringstream in(value);
    std::ostringstream out;
    EXPECT_EQ(FoldStreamLines(in, GetUTF8Encoding(), out), 0);
    EXPECT_EQ(out.str(), "");
  }
  std::istringstream nine(std::string(9, '\n'));
  std::ostringstream out;
  EXPECT_EQ(FoldStreamLines(nine, GetUTF8Encoding(), out), 1);
}

TEST(FoldStreamLinesTest, EscapesAndFolds) {
  std::istringstream in("a,b;c\\d\r\ne\nf\rg");
  std::ostringstream out;
  EXPECT_EQ(FoldStreamLines(in, GetUTF8Encoding(), out), 1);
  EXPECT_EQ(out.str(), "a\\,b\\;c\\\\d\\ne\\nf\\ng");

  std::istringstream longIn(std::string(160, 'z'));
  std::ostringstream longOut;
  FoldStreamLines(longIn, GetUTF8Encoding(), longOut);
  // The space that opens a continued line is not counted, so that line again takes 75 characters.
  EXPECT_EQ(longOut.str(), std::string(75, 'z') + "\r\n " + std::string(75, 'z') + "\r\n " + std::string(10, 'z'));
}

TEST(FoldStreamLinesTest, FoldsNeverSplitACharacter) {
  // The first byte of the first "é" is the 75th unit and its second byte may not start a fold, so
  // the line grows to 76 bytes and the fold comes before the next "é".
  std::wstring text(74, L'a');
  text += L"\u00e9\u00e9";
  const std::vector<uint8_t> utf16 = UTF16(text);
  std::istringstream in(std::string(utf16.begin(), utf16.end()));
  std::ostringstream out;
  FoldStreamLines(in, GetUTF16LEEncoding(), out);
  EXPECT_EQ(out.str(), std::string(74, 'a') + "\xc3\xa9\r\n \xc3\xa9");
}

}  // namespace
}  // namespace pstcore
