// The hand-written messages of testdata/ through the part helpers and the body conversions: which
// parts become bodies and attachments, the texts they decode to, the dates, the address pairs and
// the one-off entry identifiers of their senders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/EnrichedToHTML.h"
#include "engine/mime/HTMLToPlainText.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MailAddresses.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/mime/RTFToHTML.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::LoadTestMessage;
using testing::ReadTestFile;
using Pairs = std::vector<AddressPair>;

struct Loaded {
  explicit Loaded(const std::string& name) : message(LoadTestMessage(name)) {
    // The walk hands each MIME part to CollectMessageParts, with `parts` as its user data. A
    // message that did not parse leaves `parts` empty.
    if (message) g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
  }
  // With `crlf` the line ends come out as CR LF whatever the message has; without it as LF.
  std::string Text(bool crlf = true) const {
    return parts.textPart ? GetDecodedPartText(GMIME_PART(parts.textPart.get()), crlf) : "<none>";
  }
  // The source of the formatted body as it stands. It need not be HTML: the enriched and RTF tests
  // get their markup here and convert it themselves.
  std::string Formatted() const {
    return parts.htmlPart ? GetDecodedPartText(GMIME_PART(parts.htmlPart.get()), false) : "<none>";
  }
  // An absent header gives an empty list, so a test can check for absence with empty().
  Pairs Header(const char* name) const {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name);
    return value == nullptr ? Pairs{} : ParseAddressList(value);
  }
  // Seconds since 1970 in UTC; 0 stands for no date.
  int64_t Received() const {
    const GDateTimeHandle date = GetMessageReceivedDate(message.get());
    return date ? g_date_time_to_unix(date.get()) : 0;
  }
  std::string Subject() const {
    const char* subject = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Subject");
    return DecodeHeaderText(subject).value_or("<none>");
  }

  // Declared before `parts`, so it is set when the constructor body walks it, and released after
  // them.
  GObjectHandle<GMimeMessage> message;
  MessageParts parts;
};

// GMime allocates the type string for the caller, hence the copy and the g_free.
std::string MimeType(GMimeObject* object) {
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
  std::string text(type);
  g_free(type);
  return text;
}

TEST(MessageCorpus, PlainTextWithLFLineEnds) {
  const Loaded m("plain-lf.eml");
  EXPECT_EQ(m.Text(), "Hello Bob,\r\n\r\nthis message has LF line ends.\r\n-- \r\nAnn\r\n");
  EXPECT_EQ(m.Text(false), "Hello Bob,\n\nthis message has LF line ends.\n-- \nAnn\n");
  EXPECT_FALSE(m.parts.htmlPart);
  // 15:04:05 +0200 is 13:04:05 UTC, 65 seconds before the Received time checked below.
  EXPECT_EQ(GetMessageDate(m.message.get()), 1662987845) << "Mon, 12 Sep 2022 15:04:05 +0200";
  EXPECT_EQ(m.Received(), 1662987910) << "the first Received line: 13:05:10 +0000";
  EXPECT_EQ(m.Header("From"), (Pairs{{L"Ann Example", L"ann@example.com"}}));
  // An address without a display name keeps an empty name; the address is not copied into it.
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_to(m.message.get())),
            (Pairs{{L"Bob Builder", L"bob@example.org"}, {L"", L"carol@example.net"}}));
  // The comma belongs to the name, so splitting the header at every comma would break this.
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_cc(m.message.get())),
            (Pairs{{L"Dan, the Reviewer", L"dan@example.com"}}));
  EXPECT_TRUE(m.Header("Sender").empty());
}

TEST(MessageCorpus, PlainTextWithCRLFLineEnds) {
  // Checks the file itself first: if its line ends had been turned into LF, the test below would
  // still pass but no longer show that CR LF is kept single.
  ASSERT_NE(ReadTestFile("plain-crlf.eml").find("\r\n\r\nLine one.\r\n"), std::string::npos);
  const Loaded m("plain-crlf.eml");
  EXPECT_EQ(m.Text(), "Line one.\r\nLine two, with caf\xC3\xA9.\r\n") << "CR LF is not doubled";
  // 11:59:58 UTC on 4 October 2022; the message was received four seconds later, at 12:00:02.
  EXPECT_EQ(GetMessageDate(m.message.get()), 1664884798);
  EXPECT_EQ(m.Received(), 1664884802);
  EXPECT_EQ(m.Header("Sender"), (Pairs{{L"Assistant of Erin", L"assistant@example.com"}}));
  EXPECT_EQ(m.Header("Reply-To"), (Pairs{{L"Frank", L"frank@example.com"}, {L"Grace", L"grace@example.net"}}));
  EXPECT_EQ(m.Header("Delivered-To"), (Pairs{{L"", L"bob@example.org"}}));

  const ReplyRecipients reply = MakeReplyRecipients(m.Header("Reply-To"));
  EXPECT_EQ(reply.names, L"Frank;Grace");
  EXPECT_EQ(reply.addresses, L"frank@example.com;grace@example.net");
  const std::vector<unsigned char>& list = reply.entries;
  // Frank: 24 + 12 + 10 + 36 = 82 bytes, padded to 88 with its size; Grace: 24 + 12 + 10 + 36 = 82 too.
  ASSERT_EQ(list.size(), 8u + 88 + 88);
  // Three little-endian numbers of four bytes: 2 entries, 176 = 88 + 88 bytes of entries, and 82,
  // the size of the first. That size counts neither its own four bytes nor the padding: 4 + 82 =
  // 86, rounded up to 88.
  EXPECT_EQ(std::vector<unsigned char>(list.begin(), list.begin() + 12),
            (std::vector<unsigned char>{2, 0, 0, 0, 176, 0, 0, 0, 82, 0, 0, 0}));
}

TEST(MessageCorpus, MultipartAlternative) {
  const Loaded m("alternative.eml");
  EXPECT_EQ(m.Text(), "Plain version.\r\n");
  std::string text;
  ASSERT_TRUE(HTMLToPlainText(m.Formatted(), text));
  EXPECT_EQ(text, "HTML version .\n") << "the title is not text; the bold word is an inline piece";
  // Both versions are bodies; neither may turn up a second time among the other parts.
  EXPECT_TRUE(m.parts.attachmentParts.empty());
  EXPECT_TRUE(m.parts.inlineParts.empty());
}

TEST(MessageCorpus, MultipartRelatedWithContentId) {
  const Loaded m("related-cid.eml");
  EXPECT_FALSE(m.parts.textPart);
  EXPECT_NE(m.Formatted().find("cid:logo.1@example.com"), std::string::npos);
  ASSERT_EQ(m.parts.inlineParts.size(), 1u);
  GMimeObject* picture = GMIME_OBJECT(m.parts.inlineParts[0].get());
  EXPECT_EQ(MimeType(picture), "image/png");
  // The identifier comes without angle brackets, so it matches the text after "cid:" in the HTML
  // as it is.
  EXPECT_STREQ(g_mime_object_get_content_id(picture), "logo.1@example.com");
  GObjectHandle<GMimeStream> png = AdoptGObject(GetDecodedContentStream(GMIME_PART(picture)));
  char signature[8] = {};
  ASSERT_EQ(g_mime_stream_read(png.get(), signature, sizeof signature), 8);
  // The length is given because the array has no terminator. The signature holds both CR LF and a
  // lone LF, so any line end conversion of the picture would show here.
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1A\n");
  ASSERT_EQ(m.parts.attachmentParts.size(), 1u);
  EXPECT_EQ(MimeType(GMIME_OBJECT(m.parts.attachmentParts[0].get())), "application/pdf");
  // rfind from position 0 tests only whether the content begins with this text.
  EXPECT_EQ(GetDecodedPartText(m.parts.attachmentParts[0].get(), false).rfind("%PDF-1.4\n", 0), 0u);
}

TEST(MessageCorpus, Latin1InBase64AndQuotedPrintable) {
  // The literals are split because a hex escape takes in every hex digit after it: the "e" and the
  // "a" that follow would otherwise become part of the escape.
  const std::string expected =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln,\r\nna\xC3\xAFve fa\xC3\xA7"
      "ade \xC3\xA0 la carte";
  EXPECT_EQ(Loaded("latin1-base64.eml").Text(), expected + ".\r\n");
  EXPECT_EQ(Loaded("latin1-qp.eml").Text(), expected + ", and a long line that is broken by a soft line break.\r\n");
}

TEST(MessageCorpus, EncodedWordSubjectAndNames) {
  const Loaded m("encoded-subject.eml");
  EXPECT_EQ(m.Subject(), "Umlauts \xC3\xA4\xC3\xB6\xC3\xBC and caf\xC3\xA9");
  EXPECT_EQ(m.Header("From"), (Pairs{{L"Ren\u00E9e Fran\u00E7ois", L"renee@example.fr"}}));
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_to(m.message.get())),
            (Pairs{{L"\u00D3scar", L"oscar@example.es"}}));
}

TEST(MessageCorpus, DatedByReceivedLinesOnly) {
  const Loaded m("received-only.eml");
  // GetMessageDate stops after one Received line, while GetMessageReceivedDate goes on to the next
  // until one gives a date.
  EXPECT_EQ(GetMessageDate(m.message.get()), 0) << "only the first Received line is tried, and it has no date";
  EXPECT_EQ(m.Received(), 1665295628) << "the first Received line with a date: Sun, 9 Oct 2022 06:07:08 +0000";
}

TEST(MessageCorpus, DatedByDeliveryDate) {
  const Loaded m("delivery-date.eml");
  // 11:00:00 UTC on 10 October 2022, and 11:12:13 for the receipt. GetMessageDate never looks at
  // Delivery-Date; GetMessageReceivedDate prefers it to a Date header, even one that stands
  // earlier.
  EXPECT_EQ(GetMessageDate(m.message.get()), 1665399600);
  EXPECT_EQ(m.Received(), 1665400333);
}

TEST(MessageCorpus, AddressGroups) {
  const Loaded m("address-groups.eml");
  // Group members come out as one flat list, and no group name appears in it.
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_to(m.message.get())),
            (Pairs{{L"", L"sam@example.com"}, {L"Tess", L"tess@example.com"}, {L"Uma", L"uma@example.com"}}));
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_cc(m.message.get())), Pairs{});
  // An address without a domain is kept.
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_bcc(m.message.get())), (Pairs{{L"", L"localuser"}}));
}

TEST(MessageCorpus, CJKAndAstralPlaneNames) {
  const Loaded m("cjk-names.eml");
  EXPECT_EQ(m.Header("From"), (Pairs{{L"\u5C71\u7530\u592A\u90CE", L"taro@example.jp"}}));
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_to(m.message.get())),
            (Pairs{{L"\u738B\u5C0F\u660E", L"xiaoming@example.cn"}, {L"\u3055\u304F\u3089", L"sakura@example.jp"}}));
  const Pairs cc = AddressPairsFromList(g_mime_message_get_cc(m.message.get()));
  EXPECT_EQ(cc, (Pairs{{L"\U0002000B\U00020089 Astral", L"astral@example.com"},
                       {L"Emoji \U0001F600", L"emoji@example.com"}}));
  EXPECT_EQ(m.Subject(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D");
  // The four-byte sequence is U+2000B, the character that also begins the first Cc name.
  EXPECT_EQ(m.Text(),
            "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA\xE3\x80\x81\xF0\xA0\x80\x8B\xE3\x80\x82\r\n");

  // The name starts after 24 bytes. U+1F600 becomes the surrogates D83D and DE00, so the name
  // takes 6 * 2 + 4 bytes and its terminator 2, 18 in all.
  const std::vector<unsigned char> id = MakeOneOffEntryId(cc[1].first, L"SMTP", cc[1].second);
  // "Emoji " and the surrogate pair 3D D8 00 DE, then the terminator.
  const std::vector<unsigned char> name(id.begin() + 24, id.begin() + 24 + 18);
  EXPECT_EQ(name,
            (std::vector<unsigned char>{'E', 0, 'm', 0, 'o', 0, 'j', 0, 'i', 0, ' ', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(MessageCorpus, EnrichedTextBody) {
  const Loaded m("enriched.eml");
  EXPECT_FALSE(m.parts.textPart);
  ASSERT_TRUE(m.parts.htmlPart);
  // Enriched text takes the place of the HTML body, so a caller must look at the type before it
  // treats the part as HTML.
  EXPECT_EQ(MimeType(m.parts.htmlPart.get()), "text/enriched");
  std::string html;
  ASSERT_TRUE(EnrichedToHTML(m.Formatted(), html));
  EXPECT_EQ(html,
            "<b>Hi</b> <i>there</i>,\r\none line\r\ncontinues, and a new<br>\r\nparagraph with &lt;angle&gt; &amp; "
            "more.\r\n<?color><?param red>Red text<?/color>\r\n<pre>keep\r\nthese lines</pre>");
}

TEST(MessageCorpus, RTFBody) {
  const Loaded m("rtf-body.eml");
  ASSERT_TRUE(m.parts.htmlPart);
  EXPECT_EQ(MimeType(m.parts.htmlPart.get()), "text/rtf");
  std::string html;
  ASSERT_TRUE(RTFToHTML(m.Formatted(), html));
  // Only the inside of the body element is compared. The search for ">" starts at the body tag, so
  // attributes in that tag do not matter.
  const size_t start = html.find('>', html.find("<body")) + 1;
  EXPECT_EQ(html.substr(start, html.rfind("</body>") - start),
            "<p><span style=\"font-family:'Arial';\">Hello <b>bold</b> and <i>italic</i>, <u>underlined</u>.</span>"
            "</p><p><span style=\"font-family:'Arial';color:#ff0000;\">Red</span><span style=\"font-family:'Arial';\">"
            " text with caf\xC3\xA9 and \xE2\x82\xAC"
            "uro.<br>Next line.</span></p><p><span style=\"font-family:'Times New Roman';\">Times text.</span></p>");
  std::string text;
  ASSERT_TRUE(HTMLToPlainText(html, text));
  // Each inline element is followed by a space of its own, so "bold" has two before "and": the
  // added one and the one in the text.
  EXPECT_EQ(text,
            "Hello bold  and italic , underlined .\nRed  text with caf\xC3\xA9 and \xE2\x82\xAC"
            "uro. \nNext line.\n"
            "Times text.\n");
}

TEST(MessageCorpus, EncryptedAfterAText) {
  const Loaded m("pgp-encrypted.eml");
  EXPECT_EQ(m.Text(), "A note before the encrypted part.\r\n");
  // The parts of the encrypted section are kept in their order, and the text before them stays the
  // body.
  ASSERT_EQ(m.parts.inlineParts.size(), 2u);
  EXPECT_EQ(MimeType(GMIME_OBJECT(m.parts.inlineParts[0].get())), "application/pgp-encrypted");
  EXPECT_EQ(MimeType(GMIME_OBJECT(m.parts.inlineParts[1].get())), "application/octet-stream");
}

TEST(MessageCorpus, UndeclaredWindows1252Text) {
  const Loaded m("undeclared-1252.eml");
  // The euro sign and the curly quotes tell Windows-1252 from Latin-1, which has control
  // characters at those bytes; the accented letter is the same in both.
  EXPECT_EQ(m.Text(), "Caf\xC3\xA9 costs 3 \xE2\x82\xAC, \xE2\x80\x9Cquoted\xE2\x80\x9D.\r\n");
}

TEST(MessageCorpus, ForwardedMessage) {
  const Loaded m("forwarded.eml");
  EXPECT_EQ(m.Text(), "See the message below.\r\n");
  ASSERT_EQ(m.parts.embeddedMessages.size(), 1u);
  // The embedded part keeps ownership of the inner message, so no handle takes it.
  GMimeMessage* inner = g_mime_message_part_get_message(m.parts.embeddedMessages[0].get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(GetMessageDate(inner), 1665954000);
  ASSERT_EQ(m.parts.attachmentParts.size(), 1u);
  EXPECT_EQ(GetDecodedPartText(m.parts.attachmentParts[0].get(), false), "Attached notes.\n");
}

// Cuts each message at every length, from nothing to the whole, and runs the readers on what is
// left. Nothing is compared: the test passes when every call returns.
TEST(MessageCorpus, EveryCutOfEveryMessageIsHandled) {
  // The list is written by hand, so a new test message must be added here too. Each cut is parsed
  // afresh, so the time grows with the square of a file's size.
  const char* names[] = {"plain-lf.eml",      "plain-crlf.eml",     "alternative.eml",     "related-cid.eml",
                         "latin1-base64.eml", "latin1-qp.eml",      "encoded-subject.eml", "received-only.eml",
                         "delivery-date.eml", "address-groups.eml", "cjk-names.eml",       "enriched.eml",
                         "rtf-body.eml",      "pgp-encrypted.eml",  "undeclared-1252.eml", "forwarded.eml"};
  for (const char* name : names) {
    const std::string bytes = ReadTestFile(name);
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      GObjectHandle<GMimeMessage> message = testing::ParseMessage(bytes.substr(0, cut));
      if (!message) continue;
      MessageParts parts;
      g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
      for (const GObjectHandle<GMimeObject>& body : {parts.textPart, parts.htmlPart}) {
        // The bodies are held as general MIME objects, so the type is checked before the cast.
        if (body && GMIME_IS_PART(body.get())) GetDecodedPartText(GMIME_PART(body.get()), true);
      }
      for (const auto& part : parts.attachmentParts) GetDecodedPartText(part.get(), false);
      GetMessageDate(message.get());
      GetMessageReceivedDate(message.get());
      // A cut inside the headers can leave no From line.
      const char* from = g_mime_object_get_header(GMIME_OBJECT(message.get()), "From");
      if (from != nullptr) ParseAddressList(from);
      AddressPairsFromList(g_mime_message_get_to(message.get()));
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
