#include "engine/mime/MBOXAssetStore.h"

#include <boost/make_shared.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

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
  BeginWalk();
  if (EntryKindOf(source) == EntryKind::kDirectory) {
    const bool archive = GetStoreType() == kStoreAppleMailArchive;
    const std::string rootPath = archive ? source : source + "/" + StemOf(fileName) + ".mbox";
    const auto root = boost::make_shared<MBOXAssetFolder>(rootPath, name, archive, self, none, 0);
    if (!CanListFolder(source)) return kOperationFailed;
    OperationResultCode result = root->UpdateUnitCount();
    if (result != kOperationSucceeded) return result;
    EnterDirectory(source);
    result = ScanFolderTree(source, root, presenter, cancelable);
    // The root's own mailbox file is handed out by the child the scan made on it, not twice.
    for (const boost::shared_ptr<IAssetFolderMutable>& child : root->GetSubFoldersMutable()) {
      const auto mailbox = boost::dynamic_pointer_cast<MBOXAssetFolder>(child);
      std::error_code error;
      if (mailbox && !root->GetMBOXFilePath().empty() &&
          std::filesystem::equivalent(mailbox->GetMBOXFilePath(), root->GetMBOXFilePath(), error)) {
        root->DropItems();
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

OperationResultCode MBOXAssetStore::ScanFolderTree(
    const std::string& directory, const boost::shared_ptr<MBOXAssetFolder>& parent,
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (EntryKindOf(directory) != EntryKind::kDirectory) return kOperationSucceeded;
  if (presenter) presenter->PostMessage(UTF8ToWString(directory));
  const boost::weak_ptr<IAssetStore> self = shared_from_this();
  const bool archive = GetStoreType() == kStoreAppleMailArchive;
  std::vector<std::string> directories;
  // A folder that cannot be listed holds nothing, and the user hears of it; a listing that fails
  // half-way is an error.
  std::optional<std::filesystem::directory_iterator> listing = ListFolder(directory);
  if (!listing) return kOperationSucceeded;
  for (const std::filesystem::directory_entry& entry : *listing) {
    if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
    const std::string path = entry.path().string();
    const std::string fileName = FileNameOf(path);
    if (fileName.empty() || fileName[0] == '.') {
      NoteNotTaken(path, L"hidden");
      continue;
    }
    const std::string extension = ExtensionOf(fileName);
    const bool mboxExtension = EqualsIgnoringCase(extension, mbox::kMboxExtension);
    // A mailbox file keeps its whole name ("Inbox", "Sent 2020"); a ".mbox" file or package is
    // named without the extension.
    const std::wstring name = mboxExtension ? std::wstring() : UTF8ToWString(fileName);
    boost::shared_ptr<MBOXAssetFolder> folder;
    switch (ListedEntryKind(path)) {
      case EntryKind::kDirectory: {
        const std::string packageFile = path + "/" + mbox::kPackageFile;
        if (!mboxExtension) {
          directories.push_back(path);
        } else if (IsMboxFile(packageFile)) {
          folder = boost::make_shared<MBOXAssetFolder>(path, L"", true, self, parent, 0);
        } else if (const int error = ReadErrorOf(packageFile); error != 0 && error != ENOENT && error != ENODEV) {
          // A mailbox that cannot be read stays in the tree, where its export fails with the
          // reason.
          NoteUnreadable(packageFile, ReadErrorText(error), false);
          folder = boost::make_shared<MBOXAssetFolder>(path, L"", true, self, parent, 0);
        } else {
          // A ".mbox" folder without a mailbox file is a folder like any other.
          directories.push_back(path);
        }
        break;
      }
      case EntryKind::kRegularFile:
        if (IsMboxFile(path)) {
          // An empty file is a mailbox without messages where its name says mailbox: "Trash",
          // "Drafts.mbox"; not where it names another kind of file.
          std::error_code error;
          if (std::filesystem::file_size(path, error) == 0 && !error && !extension.empty() && !mboxExtension) {
            NoteNotTaken(path, L"an empty file");
          } else {
            folder = boost::make_shared<MBOXAssetFolder>(path, name, false, self, parent, 0);
          }
        } else if (const int error = ReadErrorOf(path); error != 0) {
          NoteUnreadable(path, ReadErrorText(error), false);
          if (extension.empty() || mboxExtension) {
            folder = boost::make_shared<MBOXAssetFolder>(path, name, false, self, parent, 0);
          }
        } else {
          NoteNotTaken(path, L"not an mbox file (it does not begin with a \"From \" line)");
        }
        break;
      default:
        // Noted by ListedEntryKind.
        break;
    }
    if (folder) {
      parent->AddSubFolder(folder);
      const OperationResultCode result = folder->UpdateUnitCount();
      if (result != kOperationSucceeded) return result;
    }
  }
  for (const std::string& path : directories) {
    // A link back up the tree, or a second link to one folder, is walked once.
    if (!EnterDirectory(path)) continue;
    // The mailboxes in "Work" and in Thunderbird's "Work.sbd" go below the mailbox "Work" beside
    // them, or below a folder "Work" made for them.
    const std::string fileName = FileNameOf(path);
    const bool subfolders = EqualsIgnoringCase(ExtensionOf(fileName), mbox::kSubfolderExtension);
    const bool mboxExtension = EqualsIgnoringCase(ExtensionOf(fileName), mbox::kMboxExtension);
    const std::string ownerName = subfolders || mboxExtension ? StemOf(fileName) : fileName;
    auto folder = boost::dynamic_pointer_cast<MBOXAssetFolder>(parent->GetSubFolderMutable(UTF8ToWString(ownerName)));
    if (!folder) {
      if (subfolders) {
        folder = boost::make_shared<MBOXAssetFolder>(ParentPathOf(path) + "/" + ownerName, UTF8ToWString(ownerName),
                                                     false, self, parent, 0);
      } else if (mboxExtension) {
        folder = boost::make_shared<MBOXAssetFolder>(path, L"", true, self, parent, 0);
      } else {
        const std::string folderPath = WStringToUTF8(UTF8ToWString(path) + L".mbox");
        folder = boost::make_shared<MBOXAssetFolder>(folderPath, L"", archive, self, parent, 0);
      }
      parent->AddSubFolder(folder);
    }
    const OperationResultCode result = ScanFolderTree(path, folder, presenter, cancelable);
    if (result != kOperationSucceeded) return result;
    if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
