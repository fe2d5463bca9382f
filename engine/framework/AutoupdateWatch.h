// The automatic update notifications of a source store: file watches whose listener (the store)
// calls Trigger for the changes that matter to it, and a DelayedCBInvoker that, once a burst of
// such changes has settled, posts AssetStoreUpdateContentNotification for the store.
//
// Ownership: the watches hold their listener strongly, so a store that watches itself stays alive
// until Disable; the invoker's callback holds the store only weakly and posts nothing once it has
// gone. The invoker is made before the watches and dropped after them, so a watch event always
// finds one.
//
// Threads and locks: one mutex guards the watches, the invoker and the timing. Trigger runs on the
// watch thread, the callback on the scheduler's thread; watches and invoker are released outside
// the mutex, since a watch being destroyed may still report once.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/framework/NotificationListener.h"

class FSWatcher;
class ScheduleTimer;

namespace ZentrelMIMEEngineCommon {

class DelayedCBInvoker;
class IAssetStore;

class AutoupdateWatch {
 public:
  static constexpr int64_t kDefaultDelaySeconds = 30;

  AutoupdateWatch();
  ~AutoupdateWatch();
  AutoupdateWatch(const AutoupdateWatch&) = delete;
  AutoupdateWatch& operator=(const AutoupdateWatch&) = delete;

  // The callback of the automatic update: posts the update notification while the store lives.
  static std::function<void()> NotifyCallback(const boost::weak_ptr<IAssetStore>& store);

  // The quiet period and the scheduler of later enabled watches (30 seconds and the process-wide
  // scheduler unless changed, as tests do).
  void SetTiming(int64_t delaySeconds, ScheduleTimer* timer);
  // Starts an invoker posting for `store`, then watches each of `paths` with `listener`; a path
  // whose status cannot be read is not watched, the others still are. Nothing while enabled.
  void Enable(const boost::weak_ptr<IAssetStore>& store, const std::vector<std::string>& paths,
              const boost::shared_ptr<NotificationListener>& listener);
  // Ends the watches, then drops the invoker. Nothing while disabled.
  void Disable();
  // Starts the quiet period anew while enabled. Callable from any thread.
  void Trigger();
  bool IsEnabled();

 private:
  boost::mutex lock_;
  std::vector<boost::shared_ptr<FSWatcher>> watchers_;
  boost::shared_ptr<DelayedCBInvoker> invoker_;
  int64_t delaySeconds_ = kDefaultDelaySeconds;
  ScheduleTimer* timer_ = nullptr;
};

}  // namespace ZentrelMIMEEngineCommon
