// Test support: folder trees nested deeper than one system call takes (PATH_MAX), made and removed
// relative to open folders, as no path-based call can reach their depths.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/PathAccess.h"

namespace deep_folders {

// Makes `levels` folders named `name`, each inside the one before, below the folder `base`, and
// calls `fill` with each new folder's descriptor and level (1 for the first); answers the path of
// the deepest folder.
template <class Fill>
std::string MakeChain(const std::string& base, int levels, const std::string& name, Fill fill) {
  int folder = ZTFileSystem::OpenPath(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throw std::runtime_error("cannot open " + base);
  std::string path = base;
  for (int level = 1; level <= levels; ++level) {
    if (::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdirat failed");
    const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    if (next < 0) throw std::runtime_error("openat failed");
    folder = next;
    path += "/" + name;
    fill(folder, level);
  }
  ::close(folder);
  return path;
}

inline std::string MakeChain(const std::string& base, int levels, const std::string& name) {
  return MakeChain(base, levels, name, [](int, int) {});
}

// Writes `bytes` as the file `name` of the open folder `folder`.
inline void WriteFileAt(int folder, const std::string& name, const std::string& bytes) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + name);
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!whole) throw std::runtime_error("cannot write " + name);
}

// Removes the tree at `path` whatever its depth; what cannot be removed stays.
inline void RemoveTree(const std::string& path) {
  struct Level {
    std::unique_ptr<ZTFileSystem::FolderListing> listing;
    std::string name;
  };
  std::vector<Level> levels;
  levels.push_back({std::make_unique<ZTFileSystem::FolderListing>(path), std::string()});
  while (!levels.empty()) {
    ZTFileSystem::FolderListing& top = *levels.back().listing;
    ZTFileSystem::FolderListing::Entry entry;
    if (top.Next(entry)) {
      struct stat status;
      if (top.StatusOf(entry.name, status, false) == 0 && S_ISDIR(status.st_mode)) {
        ::fchmodat(top.Descriptor(), entry.name.c_str(), 0700, 0);
        levels.push_back(
            {std::make_unique<ZTFileSystem::FolderListing>(top.Descriptor(), entry.name, false), entry.name});
      } else {
        ::unlinkat(top.Descriptor(), entry.name.c_str(), 0);
      }
      continue;
    }
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    if (!levels.empty()) ::unlinkat(levels.back().listing->Descriptor(), name.c_str(), AT_REMOVEDIR);
  }
  ::rmdir(path.c_str());
}

}  // namespace deep_folders
