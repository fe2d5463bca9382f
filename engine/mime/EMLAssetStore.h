// The source store of mail kept one message per ".eml" file: a directory tree whose directories
// become EMLAssetFolder objects, each counting its own ".eml" files. Nothing is read from the
// messages while the store opens.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "engine/mime/EMLAssetFolder.h"
#include "engine/mime/FileSourceAssetStore.h"

namespace ZentrelMIMEEngineCommon {

class EMLAssetStore : public FileSourceAssetStore {
 public:
  // An empty display name becomes "EML Store". With `includeEmptyFolders` every directory is a
  // folder; without it only directories that hold ".eml" files or folders below them.
  EMLAssetStore(const std::string& sourcePath, const std::wstring& displayName, bool includeEmptyFolders,
                const std::string& stateDbPath);

  // True for mail folders only.
  bool SupportsFolderType(int32_t folderType) const override;
  // The root for kAssetEmail (kOperationSucceeded); nothing for other types (kOperationFailed).
  OperationResultCode GetDefaultFolderMutable(AssetType assetType, bool create,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                              boost::shared_ptr<IAssetFolderMutable>& out) override;
  // The root is the source directory; when that holds ".eml" files of its own, the root is an
  // unnamed folder whose one child is the source directory, with its sub-directories below it.
  // Files that are no messages of the tree are noted as not taken (GetEntriesNotTaken).
  // kOperationFailed, with the reason logged, when the source is not a folder that can be listed;
  // ".eml" files that cannot be read are logged and stay counted.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // A folder for every sub-directory of `directory`, and of theirs, attached to `parent` once its
  // own sub-tree is complete; the walk keeps its place in a list of its own, not on the call stack,
  // and opens each directory relative to the one it lies in, so that any depth is read. Entries
  // that are gone and links that lead nowhere or round in a loop are passed over and noted; a link
  // that leads out of the chosen folder is left out and noted for the user; each directory is
  // entered once. A directory that cannot be listed, or whose listing fails half-way, is noted for
  // the user and holds what was listed. kOperationAborted when cancelled.
  OperationResultCode ScanFolderTree(const std::string& directory, const boost::shared_ptr<EMLAssetFolder>& parent,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

 private:
  class TreeWalk;

  void NoteUnreadableFiles(const EMLAssetFolder& folder);
  // Notes a listed entry of the kind `kind` that is no message of the tree.
  void NoteFileNotTaken(const std::string& path, EntryKind kind);

  const bool includeEmptyFolders_;
};

}  // namespace ZentrelMIMEEngineCommon
