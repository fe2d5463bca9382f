#include "engine/mime/MboxEnvelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/mime/testing/LocalZone.h"

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(MboxEnvelope, WhichFromLinesOpenAMessage) {
  const struct {
    const char* line;
    bool afterEmptyLine;
    const char* next;
    bool opens;
  } cases[] = {
      {"From alice@example.com Mon Sep 12 15:04:05 2022", true, "Return-Path: <alice@example.com>", true},
      {"From - Mon Sep 12 15:04:05 2022", true, "X-Mozilla-Status: 0001", true},
      {"From alice@example.com", true, "Subject: x", true},
      // Obsolete mail writes blanks before the colon.
      {"From alice@example.com", true, "Subject : x", true},
      // Not after an empty line: only a whole envelope line opens a message.
      {"From alice@example.com Mon Sep 12 15:04:05 2022", false, "Subject: x", true},
      {"From 1700000000000000000@xxx Mon Sep 12 15:08:00 +0000 2022", false, "X-GM-THRID: 1", true},
      {"From ???@??? Mon Jan 01 00:00:00 2001", false, "Subject: x", true},
      {"From here on the body says From", false, "Subject: x", false},
      {"From alice@example.com Mon Sep 12 2022", false, "Subject: x", false},
      {"From alice@example.com 15:04:05", false, "Subject: x", false},
      // A body line after an empty line that runs on with text.
      {"From the start of a paragraph", true, "that goes on as text.", false},
      {"From the start of a paragraph", true, "", false},
      {"From the start of a paragraph", true, "  folded: no", false},
      {"From the start of a paragraph", true, ": no name", false},
      // An envelope line of the writer's shape after an empty line (or at the start) opens a message
      // whatever follows: a blank or tab-only line, an empty line (a message without headers), a
      // header name with 8-bit bytes.
      {"From sender@example.com Mon Jan  3 10:00:00 2005", true, "   ", true},
      {"From sender@example.com Mon Jan  3 10:00:00 2005", true, "\t", true},
      {"From - Mon Jan 03 10:00:00 2005", true, "", true},
      {"From MAILER-DAEMON Mon Jan  3 10:00:00 2005", true, "Sub\xE9ject: x", true},
      {"From sender@example.com Mon Jan 3 10:00 2005", true, "body text", true},
      {"From sender@example.com Mon Sep 12 15:08:00 +0000 2022", true, "", true},
      {"From sender@example.com Mon Sep 12 15:08:00 2022 -0500", true, "", true},
      {"From sender@example.com Mon Sep 12 15:08:00 GMT 2022", true, "", true},
      // The same not after an empty line, and lines of any other shape, still need a header line.
      {"From sender@example.com Mon Jan  3 10:00:00 2005", false, "", false},
      {"From sender@example.com Mon Jan  3 10:00:00 2005", false, "   ", false},
      {"From here on Mon Jan  3 10:00:00 2005", true, "", false},
      {"From sender@example.com Mon Jan  3 10:00:00 2005 and more", true, "", false},
      {"From sender@example.com Someday Jan  3 10:00:00 2005", true, "", false},
      {"From sender@example.com Mon Jan  3 10:00:00 05", true, "", false},
      {"From sender@example.com Mon Jan 123 10:00:00 2005", true, "", false},
      {"From sender@example.com", true, "", false},
      {"From Mon Jan  3 10:00:00 2005", true, "", false},
      // Quoted lines and other cases never open one.
      {">From alice@example.com Mon Sep 12 15:04:05 2022", true, "Subject: x", false},
      {"from alice@example.com Mon Sep 12 15:04:05 2022", true, "Subject: x", false},
      {"From", true, "Subject: x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpensMessage(c.line, c.afterEmptyLine, c.next), c.opens) << c.line << " / " << c.next;
  }
}

// The line after a "From " line is read only when the decision needs it.
TEST(MboxEnvelope, TheNextLineIsAskedForOnlyWhenNeeded) {
  int asked = 0;
  const NextLine next = [&asked]() -> std::optional<std::string_view> {
    ++asked;
    return std::nullopt;
  };
  EXPECT_TRUE(OpensMessage("From - Mon Jan 03 10:00:00 2005", true, next));
  EXPECT_FALSE(OpensMessage("Subject: x", true, next));
  EXPECT_FALSE(OpensMessage("From the start of a paragraph", false, next));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(OpensMessage("From alice@example.com", true, next)) << "no line after it";
  EXPECT_EQ(asked, 1);
}

TEST(MboxEnvelope, TheEnvelopeLineAtAPosition) {
  const struct {
    std::string bytes;
    size_t length;
  } cases[] = {
      {"From - Mon Sep 12 15:04:05 2022\nX-Mozilla-Status: 0001\n", 32},
      {"From a\r\nSubject: x\r\n", 8},
      {"From a\rSubject: x\r", 7},
      // The header name's colon is within the bytes given.
      {"From a\nSubject:", 7},
      {"From a\nSubje", 0},
      {"From a\nbody text\n", 0},
      // An envelope line of the writer's shape begins a message whatever follows it.
      {"From - Mon Sep 12 15:04:05 2022\n\nbody\n", 32},
      {"From - Mon Sep 12 15:04:05 2022\r\n  \r\n", 33},
      {"From - Mon Sep 12 15:04:05 2022", 0},
      {"From a", 0},
      {">From a\nSubject: x\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(EnvelopeLineLengthAt(bytes, c.bytes.size()), c.length) << c.bytes;
    EXPECT_EQ(EnvelopeLineLengthAt(bytes, c.bytes.size(), true), c.length) << c.bytes;
  }
  // Where a summary vouches for the message, the prefix may be written in any letter case.
  const std::string capitals = "FROM - Mon Sep 12 15:04:05 2022\nSubject: x\n";
  const auto* bytes = reinterpret_cast<const unsigned char*>(capitals.data());
  EXPECT_EQ(EnvelopeLineLengthAt(bytes, capitals.size()), 0u);
  EXPECT_EQ(EnvelopeLineLengthAt(bytes, capitals.size(), true), 32u);
}

// The date an envelope line of the writer's shape gives: local time, or in the zone it names.
TEST(MboxEnvelope, TheDateOfAnEnvelopeLine) {
  testing::ScopedDefaultZone zone("America/New_York");
  const time_t oneInTheAfternoon = 1104775200;  // 2005-01-03 18:00:00 UTC, 13:00 in New York
  const struct {
    const char* line;
    std::optional<time_t> date;
  } cases[] = {
      {"From sender@example.com Mon Jan  3 13:00:00 2005", oneInTheAfternoon},
      {"From - Mon Jan 03 13:00 2005", oneInTheAfternoon},
      {"From MAILER-DAEMON Mon Jan  3 18:00:00 +0000 2005", oneInTheAfternoon},
      {"From sender@example.com Mon Jan  3 19:00:00 2005 +0100", oneInTheAfternoon},
      {"From sender@example.com Mon Jan  3 18:00:00 2005 GMT", oneInTheAfternoon},
      {"From sender@example.com Mon Jan  3 13:00:00 EST 2005", oneInTheAfternoon},
      {"From sender@example.com", std::nullopt},
      {"From here on, Mon Jan  3 13:00:00 2005", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvelopeLineDate(c.line), c.date) << c.line;
}

TEST(MboxEnvelope, ContentLength) {
  EXPECT_EQ(ContentLengthOf("Content-Length: 1234"), 1234u);
  EXPECT_EQ(ContentLengthOf("content-length:0"), 0u);
  EXPECT_EQ(ContentLengthOf("Content-Length :  17 \t"), 17u);
  EXPECT_EQ(ContentLengthOf("Content-Length: 18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(ContentLengthOf("Content-Length: 18446744073709551616"));
  EXPECT_FALSE(ContentLengthOf("Content-Length: 12 bytes"));
  EXPECT_FALSE(ContentLengthOf("Content-Length: -1"));
  EXPECT_FALSE(ContentLengthOf("Content-Length:"));
  EXPECT_FALSE(ContentLengthOf("Content-Lengths: 12"));
  EXPECT_FALSE(ContentLengthOf("X-Content-Length: 12"));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
