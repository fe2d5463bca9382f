/*
 * Creates folders on the local disk, on an FTP site or on a cloud drive, choosing the branch by
 * the scheme number in the path's traits. Local paths go to mkdir helpers that hand back errno
 * through an out parameter; remote paths go to the site or drive held by the traits object. The
 * outcome is a bool, and a failed mkdir, a drive exception or an unknown scheme also leaves a
 * diagnostic line.
 */
#include "Common/CommonLib/ZTPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/FTPSite.h"

namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;

enum class MakeResult { kCreated, kExisted, kFailed };

// One mkdir; an existing directory is not a failure. `error` receives errno on failure.
MakeResult MakeFolder(const std::filesystem::path& path, int& error) {
  if (mkdir(path.c_str(), kPrivateFolderMode) == 0) return MakeResult::kCreated;
  // Saved at once, because the stat call below may overwrite errno.
  error = errno;
  struct stat status {};
  // A regular file at the path gives EEXIST too, so stat decides. It follows links, so a link to a
  // directory counts as existing.
  if (error == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return MakeResult::kExisted;
  return MakeResult::kFailed;
}

// Creates `path` unless it is a directory already, first creating missing parents.
bool MakeFolderTree(const std::filesystem::path& path, int& error) {
  MakeResult result = MakeFolder(path, error);
  // The leaf is tried first, and parents are looked at only on ENOENT. With neither folder of
  // "a/b" there, mkdir fails on "a/b", makes "a", then makes "a/b" on the second try.
  if (result == MakeResult::kFailed && error == ENOENT) {
    const std::filesystem::path parent = path.parent_path();
    // The recursion ends where no parent is left to try: an empty parent, or a root, which is its
    // own parent.
    if (parent.empty() || parent == path || !MakeFolderTree(parent, error)) return false;
    result = MakeFolder(path, error);
  }
  // kExisted counts as success. For "a/b/" the parent step already makes "a/b", and the second
  // mkdir finds it there.
  return result != MakeResult::kFailed;
}

std::string ErrorText(int error, const std::string& path) {
  return std::generic_category().message(error) + ": \"" + path + "\"";
}

// The parent and the last component of a cloud path, ignoring trailing separators.
std::pair<std::string, std::string> SplitLast(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a/new/" arrives here as "/a/new" and gives {"/a", "new"}; untrimmed, its last component
  // would be empty. A lone "/" is kept and gives an empty name.
  const std::filesystem::path split(path);
  return {split.parent_path().generic_string(), split.filename().generic_string()};
}

// Asks the traits' FTP site to create the folder: false without a site.
bool AskSite(const ZTFileSystem::ZTPathTraits& traits, const std::string& path, bool recursive) {
  // The scheme number does not prove the class, since a plain ZTPathTraits can carry kSchemeFTP.
  // The cast is then null and the answer false.
  const auto* ftp = dynamic_cast<const ZTFileSystem::ZTPathTraitsFTP*>(&traits);
  return ftp != nullptr && ftp->Site() && ftp->Site()->CreateFolder(path, recursive);
}

// Runs `ask` on the traits' cloud drive: false without a drive, and false with a diagnostic line
// when the drive throws.
bool AskDrive(const ZTFileSystem::ZTPathTraits& traits, const std::function<bool(CloudDrive&)>& ask) {
  const auto* cloud = dynamic_cast<const ZTFileSystem::ZTPathTraitsCloud*>(&traits);
  if (cloud == nullptr || !cloud->Drive()) return false;
  try {
    return ask(*cloud->Drive());
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileSystem : CreateFolder - %s\n", e.what());
    return false;
  }
}

}  // namespace

ZTPath::ZTPath(boost::shared_ptr<ZTFileSystem::ZTPathTraits> traits, const std::string& path)
    : traits_(std::move(traits)) {
  if (!traits_) return;
  // Tests the member, as the parameter has been moved from. Empty text under a remote scheme
  // becomes "/".
  if (traits_->Scheme() == ZTFileSystem::kSchemeFile || (!path.empty() && path.front() == '/')) {
    path_ = path;
  } else {
    path_ = "/" + path;
  }
}

namespace ZTFileSystem {

bool CreateFolder(const ZTPath& path) {
  const auto& traits = path.Traits();
  if (!traits) return false;
  switch (traits->Scheme()) {
    case kSchemeFile: {
      if (path.Path().empty()) return false;
      int error = 0;
      const MakeResult result = MakeFolder(path.Path(), error);
      if (result == MakeResult::kFailed)
        ZT_DIAGNOSTIC_ERROR("%s ERROR: Unable to create directory - %s\n", ErrorText(error, path.Path()).c_str());
      return result == MakeResult::kCreated;
    }
    case kSchemeFTP:
      return AskSite(*traits, path.Path(), false);
    case kSchemeCloud:
      return AskDrive(*traits, [&](CloudDrive& drive) {
        const auto [parentPath, name] = SplitLast(path.Path());
        const boost::shared_ptr<CloudDriveEntity> parent = drive.FindEntity(parentPath);
        // The cast is null both when nothing was found and when the item is no folder; the drive
        // is then not asked to create anything.
        return boost::dynamic_pointer_cast<CloudDriveFolder>(parent) && drive.CreateFolder(parent, name);
      });
    default:
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileSystem : CreateFolder - Unsupported scheme for operation\n");
      return false;
  }
}

bool CreateFolderTree(const ZTPath& path) {
  const auto& traits = path.Traits();
  if (!traits) return false;
  switch (traits->Scheme()) {
    case kSchemeFile: {
      if (path.Path().empty()) return false;
      int error = 0;
      // On failure `error` comes from the last mkdir that failed, perhaps on a parent, while the
      // message names the whole requested path.
      if (MakeFolderTree(path.Path(), error)) return true;
      ZT_DIAGNOSTIC_ERROR("%s ERROR: Unable to create directories - %s\n", ErrorText(error, path.Path()).c_str());
      return false;
    }
    case kSchemeFTP:
      return AskSite(*traits, path.Path(), true);
    case kSchemeCloud:
      return AskDrive(*traits, [&](CloudDrive& drive) { return drive.CreateFolderTree(path.Path()); });
    default:
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileSystem : CreateFolderTree - Unsupported scheme for operation\n");
      return false;
  }
}

}  // namespace ZTFileSystem
