// libcurl is opened when the program first moves a file over the network, not when it starts: with
// the libraries it brings (TLS, Kerberos, LDAP, SSH, IDN ...) loading it is about half of what
// starting the program costs, which every run pays, also one that converts a small file and never
// uses the network. The libcurl functions the program calls are therefore defined here, with
// libcurl's own names and signatures, and forward to the library opened on first use. Where it
// cannot be opened they fail as libcurl does when it cannot start: no handle, CURLE_FAILED_INIT,
// CURLM_INTERNAL_ERROR; the diagnostic channel names why once.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "Common/CommonLib/DiagnosticLog.h"

namespace {

// The soname the program was built against (the headers of libcurl 7.82 or later).
constexpr const char* kLibraryName = "libcurl.so.4";

struct Functions {
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  void (*easyReset)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLM* (*multiInit)() = nullptr;
  CURLMcode (*multiCleanup)(CURLM*) = nullptr;
  CURLMcode (*multiWakeup)(CURLM*) = nullptr;
  CURLMcode (*multiAddHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*) = nullptr;
  CURLMsg* (*multiInfoRead)(CURLM*, int*) = nullptr;
  CURLMcode (*multiPerform)(CURLM*, int*) = nullptr;
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  const char* (*multiStrerror)(CURLMcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
};

template <class F>
bool Resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function != nullptr) return true;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s lacks %s\n", kLibraryName, name);
  return false;
}

// The functions, every one of them resolved; null when the library or one of them is missing.
const Functions* Library() {
  static Functions functions;
  static const Functions* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // Symbols are looked up in the handle (the library and what it needs), never in the
    // program, which defines these names itself.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      ZT_DIAGNOSTIC_ERROR("%s ERROR: %s could not be opened: %s\n", kLibraryName, why != nullptr ? why : "");
      return;
    }
    Functions& f = functions;
    const bool whole =
        Resolve(library, "curl_easy_init", f.easyInit) && Resolve(library, "curl_easy_cleanup", f.easyCleanup) &&
        Resolve(library, "curl_easy_reset", f.easyReset) && Resolve(library, "curl_easy_setopt", f.easySetopt) &&
        Resolve(library, "curl_multi_init", f.multiInit) && Resolve(library, "curl_multi_cleanup", f.multiCleanup) &&
        Resolve(library, "curl_multi_wakeup", f.multiWakeup) &&
        Resolve(library, "curl_multi_add_handle", f.multiAddHandle) &&
        Resolve(library, "curl_multi_remove_handle", f.multiRemoveHandle) &&
        Resolve(library, "curl_multi_info_read", f.multiInfoRead) &&
        Resolve(library, "curl_multi_perform", f.multiPerform) && Resolve(library, "curl_multi_poll", f.multiPoll) &&
        Resolve(library, "curl_multi_strerror", f.multiStrerror) &&
        Resolve(library, "curl_slist_append", f.slistAppend) &&
        Resolve(library, "curl_slist_free_all", f.slistFreeAll);
    // The library stays open for the rest of the run: handles made by it may live to the end.
    if (whole) loaded = &functions;
  });
  return loaded;
}

}  // namespace

extern "C" {

CURL* curl_easy_init() {
  const Functions* f = Library();
  return f != nullptr ? f->easyInit() : nullptr;
}

// Handles and lists exist only where the library was opened; null is nothing to let go.
void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) Library()->easyCleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (handle != nullptr) Library()->easyReset(handle);
}

// The option's number tells the type of its one argument, as libcurl reads it: a long, an object
// or a string, a function, a file offset, or a blob (a pointer).
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const Functions* f = Library();
  if (f == nullptr || handle == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f->easySetopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = f->easySetopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    code = f->easySetopt(handle, option, va_arg(arguments, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = f->easySetopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    code = f->easySetopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

CURLM* curl_multi_init() {
  const Functions* f = Library();
  return f != nullptr ? f->multiInit() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return multi != nullptr ? Library()->multiCleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return multi != nullptr ? Library()->multiWakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return multi != nullptr ? Library()->multiAddHandle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return multi != nullptr ? Library()->multiRemoveHandle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  if (multi != nullptr) return Library()->multiInfoRead(multi, queued);
  if (queued != nullptr) *queued = 0;
  return nullptr;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return multi != nullptr ? Library()->multiPerform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* ready) {
  return multi != nullptr ? Library()->multiPoll(multi, extra, extraCount, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Functions* f = Library();
  return f != nullptr ? f->multiStrerror(code) : "libcurl could not be opened";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Functions* f = Library();
  return f != nullptr ? f->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) Library()->slistFreeAll(list);
}

}  // extern "C"
