// Test support: recurrence blobs written from a plain description, field by field in the layout of
// RecurrencePattern_format.h, and the wall-clock minutes since 1601 that their dates are made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/converters/RecurrencePattern_format.h"

namespace converters_testing {

// Minutes since 1601-01-01 00:00 of a wall-clock date and time.
inline uint32_t Minutes(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0) {
  // Days from 1970-01-01 of a proleptic Gregorian date.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, since plain division would round toward zero: year -1
  // gives era -1, not 0.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Counts from 1 March, so a leap day comes last and shifts no other month. January and February
  // were therefore moved to the year before: 2024-02-29 becomes year 2023, month 11, day 365
  // counted from 0.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const int64_t days = int64_t{era} * 146097 + dayOfEra - 719468;
  // 134774 days lie between 1601-01-01 and 1970-01-01. For 2024-02-29, 19782 + 134774 = 154556
  // days, or 222560640 minutes at midnight. An earlier date than 1601 wraps in the unsigned
  // result.
  const int64_t daysFrom1601 = days + 134774;
  return static_cast<uint32_t>(daysFrom1601 * 1440 + hour * 60 + minute);
}

// One changed instance, its three times in the minutes that Minutes() gives. A text, reminder or
// busy status is written only when its bit in `flags` is set. The narrow and wide texts are
// independent, so a test sets both.
struct BlobException {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t originalStart = 0;
  uint16_t flags = 0;
  std::string subject;
  std::string location;
  std::u16string wideSubject;
  std::u16string wideLocation;
  uint32_t reminderDelta = 0;
  uint32_t busyStatus = 0;
};

struct RecurrenceBlob {
  uint16_t frequency = recurrence_format::kFrequencyDaily;
  uint16_t patternType = recurrence_format::kPatternDay;
  uint16_t calendarType = 0;
  uint32_t firstDateTime = 0;
  // Counted in minutes for the daily default, 1440 being one day; the weekly series of
  // MakePacificMeeting sets 1.
  uint32_t period = 1440;
  uint32_t specific1 = 0;
  uint32_t specific2 = 0;
  uint32_t endType = recurrence_format::kEndNever;
  uint32_t occurrenceCount = 10;
  uint32_t firstDOW = 0;
  // MakePacificMeeting lists its moved Thursdays here as well as the removed one: three dates for
  // two exceptions.
  std::vector<uint32_t> deleted;
  std::vector<uint32_t> modified;
  uint32_t startDate = 0;
  uint32_t endDate = 0;
  uint32_t writerVersion2 = 0x3009;
  uint32_t startTimeOffset = 0;
  uint32_t endTimeOffset = 0;
  std::vector<BlobException> exceptions;
  // Counts written instead of the list sizes, when set.
  int64_t deletedCountOverride = -1;
  int64_t modifiedCountOverride = -1;
  int64_t exceptionCountOverride = -1;

  // Writes the fields as they stand, without checking that they agree, so a test can also build an
  // inconsistent blob.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b;
    // Low byte first, dropping what exceeds `width`: 0x3004 in two bytes gives 04 30.
    auto put = [&b](uint64_t value, int width) {
      for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(0x3004, 2);
    put(0x3004, 2);
    put(frequency, 2);
    put(patternType, 2);
    put(calendarType, 2);
    put(firstDateTime, 4);
    put(period, 4);
    put(0, 4);
    const int words = recurrence_format::pattern_specific_words(patternType);
    if (words >= 1) put(specific1, 4);
    if (words >= 2) put(specific2, 4);
    put(endType, 4);
    put(occurrenceCount, 4);
    put(firstDOW, 4);
    // An override replaces the count alone, and 0 is a valid one; the whole list still follows.
    put(deletedCountOverride >= 0 ? static_cast<uint64_t>(deletedCountOverride) : deleted.size(), 4);
    for (uint32_t d : deleted) put(d, 4);
    put(modifiedCountOverride >= 0 ? static_cast<uint64_t>(modifiedCountOverride) : modified.size(), 4);
    for (uint32_t d : modified) put(d, 4);
    put(startDate, 4);
    put(endDate, 4);
    put(0x3006, 4);
    put(writerVersion2, 4);
    put(startTimeOffset, 4);
    put(endTimeOffset, 4);
    put(exceptionCountOverride >= 0 ? static_cast<uint64_t>(exceptionCountOverride) : exceptions.size(), 2);
    for (const BlobException& e : exceptions) {
      put(e.start, 4);
      put(e.end, 4);
      put(e.originalStart, 4);
      put(e.flags, 2);
      if (e.flags & recurrence_format::kOverrideSubject) {
        // Two lengths precede the text, the first one larger, though no NUL is written: a
        // six-letter subject gives 7, 6 and six bytes.
        put(e.subject.size() + 1, 2);
        put(e.subject.size(), 2);
        b.insert(b.end(), e.subject.begin(), e.subject.end());
      }
      // Optional fields carry no tag, so a reader finds them only by the flags and this order.
      if (e.flags & recurrence_format::kOverrideReminderDelta) put(e.reminderDelta, 4);
      if (e.flags & recurrence_format::kOverrideLocation) {
        put(e.location.size() + 1, 2);
        put(e.location.size(), 2);
        b.insert(b.end(), e.location.begin(), e.location.end());
      }
      if (e.flags & recurrence_format::kOverrideBusyStatus) put(e.busyStatus, 4);
    }
    put(0, 4);  // ReservedBlock1Size
    // A second pass in the same order, as these blocks have no index to tie them to their
    // exception.
    for (const BlobException& e : exceptions) {
      if (writerVersion2 >= recurrence_format::kWriterVersionWithChangeHighlight) {
        put(8, 4);  // ChangeHighlightSize: the value and 4 reserved bytes
        put(0, 4);
        put(0, 4);
      }
      put(0, 4);  // ReservedBlockEE1Size
      // An exception that changes neither text ends here, without repeated times or a second
      // reserved size.
      if (e.flags & (recurrence_format::kOverrideSubject | recurrence_format::kOverrideLocation)) {
        put(e.start, 4);
        put(e.end, 4);
        put(e.originalStart, 4);
        if (e.flags & recurrence_format::kOverrideSubject) {
          // Counts UTF-16 units, not bytes or characters: a surrogate pair counts as 2.
          put(e.wideSubject.size(), 2);
          for (char16_t u : e.wideSubject) put(u, 2);
        }
        if (e.flags & recurrence_format::kOverrideLocation) {
          put(e.wideLocation.size(), 2);
          for (char16_t u : e.wideLocation) put(u, 2);
        }
        put(0, 4);  // ReservedBlockEE2Size
      }
    }
    // Stands outside the loop, so a blob without exceptions ends in two zero sizes, eight bytes.
    put(0, 4);  // ReservedBlock2Size
    return b;
  }
};

}  // namespace converters_testing
