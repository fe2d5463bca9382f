// One item yielded by an iterator: the loaded item, its identifier, what it counts for progress,
// whether it could be loaded and what kind of change it stands for. Immutable once made.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

class IAsset;

class IAssetQueryResult {
 public:
  virtual ~IAssetQueryResult() = default;

  // Empty for deleted and skipped results and for items that failed to load.
  virtual boost::shared_ptr<IAsset> GetAsset() const = 0;
  // The item's identifier in its source; "" where the source has none.
  virtual std::string GetUID() const = 0;
  // What the item counts for progress: 1 per item, or a size in bytes.
  virtual int64_t GetUnits() const = 0;
  virtual AssetQueryKind GetKind() const = 0;
  // kOperationSucceeded when the item was loaded, kOperationFailed when loading it failed.
  virtual OperationResultCode GetStatus() const = 0;
  // Where the item stands in its source, for the log line of an item that fails: a file's path,
  // or an mbox file with the message's number in it and its byte offset. "" where the source
  // gives none.
  virtual std::wstring GetSourceLocation() const { return {}; }
  // For an item that could not be loaded, why, for its log line ("the file is gone since the source
  // was loaded"); "" where the source does not say.
  virtual std::wstring GetFailureReason() const { return {}; }
};

}  // namespace ZentrelMIMEEngineCommon
