// The source store of mail kept in mbox files: a folder tree of mbox files (with the extension
// ".mbox" or, as Linux mail clients keep them, without one) and ".mbox" packages, or one mbox file.
// Opening builds the tree of MBOXAssetFolder objects from names, a short signature test and file
// sizes; the folders cut their files into messages when walked.
//
// Store type kStoreMBOXFiles is the user's choice of mbox files; kStoreAppleMailArchive is an
// Apple Mail mailbox archive, whose folders are ".mbox" packages.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "engine/mime/FileSourceAssetStore.h"
#include "engine/mime/MBOXAssetFolder.h"

namespace ZentrelMIMEEngineCommon {

class MBOXAssetStore : public FileSourceAssetStore {
 public:
  // An empty display name becomes "Apple Mail Mailbox Archive" for an archive, else "MBOX Store".
  MBOXAssetStore(const std::string& sourcePath, const std::wstring& displayName, const std::string& stateDbPath,
                 int storeType);
  ~MBOXAssetStore() override;

  bool SupportsFolderType(int32_t folderType) const override;
  // The folder for mail: in an archive the child "Mails" of the root (created when `create`), else
  // the root. kOperationSucceeded for kAssetEmail, kOperationFailed for any other type; `out`
  // receives the folder either way.
  OperationResultCode GetDefaultFolderMutable(AssetType assetType, bool create,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                              boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Builds the tree. For a folder the root stands for it (its own mailbox is the file named after
  // it inside it, unless a child hands that file out already); for any other path the root stands
  // for the path's folder, without messages, and has the path as its one child.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

  // One pass over `directory`: a folder for every regular file that passes the mbox signature test
  // (an empty one only where its name has no extension or ".mbox") and every ".mbox" package; then,
  // for every other sub-directory, its mailboxes under the folder of the same name (for
  // Thunderbird's "<name>.sbd" the folder <name>) or under a new folder, and so on down. The walk
  // keeps its place in a list of its own, not on the call stack, and opens each directory relative
  // to the one it lies in, so that any depth is read. Entries whose names begin with "." and files
  // that are no mbox files are noted as not taken (GetEntriesNotTaken); files that cannot be read,
  // ".mbox" files that are no mbox files and links that lead out of the chosen folder are noted for
  // the user (those named as mailboxes stay in the tree, where their walk fails with the reason).
  // Each directory is entered once, however many links lead to it. kOperationAborted when
  // cancelled.
  OperationResultCode ScanFolderTree(const std::string& directory, const boost::shared_ptr<MBOXAssetFolder>& parent,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

 private:
  class TreeWalk;

  // Takes the entries of `directory` as the walk listed them (`listError` the errno of a listing
  // that failed; `opened` the directory's open descriptor, -1 for none): a folder below `parent`
  // for each mailbox it holds, and the names of its other sub-directories in `directories`, for
  // the walk to enter. Each mailbox file is opened once, and its size taken from that open.
  OperationResultCode EnterFolder(const std::string& directory, int opened,
                                  const std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int listError,
                                  const boost::shared_ptr<MBOXAssetFolder>& parent, SourceWalk& walk,
                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  std::vector<std::string>& directories);
  // Notes for the user a file named as a mailbox that holds no mbox messages.
  void NoteNotAnMbox(const std::string& path);

  boost::shared_ptr<MBOXAssetFolder> defaultFolder_;
};

}  // namespace ZentrelMIMEEngineCommon
