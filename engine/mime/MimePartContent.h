// The content of a MIME leaf part with its transfer encoding undone, as a stream or as UTF-8 text.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// A new stream over the part's content with base64, quoted-printable or uuencode undone
// (NewTransferDecodeFilter: base64 without its "=" padding and uuencode lines whose trailing
// blanks were stripped keep every byte); other
// encodings give the content stream itself (rewound, with a reference of the caller's). NULL when
// the part has no content. The caller releases the stream with g_object_unref.
GMimeStream* GetDecodedContentStream(GMimePart* part);

// The part's content with the transfer encoding undone (as GetDecodedContentStream), read and
// decoded in one pass into `out`, which is replaced. Empty when the part has no content. The byte
// vector form takes the content that KeepDecodedContent kept with the part, once, when there is.
void GetDecodedContent(GMimePart* part, std::string& out);
void GetDecodedContent(GMimePart* part, std::vector<unsigned char>& out);

// Parts whose content, as stored, is larger than this many bytes are large: their content is never
// decoded whole (KeepDecodedContent passes them over) but read in pieces as it is written out.
// Process-wide; a test lowers it to send small parts that way.
inline constexpr size_t kDefaultLargePartBytes = 4 * 1024 * 1024;
size_t LargePartBytes();
void SetLargePartBytes(size_t bytes);
// Whether the part's stored content is larger than LargePartBytes().
bool IsLargePart(GMimePart* part);

// A piece of a message's body whose content, as stored, is larger than this many bytes is not made
// the message's text: it is kept as a text attachment of the message, written in pieces as large
// attachments are. The text of a body is held whole several times over while it is converted (as
// decoded, as UTF-8, with CR LF line ends, as UTF-16), and a reader shows a text of some megabytes
// at most; no mail server passes a message of more than some tens of megabytes. Process-wide; a
// test lowers it.
inline constexpr size_t kDefaultLargeBodyBytes = 16 * 1024 * 1024;
size_t LargeBodyBytes();
void SetLargeBodyBytes(size_t bytes);
// The size of the part's content as stored; 0 when it has none or its size is not known.
uint64_t StoredContentBytes(GMimePart* part);

// Reads the part's content with the transfer encoding undone (as GetDecodedContentStream) and
// hands it to `sink` piece by piece, never more than one piece in memory; nothing when the part
// has no content.
void ReadDecodedContentInPieces(GMimePart* part, const std::function<void(const unsigned char*, size_t)>& sink);

// Decodes the part's content now and keeps it with the part (it goes with the part) for the next
// GetDecodedContent into a byte vector; answers its size. Lets a message's attachments be decoded
// on another thread ahead of the conversion, which then takes the same bytes without decoding. A
// large part is left as it is (0).
size_t KeepDecodedContent(GMimePart* part);

// The part's decoded content as UTF-8, without losing a byte: text well-formed in the charset it
// names is converted from it (by GMime, or by ICU where only ICU knows the name: an alias such as
// "unicode-1-1-utf-7"); text declared UTF-8, text with no charset or one neither knows, and text
// whose bytes are not in the charset it names (a part labelled UTF-8 but written in Shift_JIS) is
// read as TextToUTF8 reads it: as UTF-8 when it is, else in the charset ICU's detector finds, else
// as windows-1252. With `crlf`, LF becomes CR LF (an existing CR LF
// stays; nothing is added at the end). Empty when the part has no content.
std::string GetDecodedPartText(GMimePart* part, bool crlf);

// The text with every LF that does not follow a CR given one, as GMime's unix-to-DOS filter gives
// it (a lone CR stays as it is, nothing is added at the end).
std::string WithCRLF(const std::string& text);

// Text whose charset is not known, as UTF-8 (TextToUTF8 without a label): kept when it is
// well-formed UTF-8, else mended when it is mostly UTF-8, else read in the charset ICU's detector
// finds, else as windows-1252, the usual charset of mail that omits its label. Header text without
// a label is read the same way.
std::string UndeclaredTextToUTF8(std::string text);

}  // namespace ZentrelMIMEEngineCommon
