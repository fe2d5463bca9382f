#include "engine/mime/HeaderText.h"

#include <gmime/gmime.h>

namespace ZentrelMIMEEngineCommon {

namespace {

// ASCII text without "=?" holds no encoded word, and GMime's decoding gives it back unchanged, so
// the common header value is copied without a pass through the decoder.
bool IsPlainASCII(const char* value) {
  for (const char* p = value; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80 || (p[0] == '=' && p[1] == '?')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DecodeHeaderText(const char* value) {
  if (value == nullptr) return std::nullopt;
  if (IsPlainASCII(value)) return std::string(value);
  char* decoded = g_mime_utils_header_decode_text(g_mime_parser_options_get_default(), value);
  if (decoded == nullptr) return std::nullopt;
  std::string text(decoded);
  g_free(decoded);
  return text;
}

std::string TextBeforeSemicolon(const std::string& value) { return value.substr(0, value.find(';')); }

std::string TextAfterLastSemicolon(const std::string& value) {
  const size_t last = value.rfind(';');
  return last == std::string::npos ? value : value.substr(last + 1);
}

}  // namespace ZentrelMIMEEngineCommon
