// The scan of a profile's mail folders on disk: the whole tree where the profile has no usable
// preferences or folder cache, and the mail files the folder cache does not list otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/SourceFiles.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

using tb_detail::IsDirectory;
using tb_detail::Join;
using tb_detail::Normalized;
using ZentrelStringUtilities::UTF8ToWString;

OperationResultCode TBAssetStore::BuildFallbackTree(
    const boost::shared_ptr<TBMorkFolder>& root, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!allowFolderScan_) return kOperationFailed;
  ScanContext context(GetSourcePath());
  context.logger = logger;
  bool any = false;
  for (const auto& [name, kind] :
       {std::pair{fmt::kImapMailFolder, kTBFolderImap}, std::pair{fmt::kLocalMailFolder, kTBFolderLocal}}) {
    const std::string path = Join(GetSourcePath(), name);
    // Only a mail folder the profile has, and that lies in it, is shown.
    if (!IsDirectory(path) || !MayFollow(path, context)) continue;
    const boost::shared_ptr<TBMorkFolder> top = MakeFolder(path, L"", root, kind);
    if (!ScanDirectory(path, top, presenter, cancelable, kind, context, true)) continue;
    root->AddSubFolder(top);
    any = true;
  }
  // A folder with neither mail folder holds nothing of a profile.
  if (!any) return kOperationFailed;
  SetRootFolder(root);
  return kOperationSucceeded;
}

void TBAssetStore::AddFoldersFoundOnDisk(const boost::shared_ptr<TBMorkFolder>& root, ScanContext& context,
                                         const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (!allowFolderScan_) return;
  std::list<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(root, folders, nullptr);
  for (const boost::shared_ptr<IAssetFolder>& folder : folders) {
    const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(folder);
    if (tb && !tb->MailPath().empty()) context.folders.emplace(Normalized(tb->MailPath()), tb);
  }
  // Mail files the folder cache does not list (one put there by hand, or a folder the client has
  // not listed yet) are found in each account's folder.
  context.supplement = true;
  for (const boost::shared_ptr<IAssetFolder>& child : root->GetSubFolders()) {
    const auto account = boost::dynamic_pointer_cast<TBMorkFolder>(child);
    if (!account || !IsDirectory(account->MailPath()) || !context.contained.Holds(account->MailPath())) continue;
    ScanDirectory(account->MailPath(), account, presenter, cancelable, account->FolderKind(), context, false);
  }
}

bool TBAssetStore::ScanMsfFolder(const std::string& directory, const boost::shared_ptr<TBMorkFolder>& parent,
                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind) {
  ScanContext context(GetSourcePath());
  if (!context.contained.Holds(directory)) return false;
  return ScanDirectory(directory, parent, presenter, cancelable, kind, context, true).value_or(false);
}

namespace {

// Where `path` leads, as ContainedFolder::Locate says, found from its folder's resolution kept in
// `resolvedFolders` where that serves: for an absolute path in normal form whose folder resolves to
// an existing folder, and whose last element is no link (or is missing), the path leads to that
// element in the resolved folder. Any other path is resolved whole. The last element is looked at
// through `looks`.
ZTFileSystem::ContainedFolder::Located LocateFromFolder(const std::string& path,
                                                        const ZTFileSystem::ContainedFolder& contained,
                                                        std::unordered_map<std::string, std::string>& resolvedFolders,
                                                        tb_detail::PathLooks& looks) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == 0 || slash + 1 == path.size() || Normalized(path) != path) {
    return contained.Locate(path);
  }
  const auto [folder, added] = resolvedFolders.try_emplace(path.substr(0, slash));
  if (added) {
    std::string resolved;
    struct stat status;
    if (ZTFileSystem::ResolvePath(folder->first, resolved) == 0 &&
        ZTFileSystem::StatusOfPath(resolved, status, false) == 0 && S_ISDIR(status.st_mode)) {
      folder->second = std::move(resolved);
    }
  }
  if (folder->second.empty()) return contained.Locate(path);
  const tb_detail::PathLooks::Look& look = looks.At(path);
  if ((look.error == 0 && S_ISLNK(look.mode)) || (look.error != 0 && look.error != ENOENT)) {
    return contained.Locate(path);
  }
  ZTFileSystem::ContainedFolder::Located located;
  located.resolved = (folder->second == "/" ? std::string() : folder->second) + path.substr(slash);
  located.place = !contained.Resolved().empty() && ZTFileSystem::IsSameOrBelow(located.resolved, contained.Resolved())
                      ? ZTFileSystem::PathPlace::kInside
                      : ZTFileSystem::PathPlace::kOutside;
  return located;
}

}  // namespace

bool TBAssetStore::MayFollow(const std::string& path, ScanContext& context) {
  const ZTFileSystem::ContainedFolder::Located located =
      LocateFromFolder(path, context.contained, context.resolvedFolders, context.looks);
  if (located.place == ZTFileSystem::PathPlace::kInside) return true;
  LogLeftOut(context.logger, path,
             located.place == ZTFileSystem::PathPlace::kOutside
                 ? std::wstring(L"it leads out of the profile folder")
                 : UTF8ToWString(ZTFileSystem::ContainedFolder::Reason(located)));
  return false;
}

// What one scan of a directory makes of what the folder walk lists: the profile's folders, each
// kept when it holds mail or a summary (or, added to the folder cache's tree, mail), and added to its
// parent once what lies below it is known.
class TBAssetStore::DiskScan : public ZTFileSystem::FolderWalk::Visitor {
 public:
  DiskScan(TBAssetStore& store, ScanContext& context,
           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, uint32_t kind,
           const boost::shared_ptr<TBMorkFolder>& parent, bool accountLevel)
      : store_(store),
        context_(context),
        presenter_(presenter),
        cancelable_(cancelable),
        kind_(kind),
        next_{parent, accountLevel} {}

  // Whether the scan kept something.
  bool Found() const { return found_; }

  bool Entered(const std::string& path, std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int,
               int error) override {
    if (presenter_) presenter_->PostMessage(UTF8ToWString(path));
    Level at;
    at.directory = path;
    at.parent = next_.parent;
    at.accountLevel = next_.accountLevel;
    for (ZTFileSystem::FolderWalk::Entry& entry : entries) {
      if (entry.name.empty() || entry.name.front() == '.') continue;
      if (entry.kind == ZTFileSystem::EntryKind::kBrokenLink && entry.error == ELOOP) {
        LogLeftOut(context_.logger, Join(path, entry.name), L"a loop of links");
        continue;
      }
      at.names.push_back({std::move(entry.name), entry.kind});
    }
    // What could be listed is scanned; the folder that could not be listed whole is named.
    if (error != 0) {
      LogLeftOut(context_.logger, path,
                 L"it cannot be listed (" + UTF8ToWString(ZTFileSystem::PathErrorText(error)) + L")");
    }
    std::sort(at.names.begin(), at.names.end(),
              [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
    levels_.push_back(std::move(at));
    return true;
  }

  std::optional<std::string> NextSubfolder() override {
    for (;;) {
      Level& at = levels_.back();
      if (at.next == at.names.size() || (cancelable_ && cancelable_->IsCancelled())) return std::nullopt;
      const ListedName& named = at.names[at.next++];
      const std::string fileName = named.name;
      const Listed listed = Classify(at, fileName, named.kind == ZTFileSystem::EntryKind::kDirectory);
      // Below an account only a ".sbd" directory holds folders, and a maildir folder is one: any
      // other directory is none of the profile's folders.
      if (listed.isDirectory && !listed.isSubfolders && !listed.isMaildir && !at.accountLevel) continue;
      if (context_.passedOver.count(listed.mailPath) != 0) continue;

      Waiting entry = FolderOf(at, listed);
      if (listed.isSubfolders || (listed.isDirectory && !listed.isMaildir)) {
        // Kept when its scan keeps something.
        entry.keep = false;
        at.waiting = entry;
        at.settledUnentered = false;
        next_ = {entry.folder, at.accountLevel && !listed.isSubfolders};
        return fileName;
      }
      if (listed.isSummary) {
        Settle(at, entry, entry.keep);
        continue;
      }
      // A maildir folder, an mbox file (in a walk that adds to the folder cache's tree, one with
      // mail in it), or the folder its kept subfolders need.
      const std::string& path = listed.path;
      // A folder of the tree already changes nothing but whether this level found something: once
      // it has, the file is not read to tell.
      const bool mail =
          listed.isMaildir ||
          ((entry.created || !at.found) &&
           (context_.supplement ? context_.looks.IsNonEmptyFile(path) && IsMboxFile(path) : IsMboxFile(path)));
      if (!mail && !entry.keep && !listed.isDirectory && entry.created) NameUnreadable(path);
      entry.keep = entry.keep || mail;
      // A link that leads out is named where the listing meets it, and left out of it.
      if (ListsDirectory(at, fileName + fmt::kSubfolderExtension)) {
        at.waiting = entry;
        at.settledUnentered = true;
        next_ = {entry.folder, false};
        return fileName + fmt::kSubfolderExtension;
      }
      Settle(at, entry, entry.keep);
    }
  }

  void Left() override {
    const bool kept = levels_.back().found;
    levels_.pop_back();
    if (levels_.empty()) {
      found_ = kept;
      return;
    }
    Level& waiting = levels_.back();
    Settle(waiting, waiting.waiting, waiting.waiting.keep || kept);
  }

  void LinkLeftOut(const std::string& path, const ZTFileSystem::ContainedFolder::Located& located) override {
    const std::string name = FileNameOf(path);
    if (name.empty() || name.front() == '.') return;
    LogLeftOut(context_.logger, path,
               located.place == ZTFileSystem::PathPlace::kOutside
                   ? std::wstring(L"it leads out of the profile folder")
                   : UTF8ToWString(ZTFileSystem::ContainedFolder::Reason(located)));
  }

  void ExportFolderLeftOut(const std::string& path) override {
    LogLeftOut(context_.logger, path, L"it is an earlier export of this program, not mail");
  }

  void EnteredBefore(const std::string&) override {
    // A mail file's subfolder directory read already leaves the mail file's folder as it is.
    if (!levels_.empty() && levels_.back().settledUnentered) {
      Level& at = levels_.back();
      Settle(at, at.waiting, at.waiting.keep);
    }
  }

 private:
  // An entry whose sub-directory is being scanned: it waits for what that scan kept.
  struct Waiting {
    std::string mailPath;
    boost::shared_ptr<TBMorkFolder> folder;
    bool created = false;
    // Kept whatever the sub-directory holds (a mail file, a maildir or a summary of its own).
    bool keep = false;
  };
  // A name of a listing, with what stands there as the listing found it (links followed).
  struct ListedName {
    std::string name;
    ZTFileSystem::EntryKind kind = ZTFileSystem::EntryKind::kMissing;
  };
  // A directory entered and not yet done, with its entries in name order and the next of them.
  struct Level {
    std::string directory;
    boost::shared_ptr<TBMorkFolder> parent;
    bool accountLevel = false;
    std::vector<ListedName> names;
    size_t next = 0;
    bool found = false;
    Waiting waiting;
    // The waiting entry is settled as it is when its sub-directory is not entered.
    bool settledUnentered = false;
  };
  // The folder the next directory entered fills.
  struct Next {
    boost::shared_ptr<TBMorkFolder> parent;
    bool accountLevel = false;
  };

  // What one name of a listing is: a directory (of subfolders, or a maildir folder) or a file (a
  // summary, else a mail file), and the mail path of the folder it stands for.
  struct Listed {
    std::string path;
    bool isDirectory = false;
    bool isSubfolders = false;
    bool isMaildir = false;
    bool isSummary = false;
    std::string folderName;
    std::string mailPath;
  };

  // Whether the listing of `at` names a directory `fileName` (a link that leads to one in the
  // profile included).
  static bool ListsDirectory(const Level& at, const std::string& fileName) {
    const auto found =
        std::lower_bound(at.names.begin(), at.names.end(), fileName,
                         [](const ListedName& named, const std::string& name) { return named.name < name; });
    return found != at.names.end() && found->name == fileName && found->kind == ZTFileSystem::EntryKind::kDirectory;
  }

  // `isDirectory`: the listing found a directory at the name (links followed).
  static Listed Classify(const Level& at, const std::string& fileName, bool isDirectory) {
    Listed listed;
    listed.path = Join(at.directory, fileName);
    listed.isDirectory = isDirectory;
    const std::string extension = fs::path(fileName).extension().string();
    listed.isSubfolders = listed.isDirectory && extension == fmt::kSubfolderExtension;
    listed.isMaildir =
        listed.isDirectory && !listed.isSubfolders && IsDirectory(Join(listed.path, fmt::kMaildirMessages));
    listed.isSummary = !listed.isDirectory && extension == fmt::kSummaryExtension;
    listed.folderName = listed.isSubfolders || listed.isSummary ? fs::path(fileName).stem().string() : fileName;
    listed.mailPath = Normalized(Join(at.directory, listed.folderName));
    return listed;
  }

  // The folder a name of the listing stands for: one of the tree already, else a new one (not kept
  // yet, unless it is a folder of the profile by its summary alone).
  Waiting FolderOf(const Level& at, const Listed& listed) {
    Waiting entry;
    entry.mailPath = listed.mailPath;
    if (const auto known = context_.folders.find(listed.mailPath); known != context_.folders.end()) {
      entry.folder = known->second;
      return entry;
    }
    std::wstring wideName = UTF8ToWString(listed.folderName);
    if (context_.supplement) {
      // A sibling of that name stands for another mail file: this one is told apart.
      const std::wstring base = wideName;
      for (int n = 2; at.parent->GetSubFolder(wideName); ++n) wideName = base + L" (" + std::to_wstring(n) + L")";
    }
    entry.folder = store_.MakeFolder(listed.mailPath, wideName, at.parent, kind_);
    entry.created = true;
    // A summary alone makes a folder of the profile; added to the folder cache's tree, a
    // folder must hold mail.
    const std::string summary = entry.folder->SummaryPath();
    entry.keep = !context_.supplement && context_.looks.Exists(summary) &&
                 (!S_ISLNK(context_.looks.At(summary).mode) || context_.contained.Holds(summary));
    return entry;
  }

  // A mail file found here that cannot be read, or a FIFO, socket or device of a folder's name, is
  // no folder to read; it is named, not passed over in silence (a folder the folder cache lists is
  // named where its file is read). It is opened as the export would open it, through the profile's
  // folder check (a link out was named where it was met).
  void NameUnreadable(const std::string& path) {
    const int fd = context_.contained.OpenFileInside(path);
    const int refusal = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (refusal != 0 && refusal != ENOENT && refusal != ZTFileSystem::kLeadsOut) {
      LogLeftOut(context_.logger, path, LeftOutReason(refusal));
    }
  }

  // An entry's end: a folder kept joins its parent.
  void Settle(Level& at, const Waiting& entry, bool keep) {
    if (!keep) return;
    at.found = true;
    if (entry.created) {
      at.parent->AddSubFolder(entry.folder);
      context_.folders.emplace(entry.mailPath, entry.folder);
    }
  }

  TBAssetStore& store_;
  ScanContext& context_;
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter_;
  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable_;
  const uint32_t kind_;
  Next next_;
  std::vector<Level> levels_;
  bool found_ = false;
};

std::optional<bool> TBAssetStore::ScanDirectory(const std::string& directory,
                                                const boost::shared_ptr<TBMorkFolder>& parent,
                                                const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                uint32_t kind, ScanContext& context, bool accountLevel) {
  DiskScan scan(*this, context, presenter, cancelable, kind, parent, accountLevel);
  // The scan ends each level itself when cancelled, so that what it kept joins the tree.
  if (context.walk.Walk(directory, scan) == ZTFileSystem::FolderWalk::Result::kEnteredBefore) return std::nullopt;
  return scan.Found();
}

}  // namespace ZentrelMIMEEngineCommon
