/*
 * Checks that the answers agree with the bundle functions behind them, and that the build date and
 * data folder follow the local time zone and the environment.
 */
#include "app/RQXAppInfo.h"

#include <gtest/gtest.h>

#include <ctime>

#include "Common/CommonLib/testing/ScopedEnvironment.h"

namespace {

TEST(RQXAppInfo, AnswersFromTheBuild) {
  const RQXAppInfo info;
  EXPECT_EQ(info.GetAppName(), "Mail Converter");
  EXPECT_EQ(info.GetAppName(), GetBundleDisplayName());
  EXPECT_EQ(info.GetVersion(), GetBundleShortVersion());
  EXPECT_EQ(info.GetBuildNumber(), GetBundleBuildNumber());
  EXPECT_FALSE(info.GetWebSite().empty());
  EXPECT_EQ(info.GetAlternateWebSite(), info.GetWebSite());
  EXPECT_EQ(info.GetSupportAddress(), GetBundleSupportAddress());
  // A bundle value built by hand shows that a configured address is passed on unchanged.
  EXPECT_EQ(GetBundleSupportAddress(BundleInfo{"n", "", "", "", "help@example.org"}), "help@example.org");
}

TEST(RQXAppInfo, BuildDateIsLocalMidnightOfTheBuildDay) {
  std::tm day{};
  // tm_year counts from 1900 and tm_mon from 0, so month 8 is September.
  day.tm_year = 2022 - 1900;
  day.tm_mon = 8;
  day.tm_mday = 12;
  // -1 lets mktime find out whether daylight saving time applies on that day.
  day.tm_isdst = -1;
  const RQXAppInfo info;
  EXPECT_EQ(info.GetBuildDate(), std::mktime(&day));
  EXPECT_EQ(info.GetBuildDate(), RQXAppInfo().GetBuildDate());
}

TEST(RQXAppInfo, DataFolderIsBelowTheUsersDataFolder) {
  const RQXAppInfo info;
  {
    ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(info.GetAppDataFolder(), "/srv/data/RQX/Mail Converter");
  }
  {
    // A trailing slash must not lead to a doubled separator.
    ScopedEnvironment data("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(info.GetAppDataFolder(), "/srv/data/RQX/Mail Converter");
  }
  {
    ScopedEnvironment home("HOME", "/home/ann");
    // Without XDG_DATA_HOME the folder falls back to .local/share below HOME.
    ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(info.GetAppDataFolder(), "/home/ann/.local/share/RQX/Mail Converter");
  }
}

}  // namespace
