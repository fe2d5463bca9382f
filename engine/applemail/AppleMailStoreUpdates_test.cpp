// Automatic update notifications of the Envelope Index store: the index files are watched with
// inotify, and a burst of writes ends in one update notification once the (injected) quiet
// period has passed; the callback posts nothing once the store is gone. The tests wait for the
// watch thread to have told the store of the writes, and drive the scheduler on a clock of their
// own.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Common/CommonLib/ScheduleTimer.h"
#include "Common/CommonLib/testing/ManualSchedulerClock.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/framework/FSWatcher.h"
#include "engine/framework/NotificationListener.h"
#include "engine/framework/ZTNotification.h"
#include "engine/framework/testing/MainQueueRecorder.h"
#include "engine/framework/testing/NotificationRecorder.h"
#include "engine/framework/testing/WatchCountingStore.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

using WatchedStore = WatchCountingStore<AppleMailDBStoreSQLITE>;

// A listener that notes that the watch thread has reported a write.
class WriteSeen : public NotificationListener {
 public:
  void OnFileCreated(const std::string&) override {}
  void OnFileModified(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = true;
    changed_.notify_all();
  }
  void OnFileRemoved(const std::string&) override {}
  void OnFileRenamed(const std::string&, const std::string&) override {}

  bool Await() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool seen_ = false;
};

class AutoupdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      EnvelopeIndex index(folder_.Path() / "V9/MailData/Envelope Index");
      index.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
      index.AddMailbox("imap://ACC/INBOX");
      fs::copy(folder_.Path() / "V9", copy_.Path() / "V9", fs::copy_options::recursive);
    }
    store_ = boost::make_shared<WatchedStore>(copy_.Path().string(), L"", 0, "");
    ASSERT_EQ(kOperationSucceeded, store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
    store_->SetAutoupdateTiming(30, &timer_);
  }

  std::string IndexPath(const std::string& suffix) const {
    return (copy_.Path() / ("V9/MailData/Envelope Index" + suffix)).string();
  }
  void Append(const std::string& suffix) { std::ofstream(IndexPath(suffix), std::ios::binary | std::ios::app) << "x"; }

  // Moves the scheduler's clock on in steps of 15 seconds until an update notification has been
  // delivered or `steps` steps have passed; answers the clock's seconds then.
  int64_t RunUntilNotified(int steps) {
    for (int i = 0; i < steps && Updates() == 0; ++i) {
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
  boost::shared_ptr<WatchedStore> store_;
};

TEST_F(AutoupdateTest, ABurstOfWritesEndsInOneNotification) {
  // The watches are in place when Enable returns.
  store_->EnableAutoupdateNotifications();
  store_->EnableAutoupdateNotifications();
  const int64_t written = clock_->MonotonicMilliseconds() / 1000;
  for (int i = 0; i < 5; ++i) Append("-wal");
  Append("-shm");
  // The events of one watch thread come in the order of the writes: once the last write is
  // reported, every one before it has restarted the quiet period.
  ASSERT_TRUE(store_->AwaitModified(IndexPath("-shm"), 1));
  ASSERT_TRUE(store_->AwaitModified(IndexPath("-wal"), 1));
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
  const boost::weak_ptr<AppleMailDBStoreSQLITE> weak = boost::static_pointer_cast<AppleMailDBStoreSQLITE>(store_);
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
  // A watch of the test's own sees the write; the store, no longer watching, is not told of it.
  const auto seen = boost::make_shared<WriteSeen>();
  const FSWatcher watch(IndexPath("-wal"), seen);
  Append("-wal");
  ASSERT_TRUE(seen->Await());
  RunUntilNotified(4);
  EXPECT_EQ(0u, Updates());
  EXPECT_EQ(0, store_->ModifiedInAll());
  // The callback itself posts for a living store.
  AppleMailDBStoreSQLITE::AutoupdateCallback(store_)();
  queue_.RunAll();
  EXPECT_EQ(1u, Updates());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
