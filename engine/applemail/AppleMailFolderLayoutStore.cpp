/*
 * Opens a folder store by walking the source path and turning what it meets into a folder tree.
 * BeginScan resets the state of a scan and reads the account names; ScanTree then runs a TreeWalk,
 * which asks the derived class through Classify, SettleMailbox and MakeMailbox what a folder is
 * and what to build for it. Links that lead out of the chosen folder are reported and left out.
 * OpenFromKeptFolder opens paths below a folder whose descriptor is kept between calls, which
 * spares resolving the whole path each time.
 */
#include "engine/applemail/AppleMailFolderLayoutStore.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailAccountNames.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/AppleMailStoreHelper.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

// The number of a version folder's name ("V" or "v" and a whole number above 1).
std::optional<int32_t> VersionOfFolder(const std::string& name) {
  // A prefix alone carries no number, hence the minimum of two characters. Setting bit 0x20 gives
  // the lower-case ASCII letter, so "V9" and "v9" both yield 9, while "V1" is turned down by the
  // range test below.
  if (name.size() < 2 || (name[0] != kVersionFolderPrefix && name[0] != (kVersionFolderPrefix | 0x20))) {
    return std::nullopt;
  }
  const std::optional<int32_t> number = ParseInt32(name.substr(1));
  return number && *number >= 2 ? number : std::nullopt;
}

}  // namespace

AppleMailFolderLayoutStore::AppleMailFolderLayoutStore(const std::string& sourcePath, const std::wstring& displayName,
                                                       AssetStoreType storeType, const std::string& stateDbPath)
    : AssetStoreBase(sourcePath, displayName.empty() ? L"Apple Mail Database" : displayName, storeType, stateDbPath) {}

OperationResultCode AppleMailFolderLayoutStore::Open(
    const std::set<std::string>& options, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing, int32_t reservedFlag,
    const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2) {
  OperationResultCode result;
  try {
    result = OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - %s\n", GetSourcePath().c_str(), e.what());
    result = kOperationFailed;
  }
  // PrepareFolders installs its root even when the walk was cancelled or failed. Clearing it here
  // keeps an open that did not succeed from leaving a part-built tree behind.
  if (result != kOperationSucceeded && !IsOpen()) SetRootFolder(nullptr);
  return result;
}

bool AppleMailFolderLayoutStore::SupportsFolderType(int32_t folderType) const { return folderType == kFolderMail; }

void AppleMailFolderLayoutStore::BeginScan(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  contained_ = ZTFileSystem::ContainedFolder(GetSourcePath());
  walk_ = ZTFileSystem::FolderWalk(contained_);
  scanLogger_ = logger;
  refused_.clear();
  {
    // Path and descriptor change together under the lock, so no caller pairs a path with another
    // folder's descriptor. Dropping them stops a new scan from opening below a folder kept from
    // the previous one.
    ZentrelCommon::MutexLock lock(keptLock_);
    keptPath_.clear();
    kept_.reset();
  }
  // Comes last because it checks the accounts file through contained_, and its warnings need the
  // new logger and the emptied refused_.
  ReadAccountNames(cancelable);
}

AppleMailFolderLayoutStore::Found AppleMailFolderLayoutStore::SettleMailbox(
    const std::string&, const std::vector<ZTFileSystem::FolderWalk::Entry>&, int) {
  // Without an override the verdict of Classify stands, whatever the listing shows.
  return Found::kMailbox;
}

// Returns a descriptor, or a negative value on failure. The short way opens the rest of the path
// relative to the kept folder; when KeptFolder has no start to offer, the whole path is resolved
// through contained_ instead.
int AppleMailFolderLayoutStore::OpenFromKeptFolder(const std::string& above, const std::string& path, int flags) {
  // A place-only open of the last element would take a link itself: such an open goes the long way.
  const bool takesLink = (flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0;
  const std::optional<KeptStart> start = takesLink ? std::nullopt : KeptFolder(above, path);
  if (!start) return contained_.OpenInside(path, flags);
  // A link on the way (or a ".." above it) is followed, or refused, as the chosen folder decides; a
  // system without that call takes the same long way.
  const int fd = OpenBeneath(start->folder->fd, start->rest, flags);
  if (fd >= 0) return fd;
  // errno still belongs to the failed OpenBeneath here, so no other call may come between. Errors
  // outside those that TakesTheLongWay accepts are final and are not tried a second time.
  return TakesTheLongWay(errno) ? contained_.OpenInside(path, flags) : -1;
}

// Holds one folder at a time: asking for another `above` replaces it. The returned KeptStart
// shares ownership of the descriptor, so a caller still using the replaced folder keeps it open
// until done.
std::optional<AppleMailFolderLayoutStore::KeptStart> AppleMailFolderLayoutStore::KeptFolder(const std::string& above,
                                                                                            const std::string& path) {
  // With above "/m/A.mbox", the path "/m/A.mbox/Messages/1.emlx" leaves the rest
  // "Messages/1.emlx". "/m/A.mboxes/1" shares the leading text but has "e" where the slash must
  // be, and is refused. The length test refuses `above` itself, with or without a final slash, so
  // the rest is never empty.
  if (above.empty() || path.size() <= above.size() + 1 || path.compare(0, above.size(), above) != 0 ||
      path[above.size()] != '/') {
    return std::nullopt;
  }
  KeptStart start{nullptr, path.substr(above.size() + 1)};
  {
    ZentrelCommon::MutexLock lock(keptLock_);
    if (keptPath_ == above) start.folder = kept_;
  }
  if (!start.folder) {
    // Opened outside the lock, so a slow folder does not hold up other callers. Two threads may
    // therefore open the same folder at once; both descriptors work, and the one stored last is
    // kept.
    const int fd = contained_.OpenInside(above, O_PATH | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    start.folder = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
    ZentrelCommon::MutexLock lock(keptLock_);
    keptPath_ = above;
    kept_ = start.folder;
  }
  return start;
}

int AppleMailFolderLayoutStore::OpenBeneath(int folder, const std::string& rest, int flags) {
  // Zeroed as a whole because openat2 refuses a nonzero mode when the flags create nothing, and
  // refuses resolve bits it does not know.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Lets the kernel refuse a symbolic link anywhere in `rest`, and a ".." or absolute path that
  // would leave `folder`. That check is made during the open itself, so the path cannot change
  // between a check and the open.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, folder, rest.c_str(), &how, sizeof how));
}

// True only for a path that resolves inside the chosen folder. A refusal is noted once, but the
// answer stays false on later calls for the same path.
bool AppleMailFolderLayoutStore::AcceptPath(const std::string& path) {
  const ZTFileSystem::ContainedFolder::Located located = contained_.Locate(path);
  if (located.place == ZTFileSystem::PathPlace::kInside) return true;
  NoteOnce(path, located.place == ZTFileSystem::PathPlace::kOutside
                     ? path + " leads out of the chosen folder (to " + located.resolved + "); it is not read."
                     : path + " cannot be followed (" + ZTFileSystem::ContainedFolder::Reason(located) +
                           "); it is not read.");
  return false;
}

void AppleMailFolderLayoutStore::NoteUnlisted(const std::string& path, int error) {
  NoteOnce(path, "Could not list the folder " + path + ": " + ZTFileSystem::PathErrorText(error) +
                     "; what it holds is not read.");
}

void AppleMailFolderLayoutStore::NoteExportFolder(const std::string& path) {
  NoteOnce(path, path + " is an earlier export of this program, not mail; it is not read.");
}

void AppleMailFolderLayoutStore::NoteOnce(const std::string& path, const std::string& text) {
  // The set is keyed by path alone and shared by the three kinds of note, so the first reason
  // given for a path is the one logged. A mailbox that cannot be listed may be reported twice by
  // Entered and still yields one warning per scan.
  if (!refused_.insert(path).second) return;
  ZT_DIAGNOSTIC_ERROR("%s WARNING: %s\n", text.c_str());
  if (scanLogger_) scanLogger_->Log(L"[Warning] " + UTF8ToWString(text), false, true);
}

// The scan's folders: a mailbox is added to its parent when it is met, counted, and then holds the
// mailboxes nested in it; a plain folder is added once a mailbox is known to lie below it.
class AppleMailFolderLayoutStore::TreeWalk : public ZTFileSystem::FolderWalk::Visitor {
 public:
  TreeWalk(AppleMailFolderLayoutStore& store, const boost::shared_ptr<AssetFolderBase>& root,
           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter)
      : store_(store), root_(root), presenter_(presenter) {}

  // Turns the verdict left in next_ by NextSubfolder into a tree folder and pushes one Level,
  // which Left pops again. The source folder itself arrives while levels_ is empty: it gets no
  // verdict, and root_ receives what is found in it.
  bool Entered(const std::string& path, std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int folder,
               int error) override {
    Level at;
    at.path = path;
    at.receiver = root_;
    if (!levels_.empty() && next_ == Found::kMailbox) next_ = store_.SettleMailbox(path, entries, error);
    if (next_ == Found::kNothing && !levels_.empty()) {
      // Not a folder of the tree after all: nothing below it is looked at.
      at.receiver = levels_.back().receiver;
      at.insideMailbox = levels_.back().insideMailbox;
      // A level is pushed even for a folder that is passed over, to keep Entered and Left paired.
      // Its list of sub-folders stays empty, so NextSubfolder ends at once.
      levels_.push_back(std::move(at));
      return true;
    }
    if (presenter_) presenter_->PostMessage(UTF8ToWString(path));
    bool skipMessages = false;
    if (!levels_.empty()) {
      const Level& parent = levels_.back();
      // Folders found here go below the parent's receiver unless a branch below changes that. A
      // sole version folder matches neither branch, so "V2/Mailboxes" appears as "/Mailboxes".
      at.receiver = parent.receiver;
      at.insideMailbox = parent.insideMailbox;
      if (next_ == Found::kMailbox) {
        const boost::shared_ptr<AssetFolderBase> mailbox = store_.MakeMailbox(path, parent.receiver);
        parent.receiver->AddSubFolder(mailbox);
        // The mailbox's folder is counted from this listing of it, not listed again.
        const auto counted = boost::dynamic_pointer_cast<AppleMailAssetFolderV1>(mailbox);
        if ((counted ? counted->UpdateUnitCount(entries, error, folder, store_.walk_.Ends()) : mailbox->UpdateUnitCount()) !=
            kOperationSucceeded)
          return false;
        // Its "Messages" folder, listed by the count, is entered only when a folder may lie in it.
        skipMessages = counted && counted->MessagesFolderHoldsNoFolder();
        // A folder of the mailbox that cannot be listed is named now; the mailbox's export fails.
        if (const auto apple = boost::dynamic_pointer_cast<AppleAssetFolder>(mailbox)) {
          if (const auto unlistable = apple->Unlistable()) store_.NoteUnlisted(unlistable->first, unlistable->second);
        }
        at.receiver = mailbox;
        at.insideMailbox = true;
      } else if (next_ == Found::kFolder) {
        // The new folder knows its parent, but the parent does not list it yet; Left adds it if a
        // mailbox turned up below.
        at.folder = boost::make_shared<AppleAssetFolder>(-1, store_.AccountFolderName(path), path,
                                                         store_.shared_from_this(), parent.receiver);
        at.receiver = at.folder;
        at.insideMailbox = false;
      }
    }
    for (const ZTFileSystem::FolderWalk::Entry& entry : entries) {
      if (entry.kind == ZTFileSystem::EntryKind::kDirectory) {
        if (skipMessages && entry.name == kMessagesFolder) continue;
        at.folders.names.push_back(entry.name);
      } else if (entry.kind == ZTFileSystem::EntryKind::kBrokenLink && entry.error == ELOOP) {
        // Named as a link that cannot be followed.
        store_.AcceptPath(JoinPath(path, entry.name));
      }
    }
    if (error != 0) {
      store_.NoteUnlisted(path, error);
      // A mailbox whose folder cannot be listed fails its export with the reason.
      if (const auto mailbox = boost::dynamic_pointer_cast<AppleMailAssetFolderV1>(at.receiver);
          mailbox && next_ == Found::kMailbox && !levels_.empty()) {
        // at.receiver can also be an enclosing mailbox, inherited by a folder that is none itself.
        // The test of next_ limits the failure to the mailbox whose own folder could not be
        // listed.
        mailbox->NoteUnlistable(path, error);
      }
    }
    levels_.push_back(std::move(at));
    return true;
  }

  std::optional<std::string> NextSubfolder() override {
    Level& at = levels_.back();
    while (std::optional<std::string> name = at.folders.Next()) {
      // The verdict stays in next_ for the Entered call that follows, so it must not be changed in
      // between. Names judged kNothing are skipped here and never entered.
      next_ = store_.Classify(JoinPath(at.path, *name), *name, at.insideMailbox);
      if (next_ != Found::kNothing) return name;
    }
    return std::nullopt;
  }

  void Left() override {
    Level at = std::move(levels_.back());
    levels_.pop_back();
    // Sub-folders are left before their parent, so the count is final here. For "Old/Mail/X.mbox",
    // X joins Mail when entered, Mail joins Old when left, and Old then joins the root. A branch
    // without mailboxes is dropped with its Level. The source folder has no at.folder, which keeps
    // levels_.back() from being reached on an empty stack.
    if (at.folder && at.folder->GetSubFolderCount() != 0) levels_.back().receiver->AddSubFolder(at.folder);
  }

  void LinkLeftOut(const std::string& path, const ZTFileSystem::ContainedFolder::Located&) override {
    // Called for the note it writes; the answer is not needed, since the link is already left out.
    store_.AcceptPath(path);
  }

  void EnteredBefore(const std::string&) override {}

  void ExportFolderLeftOut(const std::string& path) override { store_.NoteExportFolder(path); }

 private:
  // A folder entered, with its sub-folders and the next of them to enter.
  struct Level {
    std::string path;
    // The folder that the mailboxes found here go below.
    boost::shared_ptr<AssetFolderBase> receiver;
    // The plain folder made for this one, added to its parent once a mailbox lies below it.
    boost::shared_ptr<AssetFolderBase> folder;
    bool insideMailbox = false;
    ZTFileSystem::FolderWalk::Subfolders folders;
  };

  AppleMailFolderLayoutStore& store_;
  const boost::shared_ptr<AssetFolderBase> root_;
  // A reference to the caller's pointer, like store_: a TreeWalk may not outlive the ScanTree call
  // that makes it.
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter_;
  std::vector<Level> levels_;
  // What the folder NextSubfolder named last is.
  Found next_ = Found::kNothing;
};

OperationResultCode AppleMailFolderLayoutStore::ScanTree(
    const boost::shared_ptr<AssetFolderBase>& root,
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  TreeWalk walk(*this, root, presenter);
  // The tree grows in `root` as the walk goes, so a walk that stops early leaves there what was
  // added so far. A null `cancelable` is passed on as a null pointer.
  return ResultOfWalk(walk_.Walk(GetSourcePath(), walk, cancelable.get()), kOperationFailed);
}

std::wstring AppleMailFolderLayoutStore::AccountFolderName(const std::string& path) const {
  // Matches the full path as text, so just the account folders directly below a version folder are
  // found; others get an empty name.
  const auto found = accountNames_.find(path);
  return found == accountNames_.end() ? std::wstring() : found->second;
}

// Fills accountNames_, keyed by full folder path, from two sources: the property list for version
// 2 and the accounts database for version 3 and above. It also records the sole version folder. A
// source that is absent or unreadable does not stop the scan.
void AppleMailFolderLayoutStore::ReadAccountNames(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  accountNames_.clear();
  soleVersionFolder_.clear();
  std::map<int32_t, std::string> versionFolders;
  std::error_code error;
  // The error_code forms do not throw. A source path that cannot be listed gives no version
  // folders, and an error midway keeps those found before it.
  for (fs::directory_iterator listing(GetSourcePath(), error), end; !error && listing != end;
       listing.increment(error)) {
    std::error_code kindError;
    const std::optional<int32_t> version = VersionOfFolder(listing->path().filename().string());
    if (version && listing->is_directory(kindError)) versionFolders[*version] = listing->path().string();
  }
  // With "V2" alone its level is left out of the tree; with "V2" and "V9" neither is recorded, so
  // both remain as separate levels.
  if (versionFolders.size() == 1) soleVersionFolder_ = versionFolders.begin()->second;
  if (versionFolders.count(2) != 0) {
    const std::string accounts = JoinPath(JoinPath(versionFolders.at(2), kMailDataFolder), kAccountsPlist);
    if (PathExists(accounts) && AcceptPath(accounts)) {
      for (const PlistAccount& account : ReadAccountsPlist(contained_, accounts)) {
        if (account.folderName.empty()) continue;
        const char* fallback = account.type == kLocalAccount ? "On My Mac"
                               : account.type == kRSSAccount ? "RSS Feeds"
                                                             : nullptr;
        const std::string shown = account.ShownName(fallback);
        // An account without a name to show gets no entry. The local and RSS accounts have a
        // fallback text; other types pass null.
        if (!shown.empty()) accountNames_[JoinPath(versionFolders.at(2), account.folderName)] = UTF8ToWString(shown);
      }
    }
  }
  // The map is ordered by number, so its last key is the highest version. "V2" alone stops here,
  // while "V2" with "V9" goes on to the database.
  if (versionFolders.empty() || versionFolders.rbegin()->first < 3) return;
  int accountsVersion = 0;
  std::string accountsPath;
  if (AppleMailStoreHelper::DetermineAccountsInfo(ParentPathOf(GetSourcePath()), accountsVersion, accountsPath) != 0) {
    return;
  }
  std::string problem;
  const auto names = ReadAccountsDatabase(
      accountsPath, [this, cancelable] { return StopRequested() || (cancelable && cancelable->IsCancelled()); },
      problem);
  if (!names) {
    const std::string text = "The accounts database " + accountsPath + " cannot be read (" + problem +
                             "); the account folders are shown under their folder names.";
    ZT_DIAGNOSTIC_ERROR("%s WARNING: %s\n", text.c_str());
    // Logged directly, not through NoteOnce, so this warning takes no place in refused_. Names
    // already read from the version 2 property list stay in use.
    if (scanLogger_) scanLogger_->Log(L"[Warning] " + UTF8ToWString(text), false, true);
    return;
  }
  for (const auto& [version, folder] : versionFolders) {
    // The one database serves the version folders from 3 up: with "V8" and "V9", an identifier
    // "ACC" is entered under both paths. Version 2 is skipped because its names come from the
    // property list.
    if (version < 3) continue;
    for (const auto& [identifier, name] : *names) accountNames_[JoinPath(folder, identifier)] = name;
  }
}

}  // namespace ZentrelMIMEEngineCommon
