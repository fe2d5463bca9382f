/*
 * Exercises the two e-mail assets, one built over an .eml file or shared bytes and one over stored
 * mbox bytes, through reading, writing and conversion. Many expected values come from one fixed
 * message: its bytes go into an asset and are compared with the asset's headers, MIME output, mbox
 * entry and the message read back from a PST store. Tests that check a formatted date first set
 * the default zone to UTC, since the expected envelope line and description are written in UTC.
 * Files live in a temporary folder of each test, and the large-part limit that one test changes is
 * put back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/LocalZone.h"
#include "engine/mime/testing/TestMessages.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/testing/ConvertedMail.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ScopedDefaultZone;

// Line ends are bare LF and there is no envelope line, so tests can tell bytes passed through
// unchanged from bytes whose line ends or envelope were rewritten.
const std::string kMessage =
    "From: Ann Example <ann@example.com>\n"
    "To: Bob <bob@example.com>, carl@example.com\n"
    "Cc: Dora <dora@example.com>\n"
    "Subject: Hello there\n"
    "Date: Mon, 12 Sep 2022 15:04:05 +0000\n"
    "Message-ID: <id-1@example.com>\n"
    "\n"
    "Body line\n";

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

boost::shared_ptr<std::vector<unsigned char>> SharedBytes(const std::string& text) {
  return boost::make_shared<std::vector<unsigned char>>(text.begin(), text.end());
}

// The shared string is the sink and outlives the write, so it can be read afterwards. A failed
// write is only recorded here, because the fatal gtest assertions cannot be used in a function
// that returns a value.
std::string MIMEText(IEmailAsset& asset) {
  auto text = boost::make_shared<std::string>();
  EXPECT_EQ(asset.WriteMIME(boost::make_shared<ZTStringData>(text), nullptr, nullptr), kOperationSucceeded);
  return *text;
}

std::string MBOXEntry(IEmailAsset& asset) {
  std::ostringstream out;
  EXPECT_EQ(asset.WriteMBOXEntry(out, nullptr, nullptr), kOperationSucceeded);
  return out.str();
}

TEST(EMLEmailAssetTest, FromAFile) {
  ScopedDefaultZone zone("UTC");
  TempFolder folder;
  const std::string path = folder.Write("hello.eml", kMessage);
  EMLEmailAsset asset(path);
  EXPECT_TRUE(asset.IsReadable());
  // The name joins three labelled header values with CR LF, and the date is the header's own text,
  // not a reformatted one.
  EXPECT_EQ(asset.GetName(),
            L"From : Ann Example <ann@example.com>\r\nDate : Mon, 12 Sep 2022 15:04:05 +0000\r\nSubject : Hello there");
  // An asset opened from a path describes itself by that path; the dated form is checked in the
  // shared-bytes test.
  EXPECT_EQ(asset.GetDescription(), std::wstring(path.begin(), path.end()));
  EXPECT_EQ(asset.GetID(), "id-1@example.com");
  EXPECT_EQ(asset.GetSize(), kMessage.size());
  EXPECT_EQ(asset.GetAssetType(), kAssetEmail);
  EXPECT_EQ(asset.GetAssetFlags(), 0);
  EXPECT_EQ(asset.GetSubject(), L"Hello there");
  // Seconds since 1970 in UTC: 19247 days are 1662940800, and 15:04:05 adds 54245.
  EXPECT_EQ(asset.GetSentDate(), 1662995045);
  // The LF line ends come back untouched, whereas the mbox asset writes CR LF for MIME.
  EXPECT_EQ(MIMEText(asset), kMessage);
  std::ostringstream xml;
  EXPECT_THROW(asset.ConvertToXML(xml, nullptr, nullptr), std::runtime_error);
}

// A large .eml file, read from as its parts are written, that is cut after it was opened: the
// message goes out as far as the file goes, marked incomplete, and the file is named with the
// byte the message ran to and the bytes it holds now. One that grew or stayed is written whole.
TEST(EMLEmailAssetTest, ALargeFileCutWhileItsMessageIsWrittenMarksItIncomplete) {
  struct Case {
    const char* name;
    int change;  // bytes taken off (negative: added) after the file was opened
    bool incomplete;
  };
  const Case cases[] = {{"cut in its attachment", 40000, true}, {"grown", -100, false}, {"unchanged", 0, false}};
  // Lowers the limit far below the attachment, whose 1200 lines of 77 characters make 92400 bytes
  // of base64, so that it counts as a large part.
  SetLargePartBytes(4096);
  // A shared_ptr made from null with a deleter still runs the deleter when it goes out of scope,
  // so the default limit comes back even when an ASSERT leaves the test early.
  const std::shared_ptr<void> restore(nullptr, [](void*) { SetLargePartBytes(kDefaultLargePartBytes); });
  std::string text =
      "From: a@example.com\nSubject: large\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain\n\nBody.\n--b\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
      "Content-Transfer-Encoding: base64\n\n";
  for (int i = 0; i < 1200; ++i) text += std::string(76, 'A') + "\n";
  text += "--b--\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.Write("large.eml", text);
    // Opened before the file is changed. Resizing and appending work on the same file in place, so
    // this descriptor sees the new length. It is handed to the asset, and the test does not close
    // it itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EMLEmailAsset asset(path, fd, 0, text.size());
    ASSERT_TRUE(asset.IsReadable());
    // Nothing is missing when the file is opened; the incomplete flag may appear only once the
    // conversion has read the shortened file.
    EXPECT_EQ(asset.GetAssetFlags(), 0);
    // The cut takes the 6 bytes of the closing boundary and 39994 of the base64 text, which leaves
    // the headers, the body and 52406 bytes of the attachment's text.
    if (c.change > 0) std::filesystem::resize_file(path, text.size() - static_cast<size_t>(c.change));
    // The added line breaks fall after the closing boundary, so the message itself is unchanged
    // and must not be reported.
    if (c.change < 0) std::ofstream(path, std::ios::app) << std::string(static_cast<size_t>(-c.change), '\n');

    const auto logger = boost::make_shared<RecordingLogger>();
    EXPECT_EQ(converted_mail::ConvertIntoNewPST(asset, folder.File("out.pst"), logger), kOperationSucceeded);
    EXPECT_EQ((asset.GetAssetFlags() & kAssetFlagIncomplete) != 0, c.incomplete);
    // The line is built with the cut of the first case. It holds the full size seen at opening and
    // the size now, and the other two cases must not log it.
    const std::wstring line = L"[Warning] The file " + ZentrelStringUtilities::UTF8ToWString(path) +
                              L" was cut while its message was exported: the message runs to byte " +
                              std::to_wstring(text.size()) + L" of it, and it holds " +
                              std::to_wstring(text.size() - 40000) +
                              L" bytes now; the message is written with what the file held when it was read.";
    int named = 0;
    // Each comparison adds 0 or 1, and an entry counts only if it matches exactly and went to both
    // memory and file. The expected 1 therefore also rules out a warning repeated for each read.
    for (const auto& logged : logger->Lines()) named += logged.message == line && logged.toMemory && logged.toFile;
    EXPECT_EQ(named, c.incomplete ? 1 : 0);
  }
}

TEST(EMLEmailAssetTest, UnreadablePathsGiveNoMessage) {
  TempFolder folder;
  std::filesystem::create_directory(folder.Path() / "dir.eml");
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so an
  // asset that opened the pipe that way would hang this test instead of failing it.
  ASSERT_EQ(mkfifo(folder.File("pipe.eml").c_str(), 0600), 0);
  // Each path fails differently: the first does not exist, the directory can be opened for reading
  // but not read as a file, and the pipe is not a regular file.
  for (const std::string& path : {folder.File("missing.eml"), folder.File("dir.eml"), folder.File("pipe.eml")}) {
    EMLEmailAsset asset(path);
    EXPECT_FALSE(asset.IsReadable()) << path;
    EXPECT_EQ(asset.GetSize(), 0u);
    EXPECT_EQ(asset.GetName(), L"");
    EXPECT_EQ(asset.Message(), nullptr);
    EXPECT_EQ(asset.GetSentDate(), 0);
  }
}

TEST(EMLEmailAssetTest, FromSharedBytes) {
  ScopedDefaultZone zone("UTC");
  auto bytes = SharedBytes(kMessage);
  // The flag given at construction is reported as it is, and does not stop the bytes from being
  // written in full.
  EMLEmailAsset asset(bytes, kAssetFlagIncomplete);
  EXPECT_EQ(asset.GetAssetFlags(), kAssetFlagIncomplete);
  EXPECT_EQ(asset.GetSize(), kMessage.size());
  EXPECT_EQ(MIMEText(asset), kMessage);
  // Without a description of its own, the asset describes itself by its date and subject.
  EXPECT_EQ(asset.GetDescription(), L"2022-09-12 15-04-05 Hello there");

  // With no bytes there is no message, yet the queries answer with empty results. The conversion
  // gets null for all its arguments, so it has to fail before it uses the store or the target
  // message.
  EMLEmailAsset empty(boost::make_shared<std::vector<unsigned char>>(), 0);
  EXPECT_EQ(empty.GetSize(), 0u);
  EXPECT_TRUE(empty.GetAddresses({kAddressFrom, kAddressTo}).empty());
  EXPECT_TRUE(empty.GetAttachmentNames().empty());
  EXPECT_EQ(empty.ConvertToPST(nullptr, nullptr, nullptr, nullptr), kOperationFailed);
}

TEST(EMLEmailAssetTest, WriteMIMEReportsAShortOutput) {
  // The fixed output cannot take all 30000 bytes, and a write that falls short must come back as a
  // failure, not as a truncated success.
  EMLEmailAsset asset(SharedBytes(std::string(30000, 'x')), 0);
  auto fixed = boost::make_shared<ZTFixedData>(boost::make_shared<ZTFixedBytes>());
  EXPECT_EQ(asset.WriteMIME(fixed, nullptr, nullptr), kOperationFailed);
}

TEST(EMLEmailAssetTest, MBOXEntryQuotesFromLines) {
  ScopedDefaultZone zone("UTC");
  // One entry shows four steps: the envelope line is made from the Date header, CR LF becomes LF,
  // the body line beginning with "From " gains a ">", and the unfinished last line gets its line
  // end before the blank line that closes the entry.
  EMLEmailAsset asset(SharedBytes("Subject: s\r\nDate: Mon, 12 Sep 2022 15:04:05 +0000\r\n\r\nFrom here\r\nend"), 0);
  EXPECT_EQ(
      MBOXEntry(asset),
      "From - Mon Sep 12 15:04:05 2022\nSubject: s\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\n>From here\nend\n\n");
}

TEST(EmailAssetTest, EntryWritersReportAFailingStream) {
  EMLEmailAsset eml(SharedBytes(kMessage), 0);
  MBOXEmailAsset mbox(Bytes(kMessage));
  std::ostringstream failed;
  // The stream is bad before the first byte, so both writers must look at its state; inserting
  // into a bad stream does not throw by default.
  failed.setstate(std::ios::badbit);
  EXPECT_EQ(eml.WriteMBOXEntry(failed, nullptr, nullptr), kOperationFailed);
  EXPECT_EQ(mbox.WriteMBOXEntry(failed, nullptr, nullptr), kOperationFailed);
}

TEST(EmailAssetTest, AddressesByKindInHeaderOrder) {
  EMLEmailAsset asset(SharedBytes(kMessage), 0);
  // Cc is asked for first, yet To comes first in the result, as in the message. The kind cast from
  // a number adds nothing.
  const auto addresses = asset.GetAddresses({kAddressCc, kAddressTo, static_cast<AddressKind>(6)});
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0], std::make_pair(kAddressTo, std::wstring(L"Bob <bob@example.com>")));
  EXPECT_EQ(addresses[1], std::make_pair(kAddressTo, std::wstring(L"carl@example.com")));
  EXPECT_EQ(addresses[2], std::make_pair(kAddressCc, std::wstring(L"Dora <dora@example.com>")));

  // A group stays one entry under its name; its two members are not listed separately.
  EMLEmailAsset group(SharedBytes("To: Team: a@example.com, b@example.com;\nSubject: g\n\nx\n"), 0);
  const auto members = group.GetAddresses({kAddressTo});
  ASSERT_EQ(members.size(), 1u);
  EXPECT_NE(members[0].second.find(L"Team"), std::wstring::npos);
}

TEST(EmailAssetTest, AttachmentNames) {
  const std::string text =
      "Subject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\nPDF\n"
      "--b\nContent-Type: image/png\nContent-Disposition: inline; filename=i.png\n\nPNG\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n\nnameless\n"
      "--b\nContent-Type: message/rfc822\n\nSubject: Re: x\n\ninner\n"
      "--b\nContent-Type: message/rfc822\n\nFrom: q@example.com\n\nno subject\n"
      "--b--\n";
  EMLEmailAsset asset(SharedBytes(text), 0);
  // Six parts give three names. The text body, the attachment without a file name and the enclosed
  // message without a subject are left out, while an enclosed message with a subject is named
  // after it with ".eml" added.
  EXPECT_EQ(asset.GetAttachmentNames(), (std::vector<std::wstring>{L"a.pdf", L"i.png", L"Re: x.eml"}));
}

TEST(EmailAssetTest, PreparingForConversionReadsTheBodiesAndDecodesTheAttachments) {
  const std::string mixed =
      "Subject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=a.pdf\n\nSGVsbG8sIHdvcmxkIQ==\n"
      "--b\nContent-Type: image/png\nContent-Transfer-Encoding: quoted-printable\n"
      "Content-Disposition: inline; filename=i.png\n\nP=4EG\n"
      "--b--\n";
  EMLEmailAsset plain(SharedBytes(mixed), 0);
  // The line break before a boundary belongs to the boundary, so "body" is 4 characters of 2
  // bytes. The 20 base64 characters with two pads give 15 - 2 = 13 bytes, and "=4E" is "N", which
  // makes 24 in total.
  EXPECT_EQ(plain.PrepareForConversion(), 8u + 13u + 3u);  // "body" as UTF-16LE, "Hello, world!" and "PNG"
  const std::string signedText =
      "Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/signed; boundary=b; protocol=x\n\n"
      "--b\nContent-Type: text/plain\n\nsigned\n"
      "--b\nContent-Type: application/pkcs7-signature\nContent-Transfer-Encoding: base64\n\nAAAA\n"
      "--b--\n";
  EMLEmailAsset whole(SharedBytes(signedText), 0);
  // Kept whole: the signed entity is the one attachment.
  EXPECT_GT(whole.PrepareForConversion(), std::string("signed").size() + std::string("AAAA").size());
  // The braces matter: with empty parentheses after the vector type this line would declare a
  // function instead of an object.
  MBOXEmailAsset nothing(std::vector<unsigned char>{});
  EXPECT_EQ(nothing.PrepareForConversion(), 0u);
}

TEST(MBOXEmailAssetTest, SummaryEnvelopeAndCopy) {
  ScopedDefaultZone zone("UTC");
  std::vector<unsigned char> buffer = Bytes(kMessage);
  MBOXEmailAsset asset(buffer);
  // Overwrites the caller's buffer after construction. The checks below pass only if the asset
  // holds its own bytes.
  buffer.assign(3, 'z');
  EXPECT_EQ(asset.GetEnvelopeLine(), "From - Mon Sep 12 15:04:05 2022");
  EXPECT_EQ(asset.GetSize(), kMessage.size());
  EXPECT_EQ(asset.GetID(), "id-1@example.com");
  EXPECT_EQ(asset.GetDescription(), L"2022-09-12 15-04-05 Hello there");
  // An entry is the envelope line, the stored bytes as they are, and one LF for the blank line
  // that ends it.
  EXPECT_EQ(MBOXEntry(asset), "From - Mon Sep 12 15:04:05 2022\n" + kMessage + "\n");
}

TEST(MBOXEmailAssetTest, MessageWithoutHeadersOrDate) {
  ScopedDefaultZone zone("UTC");
  MBOXEmailAsset asset(Bytes("no header here\n"));
  // Nine characters cover the empty sender and its CR LF; a missing header leaves its label in
  // place.
  EXPECT_EQ(asset.GetName().substr(0, 9), L"From : \r\n");
  EXPECT_NE(asset.GetName().find(L"Date : (no date)\r\nSubject : "), std::wstring::npos);
  EXPECT_EQ(asset.GetEnvelopeLine().substr(0, 7), "From - ");
  // A message without a date must not get the start of 1970 in its envelope line, which is what a
  // sent time of 0 would format to.
  EXPECT_NE(asset.GetEnvelopeLine(), "From - Thu Jan 01 00:00:00 1970");
  MBOXEmailAsset empty(std::vector<unsigned char>{});
  EXPECT_EQ(empty.GetSize(), 0u);
}

TEST(MBOXEmailAssetTest, QuotingIsRemovedForParsingAndMIMEButKeptInEntries) {
  const std::string stored = "Subject: quoted\n\n>From the body\n>>From deeper\nFrom kept\n";
  MBOXEmailAsset asset(Bytes(stored));
  // One ">" is taken from each quoted line, so ">>From" keeps one, and the line that was never
  // quoted stays as it is. Line ends become CR LF.
  EXPECT_EQ(MIMEText(asset), "Subject: quoted\r\n\r\nFrom the body\r\n>From deeper\r\nFrom kept\r\n");
  // Skips the envelope line and its LF. The remainder equals the stored text, so an entry is not
  // quoted a second time, not even at "From kept".
  EXPECT_EQ(MBOXEntry(asset).substr(asset.GetEnvelopeLine().size() + 1), stored + "\n");
  ASSERT_NE(asset.Message(), nullptr);
  EXPECT_EQ(asset.GetSubject(), L"quoted");
  // The body the converter sees carries no quotes.
  GMimeObject* body = g_mime_message_get_body(asset.Message());
  // Must be fatal, since the next call casts the body to a text part.
  ASSERT_TRUE(GMIME_IS_TEXT_PART(body));
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
  // The parsed message keeps the stored LF line ends; the CR LF above belongs to the MIME output
  // alone.
  EXPECT_STREQ(text, "From the body\n>From deeper\nFrom kept\n");
  g_free(text);
}

// Each asset converted into a new message of a store made from the empty template, committed and
// read back from the file: the mbox message's body keeps no quotes.
TEST(EmailAssetTest, ConvertToPST) {
  TempFolder folder;
  const std::string path = folder.File("out.pst");
  PSTAssetStore::CreateFromTemplate(path);
  const std::string stored = "Subject: converted\nFrom: a@example.com\n\n>From the body\n";
  MBOXEmailAsset mbox(Bytes(stored));
  EMLEmailAsset eml(SharedBytes(kMessage), 0);
  // Node ids are plain values, so they outlive the database object that made them and find the
  // same messages after reopening.
  std::vector<pstcore::node_id> ids;
  {
    // The inner block releases the writing database, store and folder before the file is opened
    // again, so the checks read what was committed and not objects still in memory.
    auto db = pstcore::open_database(std::wstring(path.begin(), path.end()), false);
    pstcore::pst store(db);
    const auto target = *pstcore::get_subfolders(pstcore::open_root_folder(store)).begin();
    // Both assets go through the interface in a fixed order: ids[0] is the mbox message and ids[1]
    // the .eml one.
    for (IEmailAsset* asset : std::initializer_list<IEmailAsset*>{&mbox, &eml}) {
      const auto message = pstcore::CreatePSTMessage(target, L"IPM.Note");
      EXPECT_EQ(asset->ConvertToPST(&store, message, nullptr, nullptr), kOperationSucceeded);
      pstcore::WriteEmbeddedMessageObjects(*message);
      ids.push_back(message->get_id());
    }
    // Saved once after both messages are in the folder, and before the commit, so that the commit
    // includes the folder's table.
    pstcore::ContentsTableLazy(*target)->save();
    db->commit(true);
  }
  auto db = pstcore::open_database(std::wstring(path.begin(), path.end()), false);
  pstcore::pst store(db);
  const auto target = *pstcore::get_subfolders(pstcore::open_root_folder(store)).begin();
  auto text = [&](pstcore::node_id id, uint32_t tag) {
    const auto message = pstcore::MakeMessageObject(db->lookup_node(id), target);
    return pstcore::const_property_object::read_prop_wstring(message->get_property_bag(), tag);
  };
  EXPECT_EQ(text(ids[0], kTagSubject), L"converted");
  // Only the first 13 characters, the length of "From the body", are compared, which leaves the
  // line end open.
  EXPECT_EQ(text(ids[0], kTagBody).substr(0, 13), L"From the body");
  EXPECT_EQ(text(ids[1], kTagSubject), L"Hello there");

  MBOXEmailAsset nothing(std::vector<unsigned char>{});
  // The store is real this time but the target message is null, so the empty asset has to fail
  // before it writes.
  EXPECT_EQ(nothing.ConvertToPST(&store, nullptr, nullptr, nullptr), kOperationFailed);
}

TEST(RemoveMBOXQuotingTest, Cases) {
  // An empty result here means that there was nothing to remove, not that the text is empty. The
  // first line has no ">", the second has a space after it, and the last has no space after
  // "From".
  EXPECT_TRUE(RemoveMBOXQuoting(Bytes("From x\n> From y\n>From")).empty());
  // Only one ">" goes per line, and a last line without a line end is handled too.
  EXPECT_EQ(RemoveMBOXQuoting(Bytes(">From a\nb\n>>From c")), Bytes("From a\nb\n>From c"));
  EXPECT_TRUE(RemoveMBOXQuoting({}).empty());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
