// The Apple Mail store of the second folder layout (store type 39), read without an index: every
// directory "*.mbox" below the source path is an AppleMailAssetFolderV2 mailbox (its messages lie
// below the UUID-named folder inside it), every other directory an AppleAssetFolder kept only when
// a mailbox lies below it. Directories whose names begin with "." are passed over.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "engine/applemail/AppleMailFolderLayoutStore.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailDBStoreV2 : public AppleMailFolderLayoutStore {
 public:
  // An empty display name becomes "Apple Mail Database".
  AppleMailDBStoreV2(const std::string& sourcePath, const std::wstring& displayName, const std::string& stateDbPath);

  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // One directory level below `parent`; inside a mailbox only further mailboxes are taken. Each
  // directory is entered once, however many links lead to it. Throws
  // std::filesystem::filesystem_error when a directory cannot be listed.
  OperationResultCode ScanFolderTree(const std::string& directory, const boost::shared_ptr<AssetFolderBase>& parent,
                                     bool insideMailbox,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
};

}  // namespace ZentrelMIMEEngineCommon
