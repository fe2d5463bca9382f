// Appointments written into a PST file with this project's writer and converted to iCalendar: the
// lines of a plain appointment in their order, dates in the appointment's own zone with its
// VTIMEZONE whatever the machine's, all-day items, alarms, categories, organizer and attendees,
// description and attachments, UIDs, and recurring series whose occurrences libical expands to
// those of the PST, in three zones (one known only by its stored rules) across a change of daylight
// saving time. Each gives the same on a machine in the zone its test was written for and on
// machines as far west and as far east as there are, where a time read in the machine's zone
// instead of the item's moves furthest (a whole day for most dates). Every event is read back by
// libical without an error.
#include "engine/converters/PSTAppointmentToICSConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/converters/testing/ContentLineText.h"
#include "engine/converters/testing/ICalendarCheck.h"
#include "engine/converters/testing/MachineZone.h"
#include "engine/converters/testing/MeetingFixture.h"
#include "engine/converters/testing/PSTItems.h"
#include "engine/converters/testing/PythonCheck.h"
#include "engine/converters/testing/ReadFaults.h"
#include "engine/converters/testing/RecurrenceBlob.h"
#include "engine/converters/testing/TimeZoneBlob.h"
#include "pst/messaging/property_writers.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::BlobException;
using converters_testing::Minutes;
using converters_testing::RecurrenceBlob;
using converters_testing::TimeZoneDefinition;
using converters_testing::Unfold;
using pstcore::prop_tag;
using namespace recurrence_format;

constexpr int64_t kCreated = 1710000000;  // 2024-03-09 16:00:00 UTC
// The zones furthest west (UTC-10, no daylight saving time) and east (UTC+14) that a machine may
// be set to.
constexpr const char* kFarWest = "Pacific/Honolulu";
// Honolulu is ten hours behind UTC and Kiritimati fourteen ahead, exactly 24 hours apart. The two
// clocks therefore show the same time of day on different dates at any instant, so a date read in
// the machine's zone comes out wrong on at least one of the two machines.
constexpr const char* kFarEast = "Pacific/Kiritimati";

// The tests share one pattern: an item is written through items_ with the tags held here, then a
// helper commits the file, opens it again and converts what was stored. Expectations therefore
// cover the stored form of the properties as well as the text made from them. Each helper builds a
// converter of its own and resolves it against the reopened file.
class AppointmentTest : public ::testing::Test {
 protected:
  // A named property has no fixed tag. The file's name-to-id map gives it one, so the names are
  // registered here before a test writes a value under them, and the converter later finds the
  // same tags through that map. The last argument is the value's type and has to agree with what
  // the tests write: 0x000B goes with a bool, 0x0040 with an int64_t time.
  AppointmentTest() {
    startWhole_ = items_.Named(kPSETIDAppointment, 0x820D, 0x0040);
    endWhole_ = items_.Named(kPSETIDAppointment, 0x820E, 0x0040);
    location_ = items_.Named(kPSETIDAppointment, 0x8208, 0x001F);
    private_ = items_.Named(kPSETIDCommon, 0x8506, 0x000B);
    reminderSet_ = items_.Named(kPSETIDCommon, 0x8503, 0x000B);
    reminderDelta_ = items_.Named(kPSETIDCommon, 0x8501, 0x0003);
    // This property is registered under a string name instead of a number. Its type stands for a
    // list of strings, which is why the tests fill it with WriteMultiValuedStringProperty and not
    // with write_prop of a single string.
    keywords_ = items_.NamedByName(pstcore::ps_public_strings, L"Keywords", 0x101F);
    busy_ = items_.Named(kPSETIDAppointment, 0x8205, 0x0003);
    sequence_ = items_.Named(kPSETIDAppointment, 0x8201, 0x0003);
    recur_ = items_.Named(kPSETIDAppointment, 0x8216, 0x0102);
    subType_ = items_.Named(kPSETIDAppointment, 0x8215, 0x000B);
    zoneStruct_ = items_.Named(kPSETIDAppointment, 0x8233, 0x0102);
    zoneDescription_ = items_.Named(kPSETIDAppointment, 0x8234, 0x001F);
    zoneStart_ = items_.Named(kPSETIDAppointment, 0x825E, 0x0102);
    zoneRecur_ = items_.Named(kPSETIDAppointment, 0x8260, 0x0102);
    globalId_ = items_.Named(kPSETIDMeeting, 0x0003, 0x0102);
    cleanGlobalId_ = items_.Named(kPSETIDMeeting, 0x0023, 0x0102);
  }

  // The UID of an item without a global object id.
  std::string ItemUID(uint32_t nid) { return ItemUUID(StoreRecordKey(*items_.File()), nid); }

  // The converter's text for a committed message on machines in UTC, Tokyo, Los Angeles and the
  // furthest west and east, each read back by libical without an error.
  std::vector<std::string> ConvertOnEveryMachine(const boost::shared_ptr<pstcore::message>& m) {
    // The message has to come from the reopened file already, because this helper commits nothing
    // itself. The texts are returned in the order of the machines in the loop, so a caller can
    // compare each of them with the first.
    std::vector<std::string> texts;
    for (const char* machine : {"UTC", "Asia/Tokyo", "America/Los_Angeles", kFarWest, kFarEast}) {
      // The zone object lives for one turn of the loop, and the converter is built, resolved and
      // run inside that turn. With a new converter each time, nothing read on one machine can
      // reach the text of the next.
      converters_testing::ScopedMachineZone zone(machine);
      PSTAppointmentToICSConverter converter(false, true, 1252);
      converter.ResolveNamedProperties(items_.File());
      std::ostringstream out;
      converter.Convert(out, nullptr, m, nullptr, nullptr, {}, {});
      const auto errors = converters_testing::CalendarErrors(converters_testing::ParseCalendar(out.str()).get());
      EXPECT_TRUE(errors.empty()) << machine << ": " << errors.front() << "\n" << out.str();
      texts.push_back(out.str());
    }
    return texts;
  }

  // An empty subject leaves the property out altogether, which is a different item from one whose
  // subject is stored as an empty string.
  boost::shared_ptr<pstcore::message> NewAppointment(const std::wstring& subject) {
    auto m = items_.NewMessage(L"IPM.Appointment");
    if (!subject.empty()) m->write_prop(0x0037001F, subject);
    return m;
  }

  // The converter's text for the message, after the file was committed and opened again; what the
  // converter left out goes to `leftOut`, and is otherwise expected to be nothing.
  std::string Convert(const boost::shared_ptr<pstcore::message>& written, const std::wstring* extra = nullptr,
                      std::vector<std::wstring>* leftOut = nullptr) {
    // Conversion reads a message object of the reopened file, not the one the test wrote to. A
    // test that needs the item's id takes it from its own object before this call.
    const auto m = items_.Reopened(written);
    PSTAppointmentToICSConverter converter(false, true, 1252);
    converter.ResolveNamedProperties(items_.File());
    std::ostringstream out;
    // No MIME stream is passed, so the result has to be 0 even for an item with a body or a
    // visible attachment. The MIME text has its own test near the end.
    EXPECT_EQ(converter.Convert(out, nullptr, m, nullptr, extra, {}, {}), 0);
    // Passing `leftOut` hands the check over to the caller. Without it, a test fails as soon as
    // the converter reports a part it could not write, so a loss can't go unnoticed in a test
    // about something else.
    if (leftOut != nullptr) {
      *leftOut = converter.LeftOut();
    } else {
      // The front() of an empty list would be undefined, but googletest evaluates what is streamed
      // into an expectation only when that expectation fails, and here failing means the list has
      // an entry. The error check on libical's result below relies on the same rule.
      EXPECT_TRUE(converter.LeftOut().empty()) << ZentrelStringUtilities::WStringToUTF8(converter.LeftOut().front());
    }
    // Every event written reads back in libical without an error.
    const auto calendar = converters_testing::ParseCalendar(out.str());
    const auto errors = converters_testing::CalendarErrors(calendar.get());
    EXPECT_TRUE(errors.empty()) << errors.front() << "\n" << out.str();
    return out.str();
  }

  converters_testing::PSTItems items_;
  prop_tag startWhole_, endWhole_, location_, private_, reminderSet_, reminderDelta_, keywords_, busy_, sequence_,
      recur_, subType_, zoneStruct_, zoneDescription_, zoneStart_, zoneRecur_, globalId_, cleanGlobalId_;
};

// A test that names the machine's zone it was written for runs three times: on that machine, and
// on machines in the zones furthest west and east.
class AppointmentOnMachines : public AppointmentTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The machine's zone for this run: `own` on the test's own run.
  converters_testing::ScopedMachineZone Machine(const char* own) const {
    // An empty parameter stands for the test's own run, so a test names its zone once and the two
    // far zones replace it in the other runs. The caller has to keep the returned object in a
    // local variable: the zone is meant to hold for the whole test, and a discarded result would
    // end at once.
    return converters_testing::ScopedMachineZone(*GetParam() != '\0' ? GetParam() : own);
  }
};
// The values and the suffixes below belong together by position: index 0 is the empty string, 1
// the west and 2 the east. Another zone needs a suffix of its own as well, because googletest
// requires unique test names, and a fourth value would otherwise also be called FarEast.
INSTANTIATE_TEST_SUITE_P(Machines, AppointmentOnMachines, ::testing::Values("", kFarWest, kFarEast),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "OwnZone" : info.index == 1 ? "FarWest" : "FarEast");
                         });

// The whole text is compared here, so this test fixes the order of the lines, while most later
// tests look for single lines. No zone is stored and the start is 17:00 UTC, which yields the UTC
// form with a Z and no VTIMEZONE. DTSTAMP is the creation time and not the moment of conversion;
// otherwise the text would differ on each run.
TEST_P(AppointmentOnMachines, PlainAppointmentGivesItsLinesInOrder) {
  const auto machine = Machine("UTC");
  auto m = NewAppointment(L"Team; weekly, sync");
  m->write_prop(pstcore::tag_creation_time, int64_t{kCreated});
  m->write_prop(pstcore::tag_last_modification_time, int64_t{kCreated + 60});
  m->write_prop(startWhole_, int64_t{kCreated + 3600});
  m->write_prop(endWhole_, int64_t{kCreated + 7200});
  m->write_prop(private_, true);
  m->write_prop(busy_, int32_t{2});
  m->write_prop(0x00170003, int32_t{1});
  m->write_prop(sequence_, int32_t{3});
  m->write_prop(location_, std::wstring(L"Room 1, floor 2"));
  // The node id is taken while the written object is at hand. It serves twice: it is part of the
  // expected UID, and it finds the same item again in the reopened file for the second conversion.
  const uint32_t nid = m->get_id();
  // This is computed before the file is committed and opened again, yet has to match the UID
  // converted afterwards. The test thus also requires that the store's record key and the item's
  // node id survive the commit.
  const std::string uid = ItemUID(nid);

  const std::string text = Convert(m);
  EXPECT_EQ(text, "BEGIN:VEVENT\r\nUID:" + uid + "\r\nX-ENTOURAGE_UUID:" + uid +
                      "\r\nSUMMARY:Team\\; weekly\\, sync"
                      "\r\nCREATED:20240309T160000Z\r\nDTSTAMP:20240309T160000Z\r\nLAST-MODIFIED:20240309T160100Z"
                      "\r\nDTSTART:20240309T170000Z\r\nDTEND:20240309T180000Z"
                      "\r\nCLASS:PRIVATE\r\nTRANSP:OPAQUE\r\nPRIORITY:4\r\nSEQUENCE:3"
                      "\r\nLOCATION:Room 1\\, floor 2\r\nEND:VEVENT\r\n");

  // The same message gives the same identifiers every time.
  PSTAppointmentToICSConverter again(false, true, 1252);
  // A second converter with a message object of its own starts from nothing but the file. Equal
  // text shows that the UID comes from stored data and not from a counter, the clock or a random
  // number.
  again.ResolveNamedProperties(items_.File());
  std::ostringstream second;
  again.Convert(second, nullptr, pstcore::MakeMessageObject(items_.Db()->lookup_node(nid), {}), nullptr, nullptr, {},
                {});
  EXPECT_EQ(second.str(), text);
}

// The event is on the day Berlin changes to summer time, which happens at 01:00 UTC, seven hours
// before the start. The stored 08:00 UTC has to be written as 10:00. The winter offset would give
// 09:00 and the Tokyo machine's clock 17:00.
TEST_P(AppointmentOnMachines, LocalTimesNameTheirZoneWhoseDefinitionComesFirst) {
  const auto machine = Machine("Asia/Tokyo");
  auto m = NewAppointment(L"x");
  m->write_prop(startWhole_, int64_t{1711872000});  // 2024-03-31 08:00 UTC, 10:00 summer time in Berlin
  m->write_prop(endWhole_, int64_t{1711875600});
  m->write_prop(zoneStart_, TimeZoneDefinition(L"W. Europe Standard Time", converters_testing::WestEuropeRules()));
  const std::string text = Convert(m);
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the zone block. A reader then meets the definition before the first TZID that refers to
  // it.
  EXPECT_EQ(text.rfind("BEGIN:VTIMEZONE\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("END:VTIMEZONE\r\nBEGIN:VEVENT\r\n"), std::string::npos);
  // The onsets of the observances in force at the event come before it.
  const std::string zoneBlock = text.substr(0, text.find("END:VTIMEZONE"));
  // An observance applies from its DTSTART on. If the earliest onset were later than the event, a
  // reader would have no offset for it, so at least one onset of the year before has to be listed.
  EXPECT_NE(zoneBlock.find("\r\nDTSTART:2023"), std::string::npos) << zoneBlock;
  EXPECT_NE(text.find("\r\nDTSTART;TZID=\"Europe/Berlin\":20240331T100000\r\n"), std::string::npos);

  const auto calendar = converters_testing::ParseCalendar(text);
  const auto occurrences = converters_testing::ExpandOccurrences(calendar.get());
  // This has to be an ASSERT because the next lines index the list. An EXPECT would go on and read
  // past the end of an empty one.
  ASSERT_EQ(occurrences.size(), 1u);
  EXPECT_EQ(occurrences[0].start, 1711872000);
  EXPECT_EQ(occurrences[0].end, 1711875600);
}

// The start is 04:00 UTC, which is midnight in New York in summer time. Honolulu still shows 16
// March at that instant, so a date taken from the machine's clock would be a day early there.
// DTEND is the first day after the event, as iCalendar defines it, so a one-day holiday on the
// 17th ends on the 18th.
TEST_P(AppointmentOnMachines, AllDayItemsHaveDatesWithoutZone) {
  // No zone stored: the start, midnight in New York, tells the zone.
  const auto machine = Machine("Asia/Tokyo");
  auto m = NewAppointment(L"Holiday");
  m->write_prop(startWhole_, int64_t{1710648000});  // 2024-03-17 00:00 in New York
  m->write_prop(endWhole_, int64_t{1710648000 + 86400});
  m->write_prop(subType_, true);
  const std::string text = Convert(m);
  EXPECT_EQ(text.rfind("BEGIN:VEVENT", 0), 0u);
  EXPECT_NE(text.find("\r\nDTSTART;VALUE=DATE:20240317\r\nDTEND;VALUE=DATE:20240318\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("TZID"), std::string::npos);
}

// The cases fix the two mappings: importance 0, 1 and 2 become PRIORITY 7, 4 and 1, and busy
// status 0 becomes TRANSPARENT while 1 and 2 become OPAQUE. iCalendar counts priority downwards,
// so the highest importance has the lowest number.
TEST_P(AppointmentOnMachines, ImportanceBusyStatusAndSubjectMarker) {
  const auto machine = Machine("UTC");
  struct Case {
    int32_t importance;
    int32_t busy;
    std::wstring subject;
    const char* summary;  // null: no SUMMARY line
    const char* lines;
  };
  // The first and third subjects start with two control characters that must not reach SUMMARY.
  // When nothing follows them, the line is left out instead of being written empty. A wide \x
  // escape takes in all the hexadecimal digits that follow, so text after the marker that begins
  // with a digit or a letter from A to F would become part of the escape; the P of Plain ends it.
  const Case cases[] = {
      {0, 0, L"\x0001\x0003Plain", "\r\nSUMMARY:Plain\r\n", "\r\nTRANSP:TRANSPARENT\r\nPRIORITY:7\r\n"},
      {1, 2, L"A", "\r\nSUMMARY:A\r\n", "\r\nTRANSP:OPAQUE\r\nPRIORITY:4\r\n"},
      {2, 1, L"\x0001\x0003", nullptr, "\r\nTRANSP:OPAQUE\r\nPRIORITY:1\r\n"},
  };
  for (const Case& c : cases) {
    auto m = NewAppointment(c.subject);
    m->write_prop(0x00170003, c.importance);
    m->write_prop(busy_, c.busy);
    const std::string text = Convert(m);
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    if (c.summary != nullptr) {
      EXPECT_NE(text.find(c.summary), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("SUMMARY"), std::string::npos) << text;
    }
  }
}

// A delta alone makes no alarm: the first case stores 15 minutes with the reminder off and expects
// no VALARM. With the reminder on and no delta stored, the trigger is zero minutes, that is, at
// the start itself.
TEST_P(AppointmentOnMachines, AlarmOnlyWhenAReminderIsSet) {
  const auto machine = Machine("UTC");
  struct Case {
    bool set;
    int32_t delta;  // below 0: no delta
    const char* trigger;
  };
  for (const Case& c : {Case{false, 15, nullptr}, Case{true, 15, "TRIGGER:-PT15M"}, Case{true, -1, "TRIGGER:-PT0M"}}) {
    auto m = NewAppointment(L"x");
    m->write_prop(reminderSet_, c.set);
    if (c.delta >= 0) m->write_prop(reminderDelta_, c.delta);
    const uint32_t nid = m->get_id();
    const std::string text = Convert(m);
    if (c.trigger == nullptr) {
      EXPECT_EQ(text.find("VALARM"), std::string::npos);
      continue;
    }
    // The alarm's UID is derived from the item's UID and the alarm's number, so it is the same on
    // each conversion and differs from the event's own. The expected text runs on to END:VEVENT,
    // which also fixes the alarm as the last part of the event.
    EXPECT_NE(
        text.find("\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:" + Utilities::GetNameBasedUUID(ItemUID(nid) + "\nalarm 1") +
                  "\r\n" + c.trigger + "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\nEND:VEVENT\r\n"),
        std::string::npos)
        << text;
  }
}

TEST_P(AppointmentOnMachines, CategoriesAreEscapedItems) {
  const auto machine = Machine("UTC");
  auto m = NewAppointment(L"x");
  pstcore::WriteMultiValuedStringProperty(m->get_property_bag(), keywords_, {L"a", L"b,c", L"d;e"});
  const std::string text = Convert(m);
  // A bare comma separates two categories and an escaped one belongs to a name. The three names
  // therefore contain one escaped comma and one escaped semicolon, with two plain separators
  // between them.
  EXPECT_NE(Unfold(text).find("\r\nCATEGORIES:a,b\\,c,d\\;e\r\n"), std::string::npos) << text;
  const auto calendar = converters_testing::ParseCalendar(text);
  icalcomponent* event = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
  std::vector<std::string> read;
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_CATEGORIES_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(event, ICAL_CATEGORIES_PROPERTY)) {
    read.emplace_back(icalproperty_get_categories(p));
  }
  // libical splits the list at the first separator only; what it reads holds the unescaped items.
  std::string joined;
  // Joining what was read with commas gives the same string wherever libical splits the list. The
  // check is about the unescaped characters and doesn't depend on how many properties come back.
  for (const std::string& item : read) joined += (joined.empty() ? "" : ",") + item;
  EXPECT_EQ(joined, "a,b,c,d;e");

  auto none = NewAppointment(L"y");
  none->get_property_bag().write_prop(keywords_, {0, 0, 0, 0});  // a list of no keywords
  EXPECT_EQ(Convert(none).find("CATEGORIES"), std::string::npos);
}

// The expected block is contiguous from ORGANIZER to END:VEVENT, so it also proves what is not
// there. The organizer's own recipient row, with the value 0x3 in 0x5FFD0003, must not appear as
// an attendee, and its address gives way to the sender's SMTP address.
TEST_P(AppointmentOnMachines, OrganizerAndAttendees) {
  const auto machine = Machine("UTC");
  auto m = NewAppointment(L"Meeting");
  m->write_prop(0x0C1A001F, std::wstring(L"Boss \"Big\" One"));
  m->write_prop(0x0C1E001F, std::wstring(L"ex"));
  m->write_prop(0x0C1F001F, std::wstring(L"/O=ORG/CN=BOSS"));
  m->write_prop(0x39FE001F, std::wstring(L"boss@example.com"));
  m->write_prop(0x0063000B, false);
  using Items = converters_testing::PSTItems;
  Items::AddRecipient(*m, {{0x0C150003, 1}, {0x5FFD0003, 0x3}}, {{0x3001001F, L"Boss"}, {0x3003001F, L"boss@x.org"}});
  Items::AddRecipient(*m, {{0x0C150003, 1}, {0x5FFF0003, 3}},
                      {{0x3001001F, L"Ann, Sales"}, {0x3003001F, L"ann@example.com"}, {0x3002001F, L"SMTP"}});
  // A row without an address stays in the list, with an empty MAILTO, and its 0x0FFE0003 value of
  // 8 shows up as CUTYPE=GROUP. It has no response stored either, so its line has no PARTSTAT.
  Items::AddRecipient(*m, {{0x0C150003, 3}, {0x0FFE0003, 8}}, {{0x3001001F, L"All staff"}});
  Items::AddRecipient(*m, {{0x0C150003, 2}, {0x5FFF0003, 4}}, {{0x3003001F, L"bob@example.com"}});
  Items::AddRecipient(*m, {{0x5FFF0003, 2}}, {{0x3001001F, L"No type"}, {0x3003001F, L"nt@example.com"}});
  Items::AddRecipient(*m, {{0x0C150003, 1}}, {{0x3001001F, L"After"}, {0x3003001F, L"after@example.com"}});
  const std::string text = Unfold(Convert(m));
  // The quotes in the sender's name come out as ^' because a quoted parameter value cannot contain
  // a double quote; RFC 6868 defines that replacement. The comma in "Ann, Sales" needs only the
  // quotes around the value. Responses 3, 4 and 2 in the rows become ACCEPTED, DECLINED and
  // TENTATIVE.
  EXPECT_NE(
      text.find(
          "\r\nORGANIZER;CN=\"Boss ^'Big^' One\":MAILTO:boss@example.com\r\n"
          "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Ann, Sales\";RSVP=FALSE;PARTSTAT=ACCEPTED:MAILTO:ann@example.com\r\n"
          "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"All staff\";RSVP=FALSE;CUTYPE=GROUP:MAILTO:\r\n"
          "ATTENDEE;ROLE=OPT-PARTICIPANT;RSVP=FALSE;PARTSTAT=DECLINED:MAILTO:bob@example.com\r\n"
          // A row without a recipient type is an attendee without a role; the list goes on.
          "ATTENDEE;CN=\"No type\";RSVP=FALSE;PARTSTAT=TENTATIVE:MAILTO:nt@example.com\r\n"
          "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"After\";RSVP=FALSE:MAILTO:after@example.com\r\n"
          "END:VEVENT"),
      std::string::npos)
      << text;
}

// A read that fails, or bytes that are damaged, fail the item wherever they are met: in the
// name-to-id map (no event without its start and end), the recipients, the body or an attachment.
TEST_F(AppointmentTest, EveryReadFaultFailsTheItem) {
  converters_testing::ScopedMachineZone utc("UTC");
  auto m = NewAppointment(L"Review");
  m->write_prop(startWhole_, int64_t{kCreated + 3600});
  m->write_prop(endWhole_, int64_t{kCreated + 7200});
  m->write_prop(location_, std::wstring(L"Room 1"));
  m->write_prop(kTagBody, std::wstring(5000, L'b'));
  using Items = converters_testing::PSTItems;
  Items::AddRecipient(*m, {{0x0C150003, 1}}, {{0x3001001F, L"Ann"}, {0x3003001F, L"ann@example.com"}});
  // A name too long for the table's heap: its value is a subnode, read while the attendees are written.
  Items::AddRecipient(*m, {{0x0C150003, 2}}, {{0x3001001F, std::wstring(2000, L'n')}, {0x3003001F, L"n@example.com"}});
  pstcore::WritePSTAttachment(*m, L"a.bin", L"", L"", L"a.bin", L"", L"", std::vector<uint8_t>(9000, 0xAB), L"", false);
  // Only the node id is kept, since a message object would stay tied to the database it came from.
  // The function under test looks the item up again in the database it is given.
  const pstcore::node_id nid = items_.Reopened(m)->get_id();
  for (const auto fault : {converters_testing::ReadFault::kUnreadable, converters_testing::ReadFault::kDamaged}) {
    const std::vector<converters_testing::RunOutcome> outcomes =
        converters_testing::RunWithEachReadFailing(items_.Path(), fault, [nid](const auto& db) {
          // The converter is built and resolved inside the function, so that reads of the
          // name-to-id map are among those that fail. Resolving it once outside would leave these
          // reads untested.
          PSTAppointmentToICSConverter converter(false, true, 1252);
          converter.ResolveNamedProperties(boost::make_shared<pstcore::pst>(db));
          std::ostringstream out;
          return converter.Convert(out, nullptr, pstcore::MakeMessageObject(db->lookup_node(nid), nullptr), nullptr,
                                   nullptr, {}, {});
        });
    converters_testing::ExpectEveryFaultFails(outcomes, fault);
  }
}

// The organizer is named by an SMTP address: the sender's SMTP property, the sender's address when
// it is one, else the organizer's recipient row; an item with no address at all has no ORGANIZER.
TEST_F(AppointmentTest, TheOrganizerIsAnSMTPAddressOrNone) {
  converters_testing::ScopedMachineZone utc("UTC");
  using Items = converters_testing::PSTItems;
  struct Case {
    const char* what;
    std::vector<std::pair<prop_tag, std::wstring>> sender;
    bool organizerRow;
    std::string line;  // empty: no ORGANIZER line
  };
  const Case cases[] = {
      {"an Exchange sender with its SMTP property",
       {{0x0C1A001F, L"Boss"},
        {0x0C1E001F, L"EX"},
        {0x0C1F001F, L"/O=ORG/OU=EXCHANGE/CN=BOSS"},
        {0x5D01001F, L"boss@example.com"}},
       false,
       "ORGANIZER;CN=\"Boss\":MAILTO:boss@example.com"},
      {"an SMTP sender",
       {{0x0C1A001F, L"Ann"}, {0x0C1F001F, L"ann@example.com"}},
       false,
       "ORGANIZER;CN=\"Ann\":MAILTO:ann@example.com"},
      {"an Exchange sender without SMTP address, with the organizer's row",
       {{0x0C1A001F, L"Boss"}, {0x0C1E001F, L"EX"}, {0x0C1F001F, L"/O=ORG/OU=EXCHANGE/CN=BOSS"}},
       true,
       "ORGANIZER;CN=\"Big Boss\":MAILTO:big.boss@example.com"},
      {"a sender named Unknown", {{0x0C1A001F, L"Unknown"}, {0x0C1F001F, L"Unknown"}}, false, ""},
  };
  for (const Case& c : cases) {
    auto m = NewAppointment(L"Meeting");
    // The tags are written just as the case lists them, so what a case leaves out is truly absent.
    // The SMTP sender, for one, has no address type and is still accepted, because the address
    // itself has the SMTP form.
    for (const auto& [tag, text] : c.sender) m->write_prop(tag, text);
    if (c.organizerRow) {
      Items::AddRecipient(*m, {{0x0C150003, 1}, {0x5FFD0003, 0x3}},
                          {{0x3001001F, L"Big Boss"},
                           {0x3002001F, L"EX"},
                           {0x3003001F, L"/O=ORG/CN=BOSS"},
                           {0x39FE001F, L"big.boss@example.com"}});
    }
    const std::string text = Unfold(Convert(m));
    if (c.line.empty()) {
      EXPECT_EQ(text.find("ORGANIZER"), std::string::npos) << c.what << "\n" << text;
    } else {
      // The line breaks on both sides make this a match of the whole line. A longer name or a
      // trailing parameter would not pass.
      EXPECT_NE(text.find("\r\n" + c.line + "\r\n"), std::string::npos) << c.what << "\n" << text;
    }
  }
}

// A task is a VTODO with its start and due dates, status, percent complete, completion date and
// priority, which libical reads back.
TEST_F(AppointmentTest, ATaskIsATodoWithItsDatesStatusAndProgress) {
  converters_testing::ScopedMachineZone pacific("America/Los_Angeles");
  const prop_tag status = items_.Named(kPSETIDTask, 0x8101, 0x0003);
  const prop_tag percent = items_.Named(kPSETIDTask, 0x8102, 0x0005);
  const prop_tag start = items_.Named(kPSETIDTask, 0x8104, 0x0040);
  const prop_tag due = items_.Named(kPSETIDTask, 0x8105, 0x0040);
  const prop_tag completed = items_.Named(kPSETIDTask, 0x810F, 0x0040);
  const prop_tag complete = items_.Named(kPSETIDTask, 0x811C, 0x000B);
  const prop_tag reminderTime = items_.Named(kPSETIDCommon, 0x8502, 0x0040);
  // The progress is a floating-point property, handed to the property bag as the raw bytes of the
  // double. It is a fraction of one: 0.5 has to come out as 50 percent.
  const auto fraction = [](double value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  struct Case {
    int32_t status;
    double percent;
    bool complete;
    icalproperty_status icalStatus;
    int percentComplete;
  };
  for (const Case& c : {Case{1, 0.5, false, ICAL_STATUS_INPROCESS, 50}, Case{2, 1.0, true, ICAL_STATUS_COMPLETED, 100},
                        Case{0, 0.0, false, ICAL_STATUS_NEEDSACTION, 0}}) {
    auto task = items_.NewMessage(L"IPM.Task");
    task->write_prop(0x0037001F, std::wstring(L"File the report; quarterly"));
    task->write_prop(pstcore::tag_creation_time, int64_t{kCreated});
    task->write_prop(start, int64_t{1710460800});  // 2024-03-15
    task->write_prop(due, int64_t{1710892800});    // 2024-03-20
    task->write_prop(status, c.status);
    task->get_property_bag().write_prop(percent, fraction(c.percent));
    task->write_prop(complete, c.complete);
    // The completion date is stored just in the case that is complete, and the check further down
    // expects a COMPLETED line in exactly that case. An open task must not get a made-up date.
    if (c.complete) task->write_prop(completed, int64_t{1710806400});  // 2024-03-19
    task->write_prop(0x00170003, int32_t{2});
    task->write_prop(reminderSet_, true);
    task->write_prop(reminderTime, int64_t{1710835200});  // 2024-03-19 08:00 UTC
    pstcore::WriteMultiValuedStringProperty(task->get_property_bag(), keywords_, {L"Finance"});
    task->write_prop(kTagBody, std::wstring(L"Numbers from Q1."));
    const auto m = items_.Reopened(task);
    // The fixture's Convert can't serve here because it writes events. The converter is therefore
    // set up by hand, and the text is checked with libical in the same way.
    PSTAppointmentToICSConverter converter(false, true, 1252);
    converter.ResolveNamedProperties(items_.File());
    std::ostringstream out;
    EXPECT_EQ(converter.ConvertTask(out, m), 0);
    const std::string text = out.str();
    EXPECT_EQ(text.find("VEVENT"), std::string::npos) << text;
    const auto calendar = converters_testing::ParseCalendar(text);
    const auto errors = converters_testing::CalendarErrors(calendar.get());
    EXPECT_TRUE(errors.empty()) << errors.front() << "\n" << text;
    icalcomponent* todo = icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT);
    // The calls below work on this component, so the test ends here if there is none. Since the
    // loop is in the test's own body, the remaining cases are then skipped too.
    ASSERT_NE(todo, nullptr) << text;
    EXPECT_STREQ(icalcomponent_get_summary(todo), "File the report; quarterly");
    // The expected strings have no time part: the values have to be written as dates, not as
    // midnight of some zone.
    EXPECT_STREQ(icaltime_as_ical_string(icalcomponent_get_dtstart(todo)), "20240315");
    EXPECT_STREQ(icaltime_as_ical_string(icalcomponent_get_due(todo)), "20240320");
    EXPECT_EQ(icalcomponent_get_status(todo), c.icalStatus);
    icalproperty* progress = icalcomponent_get_first_property(todo, ICAL_PERCENTCOMPLETE_PROPERTY);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(icalproperty_get_percentcomplete(progress), c.percentComplete);
    icalproperty* done = icalcomponent_get_first_property(todo, ICAL_COMPLETED_PROPERTY);
    EXPECT_EQ(done != nullptr, c.complete);
    if (done != nullptr) {
      EXPECT_EQ(icaltime_as_timet(icalproperty_get_completed(done)), 1710806400);
    }
    EXPECT_EQ(icalproperty_get_priority(icalcomponent_get_first_property(todo, ICAL_PRIORITY_PROPERTY)), 1);
    EXPECT_STREQ(icalcomponent_get_description(todo), "Numbers from Q1.");
    EXPECT_STREQ(icalproperty_get_categories(icalcomponent_get_first_property(todo, ICAL_CATEGORIES_PROPERTY)),
                 "Finance");
    icalcomponent* alarm = icalcomponent_get_first_component(todo, ICAL_VALARM_COMPONENT);
    ASSERT_NE(alarm, nullptr);
    const icaltriggertype trigger =
        icalproperty_get_trigger(icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY));
    // A task's alarm has a trigger at a point in time, so the time member is read and not the
    // duration. An appointment's reminder, in contrast, is a number of minutes before its start.
    EXPECT_EQ(icaltime_as_timet(trigger.time), 1710835200);
    // The second reader is used where Python has the icalendar package; elsewhere the libical
    // checks stand alone. RunPython gives an optional, and an empty one differs from any string,
    // so a script that yields no result fails the comparison and `failure` is shown.
    if (converters_testing::PythonHas("icalendar")) {
      // A second reader of the same text.
      std::string failure;
      const std::optional<std::string> read = converters_testing::RunPython(
          "import sys, icalendar\n"
          "calendar = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
          "for todo in calendar.walk('VTODO'):\n"
          "  print(todo.decoded('dtstart'), todo.decoded('due'), todo.get('status'), todo.get('percent-complete'),\n"
          "        todo.get('priority'), todo.get('summary'), sep='|')\n",
          converters_testing::WrapInCalendar(text), failure);
      EXPECT_EQ(read, "2024-03-15|2024-03-20|" + std::string(icalproperty_status_to_string(c.icalStatus)) + "|" +
                          std::to_string(c.percentComplete) + "|1|File the report; quarterly\n")
          << failure;
    }
  }
}

// Three rules meet in this text: escaping, folding and the order of attachments. The body has
// characters of two and three bytes in UTF-8, so a fold counted in characters instead of octets
// would give lines over the limit.
TEST_P(AppointmentOnMachines, DescriptionIsEscapedAndFoldedAndAttachmentsFollowTheirOrder) {
  const auto machine = Machine("UTC");
  auto m = NewAppointment(L"x");
  std::wstring body = L"Agenda; items, \\ and more:\r\n";
  for (int i = 0; i < 20; ++i) body += L"Line \x00E9\x20AC " + std::to_wstring(i) + L"\r\n";
  m->write_prop(kTagBody, body);
  m->write_prop(pstcore::tag_message_flags, int32_t{0});
  // 57 bytes make exactly 76 Base64 characters, one full line as MIME breaks them. At this size an
  // encoder that ends its line would leave a break behind, which would cut the ATTACH value in
  // two.
  const std::vector<uint8_t> exact(57, 0xAB);
  pstcore::WritePSTAttachment(*m, L"plain.bin", L"", L"", L"plain.bin", L"", L"application/octet-stream", exact, L"",
                              false);
  pstcore::WritePSTAttachment(*m, L"first.png", L"", L"cid1", L"first.png", L"", L"image/png", {1, 2, 3}, L"", false);
  pstcore::WritePSTAttachment(*m, L"second.png", L"", L"cid2", L"second.png", L"", L"image/png", {4}, L"", false);
  pstcore::WritePSTAttachment(*m, L"hidden.txt", L"", L"", L"hidden.txt", L"", L"text/plain", {5}, L"", false);
  {
    // The index counts from 0, so 3 is the fourth attachment written above, hidden.txt. Its flag
    // is added afterwards and saved to its node, and the attachment object is gone at the end of
    // this block, before Convert commits the file.
    pstcore::attachment hidden = *pstcore::attachment_iterator(3, m);
    hidden.get_property_bag().write_inline_prop(0x7FFD0003, 0x2);
    hidden.get_property_bag().get_node()->save();
  }
  const std::wstring extra = L" Extra; text";
  const std::string folded = Convert(m, &extra);
  // Folding is checked on the physical lines as written, before Unfold joins them again; size()
  // counts bytes, which is the unit of the limit. The content checks then use the unfolded text,
  // where a fold can't split a searched string.
  for (const std::string& line : converters_testing::PhysicalLines(folded)) EXPECT_LE(line.size(), 75u) << line;
  const std::string text = Unfold(folded);

  std::string expectedBody = "Agenda\\; items\\, \\\\ and more:\\n";
  for (int i = 0; i < 20; ++i) expectedBody += "Line \xC3\xA9\xE2\x82\xAC " + std::to_string(i) + "\\n";
  // The extra text follows the body directly, without a separator of the converter's own. The
  // blank before "Extra" is the one the caller passed, and its semicolon is escaped like those of
  // the body. Each CR LF of the body has become a single \n.
  EXPECT_NE(text.find("\r\nDESCRIPTION:" + expectedBody + " Extra\\; text\r\n"), std::string::npos) << text;

  const size_t second = text.find("X-FILENAME=\"second.png\"");
  const size_t first = text.find("X-FILENAME=\"first.png\"");
  const size_t plain = text.find("X-FILENAME=\"plain.bin\"");
  EXPECT_LT(second, first);
  EXPECT_LT(first, plain);
  // find gives the largest possible position when it finds nothing. With second before first,
  // first before plain, and plain really found, the three checks together prove that each name is
  // present. The order is the reverse of the one in which the three were written.
  EXPECT_NE(plain, std::string::npos);
  EXPECT_EQ(text.find("hidden.txt"), std::string::npos);
  EXPECT_NE(text.find("ATTACH;FMTYPE=\"image/png\";X-FILENAME=\"first.png\";ENCODING=BASE64;VALUE=BINARY:AQID\r\n"),
            std::string::npos);
  std::ostringstream base64;
  Base64EncodeLines(exact.data(), 57, base64, "");
  // Base64EncodeLines gets an empty line end, so the expected value is one unbroken string.
  // END:VEVENT directly after it shows that plain.bin is the last line of the event and that its
  // value ends without a stray break.
  EXPECT_NE(text.find(":" + base64.str() + "\r\nEND:VEVENT"), std::string::npos);
}

// An attachment counts as description content when it comes to writing MIME text, but it gives no
// text for the event. The DESCRIPTION line has to be missing then, not empty.
TEST_P(AppointmentOnMachines, VisibleAttachmentWithoutBodyWritesNoDescription) {
  const auto machine = Machine("UTC");
  auto m = NewAppointment(L"x");
  m->write_prop(pstcore::tag_message_flags, int32_t{0});
  pstcore::WritePSTAttachment(*m, L"a.txt", L"", L"", L"a.txt", L"", L"text/plain", {'a'}, L"", false);
  EXPECT_EQ(Convert(m).find("DESCRIPTION"), std::string::npos);
}

// A recurring series of the PST and the wall-clock starts of its occurrences, as the PST's
// client shows them.
struct Series {
  const char* name;
  // The blob's startDate is left unset in the list below. The test that uses a series fills it
  // from year, month and day, so that the blob and the DTSTART agree on the first occurrence.
  RecurrenceBlob blob;
  int year, month, day;  // the first occurrence, at 09:00 for one hour
  std::vector<std::string> occurrences;
};

// What the last arguments mean depends on the pattern. The period is in minutes for daily series
// (2 * 1440 is every second day), in weeks for weekly ones and in months otherwise. specific1 is a
// day of the month or a set of weekday bits from Sunday 0x01 to Saturday 0x40, so 0x0A is Monday
// and Wednesday; specific2 tells which one in the month, with 5 for the last. Times are minutes
// after midnight.
RecurrenceBlob Pattern(uint16_t frequency, uint16_t type, uint32_t period, uint32_t specific1, uint32_t specific2 = 0) {
  RecurrenceBlob blob;
  blob.frequency = frequency;
  blob.patternType = type;
  blob.period = period;
  blob.specific1 = specific1;
  blob.specific2 = specific2;
  blob.startTimeOffset = 9 * 60;
  blob.endTimeOffset = 10 * 60;
  return blob;
}

// The blob is taken by value and returned, so the call can be wrapped around Pattern and leaves
// its argument unchanged. The count includes deleted and moved occurrences: ten Mondays and
// Wednesdays with one deleted leave nine to expect.
RecurrenceBlob Counted(RecurrenceBlob blob, uint32_t count) {
  blob.endType = kEndAfterCount;
  blob.occurrenceCount = count;
  return blob;
}

// The series together cover the patterns and both ways to end. The American change of 10 March
// 2024 and the European one of 31 March fall inside the daily and weekly series, so an expansion
// with a fixed offset would miss 09:00 by an hour after the change.
std::vector<Series> SeriesAcrossDaylightSaving() {
  std::vector<Series> series;

  // Every second day until 4 April (that day included); 9 March deleted.
  RecurrenceBlob daily = Pattern(kFrequencyDaily, kPatternDay, 2 * 1440, 0);
  daily.endType = kEndAfterDate;
  // The end date is midnight at the start of 4 April, yet the occurrence at 09:00 that day belongs
  // to the series. Taking this value as an exact limit would lose it. From 5 March there are 16
  // steps of two days, and the deleted one leaves 15.
  daily.endDate = Minutes(2024, 4, 4);
  daily.deleted = {Minutes(2024, 3, 9)};
  series.push_back(
      {"every second day",
       daily,
       2024,
       3,
       5,
       {"2024-03-05 09:00", "2024-03-07 09:00", "2024-03-11 09:00", "2024-03-13 09:00", "2024-03-15 09:00",
        "2024-03-17 09:00", "2024-03-19 09:00", "2024-03-21 09:00", "2024-03-23 09:00", "2024-03-25 09:00",
        "2024-03-27 09:00", "2024-03-29 09:00", "2024-03-31 09:00", "2024-04-02 09:00", "2024-04-04 09:00"}});

  // Mondays and Wednesdays, ten times; 13 March deleted, 20 March moved to 21 March 10:00.
  RecurrenceBlob weekly = Counted(Pattern(kFrequencyWeekly, kPatternWeek, 1, 0x0A), 10);
  // An occurrence that moved is listed among the deleted dates as well as the modified ones. 13
  // March is in the first list alone and is gone; 20 March is in both and comes back through its
  // exception as 21 March at 10:00.
  weekly.deleted = {Minutes(2024, 3, 13), Minutes(2024, 3, 20)};
  weekly.modified = {Minutes(2024, 3, 20)};
  BlobException moved;
  moved.start = Minutes(2024, 3, 21, 10);
  moved.end = Minutes(2024, 3, 21, 11);
  moved.originalStart = Minutes(2024, 3, 20, 9);
  moved.flags = kOverrideSubject;
  moved.subject = "Moved";
  moved.wideSubject = u"Moved";
  weekly.exceptions = {moved};
  series.push_back({"Mondays and Wednesdays",
                    weekly,
                    2024,
                    3,
                    4,
                    {"2024-03-04 09:00", "2024-03-06 09:00", "2024-03-11 09:00", "2024-03-18 09:00", "2024-03-21 10:00",
                     "2024-03-25 09:00", "2024-03-27 09:00", "2024-04-01 09:00", "2024-04-03 09:00"}});

  // The 31st of every month: the last day of shorter months.
  series.push_back(
      {"monthly on the 31st",
       Counted(Pattern(kFrequencyMonthly, kPatternMonth, 1, 31), 5),
       2024,
       1,
       31,
       {"2024-01-31 09:00", "2024-02-29 09:00", "2024-03-31 09:00", "2024-04-30 09:00", "2024-05-31 09:00"}});

  // The last Friday of every month; the one of March moved to Thursday.
  RecurrenceBlob nth = Counted(Pattern(kFrequencyMonthly, kPatternMonthNth, 1, 0x20, 5), 4);
  // Both lists get the same date, which says that the instance moved and wasn't merely deleted.
  // The new day is in the same month and one day earlier, so the series keeps its four
  // occurrences.
  nth.deleted = nth.modified = {Minutes(2024, 3, 29)};
  BlobException thursday;
  thursday.start = Minutes(2024, 3, 28, 9);
  thursday.end = Minutes(2024, 3, 28, 10);
  thursday.originalStart = Minutes(2024, 3, 29, 9);
  nth.exceptions = {thursday};
  series.push_back({"last Friday",
                    nth,
                    2024,
                    1,
                    26,
                    {"2024-01-26 09:00", "2024-02-23 09:00", "2024-03-28 09:00", "2024-04-26 09:00"}});

  // Every 10 March, and every second Sunday of March.
  RecurrenceBlob yearly = Counted(Pattern(kFrequencyYearly, kPatternMonth, 12, 10), 3);
  yearly.firstDateTime = 59 * 1440;
  series.push_back(
      {"every 10 March", yearly, 2024, 3, 10, {"2024-03-10 09:00", "2025-03-10 09:00", "2026-03-10 09:00"}});
  // These Sundays, 10 March 2024, 9 March 2025 and 8 March 2026, are the very days on which New
  // York and Los Angeles change to summer time. The occurrence at 09:00 comes after the change and
  // already has the summer offset.
  RecurrenceBlob yearlyNth = Counted(Pattern(kFrequencyYearly, kPatternMonthNth, 12, 0x01, 2), 3);
  yearlyNth.firstDateTime = 59 * 1440;
  series.push_back(
      {"second Sunday of March", yearlyNth, 2024, 3, 10, {"2024-03-10 09:00", "2025-03-09 09:00", "2026-03-08 09:00"}});

  // The last day of every month until the end of April; February's deleted.
  RecurrenceBlob monthEnd = Pattern(kFrequencyMonthly, kPatternMonthEnd, 1, 31);
  monthEnd.endType = kEndAfterDate;
  monthEnd.endDate = Minutes(2024, 4, 30);
  monthEnd.deleted = {Minutes(2024, 2, 29)};
  series.push_back({"month end", monthEnd, 2024, 1, 31, {"2024-01-31 09:00", "2024-03-31 09:00", "2024-04-30 09:00"}});
  return series;
}

// Seven series in three zones make 21 conversions on each machine. Comparing wall-clock times in
// the series' zone, and not instants, proves that 09:00 stays 09:00 on both sides of a change.
TEST_P(AppointmentOnMachines, RecurringSeriesExpandToThePSTsOccurrencesInTheirZones) {
  // The machine's zone is neither of the series' zones.
  const auto machine = Machine("Asia/Tokyo");
  struct Zone {
    const char* iana;  // the zone whose wall clock the occurrences are read on
    const wchar_t* windows;
    std::vector<converters_testing::TimeZoneRule> rules;
    const char* tzid;
  };
  // A name no zone database knows: the zone is made of the stored rules, which are Pacific time's.
  for (const Zone& z :
       {Zone{"Europe/Berlin", L"W. Europe Standard Time", converters_testing::WestEuropeRules(), "Europe/Berlin"},
        Zone{"America/New_York", L"Eastern Standard Time", converters_testing::EasternRules(), "America/New_York"},
        Zone{"America/Los_Angeles", L"Our Own Time", converters_testing::PacificRules(), "Our Own Time"}}) {
    // This ICU zone belongs to the test, which uses it to place the start and to read the results.
    // The converter learns the zone from the stored definition. For "Our Own Time" the two agree
    // because the stored rules are those of Los Angeles.
    const std::unique_ptr<icu::TimeZone> icuZone(icu::TimeZone::createTimeZone(z.iana));
    for (Series& s : SeriesAcrossDaylightSaving()) {
      s.blob.startDate = Minutes(s.year, s.month, s.day);
      const time_t start = converters_testing::FromWallClock(s.year, s.month, s.day, 9, 0, *icuZone);
      auto m = NewAppointment(L"Series");
      m->write_prop(startWhole_, int64_t{start});
      m->write_prop(endWhole_, int64_t{start + 3600});
      m->write_prop(recur_, s.blob.Bytes());
      m->write_prop(zoneRecur_, TimeZoneDefinition(z.windows, z.rules));
      const std::string text = Convert(m);
      // For the zone with an unknown name, the TZID has to be the stored name itself. The
      // converter must not replace it with a known zone whose rules happen to match.
      EXPECT_NE(text.find(std::string("DTSTART;TZID=\"") + z.tzid + "\""), std::string::npos) << text;

      const auto calendar = converters_testing::ParseCalendar(text);
      std::vector<std::string> found;
      for (const auto& occurrence : converters_testing::ExpandOccurrences(calendar.get())) {
        found.push_back(converters_testing::WallClock(occurrence.start, *icuZone));
        EXPECT_EQ(occurrence.end - occurrence.start, 3600) << z.iana << " " << s.name;
      }
      // A moved occurrence is an event of its own, so the expansion need not give the starts in
      // order of time. The strings run from year to minute with fixed widths, and sorting them as
      // text therefore sorts them by time.
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, s.occurrences) << z.iana << " " << s.name << "\n" << text;
    }
  }
}

// Mondays 09:00 from 4 March 2024, five times, the second and the third changed.
RecurrenceBlob MondaysWithTwoChanged() {
  RecurrenceBlob blob = Counted(Pattern(kFrequencyWeekly, kPatternWeek, 1, 0x02), 5);
  blob.startDate = Minutes(2024, 3, 4);
  blob.deleted = blob.modified = {Minutes(2024, 3, 11), Minutes(2024, 3, 18)};
  return blob;
}

// The three values are wall-clock minutes in the series' own zone, not UTC. No flags are set, so
// the exception changes the time and nothing else until the caller adds more.
BlobException Moved(uint32_t start, uint32_t end, uint32_t originalStart) {
  BlobException moved;
  moved.start = start;
  moved.end = end;
  moved.originalStart = originalStart;
  return moved;
}

// The two exceptions show the two ways a move can be written. With a known original start, the
// event shares the series' UID and carries a RECURRENCE-ID. Without one, it can't point to its
// instance: the instance is excluded with EXDATE, and the new time becomes a separate event with
// its own UID. Either way five occurrences remain, as in the series before the change.
TEST_F(AppointmentTest, MovedOccurrencesTakeThePlaceOfTheirInstances) {
  converters_testing::ScopedMachineZone berlin("Europe/Berlin");
  RecurrenceBlob blob = MondaysWithTwoChanged();
  const BlobException a = Moved(Minutes(2024, 3, 12, 9), Minutes(2024, 3, 12, 10), Minutes(2024, 3, 11, 9));
  // A blob that does not say which instance moved.
  const BlobException b = Moved(Minutes(2024, 3, 19, 9), Minutes(2024, 3, 19, 10), 0);
  blob.exceptions = {a, b};
  auto m = NewAppointment(L"Weekly");
  m->write_prop(startWhole_, int64_t{1709539200});  // 2024-03-04 09:00 in Berlin
  m->write_prop(endWhole_, int64_t{1709539200 + 3600});
  m->write_prop(recur_, blob.Bytes());
  m->write_prop(zoneRecur_, TimeZoneDefinition(L"W. Europe Standard Time", converters_testing::WestEuropeRules()));
  m->write_prop(reminderSet_, true);
  m->write_prop(reminderDelta_, int32_t{10});
  const std::string uid = ItemUID(m->get_id());
  const std::string text = Convert(m);

  size_t events = 0;
  for (size_t at = text.find("BEGIN:VEVENT"); at != std::string::npos; at = text.find("BEGIN:VEVENT", at + 1)) ++events;
  EXPECT_EQ(events, 3u);
  // Equal results from find and rfind mean that RRULE occurs at most once, and the next check
  // places it before the first END:VEVENT. Were the rule missing, both searches would agree as
  // well, but that second check would fail.
  EXPECT_EQ(text.find("\r\nRRULE:FREQ=WEEKLY"), text.rfind("\r\nRRULE:FREQ=WEEKLY"));
  EXPECT_LT(text.find("\r\nRRULE:FREQ=WEEKLY"), text.find("END:VEVENT"));
  // The instance that moved with its original start is replaced, not excluded; the other is.
  EXPECT_EQ(text.find("EXDATE;TZID=\"Europe/Berlin\":20240311T090000"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nEXDATE;TZID=\"Europe/Berlin\":20240318T090000\r\n"), std::string::npos) << text;
  const std::string moved = "\r\nUID:" + uid + "\r\nX-ENTOURAGE_UUID:" + uid +
                            "\r\nRECURRENCE-ID;TZID=\"Europe/Berlin\":20240311T090000\r\nSUMMARY:Weekly";
  EXPECT_NE(text.find(moved), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDTSTART;TZID=\"Europe/Berlin\":20240312T090000\r\n"), std::string::npos);
  // The separate event's UID is derived from the series' UID and a running number, which keeps it
  // the same on each conversion. Reusing the series' UID without a RECURRENCE-ID would make
  // readers take it for another version of the series.
  const std::string own = Utilities::GetNameBasedUUID(uid + "\noccurrence 1");
  EXPECT_NE(text.find("\r\nUID:" + own + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDTSTART;TZID=\"Europe/Berlin\":20240319T090000\r\n"), std::string::npos);
  // Each event has its alarm, each alarm a UID of its own.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(text.find(Utilities::GetNameBasedUUID(uid + "\nalarm " + std::to_string(n))), std::string::npos) << n;
  }

  const auto calendar = converters_testing::ParseCalendar(text);
  const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
  std::vector<std::string> found;
  for (const auto& occurrence : converters_testing::ExpandOccurrences(calendar.get())) {
    found.push_back(converters_testing::WallClock(occurrence.start, *zone));
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"2024-03-04 09:00", "2024-03-12 09:00", "2024-03-19 09:00",
                                             "2024-03-25 09:00", "2024-04-01 09:00"}));
}

// A moved occurrence that changed more than its time keeps what it changed: the subject, location
// and body of the exception's own item, else the subject and location of the blob.
TEST_F(AppointmentTest, MovedOccurrencesKeepWhatTheirExceptionChanged) {
  converters_testing::ScopedMachineZone berlin("Europe/Berlin");
  const prop_tag replaceTime = items_.Named(kPSETIDAppointment, 0x8228, 0x0040);
  RecurrenceBlob blob = MondaysWithTwoChanged();
  BlobException a = Moved(Minutes(2024, 3, 12, 9), Minutes(2024, 3, 12, 10), Minutes(2024, 3, 11, 9));
  // The value covers both texts that the blob can carry, so both exceptions fill in subject and
  // location. Each text is given in an 8-bit and a wide form; for the second exception the
  // accented letter has to come out as the UTF-8 bytes C3 A9.
  a.flags = 0x0011;  // subject and location changed; the item holds them, and its body
  a.subject = "Review (moved)";
  a.location = "Room 9";
  a.wideSubject = u"Review (moved)";
  a.wideLocation = u"Room 9";
  BlobException b = Moved(Minutes(2024, 3, 18, 14), Minutes(2024, 3, 18, 15), Minutes(2024, 3, 18, 9));
  b.flags = 0x0011;  // only the blob says what changed
  b.subject = "Review, afternoon";
  b.location = "Caf\xE9";
  b.wideSubject = u"Review, afternoon";
  b.wideLocation = u"Caf\u00E9";
  blob.exceptions = {a, b};
  auto m = NewAppointment(L"Review");
  m->write_prop(startWhole_, int64_t{1709539200});  // 2024-03-04 09:00 in Berlin
  m->write_prop(endWhole_, int64_t{1709539200 + 3600});
  m->write_prop(location_, std::wstring(L"Room 1"));
  m->write_prop(kTagBody, std::wstring(L"The usual agenda."));
  m->write_prop(recur_, blob.Bytes());
  m->write_prop(zoneRecur_, TimeZoneDefinition(L"W. Europe Standard Time", converters_testing::WestEuropeRules()));
  auto exception =
      pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}");
  exception->write_prop(0x0037001F, std::wstring(L"Review (moved)"));
  exception->write_prop(location_, std::wstring(L"Room 9"));
  exception->write_prop(kTagBody, std::wstring(L"A shorter agenda."));
  // This time is what ties the embedded item to its occurrence: it equals the first exception's
  // original start, 09:00 on 11 March in Berlin, or 08:00 UTC. The second exception, whose
  // original start is 18 March, has no such item.
  exception->write_prop(replaceTime, int64_t{1710144000});  // 2024-03-11 09:00 in Berlin
  pstcore::WriteEmbeddedMessageObjects(*exception);
  const std::string text = Unfold(Convert(m));

  // The part from the RECURRENCE-ID to the end of that event is cut out, so a subject or location
  // found in it can't come from another event. A missing event gives an empty string, and the
  // checks on it then fail with a message instead of throwing.
  const auto event = [&text](const std::string& recurrenceId) {
    const size_t at = text.find("RECURRENCE-ID;TZID=\"Europe/Berlin\":" + recurrenceId);
    return at == std::string::npos ? std::string() : text.substr(at, text.find("END:VEVENT", at) - at);
  };
  const std::string first = event("20240311T090000");
  EXPECT_NE(first.find("\r\nSUMMARY:Review (moved)\r\n"), std::string::npos) << text;
  EXPECT_NE(first.find("\r\nLOCATION:Room 9\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nDESCRIPTION:A shorter agenda.\r\n"), std::string::npos) << first;
  const std::string second = event("20240318T090000");
  EXPECT_NE(second.find("\r\nSUMMARY:Review\\, afternoon\r\n"), std::string::npos) << text;
  EXPECT_NE(second.find("\r\nLOCATION:Caf\xC3\xA9\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("\r\nDESCRIPTION:The usual agenda.\r\n"), std::string::npos) << second;
  // The series' own event comes first in the text. Its subject and location have to be the old
  // ones still, which shows that an exception's values don't leak into the series.
  const std::string series = text.substr(0, text.find("END:VEVENT"));
  EXPECT_NE(series.find("\r\nSUMMARY:Review\r\n"), std::string::npos);
  EXPECT_NE(series.find("\r\nLOCATION:Room 1\r\n"), std::string::npos);
}

// The start lies before the American change of 10 March, and the occurrence moved from 14 March
// after it. The RECURRENCE-ID says 09:00 and the DTSTART 15:00, both on the Pacific clock,
// whichever of the five machines converts.
TEST_F(AppointmentTest, ASeriesInItsOwnZoneIsTheSameOnEveryMachine) {
  const converters_testing::PacificMeeting meeting = converters_testing::MakePacificMeeting();
  auto m = NewAppointment(L"Pacific sync");
  m->write_prop(startWhole_, meeting.start);
  m->write_prop(endWhole_, meeting.start + 3600);
  m->write_prop(recur_, meeting.blob.Bytes());
  m->write_prop(zoneRecur_, meeting.zoneDefinition);
  m->write_prop(globalId_, meeting.globalObjectId);
  const auto written = items_.Reopened(m);

  const std::unique_ptr<icu::TimeZone> pacific(icu::TimeZone::createTimeZone("America/Los_Angeles"));
  const std::vector<std::string> texts = ConvertOnEveryMachine(written);
  for (const std::string& text : texts) {
    const auto calendar = converters_testing::ParseCalendar(text);
    std::vector<std::string> found;
    for (const auto& occurrence : converters_testing::ExpandOccurrences(calendar.get())) {
      found.push_back(converters_testing::WallClock(occurrence.start, *pacific));
      EXPECT_EQ(occurrence.end - occurrence.start, 3600);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, meeting.occurrences) << text;
    // Besides the right occurrences, the texts have to be equal byte for byte. This also catches a
    // machine's zone showing up where libical would not mind, such as in the choice of zone name
    // or of onsets.
    EXPECT_EQ(text, texts.front());
  }
  const std::string plain = Unfold(texts.front());
  EXPECT_EQ(plain.rfind("BEGIN:VTIMEZONE\r\nTZID:America/Los_Angeles\r\n", 0), 0u) << plain;
  EXPECT_NE(plain.find(std::string("\r\nUID:") + converters_testing::kInvitationUID + "\r\n"), std::string::npos);
  EXPECT_NE(plain.find("\r\nDTSTART;TZID=\"America/Los_Angeles\":20240229T090000\r\n"), std::string::npos);
  EXPECT_NE(plain.find("\r\nEXDATE;TZID=\"America/Los_Angeles\":20240307T090000\r\n"), std::string::npos);
  EXPECT_NE(plain.find("\r\nRECURRENCE-ID;TZID=\"America/Los_Angeles\":20240314T090000\r\n"), std::string::npos);
  EXPECT_NE(plain.find("\r\nDTSTART;TZID=\"America/Los_Angeles\":20240314T150000\r\n"), std::string::npos);
}

// Midnight of 3 May in Tokyo is 15:00 UTC on 2 May, so machines in UTC, Los Angeles and Honolulu
// still show the day before. The day has to come from the stored zone, which is a bias of -540
// minutes: the bias is added to local time to get UTC, so a negative one lies east.
TEST_F(AppointmentTest, AnAllDayEventKeepsItsDayOnEveryMachine) {
  // An all-day event of a Tokyo calendar, its zone stored as a structure with its description.
  const std::unique_ptr<icu::TimeZone> tokyo(icu::TimeZone::createTimeZone("Asia/Tokyo"));
  const int64_t start = converters_testing::FromWallClock(2024, 5, 3, 0, 0, *tokyo);
  auto m = NewAppointment(L"Constitution Day");
  m->write_prop(startWhole_, start);
  m->write_prop(endWhole_, start + 86400);
  m->write_prop(subType_, true);
  m->write_prop(zoneStruct_,
                converters_testing::TimeZoneStruct(converters_testing::TimeZoneRule{0, -540, 0, 0, {}, {}}));
  m->write_prop(zoneDescription_, std::wstring(L"(UTC+09:00) Osaka, Sapporo, Tokyo"));
  const std::vector<std::string> texts = ConvertOnEveryMachine(items_.Reopened(m));
  for (const std::string& text : texts) {
    EXPECT_NE(text.find("\r\nDTSTART;VALUE=DATE:20240503\r\nDTEND;VALUE=DATE:20240504\r\n"), std::string::npos) << text;
    EXPECT_EQ(text, texts.front());
  }
}

// The tests go down the order of sources for the UID: the clean id, the other id, then the item in
// its file. An id that holds an invitation's UID gives that UID; the one made here has had it cut
// off and gives its hexadecimal form.
TEST_P(AppointmentOnMachines, TheUIDIsTheGlobalObjectIdsElseTheItemsInItsFile) {
  const auto machine = Machine("UTC");
  // An id without an invitation's UID: its hexadecimal form, instance date cleared.
  std::vector<uint8_t> id = converters_testing::GlobalObjectIdOfInvitation(converters_testing::kInvitationUID);
  // The first 40 bytes are the fixed part of the id, whose last four tell how much data follows;
  // they are set to 0 because the data is gone. Bytes 16 to 19 get an instance date, the year with
  // its high byte first: 0x07E8 is 2024.
  id.resize(40);
  id[36] = id[37] = id[38] = id[39] = 0;
  id[16] = 0x07;  // an instance date: 2024
  id[17] = 0xE8;
  id[18] = 3;
  id[19] = 14;
  auto withId = NewAppointment(L"a");
  withId->write_prop(globalId_, id);
  // The 32 digits are the first 16 bytes, and the 48 zeros are the other 24. The date set above is
  // among these zeros: an occurrence's id has to give the same UID as its series, so the date must
  // not show in it.
  EXPECT_NE(Unfold(Convert(withId)).find("\r\nUID:040000008200E00074C5B7101A82E008" + std::string(48, '0') + "\r\n"),
            std::string::npos);
  // The clean id wins over the other.
  auto both = NewAppointment(L"b");
  both->write_prop(globalId_, converters_testing::GlobalObjectIdOfInvitation(converters_testing::kInvitationUID));
  both->write_prop(cleanGlobalId_, id);
  EXPECT_NE(Unfold(Convert(both)).find("\r\nUID:040000008200E00074C5B7101A82E008"), std::string::npos);
  // Without an id: the same item of two files has two UIDs.
  EXPECT_NE(ItemUUID({1, 2, 3}, 0x200024), ItemUUID({1, 2, 4}, 0x200024));
  EXPECT_EQ(ItemUUID({1, 2, 3}, 0x200024), ItemUUID({1, 2, 3}, 0x200024));
  EXPECT_NE(ItemUUID({1, 2, 3}, 0x200024), ItemUUID({1, 2, 3}, 0x200044));
}

// The start is 23:00 UTC on 22 March, which is midnight in Berlin but still 22 March in Los
// Angeles. The moved day, 31 March, has only 23 hours in Berlin because of the change to summer
// time, yet as a date it runs from the 31st to the 1st like any other.
TEST_P(AppointmentOnMachines, AllDaySeriesUseDatesThroughout) {
  // No zone stored: the start, midnight in Berlin, tells the zone.
  const auto machine = Machine("America/Los_Angeles");
  RecurrenceBlob blob = Pattern(kFrequencyWeekly, kPatternWeek, 1, 0x40);  // Saturdays
  blob.startTimeOffset = 0;
  blob.endTimeOffset = 1440;
  blob.startDate = Minutes(2024, 3, 23);
  blob.endType = kEndAfterDate;
  blob.endDate = Minutes(2024, 4, 13);
  blob.deleted = blob.modified = {Minutes(2024, 3, 30)};
  BlobException sunday;
  sunday.start = Minutes(2024, 3, 31);
  sunday.end = Minutes(2024, 4, 1);
  blob.exceptions = {sunday};
  auto m = NewAppointment(L"Weekend");
  m->write_prop(startWhole_, int64_t{1711148400});  // 2024-03-23 00:00 in Berlin
  m->write_prop(endWhole_, int64_t{1711148400 + 86400});
  m->write_prop(subType_, true);
  m->write_prop(recur_, blob.Bytes());
  const std::string text = Convert(m);
  EXPECT_EQ(text.find("TZID"), std::string::npos) << text;
  // UNTIL has to be a date because DTSTART is one; RFC 5545 requires both to have the same kind of
  // value. The last Saturday, 13 April, is the end date itself and belongs to the series.
  EXPECT_NE(text.find(";UNTIL=20240413;"), std::string::npos) << text;
  // This exception gives no original start, so the Saturday it replaces is excluded and the Sunday
  // is a separate event, as with the timed series above. The exclusion has to be a date too, or it
  // would not match an all-day instance.
  EXPECT_NE(text.find("\r\nEXDATE;VALUE=DATE:20240330\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDTSTART;VALUE=DATE:20240331\r\nDTEND;VALUE=DATE:20240401\r\n"), std::string::npos);

  const auto calendar = converters_testing::ParseCalendar(text);
  std::vector<std::string> days;
  // The events have dates without a zone, and reading the expanded starts on UTC's clock gives
  // these days back unshifted. Only the first ten characters, the date, are compared.
  const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
  for (const auto& occurrence : converters_testing::ExpandOccurrences(calendar.get())) {
    days.push_back(converters_testing::WallClock(occurrence.start, *utc).substr(0, 10));
  }
  std::sort(days.begin(), days.end());
  EXPECT_EQ(days, (std::vector<std::string>{"2024-03-23", "2024-03-31", "2024-04-06", "2024-04-13"}));
}

TEST_P(AppointmentOnMachines, MIMETextGoesToItsStreamWhenTheEventHasADescription) {
  const auto machine = Machine("UTC");
  // The id is kept and not the message, because the file is committed and opened again below for
  // the second item. The bare item is then looked up in the file as it is at that time.
  const uint32_t bareId = items_.Reopened(NewAppointment(L"Nothing to say"))->get_id();
  auto described = NewAppointment(L"Planning");
  described->write_prop(kTagBody, std::wstring(L"Agenda"));
  RecurrenceBlob blob = Counted(Pattern(kFrequencyWeekly, kPatternWeek, 1, 0x02), 3);
  blob.deleted = blob.modified = {Minutes(2024, 3, 11)};
  BlobException moved;
  moved.start = Minutes(2024, 3, 12, 9);
  moved.end = Minutes(2024, 3, 12, 10);
  blob.exceptions = {moved};
  described->write_prop(startWhole_, int64_t{1709542800});
  described->write_prop(recur_, blob.Bytes());
  const auto m = items_.Reopened(described);

  PSTAppointmentToICSConverter converter(true, true, 1252);
  converter.ResolveNamedProperties(items_.File());
  std::ostringstream ics;
  std::ostringstream mime;
  const std::wstring prefix = L"Fwd: ";
  // The series has two events, its own and the moved one, but the message is one. A prefix of
  // "Fwd: " goes before the subject of the MIME text, and the line ends with a bare LF because the
  // converter was built with unixNewlines.
  EXPECT_EQ(converter.Convert(ics, &mime, m, &prefix, nullptr, {}, {}), kICSConversionWithMIMEText);
  // One mbox entry, for the series' event only.
  const std::string text = mime.str();
  EXPECT_EQ(text.rfind("From - ", 0), 0u) << text;
  EXPECT_NE(text.find("Subject: Fwd: Planning\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Agenda"), std::string::npos);
  // The search starts at position 1 to pass over the envelope line found at position 0. Finding
  // another would mean that the moved occurrence had written the message a second time.
  EXPECT_EQ(text.find("From - ", 1), std::string::npos);

  std::ostringstream none;
  std::ostringstream noMime;
  // The same converter is used again on purpose of this check: after a call that returned 2, an
  // item without body and attachment still has to return 0 and leave its stream empty. The result
  // belongs to one call and is not carried over.
  EXPECT_EQ(converter.Convert(none, &noMime, pstcore::MakeMessageObject(items_.Db()->lookup_node(bareId), {}), nullptr,
                              nullptr, {}, {}),
            0);
  EXPECT_EQ(noMime.str(), "");
}

// A recurrence from which no rule can be made gives a single event, and one whose changed
// occurrences cannot be read a series without them: the conversion names what it left out.
TEST_P(AppointmentOnMachines, AnUnreadableRecurrenceIsNamedAsLeftOut) {
  const auto machine = Machine("UTC");
  std::vector<uint8_t> cut = Counted(Pattern(kFrequencyWeekly, kPatternWeek, 1, 0x02), 5).Bytes();
  // The bytes end within the pattern itself, so no rule can be made and one event is left. The
  // other blob has a whole pattern and states two exceptions against one modified date; its rule
  // can still be written, without the changes.
  cut.resize(30);
  RecurrenceBlob miscounted = Counted(Pattern(kFrequencyWeekly, kPatternWeek, 1, 0x02), 5);
  miscounted.deleted = miscounted.modified = {Minutes(2024, 3, 12)};
  miscounted.exceptionCountOverride = 2;
  const std::pair<std::vector<uint8_t>, std::wstring> cases[] = {
      {cut,
       L"its recurrence, from which no rule can be made (the recurrence data is cut short or malformed): the "
       L"series is written as its first occurrence only"},
      {miscounted.Bytes(), L"the changed occurrences of its series, which could not be read"},
  };
  // The binding has to be a reference. The check on RRULE compares the address of `blob` with that
  // of the first case to tell the two cases apart, and a copy would have another address, so the
  // first case would be taken for the second.
  for (const auto& [blob, named] : cases) {
    auto m = NewAppointment(L"Broken");
    m->write_prop(startWhole_, int64_t{kCreated});
    m->write_prop(recur_, blob);
    DiagnosticCapture quiet;
    std::vector<std::wstring> leftOut;
    const std::string text = Convert(m, nullptr, &leftOut);
    EXPECT_EQ(text.find("RRULE") == std::string::npos, &blob == &cases[0].first);
    // The list has to hold this one entry and no more. The text is compared in full, so a change
    // to the converter's wording has to be made here as well.
    EXPECT_EQ(leftOut, std::vector<std::wstring>{named});
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
