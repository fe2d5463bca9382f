// Test support: the recurring meeting real files hold, in the shapes Outlook stores it: a weekly
// Pacific series from an invitation, one instance deleted and two moved (one across the change
// to summer time), with its zone's definition and the global object id that carries the
// invitation's UID.
#pragma once

#include <unicode/timezone.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/converters/RecurrencePattern_format.h"
#include "engine/converters/testing/ICalendarCheck.h"
#include "engine/converters/testing/RecurrenceBlob.h"
#include "engine/converters/testing/TimeZoneBlob.h"

namespace converters_testing {

inline constexpr char kInvitationUID[] = "2mophsspietqicrgnkhh40nqja@google.com";

// A global object id whose data carries `uid` ("vCal-Uid", version 1, the UID and its NUL).
inline std::vector<uint8_t> GlobalObjectIdOfInvitation(const std::string& uid) {
  std::vector<uint8_t> id = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                             0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
  id.resize(36, 0);
  const std::string data = std::string("vCal-Uid\x01\0\0\0", 12) + uid + '\0';
  for (int i = 0; i < 4; ++i) id.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
  id.insert(id.end(), data.begin(), data.end());
  return id;
}

struct PacificMeeting {
  RecurrenceBlob blob;
  int64_t start = 0;  // the first occurrence, 2024-02-29 09:00 Pacific time
  std::vector<uint8_t> zoneDefinition = TimeZoneDefinition(L"Pacific Standard Time", PacificRules());
  std::vector<uint8_t> globalObjectId = GlobalObjectIdOfInvitation(kInvitationUID);
  // Its occurrences on the Pacific wall clock, each an hour long.
  std::vector<std::string> occurrences = {"2024-02-29 09:00", "2024-03-14 15:00", "2024-03-22 08:30",
                                          "2024-03-28 09:00", "2024-04-04 09:00"};
};

// Thursdays, six times, 09:00 to 10:00: 7 March deleted, 14 March moved to 15:00 and 21 March to
// Friday 22 March 08:30.
inline PacificMeeting MakePacificMeeting() {
  using namespace recurrence_format;
  PacificMeeting meeting;
  RecurrenceBlob& blob = meeting.blob;
  blob.frequency = kFrequencyWeekly;
  blob.patternType = kPatternWeek;
  blob.period = 1;
  blob.specific1 = 0x10;
  blob.endType = kEndAfterCount;
  blob.occurrenceCount = 6;
  blob.startTimeOffset = 9 * 60;
  blob.endTimeOffset = 10 * 60;
  blob.startDate = Minutes(2024, 2, 29);
  blob.deleted = {Minutes(2024, 3, 7), Minutes(2024, 3, 14), Minutes(2024, 3, 21)};
  blob.modified = {Minutes(2024, 3, 14), Minutes(2024, 3, 21)};
  BlobException first;
  first.start = Minutes(2024, 3, 14, 15);
  first.end = Minutes(2024, 3, 14, 16);
  first.originalStart = Minutes(2024, 3, 14, 9);
  BlobException second;
  second.start = Minutes(2024, 3, 22, 8, 30);
  second.end = Minutes(2024, 3, 22, 9, 30);
  second.originalStart = Minutes(2024, 3, 21, 9);
  blob.exceptions = {first, second};
  const std::unique_ptr<icu::TimeZone> pacific(icu::TimeZone::createTimeZone("America/Los_Angeles"));
  meeting.start = FromWallClock(2024, 2, 29, 9, 0, *pacific);
  return meeting;
}

}  // namespace converters_testing
