#include "engine/mime/EmlxHelpers.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(EmlxHelpers, TrimRemovesSpacesAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  bold \t", "bold"}, {"\r\n x y \n", "x y"}, {"", ""}, {" \t\r\n", ""}, {"none", "none"}};
  for (const auto& [text, trimmed] : cases) {
    std::string value = text;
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
  found.clear();
  EXPECT_TRUE(ExtractEmailAddresses(L"nothing at all", found));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(ExtractEmailAddresses(L"", found));
  EXPECT_TRUE(ExtractEmailAddresses(L"user@localhost", found));
  EXPECT_TRUE(found.empty()) << "a domain needs a dot";
}

// The expression the scanner stands for, run by a backtracking matcher: the reference on short texts.
std::vector<std::wstring> ExtractByExpression(const std::wstring& text) {
  static const std::wregex expression(
      L"[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
      L"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?",
      std::regex_constants::ECMAScript);
  std::vector<std::wstring> found;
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
  std::mt19937 random(31);
  for (int i = 0; i < 3000; ++i) {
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
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size(), text.size());
  // Dots and at signs that never make an address, many times over.
  std::wstring noise;
  for (int i = 0; i < 100000; ++i) noise += L"a.b.@c-";
  found.clear();
  ExtractEmailAddresses(noise, found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
