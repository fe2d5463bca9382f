/*
 * Checks that each of the four result classes reports its own kind and returns its constructor
 * arguments unchanged, also for failed loads and negative units. The last test follows the
 * lifetime of an asset held by a result.
 */
#include "engine/framework/AssetQueryResult.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// The smallest asset that can be created; only its identity and its name matter to the tests.
class PlainAsset : public IAsset {
 public:
  std::wstring GetName() override { return L"item"; }
  std::wstring GetDescription() override { return L""; }
  AssetType GetAssetType() const override { return kAssetNote; }
  uint64_t GetSize() override { return 1; }
  OperationResultCode ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return kOperationFailed;
  }
};

TEST(AssetQueryResult, EachKindCarriesWhatItWasMadeWith) {
  const auto asset = boost::make_shared<PlainAsset>();
  const struct {
    boost::shared_ptr<IAssetQueryResult> result;
    AssetQueryKind kind;
    bool hasAsset;
    int64_t units;
    const char* uid;
    OperationResultCode status;
  } cases[] = {
      {boost::make_shared<NewAssetQueryResult>(asset, 1234, "", kOperationSucceeded), kQueryNew, true, 1234, "",
       kOperationSucceeded},
      {boost::make_shared<ModifiedAssetQueryResult>(asset, 1, "msg-7", kOperationSucceeded), kQueryModified, true, 1,
       "msg-7", kOperationSucceeded},
      {boost::make_shared<DeletedAssetQueryResult>(3, "msg-8", kOperationFailed), kQueryDeleted, false, 3, "msg-8",
       kOperationFailed},
      {boost::make_shared<SkippedAssetQueryResult>(0, "msg-9", kOperationBusy), kQuerySkipped, false, 0, "msg-9",
       kOperationBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.result->GetKind(), c.kind);
    // Compares addresses, so the result must hold the very asset it was given; deleted and skipped
    // results must hold none.
    EXPECT_EQ(c.result->GetAsset().get(), c.hasAsset ? asset.get() : nullptr);
    EXPECT_EQ(c.result->GetUnits(), c.units);
    EXPECT_EQ(c.result->GetUID(), c.uid);
    EXPECT_EQ(c.result->GetStatus(), c.status);
  }
}

TEST(AssetQueryResult, ANewResultOfAFailedLoadHasNoAssetAndIsStillNew) {
  const NewAssetQueryResult failed(nullptr, 0, "", kOperationFailed);
  EXPECT_EQ(failed.GetAsset(), nullptr);
  // The kind comes from the class and not from the status, so a failed load is still reported as
  // new.
  EXPECT_EQ(failed.GetKind(), kQueryNew);
  EXPECT_EQ(failed.GetStatus(), kOperationFailed);
}

TEST(AssetQueryResult, NegativeUnitsAreAnsweredUnchanged) {
  EXPECT_EQ(NewAssetQueryResult(nullptr, -42, "", kOperationSucceeded).GetUnits(), -42);
  // The lowest 64-bit value shows that units aren't negated, clamped or narrowed on the way.
  EXPECT_EQ(DeletedAssetQueryResult(INT64_MIN, "", kOperationSucceeded).GetUnits(), INT64_MIN);
}

TEST(AssetQueryResult, TheResultSharesOwnershipOfItsAsset) {
  boost::shared_ptr<IAsset> asset = boost::make_shared<PlainAsset>();
  // A weak pointer watches the asset without keeping it alive.
  const boost::weak_ptr<IAsset> watch = asset;
  auto result = boost::make_shared<NewAssetQueryResult>(asset, 1, "", kOperationSucceeded);
  // From here on the result is the asset's only owner.
  asset.reset();
  ASSERT_FALSE(watch.expired());
  // The pointer returned by GetAsset is a temporary that is gone at the end of this statement, so
  // the reset below releases the last owner.
  EXPECT_EQ(result->GetAsset()->GetName(), L"item");
  result.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
