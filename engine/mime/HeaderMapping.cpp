#include "engine/mime/HeaderMapping.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <set>
#include <string_view>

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
struct TextHeader {
  std::string_view name;
  uint32_t tag;
};
constexpr TextHeader kTextHeaders[] = {
    {"return-path", kTagReturnPath},        {"subject", kTagSubject},
    {"message-id", kTagInternetMessageId},  {"in-reply-to", kTagInReplyToId},
    {"references", kTagInternetReferences},
};

const TextHeader* FindTextHeader(std::string_view name) {
  for (const TextHeader& header : kTextHeaders) {
    if (header.name == name) return &header;
  }
  return nullptr;
}

// The name lower-cased by the locale's ctype into `lower`, whose buffer serves every header of
// the walk.
void LowerCaseInto(const char* name, const std::ctype<char>& ctype, std::string& lower) {
  lower.assign(name);
  ctype.tolower(lower.data(), lower.data() + lower.size());
}

void LogInvalidDate(const std::string& value) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: MIME : Invalid date format : %s\n", value.c_str());
}

int32_t PriorityOf(const std::string& value) {
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(value, "urgent")) return 1;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(value, "non-urgent")) return -1;
  return 0;
}

int32_t ImportanceOf(const std::string& value) {
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(value, "high")) return 2;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(value, "low")) return 0;
  return 1;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The importance the other priority headers give, as the published mapping of Internet mail to
// message objects reads them; empty for a value they do not define.
// X-Priority: a digit, 1 or 2 high, 3 normal, 4 or 5 low, with or without a comment after it.
std::optional<int32_t> ImportanceOfXPriority(const std::string& value) {
  const std::string_view text = Trimmed(value);
  if (text.empty() || (text.size() > 1 && text[1] >= '0' && text[1] <= '9')) return std::nullopt;
  switch (text.front()) {
    case '1':
    case '2':
      return 2;
    case '3':
      return 1;
    case '4':
    case '5':
      return 0;
    default:
      return std::nullopt;
  }
}

// X-MSMail-Priority: High, Normal or Low.
std::optional<int32_t> ImportanceOfMSMailPriority(const std::string& value) {
  const std::string_view text = Trimmed(value);
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(text, "high")) return 2;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(text, "normal")) return 1;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(text, "low")) return 0;
  return std::nullopt;
}

// Priority: urgent, normal or non-urgent.
std::optional<int32_t> ImportanceOfPriority(const std::string& value) {
  const std::string_view text = Trimmed(value);
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(text, "urgent")) return 2;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(text, "normal")) return 1;
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(text, "non-urgent")) return 0;
  return std::nullopt;
}

// The importance of the headers that set it, by rank: Importance, then X-Priority, then
// X-MSMail-Priority, then Priority; the first header of a name counts.
class ImportanceHeaders {
 public:
  enum Rank { kImportance, kXPriority, kMSMailPriority, kPriority, kRanks };
  void Note(Rank rank, std::optional<int32_t> importance) {
    if (!seen_[rank]) values_[rank] = importance;
    seen_[rank] = true;
  }
  std::optional<int32_t> Importance() const {
    for (const std::optional<int32_t>& value : values_) {
      if (value) return value;
    }
    return std::nullopt;
  }

 private:
  bool seen_[kRanks] = {};
  std::optional<int32_t> values_[kRanks];
};

// Collects the dates of the header walk.
class DateHeaders {
 public:
  explicit DateHeaders(HeaderProperties& properties) : properties_(properties) {}

  bool DateSeen() const { return dateSeen_; }
  bool DeliverySeen() const { return deliverySeen_; }

  // The first Date header that parses is the message's; a later one is passed over.
  void Date(const std::string& value) {
    if (dateSeen_) return;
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

// The first header of a name in the message's own list, and whether it is the only one.
struct AddressHeader {
  GMimeHeader* first = nullptr;
  bool single = true;
};

// The address headers, found in one walk of the list; To, Cc and Bcc with every header of the
// name, in order.
struct AddressHeaders {
  AddressHeader from;
  AddressHeader sender;
  AddressHeader deliveredTo;
  AddressHeader replyTo;
  std::vector<GMimeHeader*> to;
  std::vector<GMimeHeader*> cc;
  std::vector<GMimeHeader*> bcc;

  explicit AddressHeaders(GMimeMessage* message) {
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
    const int count = list == nullptr ? 0 : g_mime_header_list_get_count(list);
    for (int index = 0; index < count; ++index) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, index);
      const char* name = header == nullptr ? nullptr : g_mime_header_get_name(header);
      if (name == nullptr) continue;
      bool matched = false;
      for (auto [slot, wanted] : {std::pair{&from, "From"}, std::pair{&sender, "Sender"},
                                  std::pair{&deliveredTo, "Delivered-To"}, std::pair{&replyTo, "Reply-To"}}) {
        if (!ZentrelStringUtilities::EqualsIgnoringASCIICase(name, wanted)) continue;
        matched = true;
        if (slot->first == nullptr) {
          slot->first = header;
        } else {
          slot->single = false;
        }
        break;
      }
      if (matched) continue;
      for (auto [all, wanted] : {std::pair{&to, "To"}, std::pair{&cc, "Cc"}, std::pair{&bcc, "Bcc"}}) {
        if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, wanted)) {
          all->push_back(header);
          break;
        }
      }
    }
  }
};

bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Printable ASCII without comments, quoted strings, domain literals, escapes, encoded words or an
// empty angle address, whose angle brackets close in order: text whose parse by GMime cannot
// differ from the parse of the prepared text (PrepareAddressText), and that the line end after it
// cannot change the parse of.
bool IsSimpleAddressText(std::string_view text) {
  bool inAngle = false;
  char previous = '\0';
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
    switch (c) {
      case '(':
      case ')':
      case '"':
      case '[':
      case ']':
      case '\\':
        return false;
      case '?':
        if (previous == '=') return false;
        break;
      case '<':
        if (inAngle) return false;
        inAngle = true;
        break;
      case '>':
        if (!inAngle || previous == '<') return false;
        inAngle = false;
        break;
      default:
        break;
    }
    if (c != ' ' && c != '\t') previous = c;
  }
  return !inAngle;
}

std::string_view TrimmedHeaderText(const char* text) {
  std::string_view view(text);
  while (!view.empty() && IsHeaderSpace(view.front())) view.remove_prefix(1);
  while (!view.empty() && IsHeaderSpace(view.back())) view.remove_suffix(1);
  return view;
}

// The pairs that ParseAddressList gives for the raw value of `header`. GMime parsed the raw text
// of every header of this name into the message's `parsed` list already; that list serves instead
// of a second parse where it can only give the same: `header` is the only one of its name, its
// raw text is simple (IsSimpleAddressText: GMime parses the raw text with its line end, and
// 8-bit text of a message otherwise than the same text given to it alone), and GMime left none of
// its entries out. Of a list of more than `limit` entries only the first `limit` are read, and
// `beyond` says how many follow (each member of a group an entry).
std::vector<AddressPair> HeaderAddresses(GMimeHeader* header, bool single, InternetAddressList* parsed,
                                         size_t limit = SIZE_MAX, size_t* beyond = nullptr) {
  if (beyond != nullptr) *beyond = 0;
  const char* raw = header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
  if (raw == nullptr) return {};
  if (const std::string_view text = TrimmedHeaderText(raw); parsed != nullptr && single && IsSimpleAddressText(text)) {
    if (const size_t entries = AddressListEntryCount(text); entries <= limit) {
      std::vector<AddressPair> pairs = AddressPairsFromList(parsed);
      if (entries <= pairs.size()) return pairs;
    }
  }
  return ParseAddressList(raw, limit, beyond);
}

// The first address of the header; an entry GMime cannot parse ("From: Someone Else", "From: upi
// at papat.org (Pasi Pirhonen)") is the name a reader shows, with no address.
std::optional<SMTPAddress> FirstAddress(const AddressHeader& header, InternetAddressList* parsed) {
  std::vector<AddressPair> pairs = HeaderAddresses(header.first, header.single, parsed);
  if (pairs.empty()) return std::nullopt;
  return MakeSMTPAddress(std::move(pairs.front()));
}

// One recipient per mailbox of the headers (each member of a group), in order, while there are
// fewer than `bound`; the rest are counted.
std::wstring AddRecipients(const std::vector<GMimeHeader*>& headers, InternetAddressList* parsed, int32_t type,
                           size_t bound, AddressProperties& properties) {
  std::wstring display;
  for (GMimeHeader* header : headers) {
    // Past the bound the text of a long list is only counted, never parsed.
    size_t beyond = 0;
    const size_t room = bound - std::min(bound, properties.recipients.size());
    for (AddressPair& pair : HeaderAddresses(header, headers.size() == 1, parsed, room, &beyond)) {
      if (properties.recipients.size() >= bound) {
        ++properties.recipientsLeftOut;
        continue;
      }
      Recipient recipient{MakeSMTPAddress(std::move(pair)), type};
      display += recipient.address.name;
      display += L';';
      properties.recipients.push_back(std::move(recipient));
    }
    properties.recipientsLeftOut += beyond;
  }
  return display;
}

std::atomic<size_t> recipientBound{kMaxRecipients};

// Only the values of the headers mapped here are decoded; the rest of the block is never read. Of a
// header that stands more than once the first is taken, as mail readers take it; `taken` holds the
// names of those met already.
void MapHeader(std::string_view name, GMimeHeader* header, HeaderProperties& properties, DateHeaders& dates,
               ImportanceHeaders& importance, std::set<std::string, std::less<>>& taken) {
  const auto value = [header] { return HeaderValueText(header).value_or(std::string()); };
  const auto first = [&taken, name] { return taken.emplace(name).second; };
  if (const TextHeader* text = FindTextHeader(name)) {
    if (!first()) return;
    const std::string decoded = value();
    if (!decoded.empty()) properties.texts[text->tag] = UTF8ToWString(decoded);
  } else if (name == "content-type") {
    if (!first()) return;
    const std::string decoded = value();
    if (!decoded.empty()) properties.contentType = UTF8ToWString(decoded);
  } else if (name == "date") {
    dates.Date(value());
  } else if (name == "delivery-date") {
    dates.DeliveryDate(value());
  } else if (name == "received") {
    if (!dates.DeliverySeen()) dates.Received(value());
  } else if (name == "priority") {
    if (!first()) return;
    const std::string text = value();
    properties.priority = PriorityOf(text);
    importance.Note(ImportanceHeaders::kPriority, ImportanceOfPriority(text));
  } else if (name == "importance") {
    if (first()) importance.Note(ImportanceHeaders::kImportance, ImportanceOf(value()));
  } else if (name == "x-priority") {
    if (first()) importance.Note(ImportanceHeaders::kXPriority, ImportanceOfXPriority(value()));
  } else if (name == "x-msmail-priority") {
    if (first()) importance.Note(ImportanceHeaders::kMSMailPriority, ImportanceOfMSMailPriority(value()));
  } else if (name == "disposition-notification-to") {
    properties.readReceiptRequested = true;
  } else if (MessageStateHeaders::IsStateHeader(name)) {
    if (first()) properties.stateHeaders.Take(name, value());
  }
}

}  // namespace

HeaderProperties MapHeaders(GMimeMessage* message) {
  HeaderProperties properties;
  DateHeaders dates(properties);
  ImportanceHeaders importance;
  // GMime keeps the Content-* headers of the message's header block with its top-level MIME
  // part, not in the message's own list: both lists together are the block the message came with.
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeObject* top = g_mime_message_get_mime_part(message);
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  std::string name;
  std::set<std::string, std::less<>> taken;
  for (GMimeHeaderList* headers : {list, top == nullptr ? nullptr : g_mime_object_get_header_list(top)}) {
    const int count = headers == nullptr ? 0 : g_mime_header_list_get_count(headers);
    for (int index = 0; index < count; ++index) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, index);
      const char* rawName = header == nullptr ? nullptr : g_mime_header_get_name(header);
      if (rawName == nullptr || *rawName == '\0') continue;
      LowerCaseInto(rawName, ctype, name);
      MapHeader(name, header, properties, dates, importance, taken);
    }
  }
  properties.importance = importance.Importance();

  // A message without a date of its own takes the date it was stored (its mbox envelope line's)
  // before any other.
  if (!properties.sentTime) {
    if (const std::optional<int64_t> stored = StoredDate(message)) {
      properties.sentTime = stored;
      properties.deliveryTime = stored;
    }
  }

  // The transport headers are the block as the message came, before a Date header is made up.
  properties.transportHeaders = HeaderBlockText(message);
  if (!dates.DateSeen()) {
    const time_t sent = static_cast<time_t>(GetMessageDate(message));
    if (sent != 0) g_mime_header_list_set(list, "Date", FormatRFC822Date(&sent, nullptr).c_str(), "UTF-8");
  }
  return properties;
}

SMTPAddress MakeSMTPAddress(AddressPair pair) {
  NormalizeAddressPair(pair);
  SMTPAddress address{std::move(pair.first), std::move(pair.second), {}};
  address.entryId = MakeOneOffEntryId(address.name, kSMTPAddressType, address.address);
  return address;
}

AddressProperties MapAddresses(GMimeMessage* message) {
  AddressProperties properties;
  const AddressHeaders headers(message);
  properties.sentRepresenting = FirstAddress(headers.from, g_mime_message_get_from(message));
  properties.sender = FirstAddress(headers.sender, g_mime_message_get_sender(message));
  if (!properties.sender) properties.sender = properties.sentRepresenting;
  properties.receivedBy = FirstAddress(headers.deliveredTo, nullptr);
  const size_t bound = RecipientBound();
  if (headers.replyTo.first != nullptr && g_mime_header_get_raw_value(headers.replyTo.first) != nullptr) {
    properties.replyTo =
        MakeReplyRecipients(HeaderAddresses(headers.replyTo.first, headers.replyTo.single,
                                            g_mime_message_get_reply_to(message), bound, &properties.replyToLeftOut));
  }
  properties.displayTo = AddRecipients(headers.to, g_mime_message_get_to(message), kRecipientTo, bound, properties);
  properties.displayCc = AddRecipients(headers.cc, g_mime_message_get_cc(message), kRecipientCc, bound, properties);
  properties.displayBcc = AddRecipients(headers.bcc, g_mime_message_get_bcc(message), kRecipientBcc, bound, properties);
  return properties;
}

size_t RecipientBound() { return recipientBound.load(std::memory_order_relaxed); }

ScopedRecipientBound::ScopedRecipientBound(size_t bound) : previous_(recipientBound.exchange(bound)) {}

ScopedRecipientBound::~ScopedRecipientBound() { recipientBound.store(previous_); }

std::string ReplyAddressesLeftOutNote(size_t kept, size_t leftOut) {
  return "Its Reply-To names " + std::to_string(kept + leftOut) + " addresses: the first " + std::to_string(kept) +
         " are kept (at most " + std::to_string(RecipientBound()) + " a message), the other " +
         std::to_string(leftOut) + " are left out.";
}

std::string RecipientsLeftOutNote(size_t written, size_t leftOut) {
  return "The message names " + std::to_string(written + leftOut) + " recipients: the first " +
         std::to_string(written) + " are written (at most " + std::to_string(RecipientBound()) +
         " a message), the other " + std::to_string(leftOut) + " are left out.";
}

}  // namespace ZentrelMIMEEngineCommon
