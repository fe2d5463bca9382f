// Mailboxes laid out as users have them, exported as the application exports them and read back by
// this project's reader and, when they are installed, by readpst and pffexport run as black boxes:
// a Thunderbird "Local Folders" folder (mbox files without an extension, "<name>.sbd" sub-folders,
// summaries and other files beside them, an mbox file behind a byte order mark, a path the system
// cannot examine) whose Inbox holds the message shapes real mail files carry, and a folder of .eml
// files with a sub-folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextCodecs.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using external_tool::OnPath;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

// A business letter long enough for the character set detector.
const std::string kJapanese =
    "お世話になっております。先日お送りした資料について、ご確認いただけましたでしょうか。来週の会議では、新しい計画の詳"
    "細"
    "をご説明いたします。ご不明な点がございましたら、お気軽にお問い合わせください。";

// The text passes through wide characters on its way from UTF-8 to code page 932. The result is
// raw bytes in a std::string, so it can be joined straight into the mbox text.
std::string ShiftJIS(const std::string& utf8) {
  const std::vector<unsigned char> bytes =
      ZentrelStringUtilities::WStringToMultiBytes(UTF8ToWString(utf8), ZentrelStringUtilities::GetTextEncoding(932));
  return {bytes.begin(), bytes.end()};
}

// The bytes of the picture attached in Gmail's way, and their base64 in one line.
std::string Picture() {
  // Eight bytes of PNG signature and then filler up to 9000 bytes; no real image is needed, since
  // the tests only compare bytes.
  std::string png = "\x89PNG\r\n\x1A\n";
  // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each following block by one,
  // so a block that is lost, doubled or moved shows in the comparison.
  for (int i = 0; png.size() < 9000; ++i) png += static_cast<char>(i * 7 + i / 256);
  return png;
}

// The inner "From " line has a sender and a date just like a real envelope line, and it follows a
// blank line. Only the Content-Length header, computed from this string's size, tells that it
// belongs to the body, so the text can be edited without touching the count.
const std::string kCountedBody =
    "Forwarded below, as it came:\n\nFrom dave@example.com Mon Sep 12 10:00:00 2022\nSubject: kept in the body\n\n"
    "End of the counted body.\n";

// The Inbox: one message for each shape of real mail files.
std::string Inbox() {
  const std::string picture = Picture();
  // A complete message with headers of its own. Its subject must turn up only as that of an
  // embedded message, which is how the tests tell an opened forward from a plain file attachment.
  const std::string forwarded = "From: Dave <dave@example.com>\nSubject: Inner forwarded\n\nInner text.\n";
  return
      // Body lines that begin with "From " written without quoting (old Thunderbird, archives).
      "From alice@example.com Mon Sep 12 15:04:05 2022\n"
      "From: Alice <alice@example.com>\nSubject: Unquoted From lines\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\n"
      "Dear Bob,\nFrom here on the body says From at the start of lines.\n\n"
      "From the start of a paragraph\nthat goes on as text.\nLast line of the first message.\n\n"
      // mboxrd quoting.
      "From bob@example.com Mon Sep 12 15:05:00 2022\n"
      "From: bob@example.com\nSubject: Quoted From lines\nDate: Mon, 12 Sep 2022 15:05:00 +0000\n\n"
      ">From a quoted line\n>>From a line quoted twice\n\n"
      // mboxcl2: nothing quoted, the body counted.
      "From carol@example.com Mon Sep 12 15:06:00 2022\n"
      "From: carol@example.com\nSubject: Counted body\nDate: Mon, 12 Sep 2022 15:06:00 +0000\nContent-Length: " +
      std::to_string(kCountedBody.size()) + "\n\n" + kCountedBody +
      "\n"
      // A forwarded message in base64.
      "From erin@example.com Mon Sep 12 15:07:00 2022\n"
      "From: erin@example.com\nSubject: Base64 forward\nDate: Mon, 12 Sep 2022 15:07:00 +0000\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"fwd\"\n\n--fwd\nContent-Type: text/plain\n\nSee below.\n--fwd\n"
      "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=\"forwarded.eml\"\n\n" +
      Base64Encode(reinterpret_cast<const unsigned char*>(forwarded.data()), forwarded.size()) +
      "\n--fwd--\n\n"
      // Gmail's export: part headers straight into base64 in one line.
      "From 1700000000000000000@xxx Mon Sep 12 15:08:00 +0000 2022\n"
      "X-GM-THRID: 1700000000000000000\nX-Gmail-Labels: Inbox\nFrom: frank@example.com\nSubject: Gmail attachment\n"
      "Date: Mon, 12 Sep 2022 15:08:00 +0000\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"000000000000b\"\n\n--000000000000b\n"
      "Content-Type: text/plain; charset=\"UTF-8\"\n\nSee the picture.\n\n--000000000000b\n"
      "Content-Type: image/png; name=\"dot.png\"\nContent-Disposition: attachment; filename=\"dot.png\"\n"
      "Content-Transfer-Encoding: base64\nContent-ID: <f_kx1>\nX-Attachment-Id: f_kx1\n" +
      Base64Encode(reinterpret_cast<const unsigned char*>(picture.data()), picture.size()) +
      "\n--000000000000b--\n\n"
      // Headers that stand twice.
      "From grace@example.com Mon Sep 12 15:09:00 2022\n"
      "From: First Sender <first@example.com>\nFrom: Second Sender <second@example.com>\n"
      "Subject: The first subject\nSubject: The second subject\nDate: Mon, 12 Sep 2022 10:00:00 +0000\n"
      "Date: Tue, 13 Sep 2022 10:00:00 +0000\nMessage-ID: <first@example.com>\nMessage-ID: <second@example.com>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"dup\"\n"
      "Content-Type: text/plain; charset=us-ascii\n\n--dup\nContent-Type: text/plain; charset=us-ascii\n\n"
      "The text reachable through the first Content-Type.\n--dup\nContent-Type: text/html; charset=us-ascii\n\n"
      "<p>The HTML reachable through the first Content-Type.</p>\n--dup--\n\n"
      // Adjacent encoded words in ISO-2022-JP (after "Re: ": pffexport cuts the first bytes off
      // a subject that begins with a character outside ASCII).
      "From heidi@example.com Mon Sep 12 15:10:00 2022\n"
      "From: heidi@example.com\nSubject: Re: =?ISO-2022-JP?B?GyRCJDMkcxsoQg==?= =?ISO-2022-JP?B?GyRCJEskQSRPGyhC?=\n"
      "Date: Mon, 12 Sep 2022 15:10:00 +0000\n\nGreetings.\n\n"
      // Shift_JIS text labelled UTF-8.
      "From ivan@example.com Mon Sep 12 15:11:00 2022\n"
      "From: ivan@example.com\nSubject: Mislabelled Shift_JIS\nDate: Mon, 12 Sep 2022 15:11:00 +0000\n"
      "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" +
      ShiftJIS(kJapanese) +
      "\n\n"
      // An obsolete zone name in small letters: 07:04:05 CST is 13:04:05 UTC.
      "From judy@example.com Mon Sep 12 07:04:05 2022\n"
      "From: judy@example.com\nSubject: Lower-case zone\nDate: Mon, 12 Sep 2022 07:04:05 cst\n\nCentral time.\n";
}

// 07:04:05 in a zone six hours behind UTC. If the zone name were ignored, the time would come out
// as 07:04:05 UTC, 21600 seconds less.
constexpr int64_t kLowerCaseZoneTime = 1662987845;  // 2022-09-12 13:04:05 UTC
// The first of the two Date headers in the message whose headers stand twice. Taking the second
// would give a value 86400 higher, and the envelope line shows 15:09:00, so each source of the
// date can be told apart.
constexpr int64_t kFirstDateTime = 1662976800;      // 2022-09-12 10:00:00 UTC

// One whole mbox entry, ending in the blank line that comes before a next envelope line. The
// fixture also writes it as the content of .eml files, which therefore begin with an envelope line
// as well. Subjects must be unique within a source, because the tests look messages up by them.
std::string Mailbox(const std::string& subject) {
  return "From someone@example.com Mon Sep 12 15:04:05 2022\nFrom: someone@example.com\nSubject: " + subject +
         "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\nBody of " + subject + ".\n\n";
}

// An embedded message fills embeddedSubject and leaves data empty; an attachment with binary
// content does the reverse. An embedded message without a subject gives an empty string, not
// nullopt.
struct Attachment {
  std::string name;
  Bytes data;
  std::optional<std::wstring> embeddedSubject;
};

// One message as our reader finds it in the output file.
struct StoredMessage {
  // The names from below the root down, each after a "/", such as "/Archives/2020". The root's own
  // name is not part of it.
  std::wstring folder;
  // Unset when the message has no such property, which a comparison with an expected text then
  // tells from an empty body.
  std::optional<std::wstring> body;
  std::string html;
  std::optional<std::wstring> senderName;
  std::optional<std::wstring> messageId;
  std::optional<int64_t> sent;
  // Unlike the optional fields, this one is empty both when the property is missing and when it
  // holds no text.
  std::wstring transportHeaders;
  std::vector<Attachment> attachments;
};

// Existence is checked before the read, so a missing property becomes nullopt and the caller
// decides whether that means an empty text.
std::optional<std::wstring> TextOf(pstcore::property_bag& bag, pstcore::prop_tag tag) {
  if (!bag.prop_exists(tag)) return std::nullopt;
  return pstcore::const_property_object::read_prop_wstring(bag, tag);
}

// Every message of the output file by subject, with the path of its folder.
std::multimap<std::wstring, StoredMessage> ReadPST(const std::string& path) {
  // A multimap, so that two messages with the same subject are both kept and the count check in
  // Stored can notice them; a map would silently drop one.
  std::multimap<std::wstring, StoredMessage> messages;
  const auto store = boost::make_shared<PSTAssetStore>(path, L"", nullptr, 0, kInMemoryStateDatabase);
  EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
  std::vector<std::pair<boost::shared_ptr<IAssetFolder>, std::wstring>> pending{{store->GetRootFolder(), L""}};
  while (!pending.empty()) {
    // The entry is copied, not referenced: pop_back destroys the element, and the emplace_back
    // calls below may move the vector's storage.
    const auto [folder, folderPath] = pending.back();
    pending.pop_back();
    // Children are queued before the checks below, so a folder that has no PST folder behind it is
    // passed over without losing what lies beneath it.
    for (const auto& child : folder->GetSubFolders()) pending.emplace_back(child, folderPath + L"/" + child->GetName());
    const auto pstFolder = boost::dynamic_pointer_cast<PSTAssetFolder>(folder);
    if (!pstFolder || !pstFolder->GetPSTFolder()) continue;
    pstcore::table& contents = pstcore::ContentsTableLazy(*pstFolder->GetPSTFolder());
    const auto& db = pstFolder->GetPSTFolder()->get_db();
    for (uint64_t row = 0; row < contents->size(); ++row) {
      // The row id of the contents table is the id of the message's node, through which the full
      // message is reached; the table row itself is not read for properties.
      const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), nullptr);
      pstcore::property_bag& bag = m->get_property_bag();
      StoredMessage stored;
      stored.folder = folderPath;
      stored.body = TextOf(bag, kTagBody);
      if (bag.prop_exists(kTagHtml)) {
        // The HTML is kept as the stored bytes, without any charset conversion, so tests compare
        // it with a narrow string.
        const Bytes html = bag.get_value_variable(kTagHtml);
        stored.html.assign(html.begin(), html.end());
      }
      stored.senderName = TextOf(bag, kTagSentRepresentingName);
      stored.messageId = TextOf(bag, kTagInternetMessageId);
      if (bag.prop_exists(kTagClientSubmitTime)) {
        stored.sent = pstcore::const_property_object::read_prop_time_t(bag, kTagClientSubmitTime);
      }
      stored.transportHeaders = TextOf(bag, kTagTransportMessageHeaders).value_or(L"");
      // Attachments are read only when the message's own flag says it has some. A writer that
      // stored attachments but left the flag unset would therefore fail the tests' attachment
      // counts.
      if (bag.prop_exists(pstcore::tag_has_attachments) && bag.get_value_1(pstcore::tag_has_attachments) != 0) {
        for (auto it = m->attachment_begin(); it != m->attachment_end(); ++it) {
          pstcore::attachment a = *it;
          pstcore::property_bag& attached = a.get_property_bag();
          Attachment attachment;
          attachment.name = WStringToUTF8(TextOf(attached, pstcore::tag_attach_long_filename).value_or(L""));
          // The attach method decides how the content is read: an embedded message is opened as a
          // message and only its subject is kept, while other attachments give their binary data
          // if there is any.
          if (attached.get_value_4(pstcore::tag_attach_method) == pstcore::attach_embedded_msg) {
            attachment.embeddedSubject = TextOf(a.open_as_message()->get_property_bag(), kTagSubject).value_or(L"");
          } else if (attached.prop_exists(pstcore::tag_attach_data_binary)) {
            attachment.data = attached.get_value_variable(pstcore::tag_attach_data_binary);
          }
          stored.attachments.push_back(std::move(attachment));
        }
      }
      // A message without a subject is filed under the empty string, so it still shows up when the
      // folders and their subjects are compared.
      messages.emplace(TextOf(bag, kTagSubject).value_or(L""), std::move(stored));
    }
  }
  // By now the map holds only copied strings and bytes, so nothing returned depends on the open
  // store.
  store->Close({}, {});
  return messages;
}

// Directory iteration has no fixed order, so callers may search the result for texts but must not
// rely on where they stand. The line break after each file keeps the end of one from joining the
// start of the next into a false match.
std::string ReadAll(const fs::path& root) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) all += TempFolder::ReadFile(entry.path().string()) + "\n";
  }
  return all;
}

// One source exported once for the suite, as the window does it: the notes of its load go with the
// export request.
struct Exported {
  // Copied from the logger straight after the load, so these are the messages of opening the
  // source and not of the export.
  std::vector<std::wstring> loadNotes;
  PSTExportResult result;
  std::string pstPath;
  std::multimap<std::wstring, StoredMessage> messages;

  // A missing subject fails the expectation and then yields an empty message, so the calling test
  // goes on to its other checks instead of dereferencing the end iterator. With duplicates, one of
  // them is returned after the failure. The reference stays valid as long as this object does.
  const StoredMessage& Stored(const std::wstring& subject) const {
    EXPECT_EQ(messages.count(subject), 1u) << WStringToUTF8(subject);
    static const StoredMessage none;
    const auto found = messages.find(subject);
    return found == messages.end() ? none : found->second;
  }
  std::string Log() const { return TempFolder::ReadFile(result.logPath); }
  std::string Brief() const { return WStringToUTF8(result.briefReport); }
};

// Runs the whole path for one source: open the store, collect its folders, export them, then read
// the output file back. The order matters, since the folder tree exists only once the store is
// open and the load notes must be in the request before the export starts.
Exported Export(const boost::shared_ptr<IAssetStore>& store, const fs::path& chosen) {
  Exported exported;
  const auto logger = boost::make_shared<RecordingLogger>();
  // A named object, so it lasts until the function returns and covers the load, the export and the
  // reading back.
  const DiagnosticCapture quiet;
  EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, logger, false, 0, {}, {}));
  exported.loadNotes = logger->Messages();
  PSTExportRequest request;
  request.chosenFolder = chosen.string();
  fs::create_directories(chosen);
  // Every folder below the root, as the user ticks them.
  std::vector<boost::shared_ptr<IAssetFolder>> pending = store->GetRootFolder()->GetSubFolders();
  // A parent and its children each get an entry of their own in the request; the root is left out
  // and only its sub-folders start the walk.
  while (!pending.empty()) {
    const auto folder = pending.back();
    pending.pop_back();
    request.folders.push_back(folder);
    for (const auto& child : folder->GetSubFolders()) pending.push_back(child);
  }
  // Without this line the export would know nothing of entries the load failed on, and neither its
  // report nor its result code could mention them.
  request.sourceNotes = exported.loadNotes;
  exported.result = RunPSTExport(request, nullptr, nullptr);
  // The folder comes from the result and not from the request, because the export decides where
  // its output goes; the file name depends on the store type.
  exported.pstPath =
      (fs::path(exported.result.exportFolder) / (WStringToUTF8(OutputFileBaseName(store->GetStoreType())) + ".pst"))
          .string();
  exported.messages = ReadPST(exported.pstPath);
  return exported;
}

// Both exports are made once, before the first test, and the tests only read them. The tool tests
// add output folders of their own inside the export folders, which no other test looks at, so the
// tests can run in any order.
class MailboxLayouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    const fs::path local = folder_->Path() / "Local Folders";
    fs::create_directories(local / "Archives.sbd");
    fs::create_directories(local / "Sub");
    // Binary mode keeps the LF line ends and the non-text bytes as given. The temporary stream
    // closes at the end of the statement, so the file is complete before the next step.
    const auto write = [](const fs::path& path, const std::string& bytes) {
      std::ofstream(path, std::ios::binary) << bytes;
    };
    write(local / "Inbox", Inbox());
    // Named after its mailbox, but its first bytes are not a "From " line, so the file has to be
    // turned down by its content and named in the log.
    write(local / "Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> // (f=iso-8859-1)\n");
    // The tree check builds its folders from messages, so this empty mailbox cannot appear there.
    write(local / "Trash", "");
    write(local / "Trash.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    write(local / "Archives", Mailbox("Archive parent"));
    // The ".sbd" folder must vanish from the result: this file is expected as "/Archives/2020",
    // below the mailbox "Archives" that lies beside the folder.
    write(local / "Archives.sbd" / "2020", Mailbox("Archived below Archives"));
    write(local / "Archives.sbd" / "2020.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    // A plain folder with no mailbox of the same name, to contrast with the ".sbd" one; it keeps
    // its own name in the path.
    write(local / "Sub" / "Archive2020", Mailbox("Archived in Sub"));
    // The three bytes of the mark stand before "From ", so a check of the file's very first bytes
    // alone would turn this mailbox down.
    write(local / "Marked", "\xEF\xBB\xBF" + Mailbox("Behind a byte order mark"));
    write(local / "msgFilterRules.dat", "version=\"9\"\nlogging=\"no\"\n");
    write(local / "filterlog.html", "<html><body></body></html>\n");
    write(local / "folderTree.json", "{}\n");
    // Empty like Trash, but its reason in the log differs from that of the files with the wrong
    // content, so it is checked separately.
    write(local / "popstate.dat", "");
    // A link whose target has a name longer than the system takes: its status cannot be had.
    fs::create_symlink(folder_->Path() / std::string(300, 'x') / "box", local / "Unexaminable");
    // The output folder lies beside "Local Folders" and not inside it, so nothing the export
    // writes can be found as a source.
    mbox_ = new Exported(Export(boost::make_shared<MBOXAssetStore>(local.string(), L"MBOX Files", "", kStoreMBOXFiles),
                                folder_->Path() / "chosen-mbox"));

    const fs::path mail = folder_->Path() / "Mail";
    fs::create_directories(mail / "Sub folder");
    // Four messages here and two in the sub-folder, with different subjects, so that messages put
    // in the wrong folder show in both the lookup and the total.
    for (int i = 0; i < 4; ++i) write(mail / ("m" + std::to_string(i) + ".eml"), Mailbox("Top " + std::to_string(i)));
    for (int i = 0; i < 2; ++i) {
      write(mail / "Sub folder" / ("s" + std::to_string(i) + ".eml"), Mailbox("Below " + std::to_string(i)));
    }
    eml_ = new Exported(Export(boost::make_shared<EMLAssetStore>(mail.string(), L"EML Files", true, ""),
                               folder_->Path() / "chosen-eml"));
  }
  // Taken down in the reverse order of making: both exports name files below folder_, so it goes
  // last.
  static void TearDownTestSuite() {
    delete eml_;
    delete mbox_;
    delete folder_;
  }

  // The full path in the form the notes and the log print it; name may hold a sub-path such as
  // "Archives.sbd/2020.msf".
  static std::wstring LocalPath(const std::string& name) {
    return (folder_->Path() / "Local Folders" / name).wstring();
  }

  static TempFolder* folder_;
  static Exported* mbox_;
  static Exported* eml_;
};

// Null until SetUpTestSuite runs, which puts the costly work after program start and only where a
// test of this fixture is run.
TempFolder* MailboxLayouts::folder_ = nullptr;
Exported* MailboxLayouts::mbox_ = nullptr;
Exported* MailboxLayouts::eml_ = nullptr;

// Mailbox files without an extension are mailboxes; "<name>.sbd" holds the children of <name>;
// every other file is named in the log with the reason it was not taken.
TEST_F(MailboxLayouts, MailboxFilesWithoutExtensionAndSbdFoldersKeepTheirTree) {
  std::map<std::wstring, std::vector<std::wstring>> folders;
  // Turned round from subject to folder, the map shows the whole tree in one comparison: a folder
  // too many, a missing one and a message in the wrong place all fail it.
  for (const auto& [subject, message] : mbox_->messages) folders[message.folder].push_back(subject);
  for (auto& [folder, subjects] : folders) std::sort(subjects.begin(), subjects.end());
  const std::map<std::wstring, std::vector<std::wstring>> expected = {
      {L"/Archives", {L"Archive parent"}},
      {L"/Archives/2020", {L"Archived below Archives"}},
      {L"/Sub/Archive2020", {L"Archived in Sub"}},
      {L"/Marked", {L"Behind a byte order mark"}},
      {L"/Inbox",
       {L"Base64 forward", L"Counted body", L"Gmail attachment", L"Lower-case zone", L"Mislabelled Shift_JIS",
        L"Quoted From lines", L"Re: \u3053\u3093\u306B\u3061\u306F", L"The first subject", L"Unquoted From lines"}},
  };
  EXPECT_EQ(folders, expected);
  // Nine messages from the Inbox and one each from Archives, 2020, Archive2020 and Marked. A "From
  // " line wrongly taken for a new message would raise the number.
  EXPECT_EQ(mbox_->result.outcome.processedCount, 13);

  const std::string log = mbox_->Log();
  // The path and the reason are searched as one text, so a file that is named with some other
  // reason does not pass.
  for (const char* name :
       {"Inbox.msf", "Trash.msf", "Archives.sbd/2020.msf", "msgFilterRules.dat", "filterlog.html", "folderTree.json"}) {
    EXPECT_NE(log.find("Not taken from the source: " + WStringToUTF8(LocalPath(name)) +
                       ": not an mbox file (it does not begin with a \"From \" line)"),
              std::string::npos)
        << name;
  }
  EXPECT_NE(log.find("Not taken from the source: " + WStringToUTF8(LocalPath("popstate.dat")) + ": an empty file"),
            std::string::npos);
}

// A path the system cannot examine is named in the load's notes (the load alert) and the log; the
// rest loads, and the export that left it out does not say it succeeded.
TEST_F(MailboxLayouts, AnEntryThatCannotBeExaminedIsNamedAndTheRestLoads) {
  // The link's target has a name of 300 characters, above the usual limit of 255, and the rest of
  // the note is the system's own text for that error.
  const std::wstring note = L"Could not read " + LocalPath("Unexaminable") + L": File name too long";
  // The comparison is with the full list, so it also shows that files refused for their content
  // are not load notes; those are named in the log alone.
  EXPECT_EQ(mbox_->loadNotes, std::vector<std::wstring>{note});
  // All 13 messages were exported, and still the result is a warning, because something in the
  // source was never read.
  EXPECT_EQ(mbox_->result.outcome.code, kOperationWarnings);
  EXPECT_NE(mbox_->Brief().find("Not read when the source was loaded: " + WStringToUTF8(note)), std::string::npos);
  EXPECT_EQ(mbox_->Brief().find("Operation completed successfully"), std::string::npos);
  EXPECT_NE(mbox_->Log().find("Not read when the source was loaded: " + WStringToUTF8(note)), std::string::npos);
}

// A sub-folder of a folder of .eml files stays below it, in the tree and in the output file.
TEST_F(MailboxLayouts, AnEmlSubFolderStaysBelowItsFolder) {
  // With no load notes the result is plain success, the counterpart to the warning of the mbox
  // export.
  EXPECT_EQ(eml_->result.outcome.code, kOperationSucceeded) << eml_->Brief();
  EXPECT_EQ(eml_->result.outcome.processedCount, 6);
  // The chosen folder "Mail" is itself a folder of the tree here, whereas the mbox paths begin
  // below "Local Folders".
  for (int i = 0; i < 4; ++i) EXPECT_EQ(eml_->Stored(L"Top " + std::to_wstring(i)).folder, L"/Mail");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(eml_->Stored(L"Below " + std::to_wstring(i)).folder, L"/Mail/Sub folder");
}

TEST_F(MailboxLayouts, FromLinesSplitMessagesOnlyWhereTheyOpenOne) {
  // The blank line before the next envelope line stays part of the body, hence the two line ends
  // at the close.
  EXPECT_EQ(mbox_->Stored(L"Unquoted From lines").body,
            L"Dear Bob,\r\nFrom here on the body says From at the start of lines.\r\n\r\nFrom the start of a "
            L"paragraph\r\nthat goes on as text.\r\nLast line of the first message.\r\n\r\n");
  // Exactly one ">" is taken off each quoted line: ">From" becomes "From" and ">>From" becomes
  // ">From".
  EXPECT_EQ(mbox_->Stored(L"Quoted From lines").body, L"From a quoted line\r\n>From a line quoted twice\r\n\r\n");
  std::wstring counted;
  // Builds the expected text from the constant, with each LF as CR LF. Widening one char at a time
  // works because the counted body is pure ASCII.
  for (const char c : kCountedBody) counted += c == '\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
  // The extra line end is the separating line after the counted bytes: the count protects the
  // inner "From " line but does not cut the body there.
  EXPECT_EQ(mbox_->Stored(L"Counted body").body, counted + L"\r\n");
  // Had the body been split at its inner envelope line, the rest would have become a message with
  // this subject.
  EXPECT_EQ(mbox_->messages.count(L"kept in the body"), 0u);
}

TEST_F(MailboxLayouts, AForwardedMessageInBase64IsEmbedded) {
  const StoredMessage& m = mbox_->Stored(L"Base64 forward");
  // The line break before a MIME boundary belongs to the boundary, so this body ends without one.
  EXPECT_EQ(m.body, L"See below.");
  ASSERT_EQ(m.attachments.size(), 1u);
  // Only an attachment stored as an embedded message has this value, so the check fails if the
  // forward was kept as a file of base64 or decoded bytes.
  EXPECT_EQ(m.attachments[0].embeddedSubject, L"Inner forwarded");
}

TEST_F(MailboxLayouts, AnAttachmentWhoseHeadersRunIntoItsBase64IsKept) {
  const StoredMessage& m = mbox_->Stored(L"Gmail attachment");
  // Two line breaks stand before the boundary in the source; the boundary takes one and the other
  // remains.
  EXPECT_EQ(m.body, L"See the picture.\r\n");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "dot.png");
  const std::string picture = Picture();
  // No blank line separates the part's last header from the base64 text. Comparing all the bytes
  // shows that the data was neither taken for a header nor cut at its start.
  EXPECT_EQ(m.attachments[0].data, Bytes(picture.begin(), picture.end()));
}

TEST_F(MailboxLayouts, OfRepeatedHeadersTheFirstIsTaken) {
  const StoredMessage& m = mbox_->Stored(L"The first subject");
  EXPECT_EQ(m.senderName, L"First Sender");
  EXPECT_EQ(m.messageId, L"<first@example.com>");
  EXPECT_EQ(m.sent, kFirstDateTime);
  // Under the second Content-Type, text/plain, the body would be the raw multipart source with its
  // boundary lines, and there would be no HTML.
  EXPECT_EQ(m.body, L"The text reachable through the first Content-Type.");
  EXPECT_EQ(m.html, "<p>The HTML reachable through the first Content-Type.</p>");
  // Choosing the first header for the properties must not remove the second from the stored header
  // block. The LF in the searched text also fixes the line ends of that block.
  EXPECT_NE(m.transportHeaders.find(L"Content-Type: text/plain; charset=us-ascii\n"), std::wstring::npos)
      << "the header block as it came";
}

TEST_F(MailboxLayouts, TextIsReadInTheCharsetItIsIn) {
  // The lookup is itself the check of the subject: two adjacent encoded words must join without
  // the blank that separates them in the source.
  EXPECT_EQ(mbox_->Stored(L"Re: \u3053\u3093\u306B\u3061\u306F").body, L"Greetings.\r\n\r\n");
  // The part claims UTF-8 but holds Shift_JIS bytes, so following the label would not give this
  // text back.
  EXPECT_EQ(mbox_->Stored(L"Mislabelled Shift_JIS").body, UTF8ToWString(kJapanese) + L"\r\n\r\n");
  EXPECT_EQ(mbox_->Stored(L"Lower-case zone").sent, kLowerCaseZoneTime);
}

TEST_F(MailboxLayouts, ReadpstFindsEveryMailboxAndTheMendedContent) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  for (const Exported* exported : {mbox_, eml_}) {
    const fs::path out = fs::path(exported->result.exportFolder) / "readpst";
    fs::create_directories(out);
    std::string output;
    // With -S each message goes into a numbered file of its own, which is why the checks below
    // look for a file named "1". The rest of the loop needs the output, so a failed run ends the
    // test.
    ASSERT_EQ(
        external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", out.string(), exported->pstPath}, output), 0)
        << output;
    // readpst writes the folders below one named after the file's top folder.
    const fs::path top = fs::directory_iterator(out)->path();
    if (exported == eml_) {
      EXPECT_TRUE(fs::exists(top / "Mail" / "Sub folder" / "1")) << "the sub-folder below its folder";
      // The .eml export is checked for its tree alone; the texts below come from the Inbox.
      continue;
    }
    for (const char* folder : {"Inbox", "Archives/2020", "Sub/Archive2020", "Marked"}) {
      EXPECT_TRUE(fs::exists(top / folder / "1")) << folder;
    }
    const std::string all = ReadAll(out);
    // Each text stands for a message that needed special reading: unquoted, quoted and counted
    // "From " lines, repeated headers and the wrong charset label. They are searched as plain
    // UTF-8.
    for (const std::string& text : {std::string("From the start of a paragraph"), std::string("From a quoted line"),
                                    std::string("From dave@example.com Mon Sep 12 10:00:00 2022"),
                                    std::string("The text reachable through the first Content-Type."), kJapanese}) {
      EXPECT_NE(all.find(text), std::string::npos) << text;
    }
    bool picture = false;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      // readpst puts the message number before the attachment's name, so only the end of the name
      // is compared.
      if (entry.path().filename().string().ends_with("dot.png")) {
        picture = TempFolder::ReadFile(entry.path().string()) == Picture();
      }
    }
    EXPECT_TRUE(picture) << "the picture written out whole";
  }
}

TEST_F(MailboxLayouts, PffexportFindsTheSubjectsDatesAndSenders) {
  if (!OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const std::string target = (fs::path(mbox_->result.exportFolder) / "pff").string();
  std::string output;
  // pffexport adds ".export" to the target name it is given, so the output is read from there.
  ASSERT_EQ(external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target, mbox_->pstPath}, output), 0)
      << output;
  const std::string all = ReadAll(target + ".export");
  // The tabs are the tool's own column layout. The escaped bytes are the UTF-8 form of the
  // Japanese subject, and the two times are those of the first Date header and of the lower-case
  // zone.
  for (const std::string& text : {
           std::string("Subject:\t\t\t\tRe: \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\n"),
           std::string("Subject:\t\t\t\tThe first subject\n"),
           std::string("Sent representing name:\t\t\tFirst Sender\n"),
           std::string("Client submit time:\t\t\tSep 12, 2022 10:00:00.000000000 UTC\n"),
           std::string("Client submit time:\t\t\tSep 12, 2022 13:04:05.000000000 UTC\n"),
           std::string("Subject:\t\t\t\tInner forwarded\n"),
           kJapanese,
       }) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  // The tabs matter: the kept header block still holds the second subject after "Subject: ", so a
  // search for the bare text could match there.
  EXPECT_EQ(all.find("Subject:\t\t\t\tThe second subject"), std::string::npos);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
