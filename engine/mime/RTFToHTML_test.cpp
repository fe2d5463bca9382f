/*
 * Checks the RTF to HTML conversion through its two public overloads, mostly with tables of an RTF
 * input and the exact HTML expected between the body tags. Those tables go through Body, which
 * converts with the string overload and strips the fixed head and tail, so a case states only
 * paragraphs and runs. The later tests compare the byte overload with the string one and feed cut,
 * random, deeply nested and oversized input, where some check only that conversion succeeds or
 * that the output stays bounded. The tests share no state and can run in any order.
 */
#include "engine/mime/RTFToHTML.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mime/testing/NoiseTexts.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::NoiseTexts;

// The part of the HTML between the body's start tag and its end tag.
std::string Body(const std::string& rtf) {
  std::string html;
  // A failure here does not stop the test: html stays empty, the searches below find nothing, and
  // the caller's comparison fails on "<no body>" as well.
  EXPECT_TRUE(RTFToHTML(rtf, html)) << rtf;
  const size_t open = html.find("<body");
  // The search starts at the body tag because the head holds many earlier '>' characters. With no
  // body tag, npos + 1 wraps to 0, which is why open is checked separately below.
  const size_t start = html.find('>', open) + 1;
  const size_t end = html.rfind("</body>");
  if (open == std::string::npos || end == std::string::npos || end < start) return "<no body>";
  return html.substr(start, end - start);
}

TEST(RTFToHTML, TextParagraphsAndBreaks) {
  // One space after a control word is its delimiter and is consumed, so a visible space needs two,
  // as after \rquote. A final \par adds no empty paragraph, while \par\par in the middle gives one
  // holding <br>. Literals are split after some \x escapes because a following 'c' would be read
  // as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"{\\rtf1 Hello}", "<p>Hello</p>"},
      {"{\\rtf1\\ansi Hello\\par World\\par}", "<p>Hello</p><p>World</p>"},
      {"{\\rtf1 a\\par\\par b}", "<p>a</p><p><br></p><p>b</p>"},
      {"{\\rtf1 one\\line two}", "<p>one<br>two</p>"},
      {"{\\rtf1 a\\tab b\\~c}",
       "<p>a\tb\xC2\xA0"
       "c</p>"},
      {"{\\rtf1 \\{braces\\} and \\\\}", "<p>{braces} and \\</p>"},
      {"{\\rtf1 <b> & \"q\"}", "<p>&lt;b&gt; &amp; &quot;q&quot;</p>"},
      {"{\\rtf1 split\r\nword}", "<p>splitword</p>"},
      {"{\\rtf1 a\\\nb}", "<p>a</p><p>b</p>"},
      {"{\\rtf1 \\lquote x\\rquote  \\ldblquote y\\rdblquote  \\endash \\emdash \\bullet}",
       "<p>\xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9Cy\xE2\x80\x9D \xE2\x80\x93\xE2\x80\x94\xE2\x80\xA2</p>"},
      {"{\\rtf1 a\\-b\\_c}",
       "<p>ab\xE2\x80\x91"
       "c</p>"},
      {"{\\rtf1 two  spaces}", "<p>two  spaces</p>"},
      {"{\\rtf1\\trowd\\cellx1000\\cellx2000 x\\cell y\\cell\\row}", "<p>x\ty\t</p>"},
  };
  for (const auto& [rtf, body] : cases) EXPECT_EQ(Body(rtf), body) << rtf;
}

TEST(RTFToHTML, CharacterFormatting) {
  // The first ';' of a colour table closes the empty entry 0, so \red255 belongs to \cf1, and \cf0
  // gives no span. A \line leaves <b> open across the <br>, whereas \par closes it and the next
  // run opens it again. Font and colour numbers outside the tables add no markup.
  const std::pair<std::string, std::string> cases[] = {
      {"{\\rtf1 a \\b bold\\b0  c}", "<p>a <b>bold</b> c</p>"},
      {"{\\rtf1 a{\\i it}c}", "<p>a<i>it</i>c</p>"},
      {"{\\rtf1 \\ul u\\ulnone  \\ul0 x}", "<p><u>u</u> x</p>"},
      {"{\\rtf1 \\b\\i\\ul all\\plain  none}", "<p><b><i><u>all</u></i></b> none</p>"},
      {"{\\rtf1 \\b a\\par b}", "<p><b>a</b></p><p><b>b</b></p>"},
      {"{\\rtf1 \\b a\\line b}", "<p><b>a<br>b</b></p>"},
      {"{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}\\cf1 red\\cf2  blue\\cf0  plain}",
       "<p><span style=\"color:#ff0000;\">red</span><span style=\"color:#0080ff;\"> blue</span> plain</p>"},
      {"{\\rtf1\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times New Roman;}}\\f1 serif\\f0  sans}",
       "<p><span style=\"font-family:'Times New Roman';\">serif</span>"
       "<span style=\"font-family:'Arial';\"> sans</span></p>"},
      {"{\\rtf1{\\fonttbl\\f0\\fnil Courier;\\f1\\fnil Odd'<Name>;}\\f1 x}",
       "<p><span style=\"font-family:'OddName';\">x</span></p>"},
      {"{\\rtf1\\f7 unknown font\\cf9  unknown colour}", "<p>unknown font unknown colour</p>"},
  };
  for (const auto& [rtf, body] : cases) EXPECT_EQ(Body(rtf), body) << rtf;
}

TEST(RTFToHTML, CodePagesAndUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'80}", "<p>caf\xC3\xA9 \xE2\x82\xAC</p>"},
      {"{\\rtf1\\ansi caf\\'E9}", "<p>caf\xC3\xA9</p>"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'c0\\'e1}", "<p>\xD0\x90\xD0\xB1</p>"},
      {"{\\rtf1\\ansicpg1252 caf\xE9}", "<p>caf\xC3\xA9</p>"},
      {"{\\rtf1\\ansicpg1252{\\fonttbl{\\f0\\fnil\\fcharset128 \\'82\\'6c\\'82\\'72 Mincho;}}\\f0 "
       "\\'93\\'fa\\'96\\'7b}",
       "<p><span style=\"font-family:'\xEF\xBC\xAD\xEF\xBC\xB3 Mincho';\">\xE6\x97\xA5\xE6\x9C\xAC</span></p>"},
      {"{\\rtf1\\ansicpg932 \\'93\\'fa\\'96{\\b\\'7b}}", "<p>\xE6\x97\xA5\x1A<b>{</b></p>"},
      {"{\\rtf1\\ansicpg9999 caf\\'e9}", "<p>caf\xC3\xA9</p>"},
      {"{\\rtf1 \\u8364?uro}",
       "<p>\xE2\x82\xAC"
       "uro</p>"},
      {"{\\rtf1 \\u8364\\'80uro}",
       "<p>\xE2\x82\xAC"
       "uro</p>"},
      {"{\\rtf1\\uc2 \\u8364\\'80\\'80uro}",
       "<p>\xE2\x82\xAC"
       "uro</p>"},
      {"{\\rtf1\\uc0 \\u8364 uro}",
       "<p>\xE2\x82\xAC"
       "uro</p>"},
      {"{\\rtf1 \\u-10179?\\u-8704?!}", "<p>\xF0\x9F\x98\x80!</p>"},
      {"{\\rtf1 \\u1078?{\\uc0 \\u1078}x}", "<p>\xD0\xB6\xD0\xB6x</p>"},
      {"{\\rtf1 \\u55357?}", "<p>\xEF\xBF\xBD</p>"},
  };
  for (const auto& [rtf, body] : cases) EXPECT_EQ(Body(rtf), body) << rtf;
}

TEST(RTFToHTML, SkippedGroups) {
  // Nested groups inherit the skipped state, so \result inside \object gives nothing, and tables
  // inside an unknown starred group define no font or colour. After \bin4 and its delimiter, the
  // four bytes {}\} are jumped over without being read as braces.
  const std::pair<std::string, std::string> cases[] = {
      {"{\\rtf1{\\info{\\title T}{\\author A}}{\\stylesheet{\\s0 Normal;}}text}", "<p>text</p>"},
      {"{\\rtf1 a{\\pict\\pngblip 89504e470d0a}b}", "<p>ab</p>"},
      {"{\\rtf1 a{\\*\\generator Writer;}{\\*\\unknowndest stuff}b}", "<p>ab</p>"},
      {"{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt link}}}", "<p>link</p>"},
      {"{\\rtf1 a{\\header head}{\\footer foot}b}", "<p>ab</p>"},
      {"{\\rtf1 a\\bin4 {}\\}b}", "<p>ab</p>"},
      {"{\\rtf1 a{\\object{\\*\\objdata 0102}{\\result shown}}}", "<p>a</p>"},
      {"{\\rtf1 {\\pntext 1.\\tab}item}", "<p>1.\titem</p>"},
      {"{\\rtf1 a{\\*\\x{\\fonttbl{\\f0 Hidden;}}{\\colortbl;\\red9;}}\\f0\\cf1 b}", "<p>ab</p>"},
  };
  for (const auto& [rtf, body] : cases) EXPECT_EQ(Body(rtf), body) << rtf;
}

TEST(RTFToHTML, NotRTFLeavesTheOutputAlone) {
  // The signature must match exactly at the first byte, so upper case, a leading space or a
  // four-byte prefix is refused.
  const std::string inputs[] = {"", "Hello", "{\\rt", "{\\RTF1 x}", " {\\rtf1 x}", "<html></html>"};
  for (const std::string& input : inputs) {
    std::string html = "untouched";
    EXPECT_FALSE(RTFToHTML(input, html)) << input;
    EXPECT_EQ(html, "untouched");
    std::vector<unsigned char> bytes = {'x'};
    EXPECT_FALSE(RTFToHTML(std::vector<unsigned char>(input.begin(), input.end()), bytes)) << input;
    EXPECT_EQ(bytes, std::vector<unsigned char>{'x'});
  }
}

TEST(RTFToHTML, ByteVectorGivesTheSameDocument) {
  const std::string rtf = "{\\rtf1\\ansi \\b caf\\'e9\\b0\\par}";
  std::string html;
  ASSERT_TRUE(RTFToHTML(rtf, html));
  // Old content is put in first to show that the result replaces it rather than being appended.
  std::vector<unsigned char> bytes = {'o', 'l', 'd'};
  ASSERT_TRUE(RTFToHTML(std::vector<unsigned char>(rtf.begin(), rtf.end()), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), html);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("charset=UTF-8"), std::string::npos);
}

TEST(RTFToHTML, BrokenDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\\rtf1 {\\b bold", "<p><b>bold</b></p>"},
      {"{\\rtf1 a}}} trailing", "<p>a</p>"},
      {"{\\rtf", ""},
      {"{\\rtf1 a\\", "<p>a</p>"},
      {"{\\rtf1 a\\'", "<p>a</p>"},
      {"{\\rtf1 a\\'4", "<p>a\x04</p>"},
      {"{\\rtf1 a\\'zz", "<p>azz</p>"},
      {"{\\rtf1 \\f99999999999999999 x\\u99999999999 y}", "<p>x\xEF\xBF\xBF</p>"},
      {"{\\rtf1 a\\bin999999 b}", "<p>a</p>"},
      {"{\\rtf1 a\\bin-5 b}", "<p>ab</p>"},
      {"{\\rtf1 \\averyveryveryverylongcontrolwordthatgoesonandon1 x}", "<p>x</p>"},
  };
  for (const auto& [rtf, body] : cases) EXPECT_EQ(Body(rtf), body) << rtf;
}

TEST(RTFToHTML, EveryCutOfADocumentConverts) {
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fcharset128 \\'82\\'6c;}{\\f1 Arial;}}"
      "{\\colortbl;\\red1\\green2\\blue3;}{\\*\\gen x}\\f1\\cf1 \\b a\\'e9\\u8364?\\b0\\par{\\pict 00}\\bin2 "
      "{}b\\line}";
  for (size_t cut = 0; cut <= rtf.size(); ++cut) {
    std::string html;
    const bool converted = RTFToHTML(rtf.substr(0, cut), html);
    // The signature is five bytes long, so each cut from 5 on is accepted, even in the middle of a
    // table, a \'hh or binary data.
    EXPECT_EQ(converted, cut >= 5) << cut;
  }
}

TEST(RTFToHTML, NoiseAfterTheSignatureConverts) {
  // Bytes drawn mostly from RTF's own syntax, so that every path of the reader meets broken input.
  const std::string alphabet = "{}\\\\\\'*;-0123456789abfiuxpcrlnt \r\n\x80\xE9\xFF";
  for (const std::string& noise : NoiseTexts(alphabet, 400, 300, 15)) {
    const std::string rtf = "{\\rtf1" + noise;
    std::string html;
    EXPECT_TRUE(RTFToHTML(rtf, html));
    // The closing tag comes from the fixed tail, so finding it shows that the reader got to the
    // end of its work.
    EXPECT_NE(html.find("</body>"), std::string::npos);
  }
}

TEST(RTFToHTML, DeepNestingIsFine) {
  std::string rtf = "{\\rtf1 ";
  // The groups are left open on purpose: open groups live in a vector rather than in recursive
  // calls, and since all share one format, a single <b> is expected.
  for (int i = 0; i < 100000; ++i) rtf += "{\\b ";
  rtf += "deep";
  EXPECT_EQ(Body(rtf), "<p><b>deep</b></p>");
}

// Every run repeats its font's name: a name without limit made the HTML grow with the square of
// the document.
TEST(RTFToHTML, LongFontNamesAreCutAndTheHTMLStaysLinear) {
  EXPECT_EQ(Body("{\\rtf1{\\fonttbl{\\f0 " + std::string(40, 'N') + ";}}\\f0 x}"),
            "<p><span style=\"font-family:'" + std::string(31, 'N') + "';\">x</span></p>");
  std::string rtf = "{\\rtf1{\\fonttbl{\\f0 " + std::string(20000, 'A') + ";}}\\f0 ";
  for (int i = 0; i < 4000; ++i) rtf += "x\\par ";
  rtf += "}";
  std::string html;
  ASSERT_TRUE(RTFToHTML(rtf, html));
  // The input is about 44,000 bytes, so the limit is about 1.4 million. With names cut to 31
  // characters the 4,000 paragraphs take about 300,000 bytes; repeating the full name would take
  // 80 million.
  EXPECT_LT(html.size(), 32 * rtf.size());
  EXPECT_EQ(html.find(std::string(32, 'A')), std::string::npos);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
