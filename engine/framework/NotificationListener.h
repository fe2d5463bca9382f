// What a watcher of the file system reports: a path created, modified, removed or renamed. Paths
// are UTF-8 as the system delivers them, built from the watched path as it was given.
#pragma once

#include <string>

class NotificationListener {
 public:
  virtual ~NotificationListener() {}
  virtual void OnFileCreated(const std::string& path) = 0;
  virtual void OnFileModified(const std::string& path) = 0;
  virtual void OnFileRemoved(const std::string& path) = 0;
  // Either path may be empty when only one end of the rename is known.
  virtual void OnFileRenamed(const std::string& oldPath, const std::string& newPath) = 0;
};
