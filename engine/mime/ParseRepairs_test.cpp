#include "engine/mime/ParseRepairs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/TextCodecs.h"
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
  EXPECT_EQ(FirstHeaderText(GMIME_OBJECT(message.get()), "To"), "ann@example.com, bob@example.com, carl@example.com");
  EXPECT_EQ(Bodies(message.get()).second, "<p>x</p>\n");
  // A malformed header among headers is passed over and leaves the header before it alone.
  GObjectHandle<GMimeMessage> malformed =
      Parse("Subject: Hello\nX-Flag\xFF: yes\nFrom: a@example.com\n\nbody\n");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(MessageSubject(malformed.get()), "Hello");
  EXPECT_EQ(FirstHeaderText(GMIME_OBJECT(malformed.get()), "From"), "a@example.com");
  // A stray first line has no header to continue: passed over.
  GObjectHandle<GMimeMessage> first = Parse("garbage line\nSubject: after it\n\nbody\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(MessageSubject(first.get()), "after it");
  EXPECT_EQ(Bodies(first.get()).first, "body\n");
}

// The decoded contents of the message's attachments and inline parts, in walk order.
std::vector<std::string> PartContents(GMimeMessage* message) {
  MessageParts parts;
  g_mime_message_foreach(message, CollectMessageParts, &parts);
  std::vector<std::string> contents;
  for (const auto* list : {&parts.inlineParts, &parts.attachmentParts}) {
    for (const auto& part : *list) {
      std::string content;
      GetDecodedContent(part.get(), content);
      contents.push_back(content);
    }
  }
  return contents;
}

// As Gmail's mbox export writes attachments: the part's headers, then its base64 at once, wrapped
// or in one line. A line of content longer than GMime's read buffer makes GMime lose the rest of
// the text without naming the line.
TEST(ParseRepairs, AnAttachmentWhoseHeadersRunIntoItsBase64IsKept) {
  std::string png = "\x89PNG\r\n\x1A\n";
  for (int i = 0; png.size() < 9000; ++i) png += static_cast<char>(i * 7 + i / 256);
  const std::string oneLine = Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  std::string wrapped;
  for (size_t at = 0; at < oneLine.size(); at += 76) wrapped += oneLine.substr(at, 76) + "\n";
  for (const std::string& content : {wrapped, oneLine + "\n"}) {
    GObjectHandle<GMimeMessage> message = Parse(
        "Subject: gmail\nContent-Type: multipart/mixed; boundary=\"000000000000b\"\n\n--000000000000b\n"
        "Content-Type: text/plain; charset=\"UTF-8\"\n\nSee the picture.\n\n--000000000000b\n"
        "Content-Type: image/png; name=\"dot.png\"\nContent-Disposition: attachment; filename=\"dot.png\"\n"
        "Content-Transfer-Encoding: base64\nContent-ID: <f_kx1>\nX-Attachment-Id: f_kx1\n" +
        content + "--000000000000b\nContent-Type: text/plain; name=\"after.txt\"\n\nafter\n--000000000000b--\n");
    ASSERT_TRUE(message);
    EXPECT_EQ(Bodies(message.get()).first, "See the picture.\n");
    EXPECT_EQ(PartContents(message.get()), (std::vector<std::string>{"after", png})) << content.size();
  }
}

// A list server that adds its own Content-Type below the sender's: the first decides the part, as
// in mail readers; GMime alone takes the last and reads the multipart as one text.
TEST(ParseRepairs, TheFirstOfTwoContentTypesDecidesThePart) {
  const std::string block =
      "Subject: twice\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"bb\"\n"
      "Content-Type: text/plain; charset=us-ascii\n";
  GObjectHandle<GMimeMessage> message =
      Parse(block +
            "\n--bb\nContent-Type: text/plain\n\nThe text.\n--bb\nContent-Type: text/html\n\n"
            "<p>The text.</p>\n--bb--\n");
  ASSERT_TRUE(message);
  EXPECT_EQ(Bodies(message.get()), std::make_pair(std::string("The text."), std::string("<p>The text.</p>")));
  EXPECT_EQ(HeaderBlockText(message.get()), block) << "the header block as it came";
  // Within a part, too.
  GObjectHandle<GMimeMessage> part = Parse(
      "Subject: p\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; "
      "boundary=i\nContent-Type: text/plain\n\n--i\nContent-Type: text/plain\n\nInner.\n--i--\n--o--\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(Bodies(part.get()).first, "Inner.");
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

// The decoded text of every leaf part of the message, in document order.
std::vector<std::string> LeafTexts(GMimeMessage* message) {
  std::vector<std::string> leaves;
  std::vector<GMimeObject*> pending{g_mime_message_get_mime_part(message)};
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      for (int i = g_mime_multipart_get_count(GMIME_MULTIPART(object)) - 1; i >= 0; --i) {
        pending.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
      }
    } else if (GMIME_IS_PART(object)) {
      leaves.push_back(GetDecodedPartText(GMIME_PART(object), false));
    }
  }
  return leaves;
}

// A multipart whose parts GMime cannot tell apart keeps its text: as the message's text, or as
// the parts whose headers can still be recognised in it.
TEST(ParseRepairs, AMultipartWithoutAUsableBoundaryKeepsItsText) {
  const std::string head = "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> leaves;  // the text of each leaf part, in order
  } cases[] = {
      {"no boundary",
       head + "Content-Type: multipart/mixed\n\nThe whole body.\nSecond line.\n",
       {"The whole body.\nSecond line.\n"}},
      {"cut short", head + "Content-Type: multipart/alternative; boundary=\"\n\nThe body.\n", {"The body.\n"}},
      {"never found",
       head + "Content-Type: multipart/mixed; boundary=announced\n\nPreamble.\n--actual\nContent-Type: text/plain\n\n"
              "First.\n--actual\nContent-Type: text/plain; name=b.txt\nContent-Disposition: attachment\n\nSecond.\n"
              "--actual--\nEpilogue.\n",
       {"First.", "Second."}},
      // Delimiters back to back enclose no part; the line end the second one takes is the first's.
      {"delimiters back to back",
       head + "Content-Type: multipart/mixed; boundary=announced\n\n--actual\nContent-Type: text/plain\n\nFirst.\n"
              "--actual\n--actual\nContent-Type: text/plain\n\nSecond.\n--actual--\n",
       {"First.", "Second."}},
      {"delimiters back to back, CRLF",
       head + "Content-Type: multipart/mixed; boundary=announced\r\n\r\n--actual\r\nContent-Type: text/plain\r\n\r\n"
              "First.\r\n--actual\r\n--actual\r\nContent-Type: text/plain\r\n\r\nSecond.\r\n--actual--\r\n",
       {"First.", "Second."}},
      // A "--" line without a part's header after it is text.
      {"a signature line",
       head + "Content-Type: multipart/mixed\n\nBody.\n-- \nSig: me\n--\nend\n",
       {"Body.\n-- \nSig: me\n--\nend\n"}},
  };
  for (const auto& c : cases) {
    GObjectHandle<GMimeMessage> message = Parse(c.text);
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(LeafTexts(message.get()), c.leaves) << c.name;
    EXPECT_EQ(ParseNotes(message.get()).size(), 1u) << c.name;
    EXPECT_EQ(HeaderBlockText(message.get()).find("text/plain"), std::string::npos)
        << c.name << ": the header block stays as it came";
  }
  EXPECT_TRUE(ParseNotes(Parse(head + "\nplain\n").get()).empty());
}

// A nested multipart in the text of one without a usable boundary keeps the text of its parts:
// split by its own boundary where its parts carry no header lines, flattened where they do (the
// piece that heads it then holds no more than its headers and a preamble), mended in its turn
// where it has no usable boundary either.
TEST(ParseRepairs, ANestedMultipartKeepsTheTextOfItsParts) {
  const std::string head = "From: a@example.com\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed\n\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> leaves;
    size_t notes;
  } cases[] = {
      {"parts without header lines",
       head + "--b\nContent-Type: multipart/alternative; boundary=\"c\"\n\n--c\n\nPlain words.\n--c\n\n"
              "Other words.\n--c--\n--b--\n",
       {"Plain words.", "Other words."},
       1},
      {"parts with header lines, after a preamble",
       head + "--b\nContent-Type: multipart/alternative; boundary=\"c\"\n\nA preamble nobody reads.\n--c\n"
              "Content-Type: text/plain\n\nFirst.\n--c\nContent-Type: text/html\n\n<p>Second.</p>\n--c--\n--b--\n",
       {"First.", "<p>Second.</p>"},
       1},
      {"a nested multipart without a boundary either",
       head + "--b\nContent-Type: text/plain\n\nBefore.\n--b\nContent-Type: multipart/alternative\n\nOnly text.\n"
              "--b--\n",
       {"Before.", "Only text."},
       2},
  };
  for (const auto& c : cases) {
    GObjectHandle<GMimeMessage> message = Parse(c.text);
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(LeafTexts(message.get()), c.leaves) << c.name;
    const std::vector<std::string> notes = ParseNotes(message.get());
    EXPECT_EQ(notes.size(), c.notes) << c.name;
    EXPECT_EQ(notes.front().find("the 0 parts"), std::string::npos) << c.name;
  }
}

// An attached message is mended as the message it is attached to: its multipart without a usable
// boundary keeps its text, and the note goes with it.
TEST(ParseRepairs, AnAttachedMessageWithoutAUsableBoundaryKeepsItsText) {
  const std::string text =
      "From: a@example.com\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=o\n\n"
      "--o\nContent-Type: text/plain\n\nSee below.\n--o\nContent-Type: message/rfc822\n\n"
      "From: b@example.com\nSubject: inner\nContent-Type: multipart/alternative\n\nThe inner words.\n--o--\n";
  GObjectHandle<GMimeMessage> message = Parse(text);
  ASSERT_TRUE(message);
  EXPECT_TRUE(ParseNotes(message.get()).empty());
  MessageParts parts;
  g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
  ASSERT_EQ(parts.embeddedMessages.size(), 1u);
  GMimeMessage* inner = g_mime_message_part_get_message(parts.embeddedMessages[0].get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(LeafTexts(inner), (std::vector<std::string>{"The inner words."}));
  EXPECT_EQ(ParseNotes(inner).size(), 1u);
}

// Counted before it is parsed: a message of more parts than kMaxMessageParts is read as its header
// block, a short text saying why, and the original message whole as message.eml, which is never
// parsed; one of no more is parsed part by part. Lines that begin with "--" in text are no parts.
TEST(ParseRepairs, AMessageOfTooManyPartsIsKeptWhole) {
  const std::string head = "From: a@example.com\nSubject: many\nMIME-Version: 1.0\n";
  const auto emptyParts = [&](size_t parts) {
    std::string text = head + "Content-Type: multipart/mixed; boundary=b\n\n";
    for (size_t i = 0; i < parts; ++i) text += "--b\n\n";
    return text + "--b--\n";
  };
  const auto recognisedPieces = [&](size_t pieces) {
    std::string text = head + "Content-Type: multipart/mixed\n\n";
    for (size_t i = 0; i < pieces; ++i) text += "--p\nContent-Type: text/plain\n\nx\n";
    return text;
  };
  std::string comments = head + "Content-Type: text/plain\n\n";
  for (size_t i = 0; i < 2 * kMaxMessageParts; ++i) comments += "-- a comment of a script\n";
  const struct {
    const char* name;
    std::string text;
    std::optional<size_t> keptWhole;  // the delimiter lines of a message kept whole
  } cases[] = {
      {"at the limit", emptyParts(kMaxMessageParts - 1), std::nullopt},
      {"one part more", emptyParts(kMaxMessageParts), kMaxMessageParts + 1},
      {"pieces a repair recognises", recognisedPieces(kMaxMessageParts + 1), kMaxMessageParts + 1},
      {"dash lines of text", comments, std::nullopt},
  };
  for (const auto& c : cases) {
    GObjectHandle<GMimeMessage> message = Parse(c.text);
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(DelimiterLinesOfMessageKeptWhole(message.get()), c.keptWhole) << c.name;
    EXPECT_STREQ(g_mime_message_get_subject(message.get()), "many") << c.name;
    if (!c.keptWhole) continue;
    EXPECT_NE(HeaderBlockText(message.get()).find("Content-Type: multipart/mixed"), std::string::npos)
        << c.name << ": the header block stays as it came";
    MessageParts parts;
    g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
    ASSERT_TRUE(parts.textPart) << c.name;
    EXPECT_NE(GetDecodedPartText(GMIME_PART(parts.textPart.get()), false)
                  .find("It is kept whole as the attached "
                        "file message.eml"),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(parts.embeddedMessages.empty()) << c.name << ": the message is not parsed again";
    ASSERT_EQ(parts.attachmentParts.size(), 1u) << c.name;
    GMimePart* file = parts.attachmentParts[0].get();
    EXPECT_TRUE(IsMessageKeptWhole(GMIME_OBJECT(file)));
    EXPECT_EQ(PartFileName(file), "message.eml");
    std::string bytes;
    GetDecodedContent(file, bytes);
    EXPECT_EQ(bytes, c.text) << c.name;
  }
}

// Below the depth GMime reads (1,024 levels), the parts are kept, flattened, at any depth up to the
// bound on parts; deeper, the message is kept whole.
TEST(ParseRepairs, PartsNestedDeeperThanGMimeReadsAreKeptFlattened) {
  for (const int depth : {1030, 2000, 4000, 100000}) {
    std::string text = "From: a@example.com\nSubject: deep\nMIME-Version: 1.0\n";
    text += "Content-Type: multipart/mixed; boundary=b0\n\n";
    for (int level = 1; level <= depth; ++level) {
      text += "--b" + std::to_string(level - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
              std::to_string(level) + "\n\n";
    }
    const std::string last = "b" + std::to_string(depth);
    text += "--" + last + "\nContent-Type: text/plain\n\nDeep text.\n--" + last +
            "\nContent-Type: application/pdf; name=a.pdf\nContent-Disposition: attachment\n\nPDF\n--" + last + "--\n";
    for (int level = depth - 1; level >= 0; --level) text += "--b" + std::to_string(level) + "--\n";
    GObjectHandle<GMimeMessage> message = Parse(text);
    ASSERT_TRUE(message);
    if (2 * static_cast<size_t>(depth) > kMaxMessageParts) {
      EXPECT_TRUE(DelimiterLinesOfMessageKeptWhole(message.get())) << depth;
      continue;
    }
    EXPECT_EQ(LeafTexts(message.get()), (std::vector<std::string>{"Deep text.", "PDF"})) << depth;
    EXPECT_EQ(ParseNotes(message.get()).size(), 1u) << depth;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
