/*
 * Turns times in seconds since 1970 into iCalendar text and wall-clock minutes into such times,
 * with ICU supplying the offsets. Date-time values and the VTIMEZONE block share one test for UTC,
 * so a zone whose values carry no TZID for that reason gets no block either. Nothing is kept
 * between calls.
 */
#include "engine/converters/CalendarTimes.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/vtzone.h>

#include <memory>

#include "Common/CommonLib/DateUtilities.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// FormatICSDateTime writes at most 16 characters.
constexpr size_t kDateTimeCapacity = 32;
constexpr double kMillisecondsPerSecond = 1000.0;

std::string FormatICS(int64_t time, const icu::TimeZone* zone, bool dateOnly) {
  char text[kDateTimeCapacity];
  const time_t value = static_cast<time_t>(time);
  FormatICSDateTime(&value, text, sizeof text, zone, dateOnly);
  return text;
}

}  // namespace

// A raw offset of 0 is not enough: Europe/London has it too but keeps summer time, so its values
// need a TZID.
bool IsUTCZone(const icu::TimeZone& zone) { return zone.getRawOffset() == 0 && !zone.useDaylightTime(); }

std::string TimeZoneId(const icu::TimeZone& zone) {
  icu::UnicodeString id;
  zone.getID(id);
  std::string text;
  id.toUTF8String(text);
  return text;
}

int64_t WallClockMinutesToTime(uint32_t minutesSince1601, const icu::TimeZone& zone) {
  const int64_t wallClock = MinutesSince1601ToTime(minutesSince1601);
  int32_t rawOffset = 0;
  int32_t dstOffset = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The wall-clock time is counted as if it were UTC, and `true` makes ICU read it as local. For
  // 2024-07-01 12:00 in Los Angeles the offsets are -28800000 and 3600000 ms, so 25200 seconds are
  // added, which gives 19:00 UTC.
  zone.getOffset(static_cast<UDate>(wallClock) * kMillisecondsPerSecond, true, rawOffset, dstOffset, status);
  if (U_FAILURE(status)) return wallClock;
  return wallClock - (int64_t{rawOffset} + dstOffset) / 1000;
}

void AppendDateTimeValue(ContentLineWriter& line, int64_t time, const icu::TimeZone& zone, bool allDay) {
  // Tested before UTC, so an all-day item is a bare date in either kind of zone.
  if (allDay) {
    line.Append(";VALUE=DATE:").Append(FormatICS(time, &zone, true));
  } else if (IsUTCZone(zone)) {
    line.Append(":").Append(FormatICS(time, &zone, false));
  } else {
    line.Append(";TZID=").AppendQuoted(TimeZoneId(zone)).Append(":").Append(FormatICS(time, &zone, false));
  }
}

std::string FormatUTCDateTime(int64_t time) {
  const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::getGMT()->clone());
  return FormatICS(time, utc.get(), false);
}

void WriteVTimeZone(std::ostream& out, const icu::TimeZone& zone, int64_t from) {
  if (IsUTCZone(zone)) return;
  const auto* basic = dynamic_cast<const icu::BasicTimeZone*>(&zone);
  if (basic == nullptr) return;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::VTimeZone> vzone(icu::VTimeZone::createVTimeZoneFromBasicTimeZone(*basic, status));
  if (U_FAILURE(status) || !vzone) return;
  // ICU lists the transitions after the given time: starting a year early also lists the onset of
  // the observance in force at `from`.
  constexpr int64_t kSecondsPerLeapYear = 366 * 86400;
  // The block is collected here first, so a failure in ICU leaves `out` untouched.
  icu::UnicodeString text;
  vzone->write(static_cast<UDate>(from - kSecondsPerLeapYear) * kMillisecondsPerSecond, text, status);
  if (U_FAILURE(status)) return;
  std::string utf8;
  text.toUTF8String(utf8);
  out << utf8;
}

}  // namespace ZentrelMIMEEngineCommon
