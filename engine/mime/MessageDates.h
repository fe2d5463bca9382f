// The dates of a parsed message: when it was sent, and when it was received, from its headers.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

// The date in a header text (GMime's date parser); empty when the text does not parse. A time of
// day written straight against its zone, a zone name in small letters ("cst"), and a year of two
// or three digits ("2 Apr 101" is 2001, "2 Apr 69" 1969, as the mail standard reads them) are
// read as they are meant, which GMime alone does not.
GDateTimeHandle ParseHeaderDate(const std::string& text);

// The date after the last ";" of a Received or Delivery-Date value (the whole value when it has
// no ";"); empty when that text does not parse.
GDateTimeHandle ParseReceivedDate(const std::string& decodedValue);

// The sent date in seconds since 1970: that of the first Date header that parses, else that of the
// first Received header (the text after its last ";"), else the date the message was stored
// (SetStoredDate), else 0.
int64_t GetMessageDate(GMimeMessage* message);

// The date the message was stored in its source (the date of its mbox envelope line), kept with
// the parsed message for a message that carries no date of its own; in seconds since 1970.
void SetStoredDate(GMimeMessage* message, int64_t date);
std::optional<int64_t> StoredDate(GMimeMessage* message);

// The date of the first Delivery-Date or Received header whose text after the last ";" parses;
// when none does, that of the first Date header that parses after the last such header, else the
// date the message was stored. Empty when there is none, and for a NULL message.
GDateTimeHandle GetMessageReceivedDate(GMimeMessage* message);

}  // namespace ZentrelMIMEEngineCommon
