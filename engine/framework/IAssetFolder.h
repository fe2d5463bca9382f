// A folder of a store: its identity, its children, and its items through iterators. The mutable
// view adds child creation, rename and move, and the import of items into an output folder.
//
// Every folder has a UID unique among its siblings; children are listed in byte order of their
// UIDs, and looked up by name without regard to ASCII letter case.
//
// Which exceptions may cross these interfaces, and what each does to an export: see IAssetStore.h.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/framework/AssetTypes.h"
#include "engine/framework/ExternalTypes.h"
#include "engine/framework/IZTNotificationSender.h"

namespace ZentrelMIMEEngineCommon {

class IAsset;
class IAssetIterator;
class IAssetStore;
class IAssetStoreMutable;

class IAssetFolder : public IZTNotificationSender {
 public:
  virtual AssetFolderType GetFolderType() const = 0;
  // The folder's size for progress (items, or bytes for an mbox folder), as UpdateUnitCount last
  // computed it.
  virtual int64_t GetUnitCount() const = 0;
  // The number of items the load counted in the folder, for a source that counts them; none for
  // one that does not. An export whose walk of the folder ends before its end counts those it did
  // not reach as failed.
  virtual std::optional<int64_t> GetItemCountAtLoad() const { return std::nullopt; }
  virtual int32_t GetReserved1() const = 0;
  virtual boost::shared_ptr<void> GetReserved2() const = 0;
  virtual std::wstring GetName() const = 0;
  virtual std::wstring GetDisplayName() const = 0;
  // "/" for a root; below it the parent's full path, "/" and the name.
  virtual std::wstring GetFullPath() const = 0;
  // Where the folder lives in its source (file, directory or identifier).
  virtual std::string GetSourcePath() const = 0;
  // Empty for a root, or once the parent is gone.
  virtual boost::shared_ptr<IAssetFolder> GetParentFolder() const = 0;
  // Empty once the store is gone.
  virtual boost::shared_ptr<IAssetStore> GetAssetStore() const = 0;
  // Recomputes the unit count from the source.
  virtual OperationResultCode UpdateUnitCount() = 0;
  // Loads the children on first use, for sources that list them lazily.
  virtual OperationResultCode LoadSubFolders() = 0;
  // The children after LoadSubFolders, in UID order.
  virtual std::vector<boost::shared_ptr<IAssetFolder>> GetSubFolders() = 0;
  // The number of children held, without loading.
  virtual uint64_t GetSubFolderCount() const = 0;
  // The first child of that name, compared without regard to ASCII letter case.
  virtual boost::shared_ptr<IAssetFolder> GetSubFolder(const std::wstring& name) = 0;
  virtual boost::shared_ptr<IAssetFolder> GetSubFolderByUID(const std::string& uid) = 0;
  virtual std::string GetUID() const = 0;
  virtual FolderFlags GetFolderFlags() const = 0;
  // Whether a walk of the folder may be begun (GetAssetIterator and the iterator's Begin) on another
  // thread while the walks of other folders of its store go on: its beginning uses nothing they use
  // without a lock of their own.
  virtual bool MayBeginAhead() const { return false; }
  // A new iterator over the folder's items; empty when the folder does not serve that type.
  virtual boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  // Fetches one item of the folder by its identifier into `out`.
  virtual OperationResultCode RetrieveAsset(const std::string& uid,
                                            const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                            const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                            boost::shared_ptr<IAsset>& out) = 0;
  // Resets (`reset` true) or refreshes the history that walks of changed items rely on.
  virtual OperationResultCode UpdateNewAssetStatus(
      const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool reset) = 0;
};

class IAssetFolderMutable : public IAssetFolder {
 public:
  virtual boost::shared_ptr<IAssetStoreMutable> GetAssetStoreMutable() const = 0;
  // Creates (or, in output classes, finds by name) a child and hands it back in `out`.
  virtual OperationResultCode CreateSubFolder(const std::wstring& name, AssetFolderType folderType,
                                              const std::string& uid,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                              boost::shared_ptr<IAssetFolderMutable>& out) = 0;
  // Takes this folder out of its parent.
  virtual OperationResultCode DeleteFolder() = 0;
  virtual OperationResultCode Rename(const std::wstring& newName) = 0;
  virtual OperationResultCode MoveTo(const boost::shared_ptr<IAssetFolderMutable>& newParent) = 0;
  // Called on an output folder before the items of `source` are imported into it.
  virtual bool BeginImport(const boost::shared_ptr<IAssetFolder>& source,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  // Called on an output folder after them.
  virtual void EndImport(const boost::shared_ptr<IAssetFolder>& source,
                         const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  // Writes one item into this folder. An exception of the item's conversion fails that item only:
  // it is answered as kImportFailed with its text, and nothing of the item stays in the output.
  // An exception of writing the output file itself (a full disk, a damaged output) passes through.
  virtual AssetOperationResult ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           const std::string& itemUID) = 0;
  // Removes one item of this folder by its identifier.
  virtual OperationResultCode DeleteAsset(const std::string& itemUID,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  virtual std::vector<boost::shared_ptr<IAssetFolderMutable>> GetSubFoldersMutable() = 0;
  virtual boost::shared_ptr<IAssetFolderMutable> GetSubFolderMutable(const std::wstring& name) = 0;
  virtual boost::shared_ptr<IAssetFolderMutable> GetSubFolderMutableByUID(const std::string& uid) = 0;
  // A child name not yet taken: `name`, or `name` + " (n)" for the first free n = 1, 2, ...
  virtual std::wstring MakeUniqueSubFolderName(const std::wstring& name) = 0;
  // The cancelable and logger are carried for sources that record the flags elsewhere.
  virtual void SetFolderFlags(FolderFlags flags, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  // A file name for an item whose content is missing.
  virtual std::string GetPlaceholderName() = 0;
  // Recomputes the full path (and a default UID) after the parent or the name changed.
  virtual void UpdateFullPath() = 0;
  // Items whose export an earlier run put off.
  virtual std::vector<std::string> GetDeferredAssetIds() = 0;
  virtual bool SetUID(const std::string& uid) = 0;
  // Changes the name without any check, path update or announcement.
  virtual void SetName(const std::wstring& name) = 0;
};

}  // namespace ZentrelMIMEEngineCommon
