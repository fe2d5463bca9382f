// The application's facts for the engine: name, version and build number as the build records
// them, the data folder, the build date, and the maker's web and support addresses. Every answer
// is computed on each call; the object keeps no state, so any thread may ask.
#pragma once

#include "Common/CommonLib/AppInfo.h"

class RQXAppInfo : public IAppInfo {
 public:
  // The display name, or the name when that is empty.
  std::string GetAppName() const override;
  // The maker's web host.
  std::string GetWebSite() const override;
  std::string GetAlternateWebSite() const override;
  std::string GetVersion() const override;
  // The last "."-separated piece of the build version as an integer; 0 when it is none.
  int64_t GetBuildNumber() const override;
  // The user's data folder, then "RQX", then the application's name. Not created here.
  std::string GetAppDataFolder() const override;
  // Midnight at the start of 12 September 2022 in the process's time zone.
  int64_t GetBuildDate() const override;
  // The support address the build was configured with (MAILCONV_SUPPORT_ADDRESS); empty by
  // default, and then no text of the application names one.
  std::string GetSupportAddress() const override;
};
