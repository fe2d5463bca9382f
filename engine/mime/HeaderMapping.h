// What the headers of a parsed message give its PST message: header texts, times, priority,
// importance, the state headers, the transport headers, and the sender, reply-to and recipient
// addresses. Of a header that stands more than once (Subject, Message-ID, Content-Type, Date ...)
// the first is taken, as mail readers take it.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/mime/MailAddresses.h"
#include "engine/mime/MessageStates.h"

namespace ZentrelMIMEEngineCommon {

struct HeaderProperties {
  // PT_UNICODE properties of Return-Path, Subject, Message-ID, In-Reply-To and References, by tag.
  std::map<uint32_t, std::wstring> texts;
  // The value of the named content-type property; empty when no Content-Type header has text.
  std::wstring contentType;
  // Client submit time and last modification time, in seconds since 1970.
  std::optional<int64_t> sentTime;
  std::optional<int64_t> deliveryTime;
  std::optional<int32_t> priority;
  // From Importance, else X-Priority, else X-MSMail-Priority, else Priority.
  std::optional<int32_t> importance;
  // A Disposition-Notification-To header asks for a read receipt.
  bool readReceiptRequested = false;
  // The headers that tell the message's states (read, flagged, tags ...), as they stand.
  MessageStateHeaders stateHeaders;
  // The header block as the message came, in UTF-8.
  std::string transportHeaders;
};

// Walks the message's own header list (not its MIME part's) once, in order. Times: the first Date
// header that parses gives the sent and modification times, and the delivery time while no
// Delivery-Date or Received header gave one; a Delivery-Date header always gives the delivery
// time, and the other two while no Date header gave them; Received headers count until the first one whose text
// after the last ";" parses. Each date that does not parse is a diagnostic line. When none gave a
// time, the date the message was stored (StoredDate) gives all three.
// When no Date header parsed and GetMessageDate finds a time, the message gets a Date header of
// that time (so the message is changed), and the transport headers carry it.
HeaderProperties MapHeaders(GMimeMessage* message);

// An address as the message stores it: normalised (NormalizeNameAndAddress, without extraction),
// with its SMTP one-off entry identifier.
struct SMTPAddress {
  std::wstring name;
  std::wstring address;
  std::vector<unsigned char> entryId;
};
SMTPAddress MakeSMTPAddress(AddressPair pair);

struct Recipient {
  SMTPAddress address;
  int32_t type;  // kRecipientTo, kRecipientCc or kRecipientBcc
};

// The most recipients a message is written with, and the most Reply-To addresses it keeps. A
// message that names more (a To header of two million addresses) is written with the first of
// them, in order, and the number left out is told: each recipient costs a row of the recipient
// table and its copies on the way there.
inline constexpr size_t kMaxRecipients = 10000;

// The bound of recipients that MapAddresses applies: kMaxRecipients, or the bound of the
// ScopedRecipientBound that lives (for tests, which show the bound with small messages).
size_t RecipientBound();
class ScopedRecipientBound {
 public:
  explicit ScopedRecipientBound(size_t bound);
  ~ScopedRecipientBound();
  ScopedRecipientBound(const ScopedRecipientBound&) = delete;
  ScopedRecipientBound& operator=(const ScopedRecipientBound&) = delete;

 private:
  size_t previous_;
};

// What the message's log line says of recipients left out past the bound.
std::string RecipientsLeftOutNote(size_t written, size_t leftOut);
// What it says of Reply-To addresses left out past the same bound.
std::string ReplyAddressesLeftOutNote(size_t kept, size_t leftOut);

struct AddressProperties {
  // The first From address (an entry GMime cannot parse gives the name a reader shows, with an
  // empty address: ParseAddressList); empty when From gives none.
  std::optional<SMTPAddress> sentRepresenting;
  // The first Sender address, else the From one.
  std::optional<SMTPAddress> sender;
  // The first Delivered-To address.
  std::optional<SMTPAddress> receivedBy;
  // Present whenever the message has a Reply-To header, also one that gives no address. At most
  // RecipientBound() addresses: the ones after it are only counted, in `replyToLeftOut`.
  std::optional<ReplyRecipients> replyTo;
  size_t replyToLeftOut = 0;
  // To, then Cc, then Bcc, each list in order; each member of a group is one recipient, and so is
  // an entry GMime cannot parse (its text the name, with an empty address). At most
  // RecipientBound(): the ones after it are only counted, in `recipientsLeftOut`.
  std::vector<Recipient> recipients;
  size_t recipientsLeftOut = 0;
  // Every name of the list's recipients above followed by ";"; empty for an empty list.
  std::wstring displayTo;
  std::wstring displayCc;
  std::wstring displayBcc;
};
AddressProperties MapAddresses(GMimeMessage* message);

}  // namespace ZentrelMIMEEngineCommon
