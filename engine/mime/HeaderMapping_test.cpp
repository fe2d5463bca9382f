// Header walk and addresses of parsed messages: the values each property ends up holding.
#include "engine/mime/HeaderMapping.h"

#include <gtest/gtest.h>

#include <ctime>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::LoadTestMessage;
using testing::ParseMessage;

// The caller gives the header lines without a last line end: the first "\n" added here ends the
// last header and the second is the empty line before the body. A failed parse marks the test as
// failed but still returns, so the caller goes on with an empty handle.
GObjectHandle<GMimeMessage> Parse(const std::string& headers) {
  GObjectHandle<GMimeMessage> message = ParseMessage(headers + "\n\nbody\n");
  EXPECT_TRUE(message);
  return message;
}

std::wstring Text(const HeaderProperties& properties, uint32_t tag) {
  const auto found = properties.texts.find(tag);
  return found == properties.texts.end() ? L"<none>" : found->second;
}

// The capture stands before the mapping, because the last check wants no diagnostic line from it:
// every date that MapHeaders tried to read in this message must have parsed.
TEST(HeaderMapping, PlainMessageHeaders) {
  DiagnosticCapture log;
  GObjectHandle<GMimeMessage> message = LoadTestMessage("plain-lf.eml");
  const HeaderProperties p = MapHeaders(message.get());
  EXPECT_EQ(Text(p, kTagReturnPath), L"<ann@example.com>");
  EXPECT_EQ(Text(p, kTagSubject), L"Plain text with LF line ends");
  EXPECT_EQ(Text(p, kTagInternetMessageId), L"<plain-lf.1@example.com>");
  EXPECT_EQ(Text(p, kTagInReplyToId), L"<earlier.7@example.org>");
  EXPECT_EQ(Text(p, kTagInternetReferences), L"<first.3@example.org> <earlier.7@example.org>");
  EXPECT_EQ(p.contentType, L"text/plain; charset=us-ascii");
  // An optional compared with a number is equal only when it holds that number, so a time that was
  // never set fails here too.
  EXPECT_EQ(p.sentTime, 1662987845) << "Date";
  // 65 seconds after the Date value. The Received header came first and set deliverySeen_, so the
  // later Date header replaced only the sent time.
  EXPECT_EQ(p.deliveryTime, 1662987910) << "the first Received line, before the Date header";
  EXPECT_EQ(p.priority, 1);
  EXPECT_EQ(p.importance, 2);
  EXPECT_EQ(StatesOfHeaders(p.stateHeaders).read, true);
  // With position 0, rfind can match only at the very start of the text, so this asks that the
  // block begins with Return-Path.
  EXPECT_EQ(p.transportHeaders.rfind("Return-Path: <ann@example.com>\n", 0), 0u);
  // The expected run goes from headers of the message's own list to Content-* headers, which GMime
  // keeps with the top-level part. Finding them as one piece shows that the two lists are joined
  // in the order of the message.
  EXPECT_NE(p.transportHeaders.find("\nX-Mozilla-Status: 0001\nMIME-Version: 1.0\nContent-Type: text/plain; "
                                    "charset=us-ascii\nContent-Transfer-Encoding: 7bit\n"),
            std::string::npos)
      << "the whole header block in its order";
  EXPECT_NE(p.transportHeaders.find("\nX-Mozilla-Status: 0001\n"), std::string::npos);
  EXPECT_EQ(log.Text(), "");
}

TEST(HeaderMapping, CRLFMessageHeaders) {
  // The same mapping over CR LF line ends: a "\r" left on a value would show in the content type
  // below, which is compared whole.
  GObjectHandle<GMimeMessage> message = LoadTestMessage("plain-crlf.eml");
  const HeaderProperties p = MapHeaders(message.get());
  EXPECT_EQ(p.sentTime, 1664884798);
  EXPECT_EQ(p.deliveryTime, 1664884802);
  // PriorityOf gives -1 for "non-urgent" only; text it does not know gives 0, so this value shows
  // that the header was recognised.
  EXPECT_EQ(p.priority, -1);
  EXPECT_EQ(p.importance, 0);
  EXPECT_EQ(StatesOfHeaders(p.stateHeaders).read, false) << "8000 has the read bit clear";
  EXPECT_EQ(p.contentType, L"text/plain; charset=utf-8");
}

TEST(HeaderMapping, EncodedWordsAreDecoded) {
  GObjectHandle<GMimeMessage> message = LoadTestMessage("encoded-subject.eml");
  EXPECT_EQ(Text(MapHeaders(message.get()), kTagSubject), L"Umlauts \u00E4\u00F6\u00FC and caf\u00E9");
  GObjectHandle<GMimeMessage> cjk = LoadTestMessage("cjk-names.eml");
  EXPECT_EQ(Text(MapHeaders(cjk.get()), kTagSubject), L"\u65E5\u672C\u8A9E\u306E\u4EF6\u540D");
}

TEST(HeaderMapping, HeaderNamesInAnyCase) {
  // MapHeader compares names with lower-case literals, so all four spellings depend on MapHeaders
  // lower-casing the name before it hands it on.
  for (const char* name : {"SUBJECT", "Subject", "subject", "sUbJeCt"}) {
    GObjectHandle<GMimeMessage> message = Parse(std::string(name) + ": Hello");
    EXPECT_EQ(Text(MapHeaders(message.get()), kTagSubject), L"Hello") << name;
  }
}

// Of a header that stands twice the first is the message's, as mail readers take it (GMime's own
// fields take the last).
TEST(HeaderMapping, TheFirstOfARepeatedHeaderIsTaken) {
  // The adjacent literals join into one header block; the first break falls inside the first Date
  // value, between the time and its zone.
  GObjectHandle<GMimeMessage> message = Parse(
      "Subject: first\nSubject: second\nMessage-ID: <a@b>\nMessage-ID: <c@d>\nDate: Mon, 1 Jan 2001 10:00:00 "
      "+0000\nDate: Tue, 2 Jan 2001 10:00:00 +0000\nImportance: high\nImportance: low\nIn-Reply-To: <x@y>\n"
      "In-Reply-To: <z@y>\nContent-Type: text/plain; charset=utf-8\nContent-Type: text/html");
  const HeaderProperties p = MapHeaders(message.get());
  EXPECT_EQ(Text(p, kTagSubject), L"first");
  EXPECT_EQ(Text(p, kTagInternetMessageId), L"<a@b>");
  EXPECT_EQ(Text(p, kTagInReplyToId), L"<x@y>");
  // 1 January 2001, 10:00 UTC. The second Date header would give 978429600, one day (86400
  // seconds) more.
  EXPECT_EQ(p.sentTime, 978343200);
  // "high" maps to 2. The second Importance header is stopped by the set of names already taken,
  // before its value is decoded.
  EXPECT_EQ(p.importance, 2);
  EXPECT_EQ(p.contentType, L"text/plain; charset=utf-8");
  // These three helpers read the message without MapHeaders, so they have to pick the first copy
  // on their own. MessageId gives the identifier without the angle brackets that the property
  // keeps.
  EXPECT_EQ(MessageSubject(message.get()), "first");
  EXPECT_EQ(MessageId(message.get()), "a@b");
  EXPECT_EQ(GetMessageDate(message.get()), 978343200);
  // An empty later copy replaces nothing; a first that does not parse gives way to one that does.
  message = Parse("Message-ID: <a@b>\nMessage-ID:\nDate: not a date\nDate: Tue, 2 Jan 2001 10:00:00 +0000");
  // The Date value "not a date" writes a diagnostic line, which this capture takes in; it has to
  // stand before the mapping.
  const DiagnosticCapture quiet;
  const HeaderProperties q = MapHeaders(message.get());
  EXPECT_EQ(Text(q, kTagInternetMessageId), L"<a@b>");
  // DateHeaders sets dateSeen_ only after a successful parse, so a bad first Date leaves the place
  // open for the second. Other repeated headers work differently: their name is taken at the first
  // copy, whatever its value.
  EXPECT_EQ(q.sentTime, 978429600);
}

TEST(HeaderMapping, PriorityImportanceAndReadState) {
  // An empty optional means that the property must stay unset, which is not the same as 0: 0 is
  // the normal priority, but the low importance.
  struct Case {
    const char* header;
    std::optional<int32_t> priority;
    std::optional<int32_t> importance;
    std::optional<bool> read;
  };
  // Priority runs over -1, 0 and 1, importance over 0, 1 and 2. Unknown text is treated by header:
  // "Priority: 1" still gives priority 0 but no importance, and "Importance: whatever" counts as
  // normal, 1. An unknown X-Priority gives nothing and lets a lower rank decide: with "X-Priority:
  // 9" and "Priority: urgent" the first rank that holds a value is Priority, so the importance is
  // 2.
  const Case cases[] = {
      // Priority gives the priority, and the importance where no other header gives it.
      {"Priority: Urgent", 1, 2, {}},
      {"Priority: normal", 0, 1, {}},
      {"Priority: non-urgent", -1, 0, {}},
      {"Priority: 1", 0, {}, {}},
      {"Importance: HIGH", {}, 2, {}},
      {"Importance: Low", {}, 0, {}},
      {"Importance: normal", {}, 1, {}},
      {"Importance: whatever", {}, 1, {}},
      // X-Priority: 1 and 2 high, 3 normal, 4 and 5 low, a comment after the digit or none.
      {"X-Priority: 1 (Highest)", {}, 2, {}},
      {"X-Priority: 2", {}, 2, {}},
      {"X-Priority:  3 (Normal)", {}, 1, {}},
      {"X-Priority: 4", {}, 0, {}},
      {"X-Priority: 5 (Lowest)", {}, 0, {}},
      {"X-Priority: 9", {}, {}, {}},
      {"X-Priority: 12", {}, {}, {}},
      {"X-Priority: high", {}, {}, {}},
      {"X-MSMail-Priority: High", {}, 2, {}},
      {"X-MSMail-Priority: normal", {}, 1, {}},
      {"X-MSMail-Priority: LOW", {}, 0, {}},
      {"X-MSMail-Priority: urgent", {}, {}, {}},
      // Importance wins, then X-Priority, then X-MSMail-Priority, then Priority, in any order.
      {"X-Priority: 1\nImportance: low", {}, 0, {}},
      {"X-MSMail-Priority: High\nX-Priority: 5", {}, 0, {}},
      {"Priority: non-urgent\nX-MSMail-Priority: High", -1, 2, {}},
      {"Priority: urgent\nX-Priority: 5", 1, 0, {}},
      {"X-Priority: 9\nPriority: urgent", 1, 2, {}},
      {"X-Mozilla-Status: 0001", {}, {}, true},
      {"X-Mozilla-Status: 8000", {}, {}, false},
      {"X-Mozilla-Status: 0011", {}, {}, true},
      {"X-Mozilla-Status: zz", {}, {}, {}},
      {"From: a@example.com", {}, {}, {}},
  };
  // Every case gets a message of its own, and MapHeaders starts with fresh state at each call, so
  // no header carries over from one case to the next.
  for (const Case& c : cases) {
    GObjectHandle<GMimeMessage> message = Parse(c.header);
    const HeaderProperties p = MapHeaders(message.get());
    EXPECT_EQ(p.priority, c.priority) << c.header;
    EXPECT_EQ(p.importance, c.importance) << c.header;
    EXPECT_EQ(StatesOfHeaders(p.stateHeaders).read, c.read) << c.header;
  }
}

// A display name without an address is the sender's name, with an empty address, as readers show it.
TEST(HeaderMapping, AFromWithANameAndNoAddress) {
  // The value holds no address, so the pair that FirstAddress receives has only a name. There is
  // no Sender header, so the sender below is the copy of the From result that MapAddresses falls
  // back to.
  GObjectHandle<GMimeMessage> message = Parse("From: Someone Else\nTo: Una Name, b@example.com");
  const AddressProperties a = MapAddresses(message.get());
  ASSERT_TRUE(a.sentRepresenting);
  EXPECT_EQ(a.sentRepresenting->name, L"Someone Else");
  EXPECT_EQ(a.sentRepresenting->address, L"");
  ASSERT_TRUE(a.sender);
  EXPECT_EQ(a.sender->name, L"Someone Else");
  // The entry identifier is built even when the address is empty, from the same name and type.
  EXPECT_EQ(a.sender->entryId, MakeOneOffEntryId(L"Someone Else", kSMTPAddressType, L""));
}

TEST(HeaderMapping, DispositionNotificationToAsksForAReadReceipt) {
  // The temporary handle lives until the end of the full expression, so the pointer stays valid
  // through the call. MapHeader sets the flag for the name alone and never reads the value, and it
  // has no branch for Return-Receipt-To.
  EXPECT_TRUE(MapHeaders(Parse("Disposition-Notification-To: Ann <ann@example.com>").get()).readReceiptRequested);
  EXPECT_TRUE(MapHeaders(Parse("disposition-notification-to: ann@example.com").get()).readReceiptRequested);
  EXPECT_FALSE(MapHeaders(Parse("Return-Receipt-To: ann@example.com").get()).readReceiptRequested);
}

TEST(HeaderMapping, DatesByHeaderKindAndOrder) {
  // The numbers beside these lines are the same moments in seconds since 1970; for instance
  // 11:12:13 is 733 seconds after 11:00:00, so 1665399600 becomes 1665400333.
  const std::string date = "Date: Mon, 10 Oct 2022 11:00:00 +0000";                 // 1665399600
  const std::string delivery1 = "Delivery-Date: Mon, 10 Oct 2022 11:12:13 +0000";   // 1665400333
  const std::string delivery2 = "Delivery-Date: Mon, 10 Oct 2022 12:00:00 +0000";   // 1665403200
  const std::string received1 = "Received: by a; Mon, 10 Oct 2022 11:30:00 +0000";  // 1665401400
  const std::string received2 = "Received: by b; Mon, 10 Oct 2022 11:20:00 +0000";  // 1665400800
  struct Case {
    std::vector<std::string> headers;
    std::optional<int64_t> sent;
    std::optional<int64_t> delivery;
  };
  // A Delivery-Date always overwrites the delivery time, so the last of two wins, while a Received
  // header counts only until a delivery time was found. In the case of Delivery-Date before Date,
  // the first sets both times to 1665400333, then Date moves the sent time to 1665399600 and
  // leaves the delivery time. The substr(6) in one case cuts "Date: " off and keeps the bare date.
  const Case cases[] = {
      {{date}, 1665399600, 1665399600},
      {{date, received1, received2}, 1665399600, 1665401400},
      {{received1, date, received2}, 1665399600, 1665401400},
      {{date, delivery1, delivery2}, 1665399600, 1665403200},
      {{delivery1, date}, 1665399600, 1665400333},
      {{received1, received2}, 1665401400, 1665401400},
      {{"Received: by c; not a date", received2}, 1665400800, 1665400800},
      // Without a ";" the whole value is handed to the date parser, which finds the date in it.
      {{"Received: by d " + date.substr(6)}, 1665399600, 1665399600},
      {{"Received: from somewhere with no date"}, std::nullopt, std::nullopt},
      {{"Received: Mon, 10 Oct 2022 11:00:00 +0000"}, 1665399600, 1665399600},
      {{"Date: whenever"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string headers;
    for (const std::string& h : c.headers) headers += h + "\n";
    DiagnosticCapture log;
    // The loop ends every header with "\n" and Parse adds its own, so the last one is dropped;
    // kept, it would put an empty line at the start of the body.
    GObjectHandle<GMimeMessage> message = Parse(headers.substr(0, headers.size() - 1));
    const HeaderProperties p = MapHeaders(message.get());
    EXPECT_EQ(p.sentTime, c.sent) << headers;
    EXPECT_EQ(p.deliveryTime, c.delivery) << headers;
  }
}

TEST(HeaderMapping, UnparsableDatesAreReported) {
  DiagnosticCapture log;
  // The walk meets "by x;" with nothing after the semicolon, then "soon", then "later", and logs
  // each. None of them sets deliverySeen_, so the second Received header is still read and gives
  // the time.
  GObjectHandle<GMimeMessage> message =
      Parse("Received: by x;\nDate: soon\nDelivery-Date: later\nReceived: by y; Mon, 10 Oct 2022 11:30:00 +0000");
  const HeaderProperties p = MapHeaders(message.get());
  // As no Date header parsed, MapHeaders also asks GetMessageDate after the walk; the count of 3
  // holds that this second look reports nothing again.
  EXPECT_EQ(log.Count("ERROR: MIME : Invalid date format : "), 3) << log.Text();
  EXPECT_EQ(log.Count("Invalid date format : by x;\n"), 1) << "the whole value is reported";
  EXPECT_EQ(log.Count("Invalid date format : soon\n"), 1);
  EXPECT_EQ(p.deliveryTime, 1665401400);
}

// The message gets a Date header made from its first Received header; the transport headers are
// the header block as it came, without it.
TEST(HeaderMapping, MissingDateIsAddedFromTheFirstReceivedHeader) {
  // Monday 10 October 2022, 11:30 UTC, the date of the Received header in both blocks.
  const time_t received = 1665401400;
  for (const char* headers : {"Received: by y; Mon, 10 Oct 2022 11:30:00 +0000\nSubject: s",
                              "Received: by y; Mon, 10 Oct 2022 11:30:00 +0000\nDate: not a date\nSubject: s"}) {
    DiagnosticCapture log;
    GObjectHandle<GMimeMessage> message = Parse(headers);
    const HeaderProperties p = MapHeaders(message.get());
    EXPECT_EQ(p.sentTime, received) << headers;
    // The block ends with one line end, which the text given to Parse lacks. MapHeaders copies it
    // before it sets the Date header, so in the second block "Date: not a date" is still there as
    // it came.
    EXPECT_EQ(p.transportHeaders, std::string(headers) + "\n");
    // The date belongs to the message and is not released here. GMime takes it from the Date
    // header, so this reads back the one that MapHeaders set, in place of the unreadable one in
    // the second block.
    GDateTime* date = g_mime_message_get_date(message.get());
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(g_date_time_to_unix(date), received);
  }
}

TEST(HeaderMapping, NoDateAtAllAddsNone) {
  // The sent time comes from a later Received header, as the walk tries them until one parses.
  // GetMessageDate looks at the first one only and finds no time, so MapHeaders has nothing to
  // make a Date header from.
  GObjectHandle<GMimeMessage> message = LoadTestMessage("received-only.eml");
  DiagnosticCapture log;
  const HeaderProperties p = MapHeaders(message.get());
  EXPECT_EQ(p.sentTime, 1665295628) << "the first Received line with a date";
  EXPECT_EQ(p.transportHeaders.find("Date:"), std::string::npos)
      << "the message date is taken from the first Received line only, which has none";
  // Only the first Received header is reported: once one has given the delivery time, MapHeader
  // does not even decode the ones after it.
  EXPECT_EQ(log.Count("Invalid date format"), 1);
}

TEST(HeaderMapping, MessageWithoutHeaders) {
  // A message made by GMime rather than parsed: it has no MIME part, so MapHeaders has to pass
  // over the second header list, and MapAddresses finds no header to read.
  GObjectHandle<GMimeMessage> message = AdoptGObject(g_mime_message_new(FALSE));
  const HeaderProperties p = MapHeaders(message.get());
  EXPECT_TRUE(p.texts.empty());
  EXPECT_FALSE(p.sentTime);
  EXPECT_EQ(p.transportHeaders, "");
  const AddressProperties a = MapAddresses(message.get());
  EXPECT_FALSE(a.sentRepresenting);
  EXPECT_FALSE(a.sender);
  EXPECT_TRUE(a.recipients.empty());
}

// The address type is written out here and not taken from kSMTPAddressType, so the expected
// identifiers do not follow a change of that constant.
std::vector<unsigned char> EntryId(const std::wstring& name, const std::wstring& address) {
  return MakeOneOffEntryId(name, L"SMTP", address);
}

// An ASSERT leaves only the function it stands in, and needs it to return void: when the address
// is absent this helper stops before it reads the optional, and the calling test goes on.
void ExpectAddress(const std::optional<SMTPAddress>& actual, const std::wstring& name, const std::wstring& address) {
  ASSERT_TRUE(actual) << ZentrelStringUtilities::WStringToUTF8(name);
  EXPECT_EQ(actual->name, name);
  EXPECT_EQ(actual->address, address);
  EXPECT_EQ(actual->entryId, EntryId(name, address));
}

TEST(HeaderMapping, SenderAndRecipientsOfAPlainMessage) {
  GObjectHandle<GMimeMessage> message = LoadTestMessage("plain-lf.eml");
  const AddressProperties a = MapAddresses(message.get());
  ExpectAddress(a.sentRepresenting, L"Ann Example", L"ann@example.com");
  // The fallback again: the sender equals the From address when the message gives no Sender
  // address.
  ExpectAddress(a.sender, L"Ann Example", L"ann@example.com");
  EXPECT_FALSE(a.receivedBy);
  EXPECT_FALSE(a.replyTo);
  // Stops the test when the count is wrong, since the lines after it index the list.
  ASSERT_EQ(a.recipients.size(), 3u);
  EXPECT_EQ(a.recipients[0].address.name, L"Bob Builder");
  EXPECT_EQ(a.recipients[1].address.name, L"carol@example.net") << "a bare address is its own name";
  EXPECT_EQ(a.recipients[1].address.entryId, EntryId(L"carol@example.net", L"carol@example.net"));
  EXPECT_EQ(a.recipients[2].address.address, L"dan@example.com");
  EXPECT_EQ(a.recipients[0].type, kRecipientTo);
  EXPECT_EQ(a.recipients[1].type, kRecipientTo);
  EXPECT_EQ(a.recipients[2].type, kRecipientCc);
  EXPECT_EQ(a.displayTo, L"Bob Builder;carol@example.net;");
  // A name may hold a comma of its own; the display text ends each name with ";".
  EXPECT_EQ(a.displayCc, L"Dan, the Reviewer;");
  EXPECT_EQ(a.displayBcc, L"");
}

// Past the bound, recipients are counted and not kept: To, then Cc, then Bcc, in order, a group's
// members one by one, each header of a name.
TEST(HeaderMapping, RecipientsPastTheBoundAreCountedOnly) {
  // Six recipients: three in To, two of them inside the group, two in separate Cc headers and one
  // in Bcc. With bound 2, a and b are kept; c is counted by the parse of To, and d, e and f by
  // headers that are read with no room left, which makes 4.
  GObjectHandle<GMimeMessage> message = Parse(
      "To: a@example.com, Team: b@example.com, c@example.com;\nCc: d@example.com\nCc: e@example.com\n"
      "Bcc: f@example.com");
  struct Case {
    size_t bound;
    size_t leftOut;
    const wchar_t* displayTo;
    const wchar_t* displayCc;
    const wchar_t* displayBcc;
  } cases[] = {
      {0, 6, L"", L"", L""},
      {2, 4, L"a@example.com;b@example.com;", L"", L""},
      {4, 2, L"a@example.com;b@example.com;c@example.com;", L"d@example.com;", L""},
      {6, 0, L"a@example.com;b@example.com;c@example.com;", L"d@example.com;e@example.com;", L"f@example.com;"},
  };
  for (const Case& c : cases) {
    // The bound holds until the end of this pass of the loop; the destructor then puts the former
    // one back, before the next case sets its own.
    const ScopedRecipientBound bound(c.bound);
    const AddressProperties a = MapAddresses(message.get());
    EXPECT_EQ(a.recipients.size(), 6 - c.leftOut) << c.bound;
    EXPECT_EQ(a.recipientsLeftOut, c.leftOut) << c.bound;
    EXPECT_EQ(a.displayTo, c.displayTo) << c.bound;
    EXPECT_EQ(a.displayCc, c.displayCc) << c.bound;
    EXPECT_EQ(a.displayBcc, c.displayBcc) << c.bound;
  }
  // A list longer than the bound, folded and quoted, is read only as far as the bound; the entries
  // after it are counted.
  GObjectHandle<GMimeMessage> folded =
      Parse("To: a@example.com,\n b@example.com, \"C, c\" <c@example.com>,\n d@example.com\nCc: e@example.com");
  // To holds four entries and Cc one; the comma inside the quotes separates nothing. With limit 3,
  // a, b and "C, c" are kept, d is counted from the same header and e from Cc, which makes 2.
  // Limit 5 is the exact fit, where nothing is left out.
  for (const size_t limit : {size_t{0}, size_t{1}, size_t{3}, size_t{5}}) {
    const ScopedRecipientBound bound(limit);
    const AddressProperties a = MapAddresses(folded.get());
    EXPECT_EQ(a.recipients.size(), limit) << limit;
    EXPECT_EQ(a.recipientsLeftOut, 5 - limit) << limit;
    if (limit == 3) EXPECT_EQ(a.displayTo, L"a@example.com;b@example.com;C, c;");
  }
  // The bound is one value for the whole process, so one that was not restored would reach the
  // tests that run after this one.
  EXPECT_EQ(RecipientBound(), kMaxRecipients);
}

// A list that holds a group is read only as far as the bound, as any other list: the members after
// it are counted, and a group the bound ends inside is closed there. Reply-To is held to the same
// bound, counted apart from the recipients.
TEST(HeaderMapping, GroupsAndReplyToPastTheBoundAreCountedOnly) {
  struct Case {
    const char* header;  // "To" or "Reply-To"
    const char* value;
    size_t bound;
    const wchar_t* kept;  // the names kept, each followed by ";"
    size_t leftOut;
  } cases[] = {
      {"To", "Team: a@x.org, b@x.org, c@x.org;", 2, L"a@x.org;b@x.org;", 1},
      {"To", "Team: a@x.org, b@x.org;, c@x.org, d@x.org", 3, L"a@x.org;b@x.org;c@x.org;", 1},
      {"To", "a@x.org, Team: b@x.org, c@x.org; d@x.org", 1, L"a@x.org;", 3},
      {"To", "Empty:;, a@x.org, \"Odd: name\" <b@x.org>, c@x.org", 2, L"a@x.org;Odd: name;", 1},
      {"To", "\"One, Two\": a@x.org, (c: d) b@x.org;", 1, L"a@x.org;", 1},
      {"To", "Team: a@x.org, b@x.org;", 5, L"a@x.org;b@x.org;", 0},
      {"Reply-To", "a@x.org, b@x.org, c@x.org", 2, L"a@x.org;b@x.org;", 1},
      {"Reply-To", "Team: a@x.org, b@x.org, c@x.org;", 1, L"a@x.org;", 2},
      {"Reply-To", "a@x.org, b@x.org", 2, L"a@x.org;b@x.org;", 0},
  };
  for (const Case& c : cases) {
    // Adds the header and the bound to every failure in this pass, as the checks themselves do not
    // name their case.
    SCOPED_TRACE(std::string(c.header) + ": " + c.value + ", bound " + std::to_string(c.bound));
    GObjectHandle<GMimeMessage> message = Parse(std::string(c.header) + ": " + c.value);
    const ScopedRecipientBound bound(c.bound);
    const AddressProperties a = MapAddresses(message.get());
    // The std::string makes this a comparison of characters; two plain const char pointers would
    // compare their addresses.
    if (std::string(c.header) == "To") {
      EXPECT_EQ(a.displayTo, c.kept);
      EXPECT_EQ(a.recipientsLeftOut, c.leftOut);
      EXPECT_EQ(a.replyToLeftOut, 0u);
    } else {
      ASSERT_TRUE(a.replyTo);
      // The Reply-To names have ";" only between them, while displayTo has one after each name.
      // One is added at the end, so that both kinds of header share the column of expected names.
      std::wstring names = a.replyTo->names;
      if (!names.empty()) names += L';';
      EXPECT_EQ(names, c.kept);
      EXPECT_EQ(a.replyToLeftOut, c.leftOut);
      EXPECT_EQ(a.recipientsLeftOut, 0u);
    }
  }
}

TEST(HeaderMapping, SenderDeliveredToAndReplyTo) {
  GObjectHandle<GMimeMessage> message = LoadTestMessage("plain-crlf.eml");
  const AddressProperties a = MapAddresses(message.get());
  ExpectAddress(a.sentRepresenting, L"Erin Sender", L"erin@example.com");
  // This message has a Sender header, so the fallback to From is not used and the two addresses
  // differ.
  ExpectAddress(a.sender, L"Assistant of Erin", L"assistant@example.com");
  ExpectAddress(a.receivedBy, L"bob@example.org", L"bob@example.org");
  ASSERT_TRUE(a.replyTo);
  EXPECT_EQ(a.replyTo->names, L"Frank;Grace");
  EXPECT_EQ(a.replyTo->addresses, L"frank@example.com;grace@example.net");
  // 8 bytes hold the count and the total size. Each entry has 4 bytes of length and an identifier
  // of 82 bytes: 24, then 12 for "Frank", 10 for "SMTP" and 36 for the address, at two bytes a
  // character with a closing zero. Padding to a multiple of four adds 2, which makes 88; Grace has
  // texts of the same lengths.
  EXPECT_EQ(a.replyTo->entries.size(), 8u + 88 + 88);
}

TEST(HeaderMapping, AddressEdgeCases) {
  {
    GObjectHandle<GMimeMessage> message = Parse("From: only@example.com\nReply-To: A <b>");
    const AddressProperties a = MapAddresses(message.get());
    ExpectAddress(a.sentRepresenting, L"only@example.com", L"only@example.com");
    ASSERT_TRUE(a.replyTo);
    const std::vector<unsigned char> id = EntryId(L"A", L"b");
    // 24 bytes, then "A", "SMTP" and "b" at two bytes a character, each with a closing zero: 24 +
    // 4 + 10 + 4.
    ASSERT_EQ(id.size(), 42u);
    // Three little-endian numbers: one entry, 48 bytes after the first two numbers, and an
    // identifier of 42 bytes. The 48 are the length field of 4, the identifier of 42 and the 2
    // padding bytes added below.
    std::vector<unsigned char> list = {1, 0, 0, 0, 48, 0, 0, 0, 42, 0, 0, 0};
    list.insert(list.end(), id.begin(), id.end());
    list.insert(list.end(), {0, 0});
    EXPECT_EQ(a.replyTo->entries, list);
  }
  {
    GObjectHandle<GMimeMessage> message = Parse("From: \"  \" <>\nReply-To: ;");
    const AddressProperties a = MapAddresses(message.get());
    // The null reverse-path has no address, and no name but itself: never a character the message
    // does not hold.
    ExpectAddress(a.sentRepresenting, L"<>", L"");
    ASSERT_TRUE(a.replyTo) << "a Reply-To header that gives no address still writes its properties";
    EXPECT_EQ(a.replyTo->names, L"");
    // An empty list is still written, as a count of 0 and a size of 0 in four bytes each.
    EXPECT_EQ(a.replyTo->entries, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0}));
  }
  {
    // The raw header is a single line; the CR and LF appear only when the encoded word is decoded,
    // so they have to be removed from the decoded name and not from the raw text.
    GObjectHandle<GMimeMessage> message = Parse("From: =?utf-8?q?Broken=0D=0AName?= <x@example.com>\nSubject: s");
    const AddressProperties a = MapAddresses(message.get());
    ASSERT_TRUE(a.sentRepresenting);
    EXPECT_EQ(a.sentRepresenting->name.find_first_of(L"\r\n"), std::wstring::npos);
  }
}

TEST(HeaderMapping, GroupsAndAddressesWithoutDomain) {
  // Three recipients come from To, two of them with names of their own, and one from Bcc. The Bcc
  // entry has no domain and still becomes a recipient.
  GObjectHandle<GMimeMessage> message = LoadTestMessage("address-groups.eml");
  const AddressProperties a = MapAddresses(message.get());
  // Each member of a group is a recipient; the empty group in Cc gives none.
  ASSERT_EQ(a.recipients.size(), 4u);
  ExpectAddress(a.recipients[0].address, L"sam@example.com", L"sam@example.com");
  ExpectAddress(a.recipients[1].address, L"Tess", L"tess@example.com");
  ExpectAddress(a.recipients[2].address, L"Uma", L"uma@example.com");
  EXPECT_EQ(a.recipients[2].type, kRecipientTo);
  EXPECT_EQ(a.recipients[3].type, kRecipientBcc);
  EXPECT_EQ(a.recipients[3].address.name, L"localuser");
  EXPECT_EQ(a.displayTo, L"sam@example.com;Tess;Uma;");
  EXPECT_EQ(a.displayCc, L"");
  EXPECT_EQ(a.displayBcc, L"localuser;");
}

TEST(HeaderMapping, EveryCutOfTheHeadersIsMapped) {
  DiagnosticCapture quiet;
  for (const char* name : {"plain-lf.eml", "plain-crlf.eml", "address-groups.eml", "cjk-names.eml", "received-only.eml",
                           "encoded-subject.eml"}) {
    const std::string bytes = testing::ReadTestFile(name);
    // Text whose lines end in CR LF holds no "\n\n", so a file written that way is cut at every
    // byte up to its end, body included.
    const size_t headerEnd = bytes.find("\n\n") == std::string::npos ? bytes.size() : bytes.find("\n\n");
    for (size_t cut = 0; cut <= headerEnd; ++cut) {
      GObjectHandle<GMimeMessage> message = ParseMessage(bytes.substr(0, cut));
      // A cut may leave too little text to make a message from; such a cut is passed over and is
      // no failure.
      if (!message) continue;
      // Run for its own sake on every cut, with the result dropped. It may add a Date header to
      // the message, which the addresses read next do not depend on.
      MapHeaders(message.get());
      const AddressProperties a = MapAddresses(message.get());
      // Every recipient has a name; an entry cut so that it does not parse keeps the name a reader
      // shows and no address, never one made up.
      std::string lists;
      for (const char* list : {"To", "Cc", "Bcc"}) {
        GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
        // Collects the raw values of every To, Cc and Bcc header, names compared in any case, as
        // the text in which each address has to be found.
        for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
          GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
          if (g_ascii_strcasecmp(g_mime_header_get_name(header), list) == 0)
            lists += g_mime_header_get_raw_value(header);
        }
      }
      for (const Recipient& r : a.recipients) {
        EXPECT_FALSE(r.address.name.empty()) << name << " cut at " << cut;
        // The address must stand literally in the raw headers. An empty one is found at position 0
        // of any text, so an entry without an address passes.
        EXPECT_NE(lists.find(ZentrelStringUtilities::WStringToUTF8(r.address.address)), std::string::npos)
            << name << " cut at " << cut;
      }
    }
  }
}

TEST(HeaderMapping, NamesBeyondLatin1InEntryIds) {
  GObjectHandle<GMimeMessage> message = LoadTestMessage("cjk-names.eml");
  const AddressProperties a = MapAddresses(message.get());
  ExpectAddress(a.sentRepresenting, L"\u5C71\u7530\u592A\u90CE", L"taro@example.jp");
  const std::vector<unsigned char>& id = a.sentRepresenting->entryId;
  // The name starts at byte 24, in UTF-16 with the low byte first: U+5C71 is stored as 71 5C. The
  // four characters take 8 bytes and the closing zero the last 2.
  EXPECT_EQ(std::vector<unsigned char>(id.begin() + 24, id.begin() + 34),
            (std::vector<unsigned char>{0x71, 0x5C, 0x30, 0x75, 0x2A, 0x59, 0xCE, 0x90, 0, 0}));
  ASSERT_EQ(a.recipients.size(), 4u);
  const std::vector<unsigned char>& astral = a.recipients[2].address.entryId;
  // A character past U+FFFF takes two units: 2000B less 10000 is 1000B, whose upper ten bits give
  // D840 and lower ten bits DC0B, stored as 40 D8 0B DC.
  EXPECT_EQ(std::vector<unsigned char>(astral.begin() + 24, astral.begin() + 32),
            (std::vector<unsigned char>{0x40, 0xD8, 0x0B, 0xDC, 0x40, 0xD8, 0x89, 0xDC}))
      << "U+2000B and U+20089 as surrogate pairs";
}

// The raw value of the first header of the name.
const char* RawHeader(GMimeMessage* message, const char* name) {
  // Null when the message has no such header. The text belongs to the header, so it is good only
  // while the message lives and that header is not changed.
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), name);
  return header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
}

// The addresses as each header's own value parses, the first header of the name taken: what GMime's
// lists of the message must give wherever they serve instead.
std::optional<SMTPAddress> ReparsedFirst(GMimeMessage* message, const char* name) {
  // Takes the path of FirstAddress without its shortcut: the value is always parsed anew and
  // GMime's own list is never used. An absent header and one that gives no address both end as an
  // empty result.
  const char* value = RawHeader(message, name);
  std::vector<AddressPair> pairs = value == nullptr ? std::vector<AddressPair>{} : ParseAddressList(value);
  if (pairs.empty()) return std::nullopt;
  return MakeSMTPAddress(std::move(pairs.front()));
}

void ExpectSame(const std::optional<SMTPAddress>& actual, const std::optional<SMTPAddress>& expected,
                const std::string& what) {
  // Two empty optionals count as the same; if only one is empty, the helper returns here, before
  // either is read.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (!actual) return;
  EXPECT_EQ(actual->name, expected->name) << what;
  EXPECT_EQ(actual->address, expected->address) << what;
  EXPECT_EQ(actual->entryId, expected->entryId) << what;
}

void ExpectAddressesAsValuesParse(GMimeMessage* message, const std::string& what) {
  const AddressProperties a = MapAddresses(message);
  const std::optional<SMTPAddress> from = ReparsedFirst(message, "From");
  std::optional<SMTPAddress> sender = ReparsedFirst(message, "Sender");
  // Repeats the rule of MapAddresses, so a message with From alone expects the From address as its
  // sender.
  if (!sender) sender = from;
  ExpectSame(a.sentRepresenting, from, what + " / From");
  ExpectSame(a.sender, sender, what + " / Sender");
  ExpectSame(a.receivedBy, ReparsedFirst(message, "Delivered-To"), what + " / Delivered-To");
  const char* replyTo = RawHeader(message, "Reply-To");
  // The presence of Reply-To follows the header and not its addresses: "Reply-To:" with nothing
  // after it still has to give a value.
  ASSERT_EQ(a.replyTo.has_value(), replyTo != nullptr) << what;
  if (replyTo == nullptr) return;
  // Parsed without a limit, which gives the same as MapAddresses as long as the lists here stay
  // below RecipientBound().
  const ReplyRecipients expected = MakeReplyRecipients(ParseAddressList(replyTo));
  EXPECT_EQ(a.replyTo->names, expected.names) << what;
  EXPECT_EQ(a.replyTo->addresses, expected.addresses) << what;
  EXPECT_EQ(a.replyTo->entries, expected.entries) << what;
}

TEST(HeaderMapping, AddressesAreThoseOfTheFirstHeaderValue) {
  // The cases stand on both sides of the choice in HeaderAddresses. Plain single headers may be
  // served from GMime's list; quotes, comments, encoded words, folds, 8-bit text, "<>" and an
  // unclosed "<" are not simple, and a repeated header is not single, so those are parsed from the
  // raw value. The literals with \xBC are split before "cher" because "c" would be read as one
  // more hex digit of the escape.
  const char* const headers[] = {
      "From: Ann <ann@example.com>",
      "From:   spaced@example.com   ",
      "FROM: Upper Case <upper@example.com>\nsender: low@example.com",
      "From: =?utf-8?q?Doe=2C_John?= <john@example.com>",
      "From: =?utf-8?b?5bGx55Sw?= <taro@example.jp>",
      "From: \"Quoted, Name\" <quoted@example.com>",
      "From: first@example.com, second@example.com",
      "From: one@example.com\nFrom: two@example.com",
      "From:\nFrom: second@example.com",
      "From: undisclosed\nFrom: Named <named@example.com>",
      "From: Team: a@example.com, B <b@example.com>;",
      "From: Empty Group:;",
      "From:",
      "From: <>",
      "From: Broken <unterminated@example.com",
      "From: (a comment) commented@example.com (another)",
      "From: Folded\n <folded@example.com>",
      "From: \"Folded\n quoted\" <fq@example.com>",
      "From: user@xn--bcher-kva.example",
      "From: B\xC3\xBC"
      "cher <user@b\xC3\xBC"
      "cher.example>",
      "From: Ren\xE9 <latin1@example.com>",
      "From: noDomain",
      "From: a@b@c",
      "From: =?utf-8?q?broken",
      "Sender: Sam <sam@example.com>\nFrom: Fay <fay@example.com>",
      "Sender: =?iso-8859-1?q?S=E9verine?= <sev@example.com>\nSender: other@example.com",
      "Delivered-To: box@example.com\nDelivered-To: other@example.com",
      "Reply-To: A <a@example.com>, =?utf-8?q?B=2C_Bee?= <b@example.com>",
      "Reply-To:",
      "Reply-To: r@example.com\nReply-To: s@example.com",
      "Reply-To: List: x@example.com, y@example.com;",
      "Date: not a date\nFrom: dated@example.com",
  };
  for (const char* text : headers) {
    GObjectHandle<GMimeMessage> message = Parse(text);
    ExpectAddressesAsValuesParse(message.get(), text);
  }
  // Headers set through GMime rather than parsed.
  GObjectHandle<GMimeMessage> built = AdoptGObject(g_mime_message_new(FALSE));
  // The bytes E2 80 94 are one character, U+2014, in UTF-8, and the last argument names the
  // charset for encoding it; the plain ASCII Reply-To value needs none. The raw values compared
  // afterwards are the ones GMime wrote from these.
  g_mime_object_set_header(GMIME_OBJECT(built.get()), "From", "Wide \xE2\x80\x94 Name <wide@example.com>", "UTF-8");
  g_mime_object_set_header(GMIME_OBJECT(built.get()), "Reply-To", "plain@example.com", nullptr);
  ExpectAddressesAsValuesParse(built.get(), "built message");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
