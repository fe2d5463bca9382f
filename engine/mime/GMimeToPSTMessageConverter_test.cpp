// The hand-written messages converted into PST messages of a store made from the empty template,
// committed, and read back from the file.
#include "engine/mime/GMimeToPSTMessageConverter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/mime/testing/TestMessages.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using Bytes = std::vector<uint8_t>;
using pstcore::const_property_object;

// A store made from the empty template, with one folder that receives the converted messages.
class ConverterTest : public ::testing::Test {
 protected:
  // The file must exist before Open, so it is made first. The path comes from folder_, which works
  // because folder_ is declared, and so constructed, before path_.
  ConverterTest() : path_(folder_.File("out.pst")) {
    PSTAssetStore::CreateFromTemplate(path_);
    Open();
  }

  // Replaces both handles, so that later reads go through a database newly opened on the file and
  // see what was committed to it. A converter holds a reference to the old store, so none may be
  // used after this call.
  void Open() {
    // The store is built on the database, so it is dropped before it.
    store_.reset();
    db_.reset();
    db_ = pstcore::open_database(std::wstring(path_.begin(), path_.end()), false);
    store_ = std::make_unique<pstcore::pst>(db_);
  }

  // The first subfolder below the root, taken without checking that there is one: the template has
  // to supply it. Each call opens the root anew from the current store, so the result belongs to
  // the database open at that moment.
  boost::shared_ptr<pstcore::folder> Folder() {
    const auto root = pstcore::open_root_folder(*store_);
    return *pstcore::get_subfolders(root).begin();
  }

  // Converts the message into a new message of the folder, commits it to the file and opens the
  // file again. Returns the message's node id.
  pstcore::node_id Convert(GMimeMessage* message, int expected = 0) {
    const auto folder = Folder();
    const auto target = pstcore::CreatePSTMessage(folder, L"IPM.Note");
    GMimeToPSTMessageConverter converter(*store_);
    // An unexpected result is recorded, but the steps below still run and the caller still gets an
    // id.
    EXPECT_EQ(converter.Convert(message, target), expected);
    // Convert leaves the target unsaved and commits just the messages embedded in it, so the
    // target itself is written here, then the folder's contents table. Both must come before the
    // database commit to be part of it.
    pstcore::WriteEmbeddedMessageObjects(*target);
    pstcore::ContentsTableLazy(*folder)->save();
    db_->commit(true);
    // Taken before Open: the id is the one thing that stays meaningful across the reopening, which
    // is why it is returned instead of the message object.
    const pstcore::node_id id = target->get_id();
    Open();
    return id;
  }

  pstcore::node_id ConvertFile(const std::string& name) {
    // The handle owns the parsed message and must live until Convert returns, since Convert
    // borrows the bare pointer.
    GObjectHandle<GMimeMessage> message = testing::LoadTestMessage(name);
    return Convert(message.get());
  }

  // Looks the node up in the database that is open now. The id must therefore come from a message
  // already committed, as the ids returned by Convert are.
  boost::shared_ptr<pstcore::message> Read(pstcore::node_id id) {
    return pstcore::MakeMessageObject(db_->lookup_node(id), Folder());
  }

  // Declared first so that it is destroyed last: the store and the database go before the folder
  // that holds their file. For the same reason db_ stands before store_.
  TempFolder folder_;
  std::string path_;
  boost::shared_ptr<pstcore::db_context> db_;
  std::unique_ptr<pstcore::pst> store_;
};

std::wstring Text(pstcore::message& m, uint32_t tag) {
  pstcore::property_bag& bag = m.get_property_bag();
  return bag.prop_exists(tag) ? const_property_object::read_prop_wstring(bag, tag) : L"<none>";
}

// A missing time reads as -1, which none of the expected times here equals.
int64_t Time(pstcore::message& m, uint32_t tag) {
  pstcore::property_bag& bag = m.get_property_bag();
  return bag.prop_exists(tag) ? const_property_object::read_prop_time_t(bag, tag) : -1;
}

// A missing property and an empty one both read as no bytes. A test that needs the difference asks
// prop_exists, as the check for absent HTML does.
Bytes Binary(pstcore::message& m, uint32_t tag) {
  pstcore::property_bag& bag = m.get_property_bag();
  return bag.prop_exists(tag) ? bag.get_value_variable(tag) : Bytes{};
}

// One recipient row with the six values AddRecipientRowWithId writes. The defaulted comparison
// covers all of them, so one EXPECT_EQ on a row checks every cell.
struct RecipientRow {
  std::wstring name;
  uint32_t type;
  std::wstring smtp;
  std::wstring email;
  std::wstring addressType;
  Bytes entryId;
  bool operator==(const RecipientRow&) const = default;
};

// A text cell comes back as its raw UTF-16LE bytes, the form the converter wrote, and is decoded
// here.
std::wstring CellText(pstcore::table& t, uint64_t row, uint32_t tag) {
  const Bytes bytes = t->read_cell(row, tag);
  return ZentrelStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
}

std::vector<RecipientRow> Recipients(pstcore::message& m) {
  pstcore::table& t = m.get_recipient_table();
  std::vector<RecipientRow> rows;
  for (uint64_t row = 0; row < t->size(); ++row) {
    rows.push_back({CellText(t, row, kTagDisplayName), static_cast<uint32_t>(t->get_cell_value(row, kTagRecipientType)),
                    CellText(t, row, kTagSmtpAddress), CellText(t, row, kTagEmailAddress),
                    CellText(t, row, kTagAddressType), t->read_cell(row, kTagEntryId)});
    // The writer gives a new row the id "size before it + 1", so the row at index 0 has id 1, the
    // next one id 2, with no gaps.
    EXPECT_EQ(t->get_row_id(row), row + 1);
  }
  return rows;
}

// The row expected for one SMTP recipient. The converter stores the same address as SMTP address
// and as e-mail address, and makes the entry id of the name, type and address, so three inputs
// determine the whole row.
RecipientRow Row(const std::wstring& name, uint32_t type, const std::wstring& address) {
  return {name, type, address, address, L"SMTP", MakeOneOffEntryId(name, L"SMTP", address)};
}

TEST_F(ConverterTest, PlainMessageHeadersTimesFlagsAndRecipients) {
  const auto m = Read(ConvertFile("plain-lf.eml"));
  EXPECT_EQ(Text(*m, kTagMessageClass), L"IPM.Note");
  EXPECT_EQ(Text(*m, kTagSubject), L"Plain text with LF line ends");
  EXPECT_EQ(Text(*m, kTagReturnPath), L"<ann@example.com>");
  EXPECT_EQ(Text(*m, kTagInternetMessageId), L"<plain-lf.1@example.com>");
  EXPECT_EQ(Text(*m, kTagInReplyToId), L"<earlier.7@example.org>");
  EXPECT_EQ(Text(*m, kTagInternetReferences), L"<first.3@example.org> <earlier.7@example.org>");
  // Submit time and last modification time are both written from the one sent time, so they agree.
  // Delivery has its own source and is 65 seconds later here.
  EXPECT_EQ(Time(*m, kTagClientSubmitTime), 1662987845);
  EXPECT_EQ(Time(*m, kTagLastModificationTime), 1662987845);
  EXPECT_EQ(Time(*m, kTagMessageDeliveryTime), 1662987910);
  pstcore::property_bag& bag = m->get_property_bag();
  EXPECT_EQ(bag.get_value_4(kTagPriority), 1u);
  EXPECT_EQ(bag.get_value_4(kTagImportance), 2u);
  EXPECT_EQ(bag.get_value_4(kTagMessageFlags), kMessageFlagRead);
  // The line break in front shows that the header starts its own line, and the one right after the
  // closing bracket that the stored headers are separated by a plain LF.
  EXPECT_NE(Text(*m, kTagTransportMessageHeaders).find(L"\nIn-Reply-To: <earlier.7@example.org>\n"),
            std::wstring::npos);

  EXPECT_EQ(Text(*m, kTagSentRepresentingName), L"Ann Example");
  EXPECT_EQ(Text(*m, kTagSentRepresentingEmailAddress), L"ann@example.com");
  EXPECT_EQ(Text(*m, kTagSentRepresentingAddressType), L"SMTP");
  EXPECT_EQ(Text(*m, kTagSenderName), L"Ann Example");
  EXPECT_EQ(Text(*m, kTagSenderEmailAddress), L"ann@example.com");
  EXPECT_EQ(Text(*m, kTagSenderAddressType), L"SMTP");
  // The sender is the same person as the sent-representing one in this message, so both entry ids
  // must equal this one, built from the same name, type and address.
  const Bytes from = MakeOneOffEntryId(L"Ann Example", L"SMTP", L"ann@example.com");
  EXPECT_EQ(Binary(*m, kTagSentRepresentingEntryId), from);
  EXPECT_EQ(Binary(*m, kTagSenderEntryId), from);
  // An address the message does not give is skipped as a whole by WriteDeliveredTo and
  // WriteReplyTo, so not even an empty property may appear.
  EXPECT_FALSE(bag.prop_exists(kTagReceivedByName));
  EXPECT_FALSE(bag.prop_exists(kTagReplyRecipientEntries));

  // Type 1 is a To recipient and 2 a Cc one (3 is Bcc, see the address groups test). Carol has no
  // display name, so her address stands in its place.
  EXPECT_EQ(Recipients(*m), (std::vector<RecipientRow>{Row(L"Bob Builder", 1, L"bob@example.org"),
                                                       Row(L"carol@example.net", 1, L"carol@example.net"),
                                                       Row(L"Dan, the Reviewer", 2, L"dan@example.com")}));
  // Each name is followed by a semicolon, the last one too, unlike the reply-to names. The comma
  // inside "Dan, the Reviewer" stays, and an empty list leaves no property at all.
  EXPECT_EQ(Text(*m, kTagDisplayTo), L"Bob Builder;carol@example.net;");
  EXPECT_EQ(Text(*m, kTagDisplayCc), L"Dan, the Reviewer;");
  EXPECT_FALSE(bag.prop_exists(kTagDisplayBcc));

  // The source has LF line ends, yet the stored body has CRLF.
  EXPECT_EQ(Text(*m, kTagBody), L"Hello Bob,\r\n\r\nthis message has LF line ends.\r\n-- \r\nAnn\r\n");
  EXPECT_EQ(bag.get_value_4(kTagInternetCodepage), 65001u);
  // WriteBody writes the HTML without asking whether there is any, so this pins down that a
  // message without HTML ends up without the property.
  EXPECT_FALSE(bag.prop_exists(kTagHtml));
  // Presence is checked apart from the value: the flag has to be stored as false, not left out.
  EXPECT_TRUE(bag.prop_exists(kTagRtfInSync));
  EXPECT_EQ(bag.get_value_1(kTagRtfInSync), 0u);
}

TEST_F(ConverterTest, SenderDeliveredToReplyToAndTheUnreadFlag) {
  const auto m = Read(ConvertFile("plain-crlf.eml"));
  EXPECT_EQ(Text(*m, kTagSentRepresentingName), L"Erin Sender");
  // This message has a Sender of its own, so the sender properties differ from the
  // sent-representing ones instead of repeating them.
  EXPECT_EQ(Text(*m, kTagSenderName), L"Assistant of Erin");
  EXPECT_EQ(Text(*m, kTagSenderEmailAddress), L"assistant@example.com");
  EXPECT_EQ(Text(*m, kTagReceivedByEmailAddress), L"bob@example.org");
  EXPECT_EQ(Text(*m, kTagReceivedByAddressType), L"SMTP");
  // Joined with a semicolon between the names and none at the end, unlike the display strings of
  // the recipient lists.
  EXPECT_EQ(Text(*m, kTagReplyRecipientNames), L"Frank;Grace");
  EXPECT_EQ(Text(*m, kTagReplyRecipientAddresses), L"frank@example.com;grace@example.net");
  // An 8-byte head and two entries, 184 bytes in all. The entries are equally long because both
  // names have 5 characters and both addresses 17.
  EXPECT_EQ(Binary(*m, kTagReplyRecipientEntries).size(), 8u + 88 + 88);
  pstcore::property_bag& bag = m->get_property_bag();
  EXPECT_EQ(bag.get_value_4(kTagMessageFlags), 0u);
  // The priority is read back unsigned, so the value -1 appears as 0xFFFFFFFF.
  EXPECT_EQ(bag.get_value_4(kTagPriority), 0xFFFFFFFFu);
  EXPECT_EQ(bag.get_value_4(kTagImportance), 0u);
  EXPECT_EQ(Text(*m, kTagBody), L"Line one.\r\nLine two, with caf\u00E9.\r\n");
}

TEST_F(ConverterTest, TheReadStateKeepsTheOtherFlags) {
  const auto folder = Folder();
  const auto target = pstcore::CreatePSTMessage(folder, L"IPM.Note");
  // Starts with 0x18, two bits that have nothing to do with the read state, to show that writing
  // the state changes its own bit alone.
  target->write_prop(kTagMessageFlags, int32_t{0x10 | 0x08});
  GObjectHandle<GMimeMessage> read = testing::ParseMessage("X-Mozilla-Status: 0001\nSubject: s\n\nx\n");
  GMimeToPSTMessageConverter converter(*store_);
  converter.WriteHeaders(read.get(), target);
  // Status 0001 has the read bit set: 0x18 | 0x01 = 0x19. The value is read from the open message,
  // so no commit is needed.
  EXPECT_EQ(target->get_property_bag().get_value_4(kTagMessageFlags), 0x19u);
  GObjectHandle<GMimeMessage> unread = testing::ParseMessage("X-Mozilla-Status: 8000\nSubject: s\n\nx\n");
  converter.WriteHeaders(unread.get(), target);
  // Status 8000 lacks the read bit, so the second writing has to clear it again on the same
  // target: 0x19 goes back to 0x18. Just leaving the old value alone would fail here.
  EXPECT_EQ(target->get_property_bag().get_value_4(kTagMessageFlags), 0x18u);
}

TEST_F(ConverterTest, GroupsAndNamesBeyondLatin1) {
  const auto groups = Read(ConvertFile("address-groups.eml"));
  const std::vector<RecipientRow> rows = Recipients(*groups);
  // Fatal on a mismatch, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Row(L"sam@example.com", 1, L"sam@example.com"));
  EXPECT_EQ(rows[1], Row(L"Tess", 1, L"tess@example.com"));
  // An address without a domain is kept as it is, and serves as the name too.
  EXPECT_EQ(rows[3], Row(L"localuser", 3, L"localuser"));
  EXPECT_EQ(Text(*groups, kTagDisplayBcc), L"localuser;");

  const auto cjk = Read(ConvertFile("cjk-names.eml"));
  EXPECT_EQ(Text(*cjk, kTagSubject), L"\u65E5\u672C\u8A9E\u306E\u4EF6\u540D");
  EXPECT_EQ(Text(*cjk, kTagSentRepresentingName), L"\u5C71\u7530\u592A\u90CE");
  const std::vector<RecipientRow> names = Recipients(*cjk);
  ASSERT_EQ(names.size(), 4u);
  // These two characters lie beyond the 16-bit range and take two UTF-16 units each, so the row
  // matches only if writing and reading handle surrogate pairs.
  EXPECT_EQ(names[2], Row(L"\U0002000B\U00020089 Astral", 2, L"astral@example.com"));
  EXPECT_EQ(Text(*cjk, kTagBody).substr(0, 5), L"\u6F22\u5B57\u3068\u304B\u306A");
}

TEST_F(ConverterTest, DatesFromReceivedAndDeliveryDate) {
  // Must exist before the conversion to catch what it logs.
  DiagnosticCapture log;
  const auto received = Read(ConvertFile("received-only.eml"));
  EXPECT_EQ(Time(*received, kTagClientSubmitTime), 1665295628);
  EXPECT_EQ(Time(*received, kTagMessageDeliveryTime), 1665295628);
  // Counted before the second file is converted, so the one message belongs to the first file.
  EXPECT_EQ(log.Count("Invalid date format"), 1);
  const auto delivered = Read(ConvertFile("delivery-date.eml"));
  // Here the two times differ by 733 seconds, so a delivery time merely copied from the sent time
  // would be noticed.
  EXPECT_EQ(Time(*delivered, kTagClientSubmitTime), 1665399600);
  EXPECT_EQ(Time(*delivered, kTagMessageDeliveryTime), 1665400333);
}

TEST_F(ConverterTest, BodiesOfEveryKind) {
  struct Case {
    const char* file;
    std::wstring bodyStart;
    std::string htmlStart;
  };
  const Case cases[] = {
      {"alternative.eml", L"Plain version.\r\n", "<html>"},
      {"related-cid.eml", L"Our logo:", "<html><body><p>Our logo:"},
      {"enriched.eml", L"Hi there", "<b>Hi</b>"},
      {"rtf-body.eml", L"Hello bold", "<"},
      {"latin1-qp.eml", L"Gr\u00FC\u00DF", ""},
      {"latin1-base64.eml", L"Gr\u00FC\u00DF", ""},
      {"encoded-subject.eml", L"", ""},
  };
  // Each file goes through a full conversion, commit and reopening; the messages pile up in the
  // same folder, and each is read by its own id.
  for (const Case& c : cases) {
    const auto m = Read(ConvertFile(c.file));
    // rfind with position 0 tests for a prefix without searching the rest of the text. An empty
    // expected start matches any text, so for such a row this check says nothing about the body.
    EXPECT_EQ(Text(*m, kTagBody).rfind(c.bodyStart, 0), 0u) << c.file;
    // Missing HTML reads as no bytes, which satisfies the rows with an empty start and fails those
    // that expect a tag.
    const Bytes html = Binary(*m, kTagHtml);
    EXPECT_EQ(std::string(html.begin(), html.end()).rfind(c.htmlStart, 0), 0u) << c.file;
    EXPECT_EQ(m->get_property_bag().get_value_4(kTagInternetCodepage), 65001u) << c.file;
  }
}

// Bodies that made the conversion grow with the square of their size: an RTF font name repeated
// by every paragraph, HTML nested 20,000 deep, enriched text opening 20,000 bold runs. Each now
// converts in time and memory in proportion to its size (the bounds are generous).
TEST_F(ConverterTest, HostileBodiesConvertInLinearTimeAndMemory) {
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string type;
    std::string body;
    std::wstring text;
  };
  // The sizes make quadratic work visible: a font name of 100,000 characters copied for each of
  // 20,000 paragraphs would come to 2,000,000,000 characters.
  const Case cases[] = {
      {"text/rtf", "{\\rtf1{\\fonttbl{\\f0 " + std::string(100000, 'A') + ";}}\\f0 " + repeat("x\\par ", 20000) + "}",
       L"x"},
      {"text/html", repeat("<div>", 20000) + "deep", L"deep"},
      {"text/enriched", repeat("<bold>", 20000) + "bold", L"bold"},
  };
  for (const Case& c : cases) {
    const std::string mail =
        "From: a@example.com\nSubject: hostile\nMIME-Version: 1.0\nContent-Type: " + c.type + "\n\n" + c.body + "\n";
    // Parsed before the clock starts, so the limits cover the conversion, the commit, the
    // reopening and the reading back, but not the parsing.
    GObjectHandle<GMimeMessage> message = testing::ParseMessage(mail);
    ASSERT_TRUE(message);
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const auto m = Read(Convert(message.get()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    // The text sits behind all the nesting, so finding it shows that the input was converted to
    // its end and not cut off to save time.
    EXPECT_NE(Text(*m, kTagBody).find(c.text), std::wstring::npos) << c.type;
    // The bound grows with the mail: the nested HTML is about 100,000 bytes, which allows about
    // 6,400,000 bytes of stored HTML.
    EXPECT_LT(Binary(*m, kTagHtml).size(), 64 * mail.size()) << c.type;
    EXPECT_LT(seconds, 60.0) << c.type;
    // ru_maxrss is the peak of the whole process and does not fall, so the difference is how far
    // this case raised the peak. 1024 * 1024 kilobytes is 1 GiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024L * 1024) << "kilobytes, " << c.type;
  }
}

// An attachment as read back: names, tags and bytes.
struct StoredAttachment {
  std::wstring fileName;
  // The converter passes one file name for both the short and the long name, so the two are
  // expected to be equal.
  std::wstring longFileName;
  std::wstring displayName;
  std::wstring contentId;
  std::wstring contentLocation;
  std::wstring mimeType;
  uint32_t method = 0;
  // PidTagAttachmentHidden and PidTagAttachFlags, 0 when absent; PidTagRenderingPosition.
  bool hidden = false;
  uint32_t flags = 0;
  uint32_t renderingPosition = 0;
  // Filled for an attachment stored by value, while `embedded` is set for an attached message; the
  // method decides which one is read, and the other stays empty.
  Bytes data;
  boost::shared_ptr<pstcore::message> embedded;
};

// A missing text reads as empty here, unlike in Text, so an attachment without a name is expected
// as L"".
std::wstring OptionalText(pstcore::property_bag& bag, uint32_t tag) {
  return bag.prop_exists(tag) ? const_property_object::read_prop_wstring(bag, tag) : L"";
}

// Reads the attachments in stored order, on which the tests rely when they index the result. The
// same call works for an embedded message, since that is opened as a message too.
std::vector<StoredAttachment> Attachments(const boost::shared_ptr<pstcore::message>& m) {
  std::vector<StoredAttachment> out;
  // A message without this property counts as having no attachments, and its attachment table is
  // not touched.
  if (!m->get_property_bag().prop_exists(pstcore::tag_has_attachments)) return out;
  for (auto it = m->attachment_begin(); !(it == m->attachment_end()); ++it) {
    pstcore::attachment a = *it;
    pstcore::property_bag& bag = a.get_property_bag();
    StoredAttachment stored;
    stored.fileName = OptionalText(bag, pstcore::tag_attach_filename);
    stored.longFileName = OptionalText(bag, pstcore::tag_attach_long_filename);
    stored.displayName = OptionalText(bag, pstcore::tag_display_name);
    stored.contentId = OptionalText(bag, pstcore::tag_attach_content_id);
    stored.contentLocation = OptionalText(bag, pstcore::tag_attach_content_location);
    stored.mimeType = OptionalText(bag, pstcore::tag_attach_mime_tag);
    stored.method = bag.get_value_4(pstcore::tag_attach_method);
    stored.hidden = bag.prop_exists(pstcore::tag_attachment_hidden) && bag.get_value_1(pstcore::tag_attachment_hidden);
    stored.flags = bag.prop_exists(pstcore::tag_attach_flags) ? bag.get_value_4(pstcore::tag_attach_flags) : 0;
    stored.renderingPosition = bag.get_value_4(pstcore::tag_rendering_position);
    if (stored.method == pstcore::attach_embedded_msg) {
      // Opened through the attachment itself, so the tests can go down level by level without
      // knowing node ids.
      stored.embedded = a.open_as_message();
    } else if (bag.prop_exists(pstcore::tag_attach_data_binary)) {
      stored.data = bag.get_value_variable(pstcore::tag_attach_data_binary);
    }
    out.push_back(std::move(stored));
  }
  return out;
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The length is given because the data contains zero bytes, at the first of which a plain C string
// would end. The literal is split after some hex escapes because a following letter such as "c"
// would otherwise be read as part of the escape.
const Bytes kPixelPNG = BytesOf(
    std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1F\x15\xC4\x89\0\0\0\rIDATx\xDA"
                "c\xF8\xCF\xC0\xF0\x1F\0\x05\0\x02\x01\xA0\xD4\xE2\xA7\0\0\0\0IEND\xAE"
                "B`\x82",
                70));

TEST_F(ConverterTest, EveryMessageCarriesTheCommonNamedValuesAndTheContentType) {
  const auto m = Read(ConvertFile("plain-lf.eml"));
  pstcore::property_bag& bag = m->get_property_bag();
  // The names are looked up, not created, in the store opened after the commit, so this also shows
  // that the name map itself reached the file.
  const pstcore::prop_id sideEffects = store_->lookup_prop_id(kPSETIDCommon, kLidSideEffects);
  const pstcore::prop_id version = store_->lookup_prop_id(kPSETIDCommon, kLidCurrentVersion);
  // The values are spelled out as numbers, so a change to the converter's constants fails here.
  EXPECT_EQ(bag.get_value_4(pstcore::make_prop_tag(sideEffects, pstcore::prop_type_long)), 0x4000u);
  EXPECT_EQ(bag.get_value_4(pstcore::make_prop_tag(version, pstcore::prop_type_long)), 0x23AD3u);
  const pstcore::prop_id contentType = store_->get_name_map().lookup(kPSInternetHeaders, L"content-type");
  EXPECT_EQ(Text(*m, pstcore::make_prop_tag(contentType, pstcore::prop_type_wstring)), L"text/plain; charset=us-ascii");
}

TEST_F(ConverterTest, InlinePicturesAndAttachmentsWithTheirNames) {
  const auto m = Read(ConvertFile("attachment-names.eml"));
  const std::vector<StoredAttachment> a = Attachments(m);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].fileName, L"shown.png");
  EXPECT_EQ(a[0].longFileName, L"shown.png");
  EXPECT_EQ(a[0].displayName, L"shown.png");
  EXPECT_EQ(a[0].contentId, L"shown.1@example.com");
  EXPECT_EQ(a[0].contentLocation, L"http://example.com/shown.png");
  EXPECT_EQ(a[0].mimeType, L"image/png");
  EXPECT_EQ(a[0].method, pstcore::attach_by_value);
  EXPECT_EQ(a[0].data, kPixelPNG);
  // The picture the HTML shows is shown in the body only; the others stay visible attachments.
  EXPECT_TRUE(a[0].hidden);
  EXPECT_EQ(a[0].flags, pstcore::att_rendered_in_body);
  EXPECT_EQ(a[0].renderingPosition, 0xFFFFFFFFu);
  // From 1 on, since the picture at 0 is the one the HTML shows.
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_FALSE(a[i].hidden) << i;
    EXPECT_EQ(a[i].flags, 0u) << i;
  }
  // Every part keeps its content id.
  EXPECT_EQ(a[1].contentId, L"unused.2@example.com");
  EXPECT_EQ(a[2].contentId, L"inline.3@example.com");
  // This part has a content id but no file name, and is still kept as an attachment.
  EXPECT_EQ(a[2].fileName, L"");
  EXPECT_EQ(a[3].fileName, L"\u00FCbersicht caf\u00E9.txt");
  EXPECT_EQ(a[3].contentId, L"dropped.4@example.com");
  EXPECT_EQ(a[3].contentLocation, L"");
  // Attachment bytes are stored as decoded, with no character conversion and no change of line
  // ends: the Latin-1 bytes stay, as do one CRLF and one bare LF. A message body would have been
  // converted.
  EXPECT_EQ(a[3].data, BytesOf("Zeile eins: Gr\xFC\xDF"
                               "e\r\nZeile zwei ohne Umbruch.\n"));
  EXPECT_EQ(a[4].fileName, L"\u65E5\u672C\u8A9E\u30D5\u30A1\u30A4\u30EB.bin");
  EXPECT_EQ(a[4].data, (Bytes{0, 1, 2, 3, 0xFF}));
  // Masked, because the same property also holds the read state.
  EXPECT_EQ(m->get_property_bag().get_value_4(kTagMessageFlags) & pstcore::msgflag_hasattach,
            pstcore::msgflag_hasattach);

  const auto related = Read(ConvertFile("related-cid.eml"));
  const std::vector<StoredAttachment> b = Attachments(related);
  ASSERT_EQ(b.size(), 2u) << "the inline picture first, then the attachment";
  EXPECT_EQ(b[0].contentId, L"logo.1@example.com");
  EXPECT_TRUE(b[0].hidden);
  EXPECT_EQ(b[0].data, kPixelPNG);
  EXPECT_FALSE(b[1].hidden);
  EXPECT_EQ(b[1].mimeType, L"application/pdf");
  EXPECT_EQ(std::string(b[1].data.begin(), b[1].data.end()).rfind("%PDF-1.4\n", 0), 0u);
}

// Kept whole for a reader that verifies it, with the bodies of its signed content for every other
// reader.
TEST_F(ConverterTest, SignedMessageIsOneAttachmentAndTheBodyOfItsContent) {
  const auto m = Read(ConvertFile("signed.eml"));
  EXPECT_EQ(Text(*m, kTagMessageClass), L"IPM.Note.SMIME.MultipartSigned");
  EXPECT_EQ(Text(*m, kTagSubject), L"A signed message");
  EXPECT_EQ(Text(*m, kTagSenderName), L"Sam Signer");
  // The body comes from the content inside the signature, although the signed entity is also kept
  // whole below.
  EXPECT_EQ(Text(*m, kTagBody), L"The signed text.\r\n");
  EXPECT_FALSE(m->get_property_bag().prop_exists(kTagHtml));
  const std::vector<StoredAttachment> a = Attachments(m);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].fileName, L"SMIME.p7m");
  EXPECT_EQ(a[0].displayName, L"SMIME.p7m");
  EXPECT_EQ(a[0].mimeType, L"multipart/signed");
  const std::string text(a[0].data.begin(), a[0].data.end());
  // The entity starts with its own Content-Type header, in the spelling of the source, while the
  // MIME tag above is in lower case. The headers of the message around it are not part of the
  // attachment.
  EXPECT_EQ(text.rfind("Content-Type: Multipart/SIGNED;", 0), 0u);
  EXPECT_EQ(text.find("not signed"), std::string::npos);
}

TEST_F(ConverterTest, OpaqueSMimeMessageIsOneAttachment) {
  const auto m = Read(ConvertFile("opaque-smime.eml"));
  EXPECT_EQ(Text(*m, kTagMessageClass), L"IPM.Note.SMIME");
  EXPECT_EQ(Text(*m, kTagSubject), L"An encrypted message");
  const pstcore::prop_id contentType = store_->get_name_map().lookup(kPSInternetHeaders, L"content-type");
  // The value is stored with its parameter, under the same named property that other messages use.
  EXPECT_EQ(Text(*m, pstcore::make_prop_tag(contentType, pstcore::prop_type_wstring)),
            L"application/x-pkcs7-mime; smime-type=enveloped-data");
  const std::vector<StoredAttachment> a = Attachments(m);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].fileName, L"smime.p7m");
  EXPECT_EQ(a[0].mimeType, L"application/x-pkcs7-mime");
  ASSERT_GE(a[0].data.size(), 4u);
  // The blob is stored decoded, not as the encoded text of the mail. The size check above keeps
  // begin() + 4 within the data.
  EXPECT_EQ(Bytes(a[0].data.begin(), a[0].data.begin() + 4), (Bytes{0x30, 0x80, 0x06, 0x09}));
}

TEST_F(ConverterTest, ForwardedMessageIsAnEmbeddedMessage) {
  const auto m = Read(ConvertFile("forwarded.eml"));
  const std::vector<StoredAttachment> a = Attachments(m);
  // WriteAttachments writes the plain attachments first and the embedded messages after them,
  // whatever their order in the mail.
  ASSERT_EQ(a.size(), 2u) << "the attachment part before the embedded message";
  EXPECT_EQ(a[0].fileName, L"notes.txt");
  EXPECT_EQ(a[0].data, BytesOf("Attached notes.\n"));
  ASSERT_TRUE(a[1].embedded);
  // Refers to the message owned by `a`, which therefore has to stay alive and unchanged below.
  pstcore::message& inner = *a[1].embedded;
  EXPECT_EQ(Text(inner, kTagMessageClass), L"IPM.Note");
  EXPECT_EQ(Text(inner, kTagSubject), L"Plain text");
  EXPECT_EQ(Text(inner, kTagSenderName), L"Finn");
  EXPECT_EQ(Time(inner, kTagClientSubmitTime), 1665954000);
  EXPECT_EQ(Text(inner, kTagBody), L"The forwarded text.\r\n");
  EXPECT_EQ(Recipients(inner), (std::vector<RecipientRow>{Row(L"Dora", 1, L"dora@example.com")}));
}

// An attached message is listed by the file name of its part (its Content-Disposition's, else its
// Content-Type's name), else by its subject, with the MIME tag message/rfc822.
TEST_F(ConverterTest, AnAttachedMessageIsListedByItsNames) {
  const struct {
    const char* headers;
    const wchar_t* fileName;
    const wchar_t* displayName;
  } cases[] = {
      {"Content-Type: message/rfc822\nContent-Disposition: attachment; filename=\"fwd.eml\"", L"fwd.eml", L"fwd.eml"},
      {"Content-Type: message/rfc822; name=\"returned.eml\"", L"returned.eml", L"returned.eml"},
      {"Content-Type: message/rfc822; name=\"=?utf-8?q?R=C3=BCckl=C3=A4ufer.eml?=\"", L"R\u00FCckl\u00E4ufer.eml",
       L"R\u00FCckl\u00E4ufer.eml"},
      {"Content-Type: message/rfc822\nContent-Disposition: inline", L"", L"The inner subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // A multipart with the attached message as its one part. Only the part's headers change from
    // case to case, so the names listed can come from nowhere else but them or the inner subject.
    const std::string text = std::string("Subject: outer\nContent-Type: multipart/mixed; boundary=o\n\n--o\n") +
                             c.headers +
                             "\n\nSubject: The inner subject\nFrom: In <in@example.com>\n\nInner text.\n--o--\n";
    GObjectHandle<GMimeMessage> message = testing::ParseMessage(text);
    const std::vector<StoredAttachment> a = Attachments(Read(Convert(message.get())));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_TRUE(a[0].embedded);
    EXPECT_EQ(a[0].method, pstcore::attach_embedded_msg);
    // In the last case the part has no name: the file name stays empty, and just the display name
    // falls back to the subject.
    EXPECT_EQ(a[0].fileName, c.fileName);
    EXPECT_EQ(a[0].longFileName, c.fileName);
    EXPECT_EQ(a[0].displayName, c.displayName);
    EXPECT_EQ(a[0].mimeType, L"message/rfc822");
    EXPECT_EQ(Text(*a[0].embedded, kTagSubject), L"The inner subject");
  }
}

TEST_F(ConverterTest, ForwardedSignedMessageKeepsItsOwnClass) {
  const std::string text =
      "Subject: Fwd: signed\nContent-Type: multipart/mixed; boundary=outer\n\n--outer\n"
      "Content-Type: text/plain\n\nSee below.\n--outer\nContent-Type: message/rfc822\n\n" +
      testing::ReadTestFile("signed.eml") + "\n--outer--\n";
  GObjectHandle<GMimeMessage> message = testing::ParseMessage(text);
  const auto m = Read(Convert(message.get()));
  // Write sets no class for an ordinary message, so the outer one keeps the class it was created
  // with.
  EXPECT_EQ(Text(*m, kTagMessageClass), L"IPM.Note");
  const std::vector<StoredAttachment> a = Attachments(m);
  // The text part became the body, so the forwarded message is the one attachment.
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].embedded);
  // The embedded message is created as "IPM.Note" and then goes through the same Write as a
  // top-level one, which replaces the class by its kind.
  EXPECT_EQ(Text(*a[0].embedded, kTagMessageClass), L"IPM.Note.SMIME.MultipartSigned");
  EXPECT_EQ(Text(*a[0].embedded, kTagSubject), L"A signed message");
  const std::vector<StoredAttachment> inner = Attachments(a[0].embedded);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].fileName, L"SMIME.p7m");
}

TEST_F(ConverterTest, MessagesNestedThreeDeep) {
  const auto m = Read(ConvertFile("nested-three.eml"));
  EXPECT_EQ(Text(*m, kTagBody), L"Outer text.\r\n");
  std::vector<StoredAttachment> a = Attachments(m);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].embedded);
  // A copy of the pointer, since `a` is assigned anew below and would otherwise take the message
  // with it.
  const auto second = a[0].embedded;
  EXPECT_EQ(Text(*second, kTagSubject), L"Level two");
  const Bytes html = Binary(*second, kTagHtml);
  EXPECT_EQ(std::string(html.begin(), html.end()).rfind("<p>Second <b>level</b>", 0), 0u);
  a = Attachments(second);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].contentId, L"pic.2@example.com") << "named by the second message's own HTML";
  EXPECT_EQ(a[0].mimeType, L"image/gif");
  ASSERT_TRUE(a[1].embedded);
  EXPECT_EQ(Text(*a[1].embedded, kTagSubject), L"Level three");
  EXPECT_EQ(Text(*a[1].embedded, kTagBody), L"Innermost text with caf\u00E9.\r\n");
  // The recursion ends here: the innermost message has nothing attached.
  EXPECT_TRUE(Attachments(a[1].embedded).empty());
}

TEST_F(ConverterTest, DeepNestingEndsInAMessageFile) {
  // The 500 levels must exceed the depth limit; otherwise the walk below would reach the bottom
  // message, which has no attachment, and fail there.
  GObjectHandle<GMimeMessage> message = testing::ParseMessage(testing::NestedMessages(500));
  ASSERT_TRUE(message);
  auto m = Read(Convert(message.get()));
  int depth = 1;
  // Goes down one embedded message per round, checking that each level has its own subject and
  // exactly one attachment, until that attachment is a file instead of a message.
  for (;;) {
    EXPECT_EQ(Text(*m, kTagSubject), L"Level " + std::to_wstring(depth));
    const std::vector<StoredAttachment> a = Attachments(m);
    ASSERT_EQ(a.size(), 1u) << depth;
    if (!a[0].embedded) {
      EXPECT_EQ(a[0].fileName, L"message.eml");
      EXPECT_EQ(a[0].displayName, L"Level " + std::to_wstring(depth + 1));
      EXPECT_EQ(a[0].mimeType, L"message/rfc822");
      const std::string text(a[0].data.begin(), a[0].data.end());
      EXPECT_EQ(text.rfind("Subject: Level " + std::to_string(depth + 1) + "\n", 0), 0u);
      // Everything below the limit is in the one file, down to the last level; nothing is dropped.
      EXPECT_NE(text.find("Subject: Level 500\n"), std::string::npos);
      EXPECT_NE(text.find("The bottom.\n"), std::string::npos);
      break;
    }
    m = a[0].embedded;
    ++depth;
  }
  // The top message is level 1 and is not embedded itself, so with the allowed number of embedded
  // messages below it the count of converted levels is one more than the limit.
  EXPECT_EQ(depth, GMimeToPSTMessageConverter::kMaxEmbeddedDepth + 1);
}

// Messages cut short at every line: whatever GMime builds from the head of a message converts
// into a message of the store, never failing or reading outside what it was given.
TEST_F(ConverterTest, MessagesCutAtEveryLineConvert) {
  // Keeps the diagnostics of the many broken messages out of the test's output.
  DiagnosticCapture quiet;
  const auto folder = Folder();
  GMimeToPSTMessageConverter converter(*store_);
  for (const char* name : {"signed.eml", "opaque-smime.eml", "nested-three.eml", "attachment-names.eml",
                           "related-cid.eml", "plain-crlf.eml"}) {
    const std::string bytes = testing::ReadTestFile(name);
    // Cuts at 0 and at each line break, and for each cut tries the text without and with the byte
    // there. For "ab\ncd\n" the lengths tried are 0, 1, 2, 3, 5 and 6, the last being the whole
    // text.
    for (size_t cut = 0; cut != std::string::npos; cut = bytes.find('\n', cut + 1)) {
      for (const size_t end : {cut, cut + 1}) {
        GObjectHandle<GMimeMessage> message = testing::ParseMessage(bytes.substr(0, end));
        // Where the parser builds no message there is nothing to convert.
        if (!message) continue;
        const auto target = pstcore::CreatePSTMessage(folder, L"IPM.Note");
        EXPECT_EQ(converter.Convert(message.get(), target), 0) << name << " cut at " << end;
        pstcore::WriteEmbeddedMessageObjects(*target);
      }
    }
  }
  // One commit for all of the messages: each was written in the loop, and the contents table is
  // saved once at the end.
  pstcore::ContentsTableLazy(*folder)->save();
  db_->commit(true);
}

TEST_F(ConverterTest, EmailAssetsConvertThemselves) {
  const auto folder = Folder();
  std::vector<pstcore::node_id> ids;
  EMLEmailAsset eml(std::string(MIME_TESTDATA_DIR) + "/plain-lf.eml");
  // Two quoted lines, because the mbox asset has to take away exactly one ">" from each: ">From"
  // becomes "From" and ">>From" becomes ">From".
  const std::string quoted = "Subject: Quoted lines\nFrom: Mo <mo@example.com>\n\n>From the start.\n>>From two.\n";
  MBOXEmailAsset mbox(std::vector<unsigned char>(quoted.begin(), quoted.end()));
  EMLEmailAsset unparsable(boost::make_shared<std::vector<unsigned char>>(), 0);
  // The assets live on the stack and are called through their common interface; the order fixes
  // ids[0] as the EML message and ids[1] as the mbox one.
  for (IEmailAsset* asset : std::initializer_list<IEmailAsset*>{&eml, &mbox}) {
    const auto target = pstcore::CreatePSTMessage(folder, L"IPM.Note");
    EXPECT_EQ(asset->ConvertToPST(store_.get(), target, nullptr, nullptr), kOperationSucceeded);
    pstcore::WriteEmbeddedMessageObjects(*target);
    ids.push_back(target->get_id());
  }
  const auto target = pstcore::CreatePSTMessage(folder, L"IPM.Note");
  // Whether empty input gives a message is left to the parser; if it gives none, the conversion
  // has to report failure.
  if (unparsable.Message() == nullptr) {
    EXPECT_EQ(unparsable.ConvertToPST(store_.get(), target, nullptr, nullptr), kOperationFailed);
  }
  pstcore::ContentsTableLazy(*folder)->save();
  db_->commit(true);
  Open();
  EXPECT_EQ(Text(*Read(ids[0]), kTagSubject), L"Plain text with LF line ends");
  const auto m = Read(ids[1]);
  EXPECT_EQ(Text(*m, kTagSenderName), L"Mo");
  EXPECT_EQ(Text(*m, kTagBody), L"From the start.\r\n>From two.\r\n") << "the mbox quoting is gone";
}

TEST_F(ConverterTest, ANullMessageWritesNothing) {
  const auto folder = Folder();
  const auto target = pstcore::CreatePSTMessage(folder, L"IPM.Note");
  // A new message already has properties of its own, so the list is compared with the one from
  // before instead of with an empty list.
  const std::vector<pstcore::prop_tag> before = target->get_property_bag().get_prop_list();
  GMimeToPSTMessageConverter converter(*store_);
  // Write returns 2 before it touches the target, which is what the unchanged property list
  // confirms.
  EXPECT_EQ(converter.Convert(nullptr, target), 2);
  EXPECT_EQ(target->get_property_bag().get_prop_list(), before);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
