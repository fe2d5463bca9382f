#include "Common/CommonLib/StringConversion.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICUConverter.h"

static_assert(std::endian::native == std::endian::little, "UTF-16 and UTF-32 bytes are taken in host order");
static_assert(sizeof(wchar_t) == 4, "std::wstring holds UTF-32 characters");

namespace ZentrelStringUtilities {
namespace {

bool IsCodePage(const TextEncoding& encoding, uint32_t codePage) { return encoding->codePage == codePage; }

ICUConverter OpenOrThrow(const TextEncoding& encoding, const char* function) {
  ICUConverter converter = OpenICUConverter(encoding->converterName);
  if (!converter) {
    throw std::runtime_error(std::string(function) + " : ucnv_open failed with " + encoding->converterName +
                             ", invalid target converter.");
  }
  return converter;
}

std::wstring WideFromBytes(const void* bytes, size_t count) {
  std::wstring text(count / sizeof(wchar_t), L'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * sizeof(wchar_t));
  return text;
}

std::vector<unsigned char> BytesOf(const void* data, size_t count) {
  const auto* begin = static_cast<const unsigned char*>(data);
  return std::vector<unsigned char>(begin, begin + count);
}

template <class Container>
std::string StringOf(const Container& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The wide string is host-order UTF-32 and the bytes UTF-16LE, so the two convert into each other
// without opening a converter. Whatever is not a Unicode scalar value (a surrogate code point, a
// value past U+10FFFF, an unpaired surrogate unit) becomes U+FFFD, as the converter's substitution
// makes it.
constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A wide character as a scalar value: U+FFFD for a surrogate or a value past U+10FFFF.
char32_t ScalarOf(wchar_t w) {
  const auto c = static_cast<char32_t>(w);
  return c > 0x10FFFF || IsSurrogate(c) ? kReplacement : c;
}

// The UTF-16 units of a wide text: one per character, two for a character past U+FFFF.
size_t UTF16Length(const wchar_t* text, size_t count) {
  size_t units = count;
  for (size_t i = 0; i < count; ++i) units += static_cast<char32_t>(text[i]) - 0x10000u <= 0xFFFFFu ? 1 : 0;
  return units;
}

// Hands each UTF-16 unit of a scalar value to `put`.
template <class Put>
void PutUTF16(char32_t c, Put& put) {
  if (c < 0x10000) {
    put(static_cast<char16_t>(c));
  } else {
    put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

std::u16string UTF16FromWide(const wchar_t* text, size_t count) {
  std::u16string units(UTF16Length(text, count), u'\0');
  char16_t* out = units.data();
  auto put = [&out](char16_t unit) { *out++ = unit; };
  for (size_t i = 0; i < count; ++i) PutUTF16(ScalarOf(text[i]), put);
  return units;
}

// `count` bytes of UTF-16LE at any alignment; an odd last byte is not part of a unit.
std::wstring WideFromUTF16(const unsigned char* bytes, size_t count) {
  const size_t n = count / 2;
  const auto unit = [bytes](size_t i) { return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
  // Never more characters than units; the text is cut to what was written.
  std::wstring text(n, L'\0');
  wchar_t* out = text.data();
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = unit(i);
    if (!IsSurrogate(c)) {
      *out++ = static_cast<wchar_t>(c);
    } else if (c <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      *out++ = static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      *out++ = static_cast<wchar_t>(kReplacement);
    }
  }
  text.resize(static_cast<size_t>(out - text.data()));
  return text;
}

// Decodes UTF-8 by the well-formed byte sequences of Unicode (no overlong forms, no surrogates,
// nothing past U+10FFFF), handing each character to `put`. Each maximal subpart of an ill-formed
// sequence (a lead byte with the continuation bytes that can still follow it, or one stray byte)
// becomes one U+FFFD, the substitution ICU's UTF-8 converter makes; a sequence cut at the end is
// one such subpart.
template <class Put>
void DecodeUTF8(const unsigned char* bytes, size_t count, Put put) {
  size_t i = 0;
  while (i < count) {
    const unsigned char lead = bytes[i++];
    if (lead < 0x80) {
      put(char32_t{lead});
      continue;
    }
    const UTF8Lead sequence = UTF8LeadOf(lead);
    if (sequence.length == 0) {
      put(kReplacement);
      continue;
    }
    const size_t trail = sequence.length - 1;
    // The lead byte's bits of the character.
    char32_t c = lead & (0x7Fu >> sequence.length);
    // The range of the first continuation byte; later ones are always 0x80..0xBF.
    unsigned char low = sequence.low;
    unsigned char high = sequence.high;
    size_t taken = 0;
    for (; taken < trail && i < count && bytes[i] >= low && bytes[i] <= high; ++taken, ++i) {
      c = (c << 6) | (bytes[i] & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    put(taken == trail ? c : kReplacement);
  }
}

bool IsASCII(const unsigned char* bytes, size_t count) {
  unsigned char any = 0;
  for (size_t i = 0; i < count; ++i) any |= bytes[i];
  return any < 0x80;
}

std::u16string UTF16FromUTF8(const unsigned char* bytes, size_t count) {
  if (IsASCII(bytes, count)) return std::u16string(bytes, bytes + count);
  // Never more units than bytes; the text is cut to what was written.
  std::u16string units(count, u'\0');
  char16_t* out = units.data();
  auto put = [&out](char16_t unit) { *out++ = unit; };
  DecodeUTF8(bytes, count, [&put](char32_t c) { PutUTF16(c, put); });
  units.resize(static_cast<size_t>(out - units.data()));
  return units;
}

std::wstring WideFromUTF8(const unsigned char* bytes, size_t count) {
  if (IsASCII(bytes, count)) return std::wstring(bytes, bytes + count);
  std::wstring text;
  text.reserve(count);
  DecodeUTF8(bytes, count, [&text](char32_t c) { text.push_back(static_cast<wchar_t>(c)); });
  return text;
}

// Scalar values as UTF-8.
void AppendUTF8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string MultiBytesToUTF16LEBytes(const void* bytes, size_t count, const TextEncoding& from) {
  if (count == 0) return {};
  if (IsCodePage(from, kCodePageUTF16LE)) {
    std::u16string units(count / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), bytes, units.size() * 2);
    return units;
  }
  if (IsCodePage(from, kCodePageUTF8)) return UTF16FromUTF8(static_cast<const unsigned char*>(bytes), count);
  const ICUConverter converter = OpenOrThrow(from, "MultiBytesToUTF16LEBytes");
  std::u16string units;
  if (U_FAILURE(AppendToUTF16(converter.get(), static_cast<const char*>(bytes), count, true, units))) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: MultiBytesToUTF16LEBytes : ucnv_toUnicode failed; in_encoding = %s\n",
                        from->converterName.c_str());
    return {};
  }
  return units;
}

std::vector<unsigned char> UTF16LEBytesToMultiBytes(const void* utf16, size_t count, const TextEncoding& to) {
  if (count == 0) return {};
  if (IsCodePage(to, kCodePageUTF16LE)) return BytesOf(utf16, count);
  const ICUConverter converter = OpenOrThrow(to, "UTF16LEBytesToMultiBytes");
  // ICU reads whole units; bytes from an odd address are copied to aligned storage first.
  std::u16string aligned;
  const char16_t* units = static_cast<const char16_t*>(utf16);
  if (reinterpret_cast<uintptr_t>(utf16) % alignof(char16_t) != 0) {
    aligned.resize(count / 2);
    std::memcpy(aligned.data(), utf16, aligned.size() * 2);
    units = aligned.data();
  }
  std::vector<unsigned char> bytes;
  if (U_FAILURE(AppendFromUTF16(converter.get(), units, count / 2, true, bytes))) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: UTF16LEBytesToMultiBytes : ucnv_fromUnicode failed; out_encoding = %s\n",
                        to->converterName.c_str());
    return {};
  }
  return bytes;
}

std::wstring MultiBytesToWString(const std::vector<unsigned char>& bytes, const TextEncoding& from) {
  if (bytes.empty()) return {};
  if (IsCodePage(from, kCodePageUTF32LE)) return WideFromBytes(bytes.data(), bytes.size());
  const std::u16string units = MultiBytesToUTF16LEBytes(bytes.data(), bytes.size(), from);
  return UTF16LEBytesToWString(units.data(), units.size() * 2);
}

std::vector<unsigned char> WStringToMultiBytes(const std::wstring& text, const TextEncoding& to) {
  if (IsCodePage(to, kCodePageUTF32LE)) return BytesOf(text.data(), text.size() * sizeof(wchar_t));
  const std::u16string units = UTF16FromWide(text.data(), text.size());
  return UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, to);
}

void AppendUTF16LEBytes(const std::wstring& text, std::vector<unsigned char>& bytes) {
  // Text below U+8000 (most text; the test is one that vectorises) is one unit per character and
  // needs no checks.
  const wchar_t* const in = text.data();
  const size_t count = text.size();
  const size_t start = bytes.size();
  char32_t bits = 0;
  for (size_t i = 0; i < count; ++i) bits |= static_cast<char32_t>(in[i]);
  if (bits < 0x8000) {
    bytes.resize(start + 2 * count);
    unsigned char* const out = bytes.data() + start;
    for (size_t i = 0; i < count; ++i) {
      out[2 * i] = static_cast<unsigned char>(in[i]);
      out[2 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
    }
    return;
  }
  bytes.resize(start + 2 * UTF16Length(in, count));
  unsigned char* out = bytes.data() + start;
  auto put = [&out](char16_t unit) {
    *out++ = static_cast<unsigned char>(unit);
    *out++ = static_cast<unsigned char>(unit >> 8);
  };
  for (const wchar_t w : text) PutUTF16(ScalarOf(w), put);
}

std::vector<unsigned char> UTF8ToUTF16LEBytes(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t count = text.size();
  std::vector<unsigned char> bytes;
  if (IsASCII(in, count)) {
    // The high bytes stay the zeros the resize wrote.
    bytes.resize(2 * count);
    unsigned char* __restrict const out = bytes.data();
    const unsigned char* __restrict const from = in;
    for (size_t i = 0; i < count; ++i) out[2 * i] = from[i];
    return bytes;
  }
  // Never more units than bytes; the bytes are cut to what was written.
  bytes.resize(2 * count);
  unsigned char* out = bytes.data();
  auto put = [&out](char16_t unit) {
    *out++ = static_cast<unsigned char>(unit);
    *out++ = static_cast<unsigned char>(unit >> 8);
  };
  DecodeUTF8(in, count, [&put](char32_t c) { PutUTF16(c, put); });
  bytes.resize(static_cast<size_t>(out - bytes.data()));
  return bytes;
}

std::vector<unsigned char> WStringToUTF16LEBytes(const std::wstring& text) {
  std::vector<unsigned char> bytes;
  AppendUTF16LEBytes(text, bytes);
  return bytes;
}

std::wstring UTF16LEBytesToWString(const void* utf16, size_t count) {
  return WideFromUTF16(static_cast<const unsigned char*>(utf16), count);
}

std::string MultiBytesToUTF8(const std::vector<unsigned char>& bytes, const TextEncoding& from) {
  const std::u16string units = MultiBytesToUTF16LEBytes(bytes.data(), bytes.size(), from);
  return UTF16LEBytesToUTF8(units.data(), units.size() * 2);
}

std::string UTF16LEBytesToUTF8(const void* utf16, size_t count) {
  return StringOf(UTF16LEBytesToMultiBytes(utf16, count, GetUTF8Encoding()));
}

std::string WStringToUTF8(const std::wstring& text) {
  // Up to the first character beyond ASCII (most text has none), one byte per character and no
  // checks.
  const size_t count = text.size();
  size_t ascii = 0;
  while (ascii < count && static_cast<char32_t>(text[ascii]) < 0x80) ++ascii;
  std::string utf8(ascii, '\0');
  for (size_t i = 0; i < ascii; ++i) utf8[i] = static_cast<char>(text[i]);
  if (ascii == count) return utf8;
  utf8.reserve(count + (count - ascii) * 2);
  for (size_t i = ascii; i < count; ++i) AppendUTF8(ScalarOf(text[i]), utf8);
  return utf8;
}

std::wstring UTF8ToWString(const std::string& text) {
  return WideFromUTF8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

size_t UTF8SequenceLength(const unsigned char* bytes, size_t count) {
  if (count == 0) return 0;
  const UTF8Lead lead = UTF8LeadOf(bytes[0]);
  if (lead.length == 0 || count < lead.length) return 0;
  if (lead.length > 1 && (bytes[1] < lead.low || bytes[1] > lead.high)) return 0;
  for (size_t i = 2; i < lead.length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
  }
  return lead.length;
}

bool IsValidUTF8(const char* bytes, size_t count) {
  // Mail text is mostly ASCII, which is valid as it stands: ICU checks from the first byte that is
  // not, where a character begins.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t ascii = 0;
  for (uint64_t word; ascii + sizeof(word) <= count; ascii += sizeof(word)) {
    std::memcpy(&word, bytes + ascii, sizeof(word));
    if ((word & kHighBits) != 0) break;
  }
  while (ascii < count && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  bytes += ascii;
  count -= ascii;
  // ICU takes 32-bit lengths, so long input is checked in chunks that end on a character boundary
  // (a chunk never ends just before a continuation byte, which is at most three bytes back).
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t offset = 0; offset < count;) {
    size_t chunk = std::min(count - offset, kChunk);
    for (int back = 0; back < 3 && offset + chunk < count && (bytes[offset + chunk] & 0xC0) == 0x80; ++back) --chunk;
    // Pre-flighting into no buffer checks every sequence without converting: ICU answers a buffer
    // overflow for well-formed input and an invalid character otherwise.
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, bytes + offset, static_cast<int32_t>(chunk), &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return false;
    offset += chunk;
  }
  return true;
}

size_t ConvertEncoding(const void* input, size_t length, const TextEncoding& from, void* output, size_t capacity,
                       const TextEncoding& to) {
  if (capacity == 0) return 0;
  const std::u16string units = MultiBytesToUTF16LEBytes(input, length, from);
  const std::vector<unsigned char> bytes = UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, to);
  const size_t n = std::min(bytes.size(), capacity);
  if (n != 0) std::memcpy(output, bytes.data(), n);
  return n;
}

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  // from_chars takes no "+" and, for an unsigned number, no "-"; it reports a number past 64 bits.
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

// Percent-encoding as libcurl escapes and unescapes (curl_easy_escape, curl_easy_unescape): every
// byte but a letter, a digit and "-._~" becomes "%" and two upper-case hex digits; "%" and two hex
// digits of either case become their byte, any other "%" stays; a decoded NUL ends the text. Done
// here, not by libcurl, so that a run that never uses the network does not load libcurl for it: a
// folder's UID is escaped as its tree is built.
std::string URLEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

std::string URLUnescape(const std::string& text) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    }
    if (c == '\0') break;
    plain += c;
  }
  return plain;
}

std::wstring DecodeModifiedUTF7(const std::string& name) {
  std::string utf8;
  std::u16string run;
  uint32_t bits = 0;
  int bitCount = 0;
  bool inRun = false;
  for (const char* p = name.c_str(); *p != '\0'; ++p) {
    const char c = *p;
    if (!inRun) {
      if (c != '&') {
        utf8 += c;
      } else if (p[1] == '-') {
        utf8 += '&';
        ++p;
      } else {
        inRun = true;
        run.clear();
        bits = 0;
        bitCount = 0;
      }
      continue;
    }
    if (c == '-') {
      // Bits left over (fewer than 16) are padding. Unpaired surrogates become U+FFFD here.
      utf8 += UTF16LEBytesToUTF8(run.data(), run.size() * 2);
      inRun = false;
      continue;
    }
    uint32_t value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == ',') {
      value = 63;
    } else {
      return {};
    }
    bits = (bits << 6) | value;
    bitCount += 6;
    if (bitCount >= 16) {
      bitCount -= 16;
      run += static_cast<char16_t>((bits >> bitCount) & 0xFFFF);
    }
  }
  if (inRun) return {};
  return UTF8ToWString(utf8);
}

}  // namespace ZentrelStringUtilities
