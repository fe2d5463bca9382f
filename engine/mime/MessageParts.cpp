#include "engine/mime/MessageParts.h"

#include <cstddef>
#include <string>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/DelimiterLines.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/ParseRepairs.h"

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsType(GMimeContentType* type, const char* mediaType, const char* subtype) {
  return type != nullptr && g_mime_content_type_is_type(type, mediaType, subtype);
}

// The key under which a message/rfc822 part written with a transfer encoding keeps the message part
// made of its decoded content.
constexpr char kDecodedMessageKey[] = "mailconv-decoded-message";
// The key under which such a part is marked as kept the file it is: its message would pass the
// bound of DecodedMessagesBound.
constexpr char kDecodedPastBoundKey[] = "mailconv-decoded-past-bound";

// The parts the messages decoded under the outermost DecodedMessagesBound of the thread may still
// hold; none is in force while `bounded` is false.
thread_local bool bounded = false;
thread_local size_t partsLeft = 0;

// A message/rfc822 part written with a transfer encoding (base64, quoted-printable): GMime leaves
// it a leaf part whose content is the encoded message. Its content decoded and parsed becomes a
// message part of its own (kept with the part, so that every walk finds the same), which carries
// the part's Content-Disposition; null when the content holds no message.
GMimeMessagePart* DecodedMessagePart(GMimePart* part) {
  if (auto* kept = static_cast<GMimeMessagePart*>(g_object_get_data(G_OBJECT(part), kDecodedMessageKey))) {
    return kept;
  }
  std::string text;
  GetDecodedContent(part, text);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  if (g_object_get_data(G_OBJECT(part), kDecodedPastBoundKey) != nullptr) return nullptr;
  GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  if (bounded) {
    // A message of more parts than any one may hold is kept whole by ParseMessageStream, at little
    // cost; any other takes its parts from what is left.
    const size_t lines = CountDelimiterLines(stream.get(), kMaxMessageParts);
    g_mime_stream_seek(stream.get(), 0, GMIME_STREAM_SEEK_SET);
    if (lines <= kMaxMessageParts) {
      if (lines > partsLeft) {
        g_object_set_data(G_OBJECT(part), kDecodedPastBoundKey, part);
        return nullptr;
      }
      partsLeft -= lines;
    }
  }
  GObjectHandle<GMimeMessage> message = ParseMessageStream(stream.get());
  if (!message) return nullptr;
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  const char* subtype = type == nullptr ? nullptr : g_mime_content_type_get_media_subtype(type);
  GMimeMessagePart* made = g_mime_message_part_new_with_message(subtype != nullptr ? subtype : "rfc822", message.get());
  if (const char* disposition = g_mime_object_get_header(GMIME_OBJECT(part), "Content-Disposition")) {
    g_mime_object_set_header(GMIME_OBJECT(made), "Content-Disposition", disposition, nullptr);
  }
  g_object_set_data_full(G_OBJECT(part), kDecodedMessageKey, made, g_object_unref);
  return made;
}

}  // namespace

DecodedMessagesBound::DecodedMessagesBound() : outermost_(!bounded) {
  if (!outermost_) return;
  bounded = true;
  partsLeft = kMaxMessageParts;
}

DecodedMessagesBound::~DecodedMessagesBound() {
  if (outermost_) bounded = false;
}

bool IsAttachedMessageType(GMimeContentType* type) {
  return IsType(type, "message", "rfc822") || IsType(type, "message", "global") || IsType(type, "message", "news");
}

bool IsFormattedBodyType(GMimeContentType* type) {
  return IsType(type, "text", "html") || IsType(type, "text", "enriched") || IsType(type, "text", "richtext") ||
         IsType(type, "text", "rtf");
}

bool IsBodyTextType(GMimeContentType* type) {
  if (IsType(type, "text", "plain")) return true;
  if (!IsType(type, "text", "*")) return false;
  const char* subtype = g_mime_content_type_get_media_subtype(type);
  return subtype == nullptr || *subtype == '\0';
}

bool IsInlinePart(GMimeObject* part) {
  const char* disposition = g_mime_object_get_disposition(part);
  return disposition == nullptr || ZentrelStringUtilities::EqualsIgnoringASCIICase(disposition, "inline");
}

void CollectMessageParts(GMimeObject* /*parent*/, GMimeObject* part, gpointer userData) {
  auto* parts = static_cast<MessageParts*>(userData);
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool isInline = IsInlinePart(part);

  if (IsType(type, "multipart", "*")) return;

  if (isInline) {
    if (!parts->textPart && IsBodyTextType(type)) {
      parts->textPart = RetainGObject(part);
      return;
    }
    if (!parts->htmlPart && IsFormattedBodyType(type)) {
      parts->htmlPart = RetainGObject(part);
      return;
    }
  }

  // Whatever its type says, an object that holds a message is an attached message: GMime makes
  // one of message/global and message/news as of message/rfc822.
  if (GMIME_IS_MESSAGE_PART(part)) {
    parts->embeddedMessages.push_back(RetainGObject(GMIME_MESSAGE_PART(part)));
    return;
  }
  if (IsAttachedMessageType(type)) {
    // The attachment that holds a message of too many parts whole is that message's text, never
    // to be parsed again.
    if (GMIME_IS_PART(part) && !IsMessageKeptWhole(part)) {
      if (GMimeMessagePart* decoded = DecodedMessagePart(GMIME_PART(part))) {
        parts->embeddedMessages.push_back(RetainGObject(decoded));
        return;
      }
    }
    // No message in it: the part is kept as the file it is, below.
  }

  // The control part of an encrypted message stands in for a body text only where the message
  // has none; otherwise it is kept as one more part so that no text is lost.
  if (IsType(type, "application", "pgp-encrypted") && !parts->textPart) {
    parts->textPart = RetainGObject(part);
    return;
  }

  // Every leaf GMime makes is a part or holds a message; no other kind of object stands below a
  // multipart.
  if (!GMIME_IS_PART(part)) return;
  if (isInline) {
    parts->inlineParts.push_back(RetainGObject(GMIME_PART(part)));
  } else {
    parts->attachmentParts.push_back(RetainGObject(GMIME_PART(part)));
  }
}

}  // namespace ZentrelMIMEEngineCommon
