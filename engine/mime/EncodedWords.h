// RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=") in header text, decoded by a
// reader of our own. GMime 3.2 joins the payloads of adjacent base64 words before decoding them
// and stops at the first padding, so "=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?=" reads "ab" there; long
// subjects, display names and attachment names are written that way all the time.
#pragma once

#include <string>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

// The text with its encoded words decoded, as UTF-8:
// - each word's payload is decoded to bytes on its own (base64 with or without its padding, or
//   quoted-printable with "_" for a space);
// - the bytes of adjacent words (separated by nothing but white space) in the same charset are
//   joined before the charset conversion, so a character split over two words survives; in a
//   charset with a shift state (ISO-2022-JP, HZ, UTF-7) each word is converted on its own, as each
//   opens and closes its state (their bytes joined hold escape sequences back to back, which ICU
//   refuses);
// - the white space between adjacent words is dropped (RFC 2047, 6.2); other text stays as it is;
// - a word in a charset that cannot be converted, or whose bytes are not in its charset, and text
//   outside the words, is read as text without a charset label is (UndeclaredTextToUTF8);
// - a malformed word (no closing "?=", an unknown encoding, a payload that is not base64) is left
//   as it stands.
// Words are recognised wherever they stand, also inside other text, as GMime's loose mode does.
// A language suffix of the charset ("utf-8*en", RFC 2231) is ignored.
std::string DecodeEncodedWords(std::string_view text);

// Whether the text holds "=?", the start of an encoded word.
bool MayHoldEncodedWords(std::string_view text);

// A header value as it stands in the message, unfolded: every CR and LF is dropped (a folded line
// goes on with its leading white space), and white space at both ends is trimmed.
std::string UnfoldHeaderText(std::string_view raw);

// An address header value prepared for GMime's address parser: unfolded, as UTF-8 (see
// UndeclaredTextToUTF8), each run of adjacent encoded words in a display name, quoted string or
// comment replaced by its decoded text, quoted so that the parser takes it as the words it
// encodes ("=?utf-8?q?Doe=2C_John?=" stays one name). An empty angle address ("<>", the null
// reverse-path of a bounce) is written as kNullPathParseAddress, which GMime takes as a mailbox.
std::string PrepareAddressText(std::string_view raw);

// The address that stands for "<>" in prepared address text.
inline constexpr char kNullPathParseAddress[] = "null-reverse-path@mailconv.invalid";

}  // namespace ZentrelMIMEEngineCommon
