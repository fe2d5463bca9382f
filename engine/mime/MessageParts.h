// The parts of one parsed message, sorted for conversion: the body text, the formatted body, the
// attachments, the inline parts and the embedded messages.
#pragma once

#include <gmime/gmime.h>

#include <vector>

#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

struct MessageParts {
  // text/plain (or text without a subtype); empty when the message has none.
  GObjectHandle<GMimeObject> textPart;
  // HTML, enriched text, richtext or RTF; empty when the message has none.
  GObjectHandle<GMimeObject> htmlPart;
  // Leaf parts whose disposition is not inline, in walk order.
  std::vector<GObjectHandle<GMimePart>> attachmentParts;
  // Inline leaf parts that became neither body, in walk order.
  std::vector<GObjectHandle<GMimePart>> inlineParts;
  // The parts that hold a message (IsAttachedMessageType), in walk order; their own parts are not
  // visited.
  std::vector<GObjectHandle<GMimeMessagePart>> embeddedMessages;
};

// Whether a part of the type holds a message: message/rfc822, message/global (whose headers may be
// UTF-8) or message/news.
bool IsAttachedMessageType(GMimeContentType* type);
// Whether a part of the type is a body text: text/plain, or text without a subtype.
bool IsBodyTextType(GMimeContentType* type);
// Whether a part of the type is a formatted body: text/html, text/enriched, text/richtext or
// text/rtf.
bool IsFormattedBodyType(GMimeContentType* type);
// Whether the part is inline: it has no disposition, or the disposition "inline" in any letter
// case.
bool IsInlinePart(GMimeObject* part);

// A callback for g_mime_message_foreach; `userData` is the MessageParts record to fill. Sorts one
// part: an inline text/plain part becomes the body text and an inline text/html, text/enriched,
// text/richtext or text/rtf part the formatted body while those are free; message/rfc822,
// message/global and message/news parts are embedded messages (one written with a transfer
// encoding, which GMime leaves a leaf part, is
// decoded and parsed first; one that holds no message, or a message of too many parts kept whole
// (IsMessageKeptWhole), is kept as a part); an
// application/pgp-encrypted part becomes the body text while that is free; every other leaf part
// is inline or an attachment by its disposition. Multipart containers add nothing. Every object
// kept holds a reference of its own. `parent` is not used.
void CollectMessageParts(GMimeObject* parent, GMimeObject* part, gpointer userData);

// While one lives on a thread, the messages that CollectMessageParts decodes there share one bound
// of kMaxMessageParts parts (the lines that may delimit a part, counted before each is parsed):
// the count made before a message is parsed does not see the parts of a message written in base64
// inside it, and GMime keeps about 1.4 KB for each part it reads. A part whose message would pass
// the bound is kept as the file it is. Of nested ones, the outermost holds the bound.
class DecodedMessagesBound {
 public:
  DecodedMessagesBound();
  ~DecodedMessagesBound();
  DecodedMessagesBound(const DecodedMessagesBound&) = delete;
  DecodedMessagesBound& operator=(const DecodedMessagesBound&) = delete;

 private:
  bool outermost_;
};

}  // namespace ZentrelMIMEEngineCommon
