/*
 * Finds the ".emlx" message files of an Apple Mail mailbox folder and remembers them for later
 * reading. A count runs in two steps: the message folders are collected first, from the mailbox's
 * own "Messages" folder and a walk below its UUID-named folders, then each is listed, and folders
 * reached by a second path are dropped. The results (paths, file names, folder states, the first
 * listing error) are shared fields written under the folder lock, and the getters hand out copies
 * of them under the same lock. When the asset store is an AppleMailFolderLayoutStore, it decides
 * which links stay inside the chosen folder; with another store, paths are taken as they come.
 */
#include "engine/applemail/AppleAssetFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <locale>
#include <memory>
#include <set>
#include <stdexcept>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderV1Iterator.h"
#include "engine/applemail/AppleMailFolderLayoutStore.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;

namespace {

// Needed beside the extension test, since a companion such as "._12.emlx" also ends in ".emlx" and
// would be counted as a second message.
bool BeginsWithAppleDouble(const std::string& name) { return name.size() >= 2 && name[0] == '.' && name[1] == '_'; }

}  // namespace

AppleAssetFolder::AppleAssetFolder(int64_t, const std::wstring& name, const std::string& sourcePath,
                                   const boost::shared_ptr<IAssetStore>& store,
                                   const boost::shared_ptr<IAssetFolder>& parent)
    : AssetFolderBase(name, sourcePath, store, parent, 0) {}

std::wstring AppleAssetFolder::MapFileName() {
  throw std::runtime_error("AppleAssetFolder::MapFileName : Not implemented.");
}

// Compares the extension, dot included, letter by letter in upper case. "12.EmLx" gives ".EmLx",
// which has the five characters of ".EMLX" and matches it once raised; "12.eml" gives four
// characters and is refused on length alone.
bool AppleAssetFolder::ShouldHandleThisFile(const std::string& path) {
  const std::string fileName = FileNameOf(path);
  if (fileName == "." || fileName == "..") return false;
  const std::wstring extension = ZentrelStringUtilities::UTF8ToWString(ExtensionOf(fileName));
  static const std::wstring kWanted = L".EMLX";
  // The equal length also keeps the index into kWanted in range in the loop below.
  if (extension.size() != kWanted.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (size_t i = 0; i < extension.size(); ++i) {
    if (ctype.toupper(extension[i]) != kWanted[i]) return false;
  }
  return true;
}

// Until the first count, MessageFolders() answers just this one path, whether or not the folder
// exists. UpdateUnitCount replaces it with what is found on the disk.
AppleMailAssetFolderV1::AppleMailAssetFolderV1(int64_t reserved, const std::wstring& name,
                                               const std::string& sourcePath,
                                               const boost::shared_ptr<IAssetStore>& store,
                                               const boost::shared_ptr<IAssetFolder>& parent)
    : AppleAssetFolder(reserved, name, sourcePath, store, parent),
      messageFolders_{JoinPath(sourcePath, kMessagesFolder)} {
  SetFolderType(kFolderMail);
}

// Gives a copy, so that a caller can go through the paths while another thread counts the folder
// anew.
std::vector<std::string> AppleMailAssetFolderV1::MessageFolders() const {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  return messageFolders_;
}

// The first error wins and later ones are dropped until CollectMessageFolders resets the field. It
// is also called while UpdateUnitCount holds the folder lock, so that lock has to stay recursive.
void AppleMailAssetFolderV1::NoteUnlistable(const std::string& path, int error) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (!unlistable_) unlistable_.emplace(path, error);
}

std::optional<std::pair<std::string, int>> AppleMailAssetFolderV1::Unlistable() const {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  return unlistable_;
}

// An empty list and no list differ: a folder counted without messages gives an empty vector, a
// path that was not counted gives nothing. A folder whose listing failed part way still has the
// names read until then.
std::optional<std::vector<AppleAssetFolder::CountedFile>> AppleMailAssetFolderV1::CountedFiles(
    const std::string& folder) const {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  const auto found = counted_.find(folder);
  if (found == counted_.end()) return std::nullopt;
  return found->second;
}

// May give nothing for a folder that CountedFiles knows: a state is kept only when the folder was
// examined and its listing ended without error.
std::optional<ListedFolderState> AppleMailAssetFolderV1::CountedState(const std::string& folder) const {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  const auto found = countedStates_.find(folder);
  if (found == countedStates_.end()) return std::nullopt;
  return found->second;
}

bool AppleMailAssetFolderV1::MessagesFolderHoldsNoFolder() const {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  return messagesHoldNoFolder_;
}

int64_t AppleAssetFolder::ListMessageFiles(ZTFileSystem::FolderListing& listing, const std::string& folder,
                                           std::vector<CountedFile>& files, bool* mayHoldFolder, bool noteLeftOut) {
  // Null when the folder belongs to another kind of store; links are then counted like plain
  // files.
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  int64_t count = 0;
  for (ZTFileSystem::FolderListing::Entry entry; listing.Next(entry);) {
    // Tested before the name filter, since a sub-folder's name would not pass it. Links and
    // entries of unknown type count as possible folders, so the flag errs towards another look.
    if (mayHoldFolder != nullptr && (entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN)) {
      *mayHoldFolder = true;
    }
    if (BeginsWithAppleDouble(entry.name) || !ShouldHandleThisFile(entry.name)) continue;
    struct stat status;
    // Some file systems report no entry type, so such an entry is examined for being a link
    // itself. If that examination fails, it is treated as no link.
    const bool link =
        entry.type == DT_LNK ||
        (entry.type == DT_UNKNOWN && listing.StatusOf(entry.name, status, false) == 0 && S_ISLNK(status.st_mode));
    // The load names a link that leads out in its log; a later listing leaves that to the walk.
    if (store && link &&
        !(noteLeftOut ? store->AcceptPath(JoinPath(folder, entry.name))
                      : store->Contained().Holds(JoinPath(folder, entry.name)))) {
      // Kept in the list but not in the count, so the answer may be less than the number of files
      // added. With 1.emlx, 2.emlx, ._1.emlx and a link 3.emlx that leads out, three names are
      // added and the answer is 2.
      files.push_back({entry.name, true});
      continue;
    }
    files.push_back({entry.name, false});
    ++count;
  }
  return count;
}

// Lists every folder in messageFolders_ and rebuilds the counted fields. It takes no lock of its
// own: both UpdateUnitCount methods hold the folder lock around it, and CollectMessageFolders has
// to run first.
void AppleMailAssetFolderV1::CountMessageFiles(int mailboxFolder, bool messagesLink, ZTFileSystem::ListingEnds* ends) {
  const std::string ownMessages = JoinPath(GetSourcePath(), kMessagesFolder);
  int64_t count = 0;
  counted_.clear();
  countedStates_.clear();
  messagesHoldNoFolder_ = false;
  // A message folder that more than one path leads to (a link to another one) is read once, where
  // it comes first.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> distinct;
  for (std::string& folder : messageFolders_) {
    const bool own = folder == ownMessages;
    // The mailbox's own folder is opened relative to the walk's descriptor when there is one; the
    // other message folders are opened by path.
    const auto listing = own && mailboxFolder >= 0 ? std::make_unique<ZTFileSystem::FolderListing>(
                                                         mailboxFolder, kMessagesFolder, messagesLink)
                                                   : std::make_unique<ZTFileSystem::FolderListing>(folder);
    // What the listing describes, for the export to tell whether the folder changed since: taken
    // before it lists, so that a change made while it lists shows as one.
    struct stat status;
    // `status` is filled only when this is true, so each later use of it depends on `opened` or
    // `examined`.
    const bool opened = listing->Descriptor() >= 0 && ::fstat(listing->Descriptor(), &status) == 0;
    if (opened && ends != nullptr && ends->ShortReadEnds(listing->Descriptor(), status)) listing->EndAtShortRead();
    bool mayHoldFolder = false;
    std::vector<CountedFile> files;
    const int64_t found = ListMessageFiles(*listing, folder, files, &mayHoldFolder, true);
    const bool examined = opened && listing->Error() == 0;
    // Device and inode identify the folder whatever path led to it. If "Messages" holds 10
    // messages and a later path is a link to it, the second insert fails and the total stays 10,
    // not 20. A folder that could not be examined or listed whole is not compared, and is kept.
    if (examined && !seen.insert({status.st_dev, status.st_ino}).second) continue;
    count += found;
    // The path is the key here and in the next lines, so it may be moved into `distinct` only
    // after them.
    counted_[folder] = std::move(files);
    if (examined) countedStates_.emplace(folder, status);
    if (listing->Error() != 0) NoteUnlistable(folder, listing->Error());
    if (own) messagesHoldNoFolder_ = listing->Error() == 0 && !mayHoldFolder;
    distinct.push_back(std::move(folder));
  }
  messageFolders_ = std::move(distinct);
  SetUnitCount(count);
}

// The "Messages" folders below a folder of a mailbox, depth first in listing order ("Attachments"
// folders left out): each entered once, none outside the chosen folder. A "Messages" folder that is
// no link is taken where the walk reaches it without being entered: the count lists it (and reads
// once a folder that a link leads to as well).
class AppleMailAssetFolderV1::MessageFolderWalk : public ZTFileSystem::FolderWalk::Visitor {
 public:
  MessageFolderWalk(AppleMailAssetFolderV1& mailbox, const boost::shared_ptr<AppleMailFolderLayoutStore>& store)
      : mailbox_(mailbox), store_(store) {}

  // A "Messages" folder entered, such as one reached through a link, is recorded with no
  // sub-folders, so the walk goes no deeper there. In any other folder the directories to enter
  // are noted. A level is pushed in both cases, because NextSubfolder reads the last one and Left
  // removes it.
  bool Entered(const std::string& path, std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int,
               int error) override {
    Level at{path, {}, 0};
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(FileNameOf(path), kMessagesFolder)) {
      mailbox_.messageFolders_.push_back(path);
    } else {
      for (const ZTFileSystem::FolderWalk::Entry& entry : entries) {
        if (entry.kind == ZTFileSystem::EntryKind::kDirectory &&
            !ZentrelStringUtilities::EqualsIgnoringASCIICase(entry.name, kAttachmentsFolder)) {
          at.names.push_back(
              {entry.name, !entry.link && ZentrelStringUtilities::EqualsIgnoringASCIICase(entry.name, kMessagesFolder)});
        }
      }
    }
    if (error != 0) mailbox_.NoteUnlistable(path, error);
    levels_.push_back(std::move(at));
    return true;
  }
  // Goes on from where the last call for this level stopped. With the sub-folders A, Messages and
  // B, the first call answers A; the next records Messages and answers B; the third answers
  // nothing. This keeps the message folders in depth-first order.
  std::optional<std::string> NextSubfolder() override {
    Level& at = levels_.back();
    while (at.next < at.names.size()) {
      const auto& [name, taken] = at.names[at.next++];
      if (!taken) return name;
      mailbox_.messageFolders_.push_back(JoinPath(at.path, name));
    }
    return std::nullopt;
  }
  void Left() override { levels_.pop_back(); }
  // The answer is not used: the call is made so that the store can name the link in its log.
  void LinkLeftOut(const std::string& path, const ZTFileSystem::ContainedFolder::Located&) override {
    if (store_) store_->AcceptPath(path);
  }
  void EnteredBefore(const std::string&) override {}
  void ExportFolderLeftOut(const std::string& path) override {
    if (store_) store_->NoteExportFolder(path);
  }

 private:
  // A folder entered: its sub-folders in the order to enter them, each with whether it is a message
  // folder taken without being entered, and the next of them.
  struct Level {
    std::string path;
    std::vector<std::pair<std::string, bool>> names;
    size_t next;
  };
  AppleMailAssetFolderV1& mailbox_;
  const boost::shared_ptr<AppleMailFolderLayoutStore> store_;
  // The path from the start of the walk to the folder it is in, which is the last element.
  std::vector<Level> levels_;
};

// Looks the folders up by path, for a count that has no walk's entries to work from. The
// "Messages" folder is asked for by name and not taken from the listing, so it is found even when
// the listing fails.
void AppleMailAssetFolderV1::CollectMessageFolders() {
  std::vector<std::string> uuids;
  ZTFileSystem::FolderListing listing(GetSourcePath());
  for (ZTFileSystem::FolderListing::Entry entry; listing.Next(entry);) {
    if (HasUuidShape(entry.name) && IsDirectoryPath(JoinPath(GetSourcePath(), entry.name))) {
      uuids.push_back(JoinPath(GetSourcePath(), entry.name));
    }
  }
  CollectMessageFolders(IsDirectoryPath(JoinPath(GetSourcePath(), kMessagesFolder)), std::move(uuids),
                        listing.Error());
}

void AppleMailAssetFolderV1::CollectMessageFolders(bool messagesFolder, std::vector<std::string> uuids,
                                                   int listingError, bool listedByWalk,
                                                   const std::shared_ptr<ZTFileSystem::ListingEnds>& ends) {
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  // What a walk found already lies inside the chosen folder; only paths found by name are put to
  // the store.
  auto accept = [&store, listedByWalk](const std::string& path) {
    return listedByWalk || !store || store->AcceptPath(path);
  };
  messageFolders_.clear();
  unlistable_.reset();
  const std::string messages = JoinPath(GetSourcePath(), kMessagesFolder);
  // Comes first in the list, so when another path leads to the same folder, CountMessageFiles
  // keeps this one.
  if (messagesFolder && accept(messages)) messageFolders_.push_back(messages);
  if (listingError != 0) NoteUnlistable(GetSourcePath(), listingError);
  // In name order, so that the order of the messages does not depend on the order of the listing.
  std::sort(uuids.begin(), uuids.end());
  // A walk through symbolic links enters each folder once, and never one outside the chosen folder.
  ZTFileSystem::FolderWalk walk(store ? store->Contained() : ZTFileSystem::ContainedFolder("/"), ends);
  // One walk and one collector serve all the UUID-named folders, so a folder that two of them lead
  // to is entered once.
  MessageFolderWalk collect(*this, store);
  for (const std::string& uuid : uuids) {
    if (accept(uuid)) walk.Walk(uuid, collect);
  }
}

// The lock covers both steps, so that a reader does not see new message folders beside old counts.
OperationResultCode AppleMailAssetFolderV1::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  CollectMessageFolders();
  CountMessageFiles();
  return kOperationSucceeded;
}

OperationResultCode AppleMailAssetFolderV1::UpdateUnitCount(const std::vector<ZTFileSystem::FolderWalk::Entry>& entries,
                                                            int listingError, int folder,
                                                            const std::shared_ptr<ZTFileSystem::ListingEnds>& ends) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  // The walk's entries name what a link inside the chosen folder leads to, and leave out a link
  // that leads outside it, as the look-ups by path above find and refuse them.
  bool messagesFolder = false;
  bool messagesLink = false;
  std::vector<std::string> uuids;
  for (const ZTFileSystem::FolderWalk::Entry& entry : entries) {
    if (entry.kind != ZTFileSystem::EntryKind::kDirectory) continue;
    if (entry.name == kMessagesFolder) {
      messagesFolder = true;
      // Passed on to the listing, which opens "Messages" through a link only when the walk saw it
      // as one.
      messagesLink = entry.link;
    }
    if (HasUuidShape(entry.name)) uuids.push_back(JoinPath(GetSourcePath(), entry.name));
  }
  // The entries are enough if they name "Messages" or the listing was whole. If it failed before
  // "Messages" was seen, its absence proves nothing and the path is tried below.
  if (messagesFolder || listingError == 0) {
    CollectMessageFolders(messagesFolder, std::move(uuids), listingError, true, ends);
    CountMessageFiles(folder, messagesLink, ends.get());
    return kOperationSucceeded;
  }
  // A folder that may be searched but not listed still has its "Messages" folder, found by its path.
  CollectMessageFolders(IsDirectoryPath(JoinPath(GetSourcePath(), kMessagesFolder)), std::move(uuids), listingError);
  // Without the descriptor and the listing ends, so each message folder is opened by its path.
  CountMessageFiles();
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetIterator> AppleAssetFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (iteratorType != kIterateAll) return {};
  // shared_from_this needs the folder to be owned by a shared pointer; the iterator is given a
  // shared pointer to the folder.
  return boost::make_shared<AppleMailAssetFolderV1Iterator>(
      presenter, cancelable, logger, boost::static_pointer_cast<AppleAssetFolder>(shared_from_this()));
}

OperationResultCode AppleMailAssetFolderV1::RetrieveAssetFromFile(const std::string& path,
                                                                  boost::shared_ptr<IAsset>& out) {
  const std::string source = GetSourcePath();
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  // Both paths are normalised as text first, so ".." cannot step out: for the mailbox /m/A.mbox,
  // the path /m/A.mbox/../B.mbox/1.emlx becomes /m/B.mbox/1.emlx and is refused. Links are not
  // resolved by this, which is why the store is asked as well.
  if (!ZTFileSystem::IsSameOrBelow(fs::path(path).lexically_normal().string(),
                                   fs::path(source).lexically_normal().string()) ||
      !PathExists(path) || (store && !store->AcceptPath(path))) {
    return kOperationFailed;
  }
  if (!store) {
    out = boost::make_shared<EMLXEmailAsset>(path);
    return kOperationSucceeded;
  }
  // Read through the chosen folder's door: a regular file below it, never waited for.
  struct stat status;
  const int fd = store->Contained().OpenFileInside(path, status);
  if (fd < 0) return kOperationFailed;
  // The message gets the descriptor just opened together with the state read for it, so both
  // describe the same file.
  out = boost::make_shared<EMLXEmailAsset>(path, store->ResolvedRoot(),
                                           std::make_shared<const ZTFileSystem::OpenDescriptor>(fd), status);
  return kOperationSucceeded;
}

// Adds nothing to the first layout's reading, which already covers the UUID-named folders; only
// the type differs.
AppleMailAssetFolderV2::AppleMailAssetFolderV2(int64_t reserved, const std::wstring& name,
                                               const std::string& sourcePath,
                                               const boost::shared_ptr<IAssetStore>& store,
                                               const boost::shared_ptr<IAssetFolder>& parent)
    : AppleMailAssetFolderV1(reserved, name, sourcePath, store, parent) {}

}  // namespace ZentrelMIMEEngineCommon
