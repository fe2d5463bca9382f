/*
 * Pins the rules of the case-blind comparisons: paths are matched by whole elements, other texts
 * by length and characters.
 */
#include "engine/thunderbird/TBTextCompare.h"

#include <gtest/gtest.h>

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(TBTextCompare, PathLeadsWithNoCaseComparesWholeElements) {
  struct Case {
    const char* path;
    const char* prefix;
    bool leads;
  };
  // "Local Folders2" must fail although its characters begin with the prefix, which a plain text
  // comparison would accept. Separators carry no weight: doubled, trailing or missing leading ones
  // change nothing, so "p/Mail/x" is led by "/p/Mail".
  const Case cases[] = {
      {"/p/Mail/Local Folders/Inbox.msf", "/p/Mail/Local Folders", true},
      {"/P/MAIL/local folders/Inbox.msf", "/p/Mail/Local Folders", true},
      {"//p//Mail/Local Folders/", "/p/Mail/Local Folders/", true},
      {"/p/Mail/Local Folders", "/p/Mail/Local Folders", true},
      {"/p/Mail/Local Folders2/Inbox.msf", "/p/Mail/Local Folders", false},
      {"/p/Mail", "/p/Mail/Local Folders", false},
      {"/p/Mail/Local Folders", "", false},
      {"/p/Mail/Local Folders", "///", false},
      {"/p/Mäil/x.msf", "/p/Mäil", true},
      {"/p/Mäil/x.msf", "/p/Mail", false},
      {"p/Mail/x", "/p/Mail", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathLeadsWithNoCase(c.path, c.prefix), c.leads) << c.path << " / " << c.prefix;
}

TEST(TBTextCompare, EqualityIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(EqualsNoCase(std::string_view("Mail.SBD"), std::string_view("mail.sbd")));
  EXPECT_FALSE(EqualsNoCase(std::string_view("mail.sbd"), std::string_view("mail.sbe")));
  // A trailing blank counts, since texts of different length are never equal.
  EXPECT_FALSE(EqualsNoCase(std::string_view("mail"), std::string_view("mail ")));
  EXPECT_TRUE(EqualsNoCase(std::wstring_view(L"Inbox"), std::wstring_view(L"INBOX")));
  EXPECT_TRUE(StartsWithNoCase(std::wstring_view(L"Inbox.msf"), std::wstring_view(L"INBOX")));
  EXPECT_TRUE(EndsWithNoCase(std::wstring_view(L"Inbox.MSF"), std::wstring_view(L".msf")));
  // The suffix is longer than the text, so the answer must come before any piece is cut.
  EXPECT_FALSE(EndsWithNoCase(std::wstring_view(L"msf"), std::wstring_view(L".msf")));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
