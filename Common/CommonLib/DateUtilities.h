// Dates: times are time_t seconds since 1970-01-01 00:00:00 UTC. The text forms of mail formats
// (RFC 822 header dates, mbox "From " lines, iCalendar date-times), a display form for people, and
// text with a caller's pattern. Every form uses the en_US locale whatever the process's default
// locale, so month and day names are always English.
//
// A zone of nullptr means ICU's default time zone of the process. All functions may run on
// several threads at once.
#pragma once

#include <unicode/uversion.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// "Mon, 12 Sep 2022 15:04:05 +0200".
std::string FormatRFC822Date(const time_t* time, const icu::TimeZone* zone);

// "Mon, 12 Sep 2022 03:04 PM", with " +0200" after it when `withZone`.
std::wstring FormatDisplayDate(const time_t* time, const icu::TimeZone* zone, bool withZone);

// iCalendar: "20220912" when `dateOnly`; "20220912T150405Z" in a zone that is always UTC;
// otherwise the local form "20220912T150405" (also without a zone). Writes at most `capacity` - 1
// characters and a NUL; nothing when `capacity` is 0.
void FormatICSDateTime(const time_t* time, char* buffer, size_t capacity, const icu::TimeZone* zone, bool dateOnly);
void FormatICSDateTimeFromMinutes(const uint32_t* minutesSince1601, char* buffer, size_t capacity,
                                  const icu::TimeZone* zone, bool dateOnly);

time_t MinutesSince1601ToTime(uint32_t minutesSince1601);

// "Fri Sep 02 15:04:05 2022". Writes at most `capacity` bytes, with a NUL when there is room for it.
void FormatMboxDate(const time_t* time, char* buffer, int32_t capacity, const icu::TimeZone* zone);

// Parses `text` (UTF-8) with an ICU pattern, leniently, from its start; text after the parsed part
// is ignored. Empty when the text does not match the pattern or the pattern is invalid.
std::optional<time_t> ParseDate(const std::string& text, const std::string& pattern, const icu::TimeZone* zone);

// The time as UTF-8 text in an ICU pattern; empty when the pattern is invalid.
std::string FormatDate(time_t time, const std::string& pattern, const icu::TimeZone* zone);
