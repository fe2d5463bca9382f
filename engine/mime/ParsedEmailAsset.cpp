/*
 * Answers queries about one parsed GMime message and converts it into a PST message. Parse fills
 * the message that the queries, the summary and the conversion read, so it has to come first.
 * Conversion has two steps: PrepareForConversion may read everything ahead into prepared_, and
 * ConvertToPST moves that into written_, or prepares it there and then, before writing it. Source
 * states are put over the header states on either path. After the write, the reads noted on the
 * backing file decide whether the asset is marked incomplete.
 */
#include "engine/mime/ParsedEmailAsset.h"

#include <sys/stat.h>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/BodyAndAttachments.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/GMimeToPSTMessageConverter.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/RawMessageText.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;

std::wstring WideText(const char* utf8) { return utf8 == nullptr ? std::wstring() : UTF8ToWString(utf8); }

// Takes over a text GMime allocated.
std::wstring TakeGMimeText(char* utf8) {
  // The handle frees GMime's buffer when it leaves scope, after the wide copy has been made, and
  // also when the conversion throws.
  const GCharHandle text(utf8);
  return WideText(text.get());
}

// The list still belongs to the message, so callers must not release it. A kind with no case gives
// null, which GetAddresses skips.
InternetAddressList* AddressList(GMimeMessage* message, AddressKind kind) {
  switch (kind) {
    case kAddressFrom:
      return g_mime_message_get_from(message);
    case kAddressSender:
      return g_mime_message_get_sender(message);
    case kAddressTo:
      return g_mime_message_get_to(message);
    case kAddressCc:
      return g_mime_message_get_cc(message);
    case kAddressBcc:
      return g_mime_message_get_bcc(message);
    case kAddressReplyTo:
      return g_mime_message_get_reply_to(message);
  }
  return nullptr;
}

}  // namespace

void ParsedEmailAsset::Parse(const boost::shared_ptr<ZTLockable>& data) { mimeMessage = ParseMessageData(data); }

// Works without a message too: the sender and subject stay empty and the date is 0, so name
// becomes "From : ", "Date : (no date)" and "Subject : " on three lines, and id is left as it was.
time_t ParsedEmailAsset::BuildSummary() {
  GMimeMessage* message = mimeMessage.get();
  const time_t date = static_cast<time_t>(GetSentDate());
  std::wstring sender;
  if (message != nullptr) {
    InternetAddressList* list = g_mime_message_get_from(message);
    if (list == nullptr) list = g_mime_message_get_sender(message);
    if (list != nullptr && internet_address_list_length(list) > 0) {
      // Where PlainMailboxText gives no value, GMime's own rendering of the whole list is used.
      const std::optional<std::string> plain = PlainMailboxText(list);
      sender = plain ? UTF8ToWString(*plain)
                     : TakeGMimeText(internet_address_list_to_string(list, g_mime_format_options_get_default(), FALSE));
    }
    id = MessageId(message);
  }
  // Cleared first because the rest only appends; a second call would otherwise double the summary.
  name.clear();
  name.reserve(512);
  name += L"From : ";
  name += sender;
  name += L"\r\nDate : ";
  // A message without a date is not shown as sent at the start of 1970.
  name += date != 0 ? UTF8ToWString(FormatRFC822Date(&date, nullptr)) : std::wstring(L"(no date)");
  name += L"\r\nSubject : ";
  name += GetSubject();
  return date;
}

std::vector<std::pair<AddressKind, std::wstring>> ParsedEmailAsset::GetAddresses(const std::set<AddressKind>& kinds) {
  std::vector<std::pair<AddressKind, std::wstring>> addresses;
  GMimeMessage* message = mimeMessage.get();
  if (message == nullptr) return addresses;
  // The set iterates in ascending order, which gives the result its order by kind.
  for (const AddressKind kind : kinds) {
    InternetAddressList* list = AddressList(message, kind);
    if (list == nullptr) continue;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
      InternetAddress* address = internet_address_list_get_address(list, i);
      if (address == nullptr) continue;
      // FALSE asks GMime for readable names instead of encoded words.
      std::wstring text =
          TakeGMimeText(internet_address_to_string(address, g_mime_format_options_get_default(), FALSE));
      if (!text.empty()) addresses.emplace_back(kind, std::move(text));
    }
  }
  return addresses;
}

std::wstring ParsedEmailAsset::GetSubject() {
  if (!mimeMessage) return {};
  return UTF8ToWString(MessageSubject(mimeMessage.get()));
}

// 0 doubles as "no date", so a message dated exactly at the start of 1970 UTC looks like one
// without a date.
int64_t ParsedEmailAsset::GetSentDate() { return mimeMessage ? GetMessageDate(mimeMessage.get()) : 0; }

int64_t ParsedEmailAsset::GetReceivedDate() {
  GDateTimeHandle date = GetMessageReceivedDate(mimeMessage.get());
  return date ? g_date_time_to_unix(date.get()) : 0;
}

std::vector<std::wstring> ParsedEmailAsset::GetAttachmentNames() {
  std::vector<std::wstring> names;
  if (!mimeMessage) return names;
  MessageParts parts;
  // Stays in scope during the walk, so that messages attached in base64 share one bound of parts,
  // as in PrepareMessage.
  const DecodedMessagesBound bound;
  g_mime_message_foreach(mimeMessage.get(), CollectMessageParts, &parts);
  for (const auto* list : {&parts.attachmentParts, &parts.inlineParts}) {
    for (const GObjectHandle<GMimePart>& part : *list) {
      const std::string fileName = PartFileName(part.get());
      if (!fileName.empty()) names.push_back(UTF8ToWString(fileName));
    }
  }
  for (const GObjectHandle<GMimeMessagePart>& part : parts.embeddedMessages) {
    GMimeMessage* inner = g_mime_message_part_get_message(part.get());
    // An embedded message is listed by its subject: "Minutes" gives "Minutes.eml". A part holding
    // no message, or one without a subject, adds no name.
    const std::string subject = inner != nullptr ? MessageSubject(inner) : std::string();
    if (!subject.empty()) names.push_back(UTF8ToWString(subject + ".eml"));
  }
  return names;
}

// Has to follow PrepareMessage, which first fills the states from the headers and names the tags
// by the defaults.
void ParsedEmailAsset::ApplyStates(PreparedMessage& prepared) const {
  ApplySourceStates(prepared, sourceStates_, tagNames_ ? *tagNames_ : TagNames::Defaults());
}

uint64_t ParsedEmailAsset::PrepareForConversion() {
  // Prepared once: a walk begun ahead prepares its first item, the read-ahead then asks again.
  if (prepared_) return prepared_->ContentBytes();
  prepared_ = PrepareMessage(mimeMessage.get());
  // With no message, prepared_ stays null and a later call tries again.
  if (!prepared_) return 0;
  ApplyStates(*prepared_);
  return prepared_->ContentBytes();
}

ItemResult ParsedEmailAsset::ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (store == nullptr || !mimeMessage) return ItemResult::Failed(L"the message could not be read");
  ItemStopCheck stop(cancelable.get());
  GMimeToPSTMessageConverter converter(*store, stop);
  // What was kept is freed with the asset, on the thread that prepared it, not on the writing one.
  if (prepared_) {
    // The move leaves prepared_ null, so converting again prepares the message afresh.
    written_ = std::move(prepared_);
  } else {
    written_ = PrepareMessage(mimeMessage.get());
    if (!written_) return ItemResult(kOperationFailed);
    ApplyStates(*written_);
  }
  // Notes are logged before the write, so they reach the log even if Write throws. Unlike the
  // losses below, they do not change the result.
  if (logger) {
    for (const std::string& note : written_->notes) logger->Log(L"[Warning] " + UTF8ToWString(note), false, true);
  }
  ItemResult result(static_cast<OperationResultCode>(converter.Write(written_.get(), target)));
  // Runs after Write, so that reads made while writing count as well.
  NoteFileCutSinceRead(logger);
  // What was not converted as it stands is what the item was written without: the export names it,
  // with this reason, in the log and the report, and counts the item as written incomplete. The
  // message itself is whole in its source.
  for (const std::string& loss : written_->losses) result.AddLeftOut(UTF8ToWString(loss));
  return result;
}

void ParsedEmailAsset::NoteFileCutSinceRead(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!partsFile_) return;
  // Where a read of the message's bytes found the file's end.
  std::optional<uint64_t> shortAt = partsReads_ ? partsReads_->ShortAt() : std::nullopt;
  // A read that stopped at or beyond the message's last byte took nothing from this message.
  if (shortAt && *shortAt >= partsEnd_) shortAt.reset();
  struct stat status {};
  // If fstat fails, the file does not count as cut, and only a noted short read can still report
  // it.
  const bool cut = ::fstat(partsFile_->fd, &status) == 0 && static_cast<uint64_t>(status.st_size) < partsEnd_;
  // A file cut once every byte of the message was read cut nothing of what was written.
  const bool unread = !partsReads_ || partsReads_->Reached() < partsEnd_;
  // With partsEnd_ 1000 and a file now of 600 bytes, reads that reached 400 report a cut, while
  // reads that reached 1000 do not. Without noted reads, the file's size alone decides.
  if (!shortAt && !(cut && unread)) return;
  // A file that is long enough again, say 1200 bytes after a read stopped at 600, is reported with
  // the 600 of that read.
  const uint64_t held = cut ? static_cast<uint64_t>(status.st_size) : *shortAt;
  // Set before the logger is looked at, so the asset is marked even when nothing can be logged.
  AddAssetFlags(kAssetFlagIncomplete);
  if (logger) {
    logger->Log(L"[Warning] The file " + UTF8ToWString(partsPath_) +
                    L" was cut while its message was exported: the message runs to byte " + std::to_wstring(partsEnd_) +
                    L" of it, and it holds " + std::to_wstring(held) +
                    L" bytes now; the message is written with what the file held when it was read.",
                true, true);
  }
}

}  // namespace ZentrelMIMEEngineCommon
