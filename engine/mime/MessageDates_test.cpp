/*
 * Checks the dates read from message headers at two levels: single date texts go straight to the
 * parsers, and whole header blocks go through ReceivedTime or SentTime, which build a message and
 * ask it for its date. Results are compared as seconds since 1970, so the same instant written in
 * different zones has to give the same number. Most tests walk a table of cases and print the text
 * or name of a case that fails. The sent and received tables share three close times, so the
 * number that comes back tells which header it was taken from.
 */
#include "engine/mime/MessageDates.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/mime/testing/DatesOfYears.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ParseMessage;

// 2022-09-12 13:04:05 UTC and neighbours.
constexpr int64_t kT1 = 1662987845;
// 13:05:00 UTC, 55 seconds after kT1.
constexpr int64_t kT2 = 1662987900;
// 13:06:40 UTC, 100 seconds after kT2.
constexpr int64_t kT3 = 1662988000;

// The headers must end in a newline: the one added here then makes the blank line that ends the
// header block. An empty date comes back as 0, which no case uses as a real time.
int64_t ReceivedTime(const std::string& headers) {
  GObjectHandle<GMimeMessage> message = ParseMessage(headers + "\nbody\n");
  const GDateTimeHandle date = GetMessageReceivedDate(message.get());
  return date ? g_date_time_to_unix(date.get()) : 0;
}

// Takes headers in the same form as ReceivedTime. No stored date is set on the message, so when no
// header gives a date the result is the final fallback of GetMessageDate, 0.
int64_t SentTime(const std::string& headers) {
  GObjectHandle<GMimeMessage> message = ParseMessage(headers + "\nbody\n");
  return GetMessageDate(message.get());
}

TEST(MessageDates, ParsesHeaderDates) {
  EXPECT_EQ(g_date_time_to_unix(ParseHeaderDate("Mon, 12 Sep 2022 15:04:05 +0200").get()), kT1);
  EXPECT_EQ(g_date_time_to_unix(ParseHeaderDate("12 Sep 2022 13:04:05 GMT").get()), kT1);
  EXPECT_FALSE(ParseHeaderDate("not a date"));
  EXPECT_FALSE(ParseHeaderDate(""));
  EXPECT_EQ(g_date_time_to_unix(ParseReceivedDate("from a by b; Mon, 12 Sep 2022 13:04:05 +0000").get()), kT1);
  EXPECT_EQ(g_date_time_to_unix(ParseReceivedDate("Mon, 12 Sep 2022 13:04:05 +0000").get()), kT1);
  // The text after the last ";" is empty here, and the date before it is not gone back to.
  EXPECT_FALSE(ParseReceivedDate("from a by b; Mon, 12 Sep 2022 13:04:05 +0000;"));
}

// The obsolete zone names in any letter case: GMime alone reads "cst" and "Pdt" as UTC.
TEST(MessageDates, ZoneNamesInAnyLetterCase) {
  // Each local time is 13:04:05 UTC less its zone's offset: 07:04:05 in CST (-6), 06:04:05 in PDT
  // (-7), 09:04:05 in EDT (-4). In the "-0500 (cst)" case the number decides and the name in
  // brackets is only a comment: read as CST, 08:04:05 would be an hour later than kT1.
  const struct {
    const char* text;
    int64_t time;
  } cases[] = {
      {"Mon, 12 Sep 2022 07:04:05 CST", kT1}, {"Mon, 12 Sep 2022 07:04:05 cst", kT1},
      {"Mon, 12 Sep 2022 07:04:05 Cst", kT1}, {"Mon, 12 Sep 2022 06:04:05 pdt", kT1},
      {"Mon, 12 Sep 2022 09:04:05 edt", kT1}, {"Mon, 12 Sep 2022 13:04:05 gmt", kT1},
      {"mon, 12 sep 2022 08:04:05 est", kT1}, {"Mon, 12 Sep 2022 08:04:05 -0500 (cst)", kT1},
      {"Mon, 12 Sep 2022 07:04:05cst", kT1},
  };
  for (const auto& c : cases) {
    const GDateTimeHandle date = ParseHeaderDate(c.text);
    // Stops the test at a text that does not parse, so that no empty handle reaches the conversion
    // below.
    ASSERT_TRUE(date) << c.text;
    EXPECT_EQ(g_date_time_to_unix(date.get()), c.time) << c.text;
  }
}

// Years of two or three digits as the mail standard reads them: three digits and 50 to 99 are
// 1900 plus the number, 00 to 49 are 2000 plus it.
TEST(MessageDates, YearsOfTwoOrThreeDigits) {
  // The pairs 49 and 50 (2049 and 1950) and 099 and 00 (1999 and 2000) stand on either side of a
  // change of century. Times before 1970 are negative.
  const struct {
    const char* text;
    int64_t time;
  } cases[] = {
      {"Mon, 2 Apr 101 04:20:10 CST", 986206810},   {"2 Apr 101 10:20:10 +0000", 986206810},
      {"Wed, 2 Apr 69 04:20:10 +0000", -23657990},  {"Fri, 2 Apr 49 04:20:10 +0000", 2500950010},
      {"Fri, 31 Dec 099 23:00:00 GMT", 946681200},  {"Sat, 1 Jan 00 00:00:00 GMT", 946684800},
      {"Thu, 2 Apr 70 04:20:10 +0000", 7878010},    {"Mon, 2 Apr 2001 04:20:10 CST", 986206810},
      {"Sun, 2 Apr 50 04:20:10 +0000", -623273990},
  };
  for (const auto& c : cases) {
    const GDateTimeHandle date = ParseHeaderDate(c.text);
    ASSERT_TRUE(date) << c.text;
    EXPECT_EQ(g_date_time_to_unix(date.get()), c.time) << c.text;
  }
  // A year of three digits that failed to parse would not show as 0 here: the Received header
  // would step in with 986256000, the start of the next day.
  EXPECT_EQ(SentTime("Date: Mon, 2 Apr 101 04:20:10 CST\nReceived: from a by b; Tue, 3 Apr 2001 00:00:00 +0000\n"),
            986206810)
      << "the Date header, not the Received time";
}

// Seconds since 1970 of a time of day in UTC, as GLib's calendar counts them.
int64_t UTCTime(int year, int month, int day, int hour, int minute, int second) {
  // g_date_time_new_utc returns a new reference, which the handle takes over and releases.
  GDateTimeHandle date = AdoptDateTime(g_date_time_new_utc(year, month, day, hour, minute, second));
  return g_date_time_to_unix(date.get());
}

// Every year a header gives is kept, from 1601 (the first a PST time holds) on, in four digits
// or in two (50 to 99 are 1950 to 1999, 00 to 49 are 2000 to 2049).
TEST(MessageDates, EveryYearFrom1601) {
  for (const auto& c : testing::kDatesOfYears) {
    const GDateTimeHandle date = ParseHeaderDate(c.date);
    ASSERT_TRUE(date) << c.date;
    EXPECT_EQ(g_date_time_to_unix(date.get()), UTCTime(c.year, 4, 2, 10, 20, 30)) << c.date;
  }
  // A leap day, and a zone, a cycle of the calendar back.
  EXPECT_EQ(g_date_time_to_unix(ParseHeaderDate("29 Feb 1904 23:30:00 -0130").get()), UTCTime(1904, 3, 1, 1, 0, 0));
  // A sent date before 1970 is a negative number, and still counts as found: it must not fall
  // through to the Received header.
  EXPECT_EQ(SentTime("Date: 2 Apr 68 10:20:30 +0000\nReceived: from a by b; Tue, 3 Apr 2001 00:00:00 +0000\n"),
            UTCTime(1968, 4, 2, 10, 20, 30))
      << "the Date header, not the Received time";
  EXPECT_FALSE(ParseHeaderDate("2 Apr 1600 10:20:30 +0000")) << "before any time a PST holds";
}

TEST(MessageDates, SentDate) {
  struct Case {
    const char* name;
    std::string headers;
    int64_t time;
  };
  // In "from a (b; c)" the first ";" belongs to a comment, so cutting there would leave text that
  // is no date. Where the first Received is garbage the result is 0 although the second would
  // parse; the same pattern in the ReceivedDate test moves on to the next header.
  const Case cases[] = {
      {"Date", "Date: Mon, 12 Sep 2022 15:04:05 +0200\nReceived: by x; Mon, 12 Sep 2022 13:05:00 +0000\n", kT1},
      {"Received after its last semicolon",
       "Received: from a (b; c)\n\tby d; Mon, 12 Sep 2022 13:05:00 +0000\nFrom: a@example.com\n", kT2},
      {"Received whose text before the semicolon looks like a date",
       "Received: from a.example (192.0.2.3) by b with SMTP id 12 Oct 1999; Mon, 12 Sep 2022 13:05:00 +0000\n", kT2},
      {"Received without a semicolon", "Received: Mon, 12 Sep 2022 13:05:00 +0000\n", kT2},
      {"unparsable Date falls back to Received", "Date: yesterday\nReceived: by x; Mon, 12 Sep 2022 13:05:00 +0000\n",
       kT2},
      {"only the first Received is tried", "Received: by x; garbage\nReceived: by y; Mon, 12 Sep 2022 13:05:00 +0000\n",
       0},
      {"Received ending in a semicolon", "Received: by x; Mon, 12 Sep 2022 13:05:00 +0000;\n", 0},
      {"no date at all", "From: a@example.com\nSubject: s\n", 0},
      {"the first of two Dates", "Date: Mon, 12 Sep 2022 13:04:05 +0000\nDate: Mon, 12 Sep 2022 13:05:00 +0000\n", kT1},
  };
  for (const Case& c : cases) EXPECT_EQ(SentTime(c.headers), c.time) << c.name;
}

TEST(MessageDates, ReceivedDate) {
  struct Case {
    const char* name;
    std::string headers;
    int64_t time;
  };
  // Order among the headers matters here: a Date above an unparsable Received gives 0, the same
  // Date below it gives kT1. The first header that parses wins even when a later one holds an
  // earlier time, so kT3 is expected over kT2.
  const Case cases[] = {
      {"Received before Date",
       "Received: by x; Mon, 12 Sep 2022 13:05:00 +0000\nDate: Mon, 12 Sep 2022 13:04:05 +0000\n", kT2},
      {"Date then an unparsable Received", "Date: Mon, 12 Sep 2022 13:04:05 +0000\nReceived: by x; garbage\n", 0},
      {"unparsable Received then Date", "Received: by x; garbage\nDate: Mon, 12 Sep 2022 13:04:05 +0000\n", kT1},
      {"the first parsable one wins",
       "Received: by x; garbage\nReceived: by y; Mon, 12 Sep 2022 13:06:40 +0000\n"
       "Received: by z; Mon, 12 Sep 2022 13:05:00 +0000\n",
       kT3},
      {"Delivery-Date alone", "Delivery-Date: Mon, 12 Sep 2022 13:05:00 +0000\n", kT2},
      {"delivery-date in lower case", "delivery-date: Mon, 12 Sep 2022 13:05:00 +0000\n", kT2},
      {"Received without a semicolon", "Received: Mon, 12 Sep 2022 13:05:00 +0000\n", kT2},
      {"Received ending in a semicolon", "Received: by x; Mon, 12 Sep 2022 13:05:00 +0000;\n", 0},
      {"Date only", "Date: Mon, 12 Sep 2022 15:04:05 +0200\n", kT1},
      {"no dates", "Subject: s\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReceivedTime(c.headers), c.time) << c.name;
}

// Called directly, as ReceivedTime always parses a message first.
TEST(MessageDates, NoMessageHasNoReceivedDate) { EXPECT_FALSE(GetMessageReceivedDate(nullptr)); }

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
