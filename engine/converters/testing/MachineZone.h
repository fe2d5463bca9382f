// Test support: the time zone of the machine, as a process started with TZ set sees it (the C
// library's local time and ICU's default zone both), set for the life of the object and put back
// afterwards.
#pragma once

#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace converters_testing {

class ScopedMachineZone {
 public:
  explicit ScopedMachineZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) savedTZ_ = old;
    Set(tz);
  }
  ~ScopedMachineZone() {
    if (savedTZ_) {
      Set(savedTZ_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
    icu::TimeZone::adoptDefault(savedICU_.release());
  }
  ScopedMachineZone(const ScopedMachineZone&) = delete;
  ScopedMachineZone& operator=(const ScopedMachineZone&) = delete;

 private:
  static void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
  }

  std::optional<std::string> savedTZ_;
  std::unique_ptr<icu::TimeZone> savedICU_{icu::TimeZone::createDefault()};
};

}  // namespace converters_testing
