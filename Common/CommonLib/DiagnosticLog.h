// The diagnostic channel: printf-style lines for developers and support, written to one
// process-wide C stream (standard error). Every line carries a level; a line is written only
// when the process-wide level does not exceed it, so at the fixed level 500 only errors appear.
#pragma once

#include <cstdio>

// Line levels in use.
inline constexpr int kDiagnosticError = 500;
inline constexpr int kDiagnosticInfo = 300;
inline constexpr int kDiagnosticTrace = 200;

// The stream that receives every line; standard error from static initialisation on.
extern FILE* DiagnosticLogFile;
// Lines of a lower level than this are not written. 500 for the life of the process.
extern int DiagnosticLogLevel;

// The current local time as "%F %r" (for example "2022-09-12 03:04:05 PM").
// Returns a buffer of 64 bytes owned by the calling thread; the same address on every call
// from that thread, overwritten by the thread's next call.
const char* DiagnosticTimestamp();

// Writes one formatted line to DiagnosticLogFile and flushes it. Errors are ignored.
void DiagnosticLogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a line of the given level. The format's first conversion is the timestamp's "%s";
// the line's own arguments follow. The timestamp is not formatted for a line that is not written.
#define ZT_DIAGNOSTIC(level, format, ...)                                                                            \
  do {                                                                                                               \
    if (DiagnosticLogLevel <= (level)) DiagnosticLogPrint(format, DiagnosticTimestamp() __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define ZT_DIAGNOSTIC_ERROR(format, ...) ZT_DIAGNOSTIC(kDiagnosticError, format __VA_OPT__(, ) __VA_ARGS__)
