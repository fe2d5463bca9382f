/*
 * Checks the notification classes and the hub that delivers them. The first tests look at type
 * numbers, sender numbers and what a notification holds. The fixture tests then post to the real
 * process-wide hub and run the recorded main queue by hand, which lets them act between a post and
 * its delivery. The last test takes the runner away to see a delivery dropped.
 */
#include "engine/framework/ZTNotificationCenter.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <set>
#include <thread>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/framework/testing/FakeAssetStore.h"
#include "engine/framework/testing/MainQueueRecorder.h"
#include "engine/framework/testing/NotificationRecorder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(ZTNotification, EveryClassHasItsOwnFixedTypeIdentifier) {
  const auto store = boost::make_shared<FakeAssetStore>();
  // Null folders are enough here, since only the type numbers are read.
  const boost::shared_ptr<IZTNotification> samples[] = {
      boost::make_shared<ZTStoreNotificationBase>(store),
      boost::make_shared<AssetStoreOpenNotification>(store),
      boost::make_shared<AssetStoreCloseNotification>(store),
      boost::make_shared<AssetStoreUpdateContentNotification>(store),
      boost::make_shared<AssetFolderCreateNotification>(store, nullptr),
      boost::make_shared<AssetFolderDeleteNotification>(store, "%2FA"),
      boost::make_shared<AssetFolderAttributeUpdateNotification>(store, nullptr, "%2FA"),
      boost::make_shared<AssetFolderMoveNotification>(store, nullptr),
  };
  std::set<uint64_t> seen;
  for (const auto& sample : samples) {
    EXPECT_NE(sample->GetNotificationTypeID(), 0u);
    // The second member of insert's result is false when the number is already in the set, so a
    // repeated identifier fails at the class that repeats it.
    EXPECT_TRUE(seen.insert(sample->GetNotificationTypeID()).second) << "two classes share an identifier";
  }
  // The number belongs to the class, not the object: a fresh open notification must match
  // samples[1], and the static TypeID of the move class must match samples[7].
  EXPECT_EQ(AssetStoreOpenNotification(store).GetNotificationTypeID(), samples[1]->GetNotificationTypeID());
  EXPECT_EQ(AssetFolderMoveNotification::TypeID(), samples[7]->GetNotificationTypeID());
}

TEST(ZTNotification, StoresShareOneSenderIdentifierAndFoldersAnother) {
  EXPECT_NE(StoreSenderTypeID(), 0u);
  EXPECT_NE(FolderSenderTypeID(), 0u);
  EXPECT_NE(StoreSenderTypeID(), FolderSenderTypeID());
  EXPECT_EQ(StoreSenderTypeID(), StoreSenderTypeID());
}

TEST(ZTNotification, AStoreNotificationHoldsItsStoreAsSenderForItsWholeLife) {
  auto store = boost::make_shared<FakeAssetStore>();
  const boost::weak_ptr<IAssetStore> watch = store;
  const AssetStoreCloseNotification notification(store);
  // From here on the notification's strong sender pointer is the only thing keeping the store
  // alive; its weak store pointer alone would let the store expire.
  store.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(notification.GetStore().lock(), watch.lock());
  // The store is converted to its sender base before comparing, because GetSender answers a
  // pointer to that base.
  EXPECT_EQ(notification.GetSender().get(), static_cast<IZTNotificationSender*>(watch.lock().get()));
}

TEST(ZTNotification, StoreNotificationsCarryTheirFolderUIDs) {
  const auto store = boost::make_shared<FakeAssetStore>();
  const AssetStoreUpdateContentNotification content(store, {"%2FA", "%2FB"});
  EXPECT_EQ(content.folderUIDs, (std::set<std::string>{"%2FA", "%2FB"}));
  EXPECT_TRUE(AssetStoreUpdateContentNotification(store).folderUIDs.empty());
  EXPECT_EQ(AssetFolderDeleteNotification(store, "%2FGone").folderUID, "%2FGone");
}

// An empty store pointer gives an empty sender, and a weak pointer made from it already counts as
// expired, so observers must be ready for both.
TEST(ZTNotification, AFolderNotificationWhoseStoreIsGoneHasNoStore) {
  const AssetFolderMoveNotification orphan(nullptr, nullptr);
  EXPECT_EQ(orphan.GetSender(), nullptr);
  EXPECT_TRUE(orphan.GetStore().expired());
}

// The store and the queue are new for each test, but the hub is shared by the whole process. An
// observer left registered would also receive the posts of later tests, so tests that add one
// directly remove it before they end.
class ZTNotificationCenterTest : public ::testing::Test {
 protected:
  ZTNotificationCenter& center = ZTNotificationCenter::GetInstance();
  boost::shared_ptr<FakeAssetStore> store = boost::make_shared<FakeAssetStore>();
  MainQueueRecorder mainQueue;
};

TEST_F(ZTNotificationCenterTest, GetInstanceAnswersOneHubFromEveryThread) {
  ZTNotificationCenter* fromThread = nullptr;
  // Joining before the comparison makes the thread's write to fromThread visible here.
  std::thread([&] { fromThread = &ZTNotificationCenter::GetInstance(); }).join();
  EXPECT_EQ(fromThread, &center);
}

TEST_F(ZTNotificationCenterTest, APostWithoutObserversQueuesNothing) {
  // An observer of the close class must not make a post of the open class queue a task, because
  // the lookup goes by the exact type number.
  NotificationRecorder other({AssetStoreCloseNotification::TypeID()});
  center.Notify(boost::make_shared<AssetStoreOpenNotification>(store));
  EXPECT_EQ(mainQueue.Pending(), 0u);
}

TEST_F(ZTNotificationCenterTest, DeliveryWaitsForTheMainQueueAndReachesEachObserverOfTheClassInOrder) {
  std::vector<int> order;
  auto first = boost::make_shared<ZTNotificationObserver>([&](const auto&) { order.push_back(1); });
  auto second = boost::make_shared<ZTNotificationObserver>([&](const auto&) { order.push_back(2); });
  center.AddObserver(AssetStoreOpenNotification::TypeID(), first);
  center.AddObserver(AssetStoreOpenNotification::TypeID(), second);
  const auto notification = boost::make_shared<AssetStoreOpenNotification>(store);
  center.Notify(notification);
  EXPECT_TRUE(order.empty()) << "nothing is delivered on the posting thread";
  // Notify puts the whole copied list into a single task, so two observers give one pending task,
  // and running it appends 1 and then 2 in order of registration.
  EXPECT_EQ(mainQueue.Pending(), 1u) << "one task for all observers";
  EXPECT_EQ(mainQueue.RunAll(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The callbacks hold a reference to the local order vector, so they must leave the hub before it
  // goes out of scope.
  center.RemoveObserver(AssetStoreOpenNotification::TypeID(), first);
  center.RemoveObserver(AssetStoreOpenNotification::TypeID(), second);
}

TEST_F(ZTNotificationCenterTest, TheDeliveredNotificationIsThePostedOne) {
  NotificationRecorder recorder({AssetFolderDeleteNotification::TypeID()});
  const auto notification = boost::make_shared<AssetFolderDeleteNotification>(store, "%2FX");
  center.Notify(notification);
  mainQueue.RunAll();
  ASSERT_EQ(recorder.Received().size(), 1u);
  // Compares the pointers, not the contents: observers get the very object that was posted.
  EXPECT_EQ(recorder.Received()[0], notification);
}

TEST_F(ZTNotificationCenterTest, ADisabledObserverIsPassedOver) {
  NotificationRecorder recorder({AssetStoreOpenNotification::TypeID()});
  center.Notify(boost::make_shared<AssetStoreOpenNotification>(store));
  // Disabling falls between the post and its delivery. That post is lost rather than held back:
  // after enabling again and posting once more, the count is 1, not 2.
  recorder.Observer()->SetEnabled(false);
  mainQueue.RunAll();
  EXPECT_TRUE(recorder.Received().empty()) << "the flag is read at delivery";
  recorder.Observer()->SetEnabled(true);
  center.Notify(boost::make_shared<AssetStoreOpenNotification>(store));
  mainQueue.RunAll();
  EXPECT_EQ(recorder.Received().size(), 1u);
}

// The first post copies a list holding only the early observer, so swapping the registrations
// before the queue runs still gives early 1 and late 0. The second post copies a list holding only
// the late one, which leaves early at 1 and brings late to 1.
TEST_F(ZTNotificationCenterTest, ADeliveryInFlightIsNotChangedByLaterRegistrations) {
  const uint64_t id = AssetStoreOpenNotification::TypeID();
  int early = 0;
  int late = 0;
  const auto earlyObserver = boost::make_shared<ZTNotificationObserver>([&](const auto&) { ++early; });
  const auto lateObserver = boost::make_shared<ZTNotificationObserver>([&](const auto&) { ++late; });
  center.AddObserver(id, earlyObserver);
  center.Notify(boost::make_shared<AssetStoreOpenNotification>(store));
  center.RemoveObserver(id, earlyObserver);
  center.AddObserver(id, lateObserver);
  mainQueue.RunAll();
  EXPECT_EQ(early, 1) << "removed after the post, still reached by it";
  EXPECT_EQ(late, 0) << "added after the post, not reached by it";
  center.Notify(boost::make_shared<AssetStoreOpenNotification>(store));
  mainQueue.RunAll();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
  center.RemoveObserver(id, lateObserver);
}

TEST_F(ZTNotificationCenterTest, APostFromAnotherThreadIsDeliveredOnTheThreadRunningTheMainQueue) {
  std::thread::id deliveredOn;
  auto observer =
      boost::make_shared<ZTNotificationObserver>([&](const auto&) { deliveredOn = std::this_thread::get_id(); });
  center.AddObserver(AssetStoreCloseNotification::TypeID(), observer);
  // The join makes sure the post is queued before the main queue runs; the thread that calls
  // RunAll, here the test's own, is then the one that delivers.
  std::thread([&] { center.Notify(boost::make_shared<AssetStoreCloseNotification>(store)); }).join();
  mainQueue.RunAll();
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  center.RemoveObserver(AssetStoreCloseNotification::TypeID(), observer);
}

TEST_F(ZTNotificationCenterTest, AQueuedNotificationKeepsItsStoreAliveUntilDelivered) {
  NotificationRecorder recorder({AssetStoreCloseNotification::TypeID()});
  const boost::weak_ptr<IAssetStore> watch = store;
  center.Notify(boost::make_shared<AssetStoreCloseNotification>(store));
  // With the fixture's reference gone, the store lives on only through the queued task, which
  // holds the notification, which holds its sender.
  store.reset();
  EXPECT_FALSE(watch.expired());
  mainQueue.RunAll();
  // The recorder keeps the notifications it receives, and they hold the store too, so the store
  // can expire only once they are cleared.
  recorder.Clear();
  EXPECT_TRUE(watch.expired());
}

// Uses no fixture, and empties the process-wide runner itself, putting the previous one back at
// the end so that other tests aren't affected.
TEST(ZTNotificationCenter, WithoutAMainQueueRunnerTheDeliveryIsDroppedAndReported) {
  const MainQueueRunner previous = SetMainQueueRunner(nullptr);
  // An observer is needed for the error to appear: with an empty list Notify returns before it
  // reaches RunOnMainQueue, and nothing would be reported.
  NotificationRecorder recorder({AssetStoreOpenNotification::TypeID()});
  DiagnosticCapture diagnostics;
  ZTNotificationCenter::GetInstance().Notify(boost::make_shared<AssetStoreOpenNotification>(nullptr));
  EXPECT_EQ(diagnostics.Count("ERROR: RunOnMainQueue - no main-queue runner installed"), 1);
  EXPECT_TRUE(recorder.Received().empty());
  SetMainQueueRunner(previous);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
