// Test support: converted MIME text parsed back with GMime, described as a structure line such as
// "multipart/mixed[multipart/related[text/html,image/png],application/pdf]", and the decoded
// content of its leaf parts.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "engine/mime/GMimeHandle.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/TestMessages.h"

namespace converters_testing {

using ZentrelMIMEEngineCommon::GObjectHandle;

inline std::string ContentType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return std::string(g_mime_content_type_get_media_type(type)) + "/" + g_mime_content_type_get_media_subtype(type);
}

// The structure of a part; an embedded message shows as its type ("message/rfc822") + "(" + its
// structure + ")".
inline std::string Structure(GMimeObject* object) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    std::string text = ContentType(object) + "[";
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      if (i > 0) text += ",";
      text += Structure(g_mime_multipart_get_part(multipart, i));
    }
    return text + "]";
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    return ContentType(object) + "(" + (inner != nullptr ? Structure(g_mime_message_get_mime_part(inner)) : "") + ")";
  }
  return ContentType(object);
}

inline std::string Structure(const std::string& mime) {
  GObjectHandle<GMimeMessage> message = ZentrelMIMEEngineCommon::testing::ParseMessage(mime);
  if (!message || g_mime_message_get_mime_part(message.get()) == nullptr) return "(none)";
  return Structure(g_mime_message_get_mime_part(message.get()));
}

// The decoded content of every leaf part of the message, depth first, embedded messages included.
inline void LeafContents(GMimeObject* object, std::vector<std::string>& contents) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      LeafContents(g_mime_multipart_get_part(multipart, i), contents);
    }
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner != nullptr) LeafContents(g_mime_message_get_mime_part(inner), contents);
  } else if (GMIME_IS_PART(object)) {
    std::string content;
    ZentrelMIMEEngineCommon::GetDecodedContent(GMIME_PART(object), content);
    contents.push_back(content);
  }
}

inline std::vector<std::string> LeafContents(const std::string& mime) {
  std::vector<std::string> contents;
  GObjectHandle<GMimeMessage> message = ZentrelMIMEEngineCommon::testing::ParseMessage(mime);
  if (message && g_mime_message_get_mime_part(message.get()) != nullptr) {
    LeafContents(g_mime_message_get_mime_part(message.get()), contents);
  }
  return contents;
}

}  // namespace converters_testing
