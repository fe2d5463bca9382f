// The folders of the Apple Mail stores that read the mailbox folders directly, without an index:
//   - AppleAssetFolder: a plain folder that only holds subfolders;
//   - AppleMailAssetFolderV1: a mailbox whose messages are the ".emlx" files of its "Messages"
//     folders (first layout: the mailbox's own "Messages" folder);
//   - AppleMailAssetFolderV2: a mailbox of the second layout, whose "Messages" folders lie below the
//     folder named by a UUID inside the mailbox (UUID/Data/.../Messages).
// Their items are walked by AppleMailAssetFolderV1Iterator. Folders that cannot be listed count as
// empty; nothing is reported.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/framework/AssetFolderBase.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

class AppleAssetFolder : public AssetFolderBase {
 public:
  // An empty name gives the file name of `sourcePath`. `reserved` is not used.
  AppleAssetFolder(int64_t reserved, const std::wstring& name, const std::string& sourcePath,
                   const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& parent);

  // An AppleMailAssetFolderV1Iterator over MessageFolders() for kIterateAll (a plain folder's
  // walk yields nothing, so that exporting a tree of folders passes over the plain ones); empty for
  // any other type.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The folders whose ".emlx" files are the folder's items, in order; none for a plain folder.
  virtual std::vector<std::string> MessageFolders() const { return {}; }

  // Throws std::runtime_error: these folders take no items.
  virtual std::wstring MapFileName();
  // Whether the path's extension is ".emlx" in any letter case (12.partial.emlx included).
  virtual bool ShouldHandleThisFile(const std::string& path);
};

class AppleMailAssetFolderV1 : public AppleAssetFolder {
 public:
  // A mail folder whose message folder is sourcePath/Messages.
  AppleMailAssetFolderV1(int64_t reserved, const std::wstring& name, const std::string& sourcePath,
                         const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& parent);

  // Counts the ".emlx" files of the message folders, AppleDouble companions ("._" names) left out.
  OperationResultCode UpdateUnitCount() override;
  // The message of the file `path`, which must lie in this mailbox's folder and exist:
  // kOperationSucceeded with `out` set, else kOperationFailed with `out` untouched.
  virtual OperationResultCode RetrieveAssetFromFile(const std::string& path, boost::shared_ptr<IAsset>& out);

  std::vector<std::string> MessageFolders() const override;

 protected:
  void CountMessageFiles();

  std::vector<std::string> messageFolders_;
};

class AppleMailAssetFolderV2 : public AppleMailAssetFolderV1 {
 public:
  AppleMailAssetFolderV2(int64_t reserved, const std::wstring& name, const std::string& sourcePath,
                         const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& parent);

  // Finds the message folders anew (every "Messages" folder below the first UUID-named folder of
  // the mailbox, "Attachments" folders left out), then counts as the first layout does; 0 without a
  // UUID-named folder.
  OperationResultCode UpdateUnitCount() override;

 private:
  void CollectMessageFolders(const std::string& path, VisitedDirectories& visited);
};

}  // namespace ZentrelMIMEEngineCommon
