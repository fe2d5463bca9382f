// Header values as text: RFC 2047 decoding, and the pieces of a value around its semicolons.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>

namespace ZentrelMIMEEngineCommon {

// A header value as the message holds it (GMime's raw value), unfolded and trimmed, with its
// encoded words decoded by DecodeEncodedWords and any 8-bit text read as unlabelled text is: the
// value decoded once. Empty when there is no value.
std::optional<std::string> DecodeHeaderText(const char* rawValue);

// The decoded value of the header (DecodeHeaderText of its raw value).
std::optional<std::string> HeaderValueText(GMimeHeader* header);

// The decoded value of the first header of the name in the object's own list: of a header that
// stands twice, mail readers show the first (GMime's own fields take the last); empty when there is
// none.
std::optional<std::string> FirstHeaderText(GMimeObject* object, const char* name);

// The message's subject, decoded (FirstHeaderText of "Subject"); empty without one.
std::string MessageSubject(GMimeMessage* message);

// The message's Message-ID without its angle brackets (FirstHeaderText of "Message-ID"); empty
// without one.
std::string MessageId(GMimeMessage* message);

// The address list as GMime's internet_address_list_to_string writes it unencoded, for the common
// shape only: one mailbox whose name, if any, is ASCII letters and digits in words parted by single
// spaces, and whose address is ASCII with a domain of lower-case letters, digits, hyphens and dots.
// GMime takes every domain through IDNA when it writes an address, which costs more than a tenth of
// reading a message's headers; such a domain comes out of it as it went in. Empty for any other
// list (GMime writes those).
std::optional<std::string> PlainMailboxText(InternetAddressList* list);

// A parameter of a header of the object (Content-Disposition, Content-Type): a value in the RFC 2231
// form as GMime decodes it; a plain value decoded by DecodeEncodedWords (GMime's decoding of
// encoded words in parameters cuts adjacent ones as in header text). Empty when the header or the
// parameter is missing.
std::optional<std::string> ParameterText(GMimeObject* object, const char* headerName, const char* parameterName);

// The part's file name: the "filename" parameter of its Content-Disposition, else the "name"
// parameter of its Content-Type (ParameterText), else (of a leaf part) what GMime makes of them.
// Empty without one. A message/rfc822 part is named the same way.
std::string PartFileName(GMimePart* part);
std::string PartFileName(GMimeObject* part);

// The characters before the first ";" (the whole value without one), untrimmed: the media type of
// a Content-Type value.
std::string TextBeforeSemicolon(const std::string& value);

// The characters after the last ";" (the whole value without one), untrimmed: the date of a
// Received or Delivery-Date value. A value ending in ";" gives an empty text.
std::string TextAfterLastSemicolon(const std::string& value);

// The message's header block as it came, as UTF-8: the message's own headers and those of its
// top-level part, in the order they were read, each as it stands in the message (8-bit text read
// as unlabelled text is). A header changed since it was read is written as GMime formats it; a
// block kept with KeepHeaderBlockText is given as it was kept.
std::string HeaderBlockText(GMimeMessage* message);

// Keeps the message's header block (HeaderBlockText) with the message, for the repairs that
// change a header after reading; or keeps `block`, the block of the text the message was read from
// before a repair changed it.
void KeepHeaderBlockText(GMimeMessage* message);
void KeepHeaderBlockText(GMimeMessage* message, std::string block);

}  // namespace ZentrelMIMEEngineCommon
