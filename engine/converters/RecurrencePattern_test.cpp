// The recurrence blob reader and the rule builder: the fields read back, the rules of every
// frequency and pattern, the end of a series, deleted and moved instances in the zone of DTSTART,
// and the patterns that give no rule.
#include "engine/converters/RecurrencePattern.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <memory>
#include <sstream>
#include <string>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/testing/ContentLineText.h"
#include "engine/converters/testing/RecurrenceBlob.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::BlobException;
using converters_testing::Minutes;
using converters_testing::RecurrenceBlob;
using namespace recurrence_format;

using converters_testing::Unfold;
// The caller owns the zone. ICU answers an unknown id with its unknown zone, which behaves as GMT,
// and not with null, so a misspelt id shows up as wrong times.
std::unique_ptr<icu::TimeZone> Zone(const char* id) {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(id));
}

// What one BuildRRule call produced; moved is null when no list was returned.
struct Built {
  std::string text;  // unfolded
  boost::shared_ptr<RepeatInformationList> moved;
};

// Takes a blob through the whole path: bytes, reader, rule builder, unfolding. The defaults give a
// timed series in Berlin with moved instances returned as a list. Unfolding lets the tests search
// for text that a line fold would otherwise split.
Built Build(const RecurrenceBlob& blob, const char* zoneId = "Europe/Berlin", bool allDay = false,
            uint32_t writePeriods = 0) {
  const std::vector<uint8_t> bytes = blob.Bytes();
  const auto pattern = BinToAppointmentRecurrencePatternStruct(bytes.size(), bytes.data());
  std::ostringstream out;
  const auto zone = Zone(zoneId);
  Built built;
  built.moved = BuildRRule(*pattern, zone.get(), out, writePeriods, allDay);
  built.text = Unfold(out.str());
  return built;
}

// The RRULE value alone.
std::string Rule(const RecurrenceBlob& blob) {
  const std::string text = Build(blob).text;
  const size_t at = text.find("\r\nRRULE:");
  if (at == std::string::npos) return "(none)";
  // The search starts at at + 2 to step over the CR LF that opens the RRULE line; from at it would
  // find that same CR LF again. No match means RRULE is the last line.
  const size_t end = text.find("\r\n", at + 2);
  // The 8 is the length of CR LF plus "RRULE:", so the value begins at at + 8 and runs for end -
  // at - 8 characters, or to the end of the text.
  return text.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

// The mask has Sunday in bit 0, so 0x02 is Monday and 0x0A is Monday and Wednesday. The period of
// a weekly pattern counts weeks.
RecurrenceBlob Weekly(uint32_t mask, uint32_t period = 1) {
  RecurrenceBlob blob;
  blob.frequency = kFrequencyWeekly;
  blob.patternType = kPatternWeek;
  blob.period = period;
  blob.specific1 = mask;
  return blob;
}

TEST(RecurrencePatternTest, ReadsEveryFieldOfTheBlob) {
  RecurrenceBlob blob = Weekly(0x0A);
  blob.calendarType = 0;
  blob.firstDateTime = 123;
  blob.endType = kEndAfterCount;
  blob.occurrenceCount = 10;
  blob.firstDOW = 1;
  // 11 March is in both lists because it was moved; 4 March is deleted outright and has no
  // exception record.
  blob.deleted = {Minutes(2024, 3, 4), Minutes(2024, 3, 11)};
  blob.modified = {Minutes(2024, 3, 11)};
  blob.startDate = Minutes(2024, 3, 4);
  // Ten Mondays and Wednesdays from 4 March 2024 end on Wednesday 3 April, so the end date agrees
  // with the count above.
  blob.endDate = Minutes(2024, 4, 3);
  blob.startTimeOffset = 540;
  blob.endTimeOffset = 600;
  BlobException moved;
  moved.start = Minutes(2024, 3, 12, 10);
  moved.end = Minutes(2024, 3, 12, 11);
  moved.originalStart = Minutes(2024, 3, 11, 9);
  // The flags decide which optional fields the record carries: a text or a status set on the blob
  // needs its flag here to be read back.
  moved.flags = kOverrideSubject | kOverrideLocation | kOverrideBusyStatus;
  moved.subject = "Moved";
  moved.location = "Room 2";
  moved.wideSubject = u"Moved";
  moved.wideLocation = u"Room 2";
  moved.busyStatus = 2;
  blob.exceptions = {moved};
  const std::vector<uint8_t> bytes = blob.Bytes();

  const auto appointment = BinToAppointmentRecurrencePatternStruct(bytes.size(), bytes.data());
  ASSERT_TRUE(appointment);
  const RecurrencePatternStruct& p = *appointment->pattern;
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.RecurFrequency, kFrequencyWeekly);
  EXPECT_EQ(p.PatternType, kPatternWeek);
  EXPECT_EQ(p.FirstDateTime, 123u);
  EXPECT_EQ(p.Period, 1u);
  EXPECT_EQ(p.PatternTypeSpecific1, 0x0Au);
  EXPECT_EQ(p.EndType, kEndAfterCount);
  EXPECT_EQ(p.OccurrenceCount, 10u);
  EXPECT_EQ(p.FirstDOW, 1u);
  EXPECT_EQ(p.DeletedInstanceDates, blob.deleted);
  EXPECT_EQ(p.ModifiedInstanceDates, blob.modified);
  EXPECT_EQ(p.StartDate, blob.startDate);
  EXPECT_EQ(p.EndDate, blob.endDate);
  EXPECT_TRUE(appointment->complete);
  EXPECT_EQ(appointment->WriterVersion2, 0x3009u);
  EXPECT_EQ(appointment->StartTimeOffset, 540u);
  EXPECT_EQ(appointment->EndTimeOffset, 600u);
  // An assertion that ends the test, because the lines below take the first exception.
  ASSERT_EQ(appointment->ExceptionCount, 1);
  const ExceptionInfo& info = appointment->exceptions.at(0);
  EXPECT_EQ(info.StartDateTime, moved.start);
  EXPECT_EQ(info.Subject, "Moved");
  // The first length is one more than the number of bytes of text: "Moved" has 5, so 6 is stored.
  EXPECT_EQ(info.SubjectLength, 6);
  EXPECT_EQ(info.Location, "Room 2");
  EXPECT_EQ(info.BusyStatus, 2u);
  ASSERT_EQ(appointment->extendedExceptions.size(), 1u);
  const ExtendedException& extended = appointment->extendedExceptions[0];
  // The size counts the 4 bytes of the value and the reserved bytes after it, so 8 leaves the 4
  // reserved bytes checked next.
  EXPECT_EQ(extended.ChangeHighlightSize, 8u);
  EXPECT_EQ(extended.ChangeHighlightReserved.size(), 4u);
  EXPECT_EQ(extended.WideCharSubject, L"Moved");
  EXPECT_EQ(extended.WideCharLocation, L"Room 2");
  // No tail means that the reader's position ended exactly at the end of the blob, so no field was
  // read too short or too long.
  EXPECT_EQ(appointment->TailLength, 0u);
}

TEST(RecurrencePatternTest, PatternAloneKeepsItsTailOrReportsWhatItRead) {
  const std::vector<uint8_t> bytes = Weekly(0x02).Bytes();
  uint64_t consumed = 0;
  const auto withConsumed = ParseRecurrencePattern(bytes.size(), bytes.data(), &consumed);
  // In order: five u16 fields, three u32 up to SlidingFlag, one specific word for a weekly
  // pattern, three u32 up to FirstDOW, the two instance counts (both 0, so no dates), StartDate
  // and EndDate. That makes 54 bytes.
  EXPECT_EQ(consumed, 2u * 5 + 4 * 3 + 4 + 4 * 3 + 4 + 4 + 4 + 4);
  EXPECT_TRUE(withConsumed->Tail.empty());
  const auto withTail = ParseRecurrencePattern(bytes.size(), bytes.data());
  // The appointment part that follows the pattern is what ends up as the tail.
  EXPECT_EQ(withTail->TailLength, bytes.size() - consumed);
  EXPECT_EQ(withTail->Tail, std::vector<uint8_t>(bytes.begin() + static_cast<long>(consumed), bytes.end()));
  EXPECT_FALSE(ParseRecurrencePattern(0, nullptr));
  EXPECT_FALSE(BinToAppointmentRecurrencePatternStruct(0, nullptr));
}

// Checks the size of the blob the builder makes, without calling the reader: the wide length
// counts UTF-16 units, and a unit takes two bytes.
TEST(RecurrencePatternTest, WideSubjectOfFiveUnitsTakesTenBytes) {
  RecurrenceBlob blob = Weekly(0x02);
  blob.modified = blob.deleted = {Minutes(2024, 3, 4)};
  BlobException e;
  e.start = Minutes(2024, 3, 5, 9);
  e.end = Minutes(2024, 3, 5, 10);
  e.flags = kOverrideSubject;
  e.subject = "abcde";
  e.wideSubject = u"abcde";
  blob.exceptions = {e};
  RecurrenceBlob without = blob;
  // The subject flag stays set, so the length field is written in both blobs and the sizes differ
  // by the 5 units alone, 10 bytes.
  without.exceptions[0].wideSubject.clear();
  EXPECT_EQ(blob.Bytes().size() - without.Bytes().size(), 10u);
}

struct RuleCase {
  const char* name;
  RecurrenceBlob blob;
  const char* rule;
};

// Takes the blob by value, so the change stays out of the caller's blob, and {} stands for the
// default one, a daily series without an end. The change is a plain function pointer, so the
// lambdas passed here cannot capture.
RecurrenceBlob With(RecurrenceBlob blob, void (*change)(RecurrenceBlob&)) {
  change(blob);
  return blob;
}

TEST(RecurrencePatternTest, RulesOfEveryFrequencyAndPattern) {
  // The daily period is in minutes: 2880 / 1440 gives INTERVAL=2. Monthly periods count months,
  // and yearly ones do too, so 12 gives INTERVAL=1 and 24 gives INTERVAL=2.
  const RuleCase cases[] = {
      {"weekly Monday and Wednesday, ten times",
       With(Weekly(0x0A),
            [](RecurrenceBlob& b) {
              b.endType = kEndAfterCount;
              b.occurrenceCount = 10;
            }),
       "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE;COUNT=10;WKST=SU"},
      {"every second day", With({}, [](RecurrenceBlob& b) { b.period = 2880; }), "FREQ=DAILY;INTERVAL=2;WKST=SU"},
      {"every weekday",
       With({},
            [](RecurrenceBlob& b) {
              b.patternType = kPatternWeek;
              // 0x3E sets bits 1 to 5, Monday to Friday. A daily frequency with a week pattern
              // means these weekdays, and the rule carries no INTERVAL.
              b.specific1 = 0x3E;
            }),
       "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;WKST=SU"},
      {"yearly last Tuesday of March",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyYearly;
              b.patternType = kPatternMonthNth;
              b.period = 12;
              // The month of a yearly rule comes from here: day 59, counted from 0 in a year of
              // 365 days, is 1 March, hence BYMONTH=3.
              b.firstDateTime = 59 * 1440;
              b.specific1 = 0x04;
              // Week 5 means the last one and becomes BYSETPOS=-1, since a month may have just
              // four Tuesdays.
              b.specific2 = 5;
            }),
       "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=TU;BYSETPOS=-1;WKST=SU"},
      {"yearly, first day of December",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyYearly;
              b.patternType = kPatternMonth;
              b.period = 12;
              b.firstDateTime = 334 * 1440;
              b.specific1 = 1;
            }),
       "FREQ=YEARLY;INTERVAL=1;BYMONTH=12;BYMONTHDAY=1;WKST=SU"},
      {"every second year, January",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyYearly;
              b.patternType = kPatternMonth;
              b.period = 24;
              b.firstDateTime = 30 * 1440;
              b.specific1 = 15;
            }),
       "FREQ=YEARLY;INTERVAL=2;BYMONTH=1;BYMONTHDAY=15;WKST=SU"},
      {"monthly on the 15th",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyMonthly;
              b.patternType = kPatternMonth;
              b.period = 1;
              b.specific1 = 15;
            }),
       "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15;WKST=SU"},
      {"monthly on the 31st, the last day of shorter months",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyMonthly;
              b.patternType = kPatternMonth;
              b.period = 1;
              // BYMONTHDAY=31 alone would skip the shorter months. Listing 28 to 31 and taking the
              // last day that exists gives 30 April, or 28 February in a common year.
              b.specific1 = 31;
            }),
       "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=28,29,30,31;BYSETPOS=-1;WKST=SU"},
      {"second Monday and Friday every two months",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyMonthly;
              b.patternType = kPatternMonthNth;
              b.period = 2;
              // 0x22 is Monday (0x02) and Friday (0x20). BYSETPOS counts through the days of both
              // together within the month.
              b.specific1 = 0x22;
              b.specific2 = 2;
            }),
       "FREQ=MONTHLY;INTERVAL=2;BYDAY=MO,FR;BYSETPOS=2;WKST=SU"},
      {"month end every two months",
       With({},
            [](RecurrenceBlob& b) {
              b.frequency = kFrequencyMonthly;
              b.patternType = kPatternMonthEnd;
              b.period = 2;
              // The month-end pattern does not use this day: the rule is BYMONTHDAY=-1 from the
              // pattern type itself.
              b.specific1 = 31;
            }),
       "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-1;WKST=SU"},
      {"no end, week starting Monday",
       With(Weekly(0x40, 3),
            [](RecurrenceBlob& b) {
              b.endType = kEndNever;
              // With an interval above 1 the week start matters, because it decides which days
              // fall into the same counted week.
              b.firstDOW = 1;
            }),
       "FREQ=WEEKLY;INTERVAL=3;BYDAY=SA;WKST=MO"},
      {"first day of the week out of range", With(Weekly(0x40), [](RecurrenceBlob& b) { b.firstDOW = 9; }),
       "FREQ=WEEKLY;INTERVAL=1;BYDAY=SA"},
  };
  // The whole value is compared, so the order of the rule parts is fixed here too. The last case
  // shows that a first day of 9, outside 0 to 6, drops WKST and keeps the rest of the rule.
  for (const RuleCase& c : cases) EXPECT_EQ(Rule(c.blob), c.rule) << c.name;
}

// The days are the first and last of months in a year of 365 days, counted from 0: 58 is 28
// February, 59 is 1 March, 333 is 30 November. A day beyond the year, such as 5000, gives
// December.
TEST(RecurrencePatternTest, MonthOfYearlyRulesFollowsFirstDateTime) {
  const std::pair<uint32_t, const char*> days[] = {{0, "1"},    {30, "1"},   {31, "2"},   {58, "2"},
                                                   {59, "3"},   {89, "3"},   {90, "4"},   {333, "11"},
                                                   {334, "12"}, {364, "12"}, {5000, "12"}};
  for (const auto& [day, month] : days) {
    RecurrenceBlob blob;
    blob.frequency = kFrequencyYearly;
    blob.patternType = kPatternMonth;
    blob.period = 12;
    blob.specific1 = 1;
    blob.firstDateTime = day * 1440;
    // The semicolons on both sides keep month 1 from matching 11 or 12.
    EXPECT_NE(Rule(blob).find(std::string(";BYMONTH=") + month + ";"), std::string::npos) << day;
  }
}

TEST(RecurrencePatternTest, UntilIsTheStartOfTheLastInstanceInUTC) {
  RecurrenceBlob blob = Weekly(0x02);
  blob.endType = kEndAfterDate;
  blob.endDate = Minutes(2024, 7, 1);
  // Added to the end date, these 570 minutes give the local start of the last instance, which is
  // then converted to UTC.
  blob.startTimeOffset = 9 * 60 + 30;
  // 09:30 in Berlin summer time is 07:30 UTC; in New York 13:30 UTC.
  EXPECT_NE(Build(blob).text.find(";UNTIL=20240701T073000Z;"), std::string::npos);
  EXPECT_NE(Build(blob, "America/New_York").text.find(";UNTIL=20240701T133000Z;"), std::string::npos);
  // An all-day series ends on a date.
  EXPECT_NE(Build(blob, "Europe/Berlin", true).text.find(";UNTIL=20240701;"), std::string::npos);
}

TEST(RecurrencePatternTest, DeletedInstancesTakeTheTypeAndZoneOfTheStart) {
  RecurrenceBlob blob = Weekly(0x02);
  blob.startTimeOffset = 9 * 60;
  // The 0 is no date and gets no line. The dates are out of order on purpose of the check below:
  // lines follow the order of the blob, without sorting.
  blob.deleted = {Minutes(2024, 3, 18), 0, Minutes(2024, 4, 1), Minutes(2024, 3, 25)};
  const std::string berlin = Build(blob).text;
  // One search for all three lines proves that nothing stands between them. Summer time starts on
  // 31 March, yet 1 April still reads 09:00, because the values are local times in the named zone.
  EXPECT_NE(berlin.find("\r\nEXDATE;TZID=\"Europe/Berlin\":20240318T090000"
                        "\r\nEXDATE;TZID=\"Europe/Berlin\":20240401T090000"
                        "\r\nEXDATE;TZID=\"Europe/Berlin\":20240325T090000"),
            std::string::npos)
      << berlin;
  // In UTC the value takes the Z form and has no TZID parameter.
  EXPECT_NE(Build(blob, "UTC").text.find("\r\nEXDATE:20240318T090000Z\r\n"), std::string::npos);
  const std::string allDay = Build(blob, "Europe/Berlin", true).text;
  EXPECT_NE(allDay.find("\r\nEXDATE;VALUE=DATE:20240318\r\nEXDATE;VALUE=DATE:20240401"), std::string::npos) << allDay;
  blob.deleted.clear();
  EXPECT_EQ(Build(blob).text.find("EXDATE"), std::string::npos);
}

TEST(RecurrencePatternTest, MovedInstancesComeBackAsTimesOrAsPeriods) {
  RecurrenceBlob blob = Weekly(0x02);
  blob.deleted = blob.modified = {Minutes(2024, 3, 18), Minutes(2024, 3, 25)};
  BlobException first;
  first.start = Minutes(2024, 3, 19, 10);
  first.end = Minutes(2024, 3, 19, 11);
  BlobException second;  // no start: not moved anywhere
  // Two records for two modified dates: with unequal counts the reader would drop the exceptions
  // and nothing would come back.
  blob.exceptions = {first, second};
  const Built built = Build(blob);
  ASSERT_TRUE(built.moved);
  ASSERT_EQ(built.moved->size(), 1u);
  // 2024-03-19 10:00 in Berlin (winter time) is 09:00 UTC.
  EXPECT_EQ(built.moved->at(0).start, 1710838800);
  EXPECT_EQ(built.moved->at(0).end, 1710838800 + 3600);
  EXPECT_EQ(built.text.find("RDATE"), std::string::npos);

  const Built periods = Build(blob, "Europe/Berlin", false, 1);
  // With periods asked for, the moved instances go into the RDATE line and no list is returned.
  EXPECT_FALSE(periods.moved);
  EXPECT_NE(periods.text.find("\r\nRDATE;VALUE=PERIOD:20240319T090000Z/20240319T100000Z"), std::string::npos);

  // Exceptions and modified dates are cleared together so that their counts stay equal; the
  // deleted dates may remain.
  blob.exceptions.clear();
  blob.modified.clear();
  EXPECT_FALSE(Build(blob).moved);
}

TEST(RecurrencePatternTest, UnreadableExceptionsAreReportedAndLeftOut) {
  struct Case {
    int64_t exceptionCount;
    uint32_t modified;
    const char* suffix;
  };
  // 3 differs from the 2 modified instances. 501 lies above the limit for the suffix. 500 is too
  // many to be read but not above that limit, so its line has no suffix.
  const Case cases[] = {{3, 2, ""}, {501, 2, " [Count Exceeded]"}, {500, 2, ""}};
  for (const Case& c : cases) {
    RecurrenceBlob blob = Weekly(0x02);
    blob.deleted = blob.modified = std::vector<uint32_t>(c.modified, Minutes(2024, 3, 18));
    // Writes the count alone, with no records behind it; the reader has to refuse on the count
    // before it looks for any.
    blob.exceptionCountOverride = c.exceptionCount;
    const std::vector<uint8_t> bytes = blob.Bytes();
    DiagnosticCapture diagnostics;
    const auto appointment = BinToAppointmentRecurrencePatternStruct(bytes.size(), bytes.data());
    EXPECT_EQ(appointment->ExceptionCount, 0);
    EXPECT_TRUE(appointment->exceptions.empty());
    EXPECT_TRUE(appointment->exceptionsUnread);
    const std::string text = diagnostics.Text();
    EXPECT_NE(text.find(std::string("ERROR: BinToAppointmentRecurrencePatternStruct - Unable to read exceptions") +
                        c.suffix + "\n"),
              std::string::npos)
        << c.exceptionCount;
    if (*c.suffix == '\0') {
      EXPECT_EQ(text.find("[Count Exceeded]"), std::string::npos);
    }
    // The series itself is still written.
    std::ostringstream out;
    // A null zone means UTC. Unread exceptions leave the pattern usable, so the rule is written
    // while no moved instance is returned.
    EXPECT_FALSE(BuildRRule(*appointment, nullptr, out, 0));
    EXPECT_NE(out.str().find("RRULE:"), std::string::npos);
  }
}

TEST(RecurrencePatternTest, PatternsWithoutASoundRuleWriteNothingAndSaySo) {
  const std::pair<const char*, RecurrenceBlob> cases[] = {
      {"unknown frequency", With({}, [](RecurrenceBlob& b) { b.frequency = 0x2000; })},
      {"unknown daily pattern", With({}, [](RecurrenceBlob& b) { b.patternType = kPatternMonth; })},
      {"weekly without days", Weekly(0)},
      {"month-nth without days", With({},
                                      [](RecurrenceBlob& b) {
                                        b.frequency = kFrequencyMonthly;
                                        b.patternType = kPatternMonthNth;
                                        // The week is valid and the day mask is left unset, so the
                                        // missing days are what stops the rule.
                                        b.specific2 = 1;
                                      })},
      {"week of the month out of range", With({},
                                              [](RecurrenceBlob& b) {
                                                b.frequency = kFrequencyMonthly;
                                                b.patternType = kPatternMonthNth;
                                                b.specific1 = 2;
                                                // The mask names Monday, which is valid; week 6 lies
                                                // above 5, the last week.
                                                b.specific2 = 6;
                                              })},
      {"Hijri month", With({},
                           [](RecurrenceBlob& b) {
                             b.frequency = kFrequencyMonthly;
                             b.patternType = kPatternHjMonth;
                             b.specific1 = 3;
                           })},
      {"weekly interval 0", Weekly(0x02, 0)},
      {"deleted count out of range", With(Weekly(0x02), [](RecurrenceBlob& b) { b.deletedCountOverride = 500; })},
      {"modified above deleted", With(Weekly(0x02),
                                      [](RecurrenceBlob& b) {
                                        b.deleted = {Minutes(2024, 3, 18)};
                                        // Two modified dates against one deleted date break the
                                        // rule that modified instances are among the deleted ones,
                                        // so the reader leaves the pattern incomplete.
                                        b.modified = {Minutes(2024, 3, 18), Minutes(2024, 3, 25)};
                                      })},
  };
  for (const auto& [name, blob] : cases) {
    DiagnosticCapture diagnostics;
    const Built built = Build(blob);
    EXPECT_EQ(built.text, "") << name;
    EXPECT_FALSE(built.moved) << name;
    // The count must be exactly 1: one refusal writes one line, whatever the reader itself
    // reported before it.
    EXPECT_EQ(diagnostics.Count("ERROR: BuildRRule - Recurrence not written"), 1) << name;
  }
}

TEST(RecurrencePatternTest, BlobCutInTheExceptionsReadsZerosAndGivesNoRule) {
  RecurrenceBlob blob = Weekly(0x02);
  blob.deleted = blob.modified = {Minutes(2024, 3, 18)};
  BlobException e;
  e.start = Minutes(2024, 3, 19, 10);
  e.end = Minutes(2024, 3, 19, 11);
  e.originalStart = Minutes(2024, 3, 18, 9);
  blob.exceptions = {e};
  std::vector<uint8_t> bytes = blob.Bytes();
  RecurrenceBlob bare = blob;
  bare.exceptions.clear();
  bare.modifiedCountOverride = 1;
  // Cut after StartDateTime and two bytes of EndDateTime.
  const size_t cut = bare.Bytes().size() - 8 + 4 + 2;
  bytes.resize(cut);
  const auto appointment = BinToAppointmentRecurrencePatternStruct(bytes.size(), bytes.data());
  ASSERT_EQ(appointment->exceptions.size(), 1u);
  EXPECT_EQ(appointment->exceptions[0].StartDateTime, e.start);
  // Two bytes are too few for a u32, so the field stays 0 and the position does not move; the next
  // u32 fails to fit in the same way.
  EXPECT_EQ(appointment->exceptions[0].EndDateTime, 0u);
  EXPECT_EQ(appointment->exceptions[0].OriginalStartDate, 0u);
  EXPECT_FALSE(appointment->complete);
  // Declared ahead of the call so that it takes the error line written for the incomplete pattern.
  DiagnosticCapture diagnostics;
  std::ostringstream out;
  EXPECT_FALSE(BuildRRule(*appointment, nullptr, out, 0));
  EXPECT_EQ(out.str(), "");
}

TEST(RecurrencePatternTest, AppendByDayNamesTheDaysSundayFirst) {
  // 0x41 is Sunday and Saturday. In the last mask bit 7 names no day and is ignored, leaving
  // Tuesday.
  const std::pair<uint32_t, const char*> masks[] = {
      {0, ""}, {0x01, "SU"}, {0x41, "SU,SA"}, {0x7F, "SU,MO,TU,WE,TH,FR,SA"}, {0x80 | 0x04, "TU"}};
  for (const auto& [mask, names] : masks) {
    // The text already there must be kept, and no comma may come between it and the first name;
    // for mask 0 it stays as it was.
    std::string text = "x";
    AppendByDay(mask, text);
    EXPECT_EQ(text, std::string("x") + names) << mask;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
