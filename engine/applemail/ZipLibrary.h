// libzip, opened when an archive is first made rather than when the program starts
// (ZipLibrary.cpp defines the libzip functions the program calls and forwards them to it).
#pragma once

namespace ZentrelMIMEEngineCommon {

// The soname the program was built against.
inline constexpr const char* kZipLibraryName = "libzip.so.4";

// Whether the library `libraryName` opens and has every function the program calls; when not,
// the diagnostic channel says why.
bool ZipLibraryOpens(const char* libraryName);

}  // namespace ZentrelMIMEEngineCommon
