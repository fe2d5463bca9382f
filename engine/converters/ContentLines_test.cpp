// Content lines: escapes of text, quoted and quoted-printable values, and folds that keep every
// physical line within 75 octets without splitting a character or an escape.
#include "engine/converters/ContentLines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/converters/testing/ContentLineText.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::PhysicalLines;
using converters_testing::Unfold;

// Index 0 of a continuation line is the fold's space, so the first octet of its text is at index
// 1.
bool StartsWithContinuationByte(const std::string& line) {
  return line.size() > 1 && (static_cast<unsigned char>(line[1]) & 0xC0) == 0x80;
}

TEST(ContentLinesTest, TextValuesAreEscaped) {
  std::ostringstream out;
  ContentLineWriter lines(out);
  lines.Line("SUMMARY:").AppendText("a,b;c\\d\r\ne\rf\ng\th");
  // The explicit length keeps the NUL in the string; without it the literal would end after "x".
  lines.AppendText(std::string("x\0y\x01z", 5));
  EXPECT_EQ(out.str(), "\r\nSUMMARY:a\\,b\\;c\\\\d\\ne\\nf\\ng\thxyz");
}

TEST(ContentLinesTest, LineBreakSplitAcrossCallsCountsOnce) {
  std::ostringstream out;
  ContentLineWriter lines(out);
  // The LF that opens the second piece is swallowed, while the CR that ends it becomes a break at
  // once, without waiting for "c".
  lines.Line("X:").AppendText("a\r").AppendText("\nb\r").AppendText("c");
  EXPECT_EQ(out.str(), "\r\nX:a\\nb\\nc");
}

TEST(ContentLinesTest, QuotedParametersUseCaretEscapes) {
  std::ostringstream out;
  ContentLineWriter lines(out);
  lines.Line("ATTENDEE;CN=").AppendQuoted("Ann \"The\" ^Boss^\r\nSales\x01").Append(":MAILTO:a@b.c");
  EXPECT_EQ(out.str(), "\r\nATTENDEE;CN=\"Ann ^'The^' ^^Boss^^^nSales\":MAILTO:a@b.c");
}

TEST(ContentLinesTest, QuotedPrintableWithoutSoftBreaks) {
  std::ostringstream out;
  ContentLineWriter lines(out);
  lines.Line("NOTE:").AppendQuotedPrintable("a= b\r\nc\xC3\xA9\n");
  EXPECT_EQ(out.str(), "\r\nNOTE:a=3D=20b=0D=0Ac=C3=A9=0D=0A");
}

TEST(ContentLinesTest, FoldsKeepLinesWithin75OctetsAndCharactersWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xE2\x82\xAC,a\xF0\x9F\x98\x80;";
  // With the colon, 74 fills the first line exactly, so the first character of the text must fold;
  // with 75 the colon itself folds.
  for (const size_t prefix : {1, 2, 3, 8, 40, 74, 75, 80}) {
    std::ostringstream out;
    ContentLineWriter lines(out);
    lines.Line(std::string(prefix, 'P') + ":");
    // Fed in pieces that split characters, as a stream converter may hand them over.
    for (size_t at = 0; at < text.size(); at += 5) lines.AppendText(text.substr(at, 5));
    const std::string written = out.str();
    // Leaves out the CR LF that Line writes in front of the first line.
    for (const std::string& line : PhysicalLines(written.substr(2))) {
      EXPECT_LE(line.size(), 75u) << prefix;
      EXPECT_FALSE(StartsWithContinuationByte(line)) << prefix;
      // The text has no backslash of its own, so one at the end of a line would be an escape cut
      // in two.
      EXPECT_NE(line.back(), '\\') << prefix;
    }
    std::string expected = text;
    // Steps over the inserted backslash and the character it escapes; a smaller step would find
    // the same comma again.
    for (size_t at = 0; (at = expected.find_first_of(",;", at)) != std::string::npos; at += 2)
      expected.insert(at, "\\");
    EXPECT_EQ(Unfold(written), "\r\n" + std::string(prefix, 'P') + ":" + expected);
  }
}

TEST(ContentLinesTest, StreamBufferAppendsInItsMode) {
  std::ostringstream out;
  ContentLineWriter lines(out);
  lines.Line("A:");
  ContentLineBuffer text(lines, ContentLineBuffer::Mode::kText);
  // The buffer holds nothing back, so the text is in the line without a flush before the next
  // Append adds its space.
  std::ostream(&text) << "x;y";
  lines.Append(" ");
  ContentLineBuffer printable(lines, ContentLineBuffer::Mode::kQuotedPrintable);
  std::ostream(&printable) << "=";
  ContentLineBuffer raw(lines, ContentLineBuffer::Mode::kRaw);
  // The same semicolon that text mode escaped above passes unchanged in raw mode.
  std::ostream(&raw) << ";";
  EXPECT_EQ(out.str(), "\r\nA:x\\;y =3D;");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
