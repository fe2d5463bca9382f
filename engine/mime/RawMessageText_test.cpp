/*
 * Checks the mbox quoting of message text in both directions, the rule for the synthesized
 * Received line, and parsing from a data object. Small helpers run the functions over in-memory
 * strings and return the whole output, so a case compares complete text, line ends included. Cases
 * that expect a formatted date first set the default zone to UTC, so the expected text does not
 * depend on the machine.
 */
#include "engine/mime/RawMessageText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Common/CommonLib/ZTContainerData.h"
#include "engine/mime/testing/LocalZone.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ParseMessage;
using testing::ScopedDefaultZone;

// Repeats the constant of RawMessageText.cpp, which has internal linkage there; a change of the
// wording has to be made in both.
const std::string kSynthesized =
    "Received: (Synthesized by Zentrel MIME Converter Same as Date. Ignore in case of forensic analysis.); ";

std::string Synthesized(const std::string& message) {
  std::ostringstream out;
  WriteSynthesizedReceivedHeader(ParseMessage(message).get(), out);
  return out.str();
}

// Without a message the handle stays empty, and WriteMBOXEscapedMessage parses the header block
// out of the text itself.
std::string Escaped(const std::string& text, bool withMessage) {
  std::ostringstream out;
  GObjectHandle<GMimeMessage> message = withMessage ? ParseMessage(text) : GObjectHandle<GMimeMessage>();
  WriteMBOXEscapedMessage(boost::make_shared<ZTStringData>(boost::make_shared<std::string>(text)), message.get(), out);
  return out.str();
}

std::string Unescaped(const std::string& text) {
  auto bytes = boost::make_shared<std::string>();
  EXPECT_TRUE(WriteMBOXUnescapedMessage(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        boost::make_shared<ZTStringData>(bytes)));
  return *bytes;
}

TEST(WriteSynthesizedReceivedHeaderTest, Cases) {
  ScopedDefaultZone zone("UTC");
  const std::string date = "Date: Mon, 12 Sep 2022 15:04:05 +0000\n";
  const std::string line = kSynthesized + "Mon, 12 Sep 2022 15:04:05 +0000\n";
  // Received-SPF is met first and ends the scan; the time comes from Date (12 Sep), not from the
  // Received line (13 Sep).
  EXPECT_EQ(Synthesized("Received-SPF: pass\nReceived: from x; Tue, 13 Sep 2022 00:00:00 +0000\n" + date + "\nb"),
            line);
  EXPECT_EQ(Synthesized("received-spf: pass\n" + date + "\nb"), line);
  // A Received line ahead of Received-SPF ends the scan with nothing written.
  EXPECT_EQ(Synthesized("Received: from x; Tue, 13 Sep 2022 00:00:00 +0000\nReceived-SPF: pass\n" + date + "\nb"), "");
  EXPECT_EQ(Synthesized(date + "Subject: s\n\nb"), "");
  EXPECT_EQ(Synthesized("X-Received-SPF: pass\n" + date + "\nb"), "");
  EXPECT_EQ(Synthesized("Received-SPF: pass\nSubject: undated\n\nb"), "");
  std::ostringstream none;
  WriteSynthesizedReceivedHeader(nullptr, none);
  EXPECT_EQ(none.str(), "");
}

TEST(WriteMBOXEscapedMessageTest, QuotesEnvelopeLikeLines) {
  // The lone CR after "z" ends a line too, so "last" stands on its own; "From" without its space,
  // after a space or in lower case gains no quote.
  const std::string text =
      "Subject: s\r\n\r\nFrom me\r\n>From you\r\nFrom\r\n From x\r\nfrom y\r\n>>From z\rlast\nFrom end";
  EXPECT_EQ(Escaped(text, true),
            "Subject: s\n\n>From me\n>>From you\nFrom\n From x\nfrom y\n>>>From z\nlast\n>From end");
  EXPECT_EQ(Escaped("", true), "");
  EXPECT_EQ(Escaped("a\n", false), "a\n");
}

TEST(WriteMBOXEscapedMessageTest, SynthesizedLineWithoutAMessage) {
  ScopedDefaultZone zone("UTC");
  const std::string text = "Received-SPF: pass\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\nbody\n";
  const std::string line = kSynthesized + "Mon, 12 Sep 2022 15:04:05 +0000\n";
  // The synthesized line goes straight to the output at the empty line, while the text is still
  // held back, so it comes out first.
  EXPECT_EQ(Escaped(text, false), line + text);
  EXPECT_EQ(Escaped(text, true), line + text);
  // No empty line: the header test never runs.
  EXPECT_EQ(Escaped("Received-SPF: pass\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n", false),
            "Received-SPF: pass\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n");
}

TEST(WriteMBOXEscapedMessageTest, ReadsLongTextsFromStreams) {
  std::string text = "Subject: s\n\n";
  for (int i = 0; i < 500; ++i) text += i % 7 == 0 ? "From line " + std::to_string(i) + "\r\n" : "text text\r\n";
  const std::string escaped = Escaped(text, false);
  std::string expected = "Subject: s\n\n";
  for (int i = 0; i < 500; ++i) expected += i % 7 == 0 ? ">From line " + std::to_string(i) + "\n" : "text text\n";
  EXPECT_EQ(escaped, expected);
}

TEST(WriteMBOXUnescapedMessageTest, RemovesOneQuoteLevel) {
  EXPECT_EQ(Unescaped(">From a\n>>From b\nFrom c\n> From d\n>\n>From\nx"),
            "From a\r\n>From b\r\nFrom c\r\n> From d\r\n>\r\n>From\r\nx");
  EXPECT_EQ(Unescaped("a\r\nb\rc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(Unescaped(""), "");
  EXPECT_EQ(Unescaped(">From "), "From ");
}

TEST(WriteMBOXUnescapedMessageTest, ReportsAShortOutput) {
  // A fixed container takes 20400 bytes and no more.
  const std::string text(30000, 'x');
  auto fixed = boost::make_shared<ZTFixedData>(boost::make_shared<ZTFixedBytes>());
  // The text has no line end, so no CR LF is written and the failure has to come from the count of
  // the line's own bytes.
  EXPECT_FALSE(WriteMBOXUnescapedMessage(reinterpret_cast<const unsigned char*>(text.data()), text.size(), fixed));
}

TEST(EscapingTest, RoundTripOverRandomLines) {
  const char* pieces[] = {"From ", ">", "x", "\n", "From", " ", ">From ", "\r\n"};
  uint32_t seed = 7;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      // The fixed seed gives the same texts in each run; the upper bits choose the piece because
      // the lowest bits of such a generator repeat after a few steps.
      seed = seed * 1103515245 + 12345;
      text += pieces[(seed >> 16) % 8];
    }
    std::string lf = text;
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The original line ends do not survive the round trip: the mbox side has LF and the way back
    // gives CR LF, so that form is compared.
    EXPECT_EQ(Unescaped(Escaped(text, false)), crlf) << text;
  }
}

TEST(IsQuotedFromLineTest, Cases) {
  struct Case {
    std::string text;
    bool quoted;
  };
  const Case cases[] = {{">From x", true}, {">>>From ", true},  {"From x", false}, {">", false},
                        {">From", false},  {"> From x", false}, {"", false},       {">from x", false}};
  for (const Case& c : cases) EXPECT_EQ(IsQuotedFromLine(c.text.data(), c.text.size()), c.quoted) << c.text;
}

TEST(ParseMessageDataTest, ParsesFromADataObject) {
  auto data = boost::make_shared<ZTStringData>(boost::make_shared<std::string>("Subject: hello\n\nbody\n"));
  GObjectHandle<GMimeMessage> message = ParseMessageData(data);
  ASSERT_TRUE(message);
  EXPECT_STREQ(g_mime_message_get_subject(message.get()), "hello");
  EXPECT_FALSE(ParseMessageData(nullptr));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
