#include "engine/mime/GMimeToPSTMessageConverter.h"

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/OneOffEntryId.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/ndb/data_tree_writer.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF16LEBytes;

namespace {

using Target = boost::shared_ptr<pstcore::message>;

struct AddressTags {
  uint32_t entryId;
  uint32_t name;
  uint32_t addressType;
  uint32_t emailAddress;
};
constexpr AddressTags kSentRepresentingTags = {kTagSentRepresentingEntryId, kTagSentRepresentingName,
                                               kTagSentRepresentingAddressType, kTagSentRepresentingEmailAddress};
constexpr AddressTags kSenderTags = {kTagSenderEntryId, kTagSenderName, kTagSenderAddressType, kTagSenderEmailAddress};
constexpr AddressTags kReceivedByTags = {kTagReceivedByEntryId, kTagReceivedByName, kTagReceivedByAddressType,
                                         kTagReceivedByEmailAddress};

// The values are moved into the property writes: each is written once.
void WriteAddress(pstcore::message& target, SMTPAddress address, const AddressTags& tags) {
  target.write_prop(tags.entryId, std::move(address.entryId));
  target.write_prop(tags.name, std::move(address.name));
  target.write_prop(tags.addressType, std::wstring(kSMTPAddressType));
  target.write_prop(tags.emailAddress, std::move(address.address));
}

void WriteHeaderProperties(pstcore::message& target, HeaderProperties& headers) {
  for (auto& [tag, text] : headers.texts) target.write_prop(tag, std::move(text));
  if (headers.sentTime) {
    target.write_prop(kTagClientSubmitTime, *headers.sentTime);
    target.write_prop(kTagLastModificationTime, *headers.sentTime);
  }
  if (headers.deliveryTime) target.write_prop(kTagMessageDeliveryTime, *headers.deliveryTime);
  if (headers.priority) target.write_prop(kTagPriority, *headers.priority);
  if (headers.importance) target.write_prop(kTagImportance, *headers.importance);
  if (headers.read) {
    // Only the read bit comes from the header; the flags the message has already (attachments,
    // unsent, ...) stay as they are.
    pstcore::property_bag& bag = target.get_property_bag();
    uint32_t flags = bag.prop_exists(kTagMessageFlags) ? bag.get_value_4(kTagMessageFlags) : 0;
    flags = *headers.read ? (flags | kMessageFlagRead) : (flags & ~kMessageFlagRead);
    target.write_prop(kTagMessageFlags, static_cast<int32_t>(flags));
  }
  target.write_prop(kTagTransportMessageHeaders, std::move(headers.transportHeaders));
}

// The sent-representing properties of the From address, and the sender properties of the Sender
// address, else of the From one.
void WriteFrom(pstcore::message& target, AddressProperties& addresses) {
  if (addresses.sentRepresenting) WriteAddress(target, std::move(*addresses.sentRepresenting), kSentRepresentingTags);
  if (addresses.sender) WriteAddress(target, std::move(*addresses.sender), kSenderTags);
}

void WriteDeliveredTo(pstcore::message& target, AddressProperties& addresses) {
  if (addresses.receivedBy) WriteAddress(target, std::move(*addresses.receivedBy), kReceivedByTags);
}

void WriteReplyTo(pstcore::message& target, AddressProperties& addresses) {
  if (!addresses.replyTo) return;
  target.write_prop(kTagReplyRecipientNames, std::move(addresses.replyTo->names));
  target.write_prop(kTagReplyRecipientAddresses, std::move(addresses.replyTo->addresses));
  target.write_prop(kTagReplyRecipientEntries, std::move(addresses.replyTo->entries));
}

// The address type every row holds, as UTF-16LE bytes.
const std::vector<uint8_t>& SMTPAddressTypeBytes() {
  static const std::vector<uint8_t> bytes = WStringToUTF16LEBytes(kSMTPAddressType);
  return bytes;
}

// The row of AddRecipientRow, with the one-off entry id already made of the same name, address
// type and address.
uint64_t AddRecipientRowWithId(pstcore::message& target, const std::wstring& name, int32_t recipientType,
                               const std::wstring& address, const std::vector<uint8_t>& addressTypeBytes,
                               const std::vector<uint8_t>& entryId) {
  pstcore::table& table = target.get_recipient_table();
  const uint64_t row = table->add_row(static_cast<uint32_t>(table->size() + 1));
  table->write_cell(row, kTagDisplayName, WStringToUTF16LEBytes(name));
  table->set_cell_value(row, kTagRecipientType, static_cast<uint32_t>(recipientType));
  if (!table->has_column(kTagSmtpAddress)) table->add_column(kTagSmtpAddress);
  const std::vector<uint8_t> addressBytes = WStringToUTF16LEBytes(address);
  table->write_cell(row, kTagSmtpAddress, addressBytes);
  table->write_cell(row, kTagEmailAddress, addressBytes);
  table->write_cell(row, kTagAddressType, addressTypeBytes);
  table->write_cell(row, kTagEntryId, entryId);
  return row;
}

// One recipient row per To, Cc and Bcc address, and the display strings of the three lists.
void WriteRecipients(pstcore::message& target, AddressProperties& addresses) {
  for (const Recipient& recipient : addresses.recipients) {
    AddRecipientRowWithId(target, recipient.address.name, recipient.type, recipient.address.address,
                          SMTPAddressTypeBytes(), recipient.address.entryId);
  }
  target.write_prop(kTagDisplayTo, std::move(addresses.displayTo));
  target.write_prop(kTagDisplayCc, std::move(addresses.displayCc));
  target.write_prop(kTagDisplayBcc, std::move(addresses.displayBcc));
}

void WriteAttachment(pstcore::message& target, const AttachmentContent& attachment) {
  if (attachment.largePart != nullptr) {
    // Decoded and written block by block: the attachment never stands whole in memory.
    pstcore::data_tree_writer data(target.get_db());
    ReadDecodedContentInPieces(attachment.largePart,
                               [&data](const unsigned char* bytes, size_t size) { data.append(bytes, size); });
    pstcore::WritePSTAttachment(target, attachment.fileName, attachment.contentLocation, attachment.contentId,
                                attachment.fileName, attachment.displayName, attachment.mimeType, data, std::wstring(),
                                false);
    return;
  }
  pstcore::WritePSTAttachment(target, attachment.fileName, attachment.contentLocation, attachment.contentId,
                              attachment.fileName, attachment.displayName, attachment.mimeType, attachment.data,
                              std::wstring(), false);
}

std::wstring ContentLocationOf(GMimePart* part) {
  const char* location = g_mime_part_get_content_location(part);
  return location == nullptr ? std::wstring() : UTF8ToWString(location);
}

}  // namespace

uint64_t AddRecipientRow(pstcore::message& target, const std::wstring& name, int32_t recipientType,
                         const std::wstring& address, const std::wstring& addressType) {
  return AddRecipientRowWithId(target, name, recipientType, address, WStringToUTF16LEBytes(addressType),
                               MakeOneOffEntryId(name, addressType, address));
}

int GMimeToPSTMessageConverter::Convert(GMimeMessage* message, const Target& target) {
  if (message == nullptr) return 2;
  switch (Classify(message)) {
    case kOpaqueSMimeMessage:
      return ConvertOpaqueSMime(message, target);
    case kSignedMessage:
      return ConvertSigned(message, target);
    default: {
      MessageParts parts;
      g_mime_message_foreach(message, CollectMessageParts, &parts);
      return ConvertPlain(message, parts, target);
    }
  }
}

int GMimeToPSTMessageConverter::Classify(GMimeMessage* message) { return ClassifyMessage(message); }

int GMimeToPSTMessageConverter::ConvertSigned(GMimeMessage* message, const Target& target) {
  target->write_prop(kTagMessageClass, std::wstring(L"IPM.Note.SMIME.MultipartSigned"));
  WriteHeaders(message, target);
  WriteAttachment(*target, DescribeSignedAttachment(message));
  return 0;
}

int GMimeToPSTMessageConverter::ConvertOpaqueSMime(GMimeMessage* message, const Target& target) {
  target->write_prop(kTagMessageClass, std::wstring(L"IPM.Note.SMIME"));
  WriteHeaders(message, target);
  std::wstring contentType;
  const AttachmentContent blob = DescribeOpaqueSMimeAttachment(message, contentType);
  target->write_prop(ContentTypeTag(), contentType);
  WriteAttachment(*target, blob);
  return 0;
}

int GMimeToPSTMessageConverter::ConvertPlain(GMimeMessage* message, const MessageParts& parts, const Target& target) {
  if (message == nullptr) return 2;
  WriteHeaders(message, target);
  WriteBody(parts, target);
  WriteAttachments(parts, target);
  return 0;
}

void GMimeToPSTMessageConverter::WriteHeaders(GMimeMessage* message, const Target& target) {
  // Asked before the walk, so that every converted message leaves the name in the store's map.
  const pstcore::prop_tag contentTypeTag = ContentTypeTag();
  HeaderProperties headers = MapHeaders(message);
  target->write_prop(contentTypeTag, std::move(headers.contentType));
  WriteHeaderProperties(*target, headers);
  AddressProperties addresses = MapAddresses(message);
  WriteFrom(*target, addresses);
  WriteDeliveredTo(*target, addresses);
  WriteReplyTo(*target, addresses);
  WriteRecipients(*target, addresses);
  pstcore::SetNamedLongProperty(*target, store_, kLidSideEffects, kPSETIDCommon, kSideEffectsValue);
  pstcore::SetNamedLongProperty(*target, store_, kLidCurrentVersion, kPSETIDCommon, kCurrentVersionValue);
}

pstcore::prop_tag GMimeToPSTMessageConverter::ContentTypeTag() {
  // The map saves its node with each name it adds, so a new name is in the file's next commit.
  const pstcore::prop_id id =
      pstcore::GetOrCreateNamedPropByName(store_.get_name_map(), kPSInternetHeaders, kContentTypeHeaderName, true);
  return pstcore::make_prop_tag(id, pstcore::prop_type_wstring);
}

void GMimeToPSTMessageConverter::WriteBody(const MessageParts& parts, const Target& target) {
  const BodyProperties body = MapBody(parts);
  if (body.body) target->write_prop(kTagBody, UTF8ToWString(*body.body));
  target->write_prop(kTagInternetCodepage, kCodePageUTF8);
  target->write_prop(kTagHtml, std::vector<uint8_t>(body.html.begin(), body.html.end()));
  target->write_prop(kTagRtfInSync, false);
}

void GMimeToPSTMessageConverter::WriteAttachments(const MessageParts& parts, const Target& target) {
  // Each message looks for content ids in its own formatted body, read once when first needed.
  FormattedBodyText html(parts);
  for (const auto& part : parts.inlineParts) {
    WriteAttachment(*target, DescribePartAttachment(part.get(), ContentLocationOf(part.get()), html));
  }
  for (const auto& part : parts.attachmentParts) {
    WriteAttachment(*target, DescribePartAttachment(part.get(), std::wstring(), html));
  }
  for (const auto& part : parts.embeddedMessages) WriteEmbeddedMessage(target, part.get());
}

void GMimeToPSTMessageConverter::WriteEmbeddedMessage(const Target& target, GMimeMessagePart* part) {
  if (depth_ >= kMaxEmbeddedDepth) {
    WriteAttachment(*target, DescribeMessageFileAttachment(part));
    return;
  }
  const Target child = pstcore::CreateEmbeddedMessageAttachment(*target, L"IPM.Note");
  ++depth_;
  struct DepthGuard {
    int& depth;
    ~DepthGuard() { --depth; }
  } guard{depth_};
  Convert(g_mime_message_part_get_message(part), child);
  pstcore::WriteEmbeddedMessageObjects(*child);
}

}  // namespace ZentrelMIMEEngineCommon
