/*
 * Checks both routes from HTML to text: HTMLToPlainText, which walks the parsed tree and appends,
 * and HTMLToPlainTextByStylesheet, which replaces its output. Text runs the first on an empty
 * string, so the expected values show just what the document gives, down to the single space and
 * line break. For noise only a successful conversion counts, and oversized documents must also
 * stay within bounds on time and peak memory.
 */
#include "engine/mime/HTMLToPlainText.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "engine/mime/testing/NoiseTexts.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::NoiseTexts;

std::string Text(const std::string& html) {
  std::string text;
  EXPECT_TRUE(HTMLToPlainText(html, text));
  return text;
}

// In "first<br>second" the text "first" has a sibling after it and gets a space, then br as a
// block tag starts a new line: "first \nsecond". "link" gets its space in the same way although "
// end" brings its own, which makes two.
TEST(HTMLToPlainText, BlocksLinesAndSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"<p>one</p><p>two</p>", "one\ntwo\n"},
      {"<body><b>Hello</b>world</body>", "Hello world\n"},
      {"<p>wo<span>r</span>d</p>", "wo r d\n"},
      {"<div>first<br>second</div>", "first \nsecond\n"},
      {"<ul><li>a</li><li>b</li></ul>", "a\nb\n"},
      {"<table><tr><td>x</td><td>y</td></tr></table>", "x y\n"},
      {"<html><head><title>T</title><style>p{}</style><script>var x;</script></head><body>shown</body></html>",
       "shown\n"},
      {"<p>a &amp; b &lt;c&gt; &eacute;</p>", "a & b <c> \xC3\xA9\n"},
      {"<p>many   spaces\tkept</p>", "many   spaces\tkept\n"},
      {"<div>\n  <p>one</p>\n  <p>two</p>\n</div>", "one\ntwo\n"},
      {"<p>one<!-- note -->two</p>", "one two\n"},
      {"<body><script>x()</script>after</body>", "after\n"},
      {"<h1>Title</h1>text <a href='x'>link</a> end", "Title\ntext link  end\n"},
      {"<pre>line1\nline2</pre>", "line1\nline2\n"},
      {"plain text", "plain text\n"},
      {"", ""},
      {"<p></p><p></p>", ""},
      {"<p>a</p><hr><p>b</p>", "a\nb\n"},
      {"<blockquote>q<p>inner</p>after</blockquote>", "q \ninner\nafter\n"},
  };
  // White space between tags is a node type of its own in Gumbo, which the walk passes over, so
  // the indented div gives no blank lines. Nothing is ended while the output is empty, so empty
  // paragraphs give "".
  for (const auto& [html, text] : cases) EXPECT_EQ(Text(html), text) << html;
}

TEST(HTMLToPlainText, AppendsToTheOutput) {
  // The skipped head is followed by body, which adds the space after "before:"; body, a block tag,
  // then starts the new line.
  std::string text = "before:";
  EXPECT_TRUE(HTMLToPlainText("<p>x</p>", text));
  EXPECT_EQ(text, "before: \nx\n") << "what is there already counts as text before the document";
}

TEST(HTMLToPlainText, BrokenMarkupStillGivesText) {
  const char* broken[] = {"<p>unclosed <b>bold", "</div></p>text", "<<<>>>", "<p attr=\"x>y</p>", "<a\0b>c"};
  for (const char* html : broken) {
    std::string text;
    EXPECT_TRUE(HTMLToPlainText(html, text)) << html;
  }
  // After the last node the way up goes on towards the root, so the p that was not closed still
  // ends the line.
  EXPECT_EQ(Text("<p>unclosed <b>bold"), "unclosed bold\n");
}

TEST(HTMLToPlainText, NoiseConverts) {
  // The last three bytes come in random order, so invalid UTF-8 is among the inputs.
  const std::string alphabet = "<>/!-=\"' &;#abdiplrstv\n\xC3\xA9\xFF";
  for (const std::string& html : NoiseTexts(alphabet, 200, 200, 3)) {
    std::string text;
    EXPECT_TRUE(HTMLToPlainText(html, text));
    std::string replaced;
    // The answer is ignored, since this route may find no document in noise.
    HTMLToPlainTextByStylesheet(html, replaced);
  }
}

TEST(HTMLToPlainText, ManyAttributesAndCutTagsKeepTheText) {
  std::string attributes;
  for (int i = 0; i < 5000; ++i) attributes += " a" + std::to_string(i) + "=" + std::to_string(i);
  std::string endTags;
  for (int i = 0; i < 5000; ++i) endTags += "</body";
  // Without a final ">" the run of end tags is one cut tag and gives nothing; with it, the tag is
  // complete and "after" is text again.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>before <span" + attributes + ">inside</span> after</p>", "before inside  after\n"},
      {"<p>before</p" + attributes + "><p>after</p>", "before\nafter\n"},
      {"<p>before</p>" + endTags, "before\n"},
      {"<p>before</p>" + endTags + ">after", "before\nafter\n"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(Text(html), text) << html.substr(0, 40);
}

TEST(HTMLToPlainText, DeepNestingDoesNotRecurse) {
  std::string html;
  for (int i = 0; i < 3000; ++i) html += "<div>";
  html += "deep";
  // Blocks opened on empty output write no line break, and the way up stops at the first block, so
  // all the divs together give one "\n".
  EXPECT_EQ(Text(html), "deep\n");
}

// Each of these made the parser's time and memory grow with the square of the document: deep
// nesting (20,000 divs took 3 GB), and formatting elements re-made for every paragraph (5,000 of
// them, unlike in their attributes, then 5,000 paragraphs took 100 s and 9 GB).
TEST(HTMLToPlainText, HostileDocumentsCostLinearTimeAndMemory) {
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  // The ids make every b unlike the others, so the parser's limit of three alike elements would
  // not hold them back; without their attributes it does.
  std::string formatting = "<p>";
  for (int i = 0; i < 5000; ++i) formatting += "<b id=" + std::to_string(i) + ">";
  formatting += "</p>" + repeat("<p>x</p>", 20000);
  const std::pair<std::string, std::string> cases[] = {
      {repeat("<div>", 100000) + "deep", "deep\n"},
      {repeat("<b>", 100000) + "bold", "bold"},
      {formatting, "x\nx\n"},
      {repeat("<span><p>x</span></p>", 20000), "x\n"},
      {repeat("<table><td>", 20000) + "cell", "cell"},
  };
  for (const auto& [html, part] : cases) {
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = Text(html);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after;
    // ru_maxrss is the peak of the whole process and does not fall, so the difference is the
    // growth past any earlier peak; the bound is 1 GB.
    getrusage(RUSAGE_SELF, &after);
    EXPECT_NE(text.find(part), std::string::npos) << html.substr(0, 40);
    EXPECT_LT(seconds, 30.0) << html.substr(0, 40);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024L * 1024) << "kilobytes, " << html.substr(0, 40);
  }
}

TEST(HTMLToPlainText, StylesheetRouteWritesTextWithoutHeadAndScript) {
  std::string text = "old";
  ASSERT_TRUE(HTMLToPlainTextByStylesheet(
      "<html><head><title>T</title></head><body><p>one</p><script>x()</script><p>two</p></body></html>", text));
  // Three breaks come before "one": after the html start tag, after head and after the body start
  // tag. Those inside head vanish with it.
  EXPECT_EQ(text, "\n\n\none\n\ntwo\n\n") << "the result replaces the output; the breaks put between tags stay";
}

TEST(HTMLToPlainText, StylesheetRouteReadsXHTML) {
  std::string text;
  ASSERT_TRUE(HTMLToPlainTextByStylesheet(
      "<html xmlns='http://www.w3.org/1999/xhtml'><head><title>T</title></head><body>b&amp;c</body></html>", text));
  EXPECT_EQ(text, "\n\nb&c\n");
}

TEST(HTMLToPlainText, StylesheetRouteFailsOnNothing) {
  std::string text = "kept";
  EXPECT_FALSE(HTMLToPlainTextByStylesheet("", text));
  // The output is assigned only after every step has succeeded, so a failure leaves it alone.
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
