/*
 * Checks the small shared types of the engine and the behaviour that its interfaces supply
 * themselves. The folder-type mapping and the AssetInfo record are tested directly, while the
 * iterator and mail interfaces are tested through minimal stub classes whose own answers are fixed
 * or trivial. What is examined there is what the stubs inherit: IsValid, the asset type and the
 * flag word. The last test reads a storage location back through its interface.
 */
#include "engine/framework/AssetTypes.h"

#include <gtest/gtest.h>

#include <climits>

#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/ILocationBase.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// The cases include both sides of the range 1 to 6, because the lookup subtracts 1 in unsigned
// arithmetic. For 0 the index wraps to 4294967295, and for INT32_MIN it becomes 2147483647; both
// are at least 6 and give kAssetAny instead of reading outside the table.
TEST(FolderAssetType, MapsTheSixItemFolderTypesAndEverythingElseToAny) {
  const struct {
    int32_t folderType;
    AssetType assetType;
  } cases[] = {
      {kFolderCalendar, kAssetCalendarEvent},
      {kFolderContacts, kAssetContact},
      {kFolderJournal, kAssetJournalEntry},
      {kFolderMail, kAssetEmail},
      {kFolderNotes, kAssetNote},
      {kFolderTasks, kAssetTask},
      {kFolderPlain, kAssetAny},
      {kFolderStoreRoot, kAssetAny},
      {0, kAssetAny},
      {8, kAssetAny},
      {-1, kAssetAny},
      {INT32_MIN, kAssetAny},
      {INT32_MAX, kAssetAny},
  };
  // The message names the folder type, since a failure inside the loop would otherwise not show
  // which row it came from.
  for (const auto& c : cases) EXPECT_EQ(FolderAssetType(c.folderType), c.assetType) << "folder type " << c.folderType;
}

TEST(AssetInfo, WithoutACurrentItemHasEmptyTextsTypeZeroAndTheReservedValue) {
  const AssetInfo none = AssetInfo::NoItem();
  EXPECT_EQ(none.itemId, "");
  EXPECT_EQ(none.extra, "");
  EXPECT_EQ(none.folderId, "");
  // Type 0 is no AssetType value, so a record without an item differs even from kAssetAny, which
  // is 1.
  EXPECT_EQ(none.assetType, 0);
  EXPECT_EQ(none.reserved, 0xFFFFFFFFu);

  const AssetInfo some("/m/1.eml", "x", "%2FInbox", kAssetEmail, AssetInfo::kReservedValue);
  EXPECT_EQ(some.itemId, "/m/1.eml");
  EXPECT_EQ(some.extra, "x");
  EXPECT_EQ(some.folderId, "%2FInbox");
  EXPECT_EQ(some.assetType, kAssetEmail);
}

// An iterator over `count` items that yields nothing but its position.
class CountingIterator : public IAssetIterator {
 public:
  explicit CountingIterator(int count) : count_(count) {}
  // The position is not reset here, so one object serves for a single walk.
  OperationResultCode Begin() override { return kOperationSucceeded; }
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override { return {}; }
  void Increment() override { ++position_; }
  // A count of zero or less has no current item from the start.
  bool HasCurrent() override { return position_ < count_; }
  OperationResultCode GetUnitCount(uint64_t& count) override {
    count = static_cast<uint64_t>(count_);
    return kOperationSucceeded;
  }
  AssetInfo GetCurrentAssetInfo() override { return AssetInfo::NoItem(); }

 private:
  int count_;
  int position_ = 0;
};

TEST(IAssetIterator, IsValidAgreesWithHasCurrentThroughoutAWalk) {
  CountingIterator iterator(2);
  ASSERT_EQ(iterator.Begin(), kOperationSucceeded);
  int steps = 0;
  // IsValid is not overridden by the stub, so the inherited version is what is being tested. With
  // two items it holds at positions 0 and 1 and ends the loop at 2, which gives two steps.
  for (; iterator.IsValid(); iterator.Increment(), ++steps) EXPECT_TRUE(iterator.HasCurrent());
  EXPECT_EQ(steps, 2);
  EXPECT_FALSE(iterator.HasCurrent());
}

// A mail whose flag word is set by the most derived class through the virtual base.
class FlaggedMail : public IEmailAsset {
 public:
  // In C++ the most derived class initializes a virtual base, so this initializer decides the
  // flags, and any that IEmailAsset names for IAsset is ignored here. The two bits 0x4 and 0x8
  // give 0xC.
  FlaggedMail() : IAsset(kAssetFlagIncomplete | kAssetFlagRead) {}
  std::wstring GetName() override { return L"name"; }
  std::wstring GetDescription() override { return L"description"; }
  uint64_t GetSize() override { return 0; }
  // The conversions and writers of this stub answer kOperationFailed, so a call made by mistake is
  // not taken for a written item.
  OperationResultCode ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return kOperationFailed;
  }
  std::string GetID() override { return ""; }
  std::vector<std::pair<AddressKind, std::wstring>> GetAddresses(const std::set<AddressKind>&) override { return {}; }
  std::wstring GetSubject() override { return L""; }
  int64_t GetSentDate() override { return 0; }
  int64_t GetReceivedDate() override { return 0; }
  std::vector<std::wstring> GetAttachmentNames() override { return {}; }
  ItemResult WriteMBOXEntry(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                            const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
  ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                       const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
  ItemResult ConvertToPST(pstcore::pst*, const boost::shared_ptr<pstcore::message>&,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                          const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
};

TEST(IAsset, ATypedAssetAnswersItsFixedTypeAndItsFlagsThroughEitherView) {
  const auto mail = boost::make_shared<FlaggedMail>();
  // The second pointer views the same object through the base interface. The type must be the same
  // through both, and it comes from IEmailAsset, since the stub does not set it.
  const boost::shared_ptr<IAsset> asAsset = mail;
  EXPECT_EQ(mail->GetAssetType(), kAssetEmail);
  EXPECT_EQ(asAsset->GetAssetType(), kAssetEmail);
  EXPECT_EQ(asAsset->GetAssetFlags(), kAssetFlagIncomplete | kAssetFlagRead);
  EXPECT_EQ(mail->GetAssetFlags(), 0xC);
}

TEST(StorageLocation, AnswersItsPathThroughTheLocationInterface) {
  const boost::shared_ptr<ILocationBase> location =
      boost::make_shared<StorageLocation>(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), "/x/Mail"));
  EXPECT_EQ(location->GetLocationPath().Path(), "/x/Mail");
  // shared_from_this needs an object already owned by a shared_ptr, as make_shared ensures here;
  // it must return the same object through the interface type.
  EXPECT_EQ(location->shared_from_this(), location);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
