// Automatic update notifications of the Envelope Index store: the index files are watched with
// inotify, and a burst of writes ends in one update notification once the (injected) quiet
// period has passed; the callback posts nothing once the store is gone.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "Common/CommonLib/ScheduleTimer.h"
#include "Common/CommonLib/testing/ManualSchedulerClock.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/framework/ZTNotification.h"
#include "engine/framework/testing/MainQueueRecorder.h"
#include "engine/framework/testing/NotificationRecorder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

class AutoupdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      EnvelopeIndex index(folder_.Path() / "V9/MailData/Envelope Index");
      index.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
      index.AddMailbox("imap://ACC/INBOX");
      fs::copy(folder_.Path() / "V9", copy_.Path() / "V9", fs::copy_options::recursive);
    }
    store_ = boost::make_shared<AppleMailDBStoreSQLITE>(copy_.Path().string(), L"", 0, "");
    ASSERT_EQ(kOperationSucceeded, store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
    store_->SetAutoupdateTiming(30, &timer_);
  }

  void Append(const std::string& suffix) {
    std::ofstream(copy_.Path() / ("V9/MailData/Envelope Index" + suffix), std::ios::binary | std::ios::app) << "x";
  }

  // Moves the scheduler's clock on in steps of 15 seconds, giving the watch thread time to report,
  // until an update notification has been delivered or `steps` steps have passed; answers the
  // clock's seconds then.
  int64_t RunUntilNotified(int steps) {
    for (int i = 0; i < steps && Updates() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      clock_->AdvanceSeconds(15);
      clock_->AwaitSleep();
      queue_.RunAll();
    }
    return clock_->MonotonicMilliseconds() / 1000;
  }
  size_t Updates() const { return recorder_.ReceivedOf<AssetStoreUpdateContentNotification>().size(); }

  TempFolder folder_;
  TempFolder copy_;
  boost::shared_ptr<ManualSchedulerClock> clock_ = boost::make_shared<ManualSchedulerClock>();
  ScheduleTimer timer_{15, clock_};
  MainQueueRecorder queue_;
  NotificationRecorder recorder_{{AssetStoreUpdateContentNotification::TypeID()}};
  boost::shared_ptr<AppleMailDBStoreSQLITE> store_;
};

TEST_F(AutoupdateTest, ABurstOfWritesEndsInOneNotification) {
  store_->EnableAutoupdateNotifications();
  store_->EnableAutoupdateNotifications();
  // Give the watches time to be in place before the writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t written = clock_->MonotonicMilliseconds() / 1000;
  for (int i = 0; i < 5; ++i) Append("-wal");
  Append("-shm");
  const int64_t notifiedAt = RunUntilNotified(40);
  ASSERT_EQ(1u, Updates());
  EXPECT_GT(notifiedAt - written, 30);
  EXPECT_EQ(boost::static_pointer_cast<IAssetStore>(store_),
            recorder_.ReceivedOf<AssetStoreUpdateContentNotification>()[0]->GetStore().lock());
  // Quiet afterwards.
  RunUntilNotified(4);
  EXPECT_EQ(1u, Updates());

  // The watches hold the store until they are disabled; then it can go.
  recorder_.Clear();
  const boost::weak_ptr<AppleMailDBStoreSQLITE> weak = store_;
  store_->DisableAutoupdateNotifications();
  store_->DisableAutoupdateNotifications();
  store_.reset();
  EXPECT_TRUE(weak.expired());
  AppleMailDBStoreSQLITE::AutoupdateCallback(weak)();
  queue_.RunAll();
  EXPECT_EQ(0u, Updates());
}

TEST_F(AutoupdateTest, NothingWithoutWritesOrOnceDisabled) {
  store_->EnableAutoupdateNotifications();
  RunUntilNotified(4);
  EXPECT_EQ(0u, Updates());
  store_->DisableAutoupdateNotifications();
  Append("-wal");
  RunUntilNotified(4);
  EXPECT_EQ(0u, Updates());
  // The callback itself posts for a living store.
  AppleMailDBStoreSQLITE::AutoupdateCallback(store_)();
  queue_.RunAll();
  EXPECT_EQ(1u, Updates());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
