// Facts about the application the engine runs in, reached through one process-wide holder that
// the application fills at start-up, and the functions its implementation is built on: the
// build's name, version and build number, and the user's standard folders.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class IAppInfo {
 public:
  virtual ~IAppInfo() = default;
  virtual std::string GetAppName() const = 0;
  // The maker's web address.
  virtual std::string GetWebSite() const = 0;
  virtual std::string GetAlternateWebSite() const = 0;
  virtual std::string GetVersion() const = 0;
  virtual int64_t GetBuildNumber() const = 0;
  // The folder where the application keeps its own data.
  virtual std::string GetAppDataFolder() const = 0;
  // Seconds since 1970.
  virtual int64_t GetBuildDate() const = 0;
  // The maker's support e-mail address; empty when there is none, and then no text names one.
  virtual std::string GetSupportAddress() const = 0;
};

// The process-wide holder, empty until the application installs its implementation. It is
// written once, before any thread that reads it exists, and only copied afterwards.
boost::shared_ptr<IAppInfo>& AppInfoHolder();
boost::shared_ptr<IAppInfo> GetAppInfo(const boost::shared_ptr<IAppInfo>& holder);
void SetAppInfo(boost::shared_ptr<IAppInfo>& holder, boost::shared_ptr<IAppInfo> info);

// The application's description as the build records it. An empty field is an absent one.
struct BundleInfo {
  std::string name;
  std::string displayName;
  std::string shortVersion;
  // The build number, possibly as the last of several "."-separated pieces.
  std::string version;
  // The maker's support e-mail address; empty when the build names none.
  std::string supportAddress;
};

// The description configured by the build.
const BundleInfo& MainBundleInfo();

// The display name; the name when that is empty.
std::string GetBundleDisplayName(const BundleInfo& bundle = MainBundleInfo());
std::string GetBundleShortVersion(const BundleInfo& bundle = MainBundleInfo());
// The last "."-separated piece of the version read as strtoll reads it ("1.2.345" gives 345; no
// digits give 0).
int64_t GetBundleBuildNumber(const BundleInfo& bundle = MainBundleInfo());
std::string GetBundleSupportAddress(const BundleInfo& bundle = MainBundleInfo());

inline constexpr uint32_t kStandardFolderLibrary = 0;
inline constexpr uint32_t kStandardFolderApplicationSupport = 1;
inline constexpr uint32_t kStandardFolderDocuments = 2;

// The user's folders, looked up at every call by the XDG base-directory rules: kinds 0 and 1 give
// the data folder ($XDG_DATA_HOME, or ~/.local/share), any other kind the documents folder
// ($XDG_DOCUMENTS_DIR, or ~/Documents). A variable that does not hold an absolute path is
// ignored. Empty when no home folder is known.
std::string GetStandardFolder(uint32_t kind);
std::string GetLibraryFolder();
