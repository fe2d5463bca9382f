#include "engine/mime/PreparedMessage.h"

#include <algorithm>
#include <unordered_map>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MessageLayout.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/ParseRepairs.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToUTF16LEBytes;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF16LEBytes;

namespace {

std::wstring ContentLocationOf(GMimePart* part) {
  const char* location = g_mime_part_get_content_location(part);
  return location == nullptr ? std::wstring() : UTF8ToWString(location);
}

bool IsTextOfType(GMimePart* part, const char* subtype) {
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  return type != nullptr && g_mime_content_type_is_type(type, "text", subtype);
}

// The file name a piece of the body kept as an attachment is given when it names none: by the
// kind of text it holds.
std::string BodyFileName(GMimePart* part) {
  if (IsTextOfType(part, "html")) return "body.html";
  if (IsTextOfType(part, "rtf")) return "body.rtf";
  return "body.txt";
}

// The text and formatted pieces of the body too large to hold as its text (LargeBodyBytes), each
// once, in the order the plain-text reader and then the HTML reader show them.
std::vector<GMimePart*> LargeBodyParts(const MessageLayout& layout) {
  std::vector<GMimePart*> large;
  for (const std::vector<BodyPiece>* pieces : {&layout.plain, &layout.html}) {
    for (const BodyPiece& piece : *pieces) {
      GMimePart* part = piece.part.get();
      if (piece.kind == BodyPiece::kImage || StoredContentBytes(part) <= LargeBodyBytes()) continue;
      if (std::find(large.begin(), large.end(), part) == large.end()) large.push_back(part);
    }
  }
  return large;
}

// The layout without the pieces of `large`; it is formatted while a formatted piece or an image
// is left.
MessageLayout WithoutPieces(const MessageLayout& layout, const std::vector<GMimePart*>& large) {
  MessageLayout bounded = layout;
  const auto isLarge = [&large](const BodyPiece& piece) {
    return std::find(large.begin(), large.end(), piece.part.get()) != large.end();
  };
  std::erase_if(bounded.plain, isLarge);
  std::erase_if(bounded.html, isLarge);
  bounded.formatted = bounded.formatted && std::any_of(bounded.html.begin(), bounded.html.end(),
                                                       [](const BodyPiece& p) { return p.kind != BodyPiece::kText; });
  return bounded;
}

// The bodies of the layout. A piece too large to hold as text (LargeBodyParts) is kept as an
// attachment instead, written in pieces, and a sentence of the plain-text body and a note for the
// log say so, naming the message by its subject.
void PrepareBody(const MessageLayout& layout, const std::string& subject, PreparedMessage& prepared) {
  const std::vector<GMimePart*> large = LargeBodyParts(layout);
  BodyProperties body = MapBody(large.empty() ? layout : WithoutPieces(layout, large));
  for (GMimePart* part : large) {
    AttachmentContent attachment = DescribePartAttachment(part, std::wstring(), ContentIdReferences(std::string()),
                                                          std::string(), BodyFileName(part));
    const std::string name = ZentrelStringUtilities::WStringToUTF8(attachment.fileName);
    const std::string size = std::to_string(StoredContentBytes(part));
    std::string& text = body.body.emplace(body.body.value_or(std::string()));
    if (!text.empty()) text += text.back() == '\n' ? "\r\n" : "\r\n\r\n";
    text += "The text of this message (" + size + " bytes) is kept as the attachment " + name +
            ": a text this large is not shown as the message's body.\r\n";
    prepared.notes.push_back("The text of the message \"" + subject + "\" (" + size +
                             " bytes) is kept as the attachment " + name + ": a body of more than " +
                             std::to_string(LargeBodyBytes()) + " bytes is not shown as the message's text.");
    prepared.attachments.push_back(std::move(attachment));
  }
  if (body.body) prepared.body = ZentrelStringUtilities::UTF8ToUTF16LEBytes(*body.body);
  prepared.html.assign(body.html.begin(), body.html.end());
}

template <class Key>
std::string Lookup(const std::unordered_map<Key, std::string>& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

void PrepareAttachments(const MessageLayout& layout, int depth, PreparedMessage& prepared) {
  // Which attachments the HTML body shows (cid: references) is read once from the HTML made.
  const ContentIdReferences references(std::string(prepared.html.begin(), prepared.html.end()));
  for (const auto& part : layout.inlineParts) {
    prepared.attachments.push_back(DescribePartAttachment(part.get(), ContentLocationOf(part.get()), references,
                                                          Lookup(layout.imageContentIds, part.get()),
                                                          Lookup(layout.madeFileNames, part.get())));
  }
  for (const auto& part : layout.attachmentParts) {
    prepared.attachments.push_back(DescribePartAttachment(part.get(), std::wstring(), references, std::string(),
                                                          Lookup(layout.madeFileNames, part.get())));
  }
  for (const auto& part : layout.embeddedMessages) {
    PreparedMessage::Embedded embedded;
    if (depth >= kMaxEmbeddedMessageDepth) {
      embedded.file = DescribeMessageFileAttachment(part.get());
    } else {
      embedded.names = NamesOfAttachedMessage(part.get());
      embedded.message = PrepareMessage(g_mime_message_part_get_message(part.get()), depth + 1);
      if (embedded.message) {
        for (std::string& note : embedded.message->notes) prepared.notes.push_back("In an attached message: " + note);
        for (std::string& loss : embedded.message->losses) {
          prepared.losses.push_back("In an attached message: " + loss);
        }
      }
    }
    prepared.embedded.push_back(std::move(embedded));
  }
}

}  // namespace

uint64_t PreparedMessage::ContentBytes() const {
  uint64_t bytes = (body ? body->size() : 0) + html.size();
  for (const AttachmentContent& attachment : attachments) bytes += attachment.data.size();
  for (const Embedded& inner : embedded) {
    if (inner.message) bytes += inner.message->ContentBytes();
    if (inner.file) bytes += inner.file->data.size();
  }
  return bytes;
}

void PrepareHeaders(GMimeMessage* message, PreparedMessage& prepared) {
  prepared.headers = MapHeaders(message);
  prepared.transportHeaders = UTF8ToUTF16LEBytes(prepared.headers.transportHeaders);
  std::string().swap(prepared.headers.transportHeaders);
  prepared.addresses = MapAddresses(message);
  if (const size_t leftOut = prepared.addresses.recipientsLeftOut) {
    prepared.losses.push_back(RecipientsLeftOutNote(prepared.addresses.recipients.size(), leftOut));
  }
  if (const size_t leftOut = prepared.addresses.replyToLeftOut) {
    prepared.losses.push_back(ReplyAddressesLeftOutNote(RecipientBound(), leftOut));
  }
  // Converted here, so that the thread that writes them converts nothing.
  const auto take = [&prepared](uint32_t tag, std::wstring& text) {
    if (!text.empty()) prepared.texts.emplace_back(tag, WStringToUTF16LEBytes(text));
    std::wstring().swap(text);
  };
  for (auto& [tag, text] : prepared.headers.texts) take(tag, text);
  prepared.headers.texts.clear();
  AddressProperties& addresses = prepared.addresses;
  const auto takeAddress = [&take](std::optional<SMTPAddress>& address, const AddressTags& tags) {
    if (!address) return;
    take(tags.name, address->name);
    take(tags.emailAddress, address->address);
  };
  takeAddress(addresses.sentRepresenting, kSentRepresentingTags);
  takeAddress(addresses.sender, kSenderTags);
  takeAddress(addresses.receivedBy, kReceivedByTags);
  if (addresses.replyTo) {
    take(kTagReplyRecipientNames, addresses.replyTo->names);
    take(kTagReplyRecipientAddresses, addresses.replyTo->addresses);
  }
  take(kTagDisplayTo, addresses.displayTo);
  take(kTagDisplayCc, addresses.displayCc);
  take(kTagDisplayBcc, addresses.displayBcc);
  prepared.recipients.reserve(prepared.addresses.recipients.size());
  for (Recipient& recipient : prepared.addresses.recipients) {
    prepared.recipients.push_back({WStringToUTF16LEBytes(recipient.address.name), recipient.type,
                                   WStringToUTF16LEBytes(recipient.address.address),
                                   std::move(recipient.address.entryId)});
  }
  prepared.addresses.recipients.clear();
  prepared.states = StatesOfHeaders(prepared.headers.stateHeaders);
  prepared.categories = CategoriesOf(prepared.states, TagNames::Defaults());
}

void ApplySourceStates(PreparedMessage& prepared, const MessageStates& source, const TagNames& names) {
  prepared.states = OverlayStates(source, prepared.states);
  prepared.categories = CategoriesOf(prepared.states, names);
}

std::unique_ptr<PreparedMessage> PrepareMessage(GMimeMessage* message, int depth) {
  if (message == nullptr) return nullptr;
  // The messages attached to this one in base64 share one bound of parts.
  const DecodedMessagesBound bound;
  auto prepared = std::make_unique<PreparedMessage>();
  prepared->notes = ParseNotes(message);
  if (const std::optional<size_t> lines = DelimiterLinesOfMessageKeptWhole(message)) {
    prepared->losses.push_back(MessageKeptWholeNote(*lines));
  }
  prepared->kind = ClassifyMessage(message);
  PrepareHeaders(message, *prepared);
  switch (prepared->kind) {
    case kSignedMessage: {
      // Kept whole for a reader that verifies it; its content is the body for every other reader
      // and for search.
      GMimeObject* top = g_mime_message_get_mime_part(message);
      GMimeObject* content = GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0
                                 ? g_mime_multipart_get_part(GMIME_MULTIPART(top), GMIME_MULTIPART_SIGNED_CONTENT)
                                 : nullptr;
      PrepareBody(LayOutPart(content), MessageSubject(message), *prepared);
      prepared->attachments.push_back(DescribeWholeEntityAttachment(message));
      break;
    }
    case kEncryptedMessage:
      // Kept whole for a reader that decrypts it; no other reader can show its content.
      prepared->attachments.push_back(DescribeWholeEntityAttachment(message));
      break;
    case kOpaqueSMimeMessage:
      prepared->attachments.push_back(DescribeOpaqueSMimeAttachment(message, prepared->contentType));
      break;
    default: {
      const MessageLayout layout = LayOutMessage(message);
      PrepareBody(layout, MessageSubject(message), *prepared);
      PrepareAttachments(layout, depth, *prepared);
      break;
    }
  }
  return prepared;
}

}  // namespace ZentrelMIMEEngineCommon
