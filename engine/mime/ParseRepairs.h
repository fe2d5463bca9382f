// GMime's message parser on mail as it is found, with the places where the parser loses data mended
// around it:
// - A header block that runs straight into its content (no empty line between): GMime passes over
//   each line that is not a header and reads on for headers, so a message loses its first body
//   line, and a part whose headers are followed directly by its content loses all of it (and a
//   content line longer than GMime's read buffer, base64 in one line as Gmail's export writes it,
//   makes it lose the rest of the text, without naming the line: such lines are found here). The
//   first line that is not a header ends the header block and belongs to the content: an empty
//   line is put before it and the text parsed again.
//   Except where a well-known header (From, Subject, Content-..., X-..., ...) still follows in the
//   block: the line is then a stray one inside the header block, most often a folded line that
//   lost its leading white space (the next address of a long To list), and it becomes a
//   continuation of the header before it instead of being lost; a stray line that reads like a
//   header whose name GMime refuses ("X-Flag\xFF: yes") is passed over, as GMime does, so that it
//   never changes the header before it. A stray first line of a part's
//   header block is passed over, as GMime does; one that begins the text is dropped (GMime would
//   build no message), except a line "From " (an mbox envelope line), which GMime passes over.
// - A UTF-8 byte order mark before the first header: it is passed over.
// - A message without a header block at all: GMime builds none. It is read as a message without
//   headers whose content is the whole text.
// - A Content-Type header that stands twice in a header block (a list server adds its own below the
//   sender's): GMime builds the part from the last, so that a multipart message whose body is only
//   reachable through the first loses it. The later ones are renamed "X-Repeated-Content-Type" and
//   the text parsed again: the first decides, as in mail readers. The header block of the message
//   is kept as it came (KeepHeaderBlockText).
// - "text" without a subtype (RFC 2045 reads it as text/plain): GMime makes it
//   application/octet-stream and drops its parameters. Such a part gets the type text/plain with
//   the parameters it was given; the header blocks of the messages are kept as they came first
//   (KeepHeaderBlockText).
// - A multipart whose boundary parameter is missing or cut short, whose boundary never occurs in
//   its text, or that is nested deeper than GMime reads (1,024 levels): GMime reads none of its
//   parts and keeps all of its text as the preamble, which no reader shows. It is replaced by the
//   parts whose headers can still be recognised in that text (flattened, in a multipart/mixed; a
//   nested multipart whose own parts carry no headers is kept whole, as its own boundary splits
//   it), or else by its text as a text/plain part; a note says so (ParseNotes). Attached messages
//   are mended the same way.
// Messages GMime reads without any of these issues are parsed once, as before.
//
// Before any of that, the lines that may delimit a part are counted (CountDelimiterLines): a
// message of more than kMaxMessageParts is not parsed part by part, since GMime keeps about 1.4 KB
// for each part it reads. It is read as its header block, a short text saying why as its body, and
// the original message whole as the attachment "message.eml" (message/rfc822, never parsed), so
// that the memory any message takes stays within a small multiple of its size. This bound holds
// for the parts the repairs above recognise as well.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

// The message GMime builds from the stream (from its current position to its end) with a copy of
// the default parser options, mended as above; a message whenever the text holds more than line
// ends.
GObjectHandle<GMimeMessage> ParseMessageStream(GMimeStream* stream);

// What the parse of the message (or of a message attached to it) mended where GMime would have
// lost text, one sentence each, for the log; empty for most messages.
std::vector<std::string> ParseNotes(GMimeMessage* message);

// No real message comes near this many parts.
inline constexpr size_t kMaxMessageParts = 10000;

// Of a message ParseMessageStream kept whole for holding more than kMaxMessageParts parts: the
// lines that may delimit a part in its text. Empty for any other message.
std::optional<size_t> DelimiterLinesOfMessageKeptWhole(GMimeMessage* message);

// The sentence for the log and the report that says how such a message is written.
std::string MessageKeptWholeNote(size_t delimiterLines);

// Whether the object is the attachment that holds such a message whole: its content is the text
// the message came as, which is not to be parsed again.
bool IsMessageKeptWhole(GMimeObject* object);

}  // namespace ZentrelMIMEEngineCommon
