#include "Common/CommonLib/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <memory>

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/PathAccess.h"

namespace ZTFileSystem {

namespace {

// The listings of a walk: a folder is opened relative to the folder it lies in when that one is
// still held open, else from its path (piece by piece where it is long). The folders entered and
// not left are held open, the deepest kHeld of them, so that the folders beside each other are
// opened from their parent's descriptor rather than from the path of each.
class Listings {
 public:
  // The listing of the folder at `path`, whose last component `name` lies in the folder at
  // `parentPath`; a link there is followed only when `followLink`. Valid until a folder beside it
  // or above it is listed.
  FolderListing& List(const std::string& path, const std::string& parentPath, const std::string& name,
                      bool followLink) {
    // The walk goes depth first: those held below or beside the parent are left already.
    while (!held_.empty() && held_.back().path != parentPath) held_.pop_back();
    std::unique_ptr<FolderListing> next;
    if (!held_.empty() && held_.back().listing->Descriptor() >= 0 && !name.empty()) {
      next = std::make_unique<FolderListing>(held_.back().listing->Descriptor(), name, followLink);
    } else {
      next = std::make_unique<FolderListing>(path);
    }
    if (held_.size() == kHeld) held_.pop_front();
    held_.push_back(Held{path, std::move(next)});
    return *held_.back().listing;
  }

 private:
  static constexpr size_t kHeld = 16;
  struct Held {
    std::string path;
    std::unique_ptr<FolderListing> listing;
  };
  std::deque<Held> held_;
};

EntryKind KindOfStatus(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return EntryKind::kDirectory;
  return S_ISREG(status.st_mode) ? EntryKind::kRegularFile : EntryKind::kOther;
}

}  // namespace

bool VisitedDirectories::Enter(const std::string& path) {
  struct stat status;
  if (StatusOfPath(path, status) != 0) return false;
  return Enter(status);
}

bool VisitedDirectories::Enter(const struct stat& status) {
  return entered_.insert({status.st_dev, status.st_ino}).second;
}

bool FolderWalk::Classify(int descriptor, const std::string& folder, unsigned char type, Entry& entry,
                          Visitor& visitor) const {
  // The listing gives the type of most entries: a folder of many messages is then walked without a
  // status query per file.
  if (type == DT_REG || type == DT_DIR) {
    entry.kind = type == DT_DIR ? EntryKind::kDirectory : EntryKind::kRegularFile;
    return true;
  }
  const char* name = entry.name.c_str();
  struct stat status;
  if (type != DT_LNK) {
    if (::fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.error = errno;
      entry.kind = entry.error == ENOENT ? EntryKind::kMissing : EntryKind::kUnexaminable;
      if (entry.kind == EntryKind::kMissing) entry.error = 0;
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      entry.kind = KindOfStatus(status);
      return true;
    }
  }
  entry.link = true;
  const std::string path = folder + "/" + entry.name;
  const ContainedFolder::Located located = within_.Locate(path);
  if (located.place == PathPlace::kUnresolved && located.error == ELOOP) {
    entry.kind = EntryKind::kBrokenLink;
    entry.error = ELOOP;
    return true;
  }
  if (located.place != PathPlace::kInside) {
    visitor.LinkLeftOut(path, located);
    return false;
  }
  if (::fstatat(descriptor, name, &status, 0) == 0) {
    entry.kind = KindOfStatus(status);
  } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
    entry.error = errno == ELOOP ? ELOOP : 0;
    entry.kind = EntryKind::kBrokenLink;
  } else {
    entry.error = errno;
    entry.kind = EntryKind::kUnexaminable;
  }
  return true;
}

FolderWalk::Result FolderWalk::Walk(const std::string& top, Visitor& visitor, ZentrelCommon::ICancelable* cancelable) {
  // The folders entered and not yet left, each with the length of its path (the path of the last
  // one entered, cut back to it, is its path: the walk holds one path, not one per level) and the
  // names of its entries that are links: only those are followed when entered.
  struct Level {
    size_t pathLength;
    std::set<std::string> links;
  };
  std::vector<Level> levels;
  std::string current;
  Listings listings;
  // Whether the listed folder at `path` is entered the first time; one that could not be opened is
  // known by its path, and one that cannot be found at all is entered, to be told as not listed.
  // The status of the folder about to be entered, as its descriptor gave it, for the visitor.
  struct stat entered {};
  const auto firstTime = [this, &entered, &visitor](const FolderListing& listing, const std::string& path) {
    visitor.enteredStatus_ = nullptr;
    if (listing.Descriptor() >= 0 && ::fstat(listing.Descriptor(), &entered) == 0) {
      visitor.enteredStatus_ = &entered;
      return visited_.Enter(entered);
    }
    struct stat status;
    return StatusOfPath(path, status) != 0 || visited_.Enter(status);
  };
  const auto enter = [&](std::string path, FolderListing& listing) {
    Level level{path.size(), {}};
    std::vector<Entry> entries;
    // The status taken for the visited check tells whether a short read ends the listing.
    if (visitor.enteredStatus_ != nullptr && ends_->ShortReadEnds(listing.Descriptor(), *visitor.enteredStatus_)) {
      listing.EndAtShortRead();
    }
    for (FolderListing::Entry listed; listing.Next(listed);) {
      Entry entry;
      entry.name = std::move(listed.name);
      if (!Classify(listing.Descriptor(), path, listed.type, entry, visitor)) continue;
      if (entry.link) level.links.insert(entry.name);
      entries.push_back(std::move(entry));
    }
    levels.push_back(std::move(level));
    current = std::move(path);
    const bool goOn = visitor.Entered(current, entries, listing.Descriptor(), listing.Error());
    visitor.enteredStatus_ = nullptr;
    return goOn;
  };

  if (cancelable && cancelable->IsCancelled()) return Result::kCancelled;
  FolderListing& first = listings.List(top, "", "", true);
  if (!firstTime(first, top)) {
    visitor.EnteredBefore(top);
    return Result::kEnteredBefore;
  }
  if (!enter(top, first)) return Result::kStopped;
  while (!levels.empty()) {
    if (cancelable && cancelable->IsCancelled()) return Result::kCancelled;
    const std::optional<std::string> name = visitor.NextSubfolder();
    if (!name) {
      levels.pop_back();
      if (!levels.empty()) current.resize(levels.back().pathLength);
      visitor.Left();
      continue;
    }
    const Level& at = levels.back();
    std::string path = current + "/" + *name;
    if (IsExportFolder(path)) {
      visitor.ExportFolderLeftOut(path);
      continue;
    }
    // A folder the listing found is entered as it was found: through a link only where it found
    // one that leads in.
    FolderListing& listing = listings.List(path, current, *name, at.links.count(*name) != 0);
    if (!firstTime(listing, path)) {
      visitor.EnteredBefore(path);
      continue;
    }
    if (!enter(std::move(path), listing)) return Result::kStopped;
  }
  return Result::kDone;
}

}  // namespace ZTFileSystem
