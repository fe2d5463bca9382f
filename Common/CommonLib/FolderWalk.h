// The walk over a folder tree that every source of mail kept in folders makes when it is loaded (a
// tree of .eml files or of mbox files, a profile's mail folders, an Apple Mail folder), written
// once:
//   - depth first, its place kept in a list of its own, not on the call stack, whatever the depth;
//   - each folder opened relative to the folder it lies in (the *at calls), the folders above it
//     held open (the deepest few), so that a tree deeper than one path the system takes is read, a
//     chain of folders and the folders beside each other at one open each;
//   - a symbolic link is followed only where it leads into the chosen folder; one that leads out, or
//     that cannot be followed (a path too long, a folder on the way that may not be searched), is
//     left out and named; one round in a loop leads nowhere, as a link to nothing does;
//   - each folder is entered once, however many links lead to it;
//   - a folder an earlier export of this program made in the source is left out, and named;
//   - a folder that cannot be listed, or whose listing fails half-way, is told with the reason
//     (what was listed is walked).
// What a source makes of each entry is its own: the walk hands each folder's entries to a visitor,
// which names the sub-folders to enter and words what is left out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/PathAccess.h"

namespace ZentrelCommon {
class ICancelable;
}

namespace ZTFileSystem {

// What stands at a path, symbolic links followed.
enum class EntryKind {
  kMissing,     // nothing (also an entry removed since a listing named it)
  kBrokenLink,  // a symbolic link that leads nowhere, or round in a loop
  kDirectory,
  kRegularFile,
  kOther,  // a FIFO, a socket, a device
  // What stands there cannot be told (a name longer than the system takes, a folder on the way that
  // may not be searched).
  kUnexaminable,
};

// The directories a walk has entered, by device and inode, so that a walk through symbolic links
// enters each directory once.
class VisitedDirectories {
 public:
  // True the first time the directory at `path` is entered; false when it was entered before or
  // its status cannot be had.
  bool Enter(const std::string& path);
  // The same for a directory whose status is at hand.
  bool Enter(const struct stat& status);

 private:
  std::set<std::pair<dev_t, ino_t>> entered_;
};

class FolderWalk {
 public:
  // An entry of a folder listed, "." and ".." left out.
  struct Entry {
    std::string name;
    EntryKind kind = EntryKind::kMissing;
    // Reached through a symbolic link: one that leads into the chosen folder, or nowhere.
    bool link = false;
    // The errno of what made the kind: the status query of a kUnexaminable entry, ELOOP for a link
    // round in a loop; 0 otherwise.
    int error = 0;
  };

  class Visitor {
   public:
    virtual ~Visitor() = default;
    // The folder at `path` was entered (the top first, then each sub-folder NextSubfolder names)
    // and listed: `entries` in the order of the listing (the visitor may reorder them). `folder` is
    // the folder's open descriptor (-1 when it could not be opened), valid during the call; `error`
    // the errno of a listing that could not be made or failed half-way, 0 when it listed whole.
    // False stops the walk.
    virtual bool Entered(const std::string& path, std::vector<Entry>& entries, int folder, int error) = 0;
    // The name of the next sub-folder to enter of the folder entered last and not left; nothing
    // when it has no more. A name that is no folder is told as a folder that cannot be listed.
    virtual std::optional<std::string> NextSubfolder() = 0;
    // The folder entered last is done, and all below it.
    virtual void Left() = 0;
    // The link at `path` leads out of the chosen folder, or cannot be followed: `located` says
    // which, and where it leads or why. It is left out.
    virtual void LinkLeftOut(const std::string& path, const ContainedFolder::Located& located) = 0;
    // The folder at `path` was entered before (another link leads to it): it is not entered again.
    virtual void EnteredBefore(const std::string& path) = 0;
    // The folder at `path`, named by NextSubfolder, is one an export of this program made
    // (IsExportFolder: its PST files and log), output and not mail: it is not entered.
    virtual void ExportFolderLeftOut(const std::string& path) = 0;

   protected:
    // During Entered: the status of the folder entered, taken through its open descriptor just
    // before it was listed; null when it could not be had.
    const struct stat* EnteredStatus() const { return enteredStatus_; }

   private:
    friend class FolderWalk;
    const struct stat* enteredStatus_ = nullptr;
  };

  // The sub-folders of a folder entered, in the order to enter them, and the next of them: what a
  // visitor keeps of each folder to answer NextSubfolder.
  struct Subfolders {
    std::vector<std::string> names;
    size_t next = 0;
    // The next name; nothing once all were given.
    std::optional<std::string> Next() {
      if (next == names.size()) return std::nullopt;
      return names[next++];
    }
  };

  enum class Result {
    kDone,
    kStopped,       // the visitor stopped it
    kCancelled,     // the cancelable asked for it (polled before each folder)
    kEnteredBefore  // the top was entered before, by an earlier walk
  };

  // Walks that follow no link out of `within` (of a folder that holds nothing, none); the folders
  // they enter are remembered from one walk to the next.
  FolderWalk() = default;
  explicit FolderWalk(ContainedFolder within) : within_(std::move(within)) {}
  // The same, asking `ends` (when given: another walk's Ends, of the same thread) which listings
  // end at a short read.
  FolderWalk(ContainedFolder within, std::shared_ptr<ListingEnds> ends)
      : within_(std::move(within)), ends_(ends ? std::move(ends) : std::make_shared<ListingEnds>()) {}

  const ContainedFolder& Within() const { return within_; }
  // Which listings of the walk's folders end at a short read (see ListingEnds), for a visitor that
  // lists a folder of its own during the walk. Its thread only.
  const std::shared_ptr<ListingEnds>& Ends() const { return ends_; }

  // Walks the tree at `top` (links followed), which the caller has decided lies in the chosen
  // folder. A walk stopped or cancelled tells the visitor nothing more (no Left).
  Result Walk(const std::string& top, Visitor& visitor, ZentrelCommon::ICancelable* cancelable = nullptr);

 private:
  // Fills in what stands at the entry of the listed folder at `folder`: false for a link that is
  // left out, which the visitor is told of.
  bool Classify(int descriptor, const std::string& folder, unsigned char type, Entry& entry, Visitor& visitor) const;

  ContainedFolder within_;
  VisitedDirectories visited_;
  std::shared_ptr<ListingEnds> ends_ = std::make_shared<ListingEnds>();
};

}  // namespace ZTFileSystem
