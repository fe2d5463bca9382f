#include "engine/thunderbird/TBPrefsReader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Read(const std::string& text, size_t piece = 0) {
  Pairs pairs;
  TBPrefsReader reader([&pairs](const std::string& key, const std::string& value) { pairs.emplace_back(key, value); });
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(std::string_view(text).substr(at, piece));
  reader.Finish();
  return pairs;
}

TEST(TBPrefsReaderTest, StatementsAsTheClientsWriteThem) {
  const struct {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n",
       {{"mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders"}}},
      // Escapes are decoded: a Windows path, quotes, \u (a UTF-16 pair too) and \x.
      {R"(user_pref("a", "C:\\Users\\ann\\Mail");)", {{"a", "C:\\Users\\ann\\Mail"}}},
      {R"(user_pref("b", "say \"hi\" \n\t\x41\u00C4\ud83d\ude00\ud83d");)",
       {{"b", "say \"hi\" \n\tA\xC3\x84\xF0\x9F\x98\x80\xEF\xBF\xBD"}}},
      // Bare values, single quotes, pref and sticky_pref, blanks and a statement over two lines.
      {"user_pref(\"n\", -12);\nuser_pref(\"t\",true) ;\npref('s', 'x\"y');\nsticky_pref(\"k\",\n  \"v\");\n",
       {{"n", "-12"}, {"t", "true"}, {"s", "x\"y"}, {"k", "v"}}},
      // Comments of every kind are passed over; a call in a comment is no statement.
      {"// user_pref(\"no\", 1);\n# user_pref(\"no\", 2);\n/* user_pref(\"no\", 3);\n*/ user_pref(\"yes\", 4);\n",
       {{"yes", "4"}}},
      // A broken statement costs its line only; the next line is read. A line's end closes a
      // statement without its ";".
      {"user_pref(\"x\" \"y\");\nuser_pref(\"open\", \"no end\nuser_pref(\"after\", 1);\nother_call(\"z\", 2);\n"
       "user_pref(\"c\", 3)\nuser_pref(\"d\", 4);",
       {{"after", "1"}, {"c", "3"}, {"d", "4"}}},
      // The file's end closes a statement as a line's end does, after blanks too; one cut before
      // its ")" is dropped.
      {"user_pref(\"a\", 1);\nuser_pref(\"last\", \"x\")", {{"a", "1"}, {"last", "x"}}},
      {"user_pref(\"last\", true) \t", {{"last", "true"}}},
      {"user_pref(\"a\", 1)\r\nuser_pref(\"cut\", \"x\"", {{"a", "1"}}},
      {"user_pref(\"cut\", 12", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.text), c.pairs) << c.text;
    EXPECT_EQ(Read(c.text, 3), c.pairs) << "in pieces: " << c.text;
  }
}

TEST(TBPrefsReaderTest, LongValuesAreReadInOnePassAndTooLongOnesPassedOver) {
  // Extension settings hold values of tens of thousands of characters: they are read like any
  // other, with no depth that grows with their length.
  const std::string settings(30000, 'x');
  const std::string tooLong(kMaxPrefValueBytes + 1, 'y');
  const std::string longKey(kMaxPrefKeyBytes + 1, 'k');
  const std::string text = "user_pref(\"extensions.settings\", \"" + settings + "\");\nuser_pref(\"big\", \"" +
                           tooLong + "\");\nuser_pref(\"" + longKey + "\", 1);\nuser_pref(\"last\", \"z\");\n";
  EXPECT_EQ(Read(text), (Pairs{{"extensions.settings", settings}, {"last", "z"}}));
  EXPECT_EQ(Read(text, 4096), Read(text));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
