/*
 * Opens a shared library at construction and looks symbols up through its handle; a failed open is
 * reported once and leaves the handle null, so later lookups answer null without another
 * diagnostic.
 */
#include "Common/CommonLib/LibraryOnFirstUse.h"

#include <dlfcn.h>

#include "Common/CommonLib/DiagnosticLog.h"

namespace ZentrelCommon {

LibraryOnFirstUse::LibraryOnFirstUse(const char* soname)
    : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ != nullptr) return;
  const char* why = dlerror();
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s could not be opened: %s\n", soname_, why != nullptr ? why : "");
}

void* LibraryOnFirstUse::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) ZT_DIAGNOSTIC_ERROR("%s ERROR: %s lacks %s\n", soname_, name);
  return symbol;
}

}  // namespace ZentrelCommon
