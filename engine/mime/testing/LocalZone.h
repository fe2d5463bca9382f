// Test support: ICU's default time zone (the "local zone" of date formatting) set for the life of
// the object, and put back afterwards.
#pragma once

#include <unicode/timezone.h>

#include <memory>

namespace ZentrelMIMEEngineCommon::testing {

class ScopedDefaultZone {
 public:
  explicit ScopedDefaultZone(const char* id) { icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(id)); }
  ~ScopedDefaultZone() { icu::TimeZone::adoptDefault(saved_.release()); }
  ScopedDefaultZone(const ScopedDefaultZone&) = delete;
  ScopedDefaultZone& operator=(const ScopedDefaultZone&) = delete;

 private:
  std::unique_ptr<icu::TimeZone> saved_{icu::TimeZone::createDefault()};
};

}  // namespace ZentrelMIMEEngineCommon::testing
