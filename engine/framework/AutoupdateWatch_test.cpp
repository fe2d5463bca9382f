/*
 * Enables the watch with no paths and a null listener, so the tests call Trigger themselves in
 * place of file events. Time comes from the harness, which lets them compare the moment of the
 * notification with that of the last trigger.
 */
#include "engine/framework/AutoupdateWatch.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "engine/framework/testing/AutoupdateHarness.h"
#include "engine/framework/testing/FakeAssetStore.h"

namespace ZentrelMIMEEngineCommon {
namespace {

class AutoupdateWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { watch_.SetTiming(30, harness_.Timer()); }
  void TearDown() override { watch_.Disable(); }

  void Enable() {
    harness_.Enabling([this] { watch_.Enable(store_, {}, nullptr); });
  }

  // Declared first and so destroyed last: the invoker held by watch_ still uses the harness's
  // timer to remove its schedule.
  AutoupdateHarness harness_;
  boost::shared_ptr<FakeAssetStore> store_ = boost::make_shared<FakeAssetStore>();
  AutoupdateWatch watch_;
};

TEST_F(AutoupdateWatchTest, ABurstOfTriggersSettlesIntoOneNotificationWhileEnabled) {
  watch_.Trigger();
  watch_.Disable();
  EXPECT_FALSE(watch_.IsEnabled()) << "disabling while disabled does nothing";
  Enable();
  Enable();
  ASSERT_TRUE(watch_.IsEnabled());
  EXPECT_EQ(harness_.RunUntilNotified(6), -1) << "nothing without a trigger";
  watch_.Trigger();
  harness_.Advance(20);
  const int64_t last = harness_.Now();
  watch_.Trigger();
  const int64_t notified = harness_.RunUntilNotified(8);
  // The quiet period counts from the second trigger. Were `last` 20, the notification would have
  // to come after 50 and no later than 80.
  EXPECT_GT(notified, last + 30);
  EXPECT_LE(notified, last + 60);
  ASSERT_EQ(harness_.Updates(), 1u);
  EXPECT_EQ(harness_.Notifications()[0]->GetStore().lock(), boost::static_pointer_cast<IAssetStore>(store_));
  EXPECT_EQ(harness_.RunUntilNotified(6), -1) << "idle after the notification";

  watch_.Trigger();
  watch_.Disable();
  watch_.Disable();
  EXPECT_FALSE(watch_.IsEnabled());
  // Without an invoker this trigger is dropped, not kept for the next Enable.
  watch_.Trigger();
  EXPECT_EQ(harness_.RunUntilNotified(6), -1) << "a pending trigger goes with the invoker";

  Enable();
  watch_.Trigger();
  EXPECT_NE(harness_.RunUntilNotified(8), -1) << "enabled again";
}

TEST_F(AutoupdateWatchTest, TheCallbackPostsOnlyForALivingStore) {
  AutoupdateWatch::NotifyCallback(store_)();
  harness_.RunMainQueue();
  EXPECT_EQ(harness_.Updates(), 1u);
  // The temporary is the sole owner, so the weak pointer has expired by the next statement and the
  // callback posts nothing.
  const boost::weak_ptr<FakeAssetStore> gone = boost::make_shared<FakeAssetStore>();
  AutoupdateWatch::NotifyCallback(gone)();
  harness_.RunMainQueue();
  EXPECT_EQ(harness_.Updates(), 1u);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
