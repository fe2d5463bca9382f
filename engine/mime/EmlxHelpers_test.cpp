/*
 * Checks the text helpers for .emlx files: the byte-count line, the property-list trailer,
 * trimming, and the clean-up and extraction of addresses. Tables of inputs and expected results
 * cover the edge cases. The hand-written address scanner is also compared with a regular
 * expression run over the same short texts, both chosen and random, and is then given long texts
 * without that comparison.
 */
#include "engine/mime/EmlxHelpers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(EmlxHelpers, ByteCountLineEndsAtAnyLineEnd) {
  struct Case {
    std::string input;
    bool result;
    std::string line;
    int next;  // the byte read after the line; EOF at the end
  };
  // The second CR in "1234\r\rX" stays in the stream, as only an LF may join a CR. The last case
  // holds a zero byte, so its strings are built with explicit lengths; the literals are split
  // because "\02" would be read as one octal escape.
  const Case cases[] = {
      {"1234\nX", true, "1234", 'X'},
      {"1234\r\nX", true, "1234", 'X'},
      {"1234\rX", true, "1234", 'X'},
      {"1234\r\rX", true, "1234", '\r'},
      {"1234", true, "1234", EOF},
      {"", false, "", EOF},
      {"\nX", true, "", 'X'},
      {std::string("1\0"
                   "2\n",
                   4),
       true,
       std::string("1\0"
                   "2",
                   3),
       EOF},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input, std::ios::binary);
    // Starts with old content, so a reader that appended without emptying the vector would fail in
    // each case.
    std::vector<char> line = {'o', 'l', 'd'};
    EXPECT_EQ(c.result, ReadEmlxByteCountLine(in, line)) << c.input;
    EXPECT_EQ(c.line, std::string(line.begin(), line.end())) << c.input;
    EXPECT_EQ(c.next, in.get()) << c.input;
  }
}

TEST(EmlxHelpers, PlistTrailerPairs) {
  struct Case {
    std::string trailer;
    std::map<std::string, std::string> pairs;
  };
  const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
  const std::string tail = "</dict>\n</plist>\n";
  // The line break between the "date" key and its value does no harm, because pugixml by default
  // drops text made only of white space, so the next sibling is the value element. A key at the
  // end without a value gets empty text, and a dict outside a plist is ignored.
  const Case cases[] = {
      {head + "<key>flags</key><integer>33</integer>\n<key>date</key>\n<integer>7</integer>\n" + tail,
       {{"flags", "33"}, {"date", "7"}}},
      {head + "<key>a</key><true/><key>b</key><array><string>x</string></array><key>last</key>" + tail,
       {{"a", ""}, {"b", ""}, {"last", ""}}},
      {head + "<key>k</key><string>1</string><key>k</key><string>2</string>" + tail, {{"k", "2"}}},
      {head + "<key>A &amp; B</key><string>x&lt;y</string>" + tail, {{"A & B", "x<y"}}},
      {"<dict><key>k</key><string>v</string></dict>", {}},
      {"", {}},
      {"not xml at all \x01\xff", {}},
      // A damaged trailer keeps what was read before the damage.
      {head + "<key>flags</key><integer>1</integer><key>b</key><str", {{"flags", "1"}, {"b", ""}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> pairs;
    ReadEmlxPlistTrailer(c.trailer, pairs);
    EXPECT_EQ(c.pairs, pairs) << c.trailer;
  }
}

TEST(EmlxHelpers, TrimRemovesSpacesAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  bold \t", "bold"}, {"\r\n x y \n", "x y"}, {"", ""}, {" \t\r\n", ""}, {"none", "none"}};
  for (const auto& [text, trimmed] : cases) {
    std::string value = text;
    // The classic locale keeps the result independent of the machine's settings.
    Trim(value, std::locale::classic());
    EXPECT_EQ(value, trimmed);
  }
}

TEST(EmlxHelpers, NormalizeFillsWhatIsEmpty) {
  struct Case {
    std::wstring name, address;
    bool extract;
    std::wstring wantName, wantAddress;
  };
  const Case cases[] = {
      {L"Ann", L"ann@example.com", false, L"Ann", L"ann@example.com"},
      {L"  Ann  ", L"", false, L"Ann", L"Ann"},
      {L"", L"  ann@example.com ", false, L"ann@example.com", L"ann@example.com"},
      {L"", L"", false, L"-", L"-"},
      {L" \t", L"\n ", false, L"-", L"-"},
      {L"Ann <ann@example.com> at work", L"", true, L"Ann <ann@example.com> at work", L"ann@example.com"},
      {L"Ann <ann@example.com> at work", L"", false, L"Ann <ann@example.com> at work",
       L"Ann <ann@example.com> at work"},
      {L"No address here", L"", true, L"No address here", L"No address here"},
      {L"", L"", true, L"-", L"-"},
  };
  for (const Case& c : cases) {
    // Works on copies, because the function changes both texts in place.
    std::wstring name = c.name, address = c.address;
    NormalizeNameAndAddress(name, address, c.extract);
    EXPECT_EQ(name, c.wantName);
    EXPECT_EQ(address, c.wantAddress);
  }
}

TEST(EmlxHelpers, ExtractFindsAddressesInOrder) {
  std::vector<std::wstring> found;
  EXPECT_TRUE(ExtractEmailAddresses(L"first.one@example.com, second+tag@mail.example.org", found));
  EXPECT_EQ(found, (std::vector<std::wstring>{L"first.one@example.com", L"second+tag@mail.example.org"}));
  // Results are appended, so the earlier matches have to go before the next text.
  found.clear();
  EXPECT_TRUE(ExtractEmailAddresses(L"nothing at all", found));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(ExtractEmailAddresses(L"", found));
  // The label after "@" is not followed by a dot, so the scanner has no complete domain and gives
  // nothing.
  EXPECT_TRUE(ExtractEmailAddresses(L"user@localhost", found));
  EXPECT_TRUE(found.empty()) << "a domain needs a dot";
}

// The expression the scanner stands for, run by a backtracking matcher: the reference on short texts.
std::vector<std::wstring> ExtractByExpression(const std::wstring& text) {
  // Static, so that the expression is compiled once and not for each of the thousands of texts.
  static const std::wregex expression(
      L"[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
      L"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?",
      std::regex_constants::ECMAScript);
  std::vector<std::wstring> found;
  // The iterator goes on from the end of the last match, as the scanner does, so matches do not
  // overlap in either.
  for (std::wsregex_iterator match(text.begin(), text.end(), expression), end; match != end; ++match) {
    found.push_back(match->str());
  }
  return found;
}

TEST(EmlxHelpers, ExtractFindsWhatTheAddressExpressionFinds) {
  const std::wstring cases[] = {L"a..b@c.d",   L".a@b.c",      L"a.@b.c",    L"a@b.c.",      L"a@b.c-",   L"a@b-.c",
                                L"a@b.c-@x.y", L"a@b@c.d",     L"a@-b.c",    L"x a@b.c.d e", L"a@b..c",   L"a@b.c..d",
                                L"@b.c",       L"a@.b.c",      L"a!#@b1.c2", L"a@b.c@d.e",   L"é@b.c",    L"aé@b.c",
                                L"a@bé.c",     L"a@b.cé",      L"a@b.c.é",   L"q.a@b.-c.d",  L"a@b.c.-d", L"a@b--c.d-e",
                                L"a@1.2",      L"a.b.c@d.e.f", L"a.b..c@d",  L"..@a.b"};
  for (const std::wstring& text : cases) {
    std::vector<std::wstring> found;
    ExtractEmailAddresses(text, found);
    EXPECT_EQ(found, ExtractByExpression(text)) << std::string(text.begin(), text.end());
  }
  // Short random texts over the characters that matter.
  const std::wstring alphabet = L"ab1.@-!x\u00e9 ";
  // A fixed seed repeats the same texts on every run, so the index printed on failure identifies
  // the text.
  std::mt19937 random(31);
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 13, which includes the empty text and keeps the backtracking matcher
    // shallow.
    std::wstring text(random() % 14, L' ');
    for (wchar_t& c : text) c = alphabet[random() % alphabet.size()];
    std::vector<std::wstring> found;
    ExtractEmailAddresses(text, found);
    ASSERT_EQ(found, ExtractByExpression(text)) << i;
  }
}

// The expression matcher recursed once per character and ran out of stack on long names.
TEST(EmlxHelpers, ExtractTakesLongTextsInOnePass) {
  std::wstring text(400000, L'a');
  text += L"@b.co";
  std::vector<std::wstring> found;
  ExtractEmailAddresses(text, found);
  // The whole text of 400005 characters is one address, so a size equal to the input shows that
  // nothing was cut off.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size(), text.size());
  // Dots and at signs that never make an address, many times over.
  std::wstring noise;
  // Each "@" follows a dot, so no local part reaches it, and the scanner has to pass all 700000
  // characters without a match.
  for (int i = 0; i < 100000; ++i) noise += L"a.b.@c-";
  found.clear();
  ExtractEmailAddresses(noise, found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
