// The content of a MIME leaf part with its transfer encoding undone, as a stream or as UTF-8 text.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// A new stream over the part's content with base64, quoted-printable or uuencode undone; other
// encodings give the content stream itself (rewound, with a reference of the caller's). NULL when
// the part has no content. The caller releases the stream with g_object_unref.
GMimeStream* GetDecodedContentStream(GMimePart* part);

// The part's content with the transfer encoding undone (as GetDecodedContentStream), read and
// decoded in one pass into `out`, which is replaced. Empty when the part has no content. The byte
// vector form takes the content that KeepDecodedContent kept with the part, once, when there is.
void GetDecodedContent(GMimePart* part, std::string& out);
void GetDecodedContent(GMimePart* part, std::vector<unsigned char>& out);

// Decodes the part's content now and keeps it with the part (it goes with the part) for the next
// GetDecodedContent into a byte vector; answers its size. Lets a message's attachments be decoded
// on another thread ahead of the conversion, which then takes the same bytes without decoding.
size_t KeepDecodedContent(GMimePart* part);

// The part's decoded content as UTF-8: text in a charset GMime converts is converted; text
// declared UTF-8 is taken as it is; text with no charset or one GMime does not know is taken as
// it is when it is well-formed UTF-8 and read as windows-1252 otherwise. With `crlf`, LF becomes
// CR LF (an existing CR LF stays; nothing is added at the end). Empty when the part has no content.
std::string GetDecodedPartText(GMimePart* part, bool crlf);

// Text whose charset is not known, as UTF-8: kept when it is well-formed UTF-8, else read as
// windows-1252, the usual charset of mail that omits its label. Header text without a label is
// read the same way.
std::string UndeclaredTextToUTF8(std::string text);

}  // namespace ZentrelMIMEEngineCommon
