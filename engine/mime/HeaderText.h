// Header values as text: RFC 2047 decoding, and the pieces of a value around its semicolons.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>

namespace ZentrelMIMEEngineCommon {

// The header value with its encoded words decoded to UTF-8 (GMime's default parser options).
// Empty when there is no value or GMime cannot decode it.
std::optional<std::string> DecodeHeaderText(const char* value);

// The characters before the first ";" (the whole value without one), untrimmed: the media type of
// a Content-Type value.
std::string TextBeforeSemicolon(const std::string& value);

// The characters after the last ";" (the whole value without one), untrimmed: the date of a
// Received or Delivery-Date value. A value ending in ";" gives an empty text.
std::string TextAfterLastSemicolon(const std::string& value);

// The message's header block as g_mime_object_get_headers gives it with the default format
// options: the message's own headers and those of its top-level part, in the order they were read.
std::string HeaderBlockText(GMimeMessage* message);

}  // namespace ZentrelMIMEEngineCommon
