// The recurrence of a recurring appointment: its blob (RecurrencePattern_format.h) read into two
// structures, and the iCalendar recurrence lines made of them (RRULE, EXDATE and, on request, RDATE)
// with the moved occurrences handed back as a list.
//
// The reader never reads past the end of the blob and never throws for its content: a field that
// does not fit stays 0 and the position does not move; a count or a length out of its range stops
// the reading of that part. Whether the rule can be built from what was read is kept in
// `complete`: a blob cut short before the end of its exceptions, or with a count or length out of
// range, is not complete, and the rule builder writes nothing for it.
#pragma once

#include <unicode/uversion.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace ZentrelMIMEEngineCommon {

struct RecurrencePatternStruct {
  uint16_t ReaderVersion = 0;
  uint16_t WriterVersion = 0;
  uint16_t RecurFrequency = 0;
  uint16_t PatternType = 0;
  uint16_t CalendarType = 0;
  uint32_t FirstDateTime = 0;
  uint32_t Period = 0;
  uint32_t SlidingFlag = 0;
  // Day-of-week mask (week and month-nth patterns) or day of the month (month patterns).
  uint32_t PatternTypeSpecific1 = 0;
  // The week of the month, 1 to 5 (month-nth patterns).
  uint32_t PatternTypeSpecific2 = 0;
  uint32_t EndType = 0;
  uint32_t OccurrenceCount = 0;
  uint32_t FirstDOW = 0;
  uint32_t DeletedInstanceCount = 0;
  // The original dates of deleted and of modified instances.
  std::vector<uint32_t> DeletedInstanceDates;
  uint32_t ModifiedInstanceCount = 0;
  std::vector<uint32_t> ModifiedInstanceDates;
  uint32_t StartDate = 0;
  // The date of the last instance.
  uint32_t EndDate = 0;
  // The bytes after EndDate, when the caller did not ask for the consumed length.
  uint64_t TailLength = 0;
  std::vector<uint8_t> Tail;
  // Every field through EndDate was read, with its counts in range.
  bool complete = false;
};

struct ExceptionInfo {
  uint32_t StartDateTime = 0;
  uint32_t EndDateTime = 0;
  uint32_t OriginalStartDate = 0;
  uint16_t OverrideFlags = 0;
  uint16_t SubjectLength = 0;
  uint16_t SubjectLength2 = 0;
  std::string Subject;  // 8-bit text
  uint32_t MeetingType = 0;
  uint32_t ReminderDelta = 0;
  uint32_t ReminderSet = 0;
  uint16_t LocationLength = 0;
  uint16_t LocationLength2 = 0;
  std::string Location;  // 8-bit text
  uint32_t BusyStatus = 0;
  uint32_t Attachment = 0;
  uint32_t SubType = 0;
  uint32_t AppointmentColor = 0;
};

struct ExtendedException {
  uint32_t ChangeHighlightSize = 0;
  uint32_t ChangeHighlightValue = 0;
  std::vector<uint8_t> ChangeHighlightReserved;
  uint32_t ReservedBlockEE1Size = 0;
  std::vector<uint8_t> ReservedBlockEE1;
  uint32_t StartDateTime = 0;
  uint32_t EndDateTime = 0;
  uint32_t OriginalStartDate = 0;
  uint16_t WideCharSubjectLength = 0;
  std::wstring WideCharSubject;
  uint16_t WideCharLocationLength = 0;
  std::wstring WideCharLocation;
  uint32_t ReservedBlockEE2Size = 0;
  std::vector<uint8_t> ReservedBlockEE2;
};

struct AppointmentRecurrencePatternStruct {
  boost::shared_ptr<RecurrencePatternStruct> pattern;
  uint32_t ReaderVersion2 = 0;
  uint32_t WriterVersion2 = 0;
  // Minutes after midnight.
  uint32_t StartTimeOffset = 0;
  uint32_t EndTimeOffset = 0;
  // 0 when the changed instances could not be read.
  uint16_t ExceptionCount = 0;
  std::vector<ExceptionInfo> exceptions;
  uint32_t ReservedBlock1Size = 0;
  std::vector<uint8_t> ReservedBlock1;
  std::vector<ExtendedException> extendedExceptions;
  uint32_t ReservedBlock2Size = 0;
  std::vector<uint8_t> ReservedBlock2;
  uint64_t TailLength = 0;
  std::vector<uint8_t> Tail;
  // The pattern is complete and every field through the last ExceptionInfo was read.
  bool complete = false;
  // The changed instances were there but could not be read (ExceptionCount is then 0).
  bool exceptionsUnread = false;
};

// One moved occurrence of a series: its start and end in seconds since 1970, the start it had in
// the series (its RECURRENCE-ID), 0 when the blob does not give it, and the index of its record
// among the pattern's exceptions (what else it changed).
struct RepeatInformation_ {
  int64_t start = 0;
  int64_t end = 0;
  int64_t originalStart = 0;
  size_t exception = 0;
};

using RepeatInformationList = std::vector<RepeatInformation_>;

// The RecurrencePattern at the start of `data` (`length` bytes); empty for no data. With
// `consumed`, it receives the number of bytes read and the tail stays empty; without it, the bytes
// after EndDate become the tail.
boost::shared_ptr<RecurrencePatternStruct> ParseRecurrencePattern(uint64_t length, const uint8_t* data,
                                                                  uint64_t* consumed = nullptr);

// The whole AppointmentRecurrencePattern; empty for no data. Changed instances whose count is above
// 499 or differs from ModifiedInstanceCount are not read: the diagnostic error line "Unable to read
// exceptions" is written, ExceptionCount becomes 0 and exceptionsUnread true.
boost::shared_ptr<AppointmentRecurrencePatternStruct> BinToAppointmentRecurrencePatternStruct(uint64_t length,
                                                                                              const uint8_t* data);

// Why no sound rule can be made of the pattern (it is incomplete, of an unknown frequency or
// pattern, of the Hijri calendar, without a day of the week, ...); null when one can.
const char* RecurrenceRuleProblem(const AppointmentRecurrencePatternStruct& pattern);

// Writes the recurrence lines of the pattern to `out`, each beginning with CR LF and folded: the
// RRULE line, then one EXDATE line per deleted instance (the original date at the series' start
// time, in the value type and zone of DTSTART). UNTIL is the last instance's start in UTC (its date
// for an all-day item). Times are wall-clock times in `zone` (UTC when null).
// The moved instances are returned as a list when `writePeriods` is 0, else written as one
// RDATE line of periods and not returned; empty when there are none. A returned instance that
// has its original start is written by the caller as an event of its own with that RECURRENCE-ID,
// which takes the place of its instance in the series: its date has no EXDATE line.
// A pattern from which no sound rule can be made (RecurrenceRuleProblem) writes nothing, returns
// empty and writes one diagnostic error line.
boost::shared_ptr<RepeatInformationList> BuildRRule(const AppointmentRecurrencePatternStruct& pattern,
                                                    const icu::TimeZone* zone, std::ostream& out, uint32_t writePeriods,
                                                    bool allDay = false);

// Appends the names "SU" to "SA" of the days set in the mask, Sunday first, joined by ",".
void AppendByDay(uint32_t mask, std::string& text);

}  // namespace ZentrelMIMEEngineCommon
