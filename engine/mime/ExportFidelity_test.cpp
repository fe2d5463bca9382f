// The corpus of hand-written messages exported as the application exports a folder of .eml files
// (EML store, export driver, PST output), and read back field by field: by our reader against
// what each message says, and, when they are installed, by readpst and pffexport run as black
// boxes. The fidelity-*.eml messages are the shapes real mail carries that were once read wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/TestMessages.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

struct Attachment {
  std::string name;
  Bytes data;
  bool operator==(const Attachment&) const = default;
};

struct Recipient {
  std::wstring name;
  std::wstring address;
  uint32_t type;
  bool operator==(const Recipient&) const = default;
};

// One message as our reader finds it in the output file.
struct StoredMessage {
  std::optional<std::wstring> subject;
  std::optional<std::wstring> senderName;
  std::optional<std::wstring> senderAddress;
  std::optional<int64_t> sent;
  std::optional<std::wstring> body;
  std::string html;
  std::wstring transportHeaders;
  std::vector<Recipient> recipients;
  std::vector<Attachment> attachments;  // by value, top level, in order
};

std::optional<std::wstring> TextOf(pstcore::property_bag& bag, pstcore::prop_tag tag) {
  if (!bag.prop_exists(tag)) return std::nullopt;
  return pstcore::const_property_object::read_prop_wstring(bag, tag);
}

StoredMessage ReadStored(pstcore::message& m) {
  StoredMessage stored;
  pstcore::property_bag& bag = m.get_property_bag();
  stored.subject = TextOf(bag, kTagSubject);
  stored.senderName = TextOf(bag, kTagSentRepresentingName);
  stored.senderAddress = TextOf(bag, kTagSentRepresentingEmailAddress);
  if (bag.prop_exists(kTagClientSubmitTime)) {
    stored.sent = pstcore::const_property_object::read_prop_time_t(bag, kTagClientSubmitTime);
  }
  stored.body = TextOf(bag, kTagBody);
  if (bag.prop_exists(kTagHtml)) {
    const Bytes html = bag.get_value_variable(kTagHtml);
    stored.html.assign(html.begin(), html.end());
  }
  stored.transportHeaders = TextOf(bag, kTagTransportMessageHeaders).value_or(L"");
  pstcore::table& recipients = m.get_recipient_table();
  for (uint64_t row = 0; row < recipients->size(); ++row) {
    const auto text = [&](pstcore::prop_tag tag) {
      const Bytes bytes = recipients->read_cell(row, tag);
      return ZentrelStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
    };
    stored.recipients.push_back({text(kTagDisplayName), text(kTagEmailAddress),
                                 static_cast<uint32_t>(recipients->get_cell_value(row, kTagRecipientType))});
  }
  if (bag.prop_exists(pstcore::tag_has_attachments) && bag.get_value_1(pstcore::tag_has_attachments) != 0) {
    for (auto it = m.attachment_begin(); it != m.attachment_end(); ++it) {
      pstcore::attachment a = *it;
      pstcore::property_bag& attached = a.get_property_bag();
      if (attached.get_value_4(pstcore::tag_attach_method) != pstcore::attach_by_value) continue;
      EXPECT_TRUE(attached.prop_exists(pstcore::tag_attach_data_binary)) << "every attachment keeps its data";
      stored.attachments.push_back({WStringToUTF8(TextOf(attached, pstcore::tag_attach_long_filename).value_or(L"")),
                                    attached.prop_exists(pstcore::tag_attach_data_binary)
                                        ? attached.get_value_variable(pstcore::tag_attach_data_binary)
                                        : Bytes{}});
    }
  }
  return stored;
}

using external_tool::OnPath;

std::string ReadAll(const fs::path& root) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) all += TempFolder::ReadFile(entry.path().string()) + "\n";
  }
  return all;
}

// The corpus exported once for the whole suite: every message of the test data folder.
class ExportFidelity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    const fs::path source = folder_->Path() / "eml";
    fs::create_directories(source);
    for (const auto& entry : fs::directory_iterator(MIME_TESTDATA_DIR)) {
      if (entry.path().extension() == ".eml") fs::copy_file(entry.path(), source / entry.path().filename());
    }
    auto store = boost::make_shared<EMLAssetStore>(source.string(), L"EML Files", false, "");
    ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    PSTExportRequest request;
    request.chosenFolder = (folder_->Path() / "chosen").string();
    fs::create_directories(request.chosenFolder);
    for (const auto& child : store->GetRootFolder()->GetSubFolders()) request.folders.push_back(child);
    if (request.folders.empty()) request.folders.push_back(store->GetRootFolder());
    DiagnosticCapture quiet;
    result_ = new PSTExportResult(RunPSTExport(request, nullptr, nullptr));
    pstPath_ = (fs::path(result_->exportFolder) / "EML Export.pst").string();

    messages_ = new std::multimap<std::wstring, StoredMessage>;
    auto db = pstcore::open_database(std::wstring(pstPath_.begin(), pstPath_.end()), true);
    pstcore::pst pst(db);
    std::vector<boost::shared_ptr<pstcore::folder>> pending{pstcore::open_root_folder(pst)};
    while (!pending.empty()) {
      const auto folder = pending.back();
      pending.pop_back();
      for (const auto& child : pstcore::get_subfolders(folder)) pending.push_back(child);
      pstcore::table& contents = pstcore::ContentsTableLazy(*folder);
      for (uint64_t row = 0; row < contents->size(); ++row) {
        const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), folder);
        StoredMessage stored = ReadStored(*m);
        messages_->emplace(stored.subject.value_or(L""), std::move(stored));
      }
    }
  }
  static void TearDownTestSuite() {
    delete messages_;
    delete result_;
    delete folder_;
  }

  static const StoredMessage& Stored(const std::wstring& subject) {
    EXPECT_EQ(messages_->count(subject), 1u) << WStringToUTF8(subject);
    static const StoredMessage none;
    const auto found = messages_->find(subject);
    return found == messages_->end() ? none : found->second;
  }

  static TempFolder* folder_;
  static PSTExportResult* result_;
  static std::string pstPath_;
  static std::multimap<std::wstring, StoredMessage>* messages_;
};

TempFolder* ExportFidelity::folder_ = nullptr;
PSTExportResult* ExportFidelity::result_ = nullptr;
std::string ExportFidelity::pstPath_;
std::multimap<std::wstring, StoredMessage>* ExportFidelity::messages_ = nullptr;

TEST_F(ExportFidelity, EveryMessageIsExported) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(MIME_TESTDATA_DIR)) files += entry.path().extension() == ".eml";
  EXPECT_EQ(kOperationSucceeded, result_->outcome.code) << WStringToUTF8(result_->briefReport);
  EXPECT_EQ(static_cast<int64_t>(files), result_->outcome.processedCount);
  EXPECT_EQ(files, messages_->size());
}

// Each message once read wrong, as our reader finds it now.
TEST_F(ExportFidelity, EncodedWordsAreDecodedEachOnItsOwn) {
  const StoredMessage& m = Stored(L"Zero width joiners: \u20AC end");
  EXPECT_EQ(m.senderName, L"Ann-Beate");
  EXPECT_EQ(m.recipients, (std::vector<Recipient>{{L"J\u00F6rg M\u00FCller", L"jm@example.com", 1}}));
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0], (Attachment{"Report f\xC3\xBCr 2022.pdf", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4',
                                                                              '\n', '%', 'f', 'a', 'k', 'e', '\n'}}));
  EXPECT_EQ(Stored(L"=?utf-8?q?x?=").body, L"The subject only looks encoded.\r\n") << "decoded once";
}

TEST_F(ExportFidelity, AMessageWithoutHeadersKeepsItsBody) {
  const StoredMessage& m = Stored(L"");
  EXPECT_EQ(m.body, L"Just a body line, and no header at all.\r\nAnd a second one.\r\n");
  EXPECT_FALSE(m.senderName);
  EXPECT_EQ(m.transportHeaders, L"");
}

TEST_F(ExportFidelity, BodiesAndPartsThatFollowTheirHeadersDirectly) {
  EXPECT_EQ(Stored(L"Straight into the body").body, L"This first line is the body.\r\nSecond line.\r\n");
  EXPECT_EQ(Stored(L"Straight into the body").transportHeaders.find(L"first line"), std::wstring::npos);
  const StoredMessage& parts = Stored(L"Parts without a blank line");
  // The line end before a boundary belongs to the boundary.
  EXPECT_EQ(parts.body, L"Plain text right after its header.");
  EXPECT_EQ(parts.html, "<p>HTML right after its header.</p>");
  EXPECT_EQ(Stored(L"Text without a subtype").body, L"Caf\u00E9 au lait.\r\n");
  EXPECT_TRUE(Stored(L"Text without a subtype").attachments.empty());
}

TEST_F(ExportFidelity, AnEmptyAttachmentIsKept) {
  const StoredMessage& m = Stored(L"An empty attachment");
  EXPECT_EQ(m.attachments, (std::vector<Attachment>{{"empty.txt", {}}}));
}

TEST_F(ExportFidelity, DatesAddressesAndHeaderBlocks) {
  EXPECT_EQ(Stored(L"Zone against the time").sent, 978307260) << "2001-01-01 00:01:00 UTC";
  const StoredMessage& bounce = Stored(L"Undelivered mail returned to sender");
  EXPECT_EQ(bounce.senderName, L"MAILER DAEMON");
  EXPECT_FALSE(bounce.senderAddress) << "the null reverse-path has no address";
  const StoredMessage& groups = Stored(L"Group members");
  EXPECT_EQ(groups.recipients,
            (std::vector<Recipient>{{L"Bob", L"bob@example.com", 1}, {L"carol@example.com", L"carol@example.com", 1}}));
  const StoredMessage& raw = Stored(L"Caf\u00E9 cr\u00E8me");
  EXPECT_EQ(raw.senderName, L"Ren\u00E9");
  EXPECT_EQ(raw.sent, 1663668000) << "from the Received line";
  EXPECT_EQ(raw.transportHeaders,
            L"Received: from mx.example.com by mail.example.com; Tue, 20 Sep 2022 10:00:00 +0000\n"
            L"From: Ren\u00E9 <rene@example.com>\nSubject: Caf\u00E9 cr\u00E8me\nX-Note: na\u00EFve\n")
      << "the block as it came: no Date made up, 8-bit bytes read as windows-1252";
}

// Every message of the corpus against what GMime reads from the original. What the PST format
// cannot hold is left out of the comparison: line ends (a PST body has CR LF), the charset of the
// formatted body (stored as UTF-8), formats other than HTML (enriched text and RTF become HTML),
// and the insides of signed and encrypted messages (stored whole, as one attachment). The fields
// GMime itself reads wrong on the fidelity messages are checked above instead.
TEST_F(ExportFidelity, TheCorpusMatchesWhatGMimeReads) {
  const auto crlf = [](std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
      out += text[i];
    }
    return out;
  };
  for (const auto& entry : fs::directory_iterator(MIME_TESTDATA_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".eml" || name.starts_with("fidelity-")) continue;
    SCOPED_TRACE(name);
    GObjectHandle<GMimeMessage> original = testing::LoadTestMessage(name);
    const char* subject = g_mime_message_get_subject(original.get());
    const StoredMessage& m = Stored(UTF8ToWString(subject == nullptr ? "" : subject));

    InternetAddressList* from = g_mime_message_get_from(original.get());
    if (from != nullptr && internet_address_list_length(from) > 0) {
      InternetAddress* first = internet_address_list_get_address(from, 0);
      if (const char* fromName = internet_address_get_name(first); fromName != nullptr && *fromName != '\0') {
        EXPECT_EQ(m.senderName, UTF8ToWString(fromName));
      }
      EXPECT_EQ(m.senderAddress, UTF8ToWString(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first))));
    }
    if (GDateTime* date = g_mime_message_get_date(original.get())) {
      EXPECT_EQ(m.sent, g_date_time_to_unix(date));
    }

    size_t mailboxes = 0;
    for (InternetAddressList* list : {g_mime_message_get_to(original.get()), g_mime_message_get_cc(original.get()),
                                      g_mime_message_get_bcc(original.get())}) {
      for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        mailboxes +=
            INTERNET_ADDRESS_IS_GROUP(address)
                ? internet_address_list_length(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)))
                : 1;
      }
    }
    EXPECT_EQ(m.recipients.size(), mailboxes);

    GMimeObject* top = g_mime_message_get_mime_part(original.get());
    const bool secure =
        top != nullptr && (g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "signed") ||
                           g_mime_content_type_is_type(g_mime_object_get_content_type(top), "application", "*"));
    if (secure) continue;
    MessageParts parts;
    g_mime_message_foreach(original.get(), CollectMessageParts, &parts);
    if (parts.textPart) {
      EXPECT_EQ(m.body, UTF8ToWString(crlf(GetDecodedPartText(GMIME_PART(parts.textPart.get()), false))));
    }
    if (parts.htmlPart &&
        g_mime_content_type_is_type(g_mime_object_get_content_type(parts.htmlPart.get()), "text", "html")) {
      EXPECT_EQ(m.html, GetDecodedPartText(GMIME_PART(parts.htmlPart.get()), false));
    }
    std::vector<Bytes> expected;
    for (const auto* list : {&parts.inlineParts, &parts.attachmentParts}) {
      for (const auto& part : *list) {
        Bytes bytes;
        GetDecodedContent(part.get(), bytes);
        expected.push_back(bytes);
      }
    }
    std::vector<Bytes> stored;
    for (const Attachment& attachment : m.attachments) stored.push_back(attachment.data);
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);
  }
}

// The mended fields as the independent readers show them.
TEST_F(ExportFidelity, ReadpstFindsTheMendedBodiesAndAttachments) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  const fs::path out = folder_->Path() / "readpst";
  fs::create_directories(out);
  std::string output;
  ASSERT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", out.string(), pstPath_}, output), 0)
      << output;
  const std::string all = ReadAll(out);
  for (const char* text : {"Just a body line, and no header at all.", "This first line is the body.",
                           "Plain text right after its header.", "<p>HTML right after its header.</p>", "au lait."}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  bool empty = false;
  bool report = false;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with("empty.txt")) empty = empty || fs::file_size(entry.path()) == 0;
    if (file.ends_with("Report f\xC3\xBCr 2022.pdf")) report = true;
  }
  EXPECT_TRUE(empty) << "the empty attachment is written out, with no bytes";
  EXPECT_TRUE(report) << "the attachment keeps its whole name";
}

TEST_F(ExportFidelity, PffexportFindsTheMendedNamesSubjectsAndDates) {
  if (!OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const std::string target = (folder_->Path() / "pff").string();
  std::string output;
  ASSERT_EQ(external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target, pstPath_}, output), 0)
      << output;
  const std::string all = ReadAll(target + ".export");
  for (const char* text : {
           "Subject:\t\t\t\tZero width joiners: \xE2\x82\xAC end\n",
           "Sent representing name:\t\t\tAnn-Beate\n",
           "Display name:\t\tJ\xC3\xB6rg M\xC3\xBC"
           "ller\n",
           "Subject:\t\t\t\t=?utf-8?q?x?=\n",
           "Sent representing name:\t\t\tMAILER DAEMON\n",
           "Display name:\t\tBob\nEmail address:\t\tbob@example.com\n",
           "Client submit time:\t\t\tJan 01, 2001 00:01:00.000000000 UTC\n",
           "Subject:\t\t\t\tCaf\xC3\xA9 cr\xC3\xA8me\n",
       }) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(all.find("Display name:\t\tundisclosed-recipients"), std::string::npos) << "an empty group gives nobody";
  EXPECT_NE(all.find("Display name:\t\tcarol@example.com\nEmail address:\t\tcarol@example.com\n"), std::string::npos);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
