// Test support: the time-zone values of an appointment (TZDEFINITION and TZSTRUCT) written byte by
// byte from their published layout, and the rules of a few Windows zones as Windows keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/converters/AppointmentTimeZone.h"

namespace converters_testing {

using ZentrelMIMEEngineCommon::TimeZoneRule;
using ZentrelMIMEEngineCommon::TimeZoneRuleDate;

inline void Put16(std::vector<uint8_t>& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

inline void Put32(std::vector<uint8_t>& bytes, int32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
}

inline void PutSystemTime(std::vector<uint8_t>& bytes, const TimeZoneRuleDate& d) {
  for (const uint16_t field : {d.year, d.month, d.dayOfWeek, d.day, d.hour, d.minute, d.second, d.milliseconds}) {
    Put16(bytes, field);
  }
}

// The yearly change on the `week`-th (5: last) `dayOfWeek` (0 Sunday) of `month` at `hour`.
inline TimeZoneRuleDate Yearly(uint16_t month, uint16_t week, uint16_t dayOfWeek, uint16_t hour) {
  return TimeZoneRuleDate{0, month, dayOfWeek, week, hour, 0, 0, 0};
}

inline std::vector<uint8_t> TimeZoneDefinition(const std::wstring& key, const std::vector<TimeZoneRule>& rules) {
  std::vector<uint8_t> bytes{2, 1};
  Put16(bytes, static_cast<uint32_t>(6 + 2 * key.size()));  // Reserved, cchKeyName, KeyName, cRules
  Put16(bytes, 2);
  Put16(bytes, static_cast<uint32_t>(key.size()));
  for (const wchar_t c : key) Put16(bytes, static_cast<uint32_t>(c));
  Put16(bytes, static_cast<uint32_t>(rules.size()));
  for (size_t i = 0; i < rules.size(); ++i) {
    const TimeZoneRule& r = rules[i];
    bytes.push_back(2);
    bytes.push_back(1);
    Put16(bytes, 0x3E);
    Put16(bytes, i + 1 == rules.size() ? 0x0002 : 0);
    Put16(bytes, r.year);
    bytes.insert(bytes.end(), 14, 0);
    Put32(bytes, r.bias);
    Put32(bytes, r.standardBias);
    Put32(bytes, r.daylightBias);
    PutSystemTime(bytes, r.standardDate);
    PutSystemTime(bytes, r.daylightDate);
  }
  return bytes;
}

inline std::vector<uint8_t> TimeZoneStruct(const TimeZoneRule& r) {
  std::vector<uint8_t> bytes;
  Put32(bytes, r.bias);
  Put32(bytes, r.standardBias);
  Put32(bytes, r.daylightBias);
  Put16(bytes, 0);
  PutSystemTime(bytes, r.standardDate);
  Put16(bytes, 0);
  PutSystemTime(bytes, r.daylightDate);
  return bytes;
}

// "Pacific Standard Time" as Windows keeps it: the rules of 2006 and before, and of 2007 on.
inline std::vector<TimeZoneRule> PacificRules() {
  return {TimeZoneRule{2006, 480, 0, -60, Yearly(10, 5, 0, 2), Yearly(4, 1, 0, 2)},
          TimeZoneRule{2007, 480, 0, -60, Yearly(11, 1, 0, 2), Yearly(3, 2, 0, 2)}};
}
// "Eastern Standard Time" from 2007 on.
inline std::vector<TimeZoneRule> EasternRules() {
  return {TimeZoneRule{2007, 300, 0, -60, Yearly(11, 1, 0, 2), Yearly(3, 2, 0, 2)}};
}
// "W. Europe Standard Time".
inline std::vector<TimeZoneRule> WestEuropeRules() {
  return {TimeZoneRule{0, -60, 0, -60, Yearly(10, 5, 0, 3), Yearly(3, 5, 0, 2)}};
}

}  // namespace converters_testing
