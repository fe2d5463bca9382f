// The way back, end to end: messages of the shapes real mail has (testdata/roundtrip) exported as
// the application exports a folder of .eml files (EML store, export driver, PST output), the
// output file read as a PST source, and each message written out again as MIME text by its e-mail
// asset. GMime reads original and result, and they are compared field by field: subject, every
// address with its name, date, identifiers, every header field the PST keeps, the bodies byte for
// byte, every attachment's bytes, name, type and content id, and the MIME structure. What the PST
// file cannot give back is listed per message with its reason; nothing else may differ.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/converters/testing/MIMEStructure.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/LocalZone.h"
#include "engine/mime/testing/TestMessages.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/OutputMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;

// What a message's way through the PST cannot give back, and why.
struct Differences {
  // The message had no Date field: the one written is the date the export found for it (its
  // Received line), since a message must have one.
  bool dateAdded = false;
  // The message had no Message-ID: the one written is made of the item, unique and stable.
  bool messageIdAdded = false;
  // The message's only body is HTML: the PST holds a text body made of it as well, which mail
  // readers and search need, so the message comes back as multipart/alternative.
  bool textMadeFromHtml = false;
  // A text part that names a file and is shown inline ("Content-Disposition: inline;
  // filename=notes.txt"): its text is joined into the body, as a reader shows it, and the file is
  // kept as an attachment, so the text body comes back with the file's text after its own and
  // the file comes back attached.
  bool inlineFileJoined = false;
  // The content id of an attachment that the HTML body does not name: the export keeps the
  // content ids of inline parts only (the MIME-to-PST direction, being changed to keep all).
  bool contentIdOfPlainAttachment = false;
};

const std::map<std::string, Differences> kFixtures = {
    {"plain.eml", {}},
    {"html.eml", {.textMadeFromHtml = true}},
    {"alternative.eml", {}},
    {"related.eml", {}},
    {"mixed.eml", {.contentIdOfPlainAttachment = true}},
    {"inline-file.eml", {.inlineFileJoined = true}},
    {"report.eml", {}},
    {"signed.eml", {}},
    {"no-date-no-id.eml", {.dateAdded = true, .messageIdAdded = true}},
    {"mailing-list.eml", {}},
    {"forwarded-global-news.eml", {}},
    {"pgp-mime-encrypted.eml", {}},
    {"first-part-named.eml", {}},
};

std::string ReadFixture(const std::string& name) {
  return TempFolder::ReadFile((fs::path(CONVERTERS_TESTDATA_DIR) / "roundtrip" / name).string());
}

// The header fields of an entity as (name, value as written, unfolded), without those that
// describe the entity, which the conversion writes anew, and without MIME-Version.
std::vector<std::pair<std::string, std::string>> MessageFields(GMimeObject* object) {
  std::vector<std::pair<std::string, std::string>> fields;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const std::string name = g_mime_header_get_name(header);
    if (boost::istarts_with(name, "Content-Type") || boost::iequals(name, "Content-Transfer-Encoding") ||
        boost::iequals(name, "Content-Disposition") || boost::iequals(name, "Content-ID") ||
        boost::iequals(name, "Content-Description") || boost::iequals(name, "MIME-Version")) {
      continue;
    }
    std::string value = g_mime_header_get_raw_value(header);
    std::string unfolded;
    for (const char c : value) {
      if (c != '\r' && c != '\n') unfolded += c;
    }
    fields.emplace_back(name, unfolded);
  }
  return fields;
}

std::vector<std::string> Addresses(GMimeMessage* message, GMimeAddressType type) {
  std::vector<std::string> addresses;
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
    const GCharHandle text(internet_address_to_string(internet_address_list_get_address(list, i), nullptr, false));
    addresses.emplace_back(text.get());
  }
  return addresses;
}

std::optional<int64_t> DateOf(GMimeMessage* message) {
  GDateTime* date = g_mime_message_get_date(message);
  if (date == nullptr) return std::nullopt;
  return g_date_time_to_unix(date);
}

std::string OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string FileName(GMimeObject* object) {
  if (GMIME_IS_PART(object)) return OrEmpty(g_mime_part_get_filename(GMIME_PART(object)));
  return OrEmpty(g_mime_object_get_content_disposition_parameter(object, "filename"));
}

struct Attachment {
  std::string bytes;
  std::string name;
  std::string type;
  std::string contentId;
  // The disposition word; empty where the part has no Content-Disposition.
  std::string disposition;
  bool operator==(const Attachment&) const = default;
};

// The leaf parts of a message other than its bodies, in the order they stand, without the parts of
// attached messages.
void CollectAttachments(GMimeObject* object, const MessageParts& bodies, std::vector<Attachment>& found) {
  if (GMIME_IS_MULTIPART(object)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i) {
      CollectAttachments(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), bodies, found);
    }
    return;
  }
  if (object == bodies.textPart.get() || object == bodies.htmlPart.get()) return;
  const std::string type = converters_testing::ContentType(object);
  Attachment attachment{"", FileName(object), type, OrEmpty(g_mime_object_get_content_id(object)),
                        OrEmpty(g_mime_object_get_disposition(object))};
  if (GMIME_IS_PART(object)) GetDecodedContent(GMIME_PART(object), attachment.bytes);
  found.push_back(attachment);
}

// The bytes of the first part of a multipart/signed as they stand in the text: what the signature
// covers.
std::string SignedContent(const std::string& text, GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  const char* boundary = top != nullptr ? g_mime_multipart_get_boundary(GMIME_MULTIPART(top)) : nullptr;
  if (boundary == nullptr) return {};
  const std::string delimiter = std::string("--") + boundary;
  const size_t first = text.find(delimiter + "\r\n");
  if (first == std::string::npos) return {};
  const size_t begin = first + delimiter.size() + 2;
  return text.substr(begin, text.find("\r\n" + delimiter, begin) - begin);
}

// The body of a top-level multipart as it stands in the text, from its first delimiter line to
// its closing one: every part with its own header lines, byte for byte.
std::string MultipartBody(const std::string& text, GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  const char* boundary =
      top != nullptr && GMIME_IS_MULTIPART(top) ? g_mime_multipart_get_boundary(GMIME_MULTIPART(top)) : nullptr;
  if (boundary == nullptr) return {};
  const std::string delimiter = std::string("--") + boundary;
  const size_t first = text.find(delimiter + "\r\n");
  const size_t closing = text.find(delimiter + "--", first == std::string::npos ? 0 : first);
  if (first == std::string::npos || closing == std::string::npos) return {};
  return text.substr(first, closing + delimiter.size() + 2 - first);
}

void ExpectSame(GMimeMessage* original, GMimeMessage* back, const Differences& differences, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(OrEmpty(g_mime_message_get_subject(back)), OrEmpty(g_mime_message_get_subject(original)));
  for (const GMimeAddressType type : {GMIME_ADDRESS_TYPE_FROM, GMIME_ADDRESS_TYPE_SENDER, GMIME_ADDRESS_TYPE_REPLY_TO,
                                      GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC}) {
    EXPECT_EQ(Addresses(back, type), Addresses(original, type)) << "addresses of type " << type;
  }
  if (differences.dateAdded) {
    EXPECT_FALSE(DateOf(original));
    EXPECT_TRUE(DateOf(back));
  } else {
    EXPECT_EQ(DateOf(back), DateOf(original));
  }
  const std::string originalId = OrEmpty(g_mime_message_get_message_id(original));
  const std::string backId = OrEmpty(g_mime_message_get_message_id(back));
  if (differences.messageIdAdded) {
    EXPECT_EQ(originalId, "");
    EXPECT_NE(backId, "");
  } else {
    EXPECT_EQ(backId, originalId);
  }
  std::vector<std::pair<std::string, std::string>> fields = MessageFields(GMIME_OBJECT(back));
  std::erase_if(fields, [&](const auto& field) {
    return (differences.dateAdded && field.first == "Date") ||
           (differences.messageIdAdded && field.first == "Message-ID");
  });
  EXPECT_EQ(fields, MessageFields(GMIME_OBJECT(original)));

  GMimeObject* originalTop = g_mime_message_get_mime_part(original);
  GMimeObject* backTop = g_mime_message_get_mime_part(back);
  ASSERT_NE(backTop, nullptr);
  const std::string structure = converters_testing::Structure(originalTop);
  EXPECT_EQ(converters_testing::Structure(backTop),
            differences.textMadeFromHtml ? "multipart/alternative[text/plain," + structure + "]" : structure);
  // Compared whole by the caller.
  if (GMIME_IS_MULTIPART_SIGNED(originalTop) || GMIME_IS_MULTIPART_ENCRYPTED(originalTop)) return;

  MessageParts before;
  g_mime_message_foreach(original, CollectMessageParts, &before);
  MessageParts after;
  g_mime_message_foreach(back, CollectMessageParts, &after);
  const auto text = [](const GObjectHandle<GMimeObject>& part) {
    return part && GMIME_IS_PART(part.get()) ? GetDecodedPartText(GMIME_PART(part.get()), false) : std::string();
  };
  if (differences.inlineFileJoined) {
    ASSERT_FALSE(before.inlineParts.empty());
    const std::string file = text(RetainGObject(GMIME_OBJECT(before.inlineParts[0].get())));
    EXPECT_EQ(text(after.textPart).find(text(before.textPart)), 0u);
    EXPECT_NE(text(after.textPart).find(file), std::string::npos);
  } else if (!differences.textMadeFromHtml) {
    EXPECT_EQ(text(after.textPart), text(before.textPart));
  }
  EXPECT_EQ(text(after.htmlPart), text(before.htmlPart));
  if (backTop != nullptr && GMIME_IS_MULTIPART(backTop)) {
    GMimeContentType* type = g_mime_object_get_content_type(backTop);
    EXPECT_EQ(OrEmpty(g_mime_content_type_get_parameter(type, "report-type")),
              OrEmpty(g_mime_content_type_get_parameter(g_mime_object_get_content_type(originalTop), "report-type")));
  }

  std::vector<Attachment> attachedBefore;
  CollectAttachments(originalTop, before, attachedBefore);
  std::vector<Attachment> attachedAfter;
  CollectAttachments(backTop, after, attachedAfter);
  ASSERT_EQ(attachedAfter.size(), attachedBefore.size());
  for (size_t i = 0; i < attachedBefore.size(); ++i) {
    Attachment expected = attachedBefore[i];
    if (differences.contentIdOfPlainAttachment && expected.type != "message/rfc822" &&
        attachedAfter[i].contentId.empty()) {
      expected.contentId.clear();
    }
    EXPECT_EQ(attachedAfter[i].bytes, expected.bytes) << "attachment " << i;
    EXPECT_EQ(attachedAfter[i].name, expected.name) << "attachment " << i;
    EXPECT_EQ(attachedAfter[i].type, expected.type) << "attachment " << i;
    EXPECT_EQ(attachedAfter[i].contentId, expected.contentId) << "attachment " << i;
    EXPECT_EQ(attachedAfter[i].disposition, expected.disposition) << "attachment " << i;
  }
  ASSERT_EQ(after.embeddedMessages.size(), before.embeddedMessages.size());
  for (size_t i = 0; i < before.embeddedMessages.size(); ++i) {
    ExpectSame(g_mime_message_part_get_message(before.embeddedMessages[i].get()),
               g_mime_message_part_get_message(after.embeddedMessages[i].get()), Differences{},
               where + ", attached message " + std::to_string(i));
  }
}

// What the PST holds of an attachment, as our reader finds it: its method, name, MIME tag and data
// (of an attached message, its subject and body).
struct StoredAttachment {
  bool message = false;
  std::wstring name;
  std::wstring mimeTag;
  std::string data;  // the bytes of a file, the subject and body of a message
  bool operator==(const StoredAttachment&) const = default;
};

void PrintTo(const StoredAttachment& a, std::ostream* os) {
  *os << "{" << (a.message ? "message " : "file ") << ZentrelStringUtilities::WStringToUTF8(a.name) << ", "
      << ZentrelStringUtilities::WStringToUTF8(a.mimeTag) << ", " << a.data << "}";
}

std::vector<StoredAttachment> StoredAttachments(pstcore::message& m) {
  std::vector<StoredAttachment> found;
  if (AttachmentCount(m) == 0) return found;
  for (auto it = m.attachment_begin(); it != m.attachment_end(); ++it) {
    pstcore::attachment a = *it;
    pstcore::property_bag& bag = a.get_property_bag();
    StoredAttachment stored{false, ReadText(bag, kTagDisplayName), ReadText(bag, kTagAttachMimeTag), ""};
    if (bag.get_value_4(kTagAttachMethod) == pstcore::attach_embedded_msg) {
      const boost::shared_ptr<pstcore::message> inner = a.open_as_message();
      stored.message = true;
      stored.data = ZentrelStringUtilities::WStringToUTF8(ReadText(inner->get_property_bag(), kTagSubject) + L"|" +
                                                          ReadText(inner->get_property_bag(), kTagBody));
    } else {
      const std::vector<uint8_t> bytes = bag.get_value_variable(kTagAttachDataBinary);
      stored.data.assign(bytes.begin(), bytes.end());
    }
    found.push_back(stored);
  }
  return found;
}

// What the PST holds of a message, as our reader finds it.
struct StoredMessage {
  std::wstring messageClass;
  std::wstring body;
  std::vector<StoredAttachment> attachments;
};

class ExportRoundTrip : public ::testing::Test {
 protected:
  // Exports the fixtures once and writes every message of the output file back as MIME text,
  // keyed by its subject.
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    converted_ = new std::map<std::string, std::string>;
    const fs::path source = folder_->Path() / "eml";
    fs::create_directories(source);
    for (const auto& [name, differences] : kFixtures) {
      fs::copy_file(fs::path(CONVERTERS_TESTDATA_DIR) / "roundtrip" / name, source / name);
    }
    DiagnosticCapture quiet;
    auto store = boost::make_shared<EMLAssetStore>(source.string(), L"EML Files", false, "");
    ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    PSTExportRequest request;
    request.chosenFolder = (folder_->Path() / "chosen").string();
    fs::create_directories(request.chosenFolder);
    for (const auto& child : store->GetRootFolder()->GetSubFolders()) request.folders.push_back(child);
    if (request.folders.empty()) request.folders.push_back(store->GetRootFolder());
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
    ASSERT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    ASSERT_EQ(result.pstFiles.size(), 1u);

    auto output = boost::make_shared<PSTAssetStore>(result.pstFiles[0].path, L"", nullptr, 0, "");
    ASSERT_EQ(kOperationSucceeded, output->Open({}, {}, {}, {}, false, 0, {}, {}));
    std::vector<boost::shared_ptr<IAssetFolder>> pending{output->GetRootFolder()};
    while (!pending.empty()) {
      const boost::shared_ptr<IAssetFolder> folder = pending.back();
      pending.pop_back();
      for (const auto& child : folder->GetSubFolders()) pending.push_back(child);
      const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
      for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
        const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(iterator->GetCurrent()->GetAsset());
        ASSERT_TRUE(mail);
        const auto text = boost::make_shared<std::string>();
        ASSERT_EQ(mail->WriteMIME(boost::make_shared<ZTStringData>(text), nullptr, nullptr), kOperationSucceeded);
        GObjectHandle<GMimeMessage> parsed = testing::ParseMessage(*text);
        ASSERT_TRUE(parsed);
        (*converted_)[OrEmpty(g_mime_message_get_subject(parsed.get()))] = *text;
      }
    }
    stored_ = new std::map<std::wstring, StoredMessage>;
    output_messages::VisitMessages(output->GetRootFolder(), [](const auto&, const std::wstring&, pstcore::message& m) {
      pstcore::property_bag& bag = m.get_property_bag();
      (*stored_)[ReadText(bag, kTagSubject)] = {ReadText(bag, kTagMessageClass), ReadText(bag, kTagBody),
                                                StoredAttachments(m)};
    });
    output->Close({}, {});
  }
  static void TearDownTestSuite() {
    delete converted_;
    delete stored_;
    delete folder_;
  }

  // What the PST holds of the message of `subject`.
  static const StoredMessage& Stored(const std::wstring& subject) {
    static const StoredMessage none;
    const auto found = stored_->find(subject);
    EXPECT_NE(found, stored_->end()) << ZentrelStringUtilities::WStringToUTF8(subject);
    return found == stored_->end() ? none : found->second;
  }

  static TempFolder* folder_;
  static std::map<std::wstring, StoredMessage>* stored_;
  static std::map<std::string, std::string>* converted_;
  testing::ScopedDefaultZone zone_{"Europe/Berlin"};
};

TempFolder* ExportRoundTrip::folder_ = nullptr;
std::map<std::wstring, StoredMessage>* ExportRoundTrip::stored_ = nullptr;
std::map<std::string, std::string>* ExportRoundTrip::converted_ = nullptr;

TEST_F(ExportRoundTrip, EveryFixtureComesBackEqual) {
  ASSERT_EQ(converted_->size(), kFixtures.size());
  for (const auto& [name, differences] : kFixtures) {
    const std::string text = ReadFixture(name);
    GObjectHandle<GMimeMessage> original = testing::ParseMessage(text);
    ASSERT_TRUE(original) << name;
    const auto found = converted_->find(OrEmpty(g_mime_message_get_subject(original.get())));
    ASSERT_NE(found, converted_->end()) << name;
    GObjectHandle<GMimeMessage> back = testing::ParseMessage(found->second);
    ExpectSame(original.get(), back.get(), differences, name + "\n" + found->second);
    if (GMIME_IS_MULTIPART_SIGNED(g_mime_message_get_mime_part(original.get()))) {
      const std::string signedContent = SignedContent(text, original.get());
      EXPECT_FALSE(signedContent.empty());
      EXPECT_EQ(SignedContent(found->second, back.get()), signedContent) << name << ": the signed bytes";
    }
    if (GMIME_IS_MULTIPART_ENCRYPTED(g_mime_message_get_mime_part(original.get()))) {
      const std::string encrypted = MultipartBody(text, original.get());
      EXPECT_FALSE(encrypted.empty());
      EXPECT_EQ(MultipartBody(found->second, back.get()), encrypted) << name << ": the encrypted entity";
    }
  }
}

// Forwarded messages of type message/global (UTF-8 headers) and message/news are attached messages
// as a message/rfc822 one is, under their own MIME tags; none vanishes.
TEST_F(ExportRoundTrip, ForwardedGlobalAndNewsMessagesAreAttachedMessages) {
  const StoredMessage& m = Stored(L"Two forwarded messages");
  EXPECT_EQ(m.body, L"Two messages I was sent, forwarded whole.\r\n");
  EXPECT_EQ(m.attachments, (std::vector<StoredAttachment>{{true, L"Gr\u00FC\u00DFe aus K\u00F6ln", L"message/global",
                                                           "Gr\xC3\xBC\xC3\x9F"
                                                           "e aus K\xC3\xB6ln|Viele Gr\xC3\xBC\xC3\x9F"
                                                           "e aus K\xC3\xB6ln.\r\n"},
                                                          {true, L"An old Usenet post", L"message/news",
                                                           "An old Usenet post|The text of the Usenet post.\r\n"}}));
}

// A PGP/MIME encrypted message is kept as Outlook keeps it: the class of a kept-whole secure
// message, no body, and the encrypted entity whole as its one attachment.
TEST_F(ExportRoundTrip, AnEncryptedMessageIsKeptWhole) {
  const StoredMessage& m = Stored(L"Encrypted minutes");
  EXPECT_EQ(m.messageClass, L"IPM.Note.SMIME.MultipartSigned");
  EXPECT_EQ(m.body, L"");
  const std::vector<StoredAttachment>& attachments = m.attachments;
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].name, L"SMIME.p7m");
  EXPECT_EQ(attachments[0].mimeTag, L"multipart/encrypted");
  const std::string text = ReadFixture("pgp-mime-encrypted.eml");
  const std::string entity = text.substr(text.find("Content-Type: multipart/encrypted;"));
  EXPECT_EQ(attachments[0].data.substr(attachments[0].data.find("\r\n\r\n")), entity.substr(entity.find("\r\n\r\n")))
      << "the encrypted entity byte for byte";
}

// The first part of a multipart/mixed, named by its type alone and without a disposition, is the
// body only; the other parts are the attachments, each kept.
TEST_F(ExportRoundTrip, AFirstNamedTextPartIsTheBodyOnly) {
  const StoredMessage& m = Stored(L"Minutes as the first part");
  EXPECT_EQ(m.body, L"The minutes of Monday's meeting.\r\n");
  std::vector<std::wstring> names;
  for (const StoredAttachment& a : m.attachments) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"agenda.pdf", L"chart.png", L"votes.csv"}));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
