#include "engine/mime/HeaderText.h"

#include <gtest/gtest.h>

#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(HeaderText, SemicolonPieces) {
  struct Case {
    std::string value;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-8", "text/plain", " charset=utf-8"},
      {" text/html ;a=1;b=2", " text/html ", "b=2"},
      {"application/pdf", "application/pdf", "application/pdf"},
      {";x", "", "x"},
      {"from a; by b;", "from a", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextBeforeSemicolon(c.value), c.before) << c.value;
    EXPECT_EQ(TextAfterLastSemicolon(c.value), c.after) << c.value;
  }
}

TEST(HeaderText, DecodesEncodedWords) {
  EXPECT_EQ(DecodeHeaderText("=?ISO-8859-1?Q?caf=E9?= au =?UTF-8?B?bGFpdA==?="), "caf\xC3\xA9 au lait");
  EXPECT_EQ(DecodeHeaderText("plain"), "plain");
  EXPECT_EQ(DecodeHeaderText(""), "");
  EXPECT_EQ(DecodeHeaderText(nullptr), std::nullopt);
  EXPECT_EQ(DecodeHeaderText("=?x-unknown?Q?abc?="), "abc") << "an unknown charset still gives its bytes";
}

// Plain values skip GMime's decoder; every value must still decode to what the decoder gives.
TEST(HeaderText, DecodesAsGMimeDoes) {
  const char* const values[] = {
      "  leading and trailing  ",
      "tabs\tand  runs   of spaces",
      "folded\r\n line\n\tand more",
      "a = b ? c",
      "= ?not encoded? =",
      "?=a=",
      "=?",
      "x=?utf-8?q?y?=",
      "=?utf-8?q?a?= =?utf-8?q?b?=",
      "=?utf-8?q?a?=  plain",
      "=?utf-8?b?broken",
      "=?iso-8859-1?q?=E9?=",
      "\"quoted =?utf-8?q?x?=\" (comment)",
      "caf\xC3\xA9 raw UTF-8",
      "raw latin-1 caf\xE9",
      "broken \xC3( UTF-8",
      "control \x01\x7F bytes",
      "",
  };
  for (const char* value : values) {
    char* expected = g_mime_utils_header_decode_text(g_mime_parser_options_get_default(), value);
    ASSERT_NE(expected, nullptr) << value;
    EXPECT_EQ(DecodeHeaderText(value), std::string(expected)) << value;
    g_free(expected);
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
