// Fuzz target of the recurrence blob reader: the input is a PidLidAppointmentRecur value. It is read
// whole and as a RecurrencePattern alone, and the rule builder writes its lines for a timed and an
// all-day series, with the moved instances returned and written as periods. Nothing may throw,
// read outside the input or break the reader's invariants.
#include <unicode/timezone.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "Common/CommonLib/DiagnosticLog.h"
#include "engine/converters/RecurrencePattern.h"
#include "engine/converters/RecurrencePattern_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ZentrelMIMEEngineCommon;
  static const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
  // The reader's error lines would only slow the run.
  DiagnosticLogLevel = kDiagnosticError + 1;

  ParseRecurrencePattern(size, data);
  const auto pattern = BinToAppointmentRecurrencePatternStruct(size, data);
  if (!pattern || !pattern->pattern) std::abort();
  if (pattern->exceptions.size() != pattern->ExceptionCount ||
      pattern->extendedExceptions.size() > pattern->exceptions.size() ||
      pattern->pattern->DeletedInstanceDates.size() >= recurrence_format::kMaxInstanceCount ||
      pattern->pattern->ModifiedInstanceDates.size() > pattern->pattern->DeletedInstanceDates.size()) {
    std::abort();
  }
  for (const bool allDay : {false, true}) {
    for (const uint32_t writePeriods : {0u, 1u}) {
      std::ostringstream out;
      BuildRRule(*pattern, zone.get(), out, writePeriods, allDay);
    }
  }
  return 0;
}
