#include "engine/mime/EmlxHelpers.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
