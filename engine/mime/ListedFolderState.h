// What a folder of message files was when the load listed it, so that the export can tell whether
// the folder may hold other files by the time its walk begins, at the cost of one status query of
// the descriptor the export opens anyway.
//
// A folder's modification and change times move whenever an entry is added, removed or renamed,
// but only as finely as the file system keeps them: the kernel's clock tick, one second on HFS+,
// two on FAT. A listing that ended within kUncertainSpan of the folder's last change therefore
// cannot be told from a later change made in the same tick: such a listing is uncertain, and the
// export lists the folder again whatever its times say.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ZentrelMIMEEngineCommon {

class ListedFolderState {
 public:
  // How close to the folder's last change a listing may end and still count as uncertain.
  static constexpr time_t kUncertainSpan = 2;

  // The state of a folder whose status `folder` was taken through the descriptor listed (before
  // or after the listing), the listing having ended at `listedAt` (the real-time clock).
  ListedFolderState(const struct stat& folder, const struct timespec& listedAt);
  // The same, the listing having ended now (ListingClock()).
  explicit ListedFolderState(const struct stat& folder);

  // Whether the folder whose status is `now` may hold other entries than the listing named: it is
  // another folder, one of its times moved, or the listing was uncertain.
  bool MayHaveChanged(const struct stat& now) const;
  // Whether the listing ended too close to the folder's last change to trust its times.
  bool Uncertain() const { return uncertain_; }

 private:
  dev_t device_;
  ino_t inode_;
  struct timespec modified_;
  struct timespec changed_;
  bool uncertain_;
};

// The time a listing ends: clock_gettime(CLOCK_REALTIME), which asks the system nothing, unless a
// test has set another clock (SetListingClockForTesting).
struct timespec ListingClock();
// Makes ListingClock() answer `clock()` (the system's clock again for nullptr). For tests, set
// before a load and reset after it.
void SetListingClockForTesting(struct timespec (*clock)());

// What a folder listed again holds against what the load listed: the files added and gone since.
struct ListingChange {
  size_t added = 0;
  size_t gone = 0;
};

// Joins the load's listing `then` to the listing made now, `now`: the files of `then` that `now`
// lacks are appended to it (the walk names each as gone when it meets it), and the counts say what
// changed. `File` has a std::string `name`.
template <typename File>
ListingChange JoinListings(const std::vector<File>& then, std::vector<File>& now) {
  ListingChange change;
  std::unordered_set<std::string> before;
  before.reserve(then.size());
  for (const File& file : then) before.insert(file.name);
  std::unordered_set<std::string> after;
  after.reserve(now.size());
  for (const File& file : now) {
    after.insert(file.name);
    if (before.count(file.name) == 0) ++change.added;
  }
  for (const File& file : then) {
    if (after.count(file.name) != 0) continue;
    now.push_back(file);
    ++change.gone;
  }
  return change;
}

// The log's line for the folder at `path` listed again with `change`; empty when nothing changed.
std::wstring FolderChangedLine(const std::string& path, const ListingChange& change);

}  // namespace ZentrelMIMEEngineCommon
