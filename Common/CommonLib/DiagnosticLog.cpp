/*
 * Formats the local time into a buffer kept per thread, and writes printf-style lines to one
 * stream, flushing after each.
 */
#include "Common/CommonLib/DiagnosticLog.h"

#include <cstdarg>
#include <ctime>

FILE* DiagnosticLogFile = stderr;
int DiagnosticLogLevel = kDiagnosticError;

const char* DiagnosticTimestamp() {
  thread_local char buffer[64];
  const time_t now = time(nullptr);
  struct tm local {};
  // Failure of either call leaves an empty string, not an earlier time.
  if (localtime_r(&now, &local) == nullptr || strftime(buffer, sizeof buffer, "%F %r", &local) == 0) buffer[0] = '\0';
  return buffer;
}

void DiagnosticLogPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(DiagnosticLogFile, format, args);
  va_end(args);
  fflush(DiagnosticLogFile);
}
