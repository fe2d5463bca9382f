// Watching one path for changes. A handle watches for as long as it lives and reports to its
// listener on the watch thread ("FSWatcherLoop").
//
// A folder is watched with everything beneath it: sub-folders that exist when the watch begins
// and those that appear later (their contents at that moment are reported as created). Within
// the tree a file or folder that is created reports OnFileCreated, one that is written to
// OnFileModified, one that is deleted OnFileRemoved, a rename within the tree OnFileRenamed (old,
// new), a move out of the tree OnFileRemoved and a move into it OnFileCreated. Events that
// arrive together (within 0.1 seconds) are merged per path as long as their order allows: a path
// created and written reports only the creation, a path written several times one modification;
// a merged removal is reported after the creation or modification it follows.
//
// A file (or any path that is not a folder) is watched by itself: a write or a change of its
// attributes or links reports OnFileModified; a rename OnFileRenamed with an empty old path when
// something stands at the path afterwards and an empty new path otherwise; its deletion
// OnFileRemoved, or OnFileModified when a new file already stands at the path. A deleted or
// replaced file is not followed further.
//
// Failures are written to the diagnostic channel and leave the watch doing nothing: a missing
// path ("Unable to watch dir"), and the system's limit of watches (a line that names it; the
// folders beyond the limit are not watched).
//
// Threads and locks: one process-wide watch thread serves every handle; it starts with the first
// watch and ends within half a second after the last one goes. One mutex guards the watch tables;
// listeners are called without it, from the watch thread only. A listener may be called once more
// while its handle is being destroyed.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "engine/framework/NotificationListener.h"

class FSWatcher {
 public:
  // Starts watching `path`. Throws std::filesystem::filesystem_error when the path's status cannot
  // be read for a reason other than its absence.
  FSWatcher(const std::string& path, boost::shared_ptr<NotificationListener> listener);
  // Stops the watch.
  ~FSWatcher();
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  boost::shared_ptr<NotificationListener> listener_;
  uint64_t id_;  // 0 when the watch could not be set up
};

// The call that adds a kernel watch, inotify_add_watch unless a test replaces it (to stand for
// the system's limit). Returns the function it replaces.
using FSWatcherAddWatchFunction = int (*)(int fd, const char* path, uint32_t mask);
FSWatcherAddWatchFunction SetFSWatcherAddWatchFunction(FSWatcherAddWatchFunction function);
