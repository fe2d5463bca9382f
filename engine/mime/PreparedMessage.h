// The GMime side of writing a parsed message into a PST message: every value the conversion
// writes, read from the message beforehand (headers, addresses and recipient rows, bodies,
// attachment contents, embedded messages in turn). It touches no PST store, so it can be made on
// another thread than the one that writes; GMimeToPSTMessageConverter then only writes it.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mime/BodyAndAttachments.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/MessageStates.h"

namespace ZentrelMIMEEngineCommon {

// A recipient-table row, its texts already UTF-16LE as the cells store them.
struct PreparedRecipient {
  std::vector<uint8_t> name;
  int32_t type = 0;
  std::vector<uint8_t> address;
  std::vector<unsigned char> entryId;
};

struct PreparedMessage {
  // MessageKind of the message (ClassifyMessage).
  int kind = kPlainMessage;
  // Everything but the transport headers and the recipients, which are below.
  HeaderProperties headers;
  AddressProperties addresses;
  // The transport headers as UTF-16LE.
  std::vector<uint8_t> transportHeaders;
  // The other texts of the headers and of the addresses above (the header texts, the names and
  // addresses of From, Sender and Delivered-To, the Reply-To names and addresses, the display
  // strings of the recipient lists) as UTF-16LE, each with the tag it is written under; where
  // they came from is left empty. Empty texts are left out.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> texts;
  // One row per To, Cc and Bcc address, in the order of AddressProperties::recipients.
  std::vector<PreparedRecipient> recipients;
  // What the message's headers say of its states, with what its source says over it
  // (ApplySourceStates), and its tags as categories.
  MessageStates states;
  std::vector<std::wstring> categories;

  // A plain message's plain-text body as UTF-16LE (absent when it has none) and its HTML; of a
  // signed message, those of its signed content.
  std::optional<std::vector<uint8_t>> body;
  std::vector<uint8_t> html;
  // An opaque S/MIME message's own Content-Type value.
  std::wstring contentType;
  // In the order they are written: a plain message's inline parts, then its attached parts; the
  // one attachment of a signed or opaque S/MIME message.
  std::vector<AttachmentContent> attachments;

  // A plain message's message/rfc822 parts, in order: converted into an attached message, or
  // beyond the depth limit kept as a message file.
  struct Embedded {
    // Empty when the part holds no message (the attached message then stays empty).
    std::unique_ptr<PreparedMessage> message;
    // The names the attachment that holds the converted message is listed by.
    AttachedMessageNames names;
    std::optional<AttachmentContent> file;
  };
  std::vector<Embedded> embedded;

  // What the parse of the message and of the messages attached to it mended where text would have
  // been lost (ParseNotes), for the log.
  std::vector<std::string> notes;
  // What of the message and of the messages attached to it is not converted as it stands (a
  // message of too many parts kept whole: MessageKeptWholeNote), for the log and the report: the
  // message is written incomplete.
  std::vector<std::string> losses;

  // The bytes of the bodies and attachments, nested messages included.
  uint64_t ContentBytes() const;
};

// Messages nested deeper than this are attached as MIME text (an .eml file) instead of being
// converted, so that no message can exhaust the stack however deep its nesting.
inline constexpr int kMaxEmbeddedMessageDepth = 32;

// Reads what the conversion of `message` writes; `depth` counts the messages it is embedded in.
// Null for a NULL message. May add a Date header to the message (MapHeaders). A piece of the body
// larger than LargeBodyBytes() is no text of the body: it is kept as an attachment ("body.txt",
// "body.html", "body.rtf", unless the part names a file), before the message's other attachments,
// and the body and the notes say so.
std::unique_ptr<PreparedMessage> PrepareMessage(GMimeMessage* message, int depth = 0);

// Only the header part of PrepareMessage: headers, addresses, transport headers, recipients and
// the states of the headers (tags named by TagNames::Defaults).
void PrepareHeaders(GMimeMessage* message, PreparedMessage& prepared);

// Puts what the message's source says of its states over what its headers say, and names its
// tags by the source's `names`.
void ApplySourceStates(PreparedMessage& prepared, const MessageStates& source, const TagNames& names);

}  // namespace ZentrelMIMEEngineCommon
