#include "engine/framework/FSWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/weak_ptr.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ThreadRunLoop.h"

namespace {

constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// How long the thread waits for events before it looks whether any watch is left.
constexpr int kIdleMilliseconds = 500;
// Events that arrive within this time of the first one are handled, and merged, together.
constexpr int kLatencyMilliseconds = 100;
// The most the thread waits for the second half of a rename that ends a batch.
constexpr int kRenamePartnerMilliseconds = 10;

std::atomic<FSWatcherAddWatchFunction> addWatchFunction{&inotify_add_watch};

bool PathExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

bool HasPrefixFolder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

struct RawEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

// The changes of one folder watch in one batch, in the order they are reported. Changes of a path
// merge into its last entry unless a rename of the path or its removal came in between.
class ChangeList {
 public:
  enum Flag { kCreated, kModified, kRemoved };

  void Add(const std::string& path, Flag flag) {
    const auto open = open_.find(path);
    Change* change;
    if (open != open_.end() && !changes_[open->second].removed) {
      change = &changes_[open->second];
    } else {
      open_[path] = changes_.size();
      change = &changes_.emplace_back();
      change->path = path;
    }
    (flag == kCreated ? change->created : flag == kModified ? change->modified : change->removed) = true;
  }

  void Rename(const std::string& from, const std::string& to) {
    open_.erase(from);
    open_.erase(to);
    changes_.push_back(Change{from, to, true});
  }

  // Appends one call per change: a rename, or a creation (else a modification) followed by a removal.
  void Deliver(const boost::shared_ptr<NotificationListener>& listener,
               std::vector<std::function<void()>>& calls) const {
    for (const Change& c : changes_) {
      if (c.rename) {
        calls.push_back([listener, c] { listener->OnFileRenamed(c.path, c.newPath); });
        continue;
      }
      if (c.created) {
        calls.push_back([listener, c] { listener->OnFileCreated(c.path); });
      } else if (c.modified) {
        calls.push_back([listener, c] { listener->OnFileModified(c.path); });
      }
      if (c.removed) calls.push_back([listener, c] { listener->OnFileRemoved(c.path); });
    }
  }

  void Clear() {
    changes_.clear();
    open_.clear();
  }

 private:
  struct Change {
    std::string path;
    std::string newPath;
    bool rename = false;
    bool created = false;
    bool modified = false;
    bool removed = false;
  };
  std::vector<Change> changes_;
  std::unordered_map<std::string, size_t> open_;
};

struct WatchRecord {
  uint64_t id;
  std::string path;
  boost::weak_ptr<NotificationListener> listener;
  bool folder;
  // Kernel watch → the path it stands for: a folder watch's folder and each sub-folder, or a
  // file watch's file.
  std::map<int, std::string> watched;
  // Gathered during one batch.
  ChangeList changes;
  uint32_t fileEvents = 0;
};

class FSWatcherInternal {
 public:
  // Never destroyed: the detached watch thread may outlive every static object.
  static FSWatcherInternal& Instance() {
    static FSWatcherInternal* const instance = new FSWatcherInternal;
    return *instance;
  }

  // The record's id, or 0 when the path cannot be watched.
  uint64_t AddWatch(const std::string& path, const boost::shared_ptr<NotificationListener>& listener);
  void RemoveWatch(uint64_t id);

 private:
  enum class WatchResult { kAdded, kFailed, kLimit };

  void EventLoopThread(int fd);
  // Reads the events that arrive within the latency after the first; false on a read failure.
  bool ReadBatch(int fd, std::vector<RawEvent>& events);
  // REQUIRES: mutex_ held. Updates the tables and answers the listener calls the batch makes.
  std::vector<std::function<void()>> Process(const std::vector<RawEvent>& events);
  void ProcessFolderEvent(WatchRecord& record, const std::string& folder, const std::vector<RawEvent>& events,
                          size_t index, const std::unordered_map<uint32_t, size_t>& movedTo,
                          std::set<std::pair<uint32_t, uint64_t>>& renamed);
  // REQUIRES: mutex_ held. Ends the thread's use of `fd`; with `failed`, every watch is dropped.
  void EndThread(int fd);

  WatchResult AddKernelWatch(const std::string& path, uint32_t flags, bool missingIsError, int& wd);
  // Watches `top` and every folder beneath it for `record`; with `report` each entry found is
  // reported as created. False when `top` could not be watched.
  bool WatchTree(WatchRecord& record, const std::string& top, bool report, bool missingIsError);
  // Stops watching `folder` and everything beneath it for `record`.
  void DropTree(WatchRecord& record, const std::string& folder);
  // `folder` and everything beneath it now stand at `to`.
  static void MoveTree(WatchRecord& record, const std::string& folder, const std::string& to);
  void Release(int wd);
  void Forget(int wd);

  std::mutex mutex_;
  std::vector<std::unique_ptr<WatchRecord>> records_;
  std::map<int, int> references_;  // kernel watch → number of records that use it
  int fd_ = -1;
  bool threadRunning_ = false;
  uint64_t nextId_ = 1;
  // Entries that a scan of a new folder reported as created, so that the creation event that may
  // still come for them is not reported again: (record, kernel watch, name) → the batch of the scan.
  std::map<std::tuple<uint64_t, int, std::string>, uint64_t> scanned_;
  uint64_t batch_ = 0;
};

FSWatcherInternal::WatchResult FSWatcherInternal::AddKernelWatch(const std::string& path, uint32_t flags,
                                                                 bool missingIsError, int& wd) {
  wd = addWatchFunction.load()(fd_, path.c_str(), kWatchedEvents | flags);
  if (wd >= 0) return WatchResult::kAdded;
  const int error = errno;
  if (error == ENOSPC) {
    ZT_DIAGNOSTIC_ERROR(
        "%s ERROR: FSWatcherInternal::AddWatch - The system's limit of watches (fs.inotify.max_user_watches) is "
        "reached; %s and the folders after it are not watched.\n",
        path.c_str());
    return WatchResult::kLimit;
  }
  if (missingIsError || (error != ENOENT && error != ENOTDIR))
    ZT_DIAGNOSTIC_ERROR("%s ERROR: FSWatcherInternal::AddWatch - Unable to watch dir %s.\n", path.c_str());
  return WatchResult::kFailed;
}

bool FSWatcherInternal::WatchTree(WatchRecord& record, const std::string& top, bool report, bool missingIsError) {
  std::deque<std::string> folders{top};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    int wd;
    // Links to folders beneath the top are not followed, which keeps a loop of links out.
    const uint32_t flags = folder == top ? IN_ONLYDIR : IN_ONLYDIR | IN_DONT_FOLLOW;
    const WatchResult result = AddKernelWatch(folder, flags, missingIsError && folder == top, wd);
    if (result == WatchResult::kLimit) return folder != top;
    if (result == WatchResult::kFailed) {
      if (folder == top) return false;
      continue;
    }
    const auto [entry, inserted] = record.watched.emplace(wd, folder);
    if (!inserted) {
      // Watched already, perhaps under a path that is out of date.
      entry->second = folder;
      continue;
    }
    ++references_[wd];
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* child = readdir(dir)) {
      const std::string name = child->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      if (report) {
        record.changes.Add(path, ChangeList::kCreated);
        scanned_[{record.id, wd, name}] = batch_;
      }
      bool isFolder = child->d_type == DT_DIR;
      if (child->d_type == DT_UNKNOWN) {
        struct stat status {};
        isFolder = lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
      }
      if (isFolder) folders.push_back(path);
    }
    closedir(dir);
  }
  return true;
}

void FSWatcherInternal::Release(int wd) {
  const auto entry = references_.find(wd);
  if (entry == references_.end()) return;
  if (--entry->second == 0) {
    inotify_rm_watch(fd_, wd);
    references_.erase(entry);
  }
}

void FSWatcherInternal::Forget(int wd) {
  references_.erase(wd);
  for (const auto& record : records_) record->watched.erase(wd);
}

void FSWatcherInternal::DropTree(WatchRecord& record, const std::string& folder) {
  for (auto entry = record.watched.begin(); entry != record.watched.end();) {
    if (entry->second == folder || HasPrefixFolder(entry->second, folder)) {
      Release(entry->first);
      entry = record.watched.erase(entry);
    } else {
      ++entry;
    }
  }
}

void FSWatcherInternal::MoveTree(WatchRecord& record, const std::string& folder, const std::string& to) {
  for (auto& [wd, path] : record.watched) {
    if (path == folder || HasPrefixFolder(path, folder)) path = to + path.substr(folder.size());
  }
}

uint64_t FSWatcherInternal::AddWatch(const std::string& path, const boost::shared_ptr<NotificationListener>& listener) {
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat status {};
  bool folder = false;
  if (stat(root.c_str(), &status) == 0) {
    folder = S_ISDIR(status.st_mode);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    throw std::filesystem::filesystem_error("FSWatcher", path, std::error_code(errno, std::generic_category()));
  }

  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ < 0) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: FSWatcherInternal::EventLoopThread - Unable to init inotify\n");
      return 0;
    }
  }
  auto record = std::make_unique<WatchRecord>();
  record->id = nextId_++;
  record->path = root;
  record->listener = listener;
  record->folder = folder;
  if (folder) {
    if (!WatchTree(*record, root, false, true)) return 0;
  } else {
    int wd;
    if (AddKernelWatch(root, 0, true, wd) != WatchResult::kAdded) return 0;
    record->watched.emplace(wd, root);
    ++references_[wd];
  }
  const uint64_t id = record->id;
  records_.push_back(std::move(record));
  if (!threadRunning_) {
    threadRunning_ = true;
    std::thread([this, fd = fd_] { EventLoopThread(fd); }).detach();
  }
  return id;
}

void FSWatcherInternal::RemoveWatch(uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto record = std::find_if(records_.begin(), records_.end(),
                                   [id](const std::unique_ptr<WatchRecord>& r) { return r->id == id; });
  if (record == records_.end()) return;
  for (const auto& [wd, path] : (*record)->watched) Release(wd);
  records_.erase(record);
}

void FSWatcherInternal::EndThread(int fd) {
  close(fd);
  if (fd_ == fd) fd_ = -1;
  threadRunning_ = false;
  references_.clear();
  scanned_.clear();
  for (const auto& record : records_) record->watched.clear();
}

void FSWatcherInternal::EventLoopThread(int fd) {
  SetThreadName("FSWatcherLoop");
  std::vector<RawEvent> events;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (records_.empty()) {
        EndThread(fd);
        return;
      }
    }
    pollfd ready{fd, POLLIN, 0};
    const int count = poll(&ready, 1, kIdleMilliseconds);
    if (count < 0 && errno == EINTR) continue;
    events.clear();
    if (count < 0 || (count > 0 && !ReadBatch(fd, events))) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: FSWatcherInternal::EventLoopThread - An error occurred (event count %d) %s.\n",
                          count, strerror(errno));
      std::lock_guard<std::mutex> guard(mutex_);
      EndThread(fd);
      return;
    }
    if (events.empty()) continue;
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      calls = Process(events);
    }
    for (const auto& call : calls) call();
  }
}

bool FSWatcherInternal::ReadBatch(int fd, std::vector<RawEvent>& events) {
  alignas(inotify_event) char buffer[64 * 1024];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLatencyMilliseconds);
  bool extended = false;
  for (;;) {
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        events.push_back(RawEvent{event->wd, event->mask, event->cookie, event->len != 0 ? event->name : ""});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const bool renameOpen = !events.empty() && (events.back().mask & IN_MOVED_FROM) != 0;
      if (extended || !renameOpen) return true;
      extended = true;
      deadline = now + std::chrono::milliseconds(kRenamePartnerMilliseconds);
    }
    pollfd ready{fd, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (poll(&ready, 1, static_cast<int>(wait) + 1) < 0 && errno != EINTR) return false;
  }
}

std::vector<std::function<void()>> FSWatcherInternal::Process(const std::vector<RawEvent>& events) {
  ++batch_;
  std::unordered_map<uint32_t, size_t> movedTo;
  for (size_t i = 0; i < events.size(); ++i) {
    if ((events[i].mask & IN_MOVED_TO) != 0) movedTo.emplace(events[i].cookie, i);
  }
  // (cookie, record) of the renames already reported from their first half.
  std::set<std::pair<uint32_t, uint64_t>> renamed;
  for (size_t i = 0; i < events.size(); ++i) {
    const RawEvent& event = events[i];
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: FSWatcherInternal::EventLoopThread - Events were lost, the queue overflowed\n");
      continue;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      Forget(event.wd);
      continue;
    }
    for (const auto& record : records_) {
      const auto watched = record->watched.find(event.wd);
      if (watched == record->watched.end()) continue;
      if (!record->folder) {
        record->fileEvents |= event.mask;
      } else if (!event.name.empty()) {
        // A folder's events about itself are reported by its parent.
        ProcessFolderEvent(*record, watched->second, events, i, movedTo, renamed);
      }
    }
  }

  std::vector<std::function<void()>> calls;
  for (const auto& record : records_) {
    const boost::shared_ptr<NotificationListener> listener = record->listener.lock();
    if (listener) {
      record->changes.Deliver(listener, calls);
      const uint32_t mask = record->fileEvents;
      const std::string path = record->path;
      if ((mask & IN_MOVE_SELF) != 0) {
        const bool standing = PathExists(path);
        calls.push_back([listener, path, standing] {
          listener->OnFileRenamed(standing ? std::string() : path, standing ? path : std::string());
        });
      } else if ((mask & IN_DELETE_SELF) != 0) {
        if (PathExists(path)) {
          calls.push_back([listener, path] { listener->OnFileModified(path); });
        } else {
          calls.push_back([listener, path] { listener->OnFileRemoved(path); });
        }
      } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
        calls.push_back([listener, path] { listener->OnFileModified(path); });
      }
    }
    record->changes.Clear();
    record->fileEvents = 0;
  }
  std::erase_if(scanned_, [this](const auto& entry) { return entry.second < batch_; });
  return calls;
}

void FSWatcherInternal::ProcessFolderEvent(WatchRecord& record, const std::string& folder,
                                           const std::vector<RawEvent>& events, size_t index,
                                           const std::unordered_map<uint32_t, size_t>& movedTo,
                                           std::set<std::pair<uint32_t, uint64_t>>& renamed) {
  const RawEvent& event = events[index];
  const std::string path = folder + "/" + event.name;
  const bool isFolder = (event.mask & IN_ISDIR) != 0;
  if ((event.mask & IN_CREATE) != 0) {
    if (scanned_.erase({record.id, event.wd, event.name}) == 0) record.changes.Add(path, ChangeList::kCreated);
    // Whatever the new folder holds by the time it is watched is reported by the scan.
    if (isFolder) WatchTree(record, path, true, false);
  } else if ((event.mask & IN_MODIFY) != 0) {
    if (!isFolder) record.changes.Add(path, ChangeList::kModified);
  } else if ((event.mask & IN_DELETE) != 0) {
    scanned_.erase({record.id, event.wd, event.name});
    record.changes.Add(path, ChangeList::kRemoved);
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    scanned_.erase({record.id, event.wd, event.name});
    const auto partner = movedTo.find(event.cookie);
    const auto destination =
        partner == movedTo.end() ? record.watched.end() : record.watched.find(events[partner->second].wd);
    if (destination != record.watched.end()) {
      const std::string newPath = destination->second + "/" + events[partner->second].name;
      record.changes.Rename(path, newPath);
      if (isFolder) MoveTree(record, path, newPath);
      renamed.emplace(event.cookie, record.id);
    } else {
      record.changes.Add(path, ChangeList::kRemoved);
      if (isFolder) DropTree(record, path);
    }
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    if (renamed.count({event.cookie, record.id}) != 0) return;
    record.changes.Add(path, ChangeList::kCreated);
    if (isFolder) WatchTree(record, path, false, false);
  }
}

}  // namespace

FSWatcher::FSWatcher(const std::string& path, boost::shared_ptr<NotificationListener> listener)
    : path_(path), listener_(std::move(listener)), id_(FSWatcherInternal::Instance().AddWatch(path_, listener_)) {}

FSWatcher::~FSWatcher() {
  if (id_ != 0) FSWatcherInternal::Instance().RemoveWatch(id_);
}

FSWatcherAddWatchFunction SetFSWatcherAddWatchFunction(FSWatcherAddWatchFunction function) {
  return addWatchFunction.exchange(function);
}
