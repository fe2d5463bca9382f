// The query results iterators hand out: one record type whose kind is fixed by four thin classes.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "engine/framework/IAssetQueryResult.h"

namespace ZentrelMIMEEngineCommon {

class AssetQueryResultBase : public IAssetQueryResult {
 public:
  // `status`: kOperationSucceeded when the item was loaded, kOperationFailed when it was not (the
  // asset is then empty, and `reason` may say why).
  AssetQueryResultBase(boost::shared_ptr<IAsset> asset, int64_t units, std::string uid, OperationResultCode status,
                       AssetQueryKind kind, std::wstring location = {}, std::wstring reason = {});

  boost::shared_ptr<IAsset> GetAsset() const override;
  std::string GetUID() const override;
  int64_t GetUnits() const override;
  AssetQueryKind GetKind() const override;
  OperationResultCode GetStatus() const override;
  std::wstring GetSourceLocation() const override;
  std::wstring GetFailureReason() const override;

 private:
  const AssetQueryKind kind_;
  const OperationResultCode status_;
  const boost::shared_ptr<IAsset> asset_;
  const int64_t units_;
  const std::string uid_;
  const std::wstring location_;
  const std::wstring reason_;
};

// An item new since the last run, and every item of a full walk.
class NewAssetQueryResult : public AssetQueryResultBase {
 public:
  NewAssetQueryResult(boost::shared_ptr<IAsset> asset, int64_t units, std::string uid, OperationResultCode status,
                      std::wstring location = {}, std::wstring reason = {})
      : AssetQueryResultBase(std::move(asset), units, std::move(uid), status, kQueryNew, std::move(location),
                             std::move(reason)) {}
};

// An item changed since the last run.
class ModifiedAssetQueryResult : public AssetQueryResultBase {
 public:
  ModifiedAssetQueryResult(boost::shared_ptr<IAsset> asset, int64_t units, std::string uid, OperationResultCode status)
      : AssetQueryResultBase(std::move(asset), units, std::move(uid), status, kQueryModified) {}
};

// An item gone from the source; it carries no asset.
class DeletedAssetQueryResult : public AssetQueryResultBase {
 public:
  DeletedAssetQueryResult(int64_t units, std::string uid, OperationResultCode status)
      : AssetQueryResultBase(nullptr, units, std::move(uid), status, kQueryDeleted) {}
};

// An item the source cannot supply; it carries no asset.
class SkippedAssetQueryResult : public AssetQueryResultBase {
 public:
  SkippedAssetQueryResult(int64_t units, std::string uid, OperationResultCode status)
      : AssetQueryResultBase(nullptr, units, std::move(uid), status, kQuerySkipped) {}
};

}  // namespace ZentrelMIMEEngineCommon
