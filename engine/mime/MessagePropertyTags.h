// The property tags that a converted mail message carries, as the published message object
// format names them (tag = property id << 16 | type), and the named properties it uses.
#pragma once

#include <cstdint>

#include "pst/messaging/name_id_map.h"

namespace ZentrelMIMEEngineCommon {

// Header texts (PT_UNICODE).
inline constexpr uint32_t kTagReturnPath = 0x1046001F;
inline constexpr uint32_t kTagSubject = 0x0037001F;
inline constexpr uint32_t kTagInternetMessageId = 0x1035001F;
inline constexpr uint32_t kTagInReplyToId = 0x1042001F;
inline constexpr uint32_t kTagInternetReferences = 0x1039001F;
inline constexpr uint32_t kTagTransportMessageHeaders = 0x007D001F;
inline constexpr uint32_t kTagMessageClass = 0x001A001F;

// Times (PT_SYSTIME).
inline constexpr uint32_t kTagClientSubmitTime = 0x00390040;
inline constexpr uint32_t kTagLastModificationTime = 0x30080040;
inline constexpr uint32_t kTagMessageDeliveryTime = 0x0E060040;

// Numbers (PT_LONG) and flags.
inline constexpr uint32_t kTagPriority = 0x00260003;
inline constexpr uint32_t kTagImportance = 0x00170003;
inline constexpr uint32_t kTagMessageFlags = 0x0E070003;
inline constexpr uint32_t kTagReadReceiptRequested = 0x0029000B;  // PT_BOOLEAN
inline constexpr uint32_t kMessageFlagRead = 0x00000001;

// Sender, sent-representing and received-by addresses.
inline constexpr uint32_t kTagSentRepresentingEntryId = 0x00410102;
inline constexpr uint32_t kTagSentRepresentingName = 0x0042001F;
inline constexpr uint32_t kTagSentRepresentingAddressType = 0x0064001F;
inline constexpr uint32_t kTagSentRepresentingEmailAddress = 0x0065001F;
inline constexpr uint32_t kTagSenderEntryId = 0x0C190102;
inline constexpr uint32_t kTagSenderName = 0x0C1A001F;
inline constexpr uint32_t kTagSenderAddressType = 0x0C1E001F;
inline constexpr uint32_t kTagSenderEmailAddress = 0x0C1F001F;
inline constexpr uint32_t kTagReceivedByEntryId = 0x003F0102;
inline constexpr uint32_t kTagReceivedByName = 0x0040001F;
inline constexpr uint32_t kTagReceivedByAddressType = 0x0075001F;
inline constexpr uint32_t kTagReceivedByEmailAddress = 0x0076001F;

// The four properties of one of those addresses.
struct AddressTags {
  uint32_t entryId;
  uint32_t name;
  uint32_t addressType;
  uint32_t emailAddress;
};
inline constexpr AddressTags kSentRepresentingTags = {kTagSentRepresentingEntryId, kTagSentRepresentingName,
                                                      kTagSentRepresentingAddressType,
                                                      kTagSentRepresentingEmailAddress};
inline constexpr AddressTags kSenderTags = {kTagSenderEntryId, kTagSenderName, kTagSenderAddressType,
                                            kTagSenderEmailAddress};
inline constexpr AddressTags kReceivedByTags = {kTagReceivedByEntryId, kTagReceivedByName, kTagReceivedByAddressType,
                                                kTagReceivedByEmailAddress};

// Reply recipients.
inline constexpr uint32_t kTagReplyRecipientNames = 0x0050001F;
inline constexpr uint32_t kTagReplyRecipientAddresses = 0x3FFC001F;
inline constexpr uint32_t kTagReplyRecipientEntries = 0x004F0102;

// Recipient display strings of the message, and the cells of a recipient row.
inline constexpr uint32_t kTagDisplayTo = 0x0E04001F;
inline constexpr uint32_t kTagDisplayCc = 0x0E03001F;
inline constexpr uint32_t kTagDisplayBcc = 0x0E02001F;
inline constexpr uint32_t kTagDisplayName = 0x3001001F;
inline constexpr uint32_t kTagRecipientType = 0x0C150003;
inline constexpr uint32_t kTagSmtpAddress = 0x39FE001F;
inline constexpr uint32_t kTagEmailAddress = 0x3003001F;
inline constexpr uint32_t kTagAddressType = 0x3002001F;
inline constexpr uint32_t kTagEntryId = 0x0FFF0102;
inline constexpr int32_t kRecipientTo = 1;
inline constexpr int32_t kRecipientCc = 2;
inline constexpr int32_t kRecipientBcc = 3;

// Bodies.
inline constexpr uint32_t kTagBody = 0x1000001F;
inline constexpr uint32_t kTagInternetCodepage = 0x3FDE0003;
inline constexpr uint32_t kTagHtml = 0x10130102;
inline constexpr uint32_t kTagRtfInSync = 0x0E1F000B;
inline constexpr int32_t kCodePageUTF8 = 65001;

// Attachments.
inline constexpr uint32_t kTagAttachmentContactPhoto = 0x7FFF000B;

// Named properties: the property sets, and the names and values the converter writes.
// PS_INTERNET_HEADERS {00020386-0000-0000-C000-000000000046}
inline constexpr pstcore::guid kPSInternetHeaders{
    {0x86, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// PSETID_Common {00062008-0000-0000-C000-000000000046}
inline constexpr pstcore::guid kPSETIDCommon{
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr wchar_t kContentTypeHeaderName[] = L"content-type";
// Of an attachment made of a MIME part: the part's Content-Disposition value (with the part's
// Content-Type under kContentTypeHeaderName); absent where the part had none.
inline constexpr wchar_t kContentDispositionHeaderName[] = L"content-disposition";
inline constexpr uint32_t kLidSideEffects = 0x8510;
inline constexpr int32_t kSideEffectsValue = 0x4000;
inline constexpr uint32_t kLidCurrentVersion = 0x8552;
inline constexpr int32_t kCurrentVersionValue = 0x23AD3;

}  // namespace ZentrelMIMEEngineCommon
