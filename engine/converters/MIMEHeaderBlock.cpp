// The header block of a converted message: the stored transport headers without their Content
// fields, or a header made from the message's properties and its recipient table. Neither writes a
// Content-Type field or the empty line that ends the block; the writer of the body does.
#include <boost/algorithm/string/trim.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextEncodingInfo.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/PropertyAccess.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The pieces of `text` between the separators, empty ones included.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::wstring::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// PidTagSenderSmtpAddress and PidTagSentRepresentingSmtpAddress: the SMTP address of a sender
// whose own address is an Exchange one.
constexpr pstcore::prop_tag kTagSenderSmtpAddress = 0x5D01001F;
constexpr pstcore::prop_tag kTagSentRepresentingSmtpAddress = 0x5D02001F;

// One address of a header field. A name without any address a mail reader can use (an Exchange
// sender without an SMTP address) stands as an empty group, "name":; , which every parser reads as
// the name with no mailbox; a bare name is no address at all.
std::string Mailbox(const std::wstring& name, const std::wstring& address, const std::wstring& type,
                    const std::wstring& smtp = std::wstring(), const std::wstring& further = std::wstring()) {
  std::string text;
  FormatMailAddress(name, address, type, smtp, further, text);
  if (!text.empty() && text.back() != '>') text += ":;";
  return text;
}

int64_t ReadTime(const pstcore::const_property_object& object, uint32_t tag) {
  return pstcore::const_property_object::read_prop_time_t(object, tag);
}

// The date the message was sent, else last changed; 0 for none.
int64_t MessageDate(const pstcore::const_property_object& bag) {
  if (bag.prop_exists(kTagClientSubmitTime)) return ReadTime(bag, kTagClientSubmitTime);
  if (bag.prop_exists(kTagLastModificationTime)) return ReadTime(bag, kTagLastModificationTime);
  return 0;
}

// The name of the field a header line starts, without the white space before its colon.
std::string_view FieldName(std::string_view line) {
  std::string_view name = line.substr(0, line.find(':'));
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  return name;
}

// The fields that describe the entity a header block stands on: the converter writes the
// message's structure anew, with fields of its own. Other Content- fields (the language of the
// text, Outlook's content class) describe the message and stay.
bool DescribesTheEntity(std::string_view name) {
  for (const char* field :
       {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Content-ID", "Content-Description",
        "Content-Length", "Content-MD5", "Content-Location", "Content-Base"}) {
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, field)) return true;
  }
  return false;
}

}  // namespace

std::string PSTMessageToMIMEConverter::MessageId(pstcore::message& message) const {
  pstcore::property_bag& bag = message.get_property_bag();
  const std::wstring stored = ReadText(bag, kTagInternetMessageId);
  if (!stored.empty()) return HeaderText(stored);
  // Made for a message that had none: the same at every conversion of the item, and different for
  // every item: of its search key, which the writer of the file makes unique, else of the file's
  // record key, with its node id.
  std::vector<uint8_t> key;
  if (bag.prop_exists(pstcore::tag_search_key)) key = bag.get_value_variable(pstcore::tag_search_key);
  if (key.empty()) {
    pstcore::pst file(message.get_db());
    key = StoreRecordKey(file);
  }
  const uint32_t nodeId = message.get_id();
  return "<" + ItemUUID(key, nodeId) + "@" + std::to_string(nodeId) + ">";
}

std::string PSTMessageToMIMEConverter::ReadPropertyUTF8(pstcore::const_property_object& object, pstcore::prop_tag tag) {
  if (!object.prop_exists(tag)) return std::string();
  const std::vector<uint8_t> bytes = object.get_value_variable(tag);
  if (object.get_prop_type(tag) == pstcore::prop_type_string) {
    boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> encoding = object.get_string_converter();
    if (!encoding) encoding = ZentrelStringUtilities::GetTextEncoding(1252);
    return ZentrelStringUtilities::MultiBytesToUTF8(bytes, encoding);
  }
  return ZentrelStringUtilities::UTF16LEBytesToUTF8(bytes.data(), bytes.size());
}

void PSTMessageToMIMEConverter::WriteHeaderBlock(std::ostream& out, pstcore::message& message,
                                                 const std::wstring* subjectPrefix) {
  pstcore::property_bag& bag = message.get_property_bag();
  storedContentType_.clear();
  if (subjectPrefix == nullptr && bag.prop_exists(kTagTransportMessageHeaders) &&
      WriteTransportHeaders(out, ReadPropertyUTF8(bag, kTagTransportMessageHeaders), &message)) {
    return;
  }
  WriteHeaders(out, message, subjectPrefix);
}

bool PSTMessageToMIMEConverter::IsHeaderFieldStart(const std::string& line) {
  size_t i = 0;
  for (; i < line.size() && !IsSpace(line[i]); ++i) {
    if (line[i] == ':') return true;
  }
  while (i < line.size() && IsSpace(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

bool PSTMessageToMIMEConverter::WriteTransportHeaders(std::ostream& out, const std::string& headers,
                                                      pstcore::message* message) {
  std::string taken;
  bool seenFrom = false;
  bool seenDate = false;
  bool seenMessageId = false;
  bool seenMIMEVersion = false;
  bool dropping = false;
  bool inContentType = false;
  std::string line;
  size_t start = 0;
  while (start < headers.size()) {
    // A lone CR ends a line as well, so that no stray CR reaches the output.
    size_t end = headers.find_first_of("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    line.assign(headers, start, end - start);
    start = end + (headers.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (line.empty()) continue;
    const bool continuation = IsSpace(line.front());
    if (continuation) {
      if (!dropping) taken.append(line).append(newline_);
      if (inContentType) storedContentType_.append(line);
      continue;
    }
    inContentType = false;
    if (!IsHeaderFieldStart(line)) {
      if (line.front() == '-') break;
      continue;
    }
    const std::string_view name = FieldName(line);
    seenFrom = seenFrom || ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "From");
    seenDate = seenDate || ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "Date");
    seenMessageId = seenMessageId || ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "Message-ID");
    dropping = DescribesTheEntity(name);
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "Content-Type") && storedContentType_.empty()) {
      // Kept for the kind of the message's structure (a report keeps its report type).
      inContentType = true;
      storedContentType_ = line.substr(line.find(':') + 1);
    }
    if (dropping) continue;
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "MIME-Version")) {
      // Whatever version or comment it had, the text written is MIME 1.0.
      seenMIMEVersion = true;
      taken.append("MIME-Version: 1.0").append(newline_);
      dropping = true;  // its continuation lines go with it
      continue;
    }
    taken.append(line).append(newline_);
  }
  if (taken.empty()) return false;
  out << taken;
  if (message == nullptr) return true;
  // What the block lacks and a message must have (a sender, a date, an identifier, the MIME
  // version of what follows) comes from the message's properties.
  pstcore::property_bag& bag = message->get_property_bag();
  if (!seenFrom) {
    const std::string from =
        Mailbox(ReadText(bag, kTagSentRepresentingName), ReadText(bag, kTagSentRepresentingEmailAddress),
                ReadText(bag, kTagSentRepresentingAddressType), ReadText(bag, kTagSentRepresentingSmtpAddress));
    if (!from.empty()) out << "From: " << from << newline_;
  }
  if (!seenDate) {
    if (const int64_t date = MessageDate(bag); date != 0) {
      const time_t time = static_cast<time_t>(date);
      out << "Date: " << FormatRFC822Date(&time, nullptr) << newline_;
    }
  }
  if (!seenMessageId) out << "Message-ID: " << MessageId(*message) << newline_;
  if (!seenMIMEVersion) out << "MIME-Version: 1.0" << newline_;
  return true;
}

int PSTMessageToMIMEConverter::WriteHeaders(std::ostream& out, pstcore::message& message,
                                            const std::wstring* subjectPrefix) {
  pstcore::property_bag& bag = message.get_property_bag();
  // The stored return path may keep the angle brackets of its field, which the field gets here.
  std::wstring returnPath = ReadText(bag, kTagReturnPath);
  boost::trim(returnPath);
  if (returnPath.size() >= 2 && returnPath.front() == L'<' && returnPath.back() == L'>') {
    returnPath = returnPath.substr(1, returnPath.size() - 2);
    if (returnPath.empty()) out << "Return-Path: <>" << newline_;
  }
  if (!returnPath.empty()) out << "Return-Path: <" << HeaderText(returnPath) << ">" << newline_;
  const std::wstring representing = ReadText(bag, kTagSentRepresentingName);
  if (!representing.empty()) {
    out << "From: "
        << Mailbox(representing, ReadText(bag, kTagSentRepresentingEmailAddress),
                   ReadText(bag, kTagSentRepresentingAddressType), ReadText(bag, kTagSentRepresentingSmtpAddress))
        << newline_;
  }
  const std::wstring sender = ReadText(bag, kTagSenderName);
  if (!sender.empty() && sender != representing) {
    out << "Sender: "
        << Mailbox(sender, ReadText(bag, kTagSenderEmailAddress), ReadText(bag, kTagSenderAddressType),
                   ReadText(bag, kTagSenderSmtpAddress))
        << newline_;
  }
  WriteRecipients(message, out);

  if (bag.prop_exists(kTagReplyRecipientNames)) {
    const std::vector<std::wstring> names = Split(ReadText(bag, kTagReplyRecipientNames), L';');
    const std::vector<std::wstring> addresses = bag.prop_exists(kTagReplyRecipientAddresses)
                                                    ? Split(ReadText(bag, kTagReplyRecipientAddresses), L',')
                                                    : std::vector<std::wstring>();
    std::string entries;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string entry = Mailbox(names[i], i < addresses.size() ? addresses[i] : std::wstring(), L"SMTP");
      if (entry.empty()) continue;
      if (!entries.empty()) entries.append(",").append(newline_).append(" ");
      entries += entry;
    }
    if (!entries.empty()) out << "Reply-To: " << entries << newline_;
  }

  const int64_t date = MessageDate(bag);
  if (date != 0) {
    const time_t time = static_cast<time_t>(date);
    const std::string text = FormatRFC822Date(&time, nullptr);
    out << "Date: " << text << newline_ << "Delivery-Date: " << text << newline_
        << "Received: by localhost (Synthesized by Zentrel MIME Converter Same as Date. Ignore in case of forensic "
           "analysis.); "
        << text << newline_;
  }

  if (bag.prop_exists(kTagSubject) || subjectPrefix != nullptr) {
    std::wstring subject = ReadText(bag, kTagSubject);
    if (!subject.empty() && subject.front() == L'\x01') subject.erase(0, 2);
    if (subjectPrefix != nullptr) subject.insert(0, *subjectPrefix);
    out << "Subject: " << HeaderText(subject) << newline_;
  }

  out << "Message-ID: " << MessageId(message) << newline_;

  if (bag.prop_exists(kTagPriority)) {
    const auto priority = static_cast<int32_t>(bag.get_value_4(kTagPriority));
    if (priority == -1) {
      out << "Priority: nourgent" << newline_ << "X-Priority: 5 (Low)" << newline_;
    } else if (priority == 1) {
      out << "Priority: urgent" << newline_ << "X-Priority: 1 (High)" << newline_;
    } else {
      out << "Priority: normal" << newline_ << "X-Priority: 3 (Normal)" << newline_;
    }
  }
  if (bag.prop_exists(kTagImportance)) {
    const auto importance = static_cast<int32_t>(bag.get_value_4(kTagImportance));
    out << (importance == 2   ? "Importance: High"
            : importance == 0 ? "Importance: Low"
                              : "Importance: Normal")
        << newline_;
  }
  const std::wstring inReplyTo = ReadText(bag, kTagInReplyToId);
  if (!inReplyTo.empty()) out << "In-Reply-To: " << HeaderText(inReplyTo) << newline_;
  const std::wstring references = ReadText(bag, kTagInternetReferences);
  if (!references.empty()) out << "References: " << HeaderText(references) << newline_;
  out << "MIME-Version: 1.0" << newline_;
  return 1;
}

void PSTMessageToMIMEConverter::WriteRecipients(pstcore::message& message, std::ostream& out) {
  if (RecipientCount(message) == 0) return;
  const boost::shared_ptr<pstcore::table_impl>& rows = message.get_recipient_table().get_impl();
  std::string lists[3];
  static const char* const kFieldNames[3] = {"To: ", "Cc: ", "Bcc: "};
  for (uint64_t row = 0; row < rows->size(); ++row) {
    const pstcore::const_table_row recipient(row, rows);
    if (!recipient.prop_exists(kTagRecipientType)) {
      Warn(L"a recipient without a recipient type (" + ReadText(recipient, kTagDisplayName) + L") was left out");
      continue;
    }
    const auto type = static_cast<int32_t>(recipient.get_value_4(kTagRecipientType));
    if (type < kRecipientTo || type > kRecipientBcc) continue;
    const std::string entry = Mailbox(ReadText(recipient, kTagDisplayName), ReadText(recipient, kTagEmailAddress),
                                      ReadText(recipient, kTagAddressType), ReadText(recipient, kTagSmtpAddress),
                                      ReadText(recipient, kTagFurtherAddress));
    if (entry.empty()) continue;
    std::string& list = lists[type - kRecipientTo];
    list.append(list.empty() ? kFieldNames[type - kRecipientTo] : std::string(",") + newline_ + " ");
    list += entry;
  }
  for (const std::string& list : lists) {
    if (!list.empty()) out << list << newline_;
  }
}

}  // namespace ZentrelMIMEEngineCommon
