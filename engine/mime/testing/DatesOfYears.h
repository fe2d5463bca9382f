// Test support: Date header texts of years across what a PST time holds (from 1601), in four
// digits and in two, each with the year it means; every one is 2 April, 10:20:30 UTC.
#pragma once

namespace ZentrelMIMEEngineCommon::testing {

struct DateOfYear {
  const char* date;
  int year;
};

inline constexpr DateOfYear kDatesOfYears[] = {
    {"Mon, 2 Apr 1601 10:20:30 +0000", 1601}, {"Mon, 2 Apr 1900 10:20:30 +0000", 1900},
    {"Sun, 2 Apr 1950 10:20:30 +0000", 1950}, {"Tue, 2 Apr 1968 10:20:30 +0000", 1968},
    {"Wed, 2 Apr 1969 10:20:30 +0000", 1969}, {"Thu, 2 Apr 1970 10:20:30 +0000", 1970},
    {"Fri, 2 Apr 2038 10:20:30 +0000", 2038}, {"Fri, 2 Apr 2100 10:20:30 +0000", 2100},
    {"Fri, 2 Apr 49 10:20:30 +0000", 2049},   {"Sun, 2 Apr 50 10:20:30 +0000", 1950},
    {"Tue, 2 Apr 68 10:20:30 +0000", 1968},   {"Wed, 2 Apr 69 10:20:30 +0000", 1969},
};

}  // namespace ZentrelMIMEEngineCommon::testing
