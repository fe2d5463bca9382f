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

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
