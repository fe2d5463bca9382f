/*
 * Builds messages property by property, converts them and compares the MIME text with exact
 * expected bytes, for the mbox envelope, S/MIME messages and meeting messages. A test writes
 * properties, attachments and recipients first, then passes the message to the fixture's Commit
 * and converts what Commit returns. Most checks go through ConvertToMIME, while a few tests call
 * the converter's own methods to check one step. Meeting output is also split into its parts, and
 * the calendar part is parsed with libical.
 */
#include "engine/converters/PSTMessageToMIMEConverter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/converters/testing/ICalendarCheck.h"
#include "engine/converters/testing/MIMEStructure.h"
#include "engine/converters/testing/PSTMessageFixture.h"
#include "engine/mime/testing/LocalZone.h"
#include "pst/messaging/property_writers.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::AddAttachment;
using converters_testing::AttachmentSpec;
using converters_testing::BytesOf;
using converters_testing::ConvertToMIME;
using converters_testing::Holds;
using converters_testing::PSTMessage;
using converters_testing::PSTMessageFixture;

class PSTMessageToMIMEConverterTest : public ::testing::Test {
 protected:
  // A message with a subject and sender, and a From of its own.
  PSTMessage Plain(const std::wstring& messageClass = L"IPM.Note") {
    PSTMessage m = fixture_.NewMessage(messageClass);
    m->write_prop(kTagSubject, std::wstring(L"Hello"));
    m->write_prop(kTagSentRepresentingName, std::wstring(L"Ann"));
    m->write_prop(kTagSentRepresentingEmailAddress, std::wstring(L"ann@example.com"));
    m->write_prop(kTagSentRepresentingAddressType, std::wstring(L"SMTP"));
    return m;
  }

  PSTMessageFixture fixture_;
  // The envelope line prints a time without naming a zone, so the expected hour holds only with a
  // fixed zone: 1551794829 is 14:07:09 in UTC.
  testing::ScopedDefaultZone zone_{"UTC"};
};

TEST_F(PSTMessageToMIMEConverterTest, EnvelopeLine) {
  PSTMessage m = Plain();
  m->write_prop(kTagMessageDeliveryTime, int64_t{1551794829});  // 5 March 2019 14:07:09
  // This time falls in September 2001, so the 2019 date expected below also shows that the
  // delivery time wins when both are present.
  m->write_prop(kTagClientSubmitTime, int64_t{1000000000});
  m = fixture_.Commit(m);
  // rfind with position 0 can match only at the very start, so the envelope must be the first line
  // and the From header the second. Lines end in a bare line feed here.
  EXPECT_EQ(ConvertToMIME(m, true, true).rfind("From - Tue Mar 05 14:07:09 2019\nFrom: \"Ann\" <ann@example.com>\n", 0),
            0u);
  // The envelope needs both flags.
  EXPECT_EQ(ConvertToMIME(m, false, true).find("From - "), std::string::npos);
  EXPECT_EQ(ConvertToMIME(m, true, false).find("From - "), std::string::npos);
}

TEST_F(PSTMessageToMIMEConverterTest, EnvelopeOfAMessageWithoutDatesIsNow) {
  const PSTMessage m = fixture_.Commit(Plain());
  // Only the year is compared, because the clock moves on between this reading and the conversion.
  const time_t now = time(nullptr);
  char year[8];
  strftime(year, sizeof year, "%Y", gmtime(&now));
  const std::string text = ConvertToMIME(m, true, true);
  const std::string envelope = text.substr(0, text.find('\n'));
  EXPECT_EQ(envelope.rfind("From - ", 0), 0u);
  EXPECT_EQ(envelope.substr(envelope.size() - 4), year);
}

TEST_F(PSTMessageToMIMEConverterTest, NoMessage) {
  PSTMessageToMIMEConverter converter(true, true, true, 1252);
  std::ostringstream out;
  // With empty arguments after the stream, the result must be the code for a missing message and
  // the stream must stay empty.
  EXPECT_EQ(converter.Convert(out, {}, {}, {}), kMIMEConversionNoMessage);
  EXPECT_TRUE(out.str().empty());
}

TEST_F(PSTMessageToMIMEConverterTest, ClassifySecureMessage) {
  struct Case {
    std::wstring messageClass;
    std::vector<AttachmentSpec> attachments;
    int kind;
  };
  const AttachmentSpec pkcs7{L"", L"smime.p7m", L"", L"application/pkcs7-mime", L"", BytesOf("x")};
  // A secure kind needs a message class that marks it, exactly one attachment, and an attachment
  // that fits by type or by name. The class is matched without regard to case, as the first row
  // shows, but type and name are not: smime.P7M and Application/PKCS7-MIME both give
  // kNormalMessage. An application/octet-stream attachment counts by the name smime.p7m, but not
  // by p7m alone.
  const Case cases[] = {
      {L"ipm.note.smime", {pkcs7}, kOpaqueSecureMessage},
      {L"IPM.Note.SMIME", {pkcs7, pkcs7}, kNormalMessage},
      {L"IPM.Note.GpgOL.OpaqueEncrypted",
       {{L"", L"", L"", L"application/x-pkcs7-mime", L"", BytesOf("x")}},
       kOpaqueSecureMessage},
      {L"IPM.Note", {{L"", L"", L"", L"multipart/signed", L"", BytesOf("x")}}, kNormalMessage},
      {L"IPM.Note.SMIME.MultipartSigned",
       {{L"", L"", L"", L"multipart/signed", L"", BytesOf("x")}},
       kSignedSecureMessage},
      {L"IPM.Note.SMIME",
       {{L"", L"smime.p7m", L"", L"application/octet-stream", L"", BytesOf("x")}},
       kOpaqueSecureMessage},
      {L"IPM.Note.SMIME", {{L"", L"smime.P7M", L"", L"application/octet-stream", L"", BytesOf("x")}}, kNormalMessage},
      {L"IPM.Note.SMIME", {{L"", L"p7m", L"", L"application/octet-stream", L"", BytesOf("x")}}, kNormalMessage},
      {L"IPM.Note.SMIME", {{L"", L"", L"", L"application/octet-stream", L"", BytesOf("x")}}, kNormalMessage},
      {L"IPM.Note.SMIME", {{L"", L"", L"", L"Application/PKCS7-MIME", L"", BytesOf("x")}}, kNormalMessage},
      {L"IPM.Note.SMIME", {}, kNormalMessage},
  };
  for (const Case& c : cases) {
    PSTMessage m = fixture_.NewMessage(c.messageClass);
    for (const AttachmentSpec& a : c.attachments) AddAttachment(*m, a);
    m = fixture_.Commit(m);
    PSTMessageToMIMEConverter converter(false, false, true, 1252);
    EXPECT_EQ(converter.ClassifySecureMessage(*m), c.kind)
        << ZentrelStringUtilities::WStringToUTF8(c.messageClass) << " with " << c.attachments.size();
  }
}

TEST_F(PSTMessageToMIMEConverterTest, OpaqueMessage) {
  // 100 bytes make 136 base64 characters (34 groups of 4), more than the 76 that a MIME line may
  // hold, so the body has to be broken into lines.
  const std::string blob(100, '\x7f');
  struct Case {
    AttachmentSpec attachment;
    std::string partHeader;
  };
  // Without a name or type the defaults smime.p7m and application/pkcs7-mime are used. An ASCII
  // name is quoted, and a name with other letters takes the name*= form of RFC 2231, where é
  // becomes its UTF-8 bytes %C3%A9. The disposition says smime.p7m in each row.
  const Case cases[] = {
      {{L"", L"", L"", L"", L"", BytesOf(blob)}, "Content-Type:application/pkcs7-mime; name=smime.p7m\r\n"},
      {{L"", L"mail.p7m", L"", L"application/x-pkcs7-mime", L"", BytesOf(blob)},
       "Content-Type:application/x-pkcs7-mime; name=\"mail.p7m\"\r\n"},
      {{L"", L"\u00e9t\u00e9.p7m", L"", L"application/pkcs7-mime", L"", BytesOf(blob)},
       "Content-Type:application/pkcs7-mime; name*=utf-8''%C3%A9t%C3%A9.p7m\r\n"},
  };
  for (const Case& c : cases) {
    PSTMessage m = Plain(L"IPM.Note.SMIME");
    AddAttachment(*m, c.attachment);
    m = fixture_.Commit(m);
    PSTMessageToMIMEConverter converter(false, false, true, 1252);
    std::ostringstream out;
    EXPECT_EQ(converter.WriteOpaqueSecureMessage(out, *m, nullptr), 0);
    const std::string text = out.str();
    const std::string part = c.partHeader +
                             "Content-Transfer-Encoding: base64\r\n"
                             "Content-Disposition: attachment;filename=smime.p7m\r\n\r\n";
    ASSERT_NE(text.find(part), std::string::npos) << text;
    std::ostringstream base64;
    Base64EncodeLines(reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int64_t>(blob.size()), base64,
                      "\r\n");
    EXPECT_EQ(text.substr(text.find(part) + part.size()), base64.str() + "\r\n\r\n");
  }
}

TEST_F(PSTMessageToMIMEConverterTest, SignedMessage) {
  // The entity holds three kinds of line ending: CRLF, a lone line feed after "start" and a lone
  // carriage return after "x". One of its lines already begins with ">From".
  const std::string entity =
      "Content-Type: multipart/signed;\r\n"
      "\tprotocol=\"application/pkcs7-signature\"; boundary=\"b\"\r\n"
      "MIME-Version: 1.0\r\n"
      "\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nFrom the start\n>From x\rend\r\n--b--\r\n";
  PSTMessage m = Plain(L"IPM.Note.SMIME.MultipartSigned");
  AddAttachment(*m, {L"", L"smime.p7m", L"", L"multipart/signed", L"", BytesOf(entity)});
  m = fixture_.Commit(m);

  const std::string mime = ConvertToMIME(m);
  // The folded Content-Type keeps its line break and tab, the entity's MIME-Version is dropped,
  // and each line ending becomes CRLF. Lines that begin with "From " stay unquoted outside mbox
  // output.
  const std::string signedPart =
      "Content-Type: multipart/signed;\r\n"
      "\tprotocol=\"application/pkcs7-signature\"; boundary=\"b\"\r\n"
      "\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nFrom the start\r\n>From x\r\nend\r\n--b--\r\n";
  // Sizes are unsigned, so a shorter message would make the subtraction below wrap around.
  ASSERT_GE(mime.size(), signedPart.size());
  EXPECT_EQ(mime.substr(mime.size() - signedPart.size()), signedPart);
  EXPECT_EQ(mime.find("MIME-Version: 1.0\r\nMIME-Version"), std::string::npos);

  const std::string mbox = ConvertToMIME(m, true);
  // An mbox reader takes a line that starts with "From " as the start of the next message, so such
  // a line gets a ">" in front. The line that already had one gets a second, so that removing one
  // from each restores the text.
  const std::string quoted = "--b\nContent-Type: text/plain\n\n>From the start\n>>From x\nend\n--b--\n";
  EXPECT_EQ(mbox.substr(mbox.size() - quoted.size()), quoted);
}

TEST_F(PSTMessageToMIMEConverterTest, SignedEntityWithoutEmptyLine) {
  PSTMessage m = Plain(L"IPM.Note.SMIME.MultipartSigned");
  AddAttachment(*m,
                {L"", L"", L"", L"multipart/signed", L"", BytesOf("Content-Type: multipart/signed\r\nX: y\r\nrest")});
  m = fixture_.Commit(m);
  const std::string mime = ConvertToMIME(m);
  // The 34 characters are the 30 of the Content-Type line and two CRLF pairs. With no empty line
  // to end the entity's header, neither "X: y" nor "rest" may follow them.
  EXPECT_EQ(mime.substr(mime.size() - 34), "Content-Type: multipart/signed\r\n\r\n");
}

// A meeting request, response or cancellation carries its iCalendar object as the last
// alternative of its bodies, a text/calendar part with the method of its class, which libical reads
// back; one that has an iCalendar attachment already gets none besides it.
TEST_F(PSTMessageToMIMEConverterTest, MeetingMessagesCarryTheirCalendarObject) {
  // Named properties have no fixed id. The file's own map assigns one, so each tag is made at run
  // time and holds only for the fixture's file.
  const auto named = [this](uint32_t lid, uint16_t type) {
    return pstcore::make_prop_tag(
        pstcore::GetOrCreateNamedPropById(fixture_.Store().get_name_map(), kPSETIDAppointment, lid, true), type);
  };
  const pstcore::prop_tag start = named(0x820D, 0x0040);
  const pstcore::prop_tag end = named(0x820E, 0x0040);
  const pstcore::prop_tag location = named(0x8208, 0x001F);
  struct Case {
    const wchar_t* messageClass;
    icalproperty_method method;
    const char* partStatus;  // of the reply's attendee
  };
  // A null partStatus marks the rows that are not replies. The two response classes differ only in
  // their last part, and that part decides the expected PARTSTAT.
  const Case cases[] = {
      {L"IPM.Schedule.Meeting.Request", ICAL_METHOD_REQUEST, nullptr},
      {L"IPM.Schedule.Meeting.Canceled", ICAL_METHOD_CANCEL, nullptr},
      {L"IPM.Schedule.Meeting.Resp.Pos", ICAL_METHOD_REPLY, "ACCEPTED"},
      {L"IPM.Schedule.Meeting.Resp.Tent", ICAL_METHOD_REPLY, "TENTATIVE"},
  };
  for (const Case& c : cases) {
    PSTMessage m = Plain(c.messageClass);
    m->write_prop(kTagSenderName, std::wstring(L"Ann"));
    m->write_prop(kTagSenderEmailAddress, std::wstring(L"ann@example.com"));
    m->write_prop(kTagSenderAddressType, std::wstring(L"SMTP"));
    m->write_prop(kTagBody, std::wstring(L"Let us meet."));
    m->write_prop(start, int64_t{1710496800});  // 2024-03-15 10:00 UTC
    m->write_prop(end, int64_t{1710500400});
    m->write_prop(location, std::wstring(L"Room 4"));
    converters_testing::AddRecipients(*m, {{L"Bob", L"bob@example.com"}});
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    const std::string what = ZentrelStringUtilities::WStringToUTF8(c.messageClass);
    EXPECT_EQ(converters_testing::Structure(mime), "multipart/alternative[text/plain,text/calendar]") << what;
    const std::vector<std::string> contents = converters_testing::LeafContents(mime);
    ASSERT_EQ(contents.size(), 2u) << what;
    EXPECT_EQ(contents[0], "Let us meet.");
    converters_testing::ICalComponent calendar(icalparser_parse_string(contents[1].c_str()));
    ASSERT_TRUE(calendar) << contents[1];
    const auto errors = converters_testing::CalendarErrors(calendar.get());
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front() << "\n" << contents[1];
    EXPECT_EQ(icalcomponent_get_method(calendar.get()), c.method) << what;
    icalcomponent* event = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    ASSERT_NE(event, nullptr) << contents[1];
    EXPECT_EQ(icaltime_as_timet_with_zone(icalcomponent_get_dtstart(event), icaltimezone_get_utc_timezone()),
              1710496800);
    EXPECT_STREQ(icalcomponent_get_location(event), "Room 4");
    // Two truth values are compared: the status must be CANCELLED for the cancellation and must
    // not be for the other rows.
    EXPECT_EQ(icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED, c.method == ICAL_METHOD_CANCEL) << what;
    const std::string text = contents[1];
    // In a reply the roles turn round: the sender Ann is the attendee who answers, and the
    // recipient Bob is the organizer. In a request or cancellation Ann is the organizer. The CRLF
    // on both sides of a search text pins a whole line.
    if (c.partStatus != nullptr) {
      EXPECT_NE(text.find("\r\nORGANIZER;CN=\"Bob\":MAILTO:bob@example.com\r\n"), std::string::npos) << text;
      EXPECT_NE(
          text.find("\r\nATTENDEE;CN=\"Ann\";PARTSTAT=" + std::string(c.partStatus) + ":MAILTO:ann@example.com\r\n"),
          std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find("\r\nORGANIZER;CN=\"Ann\":MAILTO:ann@example.com\r\n"), std::string::npos) << text;
      EXPECT_NE(text.find("MAILTO:bob@example.com\r\n"), std::string::npos) << text;
    }
  }

  // Only the .ics name tells that the attachment is a calendar, since its type is
  // application/octet-stream. That is enough to leave out the generated text/calendar part, so the
  // body stays a single text/plain.
  PSTMessage withFile = Plain(L"IPM.Schedule.Meeting.Request");
  withFile->write_prop(kTagBody, std::wstring(L"Let us meet."));
  AddAttachment(*withFile, {L"invite.ics", L"", L"", L"application/octet-stream", L"", BytesOf("BEGIN:VCALENDAR")});
  withFile = fixture_.Commit(withFile);
  const std::string mime = ConvertToMIME(withFile);
  EXPECT_EQ(converters_testing::Structure(mime), "multipart/mixed[text/plain,application/octet-stream]");
}

// A reply goes to the organizer: the recipient row marked as the organizer's, wherever it stands
// among several recipients; without such a row, the first one addressed.
TEST_F(PSTMessageToMIMEConverterTest, AReplyGoesToTheOrganizersRowAmongSeveralRecipients) {
  using converters_testing::Organizer;
  using converters_testing::RecipientRow;
  const RecipientRow bob(L"Bob", L"bob@example.com");
  const RecipientRow carol(L"Carol", L"carol@example.com");
  const RecipientRow dan(L"Dan", L"dan@example.com");
  // Each row lists the recipients in order, with the ORGANIZER line they must give. In the fourth
  // row Room is marked as the organizer but has no address to put behind MAILTO, so the first
  // recipient with one, Carol, is taken instead.
  const struct {
    const char* what;
    std::vector<RecipientRow> rows;
    const char* organizer;
  } cases[] = {
      {"the organizer last", {bob, carol, Organizer(dan)}, "ORGANIZER;CN=\"Dan\":MAILTO:dan@example.com"},
      {"the organizer between others", {bob, Organizer(carol), dan}, "ORGANIZER;CN=\"Carol\":MAILTO:carol@example.com"},
      {"the organizer first", {Organizer(bob), carol, dan}, "ORGANIZER;CN=\"Bob\":MAILTO:bob@example.com"},
      {"the organizer's row without an address",
       {Organizer(RecipientRow(L"Room", L"")), carol, dan},
       "ORGANIZER;CN=\"Carol\":MAILTO:carol@example.com"},
      {"no organizer's row", {bob, carol, dan}, "ORGANIZER;CN=\"Bob\":MAILTO:bob@example.com"},
  };
  for (const auto& c : cases) {
    PSTMessage m = Plain(L"IPM.Schedule.Meeting.Resp.Pos");
    m->write_prop(kTagSenderName, std::wstring(L"Ann"));
    m->write_prop(kTagSenderEmailAddress, std::wstring(L"ann@example.com"));
    m->write_prop(kTagSenderAddressType, std::wstring(L"SMTP"));
    m->write_prop(kTagBody, std::wstring(L"Yes."));
    converters_testing::AddRecipients(*m, c.rows);
    m = fixture_.Commit(m);
    const std::vector<std::string> contents = converters_testing::LeafContents(ConvertToMIME(m));
    ASSERT_EQ(contents.size(), 2u) << c.what;
    const std::string& text = contents[1];
    EXPECT_NE(text.find("\r\n" + std::string(c.organizer) + "\r\n"), std::string::npos) << c.what << "\n" << text;
    // Equal first and last positions mean that the word occurs once. If it were absent both would
    // be npos, which the check before rules out.
    EXPECT_EQ(text.find("ORGANIZER"), text.rfind("ORGANIZER")) << c.what << ": one organizer\n" << text;
    EXPECT_NE(text.find("\r\nATTENDEE;CN=\"Ann\";PARTSTAT=ACCEPTED:MAILTO:ann@example.com\r\n"), std::string::npos)
        << c.what << "\n"
        << text;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
