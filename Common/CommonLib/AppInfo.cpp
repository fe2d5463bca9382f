/*
 * Looks up the user's data and documents folders, reads names and numbers from the build's
 * description, and keeps the one pointer to the application's implementation. A folder query tries
 * its XDG variable, then HOME, then the password database, and gives an empty string when none
 * holds an absolute path. The bundle getters work only on the description passed to them.
 */
#include "Common/CommonLib/AppInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "Common/CommonLib/AppBuildInfo.h"

namespace {

// The value of an environment variable when it holds an absolute path.
std::string AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value gives an empty string, which the callers take as absent.
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string HomeFolder() {
  std::string home = AbsoluteFromEnvironment("HOME");
  if (!home.empty()) return home;
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest. The entry's strings point into this buffer,
  // so pw_dir is copied out before it goes.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    home = found->pw_dir;
  return home;
}

}  // namespace

boost::shared_ptr<IAppInfo>& AppInfoHolder() {
  static boost::shared_ptr<IAppInfo> holder;
  return holder;
}

boost::shared_ptr<IAppInfo> GetAppInfo(const boost::shared_ptr<IAppInfo>& holder) { return holder; }

void SetAppInfo(boost::shared_ptr<IAppInfo>& holder, boost::shared_ptr<IAppInfo> info) { holder = std::move(info); }

const BundleInfo& MainBundleInfo() {
  // Filled by position, so the order must match the fields of BundleInfo.
  static const BundleInfo bundle{kAppBuildName, kAppBuildDisplayName, kAppBuildVersion, kAppBuildNumber,
                                 kAppBuildSupportAddress};
  return bundle;
}

std::string GetBundleDisplayName(const BundleInfo& bundle) {
  return bundle.displayName.empty() ? bundle.name : bundle.displayName;
}

std::string GetBundleShortVersion(const BundleInfo& bundle) { return bundle.shortVersion; }

int64_t GetBundleBuildNumber(const BundleInfo& bundle) {
  const size_t lastDot = bundle.version.rfind('.');
  // Without a dot the whole version is the piece; "1.2." leaves an empty one, read as 0.
  const std::string last = lastDot == std::string::npos ? bundle.version : bundle.version.substr(lastDot + 1);
  return std::strtoll(last.c_str(), nullptr, 10);
}

std::string GetBundleSupportAddress(const BundleInfo& bundle) { return bundle.supportAddress; }

std::string GetStandardFolder(uint32_t kind) {
  const bool data = kind == kStandardFolderLibrary || kind == kStandardFolderApplicationSupport;
  std::string folder = AbsoluteFromEnvironment(data ? "XDG_DATA_HOME" : "XDG_DOCUMENTS_DIR");
  if (!folder.empty()) return folder;
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + (data ? "/.local/share" : "/Documents");
}

std::string GetLibraryFolder() { return GetStandardFolder(kStandardFolderLibrary); }
