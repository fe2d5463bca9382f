/*
 * Stores what a query result was made with and hands it back unchanged. The members are const, so
 * a result can't change after construction, and the getters return copies; for the asset that is a
 * further shared owner.
 */
#include "engine/framework/AssetQueryResult.h"

namespace ZentrelMIMEEngineCommon {

// Strings and asset are taken by value and moved in, so a caller's temporary isn't copied. No
// combination of status, kind and asset is checked.
AssetQueryResultBase::AssetQueryResultBase(boost::shared_ptr<IAsset> asset, int64_t units, std::string uid,
                                           OperationResultCode status, AssetQueryKind kind, std::wstring location,
                                           std::wstring reason)
    : kind_(kind),
      status_(status),
      asset_(std::move(asset)),
      units_(units),
      uid_(std::move(uid)),
      location_(std::move(location)),
      reason_(std::move(reason)) {}

boost::shared_ptr<IAsset> AssetQueryResultBase::GetAsset() const { return asset_; }

std::string AssetQueryResultBase::GetUID() const { return uid_; }

int64_t AssetQueryResultBase::GetUnits() const { return units_; }

AssetQueryKind AssetQueryResultBase::GetKind() const { return kind_; }

OperationResultCode AssetQueryResultBase::GetStatus() const { return status_; }

std::wstring AssetQueryResultBase::GetSourceLocation() const { return location_; }

std::wstring AssetQueryResultBase::GetFailureReason() const { return reason_; }

}  // namespace ZentrelMIMEEngineCommon
