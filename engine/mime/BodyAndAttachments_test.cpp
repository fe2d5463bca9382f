// Bodies, attachment records, classification and the S/MIME containers of the hand-written
// messages.
#include "engine/mime/BodyAndAttachments.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::LoadTestMessage;
using testing::ParseMessage;
using Bytes = std::vector<unsigned char>;

// Each char converts to an unsigned byte, so '\xFC' becomes 0xFC. The argument passes through
// std::string, which ends a literal at its first zero byte; expected data containing zeros is
// therefore written as a Bytes list.
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Members are initialised in the order they are declared, so `message` must stay above `layout`,
// which is computed from it. Keeping both together also keeps the message alive while a test uses
// records whose `largePart` points into it.
struct Sorted {
  explicit Sorted(const std::string& name) : message(LoadTestMessage(name)), layout(LayOutMessage(message.get())) {}
  GObjectHandle<GMimeMessage> message;
  MessageLayout layout;
};

// The table compares what MapBody gives for each file; the RTF and enriched bodies are then
// checked by a search for their text, since they have no exact expectation in the table.
TEST(BodyAndAttachments, BodiesByThePartsPresent) {
  struct Case {
    const char* file;
    // With nullopt the loop leaves the plain text unchecked; it does not mean that the message has
    // no body.
    std::optional<std::string> body;
    // The text the HTML must begin with. An empty value asks for no HTML at all, which needs a
    // check of its own because every string begins with the empty one.
    std::string htmlStart;
  };
  // Line ends differ by the kind of piece: a lone text part gets CR LF, while a lone formatted
  // part keeps what HTMLToPlainText gives, as in "Our logo:\n", because PieceText applies WithCRLF
  // to formatted pieces only when several are joined.
  const Case cases[] = {
      {"plain-lf.eml", "Hello Bob,\r\n\r\nthis message has LF line ends.\r\n-- \r\nAnn\r\n", ""},
      {"alternative.eml", "Plain version.\r\n", "<html>"},
      {"related-cid.eml", "Our logo:\n", "<html><body><p>Our logo:</p>"},
      {"enriched.eml", std::nullopt, "<b>Hi</b> <i>there</i>"},
      {"rtf-body.eml", std::nullopt, "<"},
      {"opaque-smime.eml", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const Sorted m(c.file);
    const BodyProperties body = MapBody(m.layout);
    if (c.body) {
      EXPECT_EQ(body.body, c.body) << c.file;
    }
    // Searching backwards from position 0 can match only at position 0, so this is a test for a
    // prefix.
    EXPECT_EQ(body.html.rfind(c.htmlStart, 0), 0u) << c.file << ": " << body.html;
    if (c.htmlStart.empty()) {
      EXPECT_EQ(body.html, "") << c.file;
    }
  }
  EXPECT_FALSE(MapBody(Sorted("opaque-smime.eml").layout).body) << "no text and no formatted part: no body";
  const BodyProperties rtf = MapBody(Sorted("rtf-body.eml").layout);
  // Stops the test here if there is no body, since the next line dereferences the optional.
  ASSERT_TRUE(rtf.body);
  EXPECT_NE(rtf.body->find("Hello bold"), std::string::npos) << "the text of the converted HTML";
  const BodyProperties enriched = MapBody(Sorted("enriched.eml").layout);
  ASSERT_TRUE(enriched.body);
  EXPECT_NE(enriched.body->find("Hi there"), std::string::npos) << *enriched.body;
}

// When RTFToHTML fails, FormattedPieces stores an empty string for the part. The part still counts
// as a piece of the layout, so the plain text is present but empty; an absent body would not
// compare equal to "".
TEST(BodyAndAttachments, AnUnreadableRTFBodyGivesNoHTML) {
  GObjectHandle<GMimeMessage> message = ParseMessage("Subject: s\nContent-Type: text/rtf\n\nthis is not rtf at all\n");
  const BodyProperties body = MapBody(LayOutMessage(message.get()));
  EXPECT_EQ(body.html, "");
  EXPECT_EQ(body.body, "");
}

// Maps the body first because `renderedInBody` depends on the ids found in its HTML. Inline parts
// come before attached ones, and the indexes used by the test below rely on that order.
std::vector<AttachmentContent> Attachments(const Sorted& m) {
  const BodyProperties body = MapBody(m.layout);
  const ContentIdReferences references(body.html);
  std::vector<AttachmentContent> out;
  for (const auto& part : m.layout.inlineParts) {
    // The location is null when the part has none. Otherwise each char is widened by itself
    // without decoding, which suits an ASCII URL like the one expected below.
    const char* location = g_mime_part_get_content_location(part.get());
    out.push_back(DescribePartAttachment(
        part.get(), location ? std::wstring(location, location + strlen(location)) : L"", references));
  }
  for (const auto& part : m.layout.attachmentParts) {
    out.push_back(DescribePartAttachment(part.get(), L"", references));
  }
  return out;
}

// Every part keeps its content id (HTML anywhere in the message may refer to it); the ones the HTML
// body refers to are shown in the body only.
TEST(BodyAndAttachments, ContentIdsStayAndTheImagesTheHTMLShowsAreRenderedInTheBody) {
  const Sorted m("attachment-names.eml");
  const std::vector<AttachmentContent> a = Attachments(m);
  // The checks below index up to a[4], so a different count has to end the test here.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].fileName, L"shown.png");
  EXPECT_EQ(a[0].contentId, L"shown.1@example.com");
  // ContentIdReferences lower-cases the ids it collects and Contains lower-cases the id it is
  // asked for, so the two spellings meet.
  EXPECT_TRUE(a[0].renderedInBody) << "the HTML names it, in other letter case";
  EXPECT_EQ(a[0].contentLocation, L"http://example.com/shown.png");
  EXPECT_EQ(a[0].mimeType, L"image/png");
  EXPECT_EQ(Bytes(a[0].data.begin(), a[0].data.begin() + 8), BytesOf("\x89PNG\r\n\x1A\n"));
  EXPECT_EQ(a[1].contentId, L"unused.2@example.com");
  EXPECT_FALSE(a[1].renderedInBody) << "the HTML does not name it";
  EXPECT_EQ(a[2].contentId, L"inline.3@example.com");
  EXPECT_FALSE(a[2].renderedInBody) << "inline by disposition, but not named by the HTML";
  // Attachments passes no made-up file name, so a part without a name keeps an empty one, and the
  // display name copies it.
  EXPECT_EQ(a[2].fileName, L"");
  EXPECT_EQ(a[2].displayName, L"");

  EXPECT_EQ(a[3].fileName, L"\u00FCbersicht caf\u00E9.txt");
  EXPECT_EQ(a[3].contentId, L"dropped.4@example.com");
  EXPECT_FALSE(a[3].renderedInBody);
  EXPECT_EQ(a[3].contentLocation, L"");
  // The literal is split after \xDF because a hex escape takes every hex digit that follows, and
  // the "e" of "Grüße" would be read as part of it.
  EXPECT_EQ(a[3].data, BytesOf("Zeile eins: Gr\xFC\xDF"
                               "e\r\nZeile zwei ohne Umbruch.\n"))
      << "decoded, in its own charset and line ends";
  EXPECT_EQ(a[4].fileName, L"\u65E5\u672C\u8A9E\u30D5\u30A1\u30A4\u30EB.bin");
  EXPECT_EQ(a[4].mimeType, L"application/octet-stream");
  EXPECT_EQ(a[4].data, (Bytes{0, 1, 2, 3, 0xFF}));
}

TEST(BodyAndAttachments, AttachmentContentIdWithoutAnyHTML) {
  GObjectHandle<GMimeMessage> message = ParseMessage(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\ntext\n--b\n"
      "Content-Type: image/png\nContent-ID: <x@y>\nContent-Disposition: attachment\n\nzz\n--b--\n");
  const MessageLayout layout = LayOutMessage(message.get());
  ASSERT_EQ(layout.attachmentParts.size(), 1u);
  // The temporary references object lives until the call returns, which is enough: the record
  // keeps only the resulting flag. Empty HTML yields no ids, yet the content id is still recorded,
  // without its angle brackets.
  const AttachmentContent a = DescribePartAttachment(layout.attachmentParts[0].get(), L"", ContentIdReferences(""));
  EXPECT_EQ(a.contentId, L"x@y");
  EXPECT_FALSE(a.renderedInBody);
}

TEST(BodyAndAttachments, Classification) {
  struct Case {
    const char* contentType;
    int kind;
  };
  const Case cases[] = {
      {"multipart/signed; boundary=b", kSignedMessage},       {"MULTIPART/Signed; boundary=b", kSignedMessage},
      {"application/pkcs7-mime", kOpaqueSMimeMessage},        {"Application/X-PKCS7-MIME", kOpaqueSMimeMessage},
      {"multipart/encrypted; boundary=b", kEncryptedMessage}, {"Multipart/ENCRYPTED; boundary=b", kEncryptedMessage},
      {"multipart/mixed; boundary=b", kPlainMessage},         {"text/plain", kPlainMessage},
  };
  for (const Case& c : cases) {
    // Only the Content-Type varies. The same body serves all the cases, its "--b" lines being
    // boundaries for a multipart type and ordinary content for the others.
    GObjectHandle<GMimeMessage> message =
        ParseMessage(std::string("Subject: s\nContent-Type: ") + c.contentType + "\n\n--b\n\nx\n--b--\n");
    EXPECT_EQ(ClassifyMessage(message.get()), c.kind) << c.contentType;
  }
  GObjectHandle<GMimeMessage> nested = ParseMessage(
      "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/signed; boundary=i\n\n--i\n\nx\n"
      "--i--\n--o--\n");
  EXPECT_EQ(ClassifyMessage(nested.get()), kPlainMessage) << "only the top-level part decides";
  // A newly made message has no MIME part, which takes the null branch of ClassifyMessage.
  GObjectHandle<GMimeMessage> empty = AdoptGObject(g_mime_message_new(FALSE));
  EXPECT_EQ(ClassifyMessage(empty.get()), kPlainMessage);
}

TEST(BodyAndAttachments, SignedEntityKeepsOnlyItsContentTypeHeader) {
  GObjectHandle<GMimeMessage> message = LoadTestMessage("signed.eml");
  const AttachmentContent a = DescribeWholeEntityAttachment(message.get());
  EXPECT_EQ(a.fileName, L"SMIME.p7m");
  EXPECT_EQ(a.displayName, L"SMIME.p7m");
  EXPECT_EQ(a.mimeType, L"multipart/signed");
  const std::string text(a.data.begin(), a.data.end());
  // The expected prefix runs through the blank line that ends the headers, so it also proves that
  // no other header follows Content-Type.
  EXPECT_EQ(text.rfind("Content-Type: Multipart/SIGNED; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
                       " boundary=\"signed-boundary\"\r\n\r\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("not signed"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Description: a description inside the signed entity\r\n"), std::string::npos)
      << "headers of the signed parts stay";
  EXPECT_NE(text.find("\r\n--signed-boundary--"), std::string::npos);
  // GMime writes the preamble as it came; it is outside the signed parts.
  for (size_t at = text.find('\n', text.find("--signed-boundary")); at != std::string::npos;
       at = text.find('\n', at + 1)) {
    // The search starts at the first boundary line, so `at` is never 0 and `at - 1` stays in
    // range. The assertion ends the test at the first bare LF.
    ASSERT_EQ(text[at - 1], '\r') << "at " << at;
  }
}

TEST(BodyAndAttachments, OpaqueSMimeBlob) {
  GObjectHandle<GMimeMessage> message = LoadTestMessage("opaque-smime.eml");
  std::wstring contentType;
  const AttachmentContent a = DescribeOpaqueSMimeAttachment(message.get(), contentType);
  // The output argument receives the whole header value, parameters included, while the MIME type
  // is cut at the first ";".
  EXPECT_EQ(contentType, L"application/x-pkcs7-mime; smime-type=enveloped-data");
  EXPECT_EQ(a.mimeType, L"application/x-pkcs7-mime");
  EXPECT_EQ(a.fileName, L"smime.p7m");
  // Guards the iterator arithmetic below, which needs at least four bytes.
  ASSERT_GE(a.data.size(), 4u);
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 4), (Bytes{0x30, 0x80, 0x06, 0x09})) << "base64 decoded";
  EXPECT_EQ(Bytes(a.data.end() - 4, a.data.end()), (Bytes{0x01, 0x02, 0x03, 0x04}));

  // With a name parameter the fallback "smime.p7m" is not used. The base64 text AAEC stands for
  // the values 0, 0, 4 and 2, which pack into the bytes 0, 1, 2.
  GObjectHandle<GMimeMessage> named = ParseMessage(
      "Content-Type: application/pkcs7-mime; name=\"data.p7m\"\nContent-Transfer-Encoding: base64\n\nAAEC\n");
  const AttachmentContent b = DescribeOpaqueSMimeAttachment(named.get(), contentType);
  EXPECT_EQ(b.fileName, L"data.p7m");
  EXPECT_EQ(b.data, (Bytes{0, 1, 2}));
}

TEST(BodyAndAttachments, MessageKeptAsAFile) {
  const Sorted m("forwarded.eml");
  ASSERT_EQ(m.layout.embeddedMessages.size(), 1u);
  const AttachmentContent a = DescribeMessageFileAttachment(m.layout.embeddedMessages[0].get());
  // The two names fall back separately: without a file name the record is called "message.eml",
  // but it is displayed under the subject of the inner message.
  EXPECT_EQ(a.fileName, L"message.eml");
  EXPECT_EQ(a.displayName, L"Plain text");
  EXPECT_EQ(a.mimeType, L"message/rfc822");
  const std::string text(a.data.begin(), a.data.end());
  // The inner message is written with the default format options, so its lines end in LF, unlike
  // those of the whole signed entity, which asks for CR LF.
  EXPECT_EQ(text.rfind("Date: Sun, 16 Oct 2022 21:00:00 +0000\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n\nThe forwarded text.\n"), std::string::npos);
}

// Every cut of every hand-written message gives records without failing: GMime builds what it
// can of a message cut anywhere, and every mapping takes what it gets.
TEST(BodyAndAttachments, EveryCutOfEveryMessageIsMapped) {
  const char* names[] = {"signed.eml",      "opaque-smime.eml", "nested-three.eml", "attachment-names.eml",
                         "related-cid.eml", "forwarded.eml",    "rtf-body.eml",     "enriched.eml"};
  for (const char* name : names) {
    const std::string bytes = testing::ReadTestFile(name);
    // The bound is inclusive, so the cuts run from an empty input to the complete file. Each cut
    // is parsed afresh, so the time grows roughly with the square of the file size.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      GObjectHandle<GMimeMessage> message = ParseMessage(bytes.substr(0, cut));
      if (!message) continue;
      const MessageLayout layout = LayOutMessage(message.get());
      // The body's HTML may be a temporary, since the references hold their own copies of the ids.
      const ContentIdReferences references(MapBody(layout).html);
      for (const auto& part : layout.inlineParts) DescribePartAttachment(part.get(), L"", references);
      for (const auto& part : layout.attachmentParts) DescribePartAttachment(part.get(), L"", references);
      for (const auto& part : layout.embeddedMessages) DescribeMessageFileAttachment(part.get());
      std::wstring contentType;
      // The results are dropped here and below: the test asks only that no mapping crashes or
      // throws on a truncated message.
      if (ClassifyMessage(message.get()) == kSignedMessage) DescribeWholeEntityAttachment(message.get());
      if (ClassifyMessage(message.get()) == kOpaqueSMimeMessage) {
        DescribeOpaqueSMimeAttachment(message.get(), contentType);
      }
    }
  }
}

TEST(BodyAndAttachments, CapturedStreamBytes) {
  EXPECT_EQ(CaptureStreamBytes([](GMimeStream*) {}), Bytes{});
  EXPECT_EQ(CaptureStreamBytes([](GMimeStream* s) {
              g_mime_stream_write_string(s, "ab");
              // The length is passed explicitly because the data starts with a zero byte, at which
              // a string write would stop.
              g_mime_stream_write(s, "\0c", 2);
            }),
            (Bytes{'a', 'b', 0, 'c'}));
  // A writer that throws half-way leaves no stream behind (the leak checker of the sanitizer
  // build reports one at exit otherwise).
  EXPECT_THROW(CaptureStreamBytes([](GMimeStream* s) {
                 // Some bytes are written first so that the stream is already in use when the
                 // exception unwinds CaptureStreamBytes and its handle releases the stream.
                 g_mime_stream_write_string(s, "partial");
                 throw std::runtime_error("conversion failed");
               }),
               std::runtime_error);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
