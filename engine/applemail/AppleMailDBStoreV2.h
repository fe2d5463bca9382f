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

 protected:
  // A folder named "*.mbox" is a mailbox; inside a mailbox only further mailboxes are taken; hidden
  // folders are passed over.
  Found Classify(const std::string& path, const std::string& name, bool insideMailbox) override;
  // An AppleMailAssetFolderV2 named by the folder's name without its extension.
  boost::shared_ptr<AssetFolderBase> MakeMailbox(const std::string& path,
                                                 const boost::shared_ptr<AssetFolderBase>& parent) override;
};

}  // namespace ZentrelMIMEEngineCommon
