/*
 * Checks the rule that tells a delimiter line from other text, and the count built on it. Count
 * wraps each text in a memory stream, and Repeat makes enough equal lines to pass the limit. The
 * limit decides whether plain dash lines or named boundaries are counted, so the texts lie on both
 * sides of it.
 */
#include "engine/mime/DelimiterLines.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// The count starts at the stream's position and leaves it at the end, so each call gets a fresh
// stream; a second count on the same one would give 0.
size_t Count(const std::string& text, size_t limit) {
  GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  return CountDelimiterLines(stream.get(), limit);
}

std::string Repeat(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// Most refused lines break one condition: "--b c" has a blank after the dashes' text begins, "--"
// names nothing, and "Content-Type" without a colon is no header line.
TEST(DelimiterLines, ALineDelimitsAPartWhereAPartsHeaderFollowsIt) {
  const struct {
    const char* line;
    const char* next;
    const char* boundary;
  } cases[] = {
      {"--b", "Content-Type: text/plain", "b"},
      {"--b\r\n", "content-disposition: inline\r\n", "b"},
      {"--b  ", "Content-Type: text/plain", "b"},
      {"--b c", "Content-Type: text/plain", ""},
      {"--b", "Subject: s", ""},
      {"--b", "Content-Type", ""},
      {"--", "Content-Type: text/plain", ""},
      {"-b", "Content-Type: text/plain", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DelimitedBoundary(c.line, c.next), c.boundary) << c.line << " / " << c.next;
}

// Up to the limit, every line that begins with "--" counts; past it, only the lines of the
// boundaries the text names, or of every such line where the text names them in a form not read.
TEST(DelimiterLines, CountsTheLinesThatMayDelimitAPart) {
  const std::string declared = "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
  const struct {
    const char* name;
    std::string text;
    size_t count;
  } cases[] = {
      {"within the limit every dash line counts", "a\n--x\n--y\nb--\n", 2},
      {"text of dash lines and no boundary", Repeat("-- a comment\n", 5), 0},
      {"the lines of a declared boundary", declared + Repeat("--b\n\n-- a comment\n", 5) + "--b--\n", 6},
      {"white space after a delimiter", declared + Repeat("--b \t\r\n\r\n", 5), 5},
      {"a boundary in any letter case of the parameter's name",
       "Content-Type: multipart/mixed; BOUNDARY=b; x=y\n\n" + Repeat("--b\n--c\n", 3), 3},
      {"a boundary recognised by the part header after it", Repeat("--q\nContent-Type: text/plain\n\nx\n", 5), 5},
      {"a quoted boundary with an escape",
       "Content-Type: multipart/mixed; boundary=\"a\\\"b\"\n" + Repeat("--a\"b\n", 5), 5},
      {"a boundary folded onto its own line",
       "Content-Type: multipart/mixed;\n boundary=\n \"b\"\n" + Repeat("--b\n--c\n", 3), 6},
      {"RFC 2231 continuations",
       "Content-Type: multipart/mixed; boundary*0=\"b\"; boundary*1=\"c\"\n" + Repeat("--bc\n--x\n", 3), 6},
      {"an encoded word", "Content-Type: multipart/mixed; boundary=\"=?us-ascii?q?b?=\"\n" + Repeat("--b\n--x\n", 3),
       6},
      {"more boundaries named than the limit",
       Repeat("boundary=a\nboundary=b\n", 1) + "boundary=c\nboundary=d\n" + Repeat("--z\n", 5), 5},
      {"a dash line too long to read", declared + Repeat("--" + std::string(2000, 'x') + "\n", 5), 5},
      {"no line end at the end", declared + "--b\n--b\n--b\n--b\n--b--", 5},
      {"empty", "", 0},
  };
  // With a limit of 3, the declared text of five "--b", five comments and one "--b--" has 11 dash
  // lines, so the names decide and 6 count. With the value folded onto its own line the names
  // cannot be read, and all 3 + 3 dash lines count.
  for (const auto& c : cases) EXPECT_EQ(Count(c.text, 3), c.count) << c.name;
}

TEST(DelimiterLines, CountsAcrossTheBlocksTheStreamIsReadIn) {
  // Dash lines whose "--" falls on either side of a 64 KB block border.
  for (const size_t pad : {65533u, 65534u, 65535u, 65536u}) {
    // The line end lands at offset 65533 to 65536, so the first two dashes lie both before the
    // border at 65536, one on each side of it (pad 65534), or both after it.
    const std::string text = std::string(pad, 'x') + "\n--b\n--b\n--b\n--b\n";
    EXPECT_EQ(Count(text, 3), 0u) << pad;
    EXPECT_EQ(Count(text, 4), 4u) << pad;
    EXPECT_EQ(Count("boundary=b\n" + text, 3), 4u) << pad;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
