// The round trip through both converters: every message of the MIME-to-PST test corpus is written
// into a PST message and written back out as MIME text (and as an mbox entry), and GMime reads the
// result. Subject, addresses, date, text and HTML bodies, attachment bytes and embedded messages
// must equal the original's, except where the PST cannot hold what the original had; each such
// case is named in the table below.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/testing/PSTMessageFixture.h"
#include "engine/mime/GMimeToPSTMessageConverter.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/LocalZone.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::PSTMessage;

// What the PST cannot hold of a corpus message, so that its round trip differs there. Besides
// these, every message keeps a text body in the PST: one without gets the text of its formatted
// body, which then comes back as a text part.
struct Limits {
  // The formatted body is not HTML (enriched text, RTF): the PST holds the HTML made of it.
  bool formattedBodyConverted = false;
  // The message has no Date field: the converter writes the date the importer found elsewhere.
  bool dateFromElsewhere = false;
  // The whole content is kept as one attachment (signed or opaque messages): compared whole.
  bool secure = false;
  // An address group is one recipient in the PST, whose address is the group's text: a header
  // block made from the recipients does not give its members back.
  bool groups = false;
};

const std::map<std::string, Limits> kCorpus = {
    {"plain-lf.eml", {}},
    {"plain-crlf.eml", {}},
    {"alternative.eml", {}},
    {"related-cid.eml", {}},
    {"latin1-base64.eml", {}},
    {"latin1-qp.eml", {}},
    {"encoded-subject.eml", {}},
    {"received-only.eml", {.dateFromElsewhere = true}},
    {"delivery-date.eml", {}},
    {"address-groups.eml", {.groups = true}},
    {"cjk-names.eml", {}},
    {"enriched.eml", {.formattedBodyConverted = true}},
    {"rtf-body.eml", {.formattedBodyConverted = true}},
    {"pgp-encrypted.eml", {}},
    {"undeclared-1252.eml", {}},
    {"forwarded.eml", {}},
    {"signed.eml", {.secure = true}},
    {"opaque-smime.eml", {.secure = true}},
    {"nested-three.eml", {}},
    {"attachment-names.eml", {}},
};

// Text compared without regard to its line ends and the white space at its end.
std::string Normalized(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string PartText(GMimeObject* part) {
  return part != nullptr && GMIME_IS_PART(part) ? Normalized(GetDecodedPartText(GMIME_PART(part), false)) : "";
}

std::vector<std::string> Addresses(GMimeMessage* message, GMimeAddressType type) {
  std::vector<std::string> addresses;
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      for (int j = 0; j < internet_address_list_length(members); ++j) {
        addresses.push_back(
            internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(members, j))));
      }
    } else {
      addresses.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    }
  }
  return addresses;
}

// The decoded bytes of every attachment and inline part, sorted.
std::vector<std::string> AttachmentBytes(const MessageParts& parts) {
  std::vector<std::string> bytes;
  for (const auto* list : {&parts.attachmentParts, &parts.inlineParts}) {
    for (const auto& part : *list) {
      std::string content;
      GetDecodedContent(part.get(), content);
      bytes.push_back(content);
    }
  }
  std::sort(bytes.begin(), bytes.end());
  return bytes;
}

MessageParts PartsOf(GMimeMessage* message) {
  MessageParts parts;
  g_mime_message_foreach(message, CollectMessageParts, &parts);
  return parts;
}

int64_t DateOf(GMimeMessage* message) {
  GDateTime* date = g_mime_message_get_date(message);
  return date != nullptr ? g_date_time_to_unix(date) : 0;
}

// Compares a message read back with its original; `synthesised` when its header block was made
// from the properties.
void ExpectSameMessage(GMimeMessage* original, GMimeMessage* back, const Limits& limits, bool synthesised,
                       const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(g_mime_message_get_subject(back), g_mime_message_get_subject(original));
  for (const GMimeAddressType type : {GMIME_ADDRESS_TYPE_FROM, GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC}) {
    if (limits.groups && synthesised && type != GMIME_ADDRESS_TYPE_FROM) continue;
    EXPECT_EQ(Addresses(back, type), Addresses(original, type)) << "address type " << type;
  }
  if (!limits.dateFromElsewhere) {
    EXPECT_EQ(DateOf(back), DateOf(original));
  }
  if (limits.secure) {
    EXPECT_EQ(PartText(g_mime_message_get_mime_part(back)), PartText(g_mime_message_get_mime_part(original)));
    return;
  }
  const MessageParts before = PartsOf(original);
  const MessageParts after = PartsOf(back);
  // A message without a text body gets one in the PST, made of its formatted body.
  if (before.textPart) {
    EXPECT_EQ(PartText(after.textPart.get()), PartText(before.textPart.get()));
  }
  if (!limits.formattedBodyConverted) {
    EXPECT_EQ(PartText(after.htmlPart.get()), PartText(before.htmlPart.get()));
  }
  EXPECT_EQ(AttachmentBytes(after), AttachmentBytes(before));
  ASSERT_EQ(after.embeddedMessages.size(), before.embeddedMessages.size());
  for (size_t i = 0; i < before.embeddedMessages.size(); ++i) {
    ExpectSameMessage(g_mime_message_part_get_message(before.embeddedMessages[i].get()),
                      g_mime_message_part_get_message(after.embeddedMessages[i].get()), Limits{}, synthesised,
                      where + " embedded " + std::to_string(i));
  }
}

TEST(MIMERoundTrip, CorpusThroughBothConverters) {
  testing::ScopedDefaultZone zone("Europe/Berlin");
  DiagnosticCapture quiet;
  converters_testing::PSTMessageFixture fixture;
  for (const auto& [name, limits] : kCorpus) {
    GObjectHandle<GMimeMessage> original = testing::LoadTestMessage(name);
    PSTMessage m = fixture.NewMessage();
    GMimeToPSTMessageConverter importer(fixture.Store());
    ASSERT_EQ(importer.Convert(original.get(), m), 0) << name;
    m = fixture.Commit(m);
    // As MIME text and as an mbox entry with the stored header block, and with a header block
    // made from the properties (an empty subject prefix asks for one).
    const std::wstring noPrefix;
    for (const int variant : {0, 1, 2}) {
      const bool mbox = variant == 1;
      ItemResult result(kOperationFailed);
      std::string text = converters_testing::ConvertToMIME(m, mbox, mbox, &result, variant == 2 ? &noPrefix : nullptr);
      EXPECT_EQ(result, kOperationSucceeded) << name;
      if (mbox) {
        ASSERT_EQ(text.rfind("From - ", 0), 0u) << name;
        text.erase(0, text.find('\n') + 1);
      }
      GObjectHandle<GMimeMessage> back = testing::ParseMessage(text);
      ExpectSameMessage(original.get(), back.get(), limits, variant == 2,
                        name + (variant == 1   ? " (mbox)"
                                : variant == 2 ? " (synthesised headers)"
                                               : ""));
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
