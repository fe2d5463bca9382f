/*
 * Delivers posts in two stages. On the posting thread Notify copies the observer list of the
 * notification's type under the hub's lock; the queued task later calls Deliver on each copied
 * observer, under that observer's own lock. Registration changes and deliveries therefore don't
 * wait for each other.
 */
#include "engine/framework/ZTNotificationCenter.h"

#include <algorithm>

#include "engine/framework/MainQueue.h"

namespace ZentrelMIMEEngineCommon {

void ZTNotificationObserver::SetEnabled(bool enabled) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  enabled_ = enabled;
}

// The lock is held through the callback, so SetEnabled from another thread waits for a running
// delivery to end. Being recursive, it still lets a callback disable its own observer.
void ZTNotificationObserver::Deliver(const boost::shared_ptr<IZTNotification>& notification) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  if (enabled_ && callback_) callback_(notification);
}

ZTNotificationCenter& ZTNotificationCenter::GetInstance() {
  // Never destroyed: posts may still arrive from other threads while the process ends.
  static ZTNotificationCenter* instance = new ZTNotificationCenter;
  return *instance;
}

void ZTNotificationCenter::AddObserver(uint64_t notificationTypeID,
                                       const boost::shared_ptr<ZTNotificationObserver>& observer) {
  if (!observer) return;
  boost::recursive_mutex::scoped_lock guard(lock_);
  observers_[notificationTypeID].push_back(observer);
}

void ZTNotificationCenter::RemoveObserver(uint64_t notificationTypeID,
                                          const boost::shared_ptr<ZTNotificationObserver>& observer) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  const auto entry = observers_.find(notificationTypeID);
  if (entry == observers_.end()) return;
  ObserverList& list = entry->second;
  // Drops every entry of the observer: AddObserver doesn't look for duplicates, so one added twice
  // is called twice per post, yet a single removal ends both.
  list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

void ZTNotificationCenter::Notify(const boost::shared_ptr<IZTNotification>& notification) {
  if (!notification) return;
  ObserverList observers;
  {
    boost::recursive_mutex::scoped_lock guard(lock_);
    observers = observers_[notification->GetNotificationTypeID()];
  }
  if (observers.empty()) return;
  // The task owns the copied list and the notification, so both outlive the poster's references
  // until it has run.
  RunOnMainQueue([observers = std::move(observers), notification] {
    for (const auto& observer : observers) observer->Deliver(notification);
  });
}

}  // namespace ZentrelMIMEEngineCommon
