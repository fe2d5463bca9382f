// A folder of ".eml" files: one directory of an EML store. Its items are the ".eml" files of the
// directory itself (not of its sub-directories), read and parsed one at a time as the iterator
// hands them out. Writing creates sub-directories and writes imported mail as ".eml" files.
#pragma once

#include <boost/shared_ptr.hpp>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/IAssetIterator.h"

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

  // Counts the regular files of the directory whose extension is ".eml" in any letter case,
  // AppleDouble companions ("._" names) left out; 0 for a directory that cannot be listed. The
  // counted files that this process may not read are kept in UnreadableFiles.
  OperationResultCode UpdateUnitCount() override;
  // The counted files of the last UpdateUnitCount that cannot be read, with the reason.
  const std::vector<std::pair<std::string, std::string>>& UnreadableFiles() const { return unreadableFiles_; }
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
  // file of that name. kImportWritten with the path as message, kImportRetry for a busy writer,
  // kImportNotAccepted (logged) for an item that is not mail, kImportFailed otherwise (also when
  // something other than a regular file holds the name).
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
  std::vector<std::pair<std::string, std::string>> unreadableFiles_;
};

// Walks the ".eml" files of one folder's directory once, in the order the listing gives them.
// Hidden entries, files of other extensions and anything that is not a regular file are passed
// over; an entry that is gone or a link that leads nowhere is passed over and noted in the log.
class EMLAssetFolderIterator : public IAssetIterator {
 public:
  EMLAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                         const boost::shared_ptr<EMLAssetFolder>& folder);

  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // The current file as a new EMLEmailAsset (one unit). A file gone since the walk found it gives
  // a result without asset, units 0 and status kOperationFailed; a file that cannot be read one
  // without asset, one unit and status kOperationFailed.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // Leaves the reading and parsing of the file to the function returned.
  DeferredLoad GetCurrentDeferred() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  OperationResultCode GetUnitCount(uint64_t& count) override;
  AssetInfo GetCurrentAssetInfo() override;

 private:
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<EMLAssetFolder> folder_;
  std::filesystem::directory_iterator listing_;
  bool firstStep_ = true;
  bool hasCurrent_ = false;
  bool begun_ = false;
};

}  // namespace ZentrelMIMEEngineCommon
