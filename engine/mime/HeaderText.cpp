#include "engine/mime/HeaderText.h"

#include <gmime/gmime.h>

#include <cstring>
#include <string_view>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/MimePartContent.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// The key under which KeepHeaderBlockText keeps a message's header block with the message.
constexpr char kKeptHeaderBlockKey[] = "mailconv-header-block";

bool HasEightBitBytes(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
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
  const size_t start = out.size();
  out += name;
  out += ':';
  out += value;
  if (HasEightBitBytes(std::string_view(out).substr(start))) {
    std::string line = UndeclaredTextToUTF8(out.substr(start));
    out.replace(start, std::string::npos, line);
  }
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
  if (const auto* kept = static_cast<const std::string*>(g_object_get_data(G_OBJECT(message), kKeptHeaderBlockKey))) {
    return *kept;
  }
  GMimeFormatOptions* options = g_mime_format_options_get_default();
  // GMime writes through a newline filter into a memory stream, one formatted string per header;
  // a block whose headers are all as read is the same text put together directly.
  if (std::optional<std::string> block = HeaderBlockAsRead(message, options)) return std::move(*block);
  const GCharHandle headers(g_mime_object_get_headers(GMIME_OBJECT(message), options));
  if (!headers) return std::string();
  return UndeclaredTextToUTF8(headers.get());
}

void KeepHeaderBlockText(GMimeMessage* message) { KeepHeaderBlockText(message, HeaderBlockText(message)); }

void KeepHeaderBlockText(GMimeMessage* message, std::string block) {
  g_object_set_data_full(G_OBJECT(message), kKeptHeaderBlockKey, new std::string(std::move(block)),
                         [](gpointer text) { delete static_cast<std::string*>(text); });
}

std::optional<std::string> DecodeHeaderText(const char* rawValue) {
  if (rawValue == nullptr) return std::nullopt;
  return DecodeEncodedWords(UnfoldHeaderText(rawValue));
}

std::optional<std::string> HeaderValueText(GMimeHeader* header) {
  return header == nullptr ? std::nullopt : DecodeHeaderText(g_mime_header_get_raw_value(header));
}

std::optional<std::string> FirstHeaderText(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = object == nullptr ? nullptr : g_mime_object_get_header_list(object);
  const int count = list == nullptr ? 0 : g_mime_header_list_get_count(list);
  for (int index = 0; index < count; ++index) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, index);
    const char* headerName = header == nullptr ? nullptr : g_mime_header_get_name(header);
    if (headerName != nullptr && ZentrelStringUtilities::EqualsIgnoringASCIICase(headerName, name))
      return HeaderValueText(header);
  }
  return std::nullopt;
}

std::string MessageSubject(GMimeMessage* message) {
  return FirstHeaderText(GMIME_OBJECT(message), "Subject").value_or(std::string());
}

std::string MessageId(GMimeMessage* message) {
  const std::optional<std::string> value = FirstHeaderText(GMIME_OBJECT(message), "Message-ID");
  if (!value) return {};
  const GCharHandle id(g_mime_utils_decode_message_id(value->c_str()));
  return id ? std::string(id.get()) : std::string();
}

namespace {

// How a header value gives a parameter: as a plain value (unquoted), or in the RFC 2231 form
// ("name*=" or "name*0..."), which GMime decodes right.
struct RawParameter {
  std::optional<std::string> plain;
  bool extended = false;
};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameter `name` of an unfolded header value: its pieces after the first ";", split at the
// ";" outside quoted strings.
RawParameter FindRawParameter(std::string_view value, std::string_view name) {
  RawParameter found;
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    size_t end = at + 1;
    bool quoted = false;
    for (; end < value.size(); ++end) {
      if (quoted && value[end] == '\\') {
        ++end;
      } else if (value[end] == '"') {
        quoted = !quoted;
      } else if (!quoted && value[end] == ';') {
        break;
      }
    }
    const std::string_view piece = value.substr(at + 1, std::min(end, value.size()) - at - 1);
    at = end;
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trimmed(piece.substr(0, equals));
    if (key.size() > name.size() && key[name.size()] == '*' &&
        ZentrelStringUtilities::EqualsIgnoringASCIICase(key.substr(0, name.size()), name)) {
      found.extended = true;
    } else if (ZentrelStringUtilities::EqualsIgnoringASCIICase(key, name) && !found.plain) {
      std::string_view text = Trimmed(piece.substr(equals + 1));
      std::string unquoted;
      if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        for (size_t i = 0; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          unquoted += text[i];
        }
      } else {
        unquoted = text;
      }
      found.plain = std::move(unquoted);
    }
  }
  return found;
}

}  // namespace

namespace {

bool IsASCIILetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Words of letters and digits parted by single spaces: text GMime writes without quotes.
bool IsPlainPhrase(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ' ? name[i - 1] == ' ' : !IsASCIILetterOrDigit(name[i])) return false;
  }
  return true;
}

// A local part of letters, digits and ". _ + -", and a domain of labels of lower-case letters,
// digits and inner hyphens (none an IDNA label, "xn--"), which IDNA gives back unchanged.
bool IsPlainAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || address.size() > 254) return false;
  for (const char c : address.substr(0, at)) {
    if (!IsASCIILetterOrDigit(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  std::string_view domain = address.substr(at + 1);
  if (domain.empty()) return false;
  for (;;) {
    const size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        label.find("--") != std::string_view::npos) {
      return false;
    }
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::string> PlainMailboxText(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) != 1) return std::nullopt;
  InternetAddress* address = internet_address_list_get_address(list, 0);
  if (address == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(address)) return std::nullopt;
  const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  if (mailbox == nullptr || !IsPlainAddress(mailbox)) return std::nullopt;
  const char* name = internet_address_get_name(address);
  if (name == nullptr || *name == '\0') return std::string(mailbox);
  if (!IsPlainPhrase(name)) return std::nullopt;
  return std::string(name) + " <" + mailbox + ">";
}

std::optional<std::string> ParameterText(GMimeObject* object, const char* headerName, const char* parameterName) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = list == nullptr ? nullptr : g_mime_header_list_get_header(list, headerName);
  const char* raw = header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
  if (raw == nullptr) return std::nullopt;
  const RawParameter parameter = FindRawParameter(UnfoldHeaderText(raw), parameterName);
  if (parameter.extended) {
    const char* value = ZentrelStringUtilities::EqualsIgnoringASCIICase(headerName, "Content-Disposition")
                            ? g_mime_object_get_content_disposition_parameter(object, parameterName)
                            : g_mime_object_get_content_type_parameter(object, parameterName);
    if (value != nullptr) return std::string(value);
  }
  if (parameter.plain) return DecodeEncodedWords(*parameter.plain);
  return std::nullopt;
}

std::string PartFileName(GMimePart* part) { return PartFileName(GMIME_OBJECT(part)); }

std::string PartFileName(GMimeObject* part) {
  if (std::optional<std::string> name = ParameterText(part, "Content-Disposition", "filename")) return *name;
  if (std::optional<std::string> name = ParameterText(part, "Content-Type", "name")) return *name;
  const char* gmimeName = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part)) : nullptr;
  return gmimeName == nullptr ? std::string() : std::string(gmimeName);
}

std::string TextBeforeSemicolon(const std::string& value) { return value.substr(0, value.find(';')); }

std::string TextAfterLastSemicolon(const std::string& value) {
  const size_t last = value.rfind(';');
  return last == std::string::npos ? value : value.substr(last + 1);
}

}  // namespace ZentrelMIMEEngineCommon
