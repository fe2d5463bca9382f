// A store: one mail source (or one output file) seen as a tree of folders. The read-only view
// (IAssetStore) serves the user interface and the export's source side; the mutable view
// (IAssetStoreMutable) adds folder creation and the mapping of a source folder into an output.
//
// Paths, UIDs and SQL are UTF-8 std::string; names and user-visible texts are std::wstring.
// Presenter, cancelable and logger arguments may be empty; an empty one is simply not used.
//
// Errors, for this interface and those of folders, iterators, assets and the output-store
// provider. Expected outcomes (a file that is not there or not of its format, a busy step, a
// cancel request, an item that cannot be converted) are answered as codes. Exceptions cross these
// interfaces only for what a code cannot carry, and the export driver (ExportAgent) answers them
// as follows:
//   - of an item's conversion (ConvertToPST and what it calls): the output folder's ImportAsset
//     catches it and answers kImportFailed with its text; that item fails, the export goes on;
//   - of reading a source or writing an output while a folder's items are walked (the iterator,
//     the provider's GetOutputFolder, the output folder's BeginImport, ImportAsset outside the
//     conversion, and EndImport): that folder ends, its output folder is still ended so that what
//     was written reaches its file, the folder is named as failed, and the next folder goes out;
//   - of PrepareForConversion: dropped; the conversion does the work;
//   - of a source folder's or store's identity (GetAssetStore, GetSourcePath, GetFullPath) while a
//     folder begins: it leaves the export, whose caller closes the output stores and reports the
//     export as failed; of CloseOutputStores there: written to the diagnostic channel.
// The types that may cross, all derived from std::exception: pstcore::pst_error (database_corrupt
// and its kinds for damaged PST data, key_not_found for a missing node, read_only_format for a
// change asked of a file whose format is only read), std::system_error or std::runtime_error for
// a failed read or write of a file, std::filesystem::filesystem_error for a file-system call,
// std::bad_alloc. Operations that a class does not implement throw std::runtime_error ("... Not
// implemented."). An exception of any other kind is no answer of an implementation but a fault:
// the export stops at the folder where it arose, its output folder ended and its summary written,
// and fails with "Unknown error occurred during conversion.".
//
// An implementation catches only what it answers itself, as a code or a logged item: a damaged
// item it names and skips, a file it cannot open; what it cannot answer crosses to the driver as
// above. A catch of every kind belongs only at the edge of a thread or of the export, or in a
// destructor, and says so where it stands.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/framework/AssetTypes.h"
#include "engine/framework/ExternalTypes.h"
#include "engine/framework/IZTNotificationSender.h"

namespace ZentrelMIMEEngineCommon {

class IAssetFolder;
class IAssetFolderMutable;
class IAssetIterator;
class ILocationBase;

class IAssetStore : public IZTNotificationSender {
 public:
  // The name shown for the store.
  virtual std::wstring GetDisplayName() const = 0;
  // The file or folder the store reads or writes.
  virtual std::string GetSourcePath() const = 0;
  virtual AssetStoreType GetStoreType() const = 0;

  // Opens the state database, builds the folder tree and sets the root. `options` are handed to
  // the store's folder preparation unchanged. `createIfMissing` creates a missing source.
  // `reservedFlag` and the two handles are carried for the caller; the base ignores them.
  virtual OperationResultCode Open(const std::set<std::string>& options,
                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                                   int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                                   const boost::shared_ptr<void>& handle2) = 0;
  virtual bool IsOpen() const = 0;
  // Releases the folder tree and marks the store closed.
  virtual OperationResultCode Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<void>& handle) = 0;

  // Empty before Open and after Close.
  virtual boost::shared_ptr<IAssetFolder> GetRootFolder() = 0;
  // The store's folder for items of one type, never created here.
  virtual OperationResultCode GetDefaultFolder(AssetType assetType,
                                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                               boost::shared_ptr<IAssetFolder>& out) = 0;
  virtual bool SupportsFolderType(int32_t folderType) const = 0;
  // The folder of that UID anywhere in the tree, or empty.
  virtual boost::shared_ptr<IAssetFolder> RetrieveFolder(const std::string& uid) = 0;
  // Walks from the root, one child name per element; the root for an empty list.
  virtual boost::shared_ptr<IAssetFolder> RetrieveFolderByPath(const std::vector<std::wstring>& names) = 0;
  // Whether this store's folders are matched by UID rather than by name when a folder is mapped,
  // renamed or moved.
  virtual bool MatchFoldersByUID() const = 0;
  // Replaces the source path of a closed store.
  virtual OperationResultCode SetStoreLocations(const std::vector<boost::shared_ptr<ILocationBase>>& locations) = 0;
  // An iterator over every item of the store.
  virtual boost::shared_ptr<IAssetIterator> GetAllAssetIterator() = 0;
};

class IAssetStoreMutable : public IAssetStore {
 public:
  virtual boost::shared_ptr<IAssetFolderMutable> GetRootFolderMutable() = 0;
  // The store's folder for items of one type, created when `create` is true.
  virtual OperationResultCode GetDefaultFolderMutable(AssetType assetType, bool create,
                                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                      boost::shared_ptr<IAssetFolderMutable>& out) = 0;
  // MapAssetFolderRelative from the root with an empty UID prefix.
  virtual OperationResultCode MapAssetFolder(const boost::shared_ptr<IAssetFolder>& source, bool create,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                             boost::shared_ptr<IAssetFolderMutable>& out) = 0;
  // Finds, or creates when `create` is true, the folder of this store that mirrors the source
  // folder's path below `relativeRoot` (empty: the root). `relativeRoot` is advanced during the
  // walk; callers pass a copy.
  virtual OperationResultCode MapAssetFolderRelative(const boost::shared_ptr<IAssetFolder>& source,
                                                     boost::shared_ptr<IAssetFolderMutable>& relativeRoot, bool create,
                                                     const std::string& uidPrefix,
                                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                     boost::shared_ptr<IAssetFolderMutable>& out) = 0;
  virtual boost::shared_ptr<IAssetFolderMutable> RetrieveFolderMutable(const std::string& uid) = 0;
  // Creates a child under the folder whose UID is `parentUID`.
  virtual OperationResultCode CreateFolder(const std::string& parentUID, const std::wstring& name,
                                           AssetFolderType folderType, const std::string& uid,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           boost::shared_ptr<IAssetFolderMutable>& out) = 0;
  virtual boost::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableByPath(
      const std::vector<std::wstring>& names) = 0;
  // Consults the cancelable of an Open in progress.
  virtual void IsCancelled() = 0;
  virtual OperationResultCode QueryReservedCode() = 0;
  // The sum of the unit counts of the folders that hold items of that type.
  virtual int64_t GetTotalUnitCount(AssetType assetType) = 0;
};

}  // namespace ZentrelMIMEEngineCommon
