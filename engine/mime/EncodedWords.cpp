#include "engine/mime/EncodedWords.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "Common/CommonLib/CharsetDetection.h"
#include "Common/CommonLib/ICUConverter.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/MimePartContent.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// RFC 2047 limits an encoded word to 75 characters; real mail breaks that often, so only the
// charset name is bounded (no registered name comes near it).
constexpr size_t kMaxCharsetLength = 64;

bool IsLinearWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 of one word: padding ends the data (only "=" may follow it), a missing padding is
// tolerated, bits of an incomplete last quantum are dropped. Empty when a character is foreign.
std::optional<std::string> DecodeBase64Payload(std::string_view payload) {
  std::string bytes;
  bytes.reserve(payload.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < payload.size() && payload[i] != '='; ++i) {
    const int value = Base64Value(payload[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  for (; i < payload.size(); ++i) {
    if (payload[i] != '=') return std::nullopt;
  }
  return bytes;
}

// The "Q" encoding: "_" is a space, "=" and two hexadecimal digits a byte; an "=" without them
// stays as it is.
std::string DecodeQPayload(std::string_view payload) {
  std::string bytes;
  bytes.reserve(payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      bytes += ' ';
    } else if (c == '=' && i + 2 < payload.size() && HexValue(payload[i + 1]) >= 0 && HexValue(payload[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(payload[i + 1]) * 16 + HexValue(payload[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

struct EncodedWord {
  size_t end;           // just past the closing "?="
  std::string charset;  // without a language suffix
  std::string bytes;    // the decoded payload
};

// The encoded word that begins at `at` (with "=?"), or empty when none does.
std::optional<EncodedWord> ReadEncodedWord(std::string_view text, size_t at) {
  if (text.compare(at, 2, "=?") != 0) return std::nullopt;
  size_t i = at + 2;
  const size_t charsetStart = i;
  while (i < text.size() && text[i] != '?') {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c >= 0x7F || i - charsetStart >= kMaxCharsetLength) return std::nullopt;
    ++i;
  }
  if (i == charsetStart || i + 2 >= text.size() || text[i + 2] != '?') return std::nullopt;
  std::string charset(text.substr(charsetStart, i - charsetStart));
  if (const size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  if (charset.empty()) return std::nullopt;
  const char encoding = text[i + 1];
  const size_t payloadStart = i + 3;
  size_t payloadEnd = payloadStart;
  while (payloadEnd < text.size() && text[payloadEnd] != '?') {
    const auto c = static_cast<unsigned char>(text[payloadEnd]);
    if (c <= ' ' || c >= 0x7F) return std::nullopt;
    ++payloadEnd;
  }
  if (payloadEnd + 1 >= text.size() || text[payloadEnd + 1] != '=') return std::nullopt;
  const std::string_view payload = text.substr(payloadStart, payloadEnd - payloadStart);
  EncodedWord word{payloadEnd + 2, std::move(charset), {}};
  if (encoding == 'B' || encoding == 'b') {
    std::optional<std::string> bytes = DecodeBase64Payload(payload);
    if (!bytes) return std::nullopt;
    word.bytes = std::move(*bytes);
  } else if (encoding == 'Q' || encoding == 'q') {
    word.bytes = DecodeQPayload(payload);
  } else {
    return std::nullopt;
  }
  return word;
}

// The bytes of one run of words in one charset, as UTF-8; bytes that are not in that charset are
// read without losing one (TextToUTF8).
std::string CharsetBytesToUTF8(const std::string& charset, std::string bytes) {
  return ZentrelStringUtilities::TextToUTF8(std::move(bytes), charset);
}

// Whether text in the charset carries a shift state across its bytes (ISO-2022-JP, HZ, UTF-7 ...):
// each encoded word of such a charset opens and closes its own state, so the bytes of two words
// joined hold escape sequences back to back, which ICU rightly refuses as a character of its own.
bool IsStatefulCharset(const std::string& charset) {
  const ICUConverter converter = OpenICUConverter(charset);
  if (!converter) return false;
  switch (ucnv_getType(converter.get())) {
    case UCNV_ISO_2022:
    case UCNV_HZ:
    case UCNV_UTF7:
    case UCNV_IMAP_MAILBOX:
    case UCNV_EBCDIC_STATEFUL:
    case UCNV_SCSU:
    case UCNV_BOCU1:
      return true;
    default:
      return false;
  }
}

// Where the white space from `at` on ends.
size_t SkipWhiteSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsLinearWhiteSpace(text[at])) ++at;
  return at;
}

// Reads the run of adjacent encoded words that begins at `at`: the decoded text, and where the
// run ends (after its last word). Empty when no word begins at `at`.
std::optional<std::pair<std::string, size_t>> ReadEncodedRun(std::string_view text, size_t at) {
  std::optional<EncodedWord> word = ReadEncodedWord(text, at);
  if (!word) return std::nullopt;
  std::string decoded;
  std::string charset = std::move(word->charset);
  std::optional<bool> stateful;
  std::string pending = std::move(word->bytes);
  size_t end = word->end;
  for (;;) {
    const size_t next = SkipWhiteSpace(text, end);
    std::optional<EncodedWord> following = next < text.size() ? ReadEncodedWord(text, next) : std::nullopt;
    if (!following) break;
    const bool sameCharset = ZentrelStringUtilities::EqualsIgnoringASCIICase(following->charset, charset);
    if (sameCharset && !stateful) stateful = IsStatefulCharset(charset);
    if (sameCharset && !*stateful) {
      pending += following->bytes;
    } else {
      decoded += CharsetBytesToUTF8(charset, std::move(pending));
      if (!sameCharset) {
        charset = std::move(following->charset);
        stateful.reset();
      }
      pending = std::move(following->bytes);
    }
    end = following->end;
  }
  decoded += CharsetBytesToUTF8(charset, std::move(pending));
  return std::make_pair(std::move(decoded), end);
}

// Appends the text, escaped for a quoted string (or, with `comment`, for a comment) with a
// backslash before each special. A line break never comes through, so that the text cannot end a
// header line where it is written again: a run of CR and LF is dropped before white space and
// becomes one space elsewhere.
void AppendEscaped(const std::string& text, bool comment, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      if (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\t') out += ' ';
      continue;
    }
    if (c == '\\' || (!comment && c == '"') || (comment && (c == '(' || c == ')'))) out += '\\';
    out += c;
  }
}

}  // namespace

bool MayHoldEncodedWords(std::string_view text) { return text.find("=?") != std::string_view::npos; }

std::string DecodeEncodedWords(std::string_view text) {
  if (!MayHoldEncodedWords(text)) return UndeclaredTextToUTF8(std::string(text));
  std::string decoded;
  decoded.reserve(text.size());
  // Text outside the words is gathered and converted as one piece.
  std::string plain;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find("=?", i);
    if (start == std::string_view::npos) {
      plain.append(text.substr(i));
      break;
    }
    plain.append(text.substr(i, start - i));
    if (std::optional<std::pair<std::string, size_t>> run = ReadEncodedRun(text, start)) {
      decoded += UndeclaredTextToUTF8(std::move(plain));
      plain.clear();
      decoded += run->first;
      i = run->second;
    } else {
      plain += '=';
      i = start + 1;
    }
  }
  decoded += UndeclaredTextToUTF8(std::move(plain));
  return decoded;
}

std::string UnfoldHeaderText(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\r' && c != '\n') text += c;
  }
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string PrepareAddressText(std::string_view raw) {
  const std::string text = UndeclaredTextToUTF8(UnfoldHeaderText(raw));
  std::string out;
  out.reserve(text.size() + 16);
  bool quoted = false;
  int commentDepth = 0;
  bool angle = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((quoted || commentDepth > 0) && c == '\\' && i + 1 < text.size()) {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    if (!angle && c == '=' && text.compare(i, 2, "=?") == 0) {
      if (std::optional<std::pair<std::string, size_t>> run = ReadEncodedRun(text, i)) {
        if (commentDepth > 0) {
          AppendEscaped(run->first, true, out);
        } else if (quoted) {
          AppendEscaped(run->first, false, out);
        } else {
          out += '"';
          AppendEscaped(run->first, false, out);
          out += '"';
        }
        i = run->second;
        continue;
      }
    }
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (commentDepth > 0) {
      if (c == '(') ++commentDepth;
      if (c == ')') --commentDepth;
    } else if (angle) {
      if (c == '>') angle = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      commentDepth = 1;
    } else if (c == '<') {
      const size_t close = SkipWhiteSpace(text, i + 1);
      if (close < text.size() && text[close] == '>') {
        out += '<';
        out += kNullPathParseAddress;
        out += '>';
        i = close + 1;
        continue;
      }
      angle = true;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace ZentrelMIMEEngineCommon
