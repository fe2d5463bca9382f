// libzip is opened when a message first packs a folder of Apple Mail attachments into an archive,
// not when the program starts: it brings OpenSSL's libcrypto and libbz2 with it, and every run
// would pay for loading the three, also one that converts a small file and never packs a folder.
// The libzip functions the program calls are therefore defined here, with libzip's own names and
// signatures, and forward to the library opened on first use. Where it cannot be opened they fail
// as libzip does: no archive (ZIP_ER_INTERNAL), no source, -1; the diagnostic channel names why
// once.
#include <zip.h>

#include <mutex>

#include "Common/CommonLib/LibraryOnFirstUse.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// The soname the program was built against.
constexpr const char* kZipLibraryName = "libzip.so.4";

struct ZipFunctions {
  zip_t* (*open)(const char*, int, int*) = nullptr;
  zip_source_t* (*sourceFilepCreate)(FILE*, zip_uint64_t, zip_int64_t, zip_error_t*) = nullptr;
  zip_int64_t (*fileAdd)(zip_t*, const char*, zip_source_t*, zip_flags_t) = nullptr;
  void (*sourceFree)(zip_source_t*) = nullptr;
  int (*close)(zip_t*) = nullptr;
  void (*discard)(zip_t*) = nullptr;
};

bool OpenZipFunctions(ZipFunctions& f) {
  ZentrelCommon::LibraryOnFirstUse library(kZipLibraryName);
  return library.Resolve("zip_open", f.open) && library.Resolve("zip_source_filep_create", f.sourceFilepCreate) &&
         library.Resolve("zip_file_add", f.fileAdd) && library.Resolve("zip_source_free", f.sourceFree) &&
         library.Resolve("zip_close", f.close) && library.Resolve("zip_discard", f.discard);
}

// The functions, every one of them resolved; null when the library or one of them is missing.
const ZipFunctions* Library() {
  static ZipFunctions functions;
  static const ZipFunctions* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (OpenZipFunctions(functions)) loaded = &functions;
  });
  return loaded;
}

}  // namespace

}  // namespace ZentrelMIMEEngineCommon

using ZentrelMIMEEngineCommon::Library;
using ZentrelMIMEEngineCommon::ZipFunctions;

extern "C" {

zip_t* zip_open(const char* path, int flags, int* errorp) {
  const ZipFunctions* f = Library();
  if (f != nullptr) return f->open(path, flags, errorp);
  if (errorp != nullptr) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}

zip_source_t* zip_source_filep_create(FILE* file, zip_uint64_t start, zip_int64_t length, zip_error_t* error) {
  const ZipFunctions* f = Library();
  if (f != nullptr) return f->sourceFilepCreate(file, start, length, error);
  if (error != nullptr) *error = zip_error_t{ZIP_ER_INTERNAL, 0, nullptr};
  return nullptr;
}

// Archives and sources exist only where the library was opened; null is nothing to act on.
zip_int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags) {
  return archive != nullptr ? Library()->fileAdd(archive, name, source, flags) : -1;
}

void zip_source_free(zip_source_t* source) {
  if (source != nullptr) Library()->sourceFree(source);
}

int zip_close(zip_t* archive) { return archive != nullptr ? Library()->close(archive) : -1; }

void zip_discard(zip_t* archive) {
  if (archive != nullptr) Library()->discard(archive);
}

}  // extern "C"
