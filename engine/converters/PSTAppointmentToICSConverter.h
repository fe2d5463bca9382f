// One appointment or task of a PST file as iCalendar text: a VEVENT block for the item and one more
// for each moved occurrence of a recurring series, without a VCALENDAR around them. Dates and times
// are in the appointment's own time zone (AppointmentTimeZone.h), whatever the zone of the machine
// that converts: its stored zone definition, else its zone structure, else the zone its start
// shows. Local times name that zone with a TZID (DTSTART, DTEND, EXDATE, RECURRENCE-ID), and its
// VTIMEZONE block comes first; all-day items have dates in that zone; a zone that is always UTC
// gives the UTC form. A moved occurrence is an event of the series' UID with the RECURRENCE-ID of
// its original start.
//
// The UID is the appointment's global object id (the invitation's UID where the id carries one,
// else its hexadecimal form, as Outlook writes it), else a name-based UUID of the store's record
// key and the item's node id, which differs between files.
//
// The ORGANIZER is an SMTP address (the sender's, else the organizer's recipient row), or no line
// at all. A moved occurrence shows the subject, location and body its exception changed. A task
// is a VTODO with its dates, status and progress (ConvertTask); a meeting message's event carries
// what its iTIP method asks (ConvertMeeting).
//
// Lines end with CR LF and are folded within 75 octets; text values are escaped and parameter
// values quoted as RFC 5545 and RFC 6868 require. The converter can also write the message as MIME
// text to a second stream, through the MIME converter it embeds. A converter serves one call on
// the caller's thread: built, resolved against the file, used for one message and dropped.
#pragma once

#include <unicode/uversion.h>

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/converters/ContentLines.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/RecurrencePattern.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace ZentrelMIMEEngineCommon {

// The rows of AppointmentPropertyTable: the properties whose tags are resolved per file.
enum AppointmentProperty : size_t {
  kAppointmentSenderName,
  kAppointmentResponseRequested,
  kAppointmentCreationTime,
  kAppointmentLastModificationTime,
  kAppointmentStartWhole,
  kAppointmentEndWhole,
  kAppointmentLocation,
  kAppointmentPrivate,
  kAppointmentReminderSet,
  kAppointmentReminderDelta,
  kAppointmentKeywords,
  kAppointmentBusyStatus,
  kAppointmentImportance,
  kAppointmentSequence,
  kAppointmentRecur,
  kAppointmentSubType,
  kAppointmentTimeZoneStruct,
  kAppointmentTimeZoneDescription,
  kAppointmentTimeZoneDefinitionStartDisplay,
  kAppointmentTimeZoneDefinitionRecur,
  kAppointmentGlobalObjectId,
  kAppointmentCleanGlobalObjectId,
  kAppointmentExceptionReplaceTime,
  kAppointmentReminderTime,
  kTaskStatus,
  kTaskPercentComplete,
  kTaskStartDate,
  kTaskDueDate,
  kTaskDateCompleted,
  kTaskComplete,
  kAppointmentPropertyCount
};

// Convert's result when the MIME text was written too.
inline constexpr int kICSConversionWithMIMEText = 2;

class PSTAppointmentToICSConverter {
 public:
  // `storeCodePage` is the code page of an ANSI file's 8-bit strings. `unixNewlines` concerns only
  // the MIME text; iCalendar lines always end with CR LF.
  PSTAppointmentToICSConverter(bool unixNewlines, bool unicodeStore, uint32_t storeCodePage);
  virtual ~PSTAppointmentToICSConverter();
  PSTAppointmentToICSConverter(const PSTAppointmentToICSConverter&) = delete;
  PSTAppointmentToICSConverter& operator=(const PSTAppointmentToICSConverter&) = delete;

  // Resolves the named properties against the file's name-to-id map; a property the map lacks gets
  // tag 0 and counts as absent. A map the file cannot give passes its error to the caller. Keeps
  // the store's record key for the UIDs. Called once, before Convert.
  void ResolveNamedProperties(const boost::shared_ptr<pstcore::pst>& file);

  // Writes the item's VEVENT blocks (and the VTIMEZONE they use) to `icsOut`. `extraDescription`,
  // when given, is appended to DESCRIPTION. With `mimeOut`, the message's MIME text (an mbox entry
  // with its envelope line, `subjectPrefix` before its subject) goes there when the event has
  // description content: a body or a visible attachment. The contexts only travel on to the MIME
  // converter. Returns 2 when the MIME text was written, else 0. Errors of the PST layer pass to
  // the caller, with what was written left in the streams.
  virtual int Convert(std::ostream& icsOut, std::ostream* mimeOut, const boost::shared_ptr<pstcore::message>& message,
                      const std::wstring* subjectPrefix, const std::wstring* extraDescription,
                      const boost::shared_ptr<void>& context1, const boost::shared_ptr<void>& context2);

  // Writes the item as the event of a meeting message for the iTIP method (RFC 5546) `method`:
  // "REQUEST" (an invitation: as Convert writes it), "CANCEL" (with STATUS:CANCELLED) or "REPLY"
  // (the organizer from the recipients, the sender as the one attendee, answering
  // `replyStatus`: ACCEPTED, DECLINED or TENTATIVE). Writes the VEVENT blocks and the VTIMEZONE;
  // the caller writes the VCALENDAR with its METHOD around them. Returns 0.
  int ConvertMeeting(std::ostream& icsOut, const boost::shared_ptr<pstcore::message>& message,
                     const std::string& method, const std::string& replyStatus);

  // Writes a task as a VTODO block: its start and due dates (dates, as a task keeps them), status,
  // percent complete, completion date, priority, class, categories, description, reminder (at its
  // time) and attachments. Returns 0. Errors of the PST layer pass to the caller.
  int ConvertTask(std::ostream& icsOut, const boost::shared_ptr<pstcore::message>& message);

  // Writes one VEVENT block, and the MIME text as Convert says. With a period, DTSTART and DTEND
  // are the period's, RECURRENCE-ID its original start, and no recurrence is written. Returns the
  // moved occurrences of the series, or empty.
  virtual boost::shared_ptr<RepeatInformationList> WriteEvent(
      std::ostream& icsOut, std::ostream* mimeOut, const boost::shared_ptr<pstcore::message>& message,
      const std::wstring* subjectPrefix, const std::wstring* extraDescription, const RepeatInformation_* period,
      const boost::shared_ptr<void>& context1, const boost::shared_ptr<void>& context2);

  // The resolved tag of a row; 0 when unresolved.
  pstcore::prop_tag Tag(AppointmentProperty row) const { return propertyTags[row]; }

  // What the last Convert, ConvertMeeting or ConvertTask wrote the item without, each part with
  // why (a recurrence from which no rule can be made, its changed occurrences that could not be
  // read, what its MIME text left out); empty when it wrote the item whole.
  const std::vector<std::wstring>& LeftOut() const { return leftOut_; }

  // The UID of the message's events (see the class comment).
  std::string EventUID(pstcore::message& message) const;
  // The time zone of the appointment (see the class comment); `pattern` is its recurrence, when
  // it has one.
  std::unique_ptr<icu::TimeZone> AppointmentZone(pstcore::property_bag& bag,
                                                 const AppointmentRecurrencePatternStruct* pattern) const;

 private:
  // Reads what every event of the message shares: its UID, recurrence and time zone.
  void Prepare(const boost::shared_ptr<pstcore::message>& message);
  // The SMTP address of a sender or a recipient, up to its first NUL.
  std::string GetSmtpAddress(const pstcore::const_property_object& object, pstcore::prop_tag emailTag,
                             pstcore::prop_tag typeTag) const;
  // The ORGANIZER line: the sender's SMTP address (its SMTP property, else its address when that
  // is one), else the address of the organizer's recipient row; none without an address.
  void WriteOrganizer(ContentLineWriter& lines, pstcore::message& message) const;
  // The item of a moved occurrence's exception: the embedded message that replaces its instance;
  // empty when the series has none.
  boost::shared_ptr<pstcore::message> ExceptionItem(pstcore::message& series, const RepeatInformation_& period) const;
  // The subject (kOverrideSubject) or location (kOverrideLocation) the blob gives a moved
  // occurrence, in UTF-8; none when the exception keeps the series'.
  std::optional<std::string> ExceptionText(const RepeatInformation_* period, uint16_t flag) const;
  void WriteAttendees(std::ostream& icsOut, pstcore::message& message, bool rsvp) const;
  // The ORGANIZER and ATTENDEE lines of a reply (see ConvertMeeting).
  void WriteReplyParticipants(ContentLineWriter& lines, pstcore::message& message) const;
  // The sender's SMTP address and name; an empty address when it has none.
  std::pair<std::string, std::string> SenderAddress(pstcore::message& message) const;
  void WriteCategories(ContentLineWriter& lines, pstcore::property_bag& bag) const;
  bool WriteDescription(ContentLineWriter& lines, pstcore::message& message, const std::wstring* extraDescription);
  // The recurrence lines (BuildRRule); a recurrence written without a part of it, or not at all,
  // is named in LeftOut.
  boost::shared_ptr<RepeatInformationList> WriteRecurrence(std::ostream& icsOut, bool allDay);
  void WriteAlarm(ContentLineWriter& lines, pstcore::property_bag& bag);
  void WriteAttachments(ContentLineWriter& lines, pstcore::message& message) const;
  void WriteAttachment(ContentLineWriter& lines, pstcore::property_bag& attachment) const;

  PSTMessageToMIMEConverter mimeConverter;
  std::array<pstcore::prop_tag, kAppointmentPropertyCount> propertyTags{};
  uint32_t storeCodePage;
  std::vector<uint8_t> storeRecordKey;
  // What Prepare read, and for which message.
  const pstcore::message* prepared = nullptr;
  std::string uid;
  boost::shared_ptr<AppointmentRecurrencePatternStruct> recurrence;
  std::unique_ptr<icu::TimeZone> timeZone;
  // The alarms and the moved occurrences without an original start written so far.
  uint32_t alarmsWritten = 0;
  uint32_t standaloneWritten = 0;
  bool mimeWritten = false;
  // The iTIP method of ConvertMeeting, and the answer of a reply; empty otherwise.
  std::string method_;
  std::string replyStatus_;
  std::vector<std::wstring> leftOut_;
};

}  // namespace ZentrelMIMEEngineCommon
