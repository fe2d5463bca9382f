#include "engine/mime/HeaderMapping.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstdlib>
#include <ctime>
#include <locale>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/OneOffEntryId.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;

namespace {

// Header names whose decoded value is one text property. Content-Type is handled beside them:
// its property is a named one, whose id only the store knows.
const std::map<std::string, uint32_t>& TextHeaderTags() {
  static const std::map<std::string, uint32_t> tags = {
      {"return-path", kTagReturnPath},        {"subject", kTagSubject},
      {"message-id", kTagInternetMessageId},  {"in-reply-to", kTagInReplyToId},
      {"references", kTagInternetReferences},
  };
  return tags;
}

std::string LowerCase(const char* name) {
  std::string lower(name);
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(lower.data(), lower.data() + lower.size());
  return lower;
}

void LogInvalidDate(const std::string& value) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: MIME : Invalid date format : %s\n", value.c_str());
}

int32_t PriorityOf(const std::string& value) {
  if (boost::algorithm::iequals(value, "urgent")) return 1;
  if (boost::algorithm::iequals(value, "non-urgent")) return -1;
  return 0;
}

int32_t ImportanceOf(const std::string& value) {
  if (boost::algorithm::iequals(value, "high")) return 2;
  if (boost::algorithm::iequals(value, "low")) return 0;
  return 1;
}

// Collects the dates of the header walk.
class DateHeaders {
 public:
  explicit DateHeaders(HeaderProperties& properties) : properties_(properties) {}

  bool DateSeen() const { return dateSeen_; }
  bool DeliverySeen() const { return deliverySeen_; }

  void Date(const std::string& value) {
    const std::optional<int64_t> time = Parse(ParseHeaderDate(value), value);
    if (!time) return;
    properties_.sentTime = time;
    if (!deliverySeen_) properties_.deliveryTime = time;
    dateSeen_ = true;
  }

  void DeliveryDate(const std::string& value) { Delivered(ParseHeaderDate(value), value); }

  // Only until one Received or Delivery-Date header gave the delivery time.
  void Received(const std::string& value) {
    if (!deliverySeen_) Delivered(ParseReceivedDate(value), value);
  }

 private:
  static std::optional<int64_t> Parse(const GDateTimeHandle& date, const std::string& value) {
    if (!date) {
      LogInvalidDate(value);
      return std::nullopt;
    }
    return g_date_time_to_unix(date.get());
  }

  void Delivered(const GDateTimeHandle& date, const std::string& value) {
    const std::optional<int64_t> time = Parse(date, value);
    if (!time) return;
    if (!dateSeen_) properties_.sentTime = time;
    properties_.deliveryTime = time;
    deliverySeen_ = true;
  }

  HeaderProperties& properties_;
  bool dateSeen_ = false;
  bool deliverySeen_ = false;
};

std::vector<AddressPair> HeaderAddresses(GMimeMessage* message, const char* name) {
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
  return value == nullptr ? std::vector<AddressPair>{} : ParseAddressList(value);
}

std::optional<SMTPAddress> FirstAddress(GMimeMessage* message, const char* name) {
  std::vector<AddressPair> pairs = HeaderAddresses(message, name);
  if (pairs.empty()) return std::nullopt;
  return MakeSMTPAddress(std::move(pairs.front()));
}

std::wstring AddRecipients(InternetAddressList* list, int32_t type, std::vector<Recipient>& recipients) {
  std::wstring display;
  for (AddressPair& pair : AddressPairsFromList(list)) {
    Recipient recipient{MakeSMTPAddress(std::move(pair)), type};
    display += recipient.address.name;
    display += L';';
    recipients.push_back(std::move(recipient));
  }
  return display;
}

// Only the values of the headers mapped here are decoded; the rest of the block is never read.
void MapHeader(const std::string& name, GMimeHeader* header, HeaderProperties& properties, DateHeaders& dates) {
  const auto value = [header] { return DecodeHeaderText(g_mime_header_get_value(header)).value_or(std::string()); };
  if (const auto text = TextHeaderTags().find(name); text != TextHeaderTags().end()) {
    const std::string decoded = value();
    if (!decoded.empty()) properties.texts[text->second] = UTF8ToWString(decoded);
  } else if (name == "content-type") {
    const std::string decoded = value();
    if (!decoded.empty()) properties.contentType = UTF8ToWString(decoded);
  } else if (name == "date") {
    dates.Date(value());
  } else if (name == "delivery-date") {
    dates.DeliveryDate(value());
  } else if (name == "received") {
    if (!dates.DeliverySeen()) dates.Received(value());
  } else if (name == "priority") {
    properties.priority = PriorityOf(value());
  } else if (name == "importance") {
    properties.importance = ImportanceOf(value());
  } else if (name == "x-mozilla-status") {
    properties.read = (std::strtol(value().c_str(), nullptr, 16) & 1) != 0;
  }
}

}  // namespace

HeaderProperties MapHeaders(GMimeMessage* message) {
  HeaderProperties properties;
  DateHeaders dates(properties);
  // GMime keeps the Content-* headers of the message's header block with its top-level MIME
  // part, not in the message's own list: both lists together are the block the message came with.
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeObject* top = g_mime_message_get_mime_part(message);
  for (GMimeHeaderList* headers : {list, top == nullptr ? nullptr : g_mime_object_get_header_list(top)}) {
    const int count = headers == nullptr ? 0 : g_mime_header_list_get_count(headers);
    for (int index = 0; index < count; ++index) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, index);
      const char* rawName = header == nullptr ? nullptr : g_mime_header_get_name(header);
      if (rawName == nullptr || *rawName == '\0') continue;
      MapHeader(LowerCase(rawName), header, properties, dates);
    }
  }

  if (!dates.DateSeen()) {
    const time_t sent = static_cast<time_t>(GetMessageDate(message));
    if (sent != 0) g_mime_header_list_set(list, "Date", FormatRFC822Date(&sent, nullptr).c_str(), "UTF-8");
  }

  char* headers = g_mime_object_get_headers(GMIME_OBJECT(message), g_mime_format_options_get_default());
  if (headers != nullptr) {
    properties.transportHeaders = UTF8ToWString(headers);
    g_free(headers);
  }
  return properties;
}

SMTPAddress MakeSMTPAddress(AddressPair pair) {
  SMTPAddress address{std::move(pair.first), std::move(pair.second), {}};
  NormalizeNameAndAddress(address.name, address.address, false);
  address.entryId = MakeOneOffEntryId(address.name, kSMTPAddressType, address.address);
  return address;
}

AddressProperties MapAddresses(GMimeMessage* message) {
  AddressProperties properties;
  properties.sentRepresenting = FirstAddress(message, "From");
  properties.sender = FirstAddress(message, "Sender");
  if (!properties.sender) properties.sender = properties.sentRepresenting;
  properties.receivedBy = FirstAddress(message, "Delivered-To");
  if (g_mime_object_get_header(GMIME_OBJECT(message), "Reply-To") != nullptr) {
    properties.replyTo = MakeReplyRecipients(HeaderAddresses(message, "Reply-To"));
  }
  properties.displayTo = AddRecipients(g_mime_message_get_to(message), kRecipientTo, properties.recipients);
  properties.displayCc = AddRecipients(g_mime_message_get_cc(message), kRecipientCc, properties.recipients);
  properties.displayBcc = AddRecipients(g_mime_message_get_bcc(message), kRecipientBcc, properties.recipients);
  return properties;
}

}  // namespace ZentrelMIMEEngineCommon
