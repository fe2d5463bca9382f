#include "engine/mime/EmlxHelpers.h"

#include <gtest/gtest.h>

#include <map>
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
