// Test support: iCalendar text read back by libical, an independent implementation. The
// converters' VEVENT and VTIMEZONE blocks are wrapped in a VCALENDAR, parsed, checked for
// errors, and their occurrences expanded as libical expands them (RRULE, RDATE and EXDATE with the
// TZIDs resolved through the VTIMEZONE blocks of the text).
#pragma once

#include <libical/ical.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace converters_testing {

struct ICalComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ICalComponent = std::unique_ptr<icalcomponent, ICalComponentFree>;

inline std::string WrapInCalendar(const std::string& blocks) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n" + blocks + "END:VCALENDAR\r\n";
}

// The VCALENDAR of the blocks, parsed; empty when libical gives nothing.
inline ICalComponent ParseCalendar(const std::string& blocks) {
  icalerror_set_errno(ICAL_NO_ERROR);
  return ICalComponent(icalparser_parse_string(WrapInCalendar(blocks).c_str()));
}

// The errors libical recorded in the parsed text (X-LIC-ERROR properties and the like), one text each.
inline std::vector<std::string> CalendarErrors(icalcomponent* calendar) {
  std::vector<std::string> errors;
  if (calendar == nullptr) return {"no calendar"};
  for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_XLICERROR_PROPERTY)) {
      errors.emplace_back(icalproperty_get_xlicerror(p));
    }
  }
  if (icalcomponent_count_errors(calendar) != 0 && errors.empty()) errors.emplace_back("errors counted");
  return errors;
}

// A time as "yyyy-MM-dd HH:mm" on the wall clock of a zone.
inline std::string WallClock(time_t time, const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.clone(), status));
  calendar->setTime(static_cast<UDate>(time) * 1000.0, status);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", calendar->get(UCAL_YEAR, status),
                calendar->get(UCAL_MONTH, status) + 1, calendar->get(UCAL_DATE, status),
                calendar->get(UCAL_HOUR_OF_DAY, status), calendar->get(UCAL_MINUTE, status));
  return text;
}

struct Occurrence {
  time_t start;
  time_t end;
};

// The seconds since 1970 of an event's RECURRENCE-ID, its TZID resolved through the VTIMEZONE
// blocks of the calendar.
inline time_t RecurrenceIdTime(icalcomponent* calendar, icalcomponent* event) {
  icalproperty* property = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
  icaltimetype t = icalproperty_get_recurrenceid(property);
  icaltimezone* zone = icaltimezone_get_utc_timezone();
  if (icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
    if (icaltimezone* named = icalcomponent_get_timezone(calendar, icalparameter_get_tzid(tzid))) zone = named;
  }
  return icaltime_as_timet_with_zone(t, zone);
}

// Every occurrence of every VEVENT between two years, in the order libical gives them. An event
// with a RECURRENCE-ID takes the place of the occurrence of its series (the event of the same
// UID) that starts then, as RFC 5545 has it.
inline std::vector<Occurrence> ExpandOccurrences(icalcomponent* calendar, int fromYear = 1990, int toYear = 2040) {
  struct Walk {
    std::vector<Occurrence> found;
    std::set<std::pair<std::string, time_t>> replaced;
    std::string uid;
    bool isOverride = false;
  } walk;
  for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); event != nullptr;
       event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    if (icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) == nullptr) continue;
    const char* uid = icalcomponent_get_uid(event);
    walk.replaced.emplace(uid != nullptr ? uid : "", RecurrenceIdTime(calendar, event));
  }
  icaltimetype from = icaltime_null_time();
  from.year = fromYear;
  from.month = from.day = 1;
  from.zone = icaltimezone_get_utc_timezone();
  icaltimetype to = from;
  to.year = toYear;
  for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); event != nullptr;
       event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    const char* uid = icalcomponent_get_uid(event);
    walk.uid = uid != nullptr ? uid : "";
    walk.isOverride = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
    icalcomponent_foreach_recurrence(
        event, from, to,
        [](icalcomponent*, struct icaltime_span* span, void* data) {
          auto* w = static_cast<Walk*>(data);
          if (!w->isOverride && w->replaced.count({w->uid, span->start}) != 0) return;
          w->found.push_back({span->start, span->end});
        },
        &walk);
  }
  return walk.found;
}

}  // namespace converters_testing

namespace converters_testing {

// Seconds since 1970 of a wall-clock time in a zone.
inline time_t FromWallClock(int year, int month, int day, int hour, int minute, const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.clone(), status));
  calendar->clear();
  calendar->set(year, month - 1, day, hour, minute, 0);
  return static_cast<time_t>(calendar->getTime(status) / 1000.0);
}

}  // namespace converters_testing
