/*
 * Answers from the build's bundle values, except for the web host and build date, which are fixed
 * here, and the data folder, which is put together below the library folder.
 */
#include "app/RQXAppInfo.h"

#include <filesystem>

#include "Common/CommonLib/DateUtilities.h"

namespace {

constexpr char kWebSite[] = "mailconverter.example.org";

}  // namespace

std::string RQXAppInfo::GetAppName() const { return GetBundleDisplayName(); }

std::string RQXAppInfo::GetWebSite() const { return kWebSite; }

std::string RQXAppInfo::GetAlternateWebSite() const { return GetWebSite(); }

std::string RQXAppInfo::GetVersion() const { return GetBundleShortVersion(); }

int64_t RQXAppInfo::GetBuildNumber() const { return GetBundleBuildNumber(); }

std::string RQXAppInfo::GetAppDataFolder() const {
  std::filesystem::path folder(GetLibraryFolder());
  folder /= "RQX";
  folder /= GetAppName();
  return folder.string();
}

// The fixed text gives local midnight; a date that did not parse would give 0.
int64_t RQXAppInfo::GetBuildDate() const { return ParseDate("Sep 12 2022", "MMM dd yyyy", nullptr).value_or(0); }

std::string RQXAppInfo::GetSupportAddress() const { return GetBundleSupportAddress(); }
