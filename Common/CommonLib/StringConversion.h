// Conversions between the four forms text takes in the engine: std::string holding UTF-8,
// std::wstring holding one 32-bit character per element (UTF-32LE), UTF-16 code units in host
// (little-endian) order, and byte strings in a character set named by a TextEncodingInfo record.
// Every conversion gives what ICU's converters give with ICU's default substitution: invalid or
// unmappable input becomes the converter's substitution character, so invalid input never fails.
// Between UTF-8, UTF-16 and wide strings the conversion is done directly, without a converter, to
// the same result (U+FFFD for each ill-formed part).
//
// Character sets: REQUIRES a non-empty record. A record whose converter ICU cannot open makes the
// conversion throw std::runtime_error. UTF-16 and UTF-32 input given as bytes may start at any
// address. All functions may run on several threads at once.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/CommonLib/TextEncodingInfo.h"

namespace ZentrelStringUtilities {

using TextEncoding = boost::shared_ptr<TextEncodingInfo>;

// The two conversions every other one is built from. `count` is in bytes; from UTF-16 an odd last
// byte is dropped. UTF-16LE to UTF-16LE copies without validation. A conversion that ICU reports
// as failed writes one diagnostic line and gives an empty result.
std::u16string MultiBytesToUTF16LEBytes(const void* bytes, size_t count, const TextEncoding& from);
std::vector<unsigned char> UTF16LEBytesToMultiBytes(const void* utf16, size_t count, const TextEncoding& to);

// With the UTF-32LE record, bytes are taken as characters (up to 3 trailing bytes dropped) and
// characters given as bytes, without validation.
std::wstring MultiBytesToWString(const std::vector<unsigned char>& bytes, const TextEncoding& from);
std::vector<unsigned char> WStringToMultiBytes(const std::wstring& text, const TextEncoding& to);

// UTF-16 as little-endian bytes, two per unit.
std::vector<unsigned char> WStringToUTF16LEBytes(const std::wstring& text);
// The same bytes as WStringToUTF16LEBytes(UTF8ToWString(text)), without the wide text between.
std::vector<unsigned char> UTF8ToUTF16LEBytes(std::string_view text);
// The same bytes appended to `bytes`, for records that hold text among other fields.
void AppendUTF16LEBytes(const std::wstring& text, std::vector<unsigned char>& bytes);
std::wstring UTF16LEBytesToWString(const void* utf16, size_t count);

std::string MultiBytesToUTF8(const std::vector<unsigned char>& bytes, const TextEncoding& from);
std::string UTF16LEBytesToUTF8(const void* utf16, size_t count);
std::string WStringToUTF8(const std::wstring& text);
std::wstring UTF8ToWString(const std::string& text);

// True when the bytes are well-formed UTF-8 (NUL bytes included), so that they can be taken as
// UTF-8 without substitution. True for no bytes.
bool IsValidUTF8(const char* bytes, size_t count);

// What a byte says of the UTF-8 sequence it begins, by the well-formed byte sequences of Unicode
// (no overlong forms, no surrogates, nothing past U+10FFFF): the sequence's length, 1 to 4, and the
// range of its second byte (a third and fourth are 80 to BF). Length 0 for a byte that begins no
// sequence: a continuation byte (80 to BF), C0, C1 and F5 to FF.
struct UTF8Lead {
  size_t length;
  unsigned char low;
  unsigned char high;
};
constexpr UTF8Lead UTF8LeadOf(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // less would be overlong
  if (lead == 0xED) return {3, 0x80, 0x9F};  // more would be a surrogate
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // less would be overlong
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // more would be past U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// The length of the well-formed UTF-8 sequence at `bytes` (`count` of them); 0 when none begins
// there (an ill-formed or cut sequence, or no bytes).
size_t UTF8SequenceLength(const unsigned char* bytes, size_t count);

namespace string_conversion_detail {
template <class Char>
bool EqualsIgnoringASCIICase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    Char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<Char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<Char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace string_conversion_detail

// Whether the two texts are equal when the ASCII letters A-Z and a-z are taken as one: the case
// rule of the names in mail formats (header names, charsets, media types, message classes, header
// values, envelope dates). No locale is asked, so the answer does not depend on the user's
// language, and no other character matches another.
inline bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return string_conversion_detail::EqualsIgnoringASCIICase(a, b);
}
inline bool EqualsIgnoringASCIICase(std::wstring_view a, std::wstring_view b) {
  return string_conversion_detail::EqualsIgnoringASCIICase(a, b);
}
// Whether `text` begins with `prefix` by the same rule.
inline bool StartsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}
inline bool StartsWithIgnoringASCIICase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

// The number that `text` writes in decimal digits alone (no sign, blank or other byte, leading
// zeros allowed), when it is at most `max`; nothing for any other text, and for a number past `max`
// (never a value wrapped around).
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max = UINT64_MAX);

// Converts `length` bytes from one character set to another and copies the first `capacity` bytes
// of the result to `output`, without a terminator. Returns the number of bytes copied.
size_t ConvertEncoding(const void* input, size_t length, const TextEncoding& from, void* output, size_t capacity,
                       const TextEncoding& to);

// Percent-encoding of URL text: letters, digits and "-._~" stay, every other byte becomes "%XX".
std::string URLEscape(const std::string& text);
// Every "%" with two hexadecimal digits becomes its byte ("+" stays); the result ends at a decoded NUL.
std::string URLUnescape(const std::string& text);

// The mailbox-name encoding of IMAP (RFC 3501, 5.1.3). Bytes outside "&...-" runs are taken as
// UTF-8. Empty when a run holds a character outside the modified base64 alphabet or is not closed.
std::wstring DecodeModifiedUTF7(const std::string& name);

}  // namespace ZentrelStringUtilities
