// The Apple Mail store of the first folder layout (store type 38): a tree of folders in which each
// mailbox is a folder named "*.mbox", "*.imapmbox" or "*.rssmbox" keeping its messages as ".emlx"
// files in a "Messages" folder. Opening walks the tree once: one AppleMailAssetFolderV1 per
// mailbox, one AppleAssetFolder per folder that leads to mailboxes. Everything else is the base's.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "engine/applemail/AppleMailFolderLayoutStore.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailDBStoreV1 : public AppleMailFolderLayoutStore {
 public:
  // An empty display name becomes "Apple Mail Database".
  AppleMailDBStoreV1(const std::string& sourcePath, const std::wstring& displayName, const std::string& stateDbPath);

  // The root (named by the source path) with the tree of ScanFolderTree below it, installed also
  // when the walk was cancelled.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // One directory level: a mailbox folder for each mailbox directory (counted, with the mailboxes
  // nested in it as children), a plain folder for each other directory that leads to a mailbox.
  // A directory that holds "mbox" (an exported archive) is passed over with everything below it,
  // and so is a mailbox directory holding both "Messages" and "Messages" + its extension unless
  // mailboxes lie below it. Each directory is entered once, however many links lead to it; one
  // that cannot be read ends its own level only. kOperationAborted when cancelled.
  OperationResultCode ScanFolderTree(const std::string& folderPath, const boost::shared_ptr<AssetFolderBase>& receiver,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
};

}  // namespace ZentrelMIMEEngineCommon
