// Where an export writes each item: the provider creates, names and rolls over the output stores
// and hands the export driver the output folder that belongs to an item of a source folder. Used
// from the export thread only. An exception of creating or sizing an output file passes through
// GetOutputFolder and ends the folder at hand (see IAssetStore.h).
#pragma once

#include <boost/shared_ptr.hpp>
#include <vector>

#include "engine/framework/AssetTypes.h"
#include "engine/framework/ExternalTypes.h"

namespace ZentrelMIMEEngineCommon {

class IAsset;
class IAssetFolder;
class IAssetFolderMutable;
class IAssetStore;

class IOutputStoreProvider {
 public:
  virtual ~IOutputStoreProvider() = default;

  // The output folder for `asset` of `sourceFolder` (whose store must be alive) in `outputFolder`,
  // with kOperationSucceeded; otherwise the code of the step that failed. `mergeAll` sends every
  // item to the output's default folder of its type. Without an asset, the output folder that
  // mirrors `sourceFolder` itself (for a folder kept in the output without items).
  virtual OperationResultCode GetOutputFolder(const boost::shared_ptr<IAssetFolder>& sourceFolder,
                                              const boost::shared_ptr<IAsset>& asset, bool mergeAll,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                              boost::shared_ptr<IAssetFolderMutable>& outputFolder) = 0;
  // Every output store created so far, in creation order.
  virtual std::vector<boost::shared_ptr<IAssetStore>> GetOutputStores() = 0;
  // Closes every output store with the two arguments of IAssetStore::Close and forgets them all.
  virtual OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                const boost::shared_ptr<void>& handle) = 0;
};

}  // namespace ZentrelMIMEEngineCommon
