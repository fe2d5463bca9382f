/*
 * Turns bytes into base64 and quoted-printable text, and reads base64 and uuencoded text back into
 * bytes. The two decoders take input in pieces: Step keeps an unfinished group or line in the
 * object for the next call, and Finish flushes it and resets the state for new data. Callers
 * supply the output buffer, sized by MaxDecodedSize, since neither decoder checks for room.
 */
#include "Common/CommonLib/TextCodecs.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr int kNotBase64 = -1;
constexpr int kSkip = -2;

// The order matters: every entry starts as kNotBase64, then the alphabet and white space overwrite
// theirs. Both markers are negative, so value >= 0 alone tells a data character. "=" stays
// kNotBase64, which is why Step tests for it by character.
constexpr std::array<int, 256> MakeBase64Table() {
  std::array<int, 256> table{};
  for (int& value : table) value = kNotBase64;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  for (unsigned char space : {' ', '\t', '\n', '\v', '\f', '\r'}) table[space] = kSkip;
  return table;
}

constexpr std::array<int, 256> kBase64Values = MakeBase64Table();

}  // namespace

std::string Base64Encode(const unsigned char* data, size_t length) {
  std::string out;
  if (data == nullptr || length == 0) return out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += kBase64Alphabet[group & 63];
  }
  // One or two bytes are left. The single byte 0x66 makes the group 0x660000, whose top two
  // sextets 25 and 32 give "Zg", followed by "==".
  if (i < length) {
    const bool two = i + 1 < length;
    const unsigned group = (data[i] << 16) | (two ? data[i + 1] << 8 : 0);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += two ? kBase64Alphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

size_t Base64Decoder::Step(const unsigned char* text, size_t length, unsigned char* out) {
  unsigned char* written = out;
  for (size_t i = 0; i < length && !ended_; ++i) {
    const unsigned char c = text[i];
    const int value = kBase64Values[c];
    if (value >= 0) {
      bits_ = (bits_ << 6) | static_cast<uint32_t>(value);
      if (++count_ == 4) {
        *written++ = static_cast<unsigned char>(bits_ >> 16);
        *written++ = static_cast<unsigned char>(bits_ >> 8);
        *written++ = static_cast<unsigned char>(bits_);
        bits_ = 0;
        count_ = 0;
      }
    } else if (c == '=' || (value == kNotBase64 && stray_ == Stray::kEnd)) {
      // "=" ends the data under either policy, another stray byte only under kEnd. White space has
      // the value kSkip and so never gets here.
      ended_ = true;
    }
  }
  return static_cast<size_t>(written - out);
}

size_t Base64Decoder::Finish(unsigned char* out) {
  size_t written = 0;
  if (count_ >= 2) {
    // Moves the held sextets to where a full group would have them: "Zg" holds 0x660, shifted by
    // 12 to 0x660000, so the top byte is 0x66.
    const uint32_t group = bits_ << (6 * (4 - count_));
    out[written++] = static_cast<unsigned char>(group >> 16);
    if (count_ == 3) out[written++] = static_cast<unsigned char>(group >> 8);
  }
  bits_ = 0;
  count_ = 0;
  ended_ = false;
  return written;
}

size_t Base64Decode(const std::vector<unsigned char>& text, std::vector<unsigned char>& bytes) {
  Base64Decoder decoder(Base64Decoder::Stray::kEnd);
  const size_t before = bytes.size();
  // Grows to the worst case first and trims below. The output pointer is taken after this resize,
  // which may move the storage.
  bytes.resize(before + Base64Decoder::MaxDecodedSize(text.size()));
  size_t length = decoder.Step(text.data(), text.size(), bytes.data() + before);
  length += decoder.Finish(bytes.data() + before + length);
  bytes.resize(before + length);
  return bytes.size();
}

namespace {

constexpr char kUUBegin[] = "begin ";
constexpr size_t kUUBeginLength = sizeof kUUBegin - 1;

// The value of a uuencoded character: blank and "`" both give 0.
unsigned UUValue(unsigned char c) { return static_cast<unsigned>(c - 0x20) & 0x3F; }

}  // namespace

size_t UUDecoder::Step(const unsigned char* text, size_t length, unsigned char* out) {
  unsigned char* written = out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (c == '\n') {
      written += EndLine(written);
    } else if (c != '\r' && held_ < sizeof line_) {
      // Characters past the 88 that fit are dropped, which loses no data: the largest count, 63,
      // needs 1 + 84.
      line_[held_++] = c;
    }
  }
  return static_cast<size_t>(written - out);
}

size_t UUDecoder::Finish(unsigned char* out) {
  // EndLine must run before the phase is reset, or a last data line would be checked as a "begin"
  // line.
  const size_t written = held_ != 0 ? EndLine(out) : 0;
  phase_ = Phase::kBeforeBegin;
  return written;
}

size_t UUDecoder::EndLine(unsigned char* out) {
  const size_t held = held_;
  held_ = 0;
  switch (phase_) {
    case Phase::kBeforeBegin:
      if (held >= kUUBeginLength && std::memcmp(line_, kUUBegin, kUUBeginLength) == 0) phase_ = Phase::kData;
      return 0;
    case Phase::kEnded:
      return 0;
    case Phase::kData:
      break;
  }
  size_t trimmed = held;
  while (trimmed > 0 && (line_[trimmed - 1] == ' ' || line_[trimmed - 1] == '\t')) --trimmed;
  // line_ is not cleared between lines, so an empty line must not read line_[0], which may be left
  // from an earlier one.
  const size_t count = held == 0 ? 0 : UUValue(line_[0]);
  // "end" has to be told apart by its text: as a count, "e" would mean 5 bytes of data.
  if (count == 0 || (trimmed == 3 && std::memcmp(line_, "end", 3) == 0)) {
    phase_ = Phase::kEnded;
    return 0;
  }
  size_t given = count;
  if (held < 1 + (count + 2) / 3 * 4) {
    // A short line: transit strips the blanks (zero bits) a line ends with. Only a line that kept
    // some of its characters can have lost its end so, and no encoder writes more than
    // kLongestWrittenLine bytes to a line: a count alone gives nothing, and a short line at most
    // that many bytes or what its characters hold.
    if (held < 2) return 0;
    // With a count of 63, a line of 2 characters gives 45 bytes, while one of 71 gives 70 * 6 / 8
    // = 52.
    given = std::min(count, std::max(kLongestWrittenLine, (held - 1) * 6 / 8));
  }
  // Characters missing at the end of the line were blanks (value 0).
  const auto value = [this, held](size_t at) { return at < held ? UUValue(line_[at]) : 0u; };
  size_t written = 0;
  for (size_t at = 1; written < given; at += 4) {
    const uint32_t group = (value(at) << 18) | (value(at + 1) << 12) | (value(at + 2) << 6) | value(at + 3);
    for (int shift = 16; shift >= 0 && written < given; shift -= 8) {
      out[written++] = static_cast<unsigned char>(group >> shift);
    }
  }
  return written;
}

void QuotedPrintableEncodeText(const std::string& text, std::ostream& out) {
  // Thresholds for the soft line break: before a literal byte, and after an encoded one.
  constexpr int kLiteralLimit = 75;
  constexpr int kEncodedLimit = 72;
  int column = 0;
  const size_t count = text.size();
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool last = i + 1 == count;
    // Dropping CR makes CR LF and a bare LF both come out as one "=0D=0A".
    if (c == '\r') continue;
    bool encoded = true;
    if (c == '\n') {
      out << "=0D=0A";
      // An encoded line end does not break the output line, so the column runs on by its six
      // characters.
      column += 6;
    } else if (((c == ' ' || c == '\t') && !last) || (c >= 33 && c <= 126 && c != '=')) {
      if (column >= kLiteralLimit) {
        out << "=\r\n";
        column = 0;
      }
      out.put(static_cast<char>(c));
      ++column;
      encoded = false;
    } else {
      out.put('=').put(kHexDigits[c >> 4]).put(kHexDigits[c & 15]);
      column += 3;
    }
    // The check for last keeps the output from ending in a soft break with nothing after it.
    if (encoded && !last && column >= kEncodedLimit) {
      out << "=\r\n";
      column = 0;
    }
  }
}
