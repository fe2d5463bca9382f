// A folder of ".eml" files: one directory of an EML store. Its items are the ".eml" files of the
// directory itself (not of its sub-directories), read and parsed one at a time as the iterator
// hands them out. Writing creates sub-directories and writes imported mail as ".eml" files.
#pragma once

#include <sys/stat.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/PathAccess.h"
#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/mime/ListedFolderState.h"

namespace ZentrelMIMEEngineCommon {

class EMLAssetFolder : public AssetFolderBase {
 public:
  // The folder's name is the last component of `path`. It is a mail folder when `parent` is
  // alive, else a store root.
  EMLAssetFolder(const std::string& path, const boost::weak_ptr<IAssetStore>& store,
                 const boost::weak_ptr<IAssetFolder>& parent, uint8_t flag);

  // Makes a folder built as a store root a mail folder. The store does this to the source
  // directory when it moves under an unnamed root, so that its messages show and export as the
  // folder they are rather than as a second store row, which is never exported.
  void BecomeMailFolder() { SetFolderType(kFolderMail); }

  // Lists the directory's messages: its regular files whose extension is ".eml" in any letter
  // case, hidden files (AppleDouble companions among them) left out, and links to such files that
  // lead into the chosen folder of the store. The count is theirs; 0 for a directory that cannot
  // be listed (ListError then says why). The files listed that this process may not read are
  // kept in UnreadableFiles.
  OperationResultCode UpdateUnitCount() override;
  // The same from what a walk listed of the folder: `entries`, as the walk found them (links
  // followed only into the chosen folder), `directory` its open descriptor (kept open by the
  // caller), `status` the folder's status the walk took through it (null without one) and `error`
  // the errno of a listing that failed half-way; the folder is not listed again.
  OperationResultCode CountWalked(int directory, const std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int error,
                                  const struct stat* status = nullptr);
  // Counts no file: the folder's directory could not be listed, and `error` says why.
  void NoteUnlistable(int error);
  // The errno of the last UpdateUnitCount's listing; 0 when it listed the directory whole.
  int ListError() const { return listError_; }
  // The counted files of the last UpdateUnitCount that cannot be read, with the reason.
  const std::vector<std::pair<std::string, std::string>>& UnreadableFiles() const { return unreadableFiles_; }
  // A walk's beginning opens and reads this folder's own files only.
  bool MayBeginAhead() const override { return true; }
  // kIterateAll gives a new EMLAssetFolderIterator; other types an empty pointer.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The message of the file whose path is `uid`, which must lie under this folder's directory;
  // kOperationFailed for any other path and for a file that cannot be read.
  OperationResultCode RetrieveAsset(const std::string& uid,
                                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                    boost::shared_ptr<IAsset>& out) override;
  // Finds the child of the (made safe) name or creates its directory; kOperationFailed when the
  // directory cannot be created under that name or its ASCII form.
  OperationResultCode CreateSubFolder(const std::wstring& name, AssetFolderType folderType, const std::string& uid,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Writes a mail's MIME text into the folder as the file MapFileName names, replacing a regular
  // file of that name. kImportWritten with the path as message (and the parts the message was
  // written without, ImportResultOf), kImportRetry for a busy writer, kImportNotAccepted (logged)
  // for an item that is not mail, kImportFailed otherwise, with the reason, else the path, as
  // message (also when something other than a regular file holds the name).
  AssetOperationResult ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   const std::string& itemUID) override;

  // The file name of an imported item: its description made safe as a file name, "_", the unit
  // count plus one and ".eml", at most kMaxFileNameBytes (255) bytes in all.
  virtual std::wstring MapFileName(const boost::shared_ptr<IAsset>& asset);
  // Whether the path's extension is ".eml" in any letter case.
  virtual bool ShouldHandleThisFile(const std::string& path);

 private:
  friend class EMLAssetFolderIterator;
  OperationResultCode CountListed(ZTFileSystem::FolderListing& listing);
  // A message file as a listing names it: its name, whether the listing named a link to it, its
  // size then, and which file it was (its device and inode; none where it could not be examined).
  struct ListedFile {
    std::string name;
    bool link = false;
    uint64_t bytes = 0;
    std::optional<std::pair<dev_t, ino_t>> identity;
  };
  // The message files of the open folder `listing` lists, in the order names are shown in; each
  // handed to `kept` with the folder's descriptor before it is added.
  template <typename Kept>
  void ListFiles(ZTFileSystem::FolderListing& listing, std::vector<ListedFile>& files, Kept kept);
  // Forgets what the last count listed.
  void ClearListed();
  // Keeps the message file `name` of the open folder `directory`, of `status` (none when it could
  // not be examined), reached through a link when `link`; notes it as unreadable when this process
  // may not read it (NoteIfUnreadable).
  void KeepListed(int directory, const std::string& name, bool link, const struct stat* status);
  void NoteIfUnreadable(int directory, const std::string& name);
  // The listed file of `status`.
  static ListedFile Listed(const std::string& name, bool link, const struct stat* status);
  // Ends a count: the files kept in the order names are shown in, `error` kept for ListError.
  OperationResultCode EndCount(int error);
  // Puts `files` in the order names are shown in, not the directory's.
  static void SortByName(std::vector<ListedFile>& files);

  // The message files as the last UpdateUnitCount listed them, and the state of the folder that
  // listing describes (none when the folder could not be examined).
  std::vector<ListedFile> listed_;
  std::optional<ListedFolderState> listedState_;
  int listError_ = 0;
  std::vector<std::pair<std::string, std::string>> unreadableFiles_;
};

// Walks the messages of one folder once: the files its last UpdateUnitCount listed, in the order
// of that listing, so that every message the source listed is handed out, read or failed. When the
// folder may have changed since that listing (its status through the descriptor Begin opens
// differs from the load's, or the load's listing was uncertain), Begin lists it again and the walk
// takes what it holds then, with the files gone since; the unit count follows, and the log says
// what changed. A file gone since, or one that cannot be read now, is a result without asset that
// names the reason; a
// directory that could not be listed, or that holds listed files and cannot be opened now, fails
// Begin, with the reason logged. What the load listed is read only inside the chosen folder: the
// directory is opened relative to it through no link that leads out, and each file relative to the
// directory; a file or folder that became a link out of the chosen folder since is named and not
// read. A file shorter when it is read than when it was listed, or whose reading ends before the
// size it had when it was opened, changed while it was exported: the log names it, and its message
// is handed out marked incomplete (kAssetFlagIncomplete). Another file put in the place of the one
// listed is read as it is, and the log says it replaced the one the source loaded.
class EMLAssetFolderIterator : public IAssetIterator {
 public:
  EMLAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                         const boost::shared_ptr<EMLAssetFolder>& folder);

  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // The current file as a new EMLEmailAsset (one unit); a file gone since it was listed, a link
  // that now leads out of the chosen folder and a file that cannot be read give a result without
  // asset, one unit, status kOperationFailed and the reason.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // Leaves the reading and parsing of the file to the function returned.
  DeferredLoad GetCurrentDeferred() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  OperationResultCode GetUnitCount(uint64_t& count) override;
  AssetInfo GetCurrentAssetInfo() override;

 private:
  // Walks the folder as it is now where it may have changed since the load listed it: lists it
  // again through directory_ and, where that listing differs, walks it with the files gone since,
  // and logs what changed.
  void TakeWhatTheFolderHolds();
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<EMLAssetFolder> folder_;
  // The store's chosen folder, and the folder's directory opened by Begin.
  ZTFileSystem::ContainedFolder contained_;
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> directory_;
  // The files walked: the folder's listing, or the one Begin made when the folder changed since.
  const std::vector<EMLAssetFolder::ListedFile>* files_ = nullptr;
  std::vector<EMLAssetFolder::ListedFile> relisted_;
  // The listed file at hand.
  size_t index_ = 0;
  bool hasCurrent_ = false;
  bool begun_ = false;
};

}  // namespace ZentrelMIMEEngineCommon
