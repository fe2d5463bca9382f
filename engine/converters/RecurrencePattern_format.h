// The recurrence blob of a recurring appointment (PidLidAppointmentRecur): an
// AppointmentRecurrencePattern of the published calendar object format, that is a RecurrencePattern
// followed by the appointment's own part. Field names are those of the published format. All
// integers are little-endian; dates are whole minutes since 1601-01-01 00:00 in the appointment's
// local time.
//
// RecurrencePattern:
//   ReaderVersion u16, WriterVersion u16, RecurFrequency u16, PatternType u16, CalendarType u16,
//   FirstDateTime u32, Period u32, SlidingFlag u32,
//   PatternTypeSpecific: nothing, one u32 or two u32 by PatternType (pattern_specific_words),
//   EndType u32, OccurrenceCount u32, FirstDOW u32,
//   DeletedInstanceCount u32, that many u32 dates, ModifiedInstanceCount u32, that many u32 dates,
//   StartDate u32, EndDate u32.
// Appointment part:
//   ReaderVersion2 u32, WriterVersion2 u32, StartTimeOffset u32, EndTimeOffset u32,
//   ExceptionCount u16, ExceptionCount ExceptionInfo records, ReservedBlock1Size u32 and its bytes,
//   ExceptionCount ExtendedException records, ReservedBlock2Size u32 and its bytes.
// ExceptionInfo: StartDateTime u32, EndDateTime u32, OriginalStartDate u32, OverrideFlags u16, then
//   the fields that OverrideFlags names, in the order of the flags below; a subject or location is
//   Length u16, Length2 u16 (Length = Length2 + 1) and Length2 bytes of 8-bit text.
// ExtendedException: ChangeHighlight (Size u32, Value u32, Size - 4 reserved bytes) when
//   WriterVersion2 >= 0x3009; ReservedBlockEE1Size u32 and its bytes; then, when the exception
//   overrides the subject or the location: StartDateTime u32, EndDateTime u32, OriginalStartDate
//   u32, the wide subject (Length u16 and that many UTF-16LE units) when overridden, the wide
//   location likewise, ReservedBlockEE2Size u32 and its bytes.
#pragma once

#include <cstdint>

namespace recurrence_format {

// RecurFrequency.
inline constexpr uint16_t kFrequencyDaily = 0x200A;
inline constexpr uint16_t kFrequencyWeekly = 0x200B;
inline constexpr uint16_t kFrequencyMonthly = 0x200C;
inline constexpr uint16_t kFrequencyYearly = 0x200D;

// PatternType.
inline constexpr uint16_t kPatternDay = 0x0000;
inline constexpr uint16_t kPatternWeek = 0x0001;        // specific: day-of-week mask
inline constexpr uint16_t kPatternMonth = 0x0002;       // specific: day of the month
inline constexpr uint16_t kPatternMonthNth = 0x0003;    // specific: day-of-week mask, week N
inline constexpr uint16_t kPatternMonthEnd = 0x0004;    // specific: day of the month (unused)
inline constexpr uint16_t kPatternHjMonth = 0x000A;     // Hijri calendar: day of the month
inline constexpr uint16_t kPatternHjMonthNth = 0x000B;  // Hijri calendar: day-of-week mask, week N
inline constexpr uint16_t kPatternHjMonthEnd = 0x000C;  // Hijri calendar: day of the month

// The u32 words of PatternTypeSpecific for a PatternType: 0, 1 or 2.
constexpr int pattern_specific_words(uint16_t patternType) {
  switch (patternType) {
    case kPatternWeek:
    case kPatternMonth:
    case kPatternMonthEnd:
    case kPatternHjMonth:
    case kPatternHjMonthEnd:
      return 1;
    case kPatternMonthNth:
    case kPatternHjMonthNth:
      return 2;
    default:
      return 0;
  }
}

// Day-of-week mask bits, Sunday first; FirstDOW counts from 0 for Sunday.
inline constexpr uint32_t kDaySunday = 0x01;
inline constexpr uint32_t kAllDays = 0x7F;
inline constexpr uint32_t kDaysPerWeek = 7;
// The week N of a month-nth pattern: 1 to 4, or 5 for the last week.
inline constexpr uint32_t kLastWeekOfMonth = 5;

// EndType.
inline constexpr uint32_t kEndAfterDate = 0x2021;
inline constexpr uint32_t kEndAfterCount = 0x2022;
inline constexpr uint32_t kEndNever = 0x2023;

// DeletedInstanceCount, ModifiedInstanceCount and ExceptionCount are read only below this.
inline constexpr uint32_t kMaxInstanceCount = 500;
// ExceptionCount above this is reported as exceeded.
inline constexpr uint32_t kExceededExceptionCount = 500;
// Reserved blocks are read only from 1 to this many bytes.
inline constexpr uint32_t kMaxReservedBlockSize = 65534;

// WriterVersion2 from which an ExtendedException starts with a ChangeHighlight.
inline constexpr uint32_t kWriterVersionWithChangeHighlight = 0x3009;
// ChangeHighlightSize counts the Value (4 bytes) and the reserved bytes after it.
inline constexpr uint32_t kChangeHighlightValueSize = 4;

// OverrideFlags of an ExceptionInfo: which optional fields follow, in this order.
inline constexpr uint16_t kOverrideSubject = 0x0001;
inline constexpr uint16_t kOverrideMeetingType = 0x0002;
inline constexpr uint16_t kOverrideReminderDelta = 0x0004;
inline constexpr uint16_t kOverrideReminderSet = 0x0008;
inline constexpr uint16_t kOverrideLocation = 0x0010;
inline constexpr uint16_t kOverrideBusyStatus = 0x0020;
inline constexpr uint16_t kOverrideAttachment = 0x0040;
inline constexpr uint16_t kOverrideSubType = 0x0080;
inline constexpr uint16_t kOverrideAppointmentColor = 0x0100;

inline constexpr uint32_t kMinutesPerDay = 1440;
inline constexpr uint32_t kMonthsPerYear = 12;

}  // namespace recurrence_format
