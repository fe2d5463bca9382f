/*
 * Checks the holder, the build's description, the parsing of the build number and the choice of
 * standard folders. The bundle tests pass hand-made descriptions to the getters, except one that
 * reads what the build configured. The folder test works through the process environment, and the
 * holder test through the process-wide pointer, so both touch state that other tests in the same
 * process can see.
 */
#include "Common/CommonLib/AppInfo.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <regex>

#include "Common/CommonLib/testing/ScopedEnvironment.h"

namespace {

// The application's implementation lives in the application; this one answers fixed values.
class FixedAppInfo : public IAppInfo {
 public:
  std::string GetAppName() const override { return "Test App"; }
  std::string GetWebSite() const override { return "https://example.org/"; }
  std::string GetAlternateWebSite() const override { return GetWebSite(); }
  std::string GetVersion() const override { return "9.8"; }
  int64_t GetBuildNumber() const override { return 42; }
  std::string GetAppDataFolder() const override { return "/data/Test App"; }
  int64_t GetBuildDate() const override { return 0; }
  std::string GetSupportAddress() const override { return "support@example.org"; }
};

TEST(AppInfo, HolderIsEmptyUntilSet) {
  boost::shared_ptr<IAppInfo> holder;
  EXPECT_FALSE(GetAppInfo(holder));
  const auto info = boost::make_shared<FixedAppInfo>();
  SetAppInfo(holder, info);
  EXPECT_EQ(GetAppInfo(holder), info);
  EXPECT_EQ(GetAppInfo(holder)->GetSupportAddress(), "support@example.org");

  EXPECT_EQ(&AppInfoHolder(), &AppInfoHolder());
  // Holds only if nothing run earlier in this process left an implementation installed.
  EXPECT_FALSE(GetAppInfo(AppInfoHolder()));
  SetAppInfo(AppInfoHolder(), info);
  EXPECT_EQ(GetAppInfo(AppInfoHolder()), info);
  // Empties the shared holder again, so the check above also holds when the test is repeated in
  // one process. The EXPECT checks don't end the test, so a failed one still lets this run.
  SetAppInfo(AppInfoHolder(), nullptr);
}

TEST(AppInfo, BuildDescribesTheApplication) {
  EXPECT_EQ(MainBundleInfo().name, "MailConverter");
  EXPECT_EQ(GetBundleDisplayName(), "Mail Converter");
  // regex_match must cover the whole string, so a version such as "1.2" or "1.2.3-beta" fails.
  EXPECT_TRUE(std::regex_match(GetBundleShortVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << GetBundleShortVersion();
  EXPECT_GE(GetBundleBuildNumber(), 0);
}

TEST(AppInfo, DisplayNameFallsBackToTheName) {
  EXPECT_EQ(GetBundleDisplayName({"Name", "Shown", "", "", ""}), "Shown");
  EXPECT_EQ(GetBundleDisplayName({"Name", "", "", "", ""}), "Name");
  EXPECT_EQ(GetBundleDisplayName({"", "", "", "", ""}), "");
}

TEST(AppInfo, BuildNumberIsTheLastVersionPiece) {
  struct Case {
    const char* version;
    int64_t number;
  };
  // strtoll skips leading blanks, takes a sign and stops at the first other character: " 12" gives
  // 12, "-3" gives -3 and "9z" gives 9.
  const Case cases[] = {{"7", 7},      {"2.0.x", 0}, {"", 0},     {"1.2.345", 345}, {"345", 345},
                        {"1. 12", 12}, {"1.-3", -3}, {"1.2.", 0}, {"1.9z", 9}};
  for (const Case& c : cases) EXPECT_EQ(GetBundleBuildNumber({"", "", "", c.version, ""}), c.number) << c.version;
}

TEST(AppInfo, StandardFoldersFollowTheXdgRules) {
  // With an absolute HOME the password database is never asked, so the results don't depend on the
  // account running the test.
  ScopedEnvironment home("HOME", "/home/ann");
  {
    ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    ScopedEnvironment documents("XDG_DOCUMENTS_DIR", nullptr);
    EXPECT_EQ(GetLibraryFolder(), "/home/ann/.local/share");
    EXPECT_EQ(GetStandardFolder(1), "/home/ann/.local/share");
    EXPECT_EQ(GetStandardFolder(2), "/home/ann/Documents");
    // An unknown kind is no error: whatever is neither 0 nor 1 gets the documents folder.
    EXPECT_EQ(GetStandardFolder(99), "/home/ann/Documents");
  }
  {
    ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
    ScopedEnvironment documents("XDG_DOCUMENTS_DIR", "/srv/docs");
    EXPECT_EQ(GetStandardFolder(0), "/srv/data");
    EXPECT_EQ(GetStandardFolder(1), "/srv/data");
    EXPECT_EQ(GetStandardFolder(2), "/srv/docs");
  }
  {
    ScopedEnvironment data("XDG_DATA_HOME", "relative/data");
    // An empty value fails the test for a leading "/" just as a relative one does, so the folder
    // again comes from HOME.
    ScopedEnvironment documents("XDG_DOCUMENTS_DIR", "");
    EXPECT_EQ(GetStandardFolder(0), "/home/ann/.local/share") << "a relative value is ignored";
    EXPECT_EQ(GetStandardFolder(2), "/home/ann/Documents");
  }
}

}  // namespace
