#include "engine/mime/HeaderText.h"

#include <gmime/gmime.h>

#include <cstring>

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

// Appends the header as GMime writes it, its name, ":" and its raw value (which holds the line
// end), when the header is as it was read: it has an offset in the source and a raw value, is not
// hidden, and holds no CR (GMime's newline filter would rewrite CR LF). False, appending nothing,
// otherwise.
bool AppendHeaderAsRead(GMimeHeader* header, GMimeFormatOptions* options, std::string& out) {
  const char* rawName = g_mime_header_get_raw_name(header);
  const char* name = rawName != nullptr ? rawName : g_mime_header_get_name(header);
  const char* value = g_mime_header_get_raw_value(header);
  if (name == nullptr || value == nullptr || g_mime_header_get_offset(header) < 0) return false;
  if (g_mime_format_options_is_hidden_header(options, g_mime_header_get_name(header))) return false;
  if (std::strchr(name, '\r') != nullptr || std::strchr(value, '\r') != nullptr) return false;
  out += name;
  out += ':';
  out += value;
  return true;
}

// The block built from the headers as read, merged by their offsets as GMime merges them; empty
// when a header is not as read (AppendHeaderAsRead).
std::optional<std::string> HeaderBlockAsRead(GMimeMessage* message, GMimeFormatOptions* options) {
  GMimeHeaderList* own = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeObject* top = g_mime_message_get_mime_part(message);
  GMimeHeaderList* part = top == nullptr ? nullptr : g_mime_object_get_header_list(top);
  const int ownCount = own == nullptr ? 0 : g_mime_header_list_get_count(own);
  const int partCount = part == nullptr ? 0 : g_mime_header_list_get_count(part);
  std::string block;
  int i = 0;
  int j = 0;
  while (i < ownCount || j < partCount) {
    GMimeHeader* next;
    if (j == partCount) {
      next = g_mime_header_list_get_header_at(own, i++);
    } else if (i == ownCount) {
      next = g_mime_header_list_get_header_at(part, j++);
    } else {
      GMimeHeader* mine = g_mime_header_list_get_header_at(own, i);
      GMimeHeader* its = g_mime_header_list_get_header_at(part, j);
      if (g_mime_header_get_offset(mine) < g_mime_header_get_offset(its)) {
        next = mine;
        ++i;
      } else {
        next = its;
        ++j;
      }
    }
    if (next == nullptr || !AppendHeaderAsRead(next, options, block)) return std::nullopt;
  }
  return block;
}

}  // namespace

std::string HeaderBlockText(GMimeMessage* message) {
  GMimeFormatOptions* options = g_mime_format_options_get_default();
  // GMime writes through a newline filter into a memory stream, one formatted string per header;
  // a block whose headers are all as read is the same text put together directly.
  if (std::optional<std::string> block = HeaderBlockAsRead(message, options)) return std::move(*block);
  char* headers = g_mime_object_get_headers(GMIME_OBJECT(message), options);
  if (headers == nullptr) return std::string();
  std::string text(headers);
  g_free(headers);
  return text;
}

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
