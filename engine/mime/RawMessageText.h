// The raw text of a message as an mbox holds it, and back. Writing quotes every line that could
// pass for an envelope line ("From " after zero or more ">") with one more ">"; reading removes one
// ">" from every line made of one or more ">" and "From " (the mboxrd rule). Line ends are CR, LF
// or CR LF on input; the mbox side has LF, the MIME side CR LF.
#pragma once

#include <gmime/gmime.h>

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <ctime>
#include <ostream>
#include <string>

#include "Common/CommonLib/ZTData.h"
#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

// The message GMime builds from the bytes of `data` with the default parser options (no mbox
// envelope expected), mended where GMime loses data (ParseMessageStream); empty only when the
// bytes hold nothing but line ends. The message may refer to `data`, which the GMime stream keeps
// alive.
GObjectHandle<GMimeMessage> ParseMessageData(const boost::shared_ptr<ZTLockable>& data);

// The envelope line of an mbox entry without its line end: "From - " and `date` in the mbox form,
// in the local zone; a date of 0 gives the time of the call.
std::string MBOXEnvelopeLine(time_t date);

// Writes "Received: (Synthesized ...); <sent date>" and LF when the message has a Received-SPF
// header before any Received header and a sent date; nothing otherwise (and for no message).
void WriteSynthesizedReceivedHeader(GMimeMessage* message, std::ostream& out);

// Writes the message text of `text` as the text of an mbox entry: the synthesized Received line
// when one is due (for `message`, or, when no message is given, for the header block the text
// begins with), then every line with one LF, quoted as above; a last line without a line end gets
// none. The text is read under its lock.
void WriteMBOXEscapedMessage(const boost::shared_ptr<ZTDataStreamIn>& text, GMimeMessage* message, std::ostream& out);

// Writes `count` stored bytes as MIME text: one ">" fewer on quoted lines, CR LF after every line
// that had a line end. False when the output took fewer bytes than it was given.
bool WriteMBOXUnescapedMessage(const unsigned char* bytes, size_t count, const boost::shared_ptr<ZTDataStreamOut>& out);

// Writes the lines of `text` as MIME text: CR LF after every line that had a line end. False when
// the output took fewer bytes than it was given.
bool WriteMIMELines(const boost::shared_ptr<ZTDataStreamIn>& text, const boost::shared_ptr<ZTDataStreamOut>& out);

// Whether the text from `text` on begins with one or more ">" and then "From ".
bool IsQuotedFromLine(const char* text, size_t length);

}  // namespace ZentrelMIMEEngineCommon
