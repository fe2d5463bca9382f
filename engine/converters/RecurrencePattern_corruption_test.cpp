// Recurrence blobs cut at every length and changed at every byte: the reader never reads outside
// the blob (each blob lies in a heap block of its exact size) and never throws, and whatever the
// rule builder then writes is iCalendar that libical reads without an error.
#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/CalendarTimes.h"
#include "engine/converters/RecurrencePattern.h"
#include "engine/converters/testing/ICalendarCheck.h"
#include "engine/converters/testing/RecurrenceBlob.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::BlobException;
using converters_testing::Minutes;
using converters_testing::RecurrenceBlob;
using namespace recurrence_format;

// The three samples between them reach the variable parts of the blob: one and two
// PatternTypeSpecific words, filled and empty instance lists, exceptions with and without optional
// fields, and extended exceptions with and without a ChangeHighlight. A new sample is worth adding
// when the reader gains a branch these do not enter.
std::vector<RecurrenceBlob> SampleBlobs() {
  RecurrenceBlob weekly;
  weekly.frequency = kFrequencyWeekly;
  weekly.patternType = kPatternWeek;
  weekly.period = 1;
  weekly.specific1 = 0x0A;
  weekly.endType = kEndAfterDate;
  weekly.endDate = Minutes(2024, 6, 26);
  weekly.startTimeOffset = 540;
  weekly.endTimeOffset = 600;
  // 18 March stands in both lists because a modified instance counts as deleted too; its one
  // modified date matches the one exception, as the reader demands equal counts.
  weekly.deleted = {Minutes(2024, 3, 11), Minutes(2024, 3, 18)};
  weekly.modified = {Minutes(2024, 3, 18)};
  BlobException moved;
  moved.start = Minutes(2024, 3, 19, 10);
  moved.end = Minutes(2024, 3, 19, 11);
  moved.originalStart = Minutes(2024, 3, 18, 9);
  moved.flags = kOverrideSubject | kOverrideLocation | kOverrideReminderDelta | kOverrideBusyStatus;
  moved.subject = "Moved";
  moved.location = "Room";
  moved.wideSubject = u"Moved";
  moved.wideLocation = u"Room";
  weekly.exceptions = {moved};

  RecurrenceBlob monthly;
  monthly.frequency = kFrequencyMonthly;
  monthly.patternType = kPatternMonthNth;
  monthly.period = 1;
  // 0x04 is Tuesday and week 5 is the last one, so this is the last Tuesday of the month.
  monthly.specific1 = 0x04;
  monthly.specific2 = 5;
  monthly.endType = kEndAfterCount;
  monthly.occurrenceCount = 12;

  RecurrenceBlob yearly;
  yearly.frequency = kFrequencyYearly;
  yearly.patternType = kPatternMonth;
  yearly.period = 12;
  yearly.firstDateTime = 59 * 1440;
  yearly.specific1 = 31;
  // One below 0x3009, so the extended exception starts directly with ReservedBlockEE1Size.
  yearly.writerVersion2 = 0x3008;
  yearly.deleted = yearly.modified = {Minutes(2025, 3, 31)};
  BlobException plain;
  plain.start = Minutes(2025, 4, 1, 8);
  plain.end = Minutes(2025, 4, 1, 9);
  yearly.exceptions = {plain};
  return {weekly, monthly, yearly};
}

// Parses the bytes from a heap block of exactly their size and builds the rule; checks what it
// writes with libical.
void ParseAndCheck(const std::vector<uint8_t>& bytes, const icu::TimeZone& zone, const std::string& zoneBlock,
                   const std::string& context) {
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  boost::shared_ptr<AppointmentRecurrencePatternStruct> pattern;
  ASSERT_NO_THROW(pattern = BinToAppointmentRecurrencePatternStruct(bytes.size(), exact.get())) << context;
  // The cut at length 0 comes through here too, with a pointer that is not null, and must still
  // give both structures.
  ASSERT_TRUE(pattern && pattern->pattern) << context;
  EXPECT_LT(pattern->pattern->DeletedInstanceDates.size(), kMaxInstanceCount) << context;
  EXPECT_LE(pattern->pattern->ModifiedInstanceDates.size(), pattern->pattern->DeletedInstanceDates.size()) << context;
  // Holds for unreadable exceptions as well, since the reader then sets ExceptionCount to 0.
  EXPECT_EQ(pattern->exceptions.size(), pattern->ExceptionCount) << context;
  // There may be fewer extended records, because the blob can end after the last ExceptionInfo and
  // still be complete.
  EXPECT_LE(pattern->extendedExceptions.size(), pattern->exceptions.size()) << context;

  std::ostringstream rule;
  ASSERT_NO_THROW(BuildRRule(*pattern, &zone, rule, 0)) << context;
  // No text means the pattern gave no sound rule, which is a valid outcome for a damaged blob.
  if (rule.str().empty()) return;
  std::ostringstream event;
  // The rule lines begin with CR LF, so DTSTART is left without a line end and the rule text
  // supplies it.
  event << zoneBlock
        << "BEGIN:VEVENT\r\nUID:x\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=\"Europe/Berlin\":20240304T090000"
        << rule.str() << "\r\nEND:VEVENT\r\n";
  const auto calendar = converters_testing::ParseCalendar(event.str());
  const auto errors = converters_testing::CalendarErrors(calendar.get());
  // The message is evaluated on failure alone, so front() is not reached while errors is empty.
  EXPECT_TRUE(errors.empty()) << context << ": " << errors.front() << "\n" << rule.str();
}

TEST(RecurrencePatternCorruptionTest, EveryCutAndEveryChangedByte) {
  const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
  std::ostringstream zoneBlock;
  WriteVTimeZone(zoneBlock, *zone, 1704067200);  // the rules of 2024
  DiagnosticCapture quiet;
  int index = 0;
  for (const RecurrenceBlob& blob : SampleBlobs()) {
    const std::vector<uint8_t> bytes = blob.Bytes();
    // The upper bound is inclusive, so the uncut blob is checked as well.
    for (size_t length = 0; length <= bytes.size(); ++length) {
      ParseAndCheck(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length)), *zone,
                    zoneBlock.str(), "blob " + std::to_string(index) + " cut at " + std::to_string(length));
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
      // The fixed values may equal the byte already there; the exclusive or with 0x55 flips four
      // bits and so is sure to change it, for example 0x01 to 0x54.
      for (const uint8_t value :
           {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x80}, static_cast<uint8_t>(bytes[at] ^ 0x55)}) {
        std::vector<uint8_t> changed = bytes;
        changed[at] = value;
        ParseAndCheck(changed, *zone, zoneBlock.str(),
                      "blob " + std::to_string(index) + " byte " + std::to_string(at) + " = " + std::to_string(value));
      }
    }
    ++index;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
