#include "Common/CommonLib/TextCodecs.h"

#include <array>

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr int kNotBase64 = -1;
constexpr int kSkip = -2;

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

size_t Base64Decode(const std::vector<unsigned char>& text, std::vector<unsigned char>& bytes) {
  unsigned group = 0;
  int collected = 0;
  for (unsigned char c : text) {
    const int value = kBase64Values[c];
    if (value == kSkip) continue;
    if (value == kNotBase64) break;
    group = (group << 6) | static_cast<unsigned>(value);
    if (++collected == 4) {
      bytes.push_back(static_cast<unsigned char>(group >> 16));
      bytes.push_back(static_cast<unsigned char>(group >> 8));
      bytes.push_back(static_cast<unsigned char>(group));
      group = 0;
      collected = 0;
    }
  }
  if (collected >= 2) {
    group <<= 6 * (4 - collected);
    bytes.push_back(static_cast<unsigned char>(group >> 16));
    if (collected == 3) bytes.push_back(static_cast<unsigned char>(group >> 8));
  }
  return bytes.size();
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
    if (c == '\r') continue;
    bool encoded = true;
    if (c == '\n') {
      out << "=0D=0A";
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
    if (encoded && !last && column >= kEncodedLimit) {
      out << "=\r\n";
      column = 0;
    }
  }
}
