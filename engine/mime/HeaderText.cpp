#include "engine/mime/HeaderText.h"

#include <gmime/gmime.h>

namespace ZentrelMIMEEngineCommon {

std::optional<std::string> DecodeHeaderText(const char* value) {
  if (value == nullptr) return std::nullopt;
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
