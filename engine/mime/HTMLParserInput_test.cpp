/*
 * Checks HTMLForParser from two sides: markup that must pass untouched, and markup whose tags or
 * attributes must be cut, compared with the exact result or with counts of what is left. ForParser
 * turns the optional answer into the text a parser would be given, while tests that demand no
 * change look at the optional itself. Repeat builds inputs far past the limits, and a low nesting
 * limit keeps the exact cases short enough to read.
 */
#include "engine/mime/HTMLParserInput.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/mime/testing/NoiseTexts.h"

namespace ZentrelMIMEEngineCommon {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Moves on by one character after a hit, so overlapping matches would count too; the tags searched
// for here cannot overlap.
size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The HTML as the parser gets it.
std::string ForParser(const std::string& html, size_t limit = kMaxHTMLNesting) {
  // No result means the input is fit as it stands, so a case may expect its own text back.
  const std::optional<std::string> changed = HTMLForParser(html, limit);
  return changed ? *changed : html;
}

// The 3000 repeats are well past the limit of 512: if the model kept just one element per repeat
// open that the parser closes, tags would be left out and the case would fail.
TEST(HTMLParserInput, DocumentsWithinTheLimitsAreLeftAlone) {
  // Sloppy but common markup: the model closes what the parser closes.
  const std::string cases[] = {
      "<html><head><title>t <b> x</title></head><body><p>one<p>two</p></body></html>",
      Repeat("<p>para", 3000),
      "<ul>" + Repeat("<li>item", 3000) + "</ul>",
      "<table>" + Repeat("<tr><td>a<td>b<th>c", 3000) + "</table>",
      "<table>" + Repeat("<tbody><tr><td>a", 1000) + "</table>",
      "<select>" + Repeat("<option>o", 3000) + "</select>",
      "<dl>" + Repeat("<dt>term<dd>definition", 3000) + "</dl>",
      Repeat("<p>x<div>y</div>", 3000),
      Repeat("<font><p>x</font></p>", 3000),
      Repeat("<b><div>x</b></div>", 3000),
      Repeat("<h1>a<h2>b", 3000),
      Repeat("<br><img><hr><input><wbr><br/>", 3000),
      "<script>" + Repeat("<div>", 3000) + "</script>",
      "<style>" + Repeat("<div>", 3000) + "</STYLE >",
      "<textarea>" + Repeat("<div>", 3000) + "</textarea>",
      "<!--" + Repeat("<div>", 3000) + "-->" + "<!-- x --!>",
      "<div title='>" + Repeat("<div>", 3) + "'>x</div>",
      "<svg>" + Repeat("<path/>", 3000) + "</svg>",
      "<svg><foreignObject><p>x</p></foreignObject></svg>" + Repeat("<p>y</p>", 3000),
      Repeat("<li>a<div>b<li>c", 3000),
      "plain text with < and > and </ and <!",
  };
  // Asks for no result at all; a returned copy equal to the input would fail too.
  for (const std::string& html : cases) EXPECT_FALSE(HTMLForParser(html)) << html.substr(0, 80);
}

// A ">" in quotes does not end the tag, the spelling of the name and a closing slash stay, and a
// tag inside script is raw text and keeps its attribute.
TEST(HTMLParserInput, FormattingElementsLoseTheirAttributes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x>y\">link</a>", "<a>link</a>"},
      {"<B class=k>bold</B><i/><font face='x' size=2>f</font>", "<B>bold</B><i/><font>f</font>"},
      {"<span class=k>kept</span><b>kept</b>", "<span class=k>kept</span><b>kept</b>"},
      {"<script><b class=x></script><b id=1>", "<script><b class=x></script><b>"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(ForParser(html), want) << html;
}

// With a limit of 3, the first case loses its fourth div together with the first end tag, the one
// that would close it. Were that end tag kept, it would close the third div before y.
TEST(HTMLParserInput, TagsBeyondTheLimitAreLeftOut) {
  const std::pair<std::string, std::string> cases[] = {
      {"<div><div><div><div>x</div></div>y</div></div>", "<div><div><div>x</div>y</div></div>"},
      {"<div><p><span><b>x</b></span></p></div>", "<div><p><span>x</span></p></div>"},
      {"<p>a<p>b<p>c<p>d", "<p>a<p>b<p>c<p>d"},
      {"<div><div><div><script><div>x</div></script>", "<div><div><div>x"},
      {"<div><div><div><!--<div>--><br>x", "<div><div><div><!--<div>--><br>x"},
      {"<div><div><b><i><u>x</u></i></b>", "<div><div><b>x</b>"},
      {"<div><div><div></div><div><div>", "<div><div><div></div><div>"},
  };
  // A script that would be the fourth open element loses its tags, so its content is read as
  // markup and the inner div goes as well. Comments and br open nothing and pass at full depth.
  for (const auto& [html, want] : cases) EXPECT_EQ(ForParser(html, 3), want) << html;
}

// The parser compares each attribute of a tag with every one before it: a tag of 100,000
// attributes took 44 s, a run of unclosed end tags (each "</body" read as more attributes) as long.
TEST(HTMLParserInput, ATagHandsTheParserItsFirstAttributesOnly) {
  // Gives 164 attributes, of which a0 to a63 are to stay. Each value holds a quoted ">", which
  // must not be taken for the end of the tag.
  std::string many;
  for (size_t i = 0; i < kMaxHTMLTagAttributes + 100; ++i) many += " a" + std::to_string(i) + "=\"v>\"";
  std::string kept;
  for (size_t i = 0; i < kMaxHTMLTagAttributes; ++i) kept += " a" + std::to_string(i) + "=\"v>\"";
  // The space before the first dropped attribute remains, hence " >" in the expected texts. The
  // 1000 "</body" form one tag with 999 attributes; in the expected "</>" the "<" still belongs to
  // the name of the 64th.
  const std::pair<std::string, std::string> cases[] = {
      {"<span" + many + ">x</span>", "<span" + kept + " >x</span>"},
      {"<img" + many + "/>x", "<img" + kept + " />x"},
      {"<p>x</p" + many + ">y", "<p>x</p" + kept + " >y"},
      // Each "body<" after a "/" is one more attribute of the first end tag.
      {"<p>x" + Repeat("</body", 1000) + ">y", "<p>x</body" + Repeat("</body", kMaxHTMLTagAttributes) + "</>y"},
      // Cut off by the end of the input: the parser drops the tag whole.
      {"<p>x" + Repeat("</body", 1000), "<p>x"},
      {"<p>x<span title='y", "<p>x"},
      {"<p>x</p", "<p>x"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(ForParser(html), want) << html.substr(0, 80);
  // Within the bound, nothing changes.
  EXPECT_FALSE(HTMLForParser("<span" + kept + ">x</span>"));
}

TEST(HTMLParserInput, DeepDocumentsAreCutToTheLimit) {
  // Each repeated text opens one more element (the named one) that stays open.
  const std::pair<std::string, std::string> deep[] = {
      {"<div>", "<div>"},
      {"<span>", "<span>"},
      {"<b>", "<b>"},
      {"<div/>", "<div/>"},
      {"<table><td>", "<td>"},
      {"<blockquote>", "<blockquote>"},
      {"<span><p>x</span></p>", "<span>"},
  };
  for (const auto& [open, opened] : deep) {
    const std::string bounded = ForParser(Repeat(open, 20000) + "deep");
    // An upper bound, since other elements of a repeat use up depth too: in "<table><td>" the
    // tables share the 512 with the cells.
    EXPECT_LE(Count(bounded, opened), kMaxHTMLNesting) << open;
    EXPECT_NE(bounded.find("deep"), std::string::npos);
  }
  // The first 19488 end tags belong to divs that were left out and go with them; the 512 kept ones
  // close the rest.
  const std::string closed = Repeat("<div>", 20000) + "x" + Repeat("</div>", 20000) + "<p>after</p>";
  const std::string bounded = ForParser(closed);
  EXPECT_EQ(Count(bounded, "<div>"), kMaxHTMLNesting);
  EXPECT_EQ(Count(bounded, "</div>"), kMaxHTMLNesting);
  EXPECT_NE(bounded.find("x</div>"), std::string::npos);
  EXPECT_NE(bounded.find("<p>after</p>"), std::string::npos);
}

TEST(HTMLParserInput, NoiseIsHandled) {
  const std::string alphabet = "<>/!-=\"' ?[]abdipst\n";
  for (const std::string& html : testing::NoiseTexts(alphabet, 300, 300, 31)) {
    // Short random markup soon reaches a limit of 2, so the cutting is exercised as well as the
    // scan.
    for (size_t limit : {size_t{2}, kMaxHTMLNesting}) {
      const std::optional<std::string> changed = HTMLForParser(html, limit);
      if (changed) {
        EXPECT_LE(changed->size(), html.size());
      }
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
