#include "engine/applemail/AppleMailDBStoreV1.h"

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
  const OperationResultCode result = ScanTree(root, presenter, cancelable);
  SetRootFolder(root);
  return result;
}

AppleMailFolderLayoutStore::Found AppleMailDBStoreV1::Classify(const std::string& path, const std::string& name, bool) {
  const std::string extension = ExtensionOf(name);
  // Most mailboxes have a "Messages" folder and no "Messages" mailbox beside it: the one seldom
  // there is looked for first.
  if (IsFirstLayoutMailboxExtension(extension) &&
      !(IsDirectoryPath(JoinPath(path, std::string(kMessagesFolder) + extension)) &&
        IsDirectoryPath(JoinPath(path, kMessagesFolder)))) {
    return Found::kMailbox;
  }
  if (PathExists(JoinPath(path, kArchiveMboxFile))) return Found::kNothing;
  return IsSoleVersionFolder(path) ? Found::kSoleVersionFolder : Found::kFolder;
}

boost::shared_ptr<AssetFolderBase> AppleMailDBStoreV1::MakeMailbox(const std::string& path,
                                                                   const boost::shared_ptr<AssetFolderBase>& parent) {
  return boost::make_shared<AppleMailAssetFolderV1>(0, UTF8ToWString(StemOf(FileNameOf(path))), path,
                                                    shared_from_this(), parent);
}

}  // namespace ZentrelMIMEEngineCommon
