#include "engine/mime/EncodedWords.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "Common/CommonLib/testing/GMimeEnvironment.h"

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(EncodedWords, DecodesEachWordOnItsOwnAndJoinsAdjacentOnes) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  const Case cases[] = {
      // Padding in the middle of a run: GMime reads "ab".
      {"=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?=", "abcd"},
      {"=?UTF-8?B?YWI=?=\r\n =?UTF-8?B?Y2Q=?=\r\n\t=?UTF-8?B?ZWY=?=", "abcdef"},
      // Q and B mixed in one run.
      {"=?utf-8?q?a_b?= =?utf-8?b?Yw==?=", "a bc"},
      // Two charsets side by side: each run converted from its own.
      {"=?iso-8859-1?q?caf=E9?= =?utf-8?b?w6k=?=", "caf\xC3\xA9\xC3\xA9"},
      {"=?koi8-r?b?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      // A character split over two words: "\xE2\x82\xAC" (the euro sign) as "\xE2" and "\x82\xAC".
      {"=?utf-8?b?4g==?= =?utf-8?b?gqw=?=", "\xE2\x82\xAC"},
      {"=?utf-8?q?=E2=82?= =?utf-8?q?=AC_!?=", "\xE2\x82\xAC !"},
      // Without padding.
      {"=?utf-8?b?w6k?=", "\xC3\xA9"},
      // ISO-2022-JP keeps a shift state: each word switches to JIS and back, and is converted on
      // its own (joined, the escape sequences back to back make ICU put U+FFFD between the words).
      {"=?ISO-2022-JP?B?GyRCJDMkcxsoQg==?= =?ISO-2022-JP?B?GyRCJEskQSRPGyhC?=",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
      {"=?iso-2022-jp?b?GyRCJDMkcxsoQg==?=\r\n =?iso-2022-jp?q?_x?=", "\xE3\x81\x93\xE3\x82\x93 x"},
      // Bytes that are not in the charset a word names are read as unlabelled text, not lost.
      {"=?us-ascii?q?caf=E9?=", "caf\xC3\xA9"},
      // An unknown charset: its bytes read as unlabelled text.
      {"=?x-unknown?q?abc?=", "abc"},
      {"=?x-unknown?q?caf=E9?=", "caf\xC3\xA9"},
      // Malformed words stay as they stand.
      {"=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?b?a!b?=", "=?utf-8?b?a!b?="},
      {"=??q?abc?=", "=??q?abc?="},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      // White space between a word and other text stays; between adjacent words it goes.
      {"Re: =?utf-8?q?caf=C3=A9?= au lait", "Re: caf\xC3\xA9 au lait"},
      {"=?utf-8?q?a?=  plain  =?utf-8?q?b?=", "a  plain  b"},
      {"x=?utf-8?q?y?=z", "xyz"},
      {"=?utf-8*en?q?lang?=", "lang"},
      // A decoded text that looks like an encoded word is not decoded again.
      {"=?utf-8?q?=3D=3Futf-8=3Fq=3Fx=3F=3D?=", "=?utf-8?q?x?="},
      // Text outside words: UTF-8 when it is, else windows-1252.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9 =?utf-8?q?x?=", "caf\xC3\xA9 x"},
      {"", ""},
      {"=?", "=?"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeEncodedWords(c.text), c.decoded) << c.text;
}

TEST(EncodedWords, UnfoldsAndTrims) {
  EXPECT_EQ(UnfoldHeaderText(" a\r\n b\n\tc \r\n"), "a b\tc");
  EXPECT_EQ(UnfoldHeaderText(" \r\n "), "");
}

TEST(EncodedWords, PreparesAddressTextForTheParser) {
  struct Case {
    const char* raw;
    std::string prepared;
  };
  const Case cases[] = {
      {" Ann <ann@example.com>\r\n", "Ann <ann@example.com>"},
      {"=?utf-8?q?Doe=2C_John?= <j@x>", "\"Doe, John\" <j@x>"},
      {"=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?= <a@b>", "\"abcd\" <a@b>"},
      {"\"=?utf-8?q?quoted_=22x=22?=\" <a@b>", "\"quoted \\\"x\\\"\" <a@b>"},
      {"a@b (=?utf-8?q?com(ment)?=)", "a@b (com\\(ment\\))"},
      {"<=?utf-8?q?not_a_name?=@b>", "<=?utf-8?q?not_a_name?=@b>"},
      {"MAILER DAEMON <>", std::string("MAILER DAEMON <") + kNullPathParseAddress + ">"},
      {"Team: x <a@b>, c@d;", "Team: x <a@b>, c@d;"},
      {"J\xF6rg <j@x>", "J\xC3\xB6rg <j@x>"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareAddressText(c.raw), c.prepared) << c.raw;
}

// GMime reads the prepared text as the names the words encode.
TEST(EncodedWords, PreparedTextParsesToTheDecodedNames) {
  InternetAddressList* list =
      internet_address_list_parse(g_mime_parser_options_get_default(), PrepareAddressText("=?utf-8?q?Doe=2C_John?= <j@x>, =?utf-8?b?YWI=?= "
                                                              "=?utf-8?b?Y2Q=?= <a@b>")
                                               .c_str());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(internet_address_list_length(list), 2);
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(list, 0)), "Doe, John");
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(list, 1)), "abcd");
  g_object_unref(list);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
