/*
 * Checks the enriched-text converter by comparing its whole output with literal HTML, so a changed
 * escape, element or line end fails a case. Most tests go through a helper that starts from an
 * empty string; those on appending and on the diagnostic text pass a string that already holds
 * something. Random input is checked just for finishing with a true result, and the diagnostic
 * channel is captured to see what is logged at which level.
 */
#include "engine/mime/EnrichedToHTML.h"

#include <gtest/gtest.h>

#include <string>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/mime/testing/NoiseTexts.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::NoiseTexts;

std::string Convert(const std::string& enriched) {
  std::string html;
  EXPECT_TRUE(EnrichedToHTML(enriched, html));
  return html;
}

TEST(EnrichedToHTML, CommandsAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<bold>Hi</bold>", "<b>Hi</b>"},
      {"<BOLD>Hi</Bold>", "<b>Hi</b>"},
      {"< bold >Hi< /bold >", "<b>Hi</b>"},
      {"<italic>a</italic><fixed>b</fixed>", "<i>a</i><tt>b</tt>"},
      {"<excerpt>q</excerpt>", "<blockquote>q</blockquote>"},
      {"<underline>u</underline>", "<?underline>u<?/underline>"},
      {"a <<b", "a &lt;b"},
      {"R&D > \"x\"", "R&amp;D &gt; \"x\""},
      {"<color><param>red</param>Red</color>", "<?color><?param red>Red<?/color>"},
      {"<param><bold>x</param>", "<?param &lt;bold&gt;x>"},
      {"<param>a<<b</param>", "<?param a&lt;b>"},
      {"end<", "end"},
      {"<bold>x</bold", "<b>x</b>"},
      {"<bold", "<b>"},
      {"", ""},
  };
  for (const auto& [enriched, html] : cases) EXPECT_EQ(Convert(enriched), html) << enriched;
}

// A run that ends the input writes no final CR LF: "a\n\n" gives "a<br>" and "a\n" gives "a".
TEST(EnrichedToHTML, LineEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\n\nb", "a<br>\r\nb"},
      {"a\n\n\nb", "a<br><br>\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\r\n\r\nb", "a<br>\r\nb"},
      {"a\r\n\r\n\r\nb", "a<br><br>\r\nb"},
      {"a\n\n", "a<br>"},
      {"a\n", "a"},
      {"a\rb", "ab"},
      {"a\n\rb", "ab"},
      {"<nofill>a\nb\n\nc</nofill>", "<pre>a\r\nb\r\n\r\nc</pre>"},
      {"<param>a\nb</param>", "<?param a\r\nb>"},
  };
  for (const auto& [enriched, html] : cases) EXPECT_EQ(Convert(enriched), html) << enriched;
}

TEST(EnrichedToHTML, UnmatchedClosingCommandsGoBelowZero) {
  // An unmatched </nofill> takes the count below zero, so a later <nofill> does not protect lines.
  EXPECT_EQ(Convert("</nofill><nofill>a\n\nb"), "</pre><pre>a<br>\r\nb");
  // The param count falls to -1, which still counts as outside a parameter, so the two LFs give
  // one <br> and a soft break.
  EXPECT_EQ(Convert("</param>x\n\ny"), ">x<br>\r\ny");
}

TEST(EnrichedToHTML, NoiseConverts) {
  const std::string alphabet = "<>/&\n\r abdilmoprx";
  // The letters suffice to spell "bold" and "param", so the noise forms whole commands as well as
  // broken ones.
  for (const std::string& enriched : NoiseTexts(alphabet, 400, 200, 7)) {
    std::string html;
    EXPECT_TRUE(EnrichedToHTML(enriched, html));
  }
}

TEST(EnrichedToHTML, AppendsToTheOutput) {
  std::string html = "<p>";
  EXPECT_TRUE(EnrichedToHTML("<bold>x</bold>", html));
  EXPECT_EQ(html, "<p><b>x</b>");
}

TEST(EnrichedToHTML, NothingReachesTheDiagnosticChannelAtTheFixedLevel) {
  DiagnosticCapture capture;
  Convert("<bold>x</bold>");
  EXPECT_EQ(capture.Text(), "");
}

TEST(EnrichedToHTML, InformationLevelShowsInputAndOutput) {
  DiagnosticCapture capture(kDiagnosticInfo);
  std::string html = "before";
  EnrichedToHTML("<bold>x</bold>", html);
  const std::string text = capture.Text();
  // "before" must not show up in the log: the text after the heading has to begin with the
  // converted "<b>".
  EXPECT_NE(text.find(" Enriched Text:\n<bold>x</bold>\n\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Converted HTML :\n<b>x</b>\n\n\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
