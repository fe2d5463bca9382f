#include "engine/converters/AppointmentTimeZone.h"

#include <unicode/basictz.h>
#include <unicode/dtrule.h>
#include <unicode/rbtz.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/WindowsTimeZones.h"
#include "engine/converters/AppointmentTimeZone_format.h"

namespace ZentrelMIMEEngineCommon {

using namespace timezone_format;

namespace {

constexpr int32_t kMinutesPerDay = 24 * 60;
constexpr int32_t kMillisecondsPerMinute = 60 * 1000;
constexpr double kMillisecondsPerSecond = 1000.0;
// The stored zone's first rule holds for every year before its own; the zone made of it starts
// here.
constexpr int32_t kFirstYear = 1900;
constexpr uint16_t kLastYear = 2500;

uint16_t Load16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

int32_t Load32(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
                              (static_cast<uint32_t>(bytes[at + 2]) << 16) |
                              (static_cast<uint32_t>(bytes[at + 3]) << 24));
}

TimeZoneRuleDate ReadRuleDate(const std::vector<uint8_t>& bytes, size_t at) {
  TimeZoneRuleDate date;
  date.year = Load16(bytes, at + kSystemTimeYear);
  date.month = Load16(bytes, at + kSystemTimeMonth);
  date.dayOfWeek = Load16(bytes, at + kSystemTimeDayOfWeek);
  date.day = Load16(bytes, at + kSystemTimeDay);
  date.hour = Load16(bytes, at + kSystemTimeHour);
  date.minute = Load16(bytes, at + kSystemTimeMinute);
  date.second = Load16(bytes, at + kSystemTimeSecond);
  date.milliseconds = Load16(bytes, at + kSystemTimeMilliseconds);
  return date;
}

// The biases and dates of a rule, its three biases back to back from `biases`.
TimeZoneRule ReadRule(const std::vector<uint8_t>& bytes, size_t biases, size_t standardDate, size_t daylightDate) {
  TimeZoneRule rule;
  rule.bias = Load32(bytes, biases);
  rule.standardBias = Load32(bytes, biases + 4);
  rule.daylightBias = Load32(bytes, biases + 8);
  rule.standardDate = ReadRuleDate(bytes, standardDate);
  rule.daylightDate = ReadRuleDate(bytes, daylightDate);
  return rule;
}

// Offsets of a day or more are no zone's; they would also make ICU's arithmetic overflow.
bool OffsetsInRange(const TimeZoneRule& rule) {
  const auto within = [](int64_t minutes) { return minutes > -kMinutesPerDay && minutes < kMinutesPerDay; };
  return within(int64_t{rule.bias} + rule.standardBias) && within(int64_t{rule.bias} + rule.daylightBias);
}

// A rule holds from its year on: 0 stands for every year, and real rules begin between the first
// year of FILETIMEs and a few centuries ahead. ICU works out the changes of every year a rule
// spans, so a year far off would take it ages.
bool YearInRange(uint16_t year) { return year == 0 || (year >= 1601 && year <= kLastYear); }

// Whether a rule's date names a yearly or a single change of offset that ICU can hold.
bool IsChangeDate(const TimeZoneRuleDate& date) {
  if (date.month < 1 || date.month > 12 || date.hour > 23 || date.minute > 59 || date.second > 59 ||
      date.milliseconds > 999) {
    return false;
  }
  if (date.year != 0) return date.day >= 1 && date.day <= 31;
  return date.dayOfWeek <= 6 && date.day >= 1 && date.day <= kLastWeekOfMonth;
}

// Daylight saving time of a rule whose two changes fall in one month is no zone's; ICU, asked for
// the changes of such a zone, may find the same change again and again.
bool KeepsDaylightTime(const TimeZoneRule& rule) {
  return IsChangeDate(rule.standardDate) && IsChangeDate(rule.daylightDate) &&
         rule.standardDate.month != rule.daylightDate.month && rule.daylightBias != rule.standardBias;
}

int32_t StandardOffsetMillis(const TimeZoneRule& rule) {
  return -(rule.bias + rule.standardBias) * kMillisecondsPerMinute;
}

// ICU's form of a rule's date: the change happens on the wall clock before it.
icu::DateTimeRule* ChangeRule(const TimeZoneRuleDate& date) {
  const int32_t millis = ((date.hour * 60 + date.minute) * 60 + date.second) * 1000 + date.milliseconds;
  if (date.year != 0) return new icu::DateTimeRule(date.month - 1, date.day, millis, icu::DateTimeRule::WALL_TIME);
  const int32_t week = date.day == kLastWeekOfMonth ? -1 : date.day;
  return new icu::DateTimeRule(date.month - 1, week, date.dayOfWeek + UCAL_SUNDAY, millis,
                               icu::DateTimeRule::WALL_TIME);
}

// Days from 1970-01-01 to 1 January of `year` (proleptic Gregorian).
int64_t DaysToNewYear(int64_t year) {
  const int64_t y = year - 1;
  return 365 * (y - 1969) + (y / 4 - 1969 / 4) - (y / 100 - 1969 / 100) + (y / 400 - 1969 / 400);
}

int32_t YearOf(int64_t seconds) {
  int32_t year = 1970 + static_cast<int32_t>(seconds / (365.2425 * 86400));
  while (DaysToNewYear(year) * 86400 > seconds) --year;
  while (DaysToNewYear(year + 1) * 86400 <= seconds) ++year;
  return year;
}

std::string OffsetName(int32_t offsetSeconds) {
  if (offsetSeconds == 0) return "UTC";
  const int32_t minutes = std::abs(offsetSeconds) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

icu::UnicodeString Unicode(const std::wstring& text) {
  return icu::UnicodeString::fromUTF8(ZentrelStringUtilities::WStringToUTF8(text));
}

// The zone of the stored rules, or nothing when ICU refuses them.
std::unique_ptr<icu::BasicTimeZone> RulesZone(const StoredTimeZone& zone, const icu::UnicodeString& id) {
  const TimeZoneRule& first = zone.rules.front();
  auto made =
      std::make_unique<icu::RuleBasedTimeZone>(id, new icu::InitialTimeZoneRule(id, StandardOffsetMillis(first), 0));
  UErrorCode status = U_ZERO_ERROR;
  int32_t previousRaw = StandardOffsetMillis(first);
  for (size_t i = 0; i < zone.rules.size() && U_SUCCESS(status); ++i) {
    const TimeZoneRule& rule = zone.rules[i];
    const int32_t from = i == 0 ? kFirstYear : rule.year;
    const int32_t to = i + 1 < zone.rules.size() ? zone.rules[i + 1].year - 1 : icu::AnnualTimeZoneRule::MAX_YEAR;
    if (to < from) continue;
    const int32_t raw = StandardOffsetMillis(rule);
    if (KeepsDaylightTime(rule)) {
      const int32_t savings = (rule.standardBias - rule.daylightBias) * kMillisecondsPerMinute;
      made->addTransitionRule(new icu::AnnualTimeZoneRule(id, raw, savings, ChangeRule(rule.daylightDate), from, to),
                              status);
      made->addTransitionRule(new icu::AnnualTimeZoneRule(id, raw, 0, ChangeRule(rule.standardDate), from, to), status);
    } else if (raw != previousRaw) {
      // A zone without daylight saving time takes its new offset when the rule's year begins.
      const UDate start =
          (static_cast<double>(DaysToNewYear(from)) * 86400 - previousRaw / 1000) * kMillisecondsPerSecond;
      made->addTransitionRule(new icu::TimeArrayTimeZoneRule(id, raw, 0, &start, 1, icu::DateTimeRule::UTC_TIME),
                              status);
    }
    previousRaw = raw;
  }
  if (U_SUCCESS(status)) made->complete(status);
  if (U_FAILURE(status)) return nullptr;
  return made;
}

// The key name that replaced `key`, or `key` itself.
std::wstring CurrentKeyName(const std::wstring& key) {
  const std::string utf8 = ZentrelStringUtilities::WStringToUTF8(key);
  const auto& superseded = SupersededWindowsTimeZoneKeys();
  const auto found = superseded.find(utf8);
  if (found == superseded.end()) return key;
  return ZentrelStringUtilities::UTF8ToWString(std::string(found->second));
}

// The IANA zone of a Windows key name; nothing when ICU knows no zone of that name.
std::unique_ptr<icu::BasicTimeZone> IanaZoneOfKey(const std::wstring& key) {
  if (key.empty()) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString iana;
  icu::TimeZone::getIDForWindowsID(Unicode(key), "001", iana, status);
  if (U_FAILURE(status) || iana.isEmpty()) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(iana));
  if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  if (basic == nullptr) return nullptr;
  zone.release();
  return std::unique_ptr<icu::BasicTimeZone>(basic);
}

}  // namespace

std::optional<StoredTimeZone> ReadTimeZoneDefinition(const std::vector<uint8_t>& value) {
  if (value.size() < kDefinitionKeyName || value[kDefinitionMajorVersion] != kMajorVersion) return std::nullopt;
  StoredTimeZone zone;
  const size_t keyUnits = Load16(value, kDefinitionKeyLength);
  const size_t rulesCount = kDefinitionKeyName + 2 * keyUnits;
  if (rulesCount + 2 > value.size()) return std::nullopt;
  zone.keyName = ZentrelStringUtilities::UTF16LEBytesToWString(value.data() + kDefinitionKeyName, 2 * keyUnits);
  if (const size_t nul = zone.keyName.find(L'\0'); nul != std::wstring::npos) zone.keyName.resize(nul);
  // cbHeader counts Reserved, cchKeyName, KeyName and cRules: the rules follow it.
  const size_t rulesStart = kDefinitionHeaderSize + 2 + Load16(value, kDefinitionHeaderSize);
  const size_t count = Load16(value, rulesCount);
  if (count == 0 || count > kMaxRules || rulesStart < rulesCount + 2) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = rulesStart + i * kRuleSize;
    if (at + kRuleSize > value.size() || value[at + kRuleMajorVersion] != kMajorVersion) return std::nullopt;
    TimeZoneRule rule = ReadRule(value, at + kRuleBias, at + kRuleStandardDate, at + kRuleDaylightDate);
    rule.year = Load16(value, at + kRuleYear);
    if (!OffsetsInRange(rule) || !YearInRange(rule.year) ||
        (!zone.rules.empty() && rule.year <= zone.rules.back().year)) {
      return std::nullopt;
    }
    zone.rules.push_back(rule);
  }
  return zone;
}

std::optional<StoredTimeZone> ReadTimeZoneStruct(const std::vector<uint8_t>& value) {
  if (value.size() != kStructSize) return std::nullopt;
  const TimeZoneRule rule = ReadRule(value, kStructBias, kStructStandardDate, kStructDaylightDate);
  if (!OffsetsInRange(rule)) return std::nullopt;
  return StoredTimeZone{{}, {rule}};
}

std::wstring WindowsZoneKeyOfDisplayName(const std::wstring& displayName) {
  std::string name = ZentrelStringUtilities::WStringToUTF8(displayName);
  // Newer systems write "(UTC...)" where the catalogue has the older "(GMT...)".
  if (name.rfind("(UTC", 0) == 0) name.replace(1, 3, "GMT");
  const auto& byName = WindowsTimeZones().get<ByTimeZoneDisplayName>();
  const auto found = byName.find(std::string_view(name));
  if (found == byName.end()) return {};
  return ZentrelStringUtilities::UTF8ToWString(std::string(found->keyName));
}

std::unique_ptr<icu::TimeZone> MakeAppointmentTimeZone(const StoredTimeZone& zone, const std::wstring& name,
                                                       int64_t around) {
  if (zone.rules.empty()) return nullptr;
  const std::wstring key = CurrentKeyName(zone.keyName);
  // The rule in force at `around` names a zone without a name.
  const int32_t year = YearOf(around);
  const TimeZoneRule* current = &zone.rules.front();
  for (const TimeZoneRule& rule : zone.rules) {
    if (rule.year <= year) current = &rule;
  }
  const icu::UnicodeString id = !key.empty() ? Unicode(key)
                                : !name.empty()
                                    ? Unicode(name)
                                    : icu::UnicodeString::fromUTF8(OffsetName(StandardOffsetMillis(*current) / 1000));
  std::unique_ptr<icu::BasicTimeZone> rules = RulesZone(zone, id);
  if (!rules) return nullptr;
  if (std::unique_ptr<icu::BasicTimeZone> iana = IanaZoneOfKey(key)) {
    UErrorCode status = U_ZERO_ERROR;
    const UDate from = static_cast<double>(DaysToNewYear(year)) * 86400 * kMillisecondsPerSecond;
    const UDate to = static_cast<double>(DaysToNewYear(year + 2)) * 86400 * kMillisecondsPerSecond;
    if (iana->hasEquivalentTransitions(*rules, from, to, false, status) && U_SUCCESS(status)) return iana;
  }
  return rules;
}

std::unique_ptr<icu::TimeZone> FixedOffsetTimeZone(int32_t offsetSeconds) {
  if (offsetSeconds == 0) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::getGMT()->clone());
  return std::make_unique<icu::SimpleTimeZone>(offsetSeconds * 1000,
                                               icu::UnicodeString::fromUTF8(OffsetName(offsetSeconds)));
}

}  // namespace ZentrelMIMEEngineCommon
