// Microsoft Windows time-zone names: which old registry key names were superseded by which
// current ones, and a catalogue of the display names that belong to each key and to each Windows
// time-zone index. Each is built from constant tables when first asked for (a run that reads no
// time zone never builds them) and never changes after; their strings are views into those tables.
#pragma once

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <map>
#include <string_view>

struct WindowsTimeZoneRecord {
  // The Windows time-zone index; 0 for zones that have none, 0x80000040 and up for zones
  // numbered later.
  uint32_t index;
  // The registry key, such as "Pacific Standard Time".
  std::string_view keyName;
  // "(GMT-08:00) Pacific Time (US & Canada)"; "(GMT) " and the places for offset zero.
  std::string_view displayName;
};

struct ByTimeZoneIndex {};
struct ByTimeZoneKey {};
struct ByTimeZoneDisplayName {};

// Every record is kept: one key or one display name may stand in several records (older and
// newer wordings of one zone, or several zones under one index), so every view allows equal keys.
using WindowsTimeZoneCatalogue = boost::multi_index_container<
    WindowsTimeZoneRecord,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<ByTimeZoneIndex>,
            boost::multi_index::member<WindowsTimeZoneRecord, uint32_t, &WindowsTimeZoneRecord::index>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<ByTimeZoneKey>,
            boost::multi_index::member<WindowsTimeZoneRecord, std::string_view, &WindowsTimeZoneRecord::keyName>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<ByTimeZoneDisplayName>,
            boost::multi_index::member<WindowsTimeZoneRecord, std::string_view, &WindowsTimeZoneRecord::displayName>>>>;

// The 178 records of the catalogue.
const WindowsTimeZoneCatalogue& WindowsTimeZones();

// Old key name to the key name that replaced it (6 entries).
const std::map<std::string_view, std::string_view>& SupersededWindowsTimeZoneKeys();
