/*
 * Keeps a listed folder's identity and times, and later compares them with a fresh status to
 * decide whether the listing still holds. Doubt about a listing made too near the folder's last
 * change is settled once, at construction, against the listing clock. The warning text is built
 * separately, from counts the caller supplies.
 */
#include "engine/mime/ListedFolderState.h"

#include <atomic>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

namespace {

std::atomic<struct timespec (*)()> testClock{nullptr};

bool Same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the time `stamp` lies within kUncertainSpan of `at`, before or after it (a folder's time
// ahead of the clock is as untrustworthy as one just behind it).
bool Near(const struct timespec& stamp, const struct timespec& at) {
  // Subtracts the earlier from the later, so the gap is never negative. Nanoseconds are ignored:
  // 100.0 and 102.9 are 2 apart, still near.
  const time_t apart = stamp.tv_sec > at.tv_sec ? stamp.tv_sec - at.tv_sec : at.tv_sec - stamp.tv_sec;
  return apart <= ListedFolderState::kUncertainSpan;
}

std::wstring Files(size_t count) {
  return std::to_wstring(count) + (count == 1 ? L" message file" : L" message files");
}

}  // namespace

struct timespec ListingClock() {
  // Loaded once, so a reset between the test and the call cannot leave a null pointer to call.
  if (const auto clock = testClock.load(std::memory_order_acquire)) return clock();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void SetListingClockForTesting(struct timespec (*clock)()) { testClock.store(clock, std::memory_order_release); }

ListedFolderState::ListedFolderState(const struct stat& folder, const struct timespec& listedAt)
    : device_(folder.st_dev),
      inode_(folder.st_ino),
      modified_(folder.st_mtim),
      changed_(folder.st_ctim),
      uncertain_(Near(folder.st_mtim, listedAt) || Near(folder.st_ctim, listedAt)) {}

// Reads the clock during construction, so construct it only after the listing has ended.
ListedFolderState::ListedFolderState(const struct stat& folder) : ListedFolderState(folder, ListingClock()) {}

bool ListedFolderState::MayHaveChanged(const struct stat& now) const {
  // Times are compared for equality, not order: one set back counts as a change too.
  return uncertain_ || now.st_dev != device_ || now.st_ino != inode_ || !Same(now.st_mtim, modified_) ||
         !Same(now.st_ctim, changed_);
}

std::wstring FolderChangedLine(const std::string& path, const ListingChange& change) {
  if (change.added == 0 && change.gone == 0) return {};
  std::wstring line = L"[Warning] The folder " + ZentrelStringUtilities::UTF8ToWString(path) +
                      L" changed since the source was loaded: ";
  if (change.added != 0)
    line += Files(change.added) + L" added since " + (change.added == 1 ? L"is" : L"are") + L" exported too";
  // Joins the clauses only when both counts are nonzero.
  if (change.added != 0 && change.gone != 0) line += L", and ";
  if (change.gone != 0) line += Files(change.gone) + L" listed then " + (change.gone == 1 ? L"is" : L"are") + L" gone";
  return line + L".";
}

}  // namespace ZentrelMIMEEngineCommon
