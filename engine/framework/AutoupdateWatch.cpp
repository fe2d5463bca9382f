/*
 * Enable publishes a new invoker under the mutex, starts it and builds the watches without the
 * mutex, then locks again to store them. Disable swaps both out under the mutex and destroys them
 * afterwards. A non-null invoker_ is what counts as enabled, and it also tells Enable whether a
 * Disable came in between. Timing is read when an invoker is made, so SetTiming leaves a running
 * one unchanged.
 */
#include "engine/framework/AutoupdateWatch.h"

#include <boost/make_shared.hpp>
#include <exception>

#include "engine/framework/DelayedCBInvoker.h"
#include "engine/framework/FSWatcher.h"
#include "engine/framework/IAssetStore.h"
#include "engine/framework/ZTNotification.h"
#include "engine/framework/ZTNotificationCenter.h"

namespace ZentrelMIMEEngineCommon {

AutoupdateWatch::AutoupdateWatch() = default;

AutoupdateWatch::~AutoupdateWatch() { Disable(); }

std::function<void()> AutoupdateWatch::NotifyCallback(const boost::weak_ptr<IAssetStore>& store) {
  return [store] {
    if (const boost::shared_ptr<IAssetStore> alive = store.lock()) {
      ZTNotificationCenter::GetInstance().Notify(boost::make_shared<AssetStoreUpdateContentNotification>(alive));
    }
  };
}

void AutoupdateWatch::SetTiming(int64_t delaySeconds, ScheduleTimer* timer) {
  boost::mutex::scoped_lock guard(lock_);
  delaySeconds_ = delaySeconds;
  timer_ = timer;
}

void AutoupdateWatch::Enable(const boost::weak_ptr<IAssetStore>& store, const std::vector<std::string>& paths,
                             const boost::shared_ptr<NotificationListener>& listener) {
  boost::shared_ptr<DelayedCBInvoker> invoker;
  {
    boost::mutex::scoped_lock guard(lock_);
    // A second Enable ends here, even while the first is still building its watches; its store,
    // paths and listener are ignored.
    if (invoker_) return;
    invoker_ = boost::make_shared<DelayedCBInvoker>(NotifyCallback(store), delaySeconds_, timer_);
    invoker = invoker_;
  }
  invoker->Start();
  std::vector<boost::shared_ptr<FSWatcher>> watchers;
  for (const std::string& path : paths) {
    try {
      watchers.push_back(boost::make_shared<FSWatcher>(path, listener));
    } catch (const std::exception&) {
      // A path whose status cannot be read is not watched; the others still are.
    }
  }
  // Comparing the pointers, not just testing for null, also catches a Disable followed by another
  // Enable, which made a different invoker.
  boost::mutex::scoped_lock guard(lock_);
  // Disabled meanwhile: the new watches go with `watchers`, outside the lock.
  if (invoker_ == invoker) watchers_.insert(watchers_.end(), watchers.begin(), watchers.end());
}

void AutoupdateWatch::Disable() {
  std::vector<boost::shared_ptr<FSWatcher>> watchers;
  boost::shared_ptr<DelayedCBInvoker> invoker;
  {
    boost::mutex::scoped_lock guard(lock_);
    watchers.swap(watchers_);
    // Once the mutex is released, Trigger finds no invoker, so a late report from a watch being
    // destroyed has no effect.
    invoker.swap(invoker_);
  }
  watchers.clear();
  invoker.reset();
}

void AutoupdateWatch::Trigger() {
  boost::shared_ptr<DelayedCBInvoker> invoker;
  {
    boost::mutex::scoped_lock guard(lock_);
    // The copy keeps the invoker alive through the call below, although Disable may drop the
    // member meanwhile.
    invoker = invoker_;
  }
  if (invoker) invoker->Trigger();
}

bool AutoupdateWatch::IsEnabled() {
  boost::mutex::scoped_lock guard(lock_);
  return invoker_ != nullptr;
}

}  // namespace ZentrelMIMEEngineCommon
