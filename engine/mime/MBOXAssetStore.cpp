#include "engine/mime/MBOXAssetStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/Processors.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/WorkAhead.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

// A folder listing this many regular files or more has them probed on helper threads too, as many
// as the processors allow beside the listing thread, at most kMostProbeHelpers: each probe is a
// few calls to the system, which the threads make at once while the listing thread builds the
// tree from the answers. The helpers end before the folder's descriptor is let go.
constexpr size_t kProbesAheadFrom = 32;
constexpr unsigned kMostProbeHelpers = 2;

// Whether EnterFolder probes the listed `entry` in the open folder: a regular file, not hidden,
// not reached through a link.
bool ProbedInFolder(const ZTFileSystem::FolderWalk::Entry& entry) {
  return !entry.name.empty() && entry.name[0] != '.' && entry.kind == EntryKind::kRegularFile && !entry.link;
}

std::wstring DefaultDisplayName(const std::wstring& displayName, int storeType) {
  if (!displayName.empty()) return displayName;
  return storeType == kStoreAppleMailArchive ? L"Apple Mail Mailbox Archive" : L"MBOX Store";
}

}  // namespace

MBOXAssetStore::MBOXAssetStore(const std::string& sourcePath, const std::wstring& displayName,
                               const std::string& stateDbPath, int storeType)
    : FileSourceAssetStore(sourcePath, DefaultDisplayName(displayName, storeType),
                           static_cast<AssetStoreType>(storeType), stateDbPath, "MBOXAssetStore") {}

MBOXAssetStore::~MBOXAssetStore() { defaultFolder_.reset(); }

bool MBOXAssetStore::SupportsFolderType(int32_t) const { return false; }

OperationResultCode MBOXAssetStore::GetDefaultFolderMutable(AssetType assetType, bool create,
                                                            const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                            const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                            boost::shared_ptr<IAssetFolderMutable>& out) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  if (!defaultFolder_ && create) {
    const auto root = boost::dynamic_pointer_cast<MBOXAssetFolder>(GetRootFolderMutable());
    if (GetStoreType() != kStoreAppleMailArchive) {
      defaultFolder_ = root;
    } else if (root) {
      defaultFolder_ = boost::dynamic_pointer_cast<MBOXAssetFolder>(root->GetSubFolderMutable(L"Mails"));
      if (!defaultFolder_) {
        defaultFolder_ = boost::make_shared<MBOXAssetFolder>(GetSourcePath() + "/Mails.mbox", L"", true,
                                                             shared_from_this(), root, 1);
        root->AddSubFolder(defaultFolder_);
      }
    }
  }
  out = defaultFolder_;
  return assetType == kAssetEmail ? kOperationSucceeded : kOperationFailed;
}

OperationResultCode MBOXAssetStore::PrepareFolders(
    const std::set<std::string>&, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  const boost::weak_ptr<IAssetFolder> none;
  const std::string source = GetSourcePath();
  const std::string fileName = FileNameOf(source);
  const std::wstring name = UTF8ToWString(fileName);
  BeginWalk(EntryKindOf(source) == EntryKind::kDirectory ? source : ParentPathOf(source));
  if (EntryKindOf(source) == EntryKind::kDirectory) {
    const bool archive = GetStoreType() == kStoreAppleMailArchive;
    const std::string rootPath = archive ? source : source + "/" + StemOf(fileName) + ".mbox";
    const auto root = boost::make_shared<MBOXAssetFolder>(rootPath, name, archive, self, none, 0);
    if (!CanListFolder(source)) return kOperationFailed;
    OperationResultCode result = root->UpdateUnitCount();
    if (result != kOperationSucceeded) return result;
    result = ScanFolderTree(source, root, presenter, cancelable);
    // The root's own mailbox file is handed out by the child the scan made on it, not twice. Only
    // a root whose file is there can be one of them.
    std::error_code missing;
    if (!root->GetMBOXFilePath().empty() && std::filesystem::exists(root->GetMBOXFilePath(), missing)) {
      for (const boost::shared_ptr<IAssetFolderMutable>& child : root->GetSubFoldersMutable()) {
        const auto mailbox = boost::dynamic_pointer_cast<MBOXAssetFolder>(child);
        std::error_code error;
        if (mailbox && std::filesystem::equivalent(mailbox->GetMBOXFilePath(), root->GetMBOXFilePath(), error)) {
          root->DropItems();
        }
      }
    }
    defaultFolder_.reset();
    SetRootFolder(root);
    return result;
  }
  // One file chosen on its own must be an mbox file: any other file would be cut into one message
  // that is no mail.
  if (!IsMboxFile(source)) {
    const int error = ReadErrorOf(source);
    if (error != 0) {
      NoteUnreadable(source, ReadErrorText(error), false);
    } else {
      NoteForUser(UTF8ToWString(source) + L" is not an mbox file: an mbox file begins with a line \"From \".");
    }
    return kOperationFailed;
  }
  const auto root = boost::make_shared<MBOXAssetFolder>(ParentPathOf(source), name, false, self, none, 0);
  // The root stands for the folder that holds the file; the file's messages are its child's.
  root->DropItems();
  const auto child = boost::make_shared<MBOXAssetFolder>(source, name, false, self, root, 0);
  OperationResultCode result = child->UpdateUnitCount();
  if (result != kOperationSucceeded) return result;
  root->AddSubFolder(child);
  defaultFolder_.reset();
  SetRootFolder(root);
  return kOperationSucceeded;
}

// The walk's folders as mailboxes: one folder below the folder of the directory for each mailbox
// the directory holds, and one for each directory the walk enters (or the mailbox of its name).
class MBOXAssetStore::TreeWalk : public SourceWalk {
 public:
  TreeWalk(MBOXAssetStore& store, const boost::shared_ptr<MBOXAssetFolder>& top,
           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable)
      : SourceWalk(store), mbox_(store), top_(top), presenter_(presenter), cancelable_(cancelable) {}

  OperationResultCode Result() const { return result_; }

  bool Entered(const std::string& path, std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int opened,
               int error) override {
    const boost::shared_ptr<MBOXAssetFolder> folder = levels_.empty() ? top_ : FolderOf(path);
    std::vector<std::string> directories;
    result_ = mbox_.EnterFolder(path, opened, entries, error, folder, *this, presenter_, cancelable_, directories);
    levels_.push_back({path, folder, {std::move(directories)}});
    return result_ == kOperationSucceeded;
  }

  std::optional<std::string> NextSubfolder() override { return levels_.back().directories.Next(); }

  void Left() override { levels_.pop_back(); }

  void LinkLeftOut(const std::string& path, const ZTFileSystem::ContainedFolder::Located& located) override {
    const std::string name = FileNameOf(path);
    if (name.empty() || name[0] == '.') {
      mbox_.NoteNotTaken(path, L"hidden");
    } else {
      SourceWalk::LinkLeftOut(path, located);
    }
  }

 private:
  // A directory entered, with its sub-directories and the next of them to enter.
  struct Level {
    std::string path;
    boost::shared_ptr<MBOXAssetFolder> folder;
    ZTFileSystem::FolderWalk::Subfolders directories;
  };

  // The folder of the directory at `path` entered below the directory entered last: the mailboxes
  // in "Work" and in Thunderbird's "Work.sbd" go below the mailbox "Work" beside them, or below a
  // folder "Work" made for them.
  boost::shared_ptr<MBOXAssetFolder> FolderOf(const std::string& path) {
    const Level& top = levels_.back();
    const std::string name = FileNameOf(path);
    const bool subfolders =
        ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(name), mbox::kSubfolderExtension);
    const bool mboxExtension = ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(name), mbox::kMboxExtension);
    const std::string ownerName = subfolders || mboxExtension ? StemOf(name) : name;
    const boost::shared_ptr<MBOXAssetFolder> owner = top.folder;
    auto folder = boost::dynamic_pointer_cast<MBOXAssetFolder>(owner->GetSubFolderMutable(UTF8ToWString(ownerName)));
    if (folder) return folder;
    const boost::weak_ptr<IAssetStore> self = mbox_.shared_from_this();
    if (subfolders) {
      folder = boost::make_shared<MBOXAssetFolder>(top.path + "/" + ownerName, UTF8ToWString(ownerName), false, self,
                                                   owner, 0);
    } else if (mboxExtension) {
      folder = boost::make_shared<MBOXAssetFolder>(path, L"", true, self, owner, 0);
    } else {
      const std::string folderPath = WStringToUTF8(UTF8ToWString(path) + L".mbox");
      folder = boost::make_shared<MBOXAssetFolder>(folderPath, L"", mbox_.GetStoreType() == kStoreAppleMailArchive,
                                                   self, owner, 0);
    }
    owner->AddSubFolder(folder);
    return folder;
  }

  MBOXAssetStore& mbox_;
  const boost::shared_ptr<MBOXAssetFolder> top_;
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter_;
  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable_;
  std::vector<Level> levels_;
  OperationResultCode result_ = kOperationSucceeded;
};

OperationResultCode MBOXAssetStore::ScanFolderTree(
    const std::string& directory, const boost::shared_ptr<MBOXAssetFolder>& parent,
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (EntryKindOf(directory) != EntryKind::kDirectory) return kOperationSucceeded;
  TreeWalk walk(*this, parent, presenter, cancelable);
  return ResultOfWalk(Walk(directory, walk, cancelable), walk.Result());
}

OperationResultCode MBOXAssetStore::EnterFolder(const std::string& directory, int opened,
                                                const std::vector<ZTFileSystem::FolderWalk::Entry>& entries,
                                                int listError, const boost::shared_ptr<MBOXAssetFolder>& parent,
                                                SourceWalk& walk,
                                                const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                std::vector<std::string>& directories) {
  if (presenter) presenter->PostMessage(UTF8ToWString(directory));
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  // The files probed in the open folder, in the listing's order, probed ahead of the loop below.
  std::vector<size_t> probed;
  if (opened >= 0) {
    for (size_t at = 0; at < entries.size(); ++at) {
      if (ProbedInFolder(entries[at])) probed.push_back(at);
    }
  }
  const unsigned helpers =
      probed.size() < kProbesAheadFrom
          ? 0
          : std::min(ZentrelCommon::UsableProcessorCount() - 1, kMostProbeHelpers);
  WorkAhead<MboxProbe> probes(
      probed.size(), [&](size_t at) { return ProbeMboxFileIn(opened, entries[probed[at]].name); }, helpers);
  size_t probesTaken = 0;
  for (const ZTFileSystem::FolderWalk::Entry& entry : entries) {
    if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
    const std::string path = directory + "/" + entry.name;
    const std::string& fileName = entry.name;
    if (fileName.empty() || fileName[0] == '.') {
      NoteNotTaken(path, L"hidden");
      continue;
    }
    const std::string extension = ExtensionOf(fileName);
    const bool mboxExtension = ZentrelStringUtilities::EqualsIgnoringASCIICase(extension, mbox::kMboxExtension);
    // A mailbox file keeps its whole name ("Inbox", "Sent 2020"); a ".mbox" file or package is
    // named without the extension.
    const std::wstring folderName = mboxExtension ? std::wstring() : UTF8ToWString(fileName);
    boost::shared_ptr<MBOXAssetFolder> folder;
    // The size of the folder's mailbox file where the probe of it found it.
    std::optional<MboxProbe> sized;
    switch (walk.NoteListedEntry(directory, entry)) {
      case EntryKind::kDirectory: {
        const std::string packageFile = path + "/" + mbox::kPackageFile;
        if (!mboxExtension) {
          directories.push_back(fileName);
        } else if (IsMboxFile(packageFile)) {
          folder = boost::make_shared<MBOXAssetFolder>(path, L"", true, self, parent, 0);
        } else if (const int error = ReadErrorOf(packageFile); error != 0 && error != ENOENT && error != ENODEV) {
          // A mailbox that cannot be read stays in the tree, where its export fails with the
          // reason.
          NoteUnreadable(packageFile, ReadErrorText(error), false);
          folder = boost::make_shared<MBOXAssetFolder>(path, L"", true, self, parent, 0);
        } else {
          // A package whose mailbox file holds no mbox messages is named; a ".mbox" folder
          // without a mailbox file is a folder like any other.
          if (error == 0) NoteNotAnMbox(packageFile);
          directories.push_back(fileName);
        }
        break;
      }
      case EntryKind::kRegularFile: {
        // Opened once, in the folder listed, for what it holds and its size; a link (or a file
        // that became one since the listing) by its path.
        std::optional<MboxProbe> probe;
        if (opened >= 0 && !entry.link) probe = probes.Take(probesTaken++);
        if (!probe || probe->error == ELOOP) probe = ProbeMboxFile(path);
        if (probe->error == 0 && probe->mbox) {
          // An empty file is a mailbox without messages where its name says mailbox: "Trash",
          // "Drafts.mbox"; not where it names another kind of file.
          if (probe->bytes == 0 && !extension.empty() && !mboxExtension) {
            NoteNotTaken(path, L"an empty file");
          } else {
            folder = boost::make_shared<MBOXAssetFolder>(path, folderName, false, self, parent, 0);
            sized = probe;
          }
        } else if (const int error = probe->error; error != 0) {
          NoteUnreadable(path, ReadErrorText(error), false);
          if (extension.empty() || mboxExtension) {
            folder = boost::make_shared<MBOXAssetFolder>(path, folderName, false, self, parent, 0);
          }
        } else if (mboxExtension) {
          // Its name says mailbox: what it holds is mail the user meant to convert.
          NoteNotAnMbox(path);
        } else {
          NoteNotTaken(path, L"not an mbox file (it does not begin with a \"From \" line)");
        }
        break;
      }
      default:
        // Noted by NoteListedEntry.
        break;
    }
    if (folder) {
      parent->AddSubFolder(folder);
      if (sized) {
        folder->TakeListedFile(sized->bytes, sized->device, sized->inode);
      } else if (const OperationResultCode result = folder->UpdateUnitCount(); result != kOperationSucceeded) {
        return result;
      }
    }
  }
  // A folder that cannot be listed holds what was listed, and the user hears of it; one that holds
  // no mailbox file of its own fails its export with the reason, as it cannot be read.
  if (listError != 0) {
    NoteUnreadable(directory, ZTFileSystem::PathErrorText(listError), true);
    parent->NoteUnlistable(directory, listError);
  }
  return kOperationSucceeded;
}

void MBOXAssetStore::NoteNotAnMbox(const std::string& path) {
  NoteForUser(UTF8ToWString(path) + L" is left out: it is not an mbox file (it does not begin with a \"From \" line).");
}

}  // namespace ZentrelMIMEEngineCommon
