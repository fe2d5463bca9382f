#include "engine/mime/ParseRepairs.h"

#include <gtest/gtest.h>

#include <string>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/NoiseTexts.h"

namespace ZentrelMIMEEngineCommon {
namespace {

GObjectHandle<GMimeMessage> Parse(const std::string& text) {
  GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  return ParseMessageStream(stream.get());
}

// The body text and formatted body the converter takes from the message.
std::pair<std::string, std::string> Bodies(GMimeMessage* message) {
  MessageParts parts;
  g_mime_message_foreach(message, CollectMessageParts, &parts);
  return {parts.textPart ? GetDecodedPartText(GMIME_PART(parts.textPart.get()), false) : "<none>",
          parts.htmlPart ? GetDecodedPartText(GMIME_PART(parts.htmlPart.get()), false) : "<none>"};
}

TEST(ParseRepairs, TheFirstLineThatIsNotAHeaderEndsTheBlock) {
  struct Case {
    const char* text;
    const char* subject;
    const char* body;
    const char* html;
  };
  const Case cases[] = {
      // GMime passes over "body line" and reads on for headers: the message loses it.
      {"From: a@example.com\nSubject: s\nbody line\nsecond\n", "s", "body line\nsecond\n", "<none>"},
      {"From: a@example.com\r\nSubject: crlf\r\nbody line\r\n", "crlf", "body line\r\n", "<none>"},
      // Lines after it that look like headers are body too.
      {"Subject: s\nnot a header\nLater: looks like one\n", "s", "not a header\nLater: looks like one\n",
       "<none>"},
      // Parts whose headers run straight into their content lose all of it.
      {"Subject: parts\nContent-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "Plain.\n--b\nContent-Type: text/html\n<p>HTML</p>\n--b--\n",
       "parts", "Plain.", "<p>HTML</p>"},
      // A part with no headers at all.
      {"Subject: bare\nContent-Type: multipart/mixed; boundary=b\n\n--b\nJust text.\n--b--\n", "bare", "Just text.",
       "<none>"},
      // Nothing to mend: parsed as GMime parses it.
      {"Subject: fine\n\nbody\n", "fine", "body\n", "<none>"},
      // An mbox envelope line first is passed over, as GMime does.
      {"From someone@example.com Mon Jan  1 00:00:00 2024\nSubject: env\n\nbody\n", "env", "body\n", "<none>"},
      {"From someone@example.com Mon Jan  1 00:00:00 2024\nSubject: env\nbody\n", "env", "body\n", "<none>"},
      {"\xEF\xBB\xBFSubject: marked\n\nbody\n", "marked", "body\n", "<none>"},
      // A body whose lines merely look like headers is still the body.
      {"Subject: s\nHello Bob,\nNote: call me\n", "s", "Hello Bob,\nNote: call me\n", "<none>"},
  };
  for (const Case& c : cases) {
    GObjectHandle<GMimeMessage> message = Parse(c.text);
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(MessageSubject(message.get()), c.subject) << c.text;
    EXPECT_EQ(Bodies(message.get()), std::make_pair(std::string(c.body), std::string(c.html))) << c.text;
  }
}

// A stray line inside the header block (a folded line that lost its white space) continues the
// header before it: nothing of it is lost, and the headers after it stay headers.
TEST(ParseRepairs, AStrayLineAmongHeadersContinuesTheHeaderBeforeIt) {
  GObjectHandle<GMimeMessage> message = Parse(
      "To: ann@example.com,\nbob@example.com, carl@example.com\nSubject: folded badly\n"
      "Content-Type: text/html\n\n<p>x</p>\n");
  ASSERT_TRUE(message);
  EXPECT_EQ(MessageSubject(message.get()), "folded badly");
  EXPECT_EQ(LastHeaderText(GMIME_OBJECT(message.get()), "To"), "ann@example.com, bob@example.com, carl@example.com");
  EXPECT_EQ(Bodies(message.get()).second, "<p>x</p>\n");
  // A malformed header among headers is passed over and leaves the header before it alone.
  GObjectHandle<GMimeMessage> malformed =
      Parse("Subject: Hello\nX-Flag\xFF: yes\nFrom: a@example.com\n\nbody\n");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(MessageSubject(malformed.get()), "Hello");
  EXPECT_EQ(LastHeaderText(GMIME_OBJECT(malformed.get()), "From"), "a@example.com");
  // A stray first line has no header to continue: passed over.
  GObjectHandle<GMimeMessage> first = Parse("garbage line\nSubject: after it\n\nbody\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(MessageSubject(first.get()), "after it");
  EXPECT_EQ(Bodies(first.get()).first, "body\n");
}

TEST(ParseRepairs, TextWithoutHeadersIsTheBodyOfAMessageWithoutHeaders) {
  for (const char* text : {"Just text.\nMore text.\n", "Just text.", "From the desk of Ann\nNo headers here.\n"}) {
    GObjectHandle<GMimeMessage> message = Parse(text);
    ASSERT_TRUE(message) << text;
    EXPECT_EQ(HeaderBlockText(message.get()), "") << text;
    EXPECT_EQ(Bodies(message.get()).first, text) << text;
  }
  EXPECT_FALSE(Parse("")) << "nothing to read";
}

TEST(ParseRepairs, TextWithoutASubtypeIsPlainTextWithItsParameters) {
  for (const char* type : {"text; charset=iso-8859-1", "TEXT ; charset=\"iso-8859-1\"", "text/; charset=iso-8859-1"}) {
    const std::string text = std::string("Subject: t\nContent-Type: ") + type + "\n\nCaf\xE9\n";
    GObjectHandle<GMimeMessage> message = Parse(text);
    ASSERT_TRUE(message);
    EXPECT_EQ(Bodies(message.get()).first, "Caf\xC3\xA9\n") << type;
    EXPECT_EQ(HeaderBlockText(message.get()), std::string("Subject: t\nContent-Type: ") + type + "\n")
        << "the header block as it came";
  }
  // Inside a multipart and an attached message, too.
  GObjectHandle<GMimeMessage> nested = Parse(
      "Subject: n\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text\n\ninner text\n"
      "--b\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text\n\ninner body\n--b--\n");
  ASSERT_TRUE(nested);
  EXPECT_EQ(Bodies(nested.get()).first, "inner text");
  MessageParts parts;
  g_mime_message_foreach(nested.get(), CollectMessageParts, &parts);
  ASSERT_EQ(parts.embeddedMessages.size(), 1u);
  GMimeMessage* inner = g_mime_message_part_get_message(parts.embeddedMessages[0].get());
  EXPECT_EQ(Bodies(inner).first, "inner body");
  EXPECT_EQ(HeaderBlockText(inner), "Subject: inner\nContent-Type: text\n");
}

// Broken text of every kind still gives a message (or, for nothing but line ends, none), and every
// mended parse ends: the rounds are bounded.
TEST(ParseRepairs, NoiseAlwaysParses) {
  for (const std::string& text : testing::NoiseTexts("ab: \n\r-=;\x01\xE9", 400, 300, 7)) {
    GObjectHandle<GMimeMessage> message = Parse(text);
    if (text.find_first_not_of("\r\n") != std::string::npos) {
      EXPECT_TRUE(message) << text;
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
