#include "engine/mime/MessageParts.h"

#include <boost/algorithm/string/predicate.hpp>

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsType(GMimeContentType* type, const char* mediaType, const char* subtype) {
  return type != nullptr && g_mime_content_type_is_type(type, mediaType, subtype);
}

bool IsFormattedBodyType(GMimeContentType* type) {
  return IsType(type, "text", "html") || IsType(type, "text", "enriched") || IsType(type, "text", "richtext") ||
         IsType(type, "text", "rtf");
}

bool IsPlainTextType(GMimeContentType* type) {
  if (IsType(type, "text", "plain")) return true;
  if (!IsType(type, "text", "*")) return false;
  const char* subtype = g_mime_content_type_get_media_subtype(type);
  return subtype == nullptr || *subtype == '\0';
}

}  // namespace

void CollectMessageParts(GMimeObject* /*parent*/, GMimeObject* part, gpointer userData) {
  auto* parts = static_cast<MessageParts*>(userData);
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* disposition = g_mime_object_get_disposition(part);
  const bool isInline = disposition == nullptr || boost::algorithm::iequals(disposition, "inline");

  if (IsType(type, "multipart", "*")) return;

  if (isInline) {
    if (!parts->textPart && IsPlainTextType(type)) {
      parts->textPart = RetainGObject(part);
      return;
    }
    if (!parts->htmlPart && IsFormattedBodyType(type)) {
      parts->htmlPart = RetainGObject(part);
      return;
    }
  }

  if (IsType(type, "message", "rfc822")) {
    if (GMIME_IS_MESSAGE_PART(part)) parts->embeddedMessages.push_back(RetainGObject(GMIME_MESSAGE_PART(part)));
    return;
  }

  // The control part of an encrypted message stands in for a body text only where the message
  // has none; otherwise it is kept as one more part so that no text is lost.
  if (IsType(type, "application", "pgp-encrypted") && !parts->textPart) {
    parts->textPart = RetainGObject(part);
    return;
  }

  if (!GMIME_IS_PART(part)) return;
  if (isInline) {
    parts->inlineParts.push_back(RetainGObject(GMIME_PART(part)));
  } else {
    parts->attachmentParts.push_back(RetainGObject(GMIME_PART(part)));
  }
}

}  // namespace ZentrelMIMEEngineCommon
