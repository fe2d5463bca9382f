/*
 * Sorts folders for the walk by name and place, without looking at what they hold, and builds the
 * tree of mailboxes in PrepareFolders. SettleMailbox is not overridden, so a mailbox verdict from
 * Classify stands. The walk tells Classify whether it is inside a mailbox, which keeps it out of
 * the folders where a mailbox has its messages.
 */
#include "engine/applemail/AppleMailDBStoreV2.h"

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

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
  // Sets up the walk and finds the sole version folder; ScanTree relies on both.
  BeginScan(logger, cancelable);
  const OperationResultCode result = ScanTree(root, presenter, cancelable);
  SetRootFolder(root);
  return result;
}

AppleMailFolderLayoutStore::Found AppleMailDBStoreV2::Classify(const std::string& path, const std::string& name,
                                                               bool insideMailbox) {
  // Tested before the extension, so ".old.mbox" is passed over too. The check for an empty name
  // has to precede name[0].
  if (name.empty() || name[0] == '.') return Found::kNothing;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(name), kMboxExtension)) return Found::kMailbox;
  // Has to follow the mailbox test: directly inside "A.mbox", a nested "B.mbox" is taken, while
  // the UUID-named folder beside it is not entered.
  if (insideMailbox) return Found::kNothing;
  return IsSoleVersionFolder(path) ? Found::kSoleVersionFolder : Found::kFolder;
}

boost::shared_ptr<AssetFolderBase> AppleMailDBStoreV2::MakeMailbox(const std::string& path,
                                                                   const boost::shared_ptr<AssetFolderBase>& parent) {
  return boost::make_shared<AppleMailAssetFolderV2>(0, UTF8ToWString(StemOf(FileNameOf(path))), path,
                                                    shared_from_this(), parent);
}

}  // namespace ZentrelMIMEEngineCommon
