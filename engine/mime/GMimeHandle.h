// Owning handles to GLib and GMime objects, so that nothing GMime gave us leaks when a conversion
// throws half-way. Shared handles (a boost::shared_ptr whose last copy drops the one reference the
// handle holds) carry MIME parts that outlive the walk which found them, and dates handed between
// helpers; unique handles hold what one function allocates and lets go.
#pragma once

#include <gmime/gmime.h>

#include <memory>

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

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};

// A string GMime or GLib allocated for the caller (g_mime_object_get_headers and the like).
using GCharHandle = std::unique_ptr<char, GFreeDeleter>;

struct GObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};

// One reference the caller owns, dropped when the handle goes.
template <class T>
using GObjectUniqueHandle = std::unique_ptr<T, GObjectDeleter>;

struct FormatOptionsDeleter {
  void operator()(GMimeFormatOptions* options) const { g_mime_format_options_free(options); }
};

using FormatOptionsHandle = std::unique_ptr<GMimeFormatOptions, FormatOptionsDeleter>;

}  // namespace ZentrelMIMEEngineCommon
