// Test support: a strict reader of vCard 3.0 text, written from RFC 2425 and RFC 2426 and
// independent of the converter's code. It checks the grammar of every content line (group, name,
// parameters with their values, value characters, well-formed UTF-8), CR LF line ends, folds, the
// 75-octet line width, the BEGIN, VERSION and END lines and the one N and one FN a card must have,
// and gives back each property with its value decoded: text escapes undone, ENCODING=b base64 and
// QUOTED-PRINTABLE values decoded.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace converters_testing {

struct VCardProperty {
  std::string group;
  std::string name;                                    // upper case
  std::multimap<std::string, std::string> parameters;  // names upper case
  std::string raw;                                     // the value as written, unfolded
};

class VCardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace vcard_detail {

inline bool IsNameChar(unsigned char c) { return std::isalnum(c) || c == '-'; }
inline bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

inline void CheckUTF8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) throw VCardError("ill-formed UTF-8");
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) throw VCardError("ill-formed UTF-8");
    }
    i += n;
  }
}

inline std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace vcard_detail

// The properties of the one card in `text`, BEGIN, VERSION and END included. Throws VCardError.
inline std::vector<VCardProperty> ReadVCard(const std::string& text) {
  using namespace vcard_detail;
  // Physical lines: every one ends with CR LF and holds at most 75 octets.
  std::vector<std::string> logical;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find("\r\n", from);
    if (end == std::string::npos) throw VCardError("line without CR LF");
    const std::string line = text.substr(from, end - from);
    if (line.size() > 75) throw VCardError("line longer than 75 octets: " + line);
    if (line.find_first_of("\r\n") != std::string::npos) throw VCardError("bare CR or LF");
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (logical.empty()) throw VCardError("fold before the first line");
      logical.back() += line.substr(1);
    } else {
      logical.push_back(line);
    }
    from = end + 2;
  }
  std::vector<VCardProperty> properties;
  for (const std::string& line : logical) {
    CheckUTF8(line);
    VCardProperty p;
    size_t i = 0;
    auto name = [&]() {
      const size_t start = i;
      while (i < line.size() && IsNameChar(static_cast<unsigned char>(line[i]))) ++i;
      if (i == start) throw VCardError("missing name in: " + line);
      return line.substr(start, i - start);
    };
    std::string first = name();
    if (i < line.size() && line[i] == '.') {
      p.group = first;
      ++i;
      first = name();
    }
    p.name = Upper(first);
    while (i < line.size() && line[i] == ';') {
      ++i;
      const std::string parameter = Upper(name());
      if (i >= line.size() || line[i] != '=') throw VCardError("parameter without value in: " + line);
      ++i;
      for (;;) {
        std::string value;
        if (i < line.size() && line[i] == '"') {
          const size_t close = line.find('"', i + 1);
          if (close == std::string::npos) throw VCardError("unclosed quote in: " + line);
          value = line.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          while (i < line.size()) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == '"' || c == ';' || c == ':' || c == ',' || IsControl(c)) break;
            value += line[i++];
          }
        }
        p.parameters.emplace(parameter, value);
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
    }
    if (i >= line.size() || line[i] != ':') throw VCardError("missing colon in: " + line);
    p.raw = line.substr(i + 1);
    for (const char c : p.raw) {
      if (IsControl(static_cast<unsigned char>(c))) throw VCardError("control character in value: " + line);
    }
    properties.push_back(std::move(p));
  }
  if (properties.size() < 3 || properties.front().name != "BEGIN" || Upper(properties.front().raw) != "VCARD" ||
      properties[1].name != "VERSION" || properties[1].raw != "3.0" || properties.back().name != "END" ||
      Upper(properties.back().raw) != "VCARD") {
    throw VCardError("not one vCard 3.0 card");
  }
  // RFC 2426 section 5: a vCard 3.0 card has exactly one N and one FN.
  for (const char* required : {"N", "FN"}) {
    const auto count = std::count_if(properties.begin(), properties.end(),
                                     [required](const VCardProperty& p) { return p.name == required; });
    if (count != 1) throw VCardError(std::string("not exactly one ") + required);
  }
  return properties;
}

// A text value with its escapes undone.
inline std::string UnescapeText(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      text += raw[i];
      continue;
    }
    if (++i >= raw.size()) throw VCardError("escape at the end of a value");
    const char c = raw[i];
    if (c == 'n' || c == 'N') {
      text += '\n';
    } else if (c == '\\' || c == ',' || c == ';') {
      text += c;
    } else {
      throw VCardError(std::string("unknown escape \\") + c);
    }
  }
  return text;
}

// The parts of a value separated by unescaped `separator`, each unescaped.
inline std::vector<std::string> SplitValue(const std::string& raw, char separator) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      parts.back() += raw.substr(i, 2);
      ++i;
    } else if (raw[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back() += raw[i];
    }
  }
  for (std::string& part : parts) part = UnescapeText(part);
  return parts;
}

inline std::string DecodeQuotedPrintable(const std::string& raw) {
  std::string bytes;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '=') {
      bytes += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      throw VCardError("bad quoted-printable escape");
    }
    bytes += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

inline std::string DecodeBase64(const std::string& raw) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (const char c : raw) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const size_t value = alphabet.find(c);
    if (value == std::string::npos || padding != 0) throw VCardError("bad base64");
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if ((count += 6) >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if ((raw.size() % 4) != 0) throw VCardError("base64 length not a multiple of 4");
  return bytes;
}

// The value as its ENCODING parameter says.
inline std::string DecodedValue(const VCardProperty& p) {
  const auto encoding = p.parameters.find("ENCODING");
  if (encoding == p.parameters.end()) return p.raw;
  const std::string kind = vcard_detail::Upper(encoding->second);
  if (kind == "B") return DecodeBase64(p.raw);
  if (kind == "QUOTED-PRINTABLE") return DecodeQuotedPrintable(p.raw);
  throw VCardError("unknown encoding " + kind);
}

// The properties of a name (and group, when given).
inline std::vector<VCardProperty> Find(const std::vector<VCardProperty>& card, const std::string& name) {
  std::vector<VCardProperty> found;
  for (const VCardProperty& p : card) {
    if (p.name == name) found.push_back(p);
  }
  return found;
}

}  // namespace converters_testing
