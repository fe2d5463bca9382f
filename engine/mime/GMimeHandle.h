// Shared handles to GLib objects: a boost::shared_ptr whose last copy drops the one reference the
// handle holds. MIME parts that outlive the walk which found them, and dates handed between
// helpers, travel in these.
#pragma once

#include <gmime/gmime.h>

#include <boost/shared_ptr.hpp>

namespace ZentrelMIMEEngineCommon {

template <class T>
using GObjectHandle = boost::shared_ptr<T>;

using GDateTimeHandle = boost::shared_ptr<GDateTime>;

// Takes a reference of its own to `object` (g_object_ref) and releases it with the last copy.
// An empty handle for NULL.
template <class T>
GObjectHandle<T> RetainGObject(T* object) {
  if (object == nullptr) return {};
  g_object_ref(object);
  return GObjectHandle<T>(object, [](T* held) { g_object_unref(held); });
}

// Takes over a reference the caller owns (a result of a *_new call). An empty handle for NULL.
template <class T>
GObjectHandle<T> AdoptGObject(T* object) {
  if (object == nullptr) return {};
  return GObjectHandle<T>(object, [](T* held) { g_object_unref(held); });
}

// Takes over a date the caller owns. An empty handle for NULL.
inline GDateTimeHandle AdoptDateTime(GDateTime* date) {
  if (date == nullptr) return {};
  return GDateTimeHandle(date, g_date_time_unref);
}

}  // namespace ZentrelMIMEEngineCommon
