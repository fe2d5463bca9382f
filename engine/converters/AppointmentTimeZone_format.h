// The time-zone values of an appointment, as the published calendar object format stores them.
// All integers are little-endian.
//
// TZDEFINITION (PidLidAppointmentTimeZoneDefinitionRecur, ...StartDisplay, ...EndDisplay):
//   MajorVersion u8 (2), MinorVersion u8 (1), cbHeader u16 (the bytes of the next four fields),
//   Reserved u16 (2), cchKeyName u16, KeyName (cchKeyName UTF-16LE units, no terminator),
//   cRules u16, then cRules TZRULE records.
// TZRULE, 66 bytes:
//   MajorVersion u8 (2), MinorVersion u8 (1), Reserved u16 (0x3E), TZRuleFlags u16, wYear u16 (the
//   first year the rule holds for), X (14 bytes), lBias i32, lStandardBias i32, lDaylightBias i32,
//   stStandardDate SYSTEMTIME, stDaylightDate SYSTEMTIME.
// TZSTRUCT (PidLidTimeZoneStruct), 48 bytes:
//   lBias i32, lStandardBias i32, lDaylightBias i32, wStandardYear u16, stStandardDate SYSTEMTIME,
//   wDaylightYear u16, stDaylightDate SYSTEMTIME.
// SYSTEMTIME, 16 bytes: wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds,
//   each u16. In a rule, wYear 0 makes it a yearly date: the wDay-th (5: the last) wDayOfWeek (0
//   Sunday) of wMonth, at the time given, on the wall clock before the change; wMonth 0 means the
//   zone keeps no daylight saving time.
// Biases are minutes: UTC = local time + lBias + lStandardBias in standard time, + lBias +
// lDaylightBias in daylight saving time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace timezone_format {

inline constexpr uint8_t kMajorVersion = 2;

// TZDEFINITION.
inline constexpr size_t kDefinitionMajorVersion = 0;
inline constexpr size_t kDefinitionHeaderSize = 2;  // cbHeader
inline constexpr size_t kDefinitionKeyLength = 6;   // cchKeyName, after cbHeader and Reserved
inline constexpr size_t kDefinitionKeyName = 8;
// KeyName is followed by cRules (u16), then the rules.
inline constexpr size_t kMaxRules = 1024;

// TZRULE.
inline constexpr size_t kRuleSize = 66;
inline constexpr size_t kRuleMajorVersion = 0;
inline constexpr size_t kRuleFlags = 4;
inline constexpr size_t kRuleYear = 6;
inline constexpr size_t kRuleBias = 22;  // then lStandardBias and lDaylightBias
inline constexpr size_t kRuleStandardDate = 34;
inline constexpr size_t kRuleDaylightDate = 50;
inline constexpr uint16_t kRuleFlagEffective = 0x0002;  // TZRULE_FLAG_EFFECTIVE_TZREG

// TZSTRUCT.
inline constexpr size_t kStructSize = 48;
inline constexpr size_t kStructBias = 0;  // then lStandardBias and lDaylightBias
inline constexpr size_t kStructStandardDate = 14;
inline constexpr size_t kStructDaylightDate = 32;

// SYSTEMTIME.
inline constexpr size_t kSystemTimeSize = 16;
inline constexpr size_t kSystemTimeYear = 0;
inline constexpr size_t kSystemTimeMonth = 2;
inline constexpr size_t kSystemTimeDayOfWeek = 4;
inline constexpr size_t kSystemTimeDay = 6;
inline constexpr size_t kSystemTimeHour = 8;
inline constexpr size_t kSystemTimeMinute = 10;
inline constexpr size_t kSystemTimeSecond = 12;
inline constexpr size_t kSystemTimeMilliseconds = 14;
inline constexpr uint16_t kLastWeekOfMonth = 5;

static_assert(kRuleDaylightDate + kSystemTimeSize == kRuleSize);
static_assert(kStructDaylightDate + kSystemTimeSize == kStructSize);

}  // namespace timezone_format
