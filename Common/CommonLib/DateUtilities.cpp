#include "Common/CommonLib/DateUtilities.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "Common/CommonLib/StringConversion.h"

namespace {

using icu::SimpleDateFormat;
using icu::TimeZone;
using icu::UnicodeString;
using ZentrelStringUtilities::UTF16LEBytesToUTF8;

constexpr double kMillisecondsPerSecond = 1000.0;

// Empty when ICU rejects the pattern; the fixed patterns are always valid.
std::unique_ptr<SimpleDateFormat> MakeFormatter(const UnicodeString& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto formatter = std::make_unique<SimpleDateFormat>(pattern, icu::Locale::getUS(), status);
  if (U_FAILURE(status)) formatter.reset();
  return formatter;
}

UnicodeString FromUTF8(const std::string& text) {
  const std::u16string units = ZentrelStringUtilities::MultiBytesToUTF16LEBytes(
      text.data(), text.size(), ZentrelStringUtilities::GetUTF8Encoding());
  return UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

std::string ToUTF8(const UnicodeString& text) { return UTF16LEBytesToUTF8(text.getBuffer(), text.length() * 2); }

// `zone`, or the process's default zone as it is now, held in `current`.
const TimeZone* ZoneOrDefault(const TimeZone* zone, std::unique_ptr<TimeZone>& current) {
  if (zone != nullptr) return zone;
  current.reset(TimeZone::createDefault());
  return current.get();
}

// Runs `use` with the formatter, or with a copy of it set to `zone` (by default the process's
// default zone as it is now, not as it was when the formatter was made): shared formatters never change.
template <class F>
auto WithZone(const SimpleDateFormat& formatter, const TimeZone* zone, F use) {
  std::unique_ptr<TimeZone> current;
  zone = ZoneOrDefault(zone, current);
  if (formatter.getTimeZone() == *zone) return use(formatter);
  std::unique_ptr<SimpleDateFormat> copy(formatter.clone());
  copy->setTimeZone(*zone);
  return use(*copy);
}

UnicodeString Format(const SimpleDateFormat& formatter, time_t time, const TimeZone* zone) {
  return WithZone(formatter, zone, [time](const SimpleDateFormat& f) {
    UnicodeString text;
    f.format(static_cast<UDate>(time) * kMillisecondsPerSecond, text);
    return text;
  });
}

// The fixed forms, in the order of kFixedPatterns.
enum Form { kRFC822, kDisplay, kDisplayWithZone, kICSUTC, kICSLocal, kICSDate, kMbox, kFormCount };
constexpr const char16_t* kFixedPatterns[kFormCount] = {
    u"EEE',' dd MMM yyyy HH':'mm':'ss ZZZ",
    u"EEE',' dd MMM yyyy hh':'mm a",
    u"EEE',' dd MMM yyyy hh':'mm a ZZZ",
    u"yyyyMMdd'T'HHmmss'Z'",
    u"yyyyMMdd'T'HHmmss",
    u"yyyyMMdd",
    u"EEE MMM dd HH':'mm':'ss yyyy",
};

// Each fixed formatter is made once per thread, on its first use there: formatting sets the
// formatter's calendar, so one formatter never serves two threads at once. A form a thread never
// writes is never made (making one loads its locale data, which a short run pays in full).
const SimpleDateFormat& Fixed(Form form) {
  thread_local std::array<std::unique_ptr<SimpleDateFormat>, kFormCount> formatters;
  std::unique_ptr<SimpleDateFormat>& formatter = formatters[form];
  if (!formatter) formatter = MakeFormatter(UnicodeString(kFixedPatterns[form]));
  return *formatter;
}

// A formatter for the caller's pattern, kept until a call brings another pattern. Callers each use
// one pattern, so the formatter is rarely rebuilt; the lock keeps calls with different patterns apart.
class PatternFormatter {
 public:
  // `use` runs under the lock with the formatter, or with nullptr when the pattern is invalid.
  template <class F>
  auto Use(const std::string& pattern, F use) {
    std::lock_guard<std::mutex> guard(mutex_);
    const UnicodeString wanted = FromUTF8(pattern);
    if (!formatter_ || wanted != pattern_) {
      pattern_ = wanted;
      formatter_ = MakeFormatter(wanted);
    }
    return use(formatter_.get());
  }

 private:
  std::mutex mutex_;
  UnicodeString pattern_;
  std::unique_ptr<SimpleDateFormat> formatter_;
};

void CopyWithTerminator(const std::string& text, char* buffer, size_t capacity) {
  if (capacity == 0) return;
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// A time in a zone as its calendar reads it: for times from 1970 to the end of 9999 in the zone,
// in a zone whose offset is whole minutes then; none otherwise (a formatter then writes it).
// Formatting a date through the formatter takes far longer, and a summary of many messages
// formats one per message, as a copy of a mail file names each item it reads by its date.
struct CalendarTime {
  int64_t weekday = 0;  // 0 for Sunday
  int64_t day = 0;
  int64_t month = 0;  // 1 to 12
  int64_t year = 0;
  int64_t secondOfDay = 0;
  int64_t minutesEast = 0;
};

std::optional<CalendarTime> CalendarTimeOf(time_t time, const TimeZone& zone) {
  constexpr int64_t kSecondsPerDay = 86400;
  constexpr int64_t kEndOf9999 = 253402300799;
  if (time < 0 || time > kEndOf9999) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0;
  int32_t daylight = 0;
  zone.getOffset(static_cast<UDate>(time) * kMillisecondsPerSecond, false, raw, daylight, status);
  const int64_t offset = int64_t{raw} + daylight;
  if (U_FAILURE(status) || offset % 60000 != 0) return std::nullopt;
  const int64_t local = static_cast<int64_t>(time) + offset / 1000;
  if (local < 0 || local > kEndOf9999) return std::nullopt;
  // The Gregorian date of the day (days counted from 1970-01-01, a Thursday), in years that begin
  // in March, so that the leap day ends the year.
  const int64_t days = local / kSecondsPerDay;
  const int64_t shifted = days + 719468;  // days from 0000-03-01
  const int64_t era = shifted / 146097;
  const int64_t dayOfEra = shifted - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  CalendarTime at;
  at.weekday = (days + 4) % 7;
  at.day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  at.month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  at.year = yearOfEra + era * 400 + (at.month <= 2 ? 1 : 0);
  at.secondOfDay = local % kSecondsPerDay;
  at.minutesEast = offset / 60000;
  return at;
}

// Writes `value` as `digits` decimal digits at `at` of `text`.
void PutDigits(std::string& text, size_t at, int64_t value, size_t digits) {
  for (size_t i = digits; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
}

// Writes the day, "Mon, 12 Sep 2022", over the first 16 characters of `text`.
void PutDay(std::string& text, const CalendarTime& at) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text.replace(0, 3, kDays[at.weekday]);
  PutDigits(text, 5, at.day, 2);
  text.replace(8, 3, kMonths[at.month - 1]);
  PutDigits(text, 12, at.year, 4);
}

// Writes the zone's offset, "+0200", over the five characters of `text` from `from`.
void PutZone(std::string& text, size_t from, const CalendarTime& at) {
  const int64_t zoneMinutes = at.minutesEast < 0 ? -at.minutesEast : at.minutesEast;
  text[from] = at.minutesEast < 0 ? '-' : '+';
  PutDigits(text, from + 1, zoneMinutes / 60, 2);
  PutDigits(text, from + 3, zoneMinutes % 60, 2);
}

// The RFC 822 form of `time` in `zone` written out directly, as the formatter of its pattern
// writes it (see CalendarTimeOf for when it cannot be).
std::optional<std::string> DirectRFC822Date(time_t time, const TimeZone& zone) {
  const std::optional<CalendarTime> at = CalendarTimeOf(time, zone);
  if (!at) return std::nullopt;
  std::string text = "Ddd, 00 Mmm 0000 00:00:00 +0000";
  PutDay(text, *at);
  PutDigits(text, 17, at->secondOfDay / 3600, 2);
  PutDigits(text, 20, at->secondOfDay / 60 % 60, 2);
  PutDigits(text, 23, at->secondOfDay % 60, 2);
  PutZone(text, 26, *at);
  return text;
}

// The display form likewise: a twelve-hour clock, the zone after it when `withZone`.
std::optional<std::string> DirectDisplayDate(time_t time, const TimeZone& zone, bool withZone) {
  const std::optional<CalendarTime> at = CalendarTimeOf(time, zone);
  if (!at) return std::nullopt;
  std::string text = withZone ? "Ddd, 00 Mmm 0000 00:00 AM +0000" : "Ddd, 00 Mmm 0000 00:00 AM";
  PutDay(text, *at);
  const int64_t hour = at->secondOfDay / 3600;
  PutDigits(text, 17, hour % 12 == 0 ? 12 : hour % 12, 2);
  PutDigits(text, 20, at->secondOfDay / 60 % 60, 2);
  if (hour >= 12) text[23] = 'P';
  if (withZone) PutZone(text, 26, *at);
  return text;
}

}  // namespace

std::string FormatRFC822Date(const time_t* time, const TimeZone* zone) {
  std::unique_ptr<TimeZone> current;
  zone = ZoneOrDefault(zone, current);
  if (std::optional<std::string> text = DirectRFC822Date(*time, *zone)) return std::move(*text);
  return ToUTF8(Format(Fixed(kRFC822), *time, zone));
}

std::wstring FormatDisplayDate(const time_t* time, const TimeZone* zone, bool withZone) {
  std::unique_ptr<TimeZone> current;
  zone = ZoneOrDefault(zone, current);
  if (std::optional<std::string> text = DirectDisplayDate(*time, *zone, withZone))
    return ZentrelStringUtilities::UTF8ToWString(*text);
  const UnicodeString text = Format(Fixed(withZone ? kDisplayWithZone : kDisplay), *time, zone);
  return ZentrelStringUtilities::UTF16LEBytesToWString(text.getBuffer(), text.length() * 2);
}

void FormatICSDateTime(const time_t* time, char* buffer, size_t capacity, const TimeZone* zone, bool dateOnly) {
  const SimpleDateFormat* formatter = &Fixed(kICSLocal);
  if (dateOnly) {
    formatter = &Fixed(kICSDate);
  } else if (zone != nullptr && zone->getRawOffset() == 0 && !zone->useDaylightTime()) {
    formatter = &Fixed(kICSUTC);
  }
  CopyWithTerminator(ToUTF8(Format(*formatter, *time, zone)), buffer, capacity);
}

void FormatICSDateTimeFromMinutes(const uint32_t* minutesSince1601, char* buffer, size_t capacity, const TimeZone* zone,
                                  bool dateOnly) {
  const time_t time = MinutesSince1601ToTime(*minutesSince1601);
  FormatICSDateTime(&time, buffer, capacity, zone, dateOnly);
}

time_t MinutesSince1601ToTime(uint32_t minutesSince1601) {
  return static_cast<time_t>(int64_t{minutesSince1601} * 60 - kSecondsFrom1601To1970);
}

void FormatMboxDate(const time_t* time, char* buffer, int32_t capacity, const TimeZone* zone) {
  if (capacity <= 0) return;
  const std::string text = ToUTF8(Format(Fixed(kMbox), *time, zone));
  const size_t room = static_cast<size_t>(capacity);
  const size_t n = std::min(text.size(), room);
  std::memcpy(buffer, text.data(), n);
  if (n < room) buffer[n] = '\0';
}

std::optional<time_t> ParseDate(const std::string& text, const std::string& pattern, const TimeZone* zone) {
  static PatternFormatter parser;
  return parser.Use(pattern, [&](const SimpleDateFormat* formatter) -> std::optional<time_t> {
    if (formatter == nullptr) return std::nullopt;
    return WithZone(*formatter, zone, [&](const SimpleDateFormat& f) -> std::optional<time_t> {
      UErrorCode status = U_ZERO_ERROR;
      const UDate date = f.parse(FromUTF8(text), status);
      if (U_FAILURE(status)) return std::nullopt;
      return static_cast<time_t>(date / kMillisecondsPerSecond);
    });
  });
}

std::string FormatDate(time_t time, const std::string& pattern, const TimeZone* zone) {
  static PatternFormatter formatter;
  return formatter.Use(pattern, [&](const SimpleDateFormat* f) -> std::string {
    return f == nullptr ? std::string() : ToUTF8(Format(*f, time, zone));
  });
}
