/*
 * Checks the date functions against fixed texts and against ICU's own formatter. The fixture
 * installs a foreign default locale and a Tokyo default zone before each test, so an English name
 * in a result shows that the default locale was not used, and a null zone has a known meaning,
 * nine hours east of UTC. Two fixed instants serve the tests of single forms, while one sweep
 * compares the directly written forms with FormatDate, which goes through a formatter. The last
 * test shares the pattern formatters between four threads.
 */
#include "Common/CommonLib/DateUtilities.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Common/CommonLib/StringConversion.h"

namespace {

using icu::TimeZone;

// 2022-09-12 13:04:05 UTC, a Monday.
constexpr time_t kMonday = 1662987845;
// 2022-09-02 13:04:05 UTC, a Friday.
constexpr time_t kFriday = kMonday - 10 * 86400;

// The caller owns what createTimeZone returns. ICU answers an unknown id with a zone at GMT
// instead of null, so a misspelt id would show up as wrong hours, not as a crash.
std::unique_ptr<TimeZone> Zone(const char* id) { return std::unique_ptr<TimeZone>(TimeZone::createTimeZone(id)); }

// Runs each test under a German default locale and a given default zone, restoring both after.
class Dates : public testing::Test {
 protected:
  void SetUp() override { UseDefaults("de_DE", "Asia/Tokyo"); }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    // adoptDefault takes ownership of the zone, hence release() and not get().
    TimeZone::adoptDefault(savedZone_.release());
  }
  // Tests may call this again midway; TearDown still restores the saved defaults. A failed
  // assertion leaves only this helper, with the default zone not yet changed.
  void UseDefaults(const char* locale, const char* zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    ASSERT_TRUE(U_SUCCESS(status));
    TimeZone::adoptDefault(TimeZone::createTimeZone(zone));
  }

 private:
  // Both members are initialised when the fixture is constructed, before SetUp changes the
  // defaults, so they hold the values to go back to.
  icu::Locale savedLocale_ = icu::Locale::getDefault();
  std::unique_ptr<TimeZone> savedZone_{TimeZone::createDefault()};
};

TEST_F(Dates, RFC822InZonesAndTheDefaultZone) {
  const time_t epoch = 0;
  EXPECT_EQ(FormatRFC822Date(&epoch, TimeZone::getGMT()), "Thu, 01 Jan 1970 00:00:00 +0000");
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "Mon, 12 Sep 2022 13:04:05 +0000"},
      {"Europe/Berlin", "Mon, 12 Sep 2022 15:04:05 +0200"},
      {"America/New_York", "Mon, 12 Sep 2022 09:04:05 -0400"},
      {"Asia/Kolkata", "Mon, 12 Sep 2022 18:34:05 +0530"},
  };
  // The temporary zone lives until the end of the full expression, so the pointer stays valid
  // during the call.
  for (const auto& [id, text] : cases) EXPECT_EQ(FormatRFC822Date(&kMonday, Zone(id).get()), text) << id;
  EXPECT_EQ(FormatRFC822Date(&kMonday, nullptr), "Mon, 12 Sep 2022 22:04:05 +0900") << "the process default";
  // A second default within one test shows that the zone is looked up at each call and not
  // remembered: 13:04:05 UTC is now read seven hours back, as 06:04:05.
  UseDefaults("fr_FR", "America/Los_Angeles");
  EXPECT_EQ(FormatRFC822Date(&kMonday, nullptr), "Mon, 12 Sep 2022 06:04:05 -0700");
}

// The RFC 822 and display forms are written without the formatter where they can be: each must
// give what the formatter of its pattern gives, over the years, across changes of offset, at every
// hour of a twelve-hour clock, in zones of odd offsets and in one whose offset was once not whole
// minutes (Monrovia until 1972).
TEST_F(Dates, FormsAsTheFormatterOfTheirPatternWritesThem) {
  const char* zones[] = {"UTC",
                         "Europe/Berlin",
                         "America/New_York",
                         "Asia/Kolkata",
                         "Pacific/Chatham",
                         "America/St_Johns",
                         "Australia/Lord_Howe",
                         "Pacific/Kiritimati",
                         "Africa/Monrovia",
                         "Pacific/Pago_Pago"};
  // The fixed times include both sides of the direct writer's range: 253402300799 is the last
  // second it accepts, while 253402300800 and the negative times fall to the formatter. The zone
  // shifts the limits too: time 0 in Pago Pago is still in 1969 there, so the formatter writes it.
  std::vector<time_t> times = {0,
                               59,
                               86399,
                               951782400 /* 2000-02-29 */,
                               4107542399 /* 2100-02-28 23:59:59 */,
                               253402300799 /* the end of 9999 */,
                               253402300800,
                               -1,
                               -86400 * 365};
  // Every 29 days, 7 hours and 13 seconds from 1970 to 2110: every weekday, month, hour and leap year.
  for (time_t t = 0; t < 4418000000; t += 29 * 86400 + 7 * 3600 + 13) times.push_back(t);
  // Around the changes of offset of 2022 in Berlin and New York, and the leap days.
  for (const time_t change : {1648342800, 1667091600, 1647154800, 1667714400, 1709164800, 1330473600}) {
    // Two hours either way in quarter-hour steps gives 17 times per change, enough to see the
    // offset before and after it.
    for (time_t t = change - 7200; t <= change + 7200; t += 900) times.push_back(t);
  }
  // Each minute of the hours around midnight and noon UTC.
  const time_t midnight = kMonday - kMonday % 86400;
  for (time_t t = midnight - 3600; t <= midnight + 3600; t += 60) times.push_back(t);
  // From 11:00 to 13:00 UTC, where the hour passes from 11 AM through 12 PM to 01 PM. The direct
  // writer has to turn a remainder of 0 into 12 here, as it does after midnight.
  for (time_t t = midnight + 39600; t <= midnight + 46800; t += 60) times.push_back(t);
  struct Form {
    const char* pattern;
    std::function<std::string(time_t, const TimeZone*)> write;
  };
  // Adapts the display function to the common signature: it takes the time by pointer and returns
  // wide text, while the comparison needs UTF-8.
  const auto display = [](bool withZone) {
    return [withZone](time_t t, const TimeZone* zone) {
      return ZentrelStringUtilities::WStringToUTF8(FormatDisplayDate(&t, zone, withZone));
    };
  };
  // Each pattern has to be the same as the fixed pattern of the form beside it, or the comparison
  // would set two different forms against each other.
  const Form forms[] = {
      {"EEE',' dd MMM yyyy HH':'mm':'ss ZZZ",
       [](time_t t, const TimeZone* zone) { return FormatRFC822Date(&t, zone); }},
      {"EEE',' dd MMM yyyy hh':'mm a", display(false)},
      {"EEE',' dd MMM yyyy hh':'mm a ZZZ", display(true)},
  };
  for (const Form& form : forms) {
    for (const char* id : zones) {
      const std::unique_ptr<TimeZone> zone = Zone(id);
      for (const time_t t : times) {
        // ASSERT ends the test at the first difference, so one fault does not print a failure for
        // each of the thousands of combinations.
        ASSERT_EQ(form.write(t, zone.get()), FormatDate(t, form.pattern, zone.get()))
            << form.pattern << " " << id << " " << t;
      }
    }
    // With a null zone both sides use Tokyo. The last second of 9999 in UTC is already in the year
    // 10000 there, so this also covers the fall back to the formatter through the default zone.
    for (const time_t t : {time_t{0}, kMonday, time_t{253402300799}}) {
      EXPECT_EQ(form.write(t, nullptr), FormatDate(t, form.pattern, nullptr)) << form.pattern;
    }
  }
}

TEST_F(Dates, DisplayDates) {
  // 13:04 UTC is 22:04 in Tokyo, shown as 10:04 PM.
  EXPECT_EQ(FormatDisplayDate(&kMonday, nullptr, false), L"Mon, 12 Sep 2022 10:04 PM");
  EXPECT_EQ(FormatDisplayDate(&kMonday, nullptr, true), L"Mon, 12 Sep 2022 10:04 PM +0900");
  EXPECT_EQ(FormatDisplayDate(&kMonday, Zone("America/New_York").get(), true), L"Mon, 12 Sep 2022 09:04 AM -0400");
  EXPECT_EQ(FormatDisplayDate(&kFriday, Zone("UTC").get(), false), L"Fri, 02 Sep 2022 01:04 PM");
}

TEST_F(Dates, MboxDates) {
  char buffer[32];
  FormatMboxDate(&kFriday, buffer, sizeof buffer, Zone("UTC").get());
  EXPECT_STREQ(buffer, "Fri Sep 02 13:04:05 2022");
  FormatMboxDate(&kFriday, buffer, sizeof buffer, nullptr);
  EXPECT_STREQ(buffer, "Fri Sep 02 22:04:05 2022");

  char small[8];
  std::memset(small, '#', sizeof small);
  FormatMboxDate(&kFriday, small, 5, Zone("UTC").get());
  // The five bytes allowed are all taken by text, and the sixth still holds its filler.
  EXPECT_EQ(std::string(small, 6), "Fri S#") << "no room for the NUL: none is written";
  // A capacity of 0 returns before anything is written, so the F of the previous call remains.
  FormatMboxDate(&kFriday, small, 0, Zone("UTC").get());
  EXPECT_EQ(small[0], 'F');
}

TEST_F(Dates, ICalendarForms) {
  struct Case {
    const char* zone;
    bool dateOnly;
    const char* text;
  };
  // The date-only choice comes before the check for UTC, so UTC gives no Z there. Kiritimati is 14
  // hours ahead, which takes 13:04 on the 12th to 03:04 on the 13th.
  const Case cases[] = {
      {"UTC", false, "20220912T130405Z"},
      {"Etc/GMT", false, "20220912T130405Z"},
      {"Europe/London", false, "20220912T140405"},  // raw offset 0, but with summer time
      {"America/New_York", false, "20220912T090405"},
      {nullptr, false, "20220912T220405"},
      {"UTC", true, "20220912"},
      {"Pacific/Kiritimati", true, "20220913"},
      {nullptr, true, "20220912"},
  };
  for (const Case& c : cases) {
    const auto zone = c.zone ? Zone(c.zone) : nullptr;
    char buffer[32];
    FormatICSDateTime(&kMonday, buffer, sizeof buffer, zone.get(), c.dateOnly);
    EXPECT_STREQ(buffer, c.text) << (c.zone ? c.zone : "default");
  }
  // Six bytes hold five characters and the NUL, which this form always writes when there is any
  // room.
  char small[6];
  FormatICSDateTime(&kMonday, small, sizeof small, nullptr, true);
  EXPECT_STREQ(small, "20220");
}

TEST_F(Dates, MinutesSince1601) {
  EXPECT_EQ(MinutesSince1601ToTime(0), -11644473600);
  EXPECT_EQ(MinutesSince1601ToTime(194074560), 0);
  // The product needs more than 32 bits, so this fails if the minutes are multiplied before they
  // are widened.
  EXPECT_EQ(MinutesSince1601ToTime(UINT32_MAX), int64_t{UINT32_MAX} * 60 - 11644473600);
  // Taking off the 5 seconds makes the division exact; whole minutes cannot carry seconds, so the
  // text ends in 00.
  const uint32_t minutes = static_cast<uint32_t>((kMonday - 5 + 11644473600) / 60);
  char buffer[32];
  FormatICSDateTimeFromMinutes(&minutes, buffer, sizeof buffer, Zone("UTC").get(), false);
  EXPECT_STREQ(buffer, "20220912T130400Z");
}

TEST_F(Dates, ParseUsesEnglishNamesWhateverTheLocale) {
  constexpr time_t kMidnightUTC = 1662940800;  // 2022-09-12 00:00:00 UTC
  // Midnight in Tokyo comes nine hours before midnight UTC.
  EXPECT_EQ(ParseDate("Sep 12 2022", "MMM dd yyyy", nullptr), kMidnightUTC - 9 * 3600);
  EXPECT_EQ(ParseDate("Sep 12 2022", "MMM dd yyyy", Zone("UTC").get()), kMidnightUTC);
  EXPECT_EQ(ParseDate("Sep 12 2022 and more", "MMM dd yyyy", Zone("UTC").get()), kMidnightUTC);
  // The pattern stays the same, so the parser keeps its formatter from the calls above; the new
  // default zone must still apply, and midnight in New York is four hours after midnight UTC.
  UseDefaults("ja_JP", "America/New_York");
  EXPECT_EQ(ParseDate("Sep 12 2022", "MMM dd yyyy", nullptr), kMidnightUTC + 4 * 3600);
}

TEST_F(Dates, ParseFailureIsNotTheEpoch) {
  // The epoch is a valid result equal to 0, so failure has to be told by the empty optional and
  // not by the value.
  EXPECT_EQ(ParseDate("Jan 01 1970", "MMM dd yyyy", Zone("UTC").get()), time_t{0});
  const std::pair<const char*, const char*> failures[] = {
      {"", "MMM dd yyyy"},
      {"not a date", "MMM dd yyyy"},
      {"Okt 12 2022", "MMM dd yyyy"},  // German month name
      {"Sep", "dd MMM"},
  };
  for (const auto& [text, pattern] : failures) EXPECT_FALSE(ParseDate(text, pattern, nullptr)) << text;
}

TEST_F(Dates, FormatWithTheCallersPattern) {
  const auto utc = Zone("UTC");
  EXPECT_EQ(FormatDate(kMonday, "yyyy-MM-dd", utc.get()), "2022-09-12");
  EXPECT_EQ(FormatDate(kMonday, "EEEE d MMMM", utc.get()), "Monday 12 September");
  // Repeats the first pattern after another one, so the kept formatter has to be rebuilt for it.
  EXPECT_EQ(FormatDate(kMonday, "yyyy-MM-dd", utc.get()), "2022-09-12");
  EXPECT_EQ(FormatDate(kMonday, "HH:mm", nullptr), "22:04");
  EXPECT_EQ(FormatDate(kMonday, "'caf\xC3\xA9' yyyy", utc.get()), "caf\xC3\xA9 2022") << "UTF-8 both ways";
  const std::string longText(150, 'x');
  EXPECT_EQ(FormatDate(kMonday, "'" + longText + "' yyyy", utc.get()), longText + " 2022");
}

TEST_F(Dates, PatternsFromSeveralThreads) {
  const auto utc = Zone("UTC");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Neighbouring threads start on opposite patterns, so the one formatter kept by each
        // function is replaced often while others wait for it.
        const bool a = (i + t) % 2 == 0;
        // Each thread counts in its own element, so the counters need no lock.
        if (FormatDate(kMonday, a ? "yyyy" : "MMM", utc.get()) != (a ? "2022" : "Sep")) ++wrong[t];
        // 2022-01-01 and 1970-09-01, UTC.
        if (ParseDate(a ? "2022" : "Sep", a ? "yyyy" : "MMM", utc.get()) != (a ? 1640995200 : 20995200)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
