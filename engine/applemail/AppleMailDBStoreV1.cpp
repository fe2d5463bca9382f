/*
 * Sorts the folders below the source path into mailboxes, plain folders and folders to pass over,
 * and builds the folder tree from that. Classify judges a folder by name before it is entered; a
 * mailbox verdict is then tested again by SettleMailbox against the folder's own listing. Both
 * hand a folder that is no mailbox to Settled, so the two ways follow the same rule. The walk
 * itself, and the adding of folders to their parents, are done by the base class.
 */
#include "engine/applemail/AppleMailDBStoreV1.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

// ASCII case is ignored, so "Work.MBOX" is taken like "Work.mbox".
bool IsFirstLayoutMailboxExtension(const std::string& extension) {
  return ZentrelStringUtilities::EqualsIgnoringASCIICase(extension, kMboxExtension) ||
         ZentrelStringUtilities::EqualsIgnoringASCIICase(extension, kImapMboxExtension) ||
         ZentrelStringUtilities::EqualsIgnoringASCIICase(extension, kRssMboxExtension);
}

}  // namespace

AppleMailDBStoreV1::AppleMailDBStoreV1(const std::string& sourcePath, const std::wstring& displayName,
                                       const std::string& stateDbPath)
    : AppleMailFolderLayoutStore(sourcePath, displayName, kStoreAppleMailLayout1, stateDbPath) {}

OperationResultCode AppleMailDBStoreV1::PrepareFolders(
    const std::set<std::string>&, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto root =
      boost::make_shared<AppleAssetFolder>(-1, UTF8ToWString(GetSourcePath()), "", shared_from_this(), nullptr);
  // ScanTree walks with the walk_ made here, and Settled depends on the sole version folder found
  // here, so this call has to come first.
  BeginScan(logger, cancelable);
  const OperationResultCode result = ScanTree(root, presenter, cancelable);
  SetRootFolder(root);
  return result;
}

AppleMailFolderLayoutStore::Found AppleMailDBStoreV1::Classify(const std::string& path, const std::string& name, bool) {
  // What a mailbox holds is seen once the walk lists it (SettleMailbox).
  if (IsFirstLayoutMailboxExtension(ExtensionOf(name))) return Found::kMailbox;
  return Settled(path, [&path](const std::string& entry, bool) { return PathExists(JoinPath(path, entry)); });
}

AppleMailFolderLayoutStore::Found AppleMailDBStoreV1::SettleMailbox(
    const std::string& path, const std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int listingError) {
  // A folder that may be searched but not listed whole is looked at by path.
  const auto holds = [&path, &entries, listingError](const std::string& name, bool folder) {
    if (listingError != 0) return folder ? IsDirectoryPath(JoinPath(path, name)) : PathExists(JoinPath(path, name));
    const auto found =
        std::find_if(entries.begin(), entries.end(),
                     [&name](const ZTFileSystem::FolderWalk::Entry& entry) { return entry.name == name; });
    // An absent name is not held. When a folder is asked for, only a directory will do; otherwise
    // a regular file or an entry of kind kOther counts as well, but a broken link does not.
    if (found == entries.end()) return false;
    if (folder) return found->kind == ZTFileSystem::EntryKind::kDirectory;
    return found->kind == ZTFileSystem::EntryKind::kDirectory || found->kind == ZTFileSystem::EntryKind::kRegularFile ||
           found->kind == ZTFileSystem::EntryKind::kOther;
  };
  // The extension comes from the folder's own name, so the test fits all three kinds. "INBOX.mbox"
  // with just "Messages" stays a mailbox; with the second, extended "Messages" folder beside it,
  // it is judged as a plain folder.
  if (!(holds(std::string(kMessagesFolder) + ExtensionOf(FileNameOf(path)), true) && holds(kMessagesFolder, true))) {
    return Found::kMailbox;
  }
  return Settled(path, holds);
}

AppleMailFolderLayoutStore::Found AppleMailDBStoreV1::Settled(
    const std::string& path, const std::function<bool(const std::string&, bool)>& holds) const {
  // Tested first, so even a sole version folder is passed over when it holds this entry.
  if (holds(kArchiveMboxFile, false)) return Found::kNothing;
  return IsSoleVersionFolder(path) ? Found::kSoleVersionFolder : Found::kFolder;
}

boost::shared_ptr<AssetFolderBase> AppleMailDBStoreV1::MakeMailbox(const std::string& path,
                                                                   const boost::shared_ptr<AssetFolderBase>& parent) {
  return boost::make_shared<AppleMailAssetFolderV1>(0, UTF8ToWString(StemOf(FileNameOf(path))), path,
                                                    shared_from_this(), parent);
}

}  // namespace ZentrelMIMEEngineCommon
