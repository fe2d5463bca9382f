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

// Runs `use` with the formatter, or with a copy of it set to `zone` (by default the process's
// default zone as it is now, not as it was when the formatter was made): shared formatters never change.
template <class F>
auto WithZone(const SimpleDateFormat& formatter, const TimeZone* zone, F use) {
  std::unique_ptr<TimeZone> current;
  if (zone == nullptr) {
    current.reset(TimeZone::createDefault());
    zone = current.get();
  }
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

// Each fixed formatter is made once per thread, on first use there: formatting sets the
// formatter's calendar, so one formatter never serves two threads at once.
const SimpleDateFormat& Fixed(Form form) {
  thread_local const auto formatters = [] {
    std::array<std::unique_ptr<SimpleDateFormat>, kFormCount> made;
    for (int i = 0; i < kFormCount; ++i) made[i] = MakeFormatter(UnicodeString(kFixedPatterns[i]));
    return made;
  }();
  return *formatters[form];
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

}  // namespace

std::string FormatRFC822Date(const time_t* time, const TimeZone* zone) {
  return ToUTF8(Format(Fixed(kRFC822), *time, zone));
}

std::wstring FormatDisplayDate(const time_t* time, const TimeZone* zone, bool withZone) {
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
