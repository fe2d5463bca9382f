// The process-wide hub through which stores and folders announce what happens to them. Notify
// looks up the observers registered for the notification's class and hands their delivery to the
// main queue, so observers always run on the main thread; with no observer registered a post ends
// after the lookup and queues nothing.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "engine/framework/ZTNotification.h"

namespace ZentrelMIMEEngineCommon {

// One observer: a callback with an enabled flag, each delivery made under the observer's own lock.
class ZTNotificationObserver {
 public:
  using Callback = std::function<void(const boost::shared_ptr<IZTNotification>&)>;

  explicit ZTNotificationObserver(Callback callback) : callback_(std::move(callback)) {}
  ZTNotificationObserver(const ZTNotificationObserver&) = delete;
  ZTNotificationObserver& operator=(const ZTNotificationObserver&) = delete;

  // A disabled observer is passed over by deliveries; once SetEnabled(false) returns, no delivery
  // calls the callback any more.
  void SetEnabled(bool enabled);

  // Calls the callback with `notification` when the observer is enabled.
  void Deliver(const boost::shared_ptr<IZTNotification>& notification);

 private:
  Callback callback_;
  bool enabled_ = true;
  boost::recursive_mutex lock_;
};

class ZTNotificationCenter {
 public:
  // The hub, created on first use (safely when threads race for it) and kept until the process ends.
  static ZTNotificationCenter& GetInstance();

  ZTNotificationCenter(const ZTNotificationCenter&) = delete;
  ZTNotificationCenter& operator=(const ZTNotificationCenter&) = delete;

  // Observers registered for a notification class receive every later post of that class, in
  // the order they were added. Registering or removing does not affect a delivery already queued.
  void AddObserver(uint64_t notificationTypeID, const boost::shared_ptr<ZTNotificationObserver>& observer);
  void RemoveObserver(uint64_t notificationTypeID, const boost::shared_ptr<ZTNotificationObserver>& observer);

  // Copies the observers of the notification's class and, when there are any, queues one task on
  // the main queue that delivers the notification to each of them. Returns at once; callable from
  // any thread.
  void Notify(const boost::shared_ptr<IZTNotification>& notification);

 private:
  ZTNotificationCenter() = default;

  using ObserverList = std::vector<boost::shared_ptr<ZTNotificationObserver>>;

  std::map<uint64_t, ObserverList> observers_;
  boost::recursive_mutex lock_;
};

}  // namespace ZentrelMIMEEngineCommon
