#include "engine/applemail/AppleMailDBStoreV2.h"

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;
using ZentrelStringUtilities::UTF8ToWString;

AppleMailDBStoreV2::AppleMailDBStoreV2(const std::string& sourcePath, const std::wstring& displayName,
                                       const std::string& stateDbPath)
    : AppleMailFolderLayoutStore(sourcePath, displayName, kStoreAppleMailLayout2, stateDbPath) {}

OperationResultCode AppleMailDBStoreV2::PrepareFolders(
    const std::set<std::string>&, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto root =
      boost::make_shared<AppleAssetFolder>(-1, UTF8ToWString(GetSourcePath()), "", shared_from_this(), nullptr);
  BeginScan(logger, cancelable);
  ScanFolderTree(GetSourcePath(), root, false, presenter, cancelable);
  SetRootFolder(root);
  return cancelable && cancelable->IsCancelled() ? kOperationAborted : kOperationSucceeded;
}

OperationResultCode AppleMailDBStoreV2::ScanFolderTree(
    const std::string& directory, const boost::shared_ptr<AssetFolderBase>& parent, bool insideMailbox,
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  if (presenter) presenter->PostMessage(UTF8ToWString(directory));
  for (fs::directory_iterator listing(directory), end; listing != end; ++listing) {
    if (cancelable && cancelable->IsCancelled()) return kOperationSucceeded;
    if (!listing->is_directory()) continue;
    const std::string name = listing->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string path = listing->path().string();
    if (presenter) presenter->PostMessage(UTF8ToWString(path));
    const bool mailbox = ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(name), kMboxExtension);
    if (!mailbox && insideMailbox) continue;
    if (!EnterDirectory(path)) continue;
    if (mailbox) {
      const auto folder =
          boost::make_shared<AppleMailAssetFolderV2>(0, UTF8ToWString(StemOf(name)), path, shared_from_this(), parent);
      OperationResultCode result = folder->UpdateUnitCount();
      if (result != kOperationSucceeded) return result;
      parent->AddSubFolder(folder);
      result = ScanFolderTree(path, folder, true, presenter, cancelable);
      if (result != kOperationSucceeded) return result;
    } else if (IsSoleVersionFolder(path)) {
      const OperationResultCode result = ScanFolderTree(path, parent, false, presenter, cancelable);
      if (result != kOperationSucceeded) return result;
    } else {
      const auto folder =
          boost::make_shared<AppleAssetFolder>(-1, AccountFolderName(path), path, shared_from_this(), parent);
      const OperationResultCode result = ScanFolderTree(path, folder, false, presenter, cancelable);
      if (result != kOperationSucceeded) return result;
      if (folder->GetSubFolderCount() != 0) parent->AddSubFolder(folder);
    }
  }
  return kOperationSucceeded;
}

}  // namespace ZentrelMIMEEngineCommon
