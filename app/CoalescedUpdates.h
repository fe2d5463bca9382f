// Display values that a worker thread hands to the GUI thread. A worker changes the pending
// values under a lock; the first change after a flush queues one call on the context object's
// thread, which takes every value pending by then and applies it. However fast the worker goes,
// at most one call waits in the event queue, and the GUI shows the newest values.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <mutex>
#include <utility>

template <class Values>
class CoalescedUpdates {
 public:
  // `apply` runs on the context's thread with the values gathered since the last flush.
  // REQUIRES: `context` outlives this object (it is normally its owner); calls still queued
  // when the context goes are dropped with it.
  CoalescedUpdates(QObject* context, std::function<void(Values)> apply) : context_(context), apply_(std::move(apply)) {}
  CoalescedUpdates(const CoalescedUpdates&) = delete;
  CoalescedUpdates& operator=(const CoalescedUpdates&) = delete;

  // Runs `change` on the pending values; any thread.
  template <class Change>
  void update(Change&& change) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change(pending_);
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule)
      QMetaObject::invokeMethod(
          context_, [this] { flush(); }, Qt::QueuedConnection);
  }

  // Applies what is pending now; the context's thread only.
  void flush() {
    Values values;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values = std::exchange(pending_, Values());
      scheduled_ = false;
    }
    apply_(std::move(values));
  }

 private:
  QObject* const context_;
  const std::function<void(Values)> apply_;
  std::mutex mutex_;
  Values pending_;
  bool scheduled_ = false;
};
