// The header block of converted messages: stored transport headers and synthesised headers.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/testing/PSTMessageFixture.h"
#include "engine/mime/testing/LocalZone.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::AddRecipients;
using converters_testing::BytesOf;
using converters_testing::ConvertToMIME;
using converters_testing::Holds;
using converters_testing::PSTMessage;
using converters_testing::PSTMessageFixture;
using converters_testing::RecipientRow;

// The header block of a conversion: everything before the first empty line.
std::string HeaderBlock(const std::string& mime) { return mime.substr(0, mime.find("\r\n\r\n") + 2); }

// Fixture for the header tests. Most tests fill properties on a new message and compare text from
// its header block. Headers() commits the message itself; a test that needs the committed item
// again, for a second conversion or its Message-ID, commits it first and calls ConvertToMIME
// directly.
class MIMEHeaderBlockTest : public ::testing::Test {
 protected:
  // A message with a body, so that its header block ends at the body part's header.
  PSTMessage NewMessage() {
    PSTMessage m = fixture_.NewMessage();
    // With a body property and no HTML or attachments, the structure is a single text part, for
    // which WriteContentTypeHeader writes nothing; the Content-Type in the expected blocks comes
    // from the body part. Without this property the converter would write an empty text part,
    // whose charset depends on the message's and the store's code pages.
    m->write_prop(kTagBody, std::wstring(L"text"));
    return m;
  }

  std::string Headers(const PSTMessage& m) { return HeaderBlock(ConvertToMIME(fixture_.Commit(m))); }

  PSTMessageFixture fixture_;
  // Dates made from properties are expected with +0000, so the tests must not depend on the zone
  // of the machine they run on.
  testing::ScopedDefaultZone zone_{"UTC"};
};

// Has a From and a Date but no Message-ID. The Content-Type is folded over two lines and
// MIME-Version carries a comment, so both a dropped continuation line and a rewritten value show
// up in the result.
const char kStored[] =
    "Return-Path: <a@example.com>\r\n"
    "From: Ann <a@example.com>\r\n"
    "Date: Mon, 12 Sep 2022 15:04:05 +0200\r\n"
    "Content-Type: multipart/alternative;\r\n"
    "\tboundary=\"xyz\"\r\n"
    "MIME-Version: 1.0 (produced by hand)\r\n"
    "Subject: Stored\r\n";

// The stored fields keep their order and the stored Subject wins over the subject property. The
// Content-Type goes together with its boundary line, MIME-Version is reduced to its bare value,
// and the missing Message-ID follows the stored fields.
TEST_F(MIMEHeaderBlockTest, StoredTransportHeaders) {
  PSTMessage m = NewMessage();
  m->write_prop(kTagTransportMessageHeaders, std::wstring(ZentrelStringUtilities::UTF8ToWString(kStored)));
  m->write_prop(kTagSubject, std::wstring(L"Property subject"));
  // The commit comes before both uses of the message, because the expected Message-ID and the
  // converted one must be made from the same stored item.
  m = fixture_.Commit(m);
  // A converter separate from the one that writes the message: its MessageId() must give the same
  // text, so a made id may not depend on the converter object.
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  EXPECT_EQ(HeaderBlock(ConvertToMIME(m)),
            "Return-Path: <a@example.com>\r\nFrom: Ann <a@example.com>\r\nDate: Mon, 12 Sep 2022 15:04:05 +0200\r\n"
            "MIME-Version: 1.0\r\nSubject: Stored\r\nMessage-ID: " +
                converter.MessageId(*m) +
                "\r\n"
                "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n");
  // A subject prefix makes the block a synthesised one.
  const std::wstring prefix = L"Fwd: ";
  // The subject is now the prefix followed by the subject property, "Fwd: " and "Property
  // subject"; the stored Subject line plays no part in it.
  const std::string prefixed = ConvertToMIME(m, false, false, nullptr, &prefix);
  EXPECT_TRUE(Holds(prefixed, "Subject: Fwd: Property subject\r\n"));
  EXPECT_FALSE(Holds(prefixed, "Stored"));
}

// Calls the filter directly on stored text, without a message. In these cases the result is false
// exactly when no field is written: for empty text, and for a block that holds nothing but a
// Content-Type.
TEST_F(MIMEHeaderBlockTest, TransportHeaderFiltering) {
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  struct Case {
    std::string stored;
    bool used;
    // Lines come out with CRLF whether the stored text ends them with LF, CR or CRLF.
    std::string written;
  };
  // Text before the first field is skipped, but once fields have begun a line that is no field
  // ends the block: after "--boundary" the X-After field is lost, and "words" after the lone CR
  // ends the last case. A continuation line shares the fate of its field, so "\tmore" stays with
  // Subject while "\tdropped" goes with Content-Description. MIME-Version is rewritten, so its
  // continuation goes too.
  const Case cases[] = {
      {"From: a\nSubject: no date\n", true, "From: a\r\nSubject: no date\r\n"},
      {"", false, ""},
      {"Some words first\nFrom: a\nDate: d\n", true, "From: a\r\nDate: d\r\n"},
      {"From: a\nDate: d\n--boundary\nX-After: 1\n", true, "From: a\r\nDate: d\r\n"},
      {"From: a\nDate: d\nSubject: s\n\tmore\nContent-Description: c\n\tdropped\nX: y\n", true,
       "From: a\r\nDate: d\r\nSubject: s\r\n\tmore\r\nX: y\r\n"},
      {"Content-Type: t\nMIME-Version: 1.0\n\tdropped\nFrom: a\nDate: d\n", true,
       "MIME-Version: 1.0\r\nFrom: a\r\nDate: d\r\n"},
      // Only the fields of the entity go; what describes the message stays.
      {"From: a\nContent-Language: de\nContent-Class: urn:content-classes:message\nContent-ID: <x>\n", true,
       "From: a\r\nContent-Language: de\r\nContent-Class: urn:content-classes:message\r\n"},
      {"Content-Type: t\n\tcontinued\n", false, ""},
      // A lone CR ends a line like any other line end.
      {"From: a\rDate: d\r\nX-Bad: 1\rwords\n", true, "From: a\r\nDate: d\r\nX-Bad: 1\r\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(converter.WriteTransportHeaders(out, c.stored), c.used) << c.stored;
    EXPECT_EQ(out.str(), c.written) << c.stored;
  }
  // Blanks between the name and the colon are accepted, but a blank inside the name is not; that
  // is what tells a field from a sentence that happens to contain a colon.
  EXPECT_TRUE(PSTMessageToMIMEConverter::IsHeaderFieldStart("Subject: x"));
  EXPECT_TRUE(PSTMessageToMIMEConverter::IsHeaderFieldStart("Subject  : x"));
  EXPECT_FALSE(PSTMessageToMIMEConverter::IsHeaderFieldStart("Subject line: x"));
  EXPECT_FALSE(PSTMessageToMIMEConverter::IsHeaderFieldStart("no colon"));
}

// No transport headers are stored, so the whole block is built from properties. The comparison
// covers the complete block, which pins the order of the fields as well as their text.
TEST_F(MIMEHeaderBlockTest, SynthesisedOrderAndFields) {
  PSTMessage m = NewMessage();
  m->write_prop(kTagReturnPath, std::wstring(L"bounce@example.com"));
  m->write_prop(kTagSentRepresentingName, std::wstring(L"Ann Able"));
  m->write_prop(kTagSentRepresentingEmailAddress, std::wstring(L"ann@example.com"));
  m->write_prop(kTagSentRepresentingAddressType, std::wstring(L"SMTP"));
  // Differs from the represented name just in letter case, and its Exchange address has no SMTP
  // counterpart. The Sender field is still written, as an empty group that carries the name.
  m->write_prop(kTagSenderName, std::wstring(L"ann able"));
  m->write_prop(kTagSenderEmailAddress, std::wstring(L"/O=EX/CN=ANN"));
  m->write_prop(kTagSenderAddressType, std::wstring(L"EX"));
  // Two names but one address: R1 takes the address, and R2, left without one, becomes an empty
  // group instead of being dropped.
  m->write_prop(kTagReplyRecipientNames, std::wstring(L"R1;R2"));
  m->write_prop(kTagReplyRecipientAddresses, std::wstring(L"r1@example.com"));
  // Seconds since 1970: 19247 whole days lead to 12 Sep 2022 and the remaining 54245 seconds are
  // 15:04:05. Date, Delivery-Date and the synthesised Received field are all expected to show this
  // one time.
  m->write_prop(kTagClientSubmitTime, int64_t{1662995045});
  // The two leading control characters must not reach the Subject field. The second escape ends at
  // the R because R is no hex digit; a text starting with a letter from A to F would be taken into
  // the escape.
  m->write_prop(kTagSubject, std::wstring(L"\x01\x05Re: Hi"));
  m->write_prop(kTagInternetMessageId, std::wstring(L"<id@example.com>"));
  // Priority and importance are set to opposite ends on purpose of the check: urgent and Low
  // appear side by side, so neither field is derived from the other.
  m->write_prop(kTagPriority, int32_t{1});
  m->write_prop(kTagImportance, int32_t{0});
  m->write_prop(kTagInReplyToId, std::wstring(L"<parent@example.com>"));
  m->write_prop(kTagInternetReferences, std::wstring(L"<a@x> <parent@example.com>"));
  // A row without a type goes to To, 2 to Cc and 3 to Bcc. An empty name is replaced by the
  // address. The Cc row has an Exchange address and takes its last value, an SMTP address,
  // instead; the last value of the Bcc row has no dot in its domain and is not used, which leaves
  // an empty group.
  AddRecipients(*m, {{L"To One", L"one@example.com"},
                     {L"", L"two@example.com"},
                     {L"Cc Exchange", L"/O=EX/CN=CC", 2, L"EX", L"", L"cc@example.org"},
                     {L"Bcc Nowhere", L"/O=EX/CN=B", 3, L"EX", L"", L"no-dot@example"}});
  EXPECT_EQ(Headers(m),
            "Return-Path: <bounce@example.com>\r\n"
            "From: \"Ann Able\" <ann@example.com>\r\n"
            "Sender: \"ann able\":;\r\n"
            "To: \"To One\" <one@example.com>,\r\n \"two@example.com\" <two@example.com>\r\n"
            "Cc: \"Cc Exchange\" <cc@example.org>\r\n"
            "Bcc: \"Bcc Nowhere\":;\r\n"
            "Reply-To: \"R1\" <r1@example.com>,\r\n \"R2\":;\r\n"
            "Date: Mon, 12 Sep 2022 15:04:05 +0000\r\n"
            "Delivery-Date: Mon, 12 Sep 2022 15:04:05 +0000\r\n"
            "Received: by localhost (Synthesized by Zentrel MIME Converter Same as Date. Ignore in case of forensic "
            "analysis.); Mon, 12 Sep 2022 15:04:05 +0000\r\n"
            "Subject: Re: Hi\r\n"
            "Message-ID: <id@example.com>\r\n"
            "Priority: urgent\r\nX-Priority: 1 (High)\r\n"
            "Importance: Low\r\n"
            "In-Reply-To: <parent@example.com>\r\n"
            "References: <a@x> <parent@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n");
}

TEST_F(MIMEHeaderBlockTest, AnExchangeSenderHasItsSMTPAddressOrAnEmptyGroup) {
  struct Case {
    const wchar_t* smtp;  // PidTagSentRepresentingSmtpAddress; null: absent
    const char* from;
  };
  // The same sender with and without an SMTP address. In neither case may the Exchange address
  // appear in the From field.
  for (const Case& c : {Case{L"some.name@example.com", "From: \"Some Name\" <some.name@example.com>\r\n"},
                        Case{nullptr, "From: \"Some Name\":;\r\n"}}) {
    PSTMessage m = NewMessage();
    m->write_prop(kTagSentRepresentingName, std::wstring(L"Some Name"));
    m->write_prop(kTagSentRepresentingAddressType, std::wstring(L"EX"));
    m->write_prop(kTagSentRepresentingEmailAddress, std::wstring(L"/O=ORG/OU=EXCHANGE/CN=RECIPIENTS/CN=SNAME"));
    if (c.smtp != nullptr) m->write_prop(0x5D02001F, std::wstring(c.smtp));
    const std::string headers = Headers(m);
    EXPECT_TRUE(Holds(headers, c.from)) << headers;
    // A mail parser reads the field as an address list that names the sender.
    const std::string value = headers.substr(headers.find("From: ") + 6,
                                             headers.find("\r\n", headers.find("From: ")) - headers.find("From: ") - 6);
    InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
    // An assertion that stops the test, since the calls below need a list to work on.
    ASSERT_NE(list, nullptr) << value;
    // A group counts as one entry of the list even when it has no members, so the length is 1 and
    // the name can be read in both cases.
    ASSERT_EQ(internet_address_list_length(list), 1);
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(list, 0)), "Some Name");
    // The list belongs to the caller and is released here; the address and the name read above are
    // borrowed from it.
    g_object_unref(list);
  }
  // The sender's own SMTP address property serves the Sender field the same way.
  PSTMessage m = NewMessage();
  m->write_prop(kTagSentRepresentingName, std::wstring(L"Boss"));
  m->write_prop(kTagSenderName, std::wstring(L"Assistant"));
  m->write_prop(kTagSenderAddressType, std::wstring(L"EX"));
  m->write_prop(kTagSenderEmailAddress, std::wstring(L"/O=ORG/CN=ASSISTANT"));
  m->write_prop(0x5D01001F, std::wstring(L"assistant@example.com"));
  EXPECT_TRUE(Holds(Headers(m), "Sender: \"Assistant\" <assistant@example.com>\r\n"));
}

TEST_F(MIMEHeaderBlockTest, PriorityAndImportance) {
  struct Case {
    uint32_t tag;
    int32_t value;
    const char* text;
  };
  // Values outside the known range fall back to the middle one: priority 5 gives normal like 0,
  // and importance 3 gives Normal like 1. A priority yields two fields, an importance one.
  const Case cases[] = {
      {kTagPriority, -1, "Priority: nourgent\r\nX-Priority: 5 (Low)\r\n"},
      {kTagPriority, 0, "Priority: normal\r\nX-Priority: 3 (Normal)\r\n"},
      {kTagPriority, 1, "Priority: urgent\r\nX-Priority: 1 (High)\r\n"},
      {kTagPriority, 5, "Priority: normal\r\nX-Priority: 3 (Normal)\r\n"},
      {kTagImportance, 0, "Importance: Low\r\n"},
      {kTagImportance, 1, "Importance: Normal\r\n"},
      {kTagImportance, 2, "Importance: High\r\n"},
      {kTagImportance, 3, "Importance: Normal\r\n"},
  };
  for (const Case& c : cases) {
    // A new message for each case, so the expected lines can come from no property but the one
    // under test.
    PSTMessage m = NewMessage();
    m->write_prop(c.tag, c.value);
    EXPECT_TRUE(Holds(Headers(m), c.text)) << c.text;
  }
}

TEST_F(MIMEHeaderBlockTest, NoDateAndSynthesisedMessageId) {
  PSTMessage m = NewMessage();
  // A submit time of zero counts as no date, not as 1 January 1970. The check for "Date:" also
  // covers Delivery-Date, which ends in the same text.
  m->write_prop(kTagClientSubmitTime, int64_t{0});
  m = fixture_.Commit(m);
  const std::string headers = HeaderBlock(ConvertToMIME(m));
  EXPECT_FALSE(Holds(headers, "Date:"));
  EXPECT_FALSE(Holds(headers, "Received:"));
  // An id is made even though there is no date to make it from, while From and Subject are left
  // out rather than written empty.
  EXPECT_TRUE(Holds(headers, "Message-ID: <")) << headers;
  EXPECT_FALSE(Holds(headers, "From:"));
  EXPECT_FALSE(Holds(headers, "Subject:"));
}

// A Message-ID made for a message that had none is the item's own: messages of one date differ, in
// one file and in two files made alike, and one message gets the same at every conversion.
TEST_F(MIMEHeaderBlockTest, AMadeMessageIdBelongsToItsItem) {
  // Returns the id with its angle brackets: 12 is the length of "Message-ID: ", and the value runs
  // up to the line end.
  const auto messageId = [](const std::string& mime) {
    const size_t at = mime.find("Message-ID: ");
    return mime.substr(at + 12, mime.find("\r\n", at) - at - 12);
  };
  PSTMessageFixture other;
  std::vector<std::string> ids;
  // The first two messages share a file and the third is the first message of another. Body, date
  // and stored headers are identical throughout, so an id made from the contents alone would
  // repeat, and one made from the contents and the place in the file could make the first and
  // third alike.
  for (PSTMessageFixture* file : {&fixture_, &fixture_, &other}) {
    PSTMessage m = file->NewMessage();
    m->write_prop(kTagBody, std::wstring(L"text"));
    m->write_prop(kTagClientSubmitTime, int64_t{1662995045});
    m->write_prop(kTagTransportMessageHeaders, std::wstring(L"From: a@example.com\r\nSubject: same\r\n"));
    m = file->Commit(m);
    const std::string id = messageId(ConvertToMIME(m));
    // A second conversion of the same committed message must repeat the id.
    EXPECT_EQ(messageId(ConvertToMIME(m)), id);
    EXPECT_EQ(id.rfind('<', 0), 0u) << id;
    EXPECT_EQ(id.back(), '>') << id;
    EXPECT_NE(id.find('@'), std::string::npos) << id;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
}

// A stored header block without a Date (or a From) is used all the same: every field it has is
// written, and only what it lacks is added, from the properties.
TEST_F(MIMEHeaderBlockTest, AStoredBlockWithoutDateIsCompletedNotReplaced) {
  PSTMessage m = NewMessage();
  m->write_prop(kTagTransportMessageHeaders,
                std::wstring(L"Received: by mx.example.com; Fri, 17 Mar 2023 03:00:01 +0100\r\n"
                             L"To: admin@example.com\r\nSubject: Report\r\nList-Id: <dev.example.org>\r\n"
                             L"X-Cron-Env: <HOME=/root>\r\nUser-Agent: cron\r\nOrganization: Example\r\n"
                             L"Auto-Submitted: auto-generated\r\nContent-Type: text/plain\r\n"));
  m->write_prop(kTagSentRepresentingName, std::wstring(L"Cron Daemon"));
  m->write_prop(kTagSentRepresentingEmailAddress, std::wstring(L"root@example.com"));
  // The stored block has no Return-Path, yet none is expected in the result: this property is not
  // among those that complete a stored block.
  m->write_prop(kTagReturnPath, std::wstring(L"<root@example.com>"));
  // 02:00:01 UTC on 17 Mar 2023, the same moment as the 03:00:01 +0100 of the stored Received
  // field. The added Date is written in the default zone.
  m->write_prop(kTagClientSubmitTime, int64_t{1679018401});
  m->write_prop(kTagInternetMessageId, std::wstring(L"<made@example.com>"));
  // The stored fields come first and in their own order, without the stored Content-Type; From,
  // Date, Message-ID and MIME-Version follow them.
  EXPECT_EQ(Headers(m),
            "Received: by mx.example.com; Fri, 17 Mar 2023 03:00:01 +0100\r\n"
            "To: admin@example.com\r\nSubject: Report\r\nList-Id: <dev.example.org>\r\n"
            "X-Cron-Env: <HOME=/root>\r\nUser-Agent: cron\r\nOrganization: Example\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "From: \"Cron Daemon\" <root@example.com>\r\n"
            "Date: Fri, 17 Mar 2023 02:00:01 +0000\r\n"
            "Message-ID: <made@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n");
}

// A return path stored with the angle brackets of its field gets no second pair.
TEST_F(MIMEHeaderBlockTest, ReturnPathHasOnePairOfBrackets) {
  // The cases are a bracketed path, a bare one with blanks around it, and the empty path "<>",
  // which is kept as a field of its own. std::pair turns the literals into pointers, so the three
  // entries have one type despite their different lengths, as the braced list requires.
  for (const auto& [stored, field] :
       {std::pair{L"<a@example.com>", "Return-Path: <a@example.com>\r\n"},
        std::pair{L" a@example.com ", "Return-Path: <a@example.com>\r\n"}, std::pair{L"<>", "Return-Path: <>\r\n"}}) {
    PSTMessage m = NewMessage();
    m->write_prop(kTagReturnPath, std::wstring(stored));
    const std::string headers = Headers(m);
    EXPECT_TRUE(Holds(headers, field)) << headers;
    EXPECT_FALSE(Holds(headers, "<<")) << headers;
  }
}

TEST_F(MIMEHeaderBlockTest, HeaderTextNeverBreaksALine) {
  PSTMessage m = NewMessage();
  m->write_prop(kTagSubject, std::wstring(L"Caf\u00e9 menu"));
  // The line break inside the name would start a Bcc field if it were written as it is. The name
  // is expected as a base64 encoded word instead, with the break inside the encoded text.
  m->write_prop(kTagSentRepresentingName, std::wstring(L"Evil\r\nBcc: x@example.com"));
  m->write_prop(kTagSentRepresentingEmailAddress, std::wstring(L"e@example.com"));
  // Quotation marks need no encoded word: the name stays a quoted string with a backslash before
  // each inner quote. Having no address, it becomes an empty group.
  m->write_prop(kTagSenderName, std::wstring(L"Quote \"Q\" Sender"));
  AddRecipients(*m, {{L"J\u00fcrgen", L"j@example.com"}});
  const std::string headers = Headers(m);
  EXPECT_TRUE(Holds(headers, "Subject: =?utf-8?B?Q2Fmw6kgbWVudQ==?=\r\n"));
  EXPECT_TRUE(Holds(headers, "From: =?utf-8?B?RXZpbA0KQmNjOiB4QGV4YW1wbGUuY29t?= <e@example.com>\r\n"));
  EXPECT_TRUE(Holds(headers, "Sender: \"Quote \\\"Q\\\" Sender\":;\r\n"));
  EXPECT_TRUE(Holds(headers, "To: =?utf-8?B?SsO8cmdlbg==?= <j@example.com>\r\n"));
  // The message has no Bcc recipient, so a line starting with Bcc could come from nothing but the
  // sender's name.
  EXPECT_FALSE(Holds(headers, "\r\nBcc"));
}

TEST_F(MIMEHeaderBlockTest, EmptyEntriesAndUntypedRecipientsAreLeftOut) {
  PSTMessage m = NewMessage();
  // Both lists have an empty entry before and after the real one. Just one mailbox may result,
  // with no empty group or stray comma for the others.
  m->write_prop(kTagReplyRecipientNames, std::wstring(L";R2;"));
  m->write_prop(kTagReplyRecipientAddresses, std::wstring(L",r2@example.com,"));
  // The explicit 0 is the missing recipient type. The second row leaves the type to its default
  // and lands in To.
  AddRecipients(*m, {{L"Typeless", L"t@example.com", 0}, {L"Kept", L"k@example.com"}});
  // Committed before the capture exists, so that the conversion is what runs between its creation
  // and the count at the end.
  m = fixture_.Commit(m);
  DiagnosticCapture diagnostics;
  ItemResult result;
  const std::string headers = HeaderBlock(ConvertToMIME(m, false, false, &result));
  EXPECT_TRUE(Holds(headers, "Reply-To: \"R2\" <r2@example.com>\r\n"));
  EXPECT_TRUE(Holds(headers, "To: \"Kept\" <k@example.com>\r\n"));
  EXPECT_FALSE(Holds(headers, "Typeless"));
  // Leaving out a recipient lowers the result to warnings but does not stop the conversion; the
  // other fields are still written.
  EXPECT_EQ(result, kOperationWarnings);
  // The whole list is compared, so the empty reply entries must not be reported as left out. The
  // recipient is named by its display name.
  EXPECT_EQ(result.LeftOut(),
            std::vector<std::wstring>{L"a recipient without a recipient type (Typeless) was left out"});
  EXPECT_EQ(diagnostics.Count("Typeless"), 1);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
