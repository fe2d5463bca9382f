// A path value: UTF-8 text with "/" separators plus a traits object that says which kind of
// storage the text refers to, and the folder-creation functions that dispatch on that kind.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace ZTFileSystem {

inline constexpr uint32_t kSchemeFile = 0;
inline constexpr uint32_t kSchemeFTP = 1;
inline constexpr uint32_t kSchemeCloud = 2;

class ZTPathTraits {
 public:
  explicit ZTPathTraits(uint32_t scheme) : scheme_(scheme) {}
  virtual ~ZTPathTraits() = default;
  ZTPathTraits(const ZTPathTraits&) = delete;
  ZTPathTraits& operator=(const ZTPathTraits&) = delete;

  // True for paths on the local file system.
  virtual bool IsLocal() const { return false; }

  uint32_t Scheme() const { return scheme_; }

 private:
  uint32_t scheme_;
};

class ZTPathTraitsFile : public ZTPathTraits {
 public:
  ZTPathTraitsFile() : ZTPathTraits(kSchemeFile) {}
  bool IsLocal() const override { return true; }
};

}  // namespace ZTFileSystem

class FTPSite;

namespace ZTFileSystem {

class ZTPathTraitsFTP : public ZTPathTraits {
 public:
  explicit ZTPathTraitsFTP(boost::shared_ptr<FTPSite> site) : ZTPathTraits(kSchemeFTP), site_(std::move(site)) {}
  const boost::shared_ptr<FTPSite>& Site() const { return site_; }

 private:
  boost::shared_ptr<FTPSite> site_;
};

}  // namespace ZTFileSystem

// An item of a cloud drive; folders are told from other items by their class.
class CloudDriveEntity {
 public:
  virtual ~CloudDriveEntity() = default;
};

class CloudDriveFolder : public CloudDriveEntity {};

// What the folder functions need of a cloud drive. Every operation may throw std::exception.
class CloudDrive {
 public:
  virtual ~CloudDrive() = default;
  // The new folder `name` inside `parent`; empty on failure.
  virtual boost::shared_ptr<CloudDriveEntity> CreateFolder(const boost::shared_ptr<CloudDriveEntity>& parent,
                                                           const std::string& name) = 0;
  // Creates the folder at `path` with every missing parent.
  virtual bool CreateFolderTree(const std::string& path) = 0;
  // The item at `path`; empty when there is none.
  virtual boost::shared_ptr<CloudDriveEntity> FindEntity(const std::string& path) = 0;
};

namespace ZTFileSystem {

class ZTPathTraitsCloud : public ZTPathTraits {
 public:
  explicit ZTPathTraitsCloud(boost::shared_ptr<CloudDrive> drive)
      : ZTPathTraits(kSchemeCloud), drive_(std::move(drive)) {}
  const boost::shared_ptr<CloudDrive>& Drive() const { return drive_; }

 private:
  boost::shared_ptr<CloudDrive> drive_;
};

}  // namespace ZTFileSystem

class ZTPath {
 public:
  // With empty traits the path stays empty whatever text is given. A local path is kept as
  // given, relative or absolute; any other scheme's path is made absolute by a leading "/".
  ZTPath(boost::shared_ptr<ZTFileSystem::ZTPathTraits> traits, const std::string& path);

  const boost::shared_ptr<ZTFileSystem::ZTPathTraits>& Traits() const { return traits_; }
  const std::string& Path() const { return path_; }

 private:
  boost::shared_ptr<ZTFileSystem::ZTPathTraits> traits_;
  std::string path_;
};

namespace ZTFileSystem {

// Every folder these functions create on the local disk is private to the user: it is made with
// mode 0700, narrowed further by the process's umask. Folders that already exist are left as they
// are. Failures are written to the diagnostic channel; nothing throws. A path of an FTP site is
// created by the site (FTPSite::CreateFolder), with its parents for a tree; without a site, false.

// Creates one folder whose parent exists. True only when this call created it: an existing
// folder, empty traits, an empty path and every failure give false.
bool CreateFolder(const ZTPath& path);

// Creates the folder and every missing parent. True when the folder exists afterwards.
bool CreateFolderTree(const ZTPath& path);

}  // namespace ZTFileSystem
