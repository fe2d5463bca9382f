// Attachment parts of converted messages: order, names, data, embedded messages, pictures of the
// RTF body, and attachments that cannot be written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/testing/CompressedRTFStreams.h"
#include "engine/converters/testing/MIMEStructure.h"
#include "engine/converters/testing/PSTMessageFixture.h"
#include "engine/converters/testing/ReadFaults.h"
#include "engine/mime/testing/LocalZone.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::AddAttachment;
using converters_testing::AttachmentSpec;
using converters_testing::BytesOf;
using converters_testing::ConvertToMIME;
using converters_testing::Holds;
using converters_testing::LeafContents;
using converters_testing::PSTMessage;
using converters_testing::PSTMessageFixture;
using converters_testing::Structure;

// An HTML body that names the pictures of the tests.
constexpr char kHtml[] = "<p>html</p><img src=\"cid:b@x\"><img src=\"cid:d@x\"><img src=\"cid:i@x\">";

// A test here adds attachments before Commit and converts the message that Commit returns. What
// AddAttachment does not set, such as the attach method or a flag, is written afterwards through
// SetAttachmentValue.
class MIMEAttachmentPartsTest : public ::testing::Test {
 protected:
  // With both a text and an HTML body the message opens with a multipart/alternative part, so the
  // structures expected below have it in front of the attachments. The caller adds its attachments
  // to the returned message and then has to commit it.
  PSTMessage WithBodies() {
    PSTMessage m = fixture_.NewMessage();
    m->write_prop(kTagSubject, std::wstring(L"Attachments"));
    m->write_prop(kTagBody, std::wstring(L"text"));
    m->write_prop(kTagHtml, BytesOf(kHtml));
    // Code page 65001 is UTF-8, the character set the HTML bytes are in.
    m->write_prop(kTagInternetCodepage, int32_t{65001});
    return m;
  }

  // Sets an attachment's property after the message was committed, and saves it.
  static void SetAttachmentValue(const PSTMessage& m, size_t index, uint32_t tag, uint32_t value) {
    // The index counts from 0 in table order, which is the order of the AddAttachment calls. The
    // loop does not compare it with the end of the table, so it must be less than the number of
    // attachments.
    auto it = m->attachment_begin();
    for (size_t i = 0; i < index; ++i) ++it;
    pstcore::attachment a = *it;
    a.get_property_bag().write_inline_prop(tag, value);
    a.get_property_bag().get_node()->save();
  }

  PSTMessageFixture fixture_;
  // Dates are formatted in the default time zone, so it is held at UTC and the output does not
  // depend on the machine.
  testing::ScopedDefaultZone zone_{"UTC"};
};

// B and D carry content ids that the HTML names, so they go into multipart/related beside the
// bodies. A and C have none and follow in multipart/mixed. Added as A, B, C, D, they are written
// as B, D, A, C.
TEST_F(MIMEAttachmentPartsTest, InlineFirstThenOthersEachInTableOrder) {
  PSTMessage m = WithBodies();
  AddAttachment(*m, {L"A.txt", L"", L"", L"text/plain", L"", BytesOf("A")});
  AddAttachment(*m, {L"B.png", L"", L"", L"image/png", L"b@x", BytesOf("B")});
  AddAttachment(*m, {L"C.txt", L"", L"", L"text/plain", L"", BytesOf("C")});
  AddAttachment(*m, {L"D.png", L"", L"", L"image/png", L"d@x", BytesOf("D")});
  m = fixture_.Commit(m);
  const std::string mime = ConvertToMIME(m);
  // A boundary is a constant followed by the message's node id. This lets the test find the
  // delimiter that closes the related part.
  const std::string related = std::string(kRelatedBoundary) + std::to_string(m->get_id());
  const size_t b = mime.find("filename= \"B.png\"");
  const size_t d = mime.find("filename= \"D.png\"");
  const size_t close = mime.find("--" + related + "--");
  const size_t a = mime.find("filename= \"A.txt\"");
  const size_t c = mime.find("filename= \"C.txt\"");
  // The closing delimiter has to lie between the two groups. A missing name gives npos, the
  // largest position, which breaks the chain for any name but the last; the contents compared
  // below settle that one.
  EXPECT_TRUE(b < d && d < close && close < a && a < c) << mime;
  EXPECT_TRUE(Holds(mime, "Content-Disposition:inline; filename= \"D.png\"\r\nContent-ID: <d@x>\r\n"));
  EXPECT_TRUE(Holds(mime, "Content-Disposition:attachment; filename= \"A.txt\"\r\n"));
  EXPECT_EQ(Structure(mime),
            "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/png,image/png],"
            "text/plain,text/plain]");
  // Leaves are listed in the order they are written: both bodies first, then the data of the
  // inline pictures, then that of the other attachments.
  EXPECT_EQ(LeafContents(mime), (std::vector<std::string>{"text", kHtml, "B", "D", "A", "C"}));
}

// The three attachments take different paths: a picture named by the HTML, one that is dropped
// altogether, and one whose method gives a part without header or data. The content id h@x does
// not occur in the HTML.
TEST_F(MIMEAttachmentPartsTest, HiddenAndOtherMethods) {
  PSTMessage m = WithBodies();
  AddAttachment(*m, {L"inline.png", L"", L"", L"image/png", L"i@x", BytesOf("I")});
  AddAttachment(*m, {L"hidden.txt", L"", L"", L"text/plain", L"h@x", BytesOf("H")});
  AddAttachment(*m, {L"ole.bin", L"", L"", L"", L"", BytesOf("O")});
  m = fixture_.Commit(m);
  SetAttachmentValue(m, 1, 0x7FFD0003, 2);        // rendered in the body: left out
  SetAttachmentValue(m, 2, kTagAttachMethod, 6);  // OLE: a delimiter before an empty part
  const std::string mime = ConvertToMIME(m);
  EXPECT_FALSE(Holds(mime, "hidden.txt"));
  EXPECT_FALSE(Holds(mime, "ole.bin"));
  const std::string mixed = std::string(kMixedBoundary) + std::to_string(m->get_id());
  // The first delimiter ends its line, and the next line break already belongs to the closing
  // delimiter. The part between them is therefore empty, and neither the file name nor the data of
  // ole.bin is written.
  EXPECT_TRUE(Holds(mime, "\r\n--" + mixed + "\r\n\r\n--" + mixed + "--\r\n")) << mime;
}

TEST_F(MIMEAttachmentPartsTest, NamesAndTypes) {
  // The strings of a spec are the long file name, the short file name, the display name, the
  // content type and the content id. The header is a piece of text that must occur in the output
  // unchanged.
  struct Case {
    AttachmentSpec spec;
    std::string header;
  };
  const Case cases[] = {
      {{L"r\u00e9sum\u00e9.pdf", L"", L"R\u00e9sum\u00e9", L"application/pdf", L"", BytesOf("%PDF")},
       "Content-Type: application/pdf; name*=utf-8''R%C3%A9sum%C3%A9\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition:attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n\r\n"},
      {{L"", L"SHORT.TXT", L"say \"hi\".txt", L"", L"", BytesOf("x")},
       "Content-Type: application/octet-stream; name= \"say \\\"hi\\\".txt\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition:attachment; filename= \"SHORT.TXT\"\r\n\r\n"},
      {{L"evil\r\nX-Injected: 1", L"", L"", L"text/plain", L"", BytesOf("x")},
       "Content-Disposition:attachment; filename*=utf-8''evil%0D%0AX-Injected%3A%201\r\n"},
      // No name: no parameter, and no separator before none.
      {{L"", L"", L"", L"text/plain", L"", BytesOf("x")},
       "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition:attachment\r\n"},
  };
  for (const Case& c : cases) {
    PSTMessage m = WithBodies();
    AddAttachment(*m, c.spec);
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    EXPECT_TRUE(Holds(mime, c.header)) << mime;
    // A raw line break in a name would end the field and turn the rest of the name into a header
    // field of its own.
    EXPECT_FALSE(Holds(mime, "\r\nX-Injected"));
  }
  // GMime reads the names back.
  PSTMessage m = WithBodies();
  AddAttachment(*m, {L"r\u00e9sum\u00e9 \"1\".pdf", L"", L"", L"application/pdf", L"", BytesOf("%PDF")});
  m = fixture_.Commit(m);
  const std::string mime = ConvertToMIME(m);
  auto message = testing::ParseMessage(mime);
  GMimeMultipart* top = GMIME_MULTIPART(g_mime_message_get_mime_part(message.get()));
  // Part 0 is the multipart/alternative with the bodies, so the single attachment is part 1.
  GMimeObject* pdf = g_mime_multipart_get_part(top, 1);
  // This name has both an accent and quotes, and it must come back as UTF-8 with neither escapes
  // nor percent signs left.
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(pdf)), "r\xc3\xa9sum\xc3\xa9 \"1\".pdf");
}

// A long file name that is present but has no bytes still counts as the file name, so the part
// gets no filename parameter and short.txt is not used.
TEST_F(MIMEAttachmentPartsTest, EmptyLongFileNameHidesTheShortOne) {
  PSTMessage m = WithBodies();
  AddAttachment(*m, {L"", L"short.txt", L"", L"", L"", BytesOf("x")});
  m = fixture_.Commit(m);
  auto it = m->attachment_begin();
  pstcore::attachment a = *it;
  // The empty value has to be written directly. An empty string in the spec does not have this
  // effect: in NamesAndTypes such an attachment gets its short name.
  a.get_property_bag().write_prop(kTagAttachLongFilename, std::vector<uint8_t>{});
  a.get_property_bag().get_node()->save();
  EXPECT_TRUE(Holds(ConvertToMIME(m), "Content-Disposition:attachment\r\n"));
}

TEST_F(MIMEAttachmentPartsTest, DataInLinesOf76) {
  // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, exactly one full line. With
  // 58 bytes one byte is left over for a second line.
  for (const size_t size : {size_t{57}, size_t{58}}) {
    PSTMessage m = WithBodies();
    AddAttachment(*m, {L"d.bin", L"", L"", L"", L"", std::vector<uint8_t>(size, 0xAB)});
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    const std::string line(76, 'q');
    // Three bytes AB AB AB encode as q6ur, which repeats along the full line.
    const std::string full = "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6ur";
    // The single byte AB left over from 58 becomes qw==. After a full last line three line ends
    // are expected, after a short one two.
    const std::string expected =
        size == 57 ? "\r\n\r\n" + full + "\r\n\r\n\r\n" : "\r\n\r\n" + full + "\r\nqw==\r\n\r\n";
    EXPECT_TRUE(Holds(mime, expected)) << size << "\n" << mime;
  }
}

// Three messages lie one inside the other, and the two inner ones have no HTML, so their
// multipart/mixed starts directly with text/plain. The attachment of the innermost shows that
// parts are written at the deepest level too.
TEST_F(MIMEAttachmentPartsTest, EmbeddedMessagesSeveralLevelsDeep) {
  PSTMessage m = WithBodies();
  AddAttachment(*m, {L"outer.txt", L"", L"", L"text/plain", L"", BytesOf("outer")});
  auto middle = pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  middle->write_prop(kTagSubject, std::wstring(L"Middle"));
  middle->write_prop(kTagBody, std::wstring(L"From the middle"));
  auto inner = pstcore::CreateEmbeddedMessageAttachment(*middle, L"IPM.Note");
  inner->write_prop(kTagSubject, std::wstring(L"Inner"));
  inner->write_prop(kTagBody, std::wstring(L"Inner body"));
  AddAttachment(*inner, {L"inner.bin", L"", L"", L"", L"", BytesOf("deep")});
  // The embedded messages are written from the inside out, and both before the outer message is
  // committed.
  pstcore::WriteEmbeddedMessageObjects(*inner);
  pstcore::WriteEmbeddedMessageObjects(*middle);
  m = fixture_.Commit(m);
  for (const bool unix : {false, true}) {
    const std::string mime = ConvertToMIME(m, unix, true);
    // The mbox envelope line is not part of the message, so parsing starts after the first line
    // feed.
    EXPECT_EQ(Structure(mime.substr(unix ? mime.find('\n') + 1 : 0)),
              "multipart/mixed[multipart/alternative[text/plain,text/html],text/plain,"
              "message/rfc822(multipart/mixed[text/plain,message/rfc822(multipart/mixed[text/plain,"
              "application/octet-stream])])]");
    EXPECT_TRUE(Holds(mime, "Subject: Inner"));
    // One envelope line, and the embedded body's "From " line quoted in mbox output only.
    EXPECT_EQ(Holds(mime, "From - "), unix);
    // The envelope line stands at position 0, so a search from position 1 finds a second one that
    // an embedded message might have written.
    EXPECT_EQ(mime.find("From - ", 1), std::string::npos);
    EXPECT_TRUE(Holds(mime, unix ? "\n>From the middle" : "\r\nFrom the middle"));
  }
}

// An attached message keeps its file name (the long one, else the short one) in its part's
// Content-Disposition; one without a file name gets none, whatever its display name.
TEST_F(MIMEAttachmentPartsTest, AnEmbeddedMessageKeepsItsFileName) {
  // The names are the file name, the display name and the content type. The second case leaves the
  // type empty and still expects message/rfc822.
  const struct {
    pstcore::embedded_attachment_names names;
    const char* disposition;
  } cases[] = {
      {{L"fwd.eml", L"fwd.eml", L"message/rfc822"}, "Content-Disposition: attachment; filename= \"fwd.eml\"\r\n"},
      {{L"R\u00FCckl\u00E4ufer.eml", L"", L""},
       "Content-Disposition: attachment; filename*=utf-8''R%C3%BCckl%C3%A4ufer.eml\r\n"},
      {{L"", L"The subject", L"message/rfc822"}, "Content-Disposition: attachment\r\n"},
  };
  for (const auto& c : cases) {
    PSTMessage m = WithBodies();
    auto inner = pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note", c.names);
    inner->write_prop(kTagSubject, std::wstring(L"Inner"));
    inner->write_prop(kTagBody, std::wstring(L"Inner body"));
    pstcore::WriteEmbeddedMessageObjects(*inner);
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    // The three fields must follow each other directly. The disposition of an embedded message has
    // a space after its colon, which that of an ordinary file attachment does not have.
    EXPECT_TRUE(
        Holds(mime, std::string("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n") + c.disposition))
        << mime;
  }
}

// The first attachment fails when its single byte is read as an embedded message. The conversion
// then ends with a warning, not a failure, and goes on to the second.
TEST_F(MIMEAttachmentPartsTest, FailedAttachmentsAreNamedAndTheRestWritten) {
  PSTMessage m = WithBodies();
  AddAttachment(*m, {L"not-a-message.eml", L"", L"", L"", L"", BytesOf("x")});
  AddAttachment(*m, {L"good.txt", L"", L"", L"", L"", BytesOf("good")});
  m = fixture_.Commit(m);
  SetAttachmentValue(m, 0, kTagAttachMethod, 5);  // says embedded message, holds bytes
  DiagnosticCapture diagnostics;
  // The converter is called directly because the test needs its result with the list of what was
  // left out, not just the text.
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  std::ostringstream out;
  const ItemResult result = converter.Convert(out, m, {}, {});
  EXPECT_EQ(result, kOperationWarnings);
  ASSERT_EQ(result.LeftOut().size(), 1u);
  EXPECT_EQ(result.LeftOut()[0],
            L"embedded message \"not-a-message.eml\" could not be written: attachment data object too short");
  // The loss is reported in two places, in the result and once in the log.
  EXPECT_EQ(diagnostics.Count("not-a-message.eml"), 1);
  EXPECT_EQ(LeafContents(out.str()).back(), "good");
}

// A read the disk refuses fails the whole conversion, wherever it happens: a part left out for it
// would be a loss reported as a success. Damaged bytes either fail it too or leave out only the
// attachment they belong to, which is then named in the log.
TEST_F(MIMEAttachmentPartsTest, EveryReadFaultFailsTheConversionOrIsNamed) {
  PSTMessage m = WithBodies();
  // 20000 bytes do not fit into one block of a PST file, which holds about 8 KB, so reads can also
  // fail in the middle of the data.
  AddAttachment(*m, {L"big.pdf", L"", L"", L"application/pdf", L"", std::vector<uint8_t>(20000, 0x42)});
  AddAttachment(*m, {L"logo.png", L"", L"", L"image/png", L"logo@x", BytesOf("PNG")});
  auto inner = pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  inner->write_prop(kTagSubject, std::wstring(L"Inner"));
  inner->write_prop(kTagBody, std::wstring(L"Inner body"));
  AddAttachment(*inner, {L"inner.txt", L"", L"", L"text/plain", L"", BytesOf("deep")});
  pstcore::WriteEmbeddedMessageObjects(*inner);
  m = fixture_.Commit(m);
  // A run gets a database of its own, so the message is looked up there by its node id and the
  // object made above is not used.
  const pstcore::node_id nid = m->get_id();
  DiagnosticCapture quiet;
  using converters_testing::RunOutcome;
  for (const auto fault : {converters_testing::ReadFault::kUnreadable, converters_testing::ReadFault::kDamaged}) {
    const std::vector<RunOutcome> outcomes =
        converters_testing::RunWithEachReadFailing(fixture_.Path(), fault, [nid](const auto& db) {
          PSTMessageToMIMEConverter converter(false, false, true, 1252);
          std::ostringstream out;
          return static_cast<int>(
              converter.Convert(out, pstcore::MakeMessageObject(db->lookup_node(nid), nullptr), {}, {}).Code());
        });
    // With too few reads the loop below would check next to nothing and still pass.
    ASSERT_GT(outcomes.size(), 10u);
    // Outcome 0 is the run without a fault and has to succeed. Outcome n belongs to the run whose
    // read n failed.
    EXPECT_EQ(outcomes[0].kind, RunOutcome::kReturned);
    EXPECT_EQ(outcomes[0].result, static_cast<int>(kOperationSucceeded));
    for (size_t read = 1; read < outcomes.size(); ++read) {
      const RunOutcome& o = outcomes[read];
      if (fault == converters_testing::ReadFault::kUnreadable) {
        EXPECT_EQ(o.kind, RunOutcome::kIOError) << "read " << read << ": " << o.what;
      } else {
        // Damage may make the library refuse the file or end in warnings. A plain success would
        // hide the loss and fails the test.
        EXPECT_TRUE(o.kind == RunOutcome::kLibraryRefused ||
                    (o.kind == RunOutcome::kReturned && o.result == static_cast<int>(kOperationWarnings)))
            << "read " << read << ": " << o.kind << " " << o.what;
      }
    }
  }
}

// The message has neither a text nor an HTML property, so its HTML part comes from the RTF. The
// hidden attachment joins that part in multipart/related, while the picture inside the RTF follows
// as an attachment.
TEST_F(MIMEAttachmentPartsTest, PicturesAfterInlineAttachments) {
  PSTMessage m = fixture_.NewMessage();
  m->write_prop(kTagSubject, std::wstring(L"Pictures"));
  AddAttachment(*m, {L"i.png", L"", L"", L"image/png", L"i@x", BytesOf("I")});
  // The RTF picture has tag 12 and is a PNG, which gives the name Image 12.png. Its four bytes 89
  // 50 4E 47 become iVBORw== in base64.
  m->write_prop(0x10090102,
                converters_testing::LiteralStream("{\\rtf1 x{\\x{\\pict\\pngblip\\bliptag12 89504e47}}\\par}"));
  m = fixture_.Commit(m);
  SetAttachmentValue(m, 0, 0x7FFE000B, 1);  // hidden: a picture of the body
  const std::string mime = ConvertToMIME(m);
  EXPECT_EQ(Structure(mime), "multipart/mixed[multipart/related[text/html,image/png],application/octet-stream]");
  EXPECT_TRUE(Holds(mime,
                    "Content-Type: application/octet-stream; name= \"Image 12.png\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename= \"Image 12.png\"\r\n\r\n\r\niVBORw==\r\n\r\n"))
      << mime;
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
