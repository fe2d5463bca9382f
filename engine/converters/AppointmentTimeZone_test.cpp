// The time zones of appointments: stored zone definitions and structures read from their published
// layout, refused when broken; the IANA zone of a Windows name taken when it changes as the stored
// rules do, the stored rules otherwise; display names to Windows names.
#include "engine/converters/AppointmentTimeZone.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "engine/converters/CalendarTimes.h"
#include "engine/converters/testing/ICalendarCheck.h"
#include "engine/converters/testing/TimeZoneBlob.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::FromWallClock;
using converters_testing::PacificRules;
using converters_testing::TimeZoneDefinition;
using converters_testing::TimeZoneStruct;
using converters_testing::Yearly;

constexpr int64_t kSummer2024 = 1719835200;  // 2024-07-01 12:00 UTC

std::string IdOf(const icu::TimeZone& zone) { return TimeZoneId(zone); }

// The offset of the zone at a time, in minutes.
int32_t OffsetAt(const icu::TimeZone& zone, int64_t seconds) {
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(static_cast<UDate>(seconds) * 1000.0, false, raw, dst, status);
  return (raw + dst) / 60000;
}

TEST(AppointmentTimeZone, ADefinitionIsReadRuleByRule) {
  const auto zone = ReadTimeZoneDefinition(TimeZoneDefinition(L"Pacific Standard Time", PacificRules()));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->keyName, L"Pacific Standard Time");
  ASSERT_EQ(zone->rules.size(), 2u);
  EXPECT_EQ(zone->rules[1].year, 2007);
  EXPECT_EQ(zone->rules[1].bias, 480);
  EXPECT_EQ(zone->rules[1].daylightBias, -60);
  EXPECT_EQ(zone->rules[1].daylightDate.month, 3);
  EXPECT_EQ(zone->rules[1].daylightDate.day, 2);
  EXPECT_EQ(zone->rules[1].standardDate.month, 11);

  const auto structure = ReadTimeZoneStruct(TimeZoneStruct(PacificRules()[1]));
  ASSERT_TRUE(structure);
  EXPECT_TRUE(structure->keyName.empty());
  EXPECT_EQ(structure->rules[0].standardDate.hour, 2);
  EXPECT_EQ(structure->rules[0].daylightDate.day, 2);
}

TEST(AppointmentTimeZone, BrokenValuesGiveNothing) {
  const std::vector<uint8_t> good = TimeZoneDefinition(L"Pacific Standard Time", PacificRules());
  std::vector<std::vector<uint8_t>> broken;
  for (const size_t cut : {size_t{0}, size_t{7}, size_t{50}, good.size() - 1}) {
    broken.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
  }
  std::vector<uint8_t> version = good;
  version[0] = 3;
  broken.push_back(version);
  broken.push_back(TimeZoneDefinition(L"X", {}));  // no rules
  const std::vector<TimeZoneRule> rules = PacificRules();
  broken.push_back(TimeZoneDefinition(L"X", {rules[1], rules[0]}));  // years out of order
  TimeZoneRule far = rules[0];
  far.bias = 24 * 60;
  broken.push_back(TimeZoneDefinition(L"X", {far}));
  TimeZoneRule late = rules[1];
  late.year = 0xFF00;  // ICU would work out the changes of every year up to it
  broken.push_back(TimeZoneDefinition(L"X", {rules[0], late}));
  for (const std::vector<uint8_t>& value : broken) EXPECT_FALSE(ReadTimeZoneDefinition(value)) << value.size();

  EXPECT_FALSE(ReadTimeZoneStruct(std::vector<uint8_t>(47, 0)));
  EXPECT_FALSE(ReadTimeZoneStruct(TimeZoneStruct(far)));
}

TEST(AppointmentTimeZone, AWindowsNameWhoseIANAZoneAgreesIsThatZone) {
  const auto stored = ReadTimeZoneDefinition(TimeZoneDefinition(L"Pacific Standard Time", PacificRules()));
  const auto zone = MakeAppointmentTimeZone(*stored, L"", kSummer2024);
  ASSERT_TRUE(zone);
  EXPECT_EQ(IdOf(*zone), "America/Los_Angeles");
  // A superseded name is the zone that replaced it.
  const StoredTimeZone armenian{L"Armenian Standard Time", {TimeZoneRule{0, -240, 0, -60, {}, {}}}};
  EXPECT_EQ(IdOf(*MakeAppointmentTimeZone(armenian, L"", kSummer2024)), "Asia/Yerevan");
}

TEST(AppointmentTimeZone, RulesThatDisagreeWithTheNameMakeAZoneOfTheirOwn) {
  // "Pacific Standard Time" with the rules of 2006 still in force in 2024: daylight saving time
  // from the first Sunday of April, where the IANA zone has it from the second Sunday of March.
  StoredTimeZone stored{L"Pacific Standard Time", {PacificRules()[0]}};
  const auto zone = MakeAppointmentTimeZone(stored, L"", kSummer2024);
  ASSERT_TRUE(zone);
  EXPECT_EQ(IdOf(*zone), "Pacific Standard Time");
  const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
  EXPECT_EQ(OffsetAt(*zone, FromWallClock(2024, 3, 20, 12, 0, *utc)), -480);
  EXPECT_EQ(OffsetAt(*zone, FromWallClock(2024, 4, 10, 12, 0, *utc)), -420);
  EXPECT_EQ(OffsetAt(*zone, FromWallClock(2024, 10, 30, 12, 0, *utc)), -480);

  // Both changes in one month: no daylight saving time (ICU would find the same change again and
  // again).
  StoredTimeZone oneMonth{L"", {TimeZoneRule{0, 480, 0, -60, Yearly(10, 5, 0, 3), Yearly(10, 5, 0, 3)}}};
  const auto noChange = MakeAppointmentTimeZone(oneMonth, L"", kSummer2024);
  ASSERT_TRUE(noChange);
  EXPECT_FALSE(noChange->useDaylightTime());
  EXPECT_EQ(OffsetAt(*noChange, kSummer2024), -480);

  // Without a Windows name: the name given, else the offset.
  stored.keyName.clear();
  EXPECT_EQ(IdOf(*MakeAppointmentTimeZone(stored, L"My zone", kSummer2024)), "My zone");
  StoredTimeZone india{L"", {TimeZoneRule{0, -330, 0, 0, {}, {}}}};
  const auto fixed = MakeAppointmentTimeZone(india, L"", kSummer2024);
  EXPECT_EQ(IdOf(*fixed), "UTC+05:30");
  EXPECT_EQ(OffsetAt(*fixed, kSummer2024), 330);
  EXPECT_EQ(IdOf(*FixedOffsetTimeZone(-9 * 3600 - 1800)), "UTC-09:30");
  EXPECT_EQ(OffsetAt(*FixedOffsetTimeZone(0), kSummer2024), 0);
}

TEST(AppointmentTimeZone, DisplayNamesGiveWindowsNames) {
  EXPECT_EQ(WindowsZoneKeyOfDisplayName(L"(GMT-08:00) Pacific Time (US & Canada)"), L"Pacific Standard Time");
  EXPECT_EQ(WindowsZoneKeyOfDisplayName(L"(UTC-08:00) Pacific Time (US & Canada)"), L"Pacific Standard Time");
  EXPECT_EQ(WindowsZoneKeyOfDisplayName(L"(GMT+09:00) Osaka, Sapporo, Tokyo"), L"Tokyo Standard Time");
  EXPECT_EQ(WindowsZoneKeyOfDisplayName(L"Somewhere"), L"");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
