// The Apple Mail store of the first folder layout (store type 38): a tree of folders in which each
// mailbox is a folder named "*.mbox", "*.imapmbox" or "*.rssmbox" keeping its messages as ".emlx"
// files in a "Messages" folder. Opening walks the tree once: one AppleMailAssetFolderV1 per
// mailbox, one AppleAssetFolder per folder that leads to mailboxes. Everything else is the base's.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <vector>

#include "engine/applemail/AppleMailFolderLayoutStore.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailDBStoreV1 : public AppleMailFolderLayoutStore {
 public:
  // An empty display name becomes "Apple Mail Database".
  AppleMailDBStoreV1(const std::string& sourcePath, const std::wstring& displayName, const std::string& stateDbPath);

  // The root (named by the source path) with the tree of ScanTree below it, installed also when the
  // walk was cancelled.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

 protected:
  // A folder named "*.mbox", "*.imapmbox" or "*.rssmbox" is a mailbox, with the mailboxes nested in
  // it, unless it holds both "Messages" and "Messages" + its extension; a folder that holds "mbox"
  // (an exported archive) is passed over with everything below it; any other folder is one shown
  // when mailboxes lie below it.
  Found Classify(const std::string& path, const std::string& name, bool insideMailbox) override;
  // The test of both "Messages" folders, made on the entries the walk listed.
  Found SettleMailbox(const std::string& path, const std::vector<ZTFileSystem::FolderWalk::Entry>& entries,
                      int listingError) override;
  // An AppleMailAssetFolderV1 named by the folder's name without its extension.
  boost::shared_ptr<AssetFolderBase> MakeMailbox(const std::string& path,
                                                 const boost::shared_ptr<AssetFolderBase>& parent) override;

 private:
  // What a folder that is no mailbox is, `holds(name, folder)` telling whether it holds an entry
  // `name` (a folder when `folder`).
  Found Settled(const std::string& path, const std::function<bool(const std::string&, bool)>& holds) const;
};

}  // namespace ZentrelMIMEEngineCommon
