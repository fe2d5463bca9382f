// Test support: an observer registered with the notification centre for the given notification
// classes for the lifetime of the object, keeping every notification delivered to it.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <cstdint>
#include <vector>

#include "engine/framework/ZTNotificationCenter.h"

class NotificationRecorder {
 public:
  explicit NotificationRecorder(std::vector<uint64_t> typeIDs)
      : typeIDs_(std::move(typeIDs)),
        observer_(boost::make_shared<ZentrelMIMEEngineCommon::ZTNotificationObserver>(
            [this](const boost::shared_ptr<ZentrelMIMEEngineCommon::IZTNotification>& notification) {
              received_.push_back(notification);
            })) {
    for (const uint64_t id : typeIDs_)
      ZentrelMIMEEngineCommon::ZTNotificationCenter::GetInstance().AddObserver(id, observer_);
  }
  ~NotificationRecorder() {
    for (const uint64_t id : typeIDs_) {
      ZentrelMIMEEngineCommon::ZTNotificationCenter::GetInstance().RemoveObserver(id, observer_);
    }
  }
  NotificationRecorder(const NotificationRecorder&) = delete;
  NotificationRecorder& operator=(const NotificationRecorder&) = delete;

  const boost::shared_ptr<ZentrelMIMEEngineCommon::ZTNotificationObserver>& Observer() const { return observer_; }
  const std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IZTNotification>>& Received() const { return received_; }
  void Clear() { received_.clear(); }

  // The received notifications of class T, in order of delivery.
  template <class T>
  std::vector<boost::shared_ptr<T>> ReceivedOf() const {
    std::vector<boost::shared_ptr<T>> found;
    for (const auto& notification : received_) {
      if (auto typed = boost::dynamic_pointer_cast<T>(notification)) found.push_back(typed);
    }
    return found;
  }

 private:
  std::vector<uint64_t> typeIDs_;
  std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IZTNotification>> received_;
  boost::shared_ptr<ZentrelMIMEEngineCommon::ZTNotificationObserver> observer_;
};
