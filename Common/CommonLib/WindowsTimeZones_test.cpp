/*
 * Checks the built tables of Windows time zones by their sizes, by how often chosen keys repeat,
 * by sample records and by the form of every display name. The superseded key names are tested
 * against the catalogue, which must hold their replacements but not the old names themselves.
 */
#include "Common/CommonLib/WindowsTimeZones.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(WindowsTimeZones, SupersededKeysPointAtKeysOfTheCatalogue) {
  const auto& superseded = SupersededWindowsTimeZoneKeys();
  ASSERT_EQ(superseded.size(), 6u);
  EXPECT_EQ(superseded.at("Mexico Standard Time"), "Central Standard Time (Mexico)");
  EXPECT_EQ(superseded.at("Kamchatka Standard Time"), "Russia Time Zone 11");
  const auto& byKey = WindowsTimeZones().get<ByTimeZoneKey>();
  for (const auto& [oldKey, newKey] : superseded) {
    // An old name that also stood in the catalogue would be both current and superseded.
    EXPECT_EQ(byKey.count(oldKey), 0u) << oldKey;
    EXPECT_GT(byKey.count(newKey), 0u) << newKey;
  }
}

TEST(WindowsTimeZones, CatalogueKeepsEveryRecordUnderEachView) {
  const WindowsTimeZoneCatalogue& catalogue = WindowsTimeZones();
  EXPECT_EQ(catalogue.size(), 178u);
  // Counts above one show that records with equal keys are kept side by side, which a unique index
  // would have refused.
  EXPECT_EQ(catalogue.get<ByTimeZoneIndex>().count(4u), 2u);
  EXPECT_EQ(catalogue.get<ByTimeZoneIndex>().count(185u), 4u);
  EXPECT_EQ(catalogue.get<ByTimeZoneKey>().count("West Asia Standard Time"), 5u);
  EXPECT_EQ(catalogue.get<ByTimeZoneKey>().count("SA Western Standard Time"), 4u);
  EXPECT_EQ(catalogue.get<ByTimeZoneDisplayName>().count("(GMT) Coordinated Universal Time"), 2u);
}

TEST(WindowsTimeZones, NamedRecordsAreThere) {
  struct Case {
    uint32_t index;
    const char* key;
    const char* display;
  };
  const Case cases[] = {
      {0, "UTC", "(GMT) Coordinated Universal Time"},
      {0x80000050, "UTC", "(GMT) Coordinated Universal Time"},
      {1, "Samoa Standard Time", "(GMT+13:00) Samoa"},
      {1, "Samoa Standard Time", "(GMT-11:00) Midway Island, Samoa"},
      {4, "Pacific Standard Time", "(GMT-08:00) Pacific Time (US & Canada)"},
      {4, "Pacific Standard Time", "(GMT-08:00) Pacific Time (US & Canada); Tijuana"},
      {35, "Eastern Standard Time", "(GMT-05:00) Eastern Time (US & Canada)"},
      {85, "GMT Standard Time", "(GMT) Dublin, Edinburgh, Lisbon, London"},
      {85, "GMT Standard Time", "(GMT+00:00) Dublin, Edinburgh, Lisbon, London"},
      {235, "Tokyo Standard Time", "(GMT+09:00) Osaka, Sapporo, Tokyo"},
      {0x80000040, "Azerbaijan Standard Time", "(GMT-03:00) Buenos Aires"},
      {0x80000052, "Russia Time Zone 11", "(GMT+12:00) Petropavlovsk-Kamchatsky - Old"},
  };
  const auto& byDisplay = WindowsTimeZones().get<ByTimeZoneDisplayName>();
  for (const Case& c : cases) {
    bool found = false;
    // Several records can share a display name, so the whole range is searched for the one with
    // the right index and key.
    for (auto [it, end] = byDisplay.equal_range(c.display); it != end; ++it)
      found = found || (it->index == c.index && it->keyName == c.key);
    EXPECT_TRUE(found) << c.key << " / " << c.display;
  }
}

TEST(WindowsTimeZones, EveryDisplayNameHasTheOffsetPrefix) {
  // The offset is optional, for "(GMT) " alone. Otherwise it has a sign, hours 00 to 14 and
  // minutes 00, 30 or 45, then one space and a name.
  const std::regex prefix(R"(^\(GMT([+-](0\d|1[0-4]):(00|30|45))?\) \S.*$)");
  // Iterating the container itself follows its first index, so records come in order of time-zone
  // index.
  for (const WindowsTimeZoneRecord& record : WindowsTimeZones()) {
    // The view is copied into a std::string because regex_match has no overload for string_view.
    EXPECT_TRUE(std::regex_match(std::string(record.displayName), prefix)) << record.displayName;
    EXPECT_FALSE(record.keyName.empty());
  }
}

}  // namespace
