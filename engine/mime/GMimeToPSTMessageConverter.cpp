#include "engine/mime/GMimeToPSTMessageConverter.h"

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MessageStates.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/OneOffEntryId.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/ndb/data_tree_writer.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF16LEBytes;

namespace {

using Target = boost::shared_ptr<pstcore::message>;

// The address type every row and address holds, as UTF-16LE bytes.
const std::vector<uint8_t>& SMTPAddressTypeBytes() {
  static const std::vector<uint8_t> bytes = WStringToUTF16LEBytes(kSMTPAddressType);
  return bytes;
}

// The name and address are among the prepared texts; the entry id is moved into its write.
void WriteAddress(pstcore::message& target, SMTPAddress& address, const AddressTags& tags) {
  target.write_prop(tags.entryId, std::move(address.entryId));
  target.write_utf16_prop(tags.addressType, SMTPAddressTypeBytes());
}

// The texts are among the prepared texts.
void WriteHeaderProperties(pstcore::message& target, HeaderProperties& headers) {
  if (headers.sentTime) {
    target.write_prop(kTagClientSubmitTime, *headers.sentTime);
    target.write_prop(kTagLastModificationTime, *headers.sentTime);
  }
  if (headers.deliveryTime) target.write_prop(kTagMessageDeliveryTime, *headers.deliveryTime);
  if (headers.priority) target.write_prop(kTagPriority, *headers.priority);
  if (headers.importance) target.write_prop(kTagImportance, *headers.importance);
  if (headers.readReceiptRequested) target.write_prop(kTagReadReceiptRequested, true);
}

// The sent-representing properties of the From address, and the sender properties of the Sender
// address, else of the From one.
void WriteFrom(pstcore::message& target, AddressProperties& addresses) {
  if (addresses.sentRepresenting) WriteAddress(target, *addresses.sentRepresenting, kSentRepresentingTags);
  if (addresses.sender) WriteAddress(target, *addresses.sender, kSenderTags);
}

void WriteDeliveredTo(pstcore::message& target, AddressProperties& addresses) {
  if (addresses.receivedBy) WriteAddress(target, *addresses.receivedBy, kReceivedByTags);
}

// The names and addresses are among the prepared texts.
void WriteReplyTo(pstcore::message& target, AddressProperties& addresses) {
  if (!addresses.replyTo) return;
  target.write_prop(kTagReplyRecipientEntries, std::move(addresses.replyTo->entries));
}

// The row of AddRecipientRow from texts already converted to UTF-16LE and the one-off entry id
// already made of the same name, address type and address.
uint64_t AddRecipientRowWithId(pstcore::message& target, const std::vector<uint8_t>& name, int32_t recipientType,
                               const std::vector<uint8_t>& address, const std::vector<uint8_t>& addressTypeBytes,
                               const std::vector<uint8_t>& entryId) {
  pstcore::table& table = target.get_recipient_table();
  const uint64_t row = table->add_row(static_cast<uint32_t>(table->size() + 1));
  table->write_cell(row, kTagDisplayName, name);
  table->set_cell_value(row, kTagRecipientType, static_cast<uint32_t>(recipientType));
  if (!table->has_column(kTagSmtpAddress)) table->add_column(kTagSmtpAddress);
  table->write_cell(row, kTagSmtpAddress, address);
  table->write_cell(row, kTagEmailAddress, address);
  table->write_cell(row, kTagAddressType, addressTypeBytes);
  table->write_cell(row, kTagEntryId, entryId);
  return row;
}

// One recipient row per To, Cc and Bcc address; the display strings of the three lists are among
// the prepared texts.
void WriteRecipients(pstcore::message& target, PreparedMessage& message) {
  for (const PreparedRecipient& recipient : message.recipients) {
    AddRecipientRowWithId(target, recipient.name, recipient.type, recipient.address, SMTPAddressTypeBytes(),
                          recipient.entryId);
  }
}

// `partHeaders` are the tags and values of the part's Content-Type and Content-Disposition, for
// an attachment made of a MIME part. `stop`, when given, is looked at as a large part's data is
// written (ItemStopped passes).
void WriteAttachment(pstcore::message& target, const AttachmentContent& attachment, ItemStopCheck* stop,
                     const pstcore::attachment_texts& partHeaders = {}) {
  if (attachment.largePart != nullptr) {
    // Decoded and written block by block: the attachment never stands whole in memory.
    pstcore::data_tree_writer data(target.get_db());
    ReadDecodedContentInPieces(attachment.largePart, [&data, stop](const unsigned char* bytes, size_t size) {
      data.append(bytes, size);
      if (stop != nullptr) stop->Passed(size);
    });
    pstcore::WritePSTAttachment(target, attachment.fileName, attachment.contentLocation, attachment.contentId,
                                attachment.fileName, attachment.displayName, attachment.mimeType, data, std::wstring(),
                                false, attachment.renderedInBody, partHeaders);
    return;
  }
  pstcore::WritePSTAttachment(target, attachment.fileName, attachment.contentLocation, attachment.contentId,
                              attachment.fileName, attachment.displayName, attachment.mimeType, attachment.data,
                              std::wstring(), false, attachment.renderedInBody, partHeaders);
}

}  // namespace

uint64_t AddRecipientRow(pstcore::message& target, const std::wstring& name, int32_t recipientType,
                         const std::wstring& address, const std::wstring& addressType) {
  return AddRecipientRowWithId(target, WStringToUTF16LEBytes(name), recipientType, WStringToUTF16LEBytes(address),
                               WStringToUTF16LEBytes(addressType), MakeOneOffEntryId(name, addressType, address));
}

int GMimeToPSTMessageConverter::Convert(GMimeMessage* message, const Target& target) {
  return Write(PrepareMessage(message).get(), target);
}

int GMimeToPSTMessageConverter::Write(PreparedMessage* message, const Target& target) {
  if (message == nullptr) return 2;
  switch (message->kind) {
    case kSignedMessage:
    case kEncryptedMessage:
      // Outlook keeps a PGP/MIME encrypted message whole under the class of a signed one; it has
      // no body to show.
      target->write_prop(kTagMessageClass, std::wstring(L"IPM.Note.SMIME.MultipartSigned"));
      WriteHeaders(*message, *target);
      WriteBody(*message, *target);
      for (const AttachmentContent& attachment : message->attachments) WriteAttachment(*target, attachment, stop_);
      return 0;
    case kOpaqueSMimeMessage:
      target->write_prop(kTagMessageClass, std::wstring(L"IPM.Note.SMIME"));
      WriteHeaders(*message, *target);
      target->write_prop(ContentTypeTag(), std::move(message->contentType));
      for (const AttachmentContent& attachment : message->attachments) WriteAttachment(*target, attachment, stop_);
      return 0;
    default:
      WriteHeaders(*message, *target);
      WriteBody(*message, *target);
      WriteAttachments(*message, target);
      return 0;
  }
}

int GMimeToPSTMessageConverter::Classify(GMimeMessage* message) { return ClassifyMessage(message); }

void GMimeToPSTMessageConverter::WriteHeaders(GMimeMessage* message, const Target& target) {
  PreparedMessage prepared;
  PrepareHeaders(message, prepared);
  WriteHeaders(prepared, *target);
}

void GMimeToPSTMessageConverter::WriteHeaders(PreparedMessage& message, pstcore::message& target) {
  // Asked before anything is written, so that every converted message leaves the name in the
  // store's map.
  target.write_prop(ContentTypeTag(), std::move(message.headers.contentType));
  for (const auto& [tag, text] : message.texts) target.write_utf16_prop(tag, text);
  WriteHeaderProperties(target, message.headers);
  WriteMessageStates(target, store_, message.states, message.categories);
  target.write_utf16_prop(kTagTransportMessageHeaders, message.transportHeaders);
  WriteFrom(target, message.addresses);
  WriteDeliveredTo(target, message.addresses);
  WriteReplyTo(target, message.addresses);
  WriteRecipients(target, message);
  pstcore::SetNamedLongProperty(target, store_, kLidSideEffects, kPSETIDCommon, kSideEffectsValue);
  pstcore::SetNamedLongProperty(target, store_, kLidCurrentVersion, kPSETIDCommon, kCurrentVersionValue);
}

pstcore::prop_tag GMimeToPSTMessageConverter::ContentTypeTag() { return PartHeaderTag(kContentTypeHeaderName); }

pstcore::attachment_texts GMimeToPSTMessageConverter::PartHeaders(const std::wstring& contentType,
                                                                  const std::wstring& disposition) {
  if (contentType.empty()) return {};
  return {{ContentTypeTag(), contentType}, {PartHeaderTag(kContentDispositionHeaderName), disposition}};
}

pstcore::prop_tag GMimeToPSTMessageConverter::PartHeaderTag(const wchar_t* name) {
  // The map saves its node with each name it adds, so a new name is in the file's next commit.
  const pstcore::prop_id id =
      pstcore::GetOrCreateNamedPropByName(store_.get_name_map(), kPSInternetHeaders, name, true);
  return pstcore::make_prop_tag(id, pstcore::prop_type_wstring);
}

void GMimeToPSTMessageConverter::WriteBody(PreparedMessage& message, pstcore::message& target) {
  if (message.body) target.write_utf16_prop(kTagBody, *message.body);
  target.write_prop(kTagInternetCodepage, kCodePageUTF8);
  target.write_prop(kTagHtml, std::move(message.html));
  target.write_prop(kTagRtfInSync, false);
}

void GMimeToPSTMessageConverter::WriteAttachments(PreparedMessage& message, const Target& target) {
  for (const AttachmentContent& attachment : message.attachments) {
    WriteAttachment(*target, attachment, stop_, PartHeaders(attachment.partContentType, attachment.partDisposition));
  }
  for (PreparedMessage::Embedded& embedded : message.embedded) {
    if (embedded.file) {
      WriteAttachment(*target, *embedded.file, stop_);
      continue;
    }
    const Target child = pstcore::CreateEmbeddedMessageAttachment(
        *target, L"IPM.Note",
        {embedded.names.fileName, embedded.names.displayName, embedded.names.mimeType,
         PartHeaders(embedded.names.partContentType, embedded.names.partDisposition)});
    Write(embedded.message.get(), child);
    pstcore::WriteEmbeddedMessageObjects(*child);
  }
}

}  // namespace ZentrelMIMEEngineCommon
