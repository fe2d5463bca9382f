// The time zone of an appointment: the zone its stored local times (the recurrence's dates and
// times, the day of an all-day event) are on the wall clock of, read from the zone values the
// appointment carries (AppointmentTimeZone_format.h) and made an ICU zone. A zone that a Windows
// zone name gives and whose changes of offset agree with the stored rules is the IANA zone of that
// name (its identifier then names it in the iCalendar text); otherwise the zone is made of the
// stored rules and named by its Windows name.
//
// The readers never read past the value and never throw for its content: a value that is not one
// of its kind gives nothing.
#pragma once

#include <unicode/uversion.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace ZentrelMIMEEngineCommon {

// A SYSTEMTIME of a rule: a yearly date (year 0) or one date (see the format header).
struct TimeZoneRuleDate {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// One rule of a zone: from `year` on (until the next rule's year), UTC = local + bias +
// standardBias in standard time and + bias + daylightBias in daylight saving time, which runs from
// daylightDate to standardDate; standardDate.month 0 means no daylight saving time.
struct TimeZoneRule {
  uint16_t year = 0;
  int32_t bias = 0;
  int32_t standardBias = 0;
  int32_t daylightBias = 0;
  TimeZoneRuleDate standardDate;
  TimeZoneRuleDate daylightDate;
};

struct StoredTimeZone {
  // The Windows registry key, such as "Pacific Standard Time"; empty when the value holds none.
  std::wstring keyName;
  // In the order of their years; at least one.
  std::vector<TimeZoneRule> rules;
};

// A TZDEFINITION value; nothing for a value of another version, cut short, without rules or with
// rules out of the order of their years, of years past 2500 or with offsets of a day or more.
std::optional<StoredTimeZone> ReadTimeZoneDefinition(const std::vector<uint8_t>& value);
// A TZSTRUCT value (one rule, no key name); nothing for a value of another size or with offsets
// of more than a day.
std::optional<StoredTimeZone> ReadTimeZoneStruct(const std::vector<uint8_t>& value);

// The Windows key name of a zone's display name ("(GMT-08:00) Pacific Time (US & Canada)", or
// the newer "(UTC-08:00) ..."), as the catalogue of Windows zone names gives it; empty when the
// catalogue does not hold the name.
std::wstring WindowsZoneKeyOfDisplayName(const std::wstring& displayName);

// The ICU zone of a stored zone: the IANA zone of its key name (made current when the name was
// superseded) when that zone changes its offset as the stored rules do in the year of `around`
// (seconds since 1970) and the next; else a zone of the stored rules, whose identifier is the key
// name, else `name`, else its offset in the form "UTC+hh:mm". Nothing when ICU cannot make a zone
// of the rules.
std::unique_ptr<icu::TimeZone> MakeAppointmentTimeZone(const StoredTimeZone& zone, const std::wstring& name,
                                                       int64_t around);

// A zone that is always `offsetSeconds` ahead of UTC, named "UTC+hh:mm" (UTC itself for 0).
std::unique_ptr<icu::TimeZone> FixedOffsetTimeZone(int32_t offsetSeconds);

}  // namespace ZentrelMIMEEngineCommon
