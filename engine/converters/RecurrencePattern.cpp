/*
 * Parses the binary recurrence data of an appointment and writes it out as iCalendar RRULE, RDATE
 * and EXDATE lines. The recurrence pattern is read first, the appointment part continues at the
 * byte where the pattern stopped, and whatever is left over is kept as the tail. Reading goes on
 * past damage as far as it can: short fields become 0, and the `complete` flags record whether
 * enough was read. Writing starts with RuleProblem, and the code that builds the rule text relies
 * on the ranges checked there. Times in the structures are minutes, which are turned into real
 * times in the series' zone.
 */
#include "engine/converters/RecurrencePattern.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <boost/make_shared.hpp>
#include <memory>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/converters/CalendarTimes.h"
#include "engine/converters/ContentLines.h"
#include "engine/converters/RecurrencePattern_format.h"

namespace ZentrelMIMEEngineCommon {

using namespace recurrence_format;

namespace {

// Reads little-endian fields from the blob. A field that does not fit whole before the end reads
// as 0, leaves the position where it is and marks the read as short.
class BlobReader {
 public:
  // `position` must not exceed `length`: the remaining size is an unsigned difference and would
  // wrap to a huge number. The buffer is not copied, so it has to outlive the reader.
  BlobReader(const uint8_t* data, uint64_t length, uint64_t position)
      : data_(data), length_(length), position_(position) {}

  // Assembles the value byte by byte, so neither the host's byte order nor alignment matters: the
  // bytes 34 12 read as 0x1234. After a short read a smaller field may still fit. With 3 bytes
  // left a 32-bit read gives 0, and a 16-bit read after it takes two of them, so callers must look
  // at Short() before relying on the values.
  template <class T>
  T Read() {
    if (!Fits(sizeof(T))) {
      short_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t{data_[position_ + i]} << (8 * i);
    position_ += sizeof(T);
    return static_cast<T>(value);
  }

  // Compares with the remaining size instead of adding `count` to the position, which could
  // overflow for a large count.
  bool Fits(uint64_t count) const { return length_ - position_ >= count; }

  // `count` bytes, which must fit.
  std::vector<uint8_t> Take(uint64_t count) {
    std::vector<uint8_t> bytes(data_ + position_, data_ + position_ + count);
    position_ += count;
    return bytes;
  }

  // A block announced by `size`: read when it is 1 to 65534 bytes and fits; false, reading nothing,
  // when it is larger or runs past the end.
  bool ReservedBlock(uint32_t size, std::vector<uint8_t>& block) {
    // Size 0 means an empty block and counts as success. On failure the position stays just after
    // the size field, so the block's bytes end up in the tail.
    if (size == 0) return true;
    if (size > kMaxReservedBlockSize || !Fits(size)) return false;
    block = Take(size);
    return true;
  }

  uint64_t Position() const { return position_; }
  uint64_t Remaining() const { return length_ - position_; }
  bool Short() const { return short_; }

 private:
  const uint8_t* data_;
  uint64_t length_;
  uint64_t position_;
  // Stays set once a read was short, so a single check after a series of reads covers them all.
  bool short_ = false;
};

// Limits of a sound rule: no calendar client offers a longer interval, and readers keep counts
// in signed 32-bit numbers.
constexpr uint32_t kMaxInterval = 999;
constexpr uint32_t kMaxCount = 0x7FFFFFFF;

// False for 0 as well, so callers have to accept an empty list separately. The upper bound also
// limits what ReadDates allocates.
bool CountInRange(uint32_t count) { return count >= 1 && count < kMaxInstanceCount; }

// A list of `count` dates, each read as it fits.
std::vector<uint32_t> ReadDates(BlobReader& reader, uint32_t count) {
  // The whole list is allocated before any date is read, so `count` must have passed CountInRange.
  // If the data ends midway, the remaining dates are 0 and the reader is marked short.
  std::vector<uint32_t> dates(count);
  for (uint32_t& date : dates) date = reader.Read<uint32_t>();
  return dates;
}

// An 8-bit subject or location: Length, Length2 and Length2 bytes. False when the two lengths
// disagree or the text does not fit.
bool ReadNarrowText(BlobReader& reader, uint16_t& length, uint16_t& length2, std::string& text) {
  length = reader.Read<uint16_t>();
  length2 = reader.Read<uint16_t>();
  // Also reached when the lengths themselves were cut short, as they then read as 0. The callers
  // notice that through Short().
  if (length2 == 0) return true;
  // Length is one more than Length2: a text of 5 bytes has 6 and 5. The sum is computed as int, so
  // a Length2 of 65535 is refused instead of wrapping to 0.
  if (length != length2 + 1 || !reader.Fits(length2)) return false;
  const std::vector<uint8_t> bytes = reader.Take(length2);
  text.assign(bytes.begin(), bytes.end());
  return true;
}

// A wide subject or location: Length and that many UTF-16LE units. False when it does not fit.
bool ReadWideText(BlobReader& reader, uint16_t& length, std::wstring& text) {
  length = reader.Read<uint16_t>();
  if (length == 0) return true;
  // Length counts 16-bit units, not bytes: a length of 5 takes 10 bytes.
  const uint64_t bytes = uint64_t{length} * 2;
  if (!reader.Fits(bytes)) return false;
  const std::vector<uint8_t> units = reader.Take(bytes);
  text = ZentrelStringUtilities::UTF16LEBytesToWString(units.data(), units.size());
  return true;
}

// One ExceptionInfo; false when it is cut short or malformed.
bool ReadExceptionInfo(BlobReader& reader, ExceptionInfo& info) {
  info.StartDateTime = reader.Read<uint32_t>();
  info.EndDateTime = reader.Read<uint32_t>();
  info.OriginalStartDate = reader.Read<uint32_t>();
  info.OverrideFlags = reader.Read<uint16_t>();
  // The flags decide which of the following fields are present at all. They are stored without
  // gaps, so the order of these tests is the layout, and moving one would misread everything after
  // it.
  const uint16_t flags = info.OverrideFlags;
  if ((flags & kOverrideSubject) != 0 &&
      !ReadNarrowText(reader, info.SubjectLength, info.SubjectLength2, info.Subject)) {
    return false;
  }
  if ((flags & kOverrideMeetingType) != 0) info.MeetingType = reader.Read<uint32_t>();
  if ((flags & kOverrideReminderDelta) != 0) info.ReminderDelta = reader.Read<uint32_t>();
  if ((flags & kOverrideReminderSet) != 0) info.ReminderSet = reader.Read<uint32_t>();
  if ((flags & kOverrideLocation) != 0 &&
      !ReadNarrowText(reader, info.LocationLength, info.LocationLength2, info.Location)) {
    return false;
  }
  if ((flags & kOverrideBusyStatus) != 0) info.BusyStatus = reader.Read<uint32_t>();
  if ((flags & kOverrideAttachment) != 0) info.Attachment = reader.Read<uint32_t>();
  if ((flags & kOverrideSubType) != 0) info.SubType = reader.Read<uint32_t>();
  if ((flags & kOverrideAppointmentColor) != 0) info.AppointmentColor = reader.Read<uint32_t>();
  return !reader.Short();
}

// One ExtendedException of the instance whose ExceptionInfo has `flags`; false when it is cut
// short or malformed.
bool ReadExtendedException(BlobReader& reader, uint32_t writerVersion2, uint16_t flags, ExtendedException& extended) {
  if (writerVersion2 >= kWriterVersionWithChangeHighlight) {
    extended.ChangeHighlightSize = reader.Read<uint32_t>();
    extended.ChangeHighlightValue = reader.Read<uint32_t>();
    // The size includes the value just read, so only the excess is reserved data. It comes from
    // the blob and may be huge, so it is checked before Take, which allocates without checking.
    if (extended.ChangeHighlightSize > kChangeHighlightValueSize) {
      const uint64_t reserved = extended.ChangeHighlightSize - kChangeHighlightValueSize;
      if (!reader.Fits(reserved)) return false;
      extended.ChangeHighlightReserved = reader.Take(reserved);
    }
  }
  extended.ReservedBlockEE1Size = reader.Read<uint32_t>();
  if (!reader.ReservedBlock(extended.ReservedBlockEE1Size, extended.ReservedBlockEE1)) return false;
  // The flags come from the matching ExceptionInfo, because this record has none of its own.
  // Without a changed subject or location the record ends after the first reserved block.
  if ((flags & (kOverrideSubject | kOverrideLocation)) != 0) {
    extended.StartDateTime = reader.Read<uint32_t>();
    extended.EndDateTime = reader.Read<uint32_t>();
    extended.OriginalStartDate = reader.Read<uint32_t>();
    if ((flags & kOverrideSubject) != 0 &&
        !ReadWideText(reader, extended.WideCharSubjectLength, extended.WideCharSubject)) {
      return false;
    }
    if ((flags & kOverrideLocation) != 0 &&
        !ReadWideText(reader, extended.WideCharLocationLength, extended.WideCharLocation)) {
      return false;
    }
    extended.ReservedBlockEE2Size = reader.Read<uint32_t>();
    if (!reader.ReservedBlock(extended.ReservedBlockEE2Size, extended.ReservedBlockEE2)) return false;
  }
  return !reader.Short();
}

// The appointment part after the RecurrencePattern. Stops at the first field that is cut short or
// out of range; `complete` tells whether the exceptions were all read.
void ReadAppointmentPart(BlobReader& reader, AppointmentRecurrencePatternStruct& appointment) {
  const RecurrencePatternStruct& pattern = *appointment.pattern;
  appointment.ReaderVersion2 = reader.Read<uint32_t>();
  appointment.WriterVersion2 = reader.Read<uint32_t>();
  appointment.StartTimeOffset = reader.Read<uint32_t>();
  appointment.EndTimeOffset = reader.Read<uint32_t>();
  appointment.ExceptionCount = reader.Read<uint16_t>();
  // The count can look valid even so: with 2 bytes left, EndTimeOffset does not fit but the 16-bit
  // count does. It is therefore cleared, and `complete` is not set.
  if (reader.Short()) {
    appointment.ExceptionCount = 0;
    return;
  }

  const uint32_t count = appointment.ExceptionCount;
  // The exceptions must match the pattern's number of modified instances. Otherwise their bytes
  // are left for the tail.
  if (count != 0 && (count >= kMaxInstanceCount || count != pattern.ModifiedInstanceCount)) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: BinToAppointmentRecurrencePatternStruct - Unable to read exceptions%s\n",
                        count > kExceededExceptionCount ? " [Count Exceeded]" : "");
    appointment.ExceptionCount = 0;
    appointment.exceptionsUnread = true;
    // Marked complete although the exceptions were not read, so that a rule can still be written
    // from the pattern. With the count at 0, BuildRRule writes no moved instances, and
    // `exceptionsUnread` tells callers that some were there.
    appointment.complete = true;
    return;
  }
  // Sized in advance, so after a failure the later entries exist but were not filled. `complete`
  // then stays unset and no rule is made from them.
  appointment.exceptions.resize(count);
  for (ExceptionInfo& info : appointment.exceptions) {
    if (!ReadExceptionInfo(reader, info)) return;
  }
  // Set before the rest is read, because the rule needs nothing from it. Damage in the reserved
  // blocks or the wide texts does not stop the rule from being written.
  appointment.complete = true;

  appointment.ReservedBlock1Size = reader.Read<uint32_t>();
  if (reader.Short() || !reader.ReservedBlock(appointment.ReservedBlock1Size, appointment.ReservedBlock1)) return;
  for (const ExceptionInfo& info : appointment.exceptions) {
    ExtendedException extended;
    const bool read = ReadExtendedException(reader, appointment.WriterVersion2, info.OverrideFlags, extended);
    // Added even when reading failed, so the fields read so far are kept. The list runs parallel
    // to `exceptions` by index but may be shorter, and its last entry may be partial.
    appointment.extendedExceptions.push_back(std::move(extended));
    if (!read) return;
  }
  appointment.ReservedBlock2Size = reader.Read<uint32_t>();
  // The result is not needed: nothing is read after this block, and if it is refused its bytes go
  // to the tail.
  if (!reader.Short()) reader.ReservedBlock(appointment.ReservedBlock2Size, appointment.ReservedBlock2);
}

// Indexed by FirstDOW and by the day's bit in the weekday mask, both counted from Sunday, so the
// order must not change.
constexpr std::array<const char*, kDaysPerWeek> kDayNames = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// The month (1 to 12) of a yearly pattern's FirstDateTime: minutes from the start of 1601, a common
// year, to the first day of the month.
uint32_t MonthOfFirstDateTime(uint32_t firstDateTime) {
  // Eleven lengths are enough, since any day past the end of November falls through to December.
  // For example, 44640 minutes are 31 days: January's sum of 31 is not greater, February's 59 is,
  // so the month is 2.
  static constexpr std::array<uint32_t, 11> kMonthLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30};
  const uint32_t day = firstDateTime / kMinutesPerDay;
  uint32_t sum = 0;
  for (uint32_t month = 1; month <= kMonthLengths.size(); ++month) {
    sum += kMonthLengths[month - 1];
    if (sum > day) return month;
  }
  return kMonthsPerYear;
}

// The interval of the rule in its frequency's unit: days, weeks, months or years.
uint32_t RuleInterval(const RecurrencePatternStruct& pattern) {
  // A daily period is in minutes and a yearly one in months: 2880 minutes give 2 days, 24 months
  // give 2 years. A daily period shorter than a day divides to 0, which RuleProblem refuses.
  switch (pattern.RecurFrequency) {
    case kFrequencyDaily:
      return pattern.Period / kMinutesPerDay;
    case kFrequencyYearly:
      return pattern.Period / kMonthsPerYear;
    default:
      return pattern.Period;
  }
}

// Why no sound rule can be made of the pattern; null when one can.
const char* RuleProblem(const AppointmentRecurrencePatternStruct& appointment) {
  // Has to come first: the pointer is dereferenced right after. The checks below are what RuleText
  // depends on, so a new kind of pattern needs support in both.
  if (!appointment.pattern || !appointment.complete) return "the recurrence data is cut short or malformed";
  const RecurrencePatternStruct& pattern = *appointment.pattern;
  const uint16_t type = pattern.PatternType;
  switch (pattern.RecurFrequency) {
    case kFrequencyDaily:
      if (type != kPatternDay && type != kPatternWeek) return "unknown daily pattern";
      break;
    case kFrequencyWeekly:
      if (type != kPatternWeek) return "unknown weekly pattern";
      break;
    case kFrequencyMonthly:
    case kFrequencyYearly:
      if (type == kPatternHjMonth || type == kPatternHjMonthNth || type == kPatternHjMonthEnd) {
        return "a pattern of the Hijri calendar";
      }
      if (type != kPatternMonth && type != kPatternMonthNth && type != kPatternMonthEnd)
        return "unknown monthly pattern";
      break;
    default:
      return "unknown frequency";
  }
  // Every weekday (a daily pattern of days of the week) has no interval in the rule.
  const bool hasInterval = !(pattern.RecurFrequency == kFrequencyDaily && type == kPatternWeek);
  if (hasInterval && (RuleInterval(pattern) < 1 || RuleInterval(pattern) > kMaxInterval))
    return "interval out of range";
  // Without a day the rule would have an empty BYDAY. Bits outside the seven days do not count as
  // one.
  if ((type == kPatternWeek || type == kPatternMonthNth) && (pattern.PatternTypeSpecific1 & kAllDays) == 0) {
    return "no day of the week";
  }
  if (type == kPatternMonth && (pattern.PatternTypeSpecific1 < 1 || pattern.PatternTypeSpecific1 > 31)) {
    return "day of the month out of range";
  }
  if (type == kPatternMonthNth &&
      (pattern.PatternTypeSpecific2 < 1 || pattern.PatternTypeSpecific2 > kLastWeekOfMonth)) {
    return "week of the month out of range";
  }
  // The count is read from the blob for all end types but matters only for this one, so its value
  // is ignored otherwise.
  if (pattern.EndType == kEndAfterCount && (pattern.OccurrenceCount < 1 || pattern.OccurrenceCount > kMaxCount)) {
    return "occurrence count out of range";
  }
  return nullptr;
}

// The day of a month pattern. A month without that day has the series on its last day, which the
// rule says by taking the last of the days from the 28th up to it.
void AppendMonthDay(uint32_t day, std::string& rule) {
  // Day 30 gives "28,29,30" with BYSETPOS=-1: the 30th in April, the 28th or 29th in February. Up
  // to day 28 a plain number is enough, as no month is shorter. The caller has limited `day` to 1
  // to 31.
  static constexpr uint32_t kShortestMonth = 28;
  rule += ";BYMONTHDAY=";
  if (day <= kShortestMonth) {
    rule += std::to_string(day);
    return;
  }
  for (uint32_t d = kShortestMonth; d <= day; ++d) {
    if (d != kShortestMonth) rule += ',';
    rule += std::to_string(d);
  }
  rule += ";BYSETPOS=-1";
}

// Builds the line in the order frequency, days, end, week start. Every second week on Monday and
// Wednesday, ten times, with Monday as first day, gives
// "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10;WKST=MO". The pattern must have passed
// RuleProblem, since neither switch handles unknown values.
std::string RuleText(const AppointmentRecurrencePatternStruct& appointment, const icu::TimeZone& zone, bool allDay) {
  const RecurrencePatternStruct& pattern = *appointment.pattern;
  std::string rule = "RRULE:FREQ=";
  switch (pattern.RecurFrequency) {
    case kFrequencyDaily:
      rule += "DAILY";
      if (pattern.PatternType == kPatternDay) rule += ";INTERVAL=" + std::to_string(RuleInterval(pattern));
      break;
    case kFrequencyWeekly:
      rule += "WEEKLY;INTERVAL=" + std::to_string(pattern.Period);
      break;
    case kFrequencyMonthly:
      rule += "MONTHLY;INTERVAL=" + std::to_string(pattern.Period);
      break;
    case kFrequencyYearly:
      rule += "YEARLY;INTERVAL=" + std::to_string(RuleInterval(pattern));
      // Without BYMONTH the day parts added below would apply to all months of the year.
      rule += ";BYMONTH=" + std::to_string(MonthOfFirstDateTime(pattern.FirstDateTime));
      break;
  }
  switch (pattern.PatternType) {
    case kPatternWeek:
      rule += ";BYDAY=";
      AppendByDay(pattern.PatternTypeSpecific1, rule);
      break;
    case kPatternMonth:
      AppendMonthDay(pattern.PatternTypeSpecific1, rule);
      break;
    case kPatternMonthNth:
      rule += ";BYDAY=";
      AppendByDay(pattern.PatternTypeSpecific1, rule);
      rule += ";BYSETPOS=";
      rule += pattern.PatternTypeSpecific2 == kLastWeekOfMonth ? "-1" : std::to_string(pattern.PatternTypeSpecific2);
      break;
    case kPatternMonthEnd:
      rule += ";BYMONTHDAY=-1";
      break;
  }
  // With any other end type neither COUNT nor UNTIL is written, and the series has no end.
  if (pattern.EndType == kEndAfterCount) {
    rule += ";COUNT=" + std::to_string(pattern.OccurrenceCount);
  } else if (pattern.EndType == kEndAfterDate) {
    // The last instance starts on EndDate at the series' start time; UNTIL takes DTSTART's type.
    if (allDay) {
      // Formatted in GMT so that no zone offset can move the date to a neighbouring day.
      const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::getGMT()->clone());
      char date[32];
      FormatICSDateTimeFromMinutes(&pattern.EndDate, date, sizeof date, utc.get(), true);
      rule += ";UNTIL=";
      rule += date;
    } else {
      // The sum is local wall-clock time: an EndDate at midnight plus an offset of 540 is 9:00,
      // written as 7:00 UTC in a zone two hours ahead.
      rule +=
          ";UNTIL=" + FormatUTCDateTime(WallClockMinutesToTime(pattern.EndDate + appointment.StartTimeOffset, zone));
    }
  }
  // An unknown first day leaves WKST out. It is no reason to refuse the rule, but it must not
  // index the table.
  if (pattern.FirstDOW < kDaysPerWeek) {
    rule += ";WKST=";
    rule += kDayNames[pattern.FirstDOW];
  }
  return rule;
}

}  // namespace

// Runs the same check that BuildRRule starts with, so the two agree on which patterns can be
// written. The text returned is a string literal that the caller must not free.
const char* RecurrenceRuleProblem(const AppointmentRecurrencePatternStruct& pattern) { return RuleProblem(pattern); }

// Returns null just for null data. Anything else, even an empty blob, gives a structure whose
// `complete` flag tells whether all of the pattern was read.
boost::shared_ptr<RecurrencePatternStruct> ParseRecurrencePattern(uint64_t length, const uint8_t* data,
                                                                  uint64_t* consumed) {
  if (data == nullptr) return {};
  auto pattern = boost::make_shared<RecurrencePatternStruct>();
  BlobReader reader(data, length, 0);
  pattern->ReaderVersion = reader.Read<uint16_t>();
  pattern->WriterVersion = reader.Read<uint16_t>();
  pattern->RecurFrequency = reader.Read<uint16_t>();
  pattern->PatternType = reader.Read<uint16_t>();
  pattern->CalendarType = reader.Read<uint16_t>();
  pattern->FirstDateTime = reader.Read<uint32_t>();
  pattern->Period = reader.Read<uint32_t>();
  pattern->SlidingFlag = reader.Read<uint32_t>();
  // The pattern type decides how many extra words follow, so it has to be read before them. A
  // wrong number would shift all later fields by four bytes per word.
  const int words = pattern_specific_words(pattern->PatternType);
  if (words >= 1) pattern->PatternTypeSpecific1 = reader.Read<uint32_t>();
  if (words >= 2) pattern->PatternTypeSpecific2 = reader.Read<uint32_t>();
  pattern->EndType = reader.Read<uint32_t>();
  pattern->OccurrenceCount = reader.Read<uint32_t>();
  pattern->FirstDOW = reader.Read<uint32_t>();

  // Becomes false when a count is refused. The length of its list is then unknown, so the fields
  // after it cannot be located and are not read.
  bool inRange = true;
  pattern->DeletedInstanceCount = reader.Read<uint32_t>();
  if (CountInRange(pattern->DeletedInstanceCount)) {
    pattern->DeletedInstanceDates = ReadDates(reader, pattern->DeletedInstanceCount);
  } else {
    inRange = pattern->DeletedInstanceCount == 0;
  }
  if (inRange) {
    pattern->ModifiedInstanceCount = reader.Read<uint32_t>();
    const uint32_t modified = pattern->ModifiedInstanceCount;
    // More modified than deleted instances are refused, even when the number itself is in range.
    if (CountInRange(modified) && modified <= pattern->DeletedInstanceCount) {
      pattern->ModifiedInstanceDates = ReadDates(reader, modified);
    } else {
      inRange = modified == 0;
    }
  }
  if (inRange) {
    pattern->StartDate = reader.Read<uint32_t>();
    pattern->EndDate = reader.Read<uint32_t>();
  }
  pattern->complete = inRange && !reader.Short();

  // A caller that passes `consumed` reads on from there itself and gets no tail in the pattern.
  // Otherwise the remaining bytes are kept here.
  if (consumed != nullptr) {
    *consumed = reader.Position();
  } else {
    pattern->TailLength = reader.Remaining();
    pattern->Tail = reader.Take(reader.Remaining());
  }
  return pattern;
}

boost::shared_ptr<AppointmentRecurrencePatternStruct> BinToAppointmentRecurrencePatternStruct(uint64_t length,
                                                                                              const uint8_t* data) {
  if (data == nullptr) return {};
  auto appointment = boost::make_shared<AppointmentRecurrencePatternStruct>();
  uint64_t consumed = 0;
  appointment->pattern = ParseRecurrencePattern(length, data, &consumed);
  BlobReader reader(data, length, consumed);
  // After an incomplete pattern the start of the appointment part is unknown, so it is skipped and
  // everything from the stopping point on becomes the tail.
  if (appointment->pattern->complete) ReadAppointmentPart(reader, *appointment);
  appointment->TailLength = reader.Remaining();
  appointment->Tail = reader.Take(reader.Remaining());
  return appointment;
}

// Writes the rule and its exceptions to `out`. With `writePeriods` 0, moved instances are returned
// for the caller to handle; otherwise they are written as RDATE periods. Null therefore does not
// mean failure alone: it is also the result when there are no exceptions or when periods were
// written. A refused pattern writes nothing to `out`.
boost::shared_ptr<RepeatInformationList> BuildRRule(const AppointmentRecurrencePatternStruct& pattern,
                                                    const icu::TimeZone* zone, std::ostream& out, uint32_t writePeriods,
                                                    bool allDay) {
  if (const char* problem = RuleProblem(pattern)) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: BuildRRule - Recurrence not written: %s\n", problem);
    return {};
  }
  // Declared outside the block because `zone` may point to it until the end of the function.
  std::unique_ptr<icu::TimeZone> utc;
  if (zone == nullptr) {
    utc.reset(icu::TimeZone::getGMT()->clone());
    zone = utc.get();
  }
  ContentLineWriter lines(out);
  lines.Line(RuleText(pattern, *zone, allDay));

  boost::shared_ptr<RepeatInformationList> moved;
  // The days of the instances that returned moved instances take the place of.
  std::vector<uint32_t> replacedDays;
  if (pattern.ExceptionCount != 0) {
    if (writePeriods == 0) {
      moved = boost::make_shared<RepeatInformationList>();
      // The index stored in the instance is its place in `exceptions`. It can differ from the
      // place in `moved`, because entries without a start are skipped.
      for (size_t index = 0; index < pattern.exceptions.size(); ++index) {
        const ExceptionInfo& info = pattern.exceptions[index];
        if (info.StartDateTime == 0) continue;
        RepeatInformation_ instance{WallClockMinutesToTime(info.StartDateTime, *zone),
                                    WallClockMinutesToTime(info.EndDateTime, *zone), 0, index};
        if (info.OriginalStartDate != 0) {
          instance.originalStart = WallClockMinutesToTime(info.OriginalStartDate, *zone);
          // Divided down to the day, so the time of day does not matter when it is compared with
          // the deleted dates below.
          replacedDays.push_back(info.OriginalStartDate / kMinutesPerDay);
        }
        moved->push_back(instance);
      }
    } else {
      std::string periods;
      for (const ExceptionInfo& info : pattern.exceptions) {
        if (info.StartDateTime == 0) continue;
        if (!periods.empty()) periods += ',';
        // Each period is "start/end" in UTC, and all of them share one RDATE line. These instances
        // do not enter `replacedDays`, so EXDATE still removes their original occurrences.
        periods += FormatUTCDateTime(WallClockMinutesToTime(info.StartDateTime, *zone)) + "/" +
                   FormatUTCDateTime(WallClockMinutesToTime(info.EndDateTime, *zone));
      }
      if (!periods.empty()) lines.Line("RDATE;VALUE=PERIOD:").Append(periods);
    }
  }

  for (const uint32_t date : pattern.pattern->DeletedInstanceDates) {
    // An original start of 144540 and a deleted date of 144000 are both day 100, so that day gets
    // no EXDATE when its moved instance is returned. A date of 0 counts as not set.
    if (date == 0 || std::find(replacedDays.begin(), replacedDays.end(), date / kMinutesPerDay) != replacedDays.end()) {
      continue;
    }
    lines.Line("EXDATE");
    // The start offset is added so that the value names the instance's start: 144000 plus 540 is
    // 9:00 on day 100.
    AppendDateTimeValue(lines, WallClockMinutesToTime(date + pattern.StartTimeOffset, *zone), *zone, allDay);
  }
  return moved;
}

// Appends the days in the order Sunday to Saturday, whatever the first day of the week: the
// Wednesday and Monday bits give "MO,WE". Other bits are ignored, and a mask without days appends
// nothing.
void AppendByDay(uint32_t mask, std::string& text) {
  bool first = true;
  for (uint32_t day = 0; day < kDaysPerWeek; ++day) {
    if ((mask & (kDaySunday << day)) == 0) continue;
    if (!first) text += ',';
    first = false;
    text += kDayNames[day];
  }
}

}  // namespace ZentrelMIMEEngineCommon
