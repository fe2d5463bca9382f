#include "engine/mime/MessageDates.h"

#include <boost/algorithm/string/predicate.hpp>
#include <optional>

#include "engine/mime/HeaderText.h"

namespace ZentrelMIMEEngineCommon {

GDateTimeHandle ParseHeaderDate(const std::string& text) {
  return AdoptDateTime(g_mime_utils_header_decode_date(text.c_str()));
}

GDateTimeHandle ParseReceivedDate(const std::string& decodedValue) {
  return ParseHeaderDate(TextAfterLastSemicolon(decodedValue));
}

int64_t GetMessageDate(GMimeMessage* message) {
  if (GDateTime* date = g_mime_message_get_date(message)) return g_date_time_to_unix(date);
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeHeader* received = g_mime_header_list_get_header(headers, "Received");
  if (received == nullptr) return 0;
  const std::optional<std::string> value = DecodeHeaderText(g_mime_header_get_value(received));
  if (!value) return 0;
  const GDateTimeHandle date = ParseReceivedDate(*value);
  return date ? g_date_time_to_unix(date.get()) : 0;
}

GDateTimeHandle GetMessageReceivedDate(GMimeMessage* message) {
  if (message == nullptr) return {};
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = g_mime_header_list_get_count(headers);
  GDateTimeHandle candidate;
  for (int index = 0; index < count; ++index) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, index);
    if (header == nullptr) continue;
    const std::optional<std::string> value = DecodeHeaderText(g_mime_header_get_value(header));
    if (!value) continue;
    const char* name = g_mime_header_get_name(header);
    if (name == nullptr) continue;
    if (boost::algorithm::iequals(name, "Date")) {
      candidate = ParseHeaderDate(*value);
    } else if (boost::algorithm::iequals(name, "Delivery-Date") || boost::algorithm::iequals(name, "Received")) {
      candidate = ParseReceivedDate(*value);
      if (candidate) break;
    }
  }
  return candidate;
}

}  // namespace ZentrelMIMEEngineCommon
