// Fuzz target of the readers of an appointment's time-zone values: the input is read as a
// TZDEFINITION and as a TZSTRUCT, and a zone read from it is made an ICU zone, asked for wall-clock
// times and written as a VTIMEZONE block. Nothing may throw, read outside the input or make a zone
// whose offsets are a day or more.
#include <unicode/timezone.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "engine/converters/AppointmentTimeZone.h"
#include "engine/converters/CalendarTimes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ZentrelMIMEEngineCommon;
  const std::vector<uint8_t> value(data, data + size);
  for (const auto& stored : {ReadTimeZoneDefinition(value), ReadTimeZoneStruct(value)}) {
    if (!stored) continue;
    if (stored->rules.empty()) std::abort();
    for (const int64_t around : {int64_t{0}, int64_t{1719835200}}) {
      const std::unique_ptr<icu::TimeZone> zone = MakeAppointmentTimeZone(*stored, L"", around);
      if (!zone) continue;
      if (zone->getRawOffset() <= -86400000 || zone->getRawOffset() >= 86400000) std::abort();
      // 2024-03-10 02:30 and 2024-11-03 01:30 (minutes since 1601), times a change of offset may
      // skip or repeat.
      for (const uint32_t minutes : {222575190u, 222917850u}) {
        WallClockMinutesToTime(minutes, *zone);
      }
      std::ostringstream out;
      WriteVTimeZone(out, *zone, around);
    }
  }
  return 0;
}
