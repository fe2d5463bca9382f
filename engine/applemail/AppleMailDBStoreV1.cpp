#include "engine/applemail/AppleMailDBStoreV1.h"

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

namespace {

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
  BeginScan(logger, cancelable);
  const OperationResultCode result = ScanFolderTree(GetSourcePath(), root, presenter, cancelable);
  SetRootFolder(root);
  return result;
}

OperationResultCode AppleMailDBStoreV1::ScanFolderTree(
    const std::string& folderPath, const boost::shared_ptr<AssetFolderBase>& receiver,
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (presenter) presenter->PostMessage(UTF8ToWString(folderPath));
  try {
    for (fs::directory_iterator listing(folderPath), end; listing != end; ++listing) {
      if (cancelable && cancelable->IsCancelled()) return kOperationAborted;
      if (!listing->is_directory()) continue;
      const std::string path = listing->path().string();
      // Links may lead to a folder walked already, or round in a loop.
      if (!EnterDirectory(path)) continue;
      const std::string extension = ExtensionOf(listing->path().filename().string());
      bool mailbox = IsFirstLayoutMailboxExtension(extension);
      if (mailbox && IsDirectoryPath(JoinPath(path, kMessagesFolder)) &&
          IsDirectoryPath(JoinPath(path, std::string(kMessagesFolder) + extension))) {
        mailbox = false;
      }
      if (mailbox) {
        const auto folder = boost::make_shared<AppleMailAssetFolderV1>(
            0, UTF8ToWString(StemOf(listing->path().filename().string())), path, shared_from_this(), receiver);
        receiver->AddSubFolder(folder);
        OperationResultCode result = folder->UpdateUnitCount();
        if (result != kOperationSucceeded) return result;
        result = ScanFolderTree(path, folder, presenter, cancelable);
        if (result != kOperationSucceeded) return result;
        continue;
      }
      if (PathExists(JoinPath(path, kArchiveMboxFile))) continue;
      if (IsSoleVersionFolder(path)) {
        const OperationResultCode result = ScanFolderTree(path, receiver, presenter, cancelable);
        if (result != kOperationSucceeded) return result;
        continue;
      }
      const auto folder =
          boost::make_shared<AppleAssetFolder>(-1, AccountFolderName(path), path, shared_from_this(), receiver);
      const OperationResultCode result = ScanFolderTree(path, folder, presenter, cancelable);
      if (result != kOperationSucceeded) return result;
      if (folder->GetSubFolderCount() != 0) receiver->AddSubFolder(folder);
    }
  } catch (const std::exception&) {
    // A folder that cannot be read ends its own level; the levels above go on.
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
