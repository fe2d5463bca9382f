/*
 * Turns calendar items, meeting messages and tasks of a PST store into iCalendar components.
 * ResolveNamedProperties comes first, since the later reads depend on the tags it finds. Convert
 * then prepares the state shared by one message (its UID, parsed recurrence and time zone), writes
 * the zone's definition and the main event, and adds one event for each moved occurrence that the
 * recurrence writer hands back. ConvertMeeting runs the same path with a method and a reply status
 * set, while ConvertTask writes a VTODO of its own. Losses in the recurrence and the MIME text are
 * gathered in leftOut_.
 */
#include "engine/converters/PSTAppointmentToICSConverter.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextEncodingInfo.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/converters/AppointmentTimeZone.h"
#include "engine/converters/CalendarTimes.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/PropertyAccess.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/recipients.h"
#include "pst/messaging/text_encoders.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using pstcore::prop_tag;

// Properties read by fixed tag.
constexpr prop_tag kTagRecipientFlags = 0x5FFD0003;
constexpr prop_tag kTagObjectType = 0x0FFE0003;
constexpr prop_tag kTagRecipientTrackStatus = 0x5FFF0003;
constexpr prop_tag kTagSmtpAddressAlternative = 0x403E001F;
constexpr prop_tag kTagRecipientDisplayName = 0x5FF6001F;
constexpr prop_tag kTagAttachmentFlags = 0x7FFD0003;
constexpr prop_tag kTagAttachMethod = 0x37050003;
constexpr prop_tag kTagAttachContentId = 0x3712001F;
constexpr prop_tag kTagAttachMimeTag = 0x370E001F;
constexpr prop_tag kTagAttachLongFilename = 0x3707001F;
constexpr prop_tag kTagAttachFilename = 0x3704001F;
constexpr prop_tag kTagAttachDataBinary = 0x37010102;
constexpr prop_tag kTagSenderSmtpAddress = 0x5D01001F;     // PidTagSenderSmtpAddress
constexpr prop_tag kTagExceptionReplaceTime = 0x7FF90040;  // PidTagExceptionReplaceTime
constexpr prop_tag kTagExceptionStartTime = 0x7FFB0040;    // PidTagExceptionStartTime
constexpr uint32_t kAttachEmbeddedMessage = 5;
// PidLidTaskStatus.
constexpr uint32_t kTaskStatusInProgress = 1;
constexpr uint32_t kTaskStatusComplete = 2;
// ExceptionInfo's OverrideFlags: the exception has a subject, a location of its own.
constexpr uint16_t kOverrideSubject = 0x0001;
constexpr uint16_t kOverrideLocation = 0x0010;

constexpr uint32_t kRecipientFlagOrganizer = 0x2;
constexpr uint32_t kAttachmentFlagHidden = 0x2;
constexpr uint32_t kObjectTypeDistributionList = 8;
constexpr uint32_t kAttachByValue = 1;
// A body of fewer bytes made only of NUL, CR and LF counts as empty.
constexpr size_t kBlankBodyProbe = 9;

// AppointmentPropertyTable, in the order of AppointmentProperty.
const NamedPropertyRow kAppointmentPropertyTable[kAppointmentPropertyCount] = {
    {&pstcore::ps_mapi, 0x0C1A, nullptr, 0x001F},           // PidTagSenderName
    {&pstcore::ps_mapi, 0x0063, nullptr, 0x000B},           // PidTagResponseRequested
    {&pstcore::ps_mapi, 0x3007, nullptr, 0x0040},           // PidTagCreationTime
    {&pstcore::ps_mapi, 0x3008, nullptr, 0x0040},           // PidTagLastModificationTime
    {&kPSETIDAppointment, 0x820D, nullptr, 0x0040},         // PidLidAppointmentStartWhole
    {&kPSETIDAppointment, 0x820E, nullptr, 0x0040},         // PidLidAppointmentEndWhole
    {&kPSETIDAppointment, 0x8208, nullptr, 0x001F},         // PidLidLocation
    {&kPSETIDCommon, 0x8506, nullptr, 0x000B},              // PidLidPrivate
    {&kPSETIDCommon, 0x8503, nullptr, 0x000B},              // PidLidReminderSet
    {&kPSETIDCommon, 0x8501, nullptr, 0x0003},              // PidLidReminderDelta
    {&pstcore::ps_public_strings, 0, L"Keywords", 0x101F},  // PidNameKeywords
    {&kPSETIDAppointment, 0x8205, nullptr, 0x0003},         // PidLidBusyStatus
    {&pstcore::ps_mapi, 0x0017, nullptr, 0x0003},           // PidTagImportance
    {&kPSETIDAppointment, 0x8201, nullptr, 0x0003},         // PidLidAppointmentSequence
    {&kPSETIDAppointment, 0x8216, nullptr, 0x0102},         // PidLidAppointmentRecur
    {&kPSETIDAppointment, 0x8215, nullptr, 0x000B},         // PidLidAppointmentSubType
    {&kPSETIDAppointment, 0x8233, nullptr, 0x0102},         // PidLidTimeZoneStruct
    {&kPSETIDAppointment, 0x8234, nullptr, 0x001F},         // PidLidTimeZoneDescription
    {&kPSETIDAppointment, 0x825E, nullptr, 0x0102},         // PidLidAppointmentTimeZoneDefinitionStartDisplay
    {&kPSETIDAppointment, 0x8260, nullptr, 0x0102},         // PidLidAppointmentTimeZoneDefinitionRecur
    {&kPSETIDMeeting, 0x0003, nullptr, 0x0102},             // PidLidGlobalObjectId
    {&kPSETIDMeeting, 0x0023, nullptr, 0x0102},             // PidLidCleanGlobalObjectId
    {&kPSETIDAppointment, 0x8228, nullptr, 0x0040},         // PidLidExceptionReplaceTime
    {&kPSETIDCommon, 0x8502, nullptr, 0x0040},              // PidLidReminderTime
    {&kPSETIDTask, 0x8101, nullptr, 0x0003},                // PidLidTaskStatus
    {&kPSETIDTask, 0x8102, nullptr, 0x0005},                // PidLidPercentComplete
    {&kPSETIDTask, 0x8104, nullptr, 0x0040},                // PidLidTaskStartDate
    {&kPSETIDTask, 0x8105, nullptr, 0x0040},                // PidLidTaskDueDate
    {&kPSETIDTask, 0x810F, nullptr, 0x0040},                // PidLidTaskDateCompleted
    {&kPSETIDTask, 0x811C, nullptr, 0x000B},                // PidLidTaskComplete
};

// The fixed start of a global object id, its instance date (zero in the series' id), and where the
// size of its data and the data stand. Data that begins "vCal-Uid", a version of 1 and a text
// carries the UID of the invitation the item came from.
constexpr uint8_t kGlobalObjectIdPrefix[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                               0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
constexpr size_t kGlobalObjectIdInstanceDate = 16;
constexpr size_t kGlobalObjectIdDataSize = 36;
constexpr size_t kGlobalObjectIdData = 40;
constexpr char kVCalUidMarker[] = {'v', 'C', 'a', 'l', '-', 'U', 'i', 'd', 1, 0, 0, 0};

// The UID a global object id gives: the invitation's, else the id in upper-case hexadecimal with
// its instance date cleared; empty for a value too short to be one.
std::string UIDOfGlobalObjectId(std::vector<uint8_t> id) {
  // The length is tested before the prefix, so neither the comparison nor the size bytes at 36 to
  // 39 read past the end. An empty result sends EventUID to its next source.
  if (id.size() < kGlobalObjectIdData ||
      !std::equal(std::begin(kGlobalObjectIdPrefix), std::end(kGlobalObjectIdPrefix), id.begin())) {
    return {};
  }
  // The data size is little-endian: bytes 34 00 00 00 give 52. The top byte is widened before its
  // shift, since a byte of 0x80 or more shifted by 24 would reach the sign bit of an int, and the
  // 64-bit size keeps the sum with 40 below from wrapping.
  const uint64_t size = id[kGlobalObjectIdDataSize] | (id[kGlobalObjectIdDataSize + 1] << 8) |
                        (id[kGlobalObjectIdDataSize + 2] << 16) | (uint64_t{id[kGlobalObjectIdDataSize + 3]} << 24);
  // The marker takes 12 bytes, so a size above 12 leaves room for at least one character of UID.
  // With a size of 52 the text runs from offset 52 up to offset 92 or the first NUL, whichever
  // comes first.
  if (kGlobalObjectIdData + size <= id.size() && size > sizeof kVCalUidMarker &&
      std::equal(std::begin(kVCalUidMarker), std::end(kVCalUidMarker), id.begin() + kGlobalObjectIdData)) {
    std::string text;
    for (size_t at = kGlobalObjectIdData + sizeof kVCalUidMarker; at < kGlobalObjectIdData + size && id[at] != 0;
         ++at) {
      text += static_cast<char>(id[at]);
    }
    // Only a UID that iCalendar can carry as it is stands for the item.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
      return text;
    }
  }
  // Bytes 16 to 19 hold the year, month and day of one instance. Zeroing them gives an
  // occurrence's id the same text as its series' id, so both end up with one UID.
  std::fill_n(id.begin() + kGlobalObjectIdInstanceDate, 4, 0);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const uint8_t byte : id) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

// Appends a value that stands for itself (an address, a media type), its control characters left out.
void AppendVerbatim(ContentLineWriter& lines, const std::string& text) {
  std::string clean;
  for (const char c : text) {
    // The cast keeps bytes of 0x80 and above, the parts of UTF-8 characters: where char is signed
    // they would compare as negative and be dropped. A CR or LF let through here could end the
    // content line early.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  }
  lines.Append(clean);
}

bool IsHidden(const pstcore::property_bag& bag) {
  const std::optional<uint32_t> flags = ReadValue4(bag, kTagAttachmentFlags);
  return flags && (*flags & kAttachmentFlagHidden) != 0;
}

bool IsBlank(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0 || b == '\r' || b == '\n'; });
}

std::string UTCTime(const pstcore::const_property_object& object, prop_tag tag) {
  return FormatUTCDateTime(pstcore::const_property_object::read_prop_time_t(object, tag));
}

}  // namespace

PSTAppointmentToICSConverter::PSTAppointmentToICSConverter(bool unixNewlines, bool unicodeStore, uint32_t storeCodePage)
    : mimeConverter(true, unixNewlines, unicodeStore, storeCodePage), storeCodePage(storeCodePage) {}

PSTAppointmentToICSConverter::~PSTAppointmentToICSConverter() = default;

// Named properties have ids that differ from store to store, so this runs for the store before its
// messages are converted. propertyTags is filled in the order of kAppointmentPropertyTable, which
// therefore has to match the AppointmentProperty enumeration row for row. The record key goes into
// the UID of items without a usable global object id.
void PSTAppointmentToICSConverter::ResolveNamedProperties(const boost::shared_ptr<pstcore::pst>& file) {
  ResolveNamedPropertyTags(*file, kAppointmentPropertyTable, kAppointmentPropertyCount, propertyTags.data());
  storeRecordKey = StoreRecordKey(*file);
}

// Tries the clean global object id first, then the full one, whose instance date is cleared on the
// way. An item with neither falls back to ItemUUID, which gets the store's record key as well
// because message ids repeat between stores.
std::string PSTAppointmentToICSConverter::EventUID(pstcore::message& message) const {
  pstcore::property_bag& bag = message.get_property_bag();
  for (const AppointmentProperty row : {kAppointmentCleanGlobalObjectId, kAppointmentGlobalObjectId}) {
    if (!HasProperty(bag, Tag(row))) continue;
    const std::string fromId = UIDOfGlobalObjectId(bag.get_value_variable(Tag(row)));
    if (!fromId.empty()) return fromId;
  }
  return ItemUUID(storeRecordKey, message.get_id());
}

// Takes the first source that yields a zone: the two stored definitions, the zone structure, then
// a fixed offset worked out from the start. A source that is missing, or from which
// MakeAppointmentTimeZone makes nothing, falls through to the next. With nothing to go by, the
// offset stays 0.
std::unique_ptr<icu::TimeZone> PSTAppointmentToICSConverter::AppointmentZone(
    pstcore::property_bag& bag, const AppointmentRecurrencePatternStruct* pattern) const {
  const prop_tag startTag = Tag(kAppointmentStartWhole);
  const bool hasStart = HasProperty(bag, startTag);
  const int64_t start = hasStart ? pstcore::const_property_object::read_prop_time_t(bag, startTag) : 0;
  const auto binary = [&bag](prop_tag tag) {
    return HasProperty(bag, tag) ? bag.get_value_variable(tag) : std::vector<uint8_t>();
  };

  // The stored definition: of the series for a recurring item, else of its start.
  const AppointmentProperty definitions[2] = {
      pattern != nullptr ? kAppointmentTimeZoneDefinitionRecur : kAppointmentTimeZoneDefinitionStartDisplay,
      pattern != nullptr ? kAppointmentTimeZoneDefinitionStartDisplay : kAppointmentTimeZoneDefinitionRecur};
  for (const AppointmentProperty row : definitions) {
    if (const std::optional<StoredTimeZone> stored = ReadTimeZoneDefinition(binary(Tag(row)))) {
      if (auto zone = MakeAppointmentTimeZone(*stored, {}, start)) return zone;
    }
  }
  // The zone structure, named by its description.
  if (std::optional<StoredTimeZone> stored = ReadTimeZoneStruct(binary(Tag(kAppointmentTimeZoneStruct)))) {
    const std::wstring description = ReadWide(bag, Tag(kAppointmentTimeZoneDescription));
    stored->keyName = WindowsZoneKeyOfDisplayName(description);
    if (auto zone = MakeAppointmentTimeZone(*stored, description, start)) return zone;
  }
  // The zone the start shows: the offset between the series' first start on the wall clock and in
  // UTC, or for an all-day item the offset that puts its start at midnight.
  constexpr int64_t kQuarterHour = 15 * 60;
  constexpr int64_t kDay = 24 * 60 * 60;
  constexpr int64_t kLatestOffset = 14 * 60 * 60;
  int64_t offset = 0;
  const std::optional<uint32_t> subType = ReadValue4(bag, Tag(kAppointmentSubType));
  if (hasStart && pattern != nullptr && pattern->pattern->StartDate != 0) {
    // The pattern holds its first start in wall-clock minutes and the property holds it in UTC, so
    // the difference is the zone's offset: 09:00 on the wall against 14:00 UTC gives -5 hours.
    offset = MinutesSince1601ToTime(pattern->pattern->StartDate + pattern->StartTimeOffset) - start;
  } else if (hasStart && subType && *subType != 0) {
    // The second remainder keeps the result between 0 and a day for times before 1970 too: a start
    // of -3600 gives 82800, which is 23:00.
    const int64_t sinceMidnight = ((start % kDay) + kDay) % kDay;
    // A start of 05:00 UTC is midnight at -5 hours, and 22:00 UTC is midnight at +2 hours. The
    // split lies at 10:00 because no zone is more than 14 hours ahead: 10:00 gives -10 hours,
    // while 10:15 gives +13:45.
    offset = sinceMidnight <= kDay - kLatestOffset ? -sinceMidnight : kDay - sinceMidnight;
  }
  // Rounds to the nearest quarter hour. Integer division cuts towards zero, so half a quarter is
  // added with the sign of the offset: -17900 becomes -18350, then -20 quarters, then -18000.
  offset = (offset + (offset < 0 ? -kQuarterHour / 2 : kQuarterHour / 2)) / kQuarterHour * kQuarterHour;
  if (offset < -kDay / 2 || offset > kLatestOffset) offset = 0;
  return FixedOffsetTimeZone(static_cast<int32_t>(offset));
}

// Loads the state that belongs to one message. The pointer test makes the repeated calls from
// WriteEvent cheap and, more important, keeps the counters running across the events of one
// series.
void PSTAppointmentToICSConverter::Prepare(const boost::shared_ptr<pstcore::message>& message) {
  if (prepared == message.get()) return;
  prepared = message.get();
  // The counters go into name-based UUIDs, so starting them at zero for each message gives the
  // same alarm and occurrence ids when the same item is converted again.
  alarmsWritten = 0;
  standaloneWritten = 0;
  uid = EventUID(*message);
  pstcore::property_bag& bag = message->get_property_bag();
  recurrence.reset();
  if (HasProperty(bag, Tag(kAppointmentRecur))) {
    const std::vector<uint8_t> blob = bag.get_value_variable(Tag(kAppointmentRecur));
    if (!blob.empty()) recurrence = BinToAppointmentRecurrencePatternStruct(blob.size(), blob.data());
  }
  // Comes after the recurrence is parsed: the pattern decides which zone definition is tried first
  // and can supply the fixed offset.
  timeZone = AppointmentZone(bag, recurrence.get());
}

// Returns kICSConversionWithMIMEText when a MIME text went to mimeOut as well, else 0. Only
// VTIMEZONE and VEVENT components come from here, not the VCALENDAR around them.
int PSTAppointmentToICSConverter::Convert(std::ostream& icsOut, std::ostream* mimeOut,
                                          const boost::shared_ptr<pstcore::message>& message,
                                          const std::wstring* subjectPrefix, const std::wstring* extraDescription,
                                          const boost::shared_ptr<void>& context1,
                                          const boost::shared_ptr<void>& context2) {
  mimeWritten = false;
  // Forces Prepare to load afresh. Only the address is compared there, and a new message may lie
  // where an earlier one was freed.
  prepared = nullptr;
  leftOut_.clear();
  Prepare(message);

  // The zone's definition precedes the events whose local times name it.
  pstcore::property_bag& bag = message->get_property_bag();
  const std::optional<uint32_t> allDay = ReadValue4(bag, Tag(kAppointmentSubType));
  // In iCalendar a UTC time ends in Z and a plain day has no zone, so neither case refers to a
  // definition.
  if (!IsUTCZone(*timeZone) && !(allDay && *allDay != 0)) {
    const prop_tag start = Tag(kAppointmentStartWhole);
    const prop_tag end = Tag(kAppointmentEndWhole);
    if (HasProperty(bag, start) || HasProperty(bag, end) || recurrence) {
      const prop_tag first = HasProperty(bag, start) ? start : end;
      const int64_t from = HasProperty(bag, first) ? pstcore::const_property_object::read_prop_time_t(bag, first) : 0;
      WriteVTimeZone(icsOut, *timeZone, from);
    }
  }

  const boost::shared_ptr<RepeatInformationList> moved =
      WriteEvent(icsOut, mimeOut, message, subjectPrefix, extraDescription, nullptr, context1, context2);
  if (moved) {
    // Each moved occurrence is a full event of its own after the series. It gets no MIME stream,
    // so the MIME text is made at most once, and no subject prefix, which only that text uses.
    for (const RepeatInformation_& period : *moved) {
      WriteEvent(icsOut, nullptr, message, nullptr, extraDescription, &period, context1, context2);
    }
  }
  return mimeWritten ? kICSConversionWithMIMEText : 0;
}

// Writes one VEVENT: the item or series itself when period is null, else a moved occurrence of it.
// Only the subject, description and location can come from the occurrence's own item; the start
// and end come from period, while the participants, alarm and attachments are taken from the
// series' message. Returns the occurrences that still need events of their own, or null.
boost::shared_ptr<RepeatInformationList> PSTAppointmentToICSConverter::WriteEvent(
    std::ostream& icsOut, std::ostream* mimeOut, const boost::shared_ptr<pstcore::message>& message,
    const std::wstring* subjectPrefix, const std::wstring* extraDescription, const RepeatInformation_* period,
    const boost::shared_ptr<void>& context1, const boost::shared_ptr<void>& context2) {
  Prepare(message);
  pstcore::property_bag& bag = message->get_property_bag();
  ContentLineWriter lines(icsOut);
  icsOut << "BEGIN:VEVENT";

  const std::optional<uint32_t> subType = ReadValue4(bag, Tag(kAppointmentSubType));
  const bool allDay = subType && *subType != 0;
  // A moved occurrence is the series' event at its original start; one whose original start the
  // blob lacks is an event of its own.
  const std::string eventUid =
      period == nullptr || period->originalStart != 0
          ? uid
          : Utilities::GetNameBasedUUID(uid + "\noccurrence " + std::to_string(++standaloneWritten));
  // The series and its moved occurrences share a UID and are told apart by RECURRENCE-ID. An
  // occurrence without a known original start cannot be tied to the series that way, so it gets a
  // UUID made from the series' UID and a running number, the first from "occurrence 1".
  lines.Line("UID:").Append(eventUid);
  lines.Line("X-ENTOURAGE_UUID:").Append(eventUid);
  if (period != nullptr && period->originalStart != 0) {
    lines.Line("RECURRENCE-ID");
    AppendDateTimeValue(lines, period->originalStart, *timeZone, allDay);
  }

  // A moved occurrence shows what its exception changed: its own item holds its subject, location
  // and body; else the blob holds its subject and location.
  const boost::shared_ptr<pstcore::message> exceptionItem =
      period != nullptr ? ExceptionItem(*message, *period) : boost::shared_ptr<pstcore::message>();
  pstcore::message& shown = exceptionItem ? *exceptionItem : *message;
  pstcore::property_bag& shownBag = shown.get_property_bag();
  const std::optional<std::string> blobSubject = exceptionItem ? std::nullopt : ExceptionText(period, kOverrideSubject);
  // An empty text is not the same as none: the exception then has a blank subject of its own and
  // gets no SUMMARY, while nullopt goes on to the stored subject.
  if (blobSubject) {
    if (!blobSubject->empty()) lines.Line("SUMMARY:").AppendText(*blobSubject);
  } else if (shownBag.prop_exists(kTagSubject)) {
    std::wstring subject = ReadWide(shownBag, kTagSubject);
    // A stored subject may begin with the character 1 and a second one that encodes the length of
    // its prefix. Both are bookkeeping and not text, so they are removed; a subject made of them
    // alone gives no SUMMARY.
    if (!subject.empty() && subject[0] == L'\x0001') subject.erase(0, std::min<size_t>(2, subject.size()));
    if (!subject.empty()) lines.Line("SUMMARY:").AppendText(ZentrelStringUtilities::WStringToUTF8(subject));
  }
  if (HasProperty(bag, Tag(kAppointmentCreationTime))) {
    const std::string created = UTCTime(bag, Tag(kAppointmentCreationTime));
    lines.Line("CREATED:").Append(created);
    lines.Line("DTSTAMP:").Append(created);
  }
  if (HasProperty(bag, Tag(kAppointmentLastModificationTime))) {
    lines.Line("LAST-MODIFIED:").Append(UTCTime(bag, Tag(kAppointmentLastModificationTime)));
  }

  if (period != nullptr || HasProperty(bag, Tag(kAppointmentStartWhole))) {
    lines.Line("DTSTART");
    AppendDateTimeValue(lines,
                        period != nullptr
                            ? period->start
                            : pstcore::const_property_object::read_prop_time_t(bag, Tag(kAppointmentStartWhole)),
                        *timeZone, allDay);
  }
  if (period != nullptr || HasProperty(bag, Tag(kAppointmentEndWhole))) {
    lines.Line("DTEND");
    AppendDateTimeValue(lines,
                        period != nullptr
                            ? period->end
                            : pstcore::const_property_object::read_prop_time_t(bag, Tag(kAppointmentEndWhole)),
                        *timeZone, allDay);
  }

  if (const auto isPrivate = ReadValue4(bag, Tag(kAppointmentPrivate))) {
    lines.Line("CLASS:").Append(*isPrivate != 0 ? "PRIVATE" : "PUBLIC");
  }
  if (const auto busy = ReadValue4(bag, Tag(kAppointmentBusyStatus))) {
    lines.Line("TRANSP:").Append(*busy == 0 ? "TRANSPARENT" : "OPAQUE");
  }
  if (const auto importance = ReadValue4(bag, Tag(kAppointmentImportance))) {
    // iCalendar counts priority downwards from 1: high importance (2) gives 1, low (0) gives 7,
    // and other values give 4.
    lines.Line("PRIORITY:").Append(*importance == 0 ? "7" : *importance == 2 ? "1" : "4");
  }
  if (const auto sequence = ReadValue4(bag, Tag(kAppointmentSequence))) {
    lines.Line("SEQUENCE:").Append(std::to_string(static_cast<int32_t>(*sequence)));
  }
  WriteCategories(lines, bag);
  if (method_ == "CANCEL") lines.Line("STATUS:CANCELLED");
  // In a reply the sender is the attendee and the organizer is among the recipients, the reverse
  // of an invitation, so a separate method reads the participants.
  if (method_ == "REPLY") {
    WriteReplyParticipants(lines, *message);
  } else {
    WriteOrganizer(lines, *message);
    const std::optional<uint32_t> responseRequested = ReadValue4(bag, Tag(kAppointmentResponseRequested));
    // A missing property counts as a request for a response, so RSVP=FALSE appears only for a
    // stored 0.
    WriteAttendees(icsOut, *message, !responseRequested || *responseRequested != 0);
  }
  const bool described = WriteDescription(lines, shown, extraDescription);

  const std::optional<std::string> blobLocation =
      exceptionItem ? std::nullopt : ExceptionText(period, kOverrideLocation);
  const std::string location = blobLocation ? *blobLocation : ReadUTF8(shownBag, Tag(kAppointmentLocation));
  if (!location.empty()) lines.Line("LOCATION:").AppendText(location);

  boost::shared_ptr<RepeatInformationList> moved;
  // Only the series itself carries the rule; on a moved occurrence it would start the series over
  // again. The list returned here is what Convert loops over.
  if (period == nullptr && recurrence) moved = WriteRecurrence(icsOut, allDay);
  WriteAlarm(lines, bag);
  if (AttachmentCount(*message) != 0) WriteAttachments(lines, *message);
  lines.Line("END:VEVENT");
  icsOut << "\r\n";
  // The MIME text is made only when WriteDescription found something to show. Its losses are
  // copied into leftOut_ with a lead-in that tells them from those of the event.
  if (mimeOut != nullptr && described) {
    const ItemResult written = mimeConverter.ConvertMessage(*mimeOut, message, subjectPrefix, context1, context2);
    for (const std::wstring& part : written.LeftOut()) leftOut_.push_back(L"in its MIME text: " + part);
    mimeWritten = true;
  }
  return moved;
}

// Both parts are empty when no e-mail address is found, even if the name is known, so callers need
// to test only the address.
std::pair<std::string, std::string> PSTAppointmentToICSConverter::SenderAddress(pstcore::message& message) const {
  pstcore::property_bag& bag = message.get_property_bag();
  // Its own SMTP property (an Exchange sender has one), else its address when that is one.
  std::string address;
  if (HasProperty(bag, kTagSenderSmtpAddress)) address = ReadUTF8(bag, kTagSenderSmtpAddress);
  if (!LooksLikeEmailAddress(address.c_str()))
    address = GetSmtpAddress(bag, kTagSenderEmailAddress, kTagSenderAddressType);
  if (!LooksLikeEmailAddress(address.c_str())) return {};
  return {address, ReadUTF8(bag, Tag(kAppointmentSenderName))};
}

// Prefers the sender, then the first recipient row that has both the organizer flag and an address
// that looks like e-mail. A flagged row without such an address is passed over and the search goes
// on.
void PSTAppointmentToICSConverter::WriteOrganizer(ContentLineWriter& lines, pstcore::message& message) const {
  auto [address, name] = SenderAddress(message);
  if (address.empty()) {
    // Else the organizer's own recipient row.
    if (RecipientCount(message) != 0) {
      for (auto row = pstcore::recipient_begin(message), end = pstcore::recipient_end(message); !(row == end); ++row) {
        const boost::shared_ptr<pstcore::recipient> recipient = *row;
        const auto flags = ReadValue4(*recipient, kTagRecipientFlags);
        if (!flags || (*flags & kRecipientFlagOrganizer) == 0) continue;
        const std::string rowAddress = GetSmtpAddress(*recipient, kTagEmailAddress, kTagAddressType);
        if (!LooksLikeEmailAddress(rowAddress.c_str())) continue;
        address = rowAddress;
        name = ReadUTF8(*recipient, kTagDisplayName);
        break;
      }
    }
  }
  // No line rather than an address that is none.
  if (address.empty()) return;
  lines.Line("ORGANIZER");
  if (!name.empty()) lines.Append(";CN=").AppendQuoted(name);
  lines.Append(":MAILTO:");
  AppendVerbatim(lines, address);
}

// Finds the embedded message that holds one changed occurrence, or returns null. For each embedded
// attachment the first usable key decides: the replaced instance on the attachment, the start on
// the attachment, then the replaced instance inside the item. An attachment that has one of the
// first two and differs is dropped without being opened.
boost::shared_ptr<pstcore::message> PSTAppointmentToICSConverter::ExceptionItem(
    pstcore::message& series, const RepeatInformation_& period) const {
  const ExceptionInfo* info = recurrence && period.exception < recurrence->exceptions.size()
                                  ? &recurrence->exceptions[period.exception]
                                  : nullptr;
  const uint64_t count = AttachmentCount(series);
  for (uint64_t row = 0; row < count; ++row) {
    pstcore::attachment attachment = *pstcore::attachment_iterator(row, series.shared_from_this());
    pstcore::property_bag& bag = attachment.get_property_bag();
    if (ReadValue4(bag, kTagAttachMethod) != kAttachEmbeddedMessage) continue;
    // The attachment says which instance it replaces (in UTC), or when it starts (on the series'
    // wall clock, as the blob does); else its item says which instance it replaces.
    if (period.originalStart != 0 && bag.prop_exists(kTagExceptionReplaceTime)) {
      if (pstcore::const_property_object::read_prop_time_t(bag, kTagExceptionReplaceTime) == period.originalStart) {
        return attachment.open_as_message();
      }
      continue;
    }
    if (info != nullptr && bag.prop_exists(kTagExceptionStartTime)) {
      // Both sides are wall-clock times turned into seconds as if they were UTC, so they can be
      // compared without applying the zone.
      if (pstcore::const_property_object::read_prop_time_t(bag, kTagExceptionStartTime) ==
          MinutesSince1601ToTime(info->StartDateTime)) {
        return attachment.open_as_message();
      }
      continue;
    }
    const boost::shared_ptr<pstcore::message> item = attachment.open_as_message();
    const pstcore::prop_tag replaces = Tag(kAppointmentExceptionReplaceTime);
    if (period.originalStart != 0 && HasProperty(item->get_property_bag(), replaces) &&
        pstcore::const_property_object::read_prop_time_t(item->get_property_bag(), replaces) == period.originalStart) {
      return item;
    }
  }
  return {};
}

// Gives the text that the blob's exception overrides, or nullopt when there is no such exception
// or its flag is not set. A blank override gives an empty text. flag has to be one of the two
// override constants, as any value other than kOverrideSubject reads the location.
std::optional<std::string> PSTAppointmentToICSConverter::ExceptionText(const RepeatInformation_* period,
                                                                       uint16_t flag) const {
  if (period == nullptr || !recurrence || period->exception >= recurrence->exceptions.size()) return std::nullopt;
  const ExceptionInfo& info = recurrence->exceptions[period->exception];
  if ((info.OverrideFlags & flag) == 0) return std::nullopt;
  // The extended list runs parallel to the exceptions and may be shorter, so it has a bound check
  // of its own. Its wide text is preferred since it needs no code page.
  if (period->exception < recurrence->extendedExceptions.size()) {
    const ExtendedException& extended = recurrence->extendedExceptions[period->exception];
    const std::wstring& wide = flag == kOverrideSubject ? extended.WideCharSubject : extended.WideCharLocation;
    if (!wide.empty()) return ZentrelStringUtilities::WStringToUTF8(wide);
  }
  const std::string& narrow = flag == kOverrideSubject ? info.Subject : info.Location;
  const auto encoding = ZentrelStringUtilities::GetTextEncoding(static_cast<int>(storeCodePage));
  if (!encoding) return narrow;
  return ZentrelStringUtilities::MultiBytesToUTF8(std::vector<unsigned char>(narrow.begin(), narrow.end()), encoding);
}

// Sets the method for one Convert call and clears it afterwards, so that a later plain conversion
// writes neither a cancelled status nor reply participants. The values acted on are CANCEL and
// REPLY; another method gives an ordinary event. replyStatus becomes the PARTSTAT value unchanged
// and matters only for a reply.
int PSTAppointmentToICSConverter::ConvertMeeting(std::ostream& icsOut,
                                                 const boost::shared_ptr<pstcore::message>& message,
                                                 const std::string& method, const std::string& replyStatus) {
  method_ = method;
  replyStatus_ = replyStatus;
  const int result = Convert(icsOut, nullptr, message, nullptr, nullptr, {}, {});
  method_.clear();
  replyStatus_.clear();
  return result;
}

void PSTAppointmentToICSConverter::WriteReplyParticipants(ContentLineWriter& lines, pstcore::message& message) const {
  // The reply goes to the organizer: its row among the recipients, else the first one addressed.
  std::string organizer;
  std::string organizerName;
  if (RecipientCount(message) != 0) {
    for (auto row = pstcore::recipient_begin(message), end = pstcore::recipient_end(message); !(row == end); ++row) {
      const boost::shared_ptr<pstcore::recipient> recipient = *row;
      const std::string address = GetSmtpAddress(*recipient, kTagEmailAddress, kTagAddressType);
      if (!LooksLikeEmailAddress(address.c_str())) continue;
      const auto flags = ReadValue4(*recipient, kTagRecipientFlags);
      const bool isOrganizer = flags && (*flags & kRecipientFlagOrganizer) != 0;
      // The first row with an address is only a stand-by: if row 0 is an ordinary recipient and
      // row 2 has the organizer flag, row 2 replaces it and ends the loop.
      if (organizer.empty() || isOrganizer) {
        organizer = address;
        organizerName = ReadUTF8(*recipient, kTagDisplayName);
      }
      if (isOrganizer) break;
    }
  }
  if (!organizer.empty()) {
    lines.Line("ORGANIZER");
    if (!organizerName.empty()) lines.Append(";CN=").AppendQuoted(organizerName);
    lines.Append(":MAILTO:");
    AppendVerbatim(lines, organizer);
  }
  const auto [address, name] = SenderAddress(message);
  if (address.empty()) return;
  lines.Line("ATTENDEE");
  if (!name.empty()) lines.Append(";CN=").AppendQuoted(name);
  lines.Append(";PARTSTAT=").Append(replyStatus_).Append(":MAILTO:");
  AppendVerbatim(lines, address);
}

// Writes a task as one VTODO. Prepare is used for the UID and to reset the shared state; the zone
// it works out plays no part in the task's dates.
int PSTAppointmentToICSConverter::ConvertTask(std::ostream& icsOut,
                                              const boost::shared_ptr<pstcore::message>& message) {
  prepared = nullptr;
  leftOut_.clear();
  Prepare(message);
  pstcore::property_bag& bag = message->get_property_bag();
  ContentLineWriter lines(icsOut);
  icsOut << "BEGIN:VTODO";
  lines.Line("UID:").Append(uid);
  if (bag.prop_exists(kTagSubject)) {
    std::wstring subject = ReadWide(bag, kTagSubject);
    if (!subject.empty() && subject[0] == L'\x0001') subject.erase(0, std::min<size_t>(2, subject.size()));
    if (!subject.empty()) lines.Line("SUMMARY:").AppendText(ZentrelStringUtilities::WStringToUTF8(subject));
  }
  const auto time = [&bag, this](AppointmentProperty row) -> std::optional<int64_t> {
    if (!HasProperty(bag, Tag(row))) return std::nullopt;
    return pstcore::const_property_object::read_prop_time_t(bag, Tag(row));
  };
  const std::optional<int64_t> created = time(kAppointmentCreationTime);
  const std::optional<int64_t> modified = time(kAppointmentLastModificationTime);
  if (created) lines.Line("CREATED:").Append(FormatUTCDateTime(*created));
  if (created || modified) lines.Line("DTSTAMP:").Append(FormatUTCDateTime(created ? *created : *modified));
  if (modified) lines.Line("LAST-MODIFIED:").Append(FormatUTCDateTime(*modified));
  // A task's start and due dates are days: midnight of the day, kept as the time of that midnight
  // in UTC.
  if (const std::optional<int64_t> start = time(kTaskStartDate)) {
    lines.Line("DTSTART");
    // GMT keeps the day: a zone five hours behind would turn midnight into 19:00 of the day
    // before. The zone object belongs to ICU and is not freed here.
    AppendDateTimeValue(lines, *start, *icu::TimeZone::getGMT(), true);
  }
  if (const std::optional<int64_t> due = time(kTaskDueDate)) {
    lines.Line("DUE");
    AppendDateTimeValue(lines, *due, *icu::TimeZone::getGMT(), true);
  }
  if (const std::optional<int64_t> completed = time(kTaskDateCompleted)) {
    lines.Line("COMPLETED:").Append(FormatUTCDateTime(*completed));
  }
  const std::optional<uint32_t> status = ReadValue4(bag, Tag(kTaskStatus));
  const std::optional<uint32_t> complete = ReadValue4(bag, Tag(kTaskComplete));
  // Either sign of completion is enough, so a set complete flag wins over a status that still says
  // in progress.
  if (status || complete) {
    // Not started, waiting on someone else and deferred all still need doing.
    const char* text = (complete && *complete != 0) || status == kTaskStatusComplete ? "COMPLETED"
                       : status == kTaskStatusInProgress                             ? "IN-PROCESS"
                                                                                     : "NEEDS-ACTION";
    lines.Line("STATUS:").Append(text);
  }
  if (HasProperty(bag, Tag(kTaskPercentComplete))) {
    // The property is a double read as eight raw bytes, and memcpy turns the bits back into a
    // number without an aliasing cast. It holds a fraction: 0.25 gives 25.
    const uint64_t bits = bag.get_value_8(Tag(kTaskPercentComplete));
    double fraction = 0;
    std::memcpy(&fraction, &bits, sizeof fraction);
    const double percent = std::round(fraction * 100);
    // The range is tested before the cast because converting a double that an int cannot hold is
    // undefined. A NaN fails both comparisons and gives 0.
    lines.Line("PERCENT-COMPLETE:")
        .Append(std::to_string(percent >= 0 && percent <= 100 ? static_cast<int>(percent) : 0));
  }
  if (const auto importance = ReadValue4(bag, Tag(kAppointmentImportance))) {
    lines.Line("PRIORITY:").Append(*importance == 0 ? "7" : *importance == 2 ? "1" : "4");
  }
  if (const auto isPrivate = ReadValue4(bag, Tag(kAppointmentPrivate))) {
    lines.Line("CLASS:").Append(*isPrivate != 0 ? "PRIVATE" : "PUBLIC");
  }
  WriteCategories(lines, bag);
  WriteDescription(lines, *message, nullptr);
  const std::optional<uint32_t> reminderSet = ReadValue4(bag, Tag(kAppointmentReminderSet));
  const std::optional<int64_t> reminderTime = time(kAppointmentReminderTime);
  // The trigger is an absolute time, unlike the one in WriteAlarm, because a task may have no
  // start to count back from. Both the flag and the time are needed.
  if (reminderSet && *reminderSet != 0 && reminderTime) {
    lines.Line("BEGIN:VALARM");
    lines.Line("TRIGGER;VALUE=DATE-TIME:").Append(FormatUTCDateTime(*reminderTime));
    lines.Line("ACTION:DISPLAY");
    lines.Line("DESCRIPTION:Reminder");
    lines.Line("END:VALARM");
  }
  if (AttachmentCount(*message) != 0) WriteAttachments(lines, *message);
  lines.Line("END:VTODO");
  icsOut << "\r\n";
  return 0;
}

void PSTAppointmentToICSConverter::WriteCategories(ContentLineWriter& lines, pstcore::property_bag& bag) const {
  // A CATEGORIES line needs at least one category to be read back.
  if (!HasProperty(bag, Tag(kAppointmentKeywords))) return;
  const std::vector<std::wstring> keywords = pstcore::ReadMultiValuedStringProperty(bag, Tag(kAppointmentKeywords));
  if (!keywords.empty()) lines.Line("CATEGORIES:");
  for (size_t i = 0; i < keywords.size(); ++i) {
    // In iCalendar a bare comma separates values, so the separator goes through Append and not
    // through AppendText like the keywords.
    if (i != 0) lines.Append(",");
    lines.AppendText(ZentrelStringUtilities::WStringToUTF8(keywords[i]));
  }
}

// An Exchange address (type EX) is a directory name, so an SMTP address is looked for first; other
// types go straight to emailTag. As emailTag is also the last resort for EX, the result is not
// certain to be an e-mail address, which is why SenderAddress and both organizer searches test it
// afterwards.
std::string PSTAppointmentToICSConverter::GetSmtpAddress(const pstcore::const_property_object& object,
                                                         prop_tag emailTag, prop_tag typeTag) const {
  std::wstring address;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(ReadWide(object, typeTag), L"EX")) {
    if (object.prop_exists(kTagSmtpAddress)) {
      address = ReadWide(object, kTagSmtpAddress);
    } else if (object.prop_exists(kTagSmtpAddressAlternative)) {
      const std::wstring alternative = ReadWide(object, kTagSmtpAddressAlternative);
      const std::wstring displayName = ReadWide(object, kTagRecipientDisplayName);
      if (LooksLikeEmailAddress(alternative.c_str())) {
        address = alternative;
      } else if (LooksLikeEmailAddress(displayName.c_str())) {
        address = displayName;
      }
    }
  }
  if (address.empty()) address = ReadWide(object, emailTag);
  return ZentrelStringUtilities::WStringToUTF8(address);
}

// Writes one ATTENDEE line for each recipient not flagged as organizer. It puts a second
// ContentLineWriter on the caller's stream, so it must not be called while the caller is in the
// middle of a line.
void PSTAppointmentToICSConverter::WriteAttendees(std::ostream& icsOut, pstcore::message& message, bool rsvp) const {
  if (RecipientCount(message) == 0) return;
  ContentLineWriter line(icsOut);
  for (auto row = pstcore::recipient_begin(message), end = pstcore::recipient_end(message); !(row == end); ++row) {
    const boost::shared_ptr<pstcore::recipient> recipient = *row;
    if (const auto flags = ReadValue4(*recipient, kTagRecipientFlags); flags && (*flags & kRecipientFlagOrganizer)) {
      continue;
    }
    line.Line("ATTENDEE");
    const std::optional<uint32_t> type = ReadValue4(*recipient, kTagRecipientType);
    // Type 1 is a To recipient and 2 a Cc recipient, meaning required and optional. Type 3 is Bcc,
    // which meetings use for rooms and equipment; it also gets CUTYPE=RESOURCE unless the row is a
    // distribution list.
    if (type == 1u || type == 3u) line.Append(";ROLE=REQ-PARTICIPANT");
    if (type == 2u) line.Append(";ROLE=OPT-PARTICIPANT");
    const bool resource = type == 3u;
    const auto objectType = ReadValue4(*recipient, kTagObjectType);
    const bool group = objectType && *objectType == kObjectTypeDistributionList;
    const std::string name = ReadUTF8(*recipient, kTagDisplayName);
    if (!name.empty()) line.Append(";CN=").AppendQuoted(name);
    const std::string address = GetSmtpAddress(*recipient, kTagEmailAddress, kTagAddressType);
    line.Append(rsvp ? ";RSVP=TRUE" : ";RSVP=FALSE");
    // Other status values, such as 0 for none or 5 for not responded, add no PARTSTAT, which
    // iCalendar reads as NEEDS-ACTION.
    if (const auto status = ReadValue4(*recipient, kTagRecipientTrackStatus)) {
      if (*status == 2) line.Append(";PARTSTAT=TENTATIVE");
      if (*status == 3) line.Append(";PARTSTAT=ACCEPTED");
      if (*status == 4) line.Append(";PARTSTAT=DECLINED");
    }
    if (group) {
      line.Append(";CUTYPE=GROUP");
    } else if (resource) {
      line.Append(";CUTYPE=RESOURCE");
    }
    line.Append(":MAILTO:");
    AppendVerbatim(line, address);
  }
}

// Writes the DESCRIPTION line and tells whether the item has anything to show: a body that is not
// blank, or else an attachment that is not hidden. The line can stay empty, as it is opened before
// the body is examined.
bool PSTAppointmentToICSConverter::WriteDescription(ContentLineWriter& lines, pstcore::message& message,
                                                    const std::wstring* extraDescription) {
  pstcore::property_bag& bag = message.get_property_bag();
  const bool hasBody = HasBodyProperty(message.get_property_bag());
  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> encoding;
  if (hasBody) {
    const int32_t codePage = BodyCodePage(bag, storeCodePage);
    encoding = ZentrelStringUtilities::GetTextEncoding(codePage);
    if (!encoding || encoding->supported == 0) {
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s Calendar description can not be written because of invalid Code-Page : %i\n",
                    codePage);
      encoding.reset();
    }
  }
  const bool bodyCounts = hasBody && encoding;
  if (extraDescription != nullptr || bodyCounts) lines.Line("DESCRIPTION:");

  bool written = false;
  if (bodyCounts) {
    const size_t size = bag.size(kTagBody);
    // Only a body under 9 bytes is read whole for the blank test; a longer one counts as text by
    // its size alone, which saves loading it.
    if (size >= kBlankBodyProbe || (size != 0 && !IsBlank(bag.get_value_variable(kTagBody)))) {
      pstcore::prop_stream body(bag.open_text_stream(kTagBody));
      ContentLineBuffer buffer(lines, ContentLineBuffer::Mode::kText);
      std::ostream text(&buffer);
      pstcore::CopyStreamConverted(body, encoding, text, ZentrelStringUtilities::GetUTF8Encoding());
      written = true;
    }
  }
  if (!written) {
    for (uint64_t row = 0, count = AttachmentCount(message); row < count && !written; ++row) {
      pstcore::attachment attachment = *pstcore::attachment_iterator(row, message.shared_from_this());
      written = !IsHidden(attachment.get_property_bag());
    }
  }
  // The extra text follows the body in the same value, and is left out when there is neither a
  // body nor a visible attachment.
  if (extraDescription != nullptr && written) {
    lines.AppendText(ZentrelStringUtilities::WStringToUTF8(*extraDescription));
  }
  return written;
}

// Needs recurrence to be set, which WriteEvent checks. The problems found here are only recorded;
// BuildRRule is called in either case, and its result is the list of moved occurrences.
boost::shared_ptr<RepeatInformationList> PSTAppointmentToICSConverter::WriteRecurrence(std::ostream& icsOut,
                                                                                       bool allDay) {
  if (const char* problem = RecurrenceRuleProblem(*recurrence)) {
    leftOut_.push_back(L"its recurrence, from which no rule can be made (" +
                       ZentrelStringUtilities::UTF8ToWString(problem) +
                       L"): the series is written as its first occurrence only");
  } else if (recurrence->exceptionsUnread) {
    leftOut_.push_back(L"the changed occurrences of its series, which could not be read");
  }
  return BuildRRule(*recurrence, timeZone.get(), icsOut, 0, allDay);
}

void PSTAppointmentToICSConverter::WriteAlarm(ContentLineWriter& lines, pstcore::property_bag& bag) {
  const std::optional<uint32_t> reminderSet = ReadValue4(bag, Tag(kAppointmentReminderSet));
  if (!reminderSet || *reminderSet == 0) return;
  lines.Line("BEGIN:VALARM");
  // The number makes the alarm ids of a series differ: the series' alarm uses its UID with "alarm
  // 1", the first moved occurrence's the same UID with "alarm 2".
  lines.Line("X-WR-ALARMUID:").Append(Utilities::GetNameBasedUUID(uid + "\nalarm " + std::to_string(++alarmsWritten)));
  // A reminder without its delta goes off at the start.
  const std::optional<uint32_t> delta = ReadValue4(bag, Tag(kAppointmentReminderDelta));
  lines.Line("TRIGGER:-PT").Append(std::to_string(delta ? static_cast<int32_t>(*delta) : 0)).Append("M");
  lines.Line("ACTION:DISPLAY");
  lines.Line("DESCRIPTION:Reminder");
  lines.Line("END:VALARM");
}

// Writes the attachments held by value; embedded messages, the exception items among them, are
// left out. The first pass only sorts the rows: with content ids on rows 1 and 3 of four, the
// order is 3, 1, 0, 2.
void PSTAppointmentToICSConverter::WriteAttachments(ContentLineWriter& lines, pstcore::message& message) const {
  // Attachments with a content id come first, the last of them first; then the others in order.
  std::vector<uint64_t> order;
  std::vector<uint64_t> others;
  const uint64_t count = AttachmentCount(message);
  for (uint64_t row = 0; row < count; ++row) {
    pstcore::attachment attachment = *pstcore::attachment_iterator(row, message.shared_from_this());
    (ReadUTF8(attachment.get_property_bag(), kTagAttachContentId).empty() ? others : order).push_back(row);
  }
  std::reverse(order.begin(), order.end());
  order.insert(order.end(), others.begin(), others.end());

  for (const uint64_t row : order) {
    pstcore::attachment attachment = *pstcore::attachment_iterator(row, message.shared_from_this());
    pstcore::property_bag& bag = attachment.get_property_bag();
    if (IsHidden(bag)) continue;
    const std::optional<uint32_t> method = ReadValue4(bag, kTagAttachMethod);
    if (!method) {
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s Attachment without a method skipped\n");
      continue;
    }
    if (*method == kAttachByValue) WriteAttachment(lines, bag);
  }
}

// Writes one attachment inline, or nothing when it has no data property. The long file name is
// preferred to the short one, and an absent type or name just leaves its parameter out.
void PSTAppointmentToICSConverter::WriteAttachment(ContentLineWriter& lines, pstcore::property_bag& attachment) const {
  if (!attachment.prop_exists(kTagAttachDataBinary)) return;
  const std::string mimeType = ReadUTF8(attachment, kTagAttachMimeTag);
  std::string fileName = ReadUTF8(attachment, kTagAttachLongFilename);
  if (fileName.empty()) fileName = ReadUTF8(attachment, kTagAttachFilename);
  lines.Line("ATTACH");
  if (!mimeType.empty()) lines.Append(";FMTYPE=").AppendQuoted(mimeType);
  if (!fileName.empty()) lines.Append(";X-FILENAME=").AppendQuoted(fileName);
  lines.Append(";ENCODING=BASE64;VALUE=BINARY:");
  pstcore::prop_stream data(attachment.open_prop_stream(kTagAttachDataBinary));
  // Base64 has no character that iCalendar would escape, hence the raw mode here and the text mode
  // for the description.
  ContentLineBuffer buffer(lines, ContentLineBuffer::Mode::kRaw);
  std::ostream out(&buffer);
  pstcore::Base64EncodeStreamLines(data, out, "");
}

}  // namespace ZentrelMIMEEngineCommon
