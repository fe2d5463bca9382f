// Date and time values of iCalendar text as the calendar converters write them: in one time zone,
// with the TZID parameter only on local date-times, the UTC form in a zone that is always UTC,
// and dates alone for all-day items; and the VTIMEZONE block that defines a TZID.
#pragma once

#include <unicode/uversion.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "engine/converters/ContentLines.h"

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace ZentrelMIMEEngineCommon {

// True for a zone whose offset is always 0: its times are written in the UTC form, without TZID.
bool IsUTCZone(const icu::TimeZone& zone);

// The zone's identifier as UTF-8, the TZID text.
std::string TimeZoneId(const icu::TimeZone& zone);

// Seconds since 1970 of the wall-clock time `minutesSince1601` (minutes since 1601-01-01 00:00)
// in `zone`. A wall-clock time that a change of offset skips or repeats is resolved as ICU's zone
// resolves local times.
int64_t WallClockMinutesToTime(uint32_t minutesSince1601, const icu::TimeZone& zone);

// Appends the parameters, the colon and the value of a date or date-time property: for an all-day
// item ";VALUE=DATE:" and the date in the zone; in a zone that is always UTC ":" and the UTC form
// "yyyyMMdd'T'HHmmss'Z'"; otherwise ";TZID=" with the zone's identifier in quotes, ":" and the local
// form "yyyyMMdd'T'HHmmss".
void AppendDateTimeValue(ContentLineWriter& line, int64_t time, const icu::TimeZone& zone, bool allDay);

// The UTC form "yyyyMMdd'T'HHmmss'Z'" of a time.
std::string FormatUTCDateTime(int64_t time);

// Writes the VTIMEZONE block of the zone (lines ending in CR LF) with the observance in force at
// `from` (seconds since 1970), its onset included, and the rules after it. Nothing for a zone that is always UTC or
// that ICU cannot describe.
void WriteVTimeZone(std::ostream& out, const icu::TimeZone& zone, int64_t from);

}  // namespace ZentrelMIMEEngineCommon
