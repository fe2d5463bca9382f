// The MIME structure of converted messages, chosen from their bodies and attachments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/CompressedRTFFormat.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/testing/CompressedRTFStreams.h"
#include "engine/converters/testing/MIMEStructure.h"
#include "engine/converters/testing/PSTMessageFixture.h"
#include "engine/converters/testing/ReadFaults.h"
#include "engine/mime/testing/LocalZone.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::AddAttachment;
using converters_testing::BytesOf;
using converters_testing::ConvertToMIME;
using converters_testing::Holds;
using converters_testing::LeafContents;
using converters_testing::PSTMessage;
using converters_testing::PSTMessageFixture;
using converters_testing::Structure;

// What follows the header block's last synthesised field.
std::string AfterHeaders(const std::string& mime) {
  const std::string last = "MIME-Version: 1.0\r\n";
  // The cut is made after the first occurrence, and what remains begins with the top part's own
  // Content-Type field, so tests can compare the body exactly without repeating the subject, date
  // or address fields.
  return mime.substr(mime.find(last) + last.size());
}

// A test builds its message with NewMessage, adds attachments or more properties, then hands it to
// fixture_.Commit and goes on with the handle that returns, which is the one converted. The
// fixture and the UTC default zone are members, so they last for the whole test, and a test that
// changes the zone's effect on dates would have to replace zone_.
class MIMEMessageStructureTest : public ::testing::Test {
 protected:
  // The message comes back uncommitted so that callers can still add properties and attachments.
  // With both flags false it has a subject and no body property at all, which is different from an
  // empty body.
  PSTMessage NewMessage(bool text, bool html) {
    PSTMessage m = fixture_.NewMessage();
    m->write_prop(kTagSubject, std::wstring(L"Shapes"));
    if (text) m->write_prop(kTagBody, std::wstring(L"Plain text"));
    if (html) {
      // The image refers to the content id pic1. Tests that add a picture with that id therefore
      // get it placed beside the HTML in multipart/related, without setting any flag on the
      // attachment.
      m->write_prop(kTagHtml, BytesOf("<p>HTML</p><img src=\"cid:pic1\">"));
      // 65001 is the UTF-8 code page, which is why the HTML part is expected to carry
      // charset="UTF-8".
      m->write_prop(kTagInternetCodepage, int32_t{65001});
    }
    return m;
  }

  // A boundary is a fixed prefix per multipart kind followed by the message's node id in decimal.
  // It differs from message to message, so expected text has to be put together from the message
  // under test and cannot be a constant.
  std::string Boundary(const char* prefix, const PSTMessage& m) { return prefix + std::to_string(m->get_id()); }

  PSTMessageFixture fixture_;
  testing::ScopedDefaultZone zone_{"UTC"};
};

TEST_F(MIMEMessageStructureTest, TextOnly) {
  const PSTMessage m = fixture_.Commit(NewMessage(true, false));
  EXPECT_EQ(AfterHeaders(ConvertToMIME(m)),
            "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "Plain text");
}

TEST_F(MIMEMessageStructureTest, NoBodyAtAll) {
  const PSTMessage m = fixture_.Commit(NewMessage(false, false));
  // A message without a body still gets one empty text part. It has no Content-Transfer-Encoding
  // field and its charset is in lower case, unlike the part written for a real text body, so the
  // two expectations cannot share a string.
  EXPECT_EQ(AfterHeaders(ConvertToMIME(m)), "Content-Type: text/plain;charset=\"utf-8\"\r\n\r\n");
}

TEST_F(MIMEMessageStructureTest, TextAndHtml) {
  const PSTMessage m = fixture_.Commit(NewMessage(true, true));
  const std::string alternative = Boundary(kAlternativeBoundary, m);
  // The CRLF before each "--" belongs to the delimiter, not to the part, so "Plain text" ends
  // without a line end of its own. In quoted-printable the equals sign is written as =3D, hence
  // src=3D"cid:pic1" for the stored src="cid:pic1".
  EXPECT_EQ(AfterHeaders(ConvertToMIME(m)),
            "Content-Type: multipart/alternative;\r\n boundary=\"" + alternative +
                "\"\r\n\r\nThis is a multi-part message in MIME 1.0 format\r\n\r\n"
                "\r\n--" +
                alternative +
                "\r\nContent-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "Plain text"
                "\r\n--" +
                alternative +
                "\r\nContent-Type: text/html;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "<p>HTML</p><img src=3D\"cid:pic1\">"
                "\r\n--" +
                alternative + "--\r\n\r\n\r\n");
}

// Each row pairs a choice of bodies and attachments with the resulting tree, written as
// type[child,child]. The nesting order is fixed: alternative holds the two bodies, related wraps
// that with inline pictures, and mixed wraps the whole with ordinary files. A level with nothing
// to add is left out, so HTML alone is a bare text/html.
TEST_F(MIMEMessageStructureTest, Shapes) {
  struct Case {
    const char* what;
    bool text;
    bool html;
    std::vector<converters_testing::AttachmentSpec> attachments;
    std::string structure;
  };
  // The content id matches the image named in NewMessage's HTML, so this one goes inline; the PDF
  // below has an empty content id and stays an ordinary attachment.
  const converters_testing::AttachmentSpec picture{L"p.png", L"", L"", L"image/png", L"pic1", BytesOf("PNG")};
  const converters_testing::AttachmentSpec pdf{L"d.pdf", L"", L"", L"application/pdf", L"", BytesOf("%PDF")};
  // The last row shows that a file without a body still gets a text/plain part in front of it, so
  // the attachment is never the first part there.
  const Case cases[] = {
      {"html with an inline picture", false, true, {picture}, "multipart/related[text/html,image/png]"},
      {"everything",
       true,
       true,
       {picture, pdf},
       "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/png],application/pdf]"},
      {"text and a file", true, false, {pdf}, "multipart/mixed[text/plain,application/pdf]"},
      {"html only", false, true, {}, "text/html"},
      {"bodies and an inline picture",
       true,
       true,
       {picture},
       "multipart/related[multipart/alternative[text/plain,text/html],image/png]"},
      {"a file and no body", false, false, {pdf}, "multipart/mixed[text/plain,application/pdf]"},
  };
  for (const Case& c : cases) {
    PSTMessage m = NewMessage(c.text, c.html);
    for (const auto& a : c.attachments) AddAttachment(*m, a);
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    EXPECT_EQ(Structure(mime), c.structure) << c.what << "\n" << mime;
  }
}

// An attachment with a content id goes with the HTML body into the multipart/related part when it
// is hidden (as Outlook marks a picture of the body), or says nothing of it and the HTML names
// it; otherwise it stays an attachment of the multipart/mixed, and keeps its content id.
TEST_F(MIMEMessageStructureTest, InlineByTheHiddenFlagOrByTheHtml) {
  struct Case {
    const char* what;
    const char* html;
    // Empty means that the property is not written at all, which leaves the decision to the HTML;
    // false is written as 0 and overrules a reference in the HTML.
    std::optional<bool> hidden;
    std::string structure;
  };
  const Case cases[] = {
      {"hidden", "<p>x</p>", true, "multipart/related[text/html,image/png]"},
      {"named by the HTML", "<img src=\"CID:pic%40one\">", std::nullopt, "multipart/related[text/html,image/png]"},
      {"named, but not hidden", "<img src='cid:pic@one'>", false, "multipart/mixed[text/html,image/png]"},
      {"not named", "<p>cid:pic@one.more</p>", std::nullopt, "multipart/mixed[text/html,image/png]"},
  };
  for (const Case& c : cases) {
    PSTMessage m = NewMessage(false, false);
    m->write_prop(kTagHtml, BytesOf(c.html));
    AddAttachment(*m, {L"p.png", L"", L"", L"image/png", L"pic@one", BytesOf("PNG")});
    m = fixture_.Commit(m);
    if (c.hidden) {
      // The message has just one attachment, so the first is the picture. The flag goes straight
      // into the property bag after the commit, so the attachment's node has to be saved again
      // before the conversion.
      pstcore::attachment picture = *m->attachment_begin();
      picture.get_property_bag().write_inline_prop(0x7FFE000B, *c.hidden ? 1u : 0u);
      picture.get_property_bag().get_node()->save();
    }
    const std::string mime = ConvertToMIME(m);
    EXPECT_EQ(Structure(mime), c.structure) << c.what << "\n" << mime;
    // The id is stored bare and written in angle brackets, in both the related and the mixed
    // outcome.
    EXPECT_TRUE(Holds(mime, "\r\nContent-ID: <pic@one>\r\n")) << c.what;
  }
}

// A delivery report stays a multipart/report with its report type (from its stored header block,
// else from its class), and its status and the returned headers are text, as the format wants
// them; a part that cannot stand as text (a NUL byte) stays base64.
TEST_F(MIMEMessageStructureTest, AReportKeepsItsTypeAndItsStatusIsText) {
  const std::string status =
      "Reporting-MTA: dns; mx.example.com\r\n\r\nFinal-Recipient: rfc822; nobody@example.com\r\n"
      "Action: failed\r\nStatus: 5.1.1\r\n";
  const std::string headers = "From: Ann <ann@example.com>\r\nSubject: Hello\r\n";
  struct Case {
    const char* what;
    std::wstring messageClass;
    std::wstring stored;
    std::string type;
  };
  // The first row has an ordinary message class, so only the stored header block can make it a
  // report; its report type comes back quoted although it was stored without quotes. The second
  // has no stored block and takes the type from its class, unquoted. The third has neither and
  // becomes multipart/mixed, yet its status part is still 7bit: the encoding follows the part's
  // type, not the container.
  const Case cases[] = {
      {"by its header block", L"IPM.Note",
       L"From: MAILER-DAEMON@example.com\r\nDate: Thu, 16 Mar 2023 10:02:11 +0100\r\n"
       L"Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"b1\"\r\n",
       "Content-Type: multipart/report; report-type=\"delivery-status\";\r\n boundary="},
      {"by its class", L"REPORT.IPM.Note.NDR", L"",
       "Content-Type: multipart/report; report-type=delivery-status;\r\n boundary="},
      {"no report", L"IPM.Note", L"", "Content-Type: multipart/mixed;\r\n boundary="},
  };
  for (const Case& c : cases) {
    PSTMessage m = fixture_.NewMessage(c.messageClass);
    m->write_prop(kTagBody, std::wstring(L"Your message could not be delivered."));
    if (!c.stored.empty()) m->write_prop(kTagTransportMessageHeaders, c.stored);
    AddAttachment(*m, {L"", L"", L"", L"message/delivery-status", L"", BytesOf(status)});
    AddAttachment(*m, {L"", L"", L"", L"text/rfc822-headers", L"", BytesOf(headers)});
    // The NUL in the middle is what rules out 7bit here; without it this part would no longer
    // exercise the base64 fallback.
    AddAttachment(*m, {L"", L"", L"", L"message/rfc822", L"", std::vector<uint8_t>{'a', 0, 'b'}});
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    EXPECT_TRUE(Holds(mime, c.type)) << c.what << "\n" << mime;
    EXPECT_TRUE(Holds(mime, "Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: 7bit\r\n")) << c.what;
    EXPECT_TRUE(Holds(mime, "Content-Type: text/rfc822-headers\r\nContent-Transfer-Encoding: 7bit\r\n"));
    EXPECT_TRUE(Holds(mime, "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n"));
    // The status must appear byte for byte, its blank line between the field groups included, with
    // the next delimiter directly after it.
    EXPECT_TRUE(Holds(mime, "\r\n\r\n" + status + "\r\n--")) << mime;
    const std::vector<std::string> contents = LeafContents(mime);
    // The leaves are the text body, the status, the headers and the base64 message/rfc822 part, in
    // that order, so index 0 is the body and the attachments start at 1.
    ASSERT_EQ(contents.size(), 4u) << mime;
    EXPECT_EQ(contents[1], status);
    EXPECT_EQ(contents[2], headers);
  }
}

TEST_F(MIMEMessageStructureTest, ClosingDelimitersInOrder) {
  PSTMessage m = NewMessage(true, true);
  AddAttachment(*m, {L"p.png", L"", L"", L"image/png", L"pic1", BytesOf("PNG")});
  AddAttachment(*m, {L"d.pdf", L"", L"", L"application/pdf", L"", BytesOf("%PDF")});
  m = fixture_.Commit(m);
  const std::string mime = ConvertToMIME(m);
  const size_t alternative = mime.find("--" + Boundary(kAlternativeBoundary, m) + "--");
  const size_t related = mime.find("--" + Boundary(kRelatedBoundary, m) + "--");
  const size_t mixed = mime.find("--" + Boundary(kMixedBoundary, m) + "--");
  // find returns npos, the largest size_t, for a missing delimiter. The two strict comparisons
  // together with the check that mixed is not npos therefore also prove that all three closing
  // delimiters exist.
  EXPECT_LT(alternative, related);
  EXPECT_LT(related, mixed);
  EXPECT_NE(mixed, std::string::npos);
  EXPECT_NE(mime.find(" boundary=\"" + Boundary(kRelatedBoundary, m) + "\"\r\n"), std::string::npos);
}

TEST_F(MIMEMessageStructureTest, HiddenAttachmentOpensNoMixedPart) {
  PSTMessage m = NewMessage(true, false);
  AddAttachment(*m, {L"hidden.txt", L"", L"", L"text/plain", L"", BytesOf("hidden")});
  m = fixture_.Commit(m);
  pstcore::attachment hidden = *m->attachment_begin();
  hidden.get_property_bag().write_inline_prop(0x7FFD0003, 2);
  hidden.get_property_bag().get_node()->save();
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  std::ostringstream out;
  converter.Convert(out, m, {}, {});
  // The attachment is still in the message, but neither the structure nor the part flags may count
  // it, or the text would be wrapped in a multipart/mixed with a single part.
  EXPECT_EQ(converter.structure(), kStructureText);
  EXPECT_EQ(converter.partFlags(), kPartTextOnly);
  EXPECT_EQ(Structure(out.str()), "text/plain");
}

// A compressed RTF body of two pictures and some text.
std::vector<uint8_t> RtfWithPictures() {
  // There are three \pict groups but two pictures: the metafile under \nonshppict is the fallback
  // for the PNG before it and must not be counted. The PNG is given in hex, so 89504e47 becomes
  // the bytes 0x89 P N G, while \bin3 announces three raw bytes, JPG.
  const std::string rtf =
      "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Before the pictures.\\par "
      "{\\*\\shppict{\\pict\\pngblip\\bliptag1 89504e47}}{\\*\\nonshppict{\\pict\\wmetafile8 0102}}"
      "\\par Between.\\par {\\x{\\pict\\jpegblip\\bliptag2\\bin3 JPG}}\\par After.}";
  return converters_testing::LiteralStream(rtf);
}

TEST_F(MIMEMessageStructureTest, HtmlFromCompressedRtf) {
  PSTMessage m = NewMessage(false, false);
  m->write_prop(kTagInternetCodepage, int32_t{1252});
  m->write_prop(0x10090102, RtfWithPictures());
  m = fixture_.Commit(m);
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  std::ostringstream out;
  converter.Convert(out, m, {}, {});
  // HTML made from RTF is UTF-8 whatever the message's own code page, here 1252.
  EXPECT_EQ(converter.htmlCodePage(), 65001u);
  // No attachment was added to the message; the mixed flag comes from the pictures taken out of
  // the RTF, which are written as attachments.
  EXPECT_EQ(converter.partFlags(), kPartHtmlOnly | kPartMixedAttachment);
  EXPECT_EQ(converter.structure(), kStructureMixed);
  // The HTML and pictures taken from the RTF must not outlive the conversion inside the converter.
  EXPECT_TRUE(converter.rtfHtml().empty());
  EXPECT_TRUE(converter.rtfPictures().empty());
  const std::string mime = out.str();
  EXPECT_EQ(Structure(mime), "multipart/mixed[text/html,application/octet-stream,application/octet-stream]");
  const std::vector<std::string> contents = LeafContents(mime);
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_NE(contents[0].find("Before the pictures."), std::string::npos);
  // Each picture leaves a marker in the HTML at its old place, naming the attachment that holds
  // it. The angle brackets are escaped so that they show as text.
  EXPECT_NE(contents[0].find("&lt;&lt;&lt; Attachment : Image 1.png &gt;&gt;&gt;"), std::string::npos) << contents[0];
  EXPECT_EQ(contents[1], "\x89PNG");
  EXPECT_EQ(contents[2], "JPG");
  EXPECT_NE(mime.find("name= \"Image 1.png\""), std::string::npos);
}

TEST_F(MIMEMessageStructureTest, DamagedOrShadowedRtf) {
  // A stream with a broken CRC gives no HTML: the text body alone is written.
  std::vector<uint8_t> damaged = RtfWithPictures();
  // The compressed RTF format starts with a 16-byte header, so byte 20 lies in the contents: the
  // sizes and the stored CRC stay as they were, and the contents no longer match that CRC.
  damaged[20] ^= 0x55;
  PSTMessage m = NewMessage(true, false);
  m->write_prop(0x10090102, damaged);
  m = fixture_.Commit(m);
  EXPECT_EQ(Structure(ConvertToMIME(m)), "text/plain");
  // A stored HTML body wins: the RTF is not read at all.
  PSTMessage html = NewMessage(false, true);
  html->write_prop(0x10090102, RtfWithPictures());
  html = fixture_.Commit(html);
  // Had the RTF been used, its two pictures would have made this a multipart/mixed, as in
  // HtmlFromCompressedRtf.
  EXPECT_EQ(Structure(ConvertToMIME(html)), "text/html");
}

// A compressed RTF body the disk refuses to give is not a damaged one to be passed over: the
// conversion fails with the disk's error, at every read it makes.
TEST_F(MIMEMessageStructureTest, AnRtfBodyTheDiskRefusesFailsTheConversion) {
  std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 ";
  // Six hundred lines come to roughly 15,500 bytes, so reading the body takes more than one block
  // and a fault can also strike after part of it has arrived.
  for (int line = 0; line < 600; ++line) rtf += "Line " + std::to_string(line) + " of the body.\\par ";
  rtf += "}";
  PSTMessage m = NewMessage(false, false);
  m->write_prop(kTagInternetCodepage, int32_t{1252});
  m->write_prop(0x10090102, converters_testing::LiteralStream(rtf));  // larger than one block
  m = fixture_.Commit(m);
  // Each run gets a database of its own, so the message is looked up there by its id instead of
  // through the handle from the fixture.
  const pstcore::node_id nid = m->get_id();
  DiagnosticCapture quiet;
  const auto outcomes = converters_testing::RunWithEachReadFailing(
      fixture_.Path(), converters_testing::ReadFault::kUnreadable, [nid](const auto& db) {
        PSTMessageToMIMEConverter converter(false, false, true, 1252);
        std::ostringstream out;
        const int result = static_cast<int>(
            converter.Convert(out, pstcore::MakeMessageObject(db->lookup_node(nid), nullptr), {}, {}).Code());
        // Even when its read fails, the RTF must count as the HTML body; otherwise the message
        // would look as if it had no body and the error could go unnoticed.
        EXPECT_EQ(converter.partFlags(), kPartHtmlOnly) << "the RTF body was read";
        return result;
      });
  converters_testing::ExpectEveryFaultFails(outcomes, converters_testing::ReadFault::kUnreadable);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
