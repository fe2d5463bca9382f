// Apple Mail folders as users copy them from a Mac, each exported end to end and read back by this
// project's reader, readpst and pffexport (testing/AppleMailExportCheck.h): "On My Mac" beside an
// accounts database, V2 folders with and without their index, .emlx files whose byte count no
// longer fits, attachments stored without a name, rows without a file, an index copied with its
// log but not its shared-memory file, mixed mailbox layouts, symbolic links that lead out of the
// chosen folder, and hostile property lists, accounts databases and indexes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/ScopedEnvironment.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailDBStoreV1.h"
#include "engine/applemail/AppleMailDBStoreV2.h"
#include "engine/applemail/testing/AppleMailExportCheck.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

using Expected = std::map<std::string, std::map<std::string, ExpectedMessage>>;

constexpr char kAccount[] = "1A2B3C4D-5E6F-4A0B-9C8D-7E6F5A4B3C2D";
constexpr char kOtherAccount[] = "9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A";

// A message file of the later layouts: <mailbox>/<UUID>/Data/Messages/<row>.emlx (rows below 1000).
fs::path LaterLayoutFile(const fs::path& mailbox, int64_t row, const char* extension = ".emlx") {
  return mailbox / kUuid / "Data/Messages" / (std::to_string(row) + extension);
}

// A message whose subject is `subject` and whose body is "Hello." (read flag set).
void WriteMessage(const fs::path& file, const std::string& subject) {
  WriteBytes(file, EmlxBytes(SimpleMessage(subject, subject + "@x"), 1));
}

ExpectedMessage Plain() { return {true, false, {}, {}, std::string("Hello.")}; }

// The accounts database of a Mac beside the copied Mail folder: ~/Library/Accounts.
void WriteAccounts(const fs::path& mail, const std::vector<AccountRow>& rows) {
  WriteAccountsDatabase(mail.parent_path() / "Accounts/Accounts4.sqlite", rows);
}

// An INBOX of `account` in the version folder `versionFolder` with one message of `subject`: its row
// in the index, its file below the index's UUID, and what an export shows of it (under `shownAs`).
int64_t AddInbox(EnvelopeIndex& index, const fs::path& versionFolder, const std::string& account,
                 const std::string& subject, Expected& expected, const std::string& shownAs) {
  const int64_t box = index.AddMailbox("imap://" + account + "/INBOX");
  const int64_t row = index.AddMessage({box, "<" + subject + "@x>", "Ann", "ann@x", subject, 1, 1});
  WriteMessage(LaterLayoutFile(versionFolder / account / "INBOX.mbox", row), subject);
  expected["/" + shownAs + "/INBOX"][subject] = Plain();
  return box;
}

class RealFoldersTest : public AppleMailExportTest {
 protected:
  fs::path Root() const { return mail_.Path() / "Mail"; }
  fs::path Outside() const { return mail_.Path() / "outside"; }
};

// ---- 1: "On My Mac" beside an accounts database ----

TEST_F(RealFoldersTest, OnMyMacMailboxesShowWhenTheAccountsDatabaseIsThere) {
  const fs::path v10 = Root() / "V10";
  WriteAccounts(Root(), {{1, std::nullopt, kAccount, "Work", "ann@example.com"}});
  Expected expected;
  {
    EnvelopeIndex index(v10 / "MailData/Envelope Index", kUuid);
    const int64_t inbox = index.AddMailbox(std::string("imap://") + kAccount + "/INBOX");
    const int64_t local = index.AddMailbox("local:///Mailboxes/Local");
    // An account the accounts database does not know: its mailbox cannot be placed.
    const int64_t lost = index.AddMailbox(std::string("imap://") + kOtherAccount + "/INBOX");
    fs::create_directories(v10 / kOtherAccount / "INBOX.mbox");
    for (int i = 0; i < 2; ++i) {
      const std::string subject = "Work " + std::to_string(i);
      const int64_t row = index.AddMessage({inbox, "<w" + std::to_string(i) + ">", "Ann", "ann@x", subject, 1, 1});
      WriteMessage(LaterLayoutFile(v10 / kAccount / "INBOX.mbox", row), subject);
      expected["/ann@example.com (Work)/INBOX"][subject] = Plain();
    }
    for (int i = 0; i < 6; ++i) {
      const std::string subject = "Local " + std::to_string(i);
      const int64_t row = index.AddMessage({local, "<l" + std::to_string(i) + ">", "Ann", "ann@x", subject, 1, 1});
      WriteMessage(LaterLayoutFile(v10 / "Mailboxes/Local.mbox", row), subject);
      expected["/On My Mac (Mailboxes)/Local"][subject] = Plain();
    }
    for (int i = 0; i < 2; ++i) index.AddMessage({lost, "<x" + std::to_string(i) + ">", "A", "a@x", "Lost", 1, 1});
  }
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  // The row that could not be placed is named in the load's alert and in the export's log, and the
  // export does not say that it succeeded.
  const std::string note =
      std::string("The mailbox \"imap://") + kOtherAccount + "/INBOX\" (row 3 of the Envelope Index)";
  EXPECT_NE(std::string::npos, LoadNotes().find(note)) << LoadNotes();
  EXPECT_NE(std::string::npos, LoadNotes().find("it lists 2 messages")) << LoadNotes();
  EXPECT_NE(std::string::npos, log_.find("Not read when the source was loaded: [Warning] " + note));
  EXPECT_EQ(kOperationWarnings, exportCode_);
}

// ---- 2, 3, 4: V2 folders ----

// A Mail folder of the V2 layout as Mac OS X kept it: accounts in V2/MailData/Accounts.plist with
// the names the user gave them, messages in <mailbox>.mbox/Messages. With `index`, the Envelope
// Index lists them, and one more message that has no file (a reply: its subject's prefix is kept
// apart). Returns what an export shows.
Expected BuildVersion2(const fs::path& root, bool index) {
  const fs::path v2 = root / "V2";
  PlistValue::Dict(
      {{"MailAccounts",
        PlistValue::Array({PlistValue::Dict({{"AccountType", "IMAPAccount"},
                                             {"AccountName", "iCloud"},
                                             {"Username", "jappleseed"},
                                             {"Hostname", "imap.mail.me.com"},
                                             {"CanonicalEmailAddress", "jappleseed@me.com"},
                                             {"AccountPath", "~/Library/Mail/V2/IMAP-jappleseed@imap.mail.me.com"}}),
                           PlistValue::Dict({{"AccountType", "LocalAccount"},
                                             {"AccountName", "On My Mac"},
                                             {"AccountPath", "~/Library/Mail/V2/Mailboxes"}})})}})
      .Write(v2 / "MailData/Accounts.plist", true);
  const fs::path inbox = v2 / "IMAP-jappleseed@imap.mail.me.com/INBOX.mbox";
  const fs::path notes = v2 / "Mailboxes/Notes.mbox";
  Expected expected;
  for (int64_t row = 1; row <= 3; ++row) {
    const std::string subject = "Inbox " + std::to_string(row);
    WriteMessage(inbox / "Messages" / (std::to_string(row) + ".emlx"), subject);
    expected["/iCloud/INBOX"][subject] = Plain();
  }
  WriteMessage(notes / "Messages/4.emlx", "Note");
  expected["/On My Mac/Notes"]["Note"] = Plain();
  if (index) {
    EnvelopeIndex envelope(v2 / "MailData/Envelope Index");
    const int64_t inboxRow = envelope.AddMailbox("imap://jappleseed@imap.mail.me.com/INBOX");
    const int64_t notesRow = envelope.AddMailbox("local:///Notes");
    for (int64_t row = 1; row <= 3; ++row) {
      envelope.AddMessage(
          {inboxRow, "<" + std::to_string(row) + ">", "Ann", "ann@x", "Inbox " + std::to_string(row), 1, 1, row});
    }
    envelope.AddMessage({notesRow, "<4>", "Ann", "ann@x", "Note", 1, 1, 4});
    envelope.AddMessage({inboxRow, "<5>", "Bob", "bob@x", "Lunch", 1, 1, 5, "Re: "});
    expected["/iCloud/INBOX"]["Re: Lunch"] = {false, true, {}, {}, std::nullopt};
  }
  return expected;
}

TEST_F(RealFoldersTest, Version2MessagesInTheMailboxesOwnMessagesFolder) {
  const Expected expected = BuildVersion2(Root(), true);
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  EXPECT_EQ(std::string::npos, log_.find("Messages/5.partial.emlx")) << log_;
}

TEST_F(RealFoldersTest, Version2WithoutItsIndex) {
  const Expected expected = BuildVersion2(Root(), false);
  ExportAndCheck(Root(), kStoreAppleMailLayout2, expected, 0);
}

TEST_F(RealFoldersTest, LaterVersionWithoutItsIndexNamesItsAccounts) {
  WriteAccounts(Root(), {{1, std::nullopt, kAccount, "Work", "ann"}, {2, 1, kOtherAccount, std::nullopt, "x"}});
  const fs::path v5 = Root() / "V5";
  fs::create_directories(v5 / "MailData");
  WriteMessage(LaterLayoutFile(v5 / kAccount / "INBOX.mbox", 1), "Top");
  WriteMessage(LaterLayoutFile(v5 / kOtherAccount / "Sent.mbox", 2), "Child");
  WriteMessage(LaterLayoutFile(v5 / "Mailboxes/Kept.mbox", 3), "Kept");
  const Expected expected = {{"/ann (Work)/INBOX", {{"Top", Plain()}}},
                             {"/ann (Work)/Sent", {{"Child", Plain()}}},
                             {"/Mailboxes/Kept", {{"Kept", Plain()}}}};
  ExportAndCheck(Root(), kStoreAppleMailLayout2, expected, 0);
}

// ---- 5: byte counts that no longer fit ----

TEST_F(RealFoldersTest, EmlxByteCountsThatDoNotMatchTheirMessage) {
  const fs::path messages = Root() / "Mailboxes/Counts.mbox/Messages";
  auto write = [&](int number, const std::string& message, int64_t count, bool crlf) {
    std::string bytes = std::to_string(count) + "\n" + message + EmlxTrailer(1);
    if (crlf) {
      std::string converted;
      for (const char c : bytes) {
        if (c == '\n') converted += '\r';
        converted += c;
      }
      bytes = converted;
    }
    WriteBytes(messages / (std::to_string(number) + ".emlx"), bytes);
  };
  const std::string plain = SimpleMessage("Count larger than the file", "1@x");
  write(1, plain, static_cast<int64_t>(plain.size()) + 5000, false);
  const std::string pdf = "%PDF-1.4 the attachment at the end";
  const std::string attached = MultipartMessage("Count too small", "2@x",
                                                {AttachmentHeaders("application/pdf", "end.pdf", false) + Base64(pdf)});
  write(2, attached, static_cast<int64_t>(attached.size()) - 40, false);
  const std::string slightly = SimpleMessage("Count slightly too large", "3@x");
  write(3, slightly, static_cast<int64_t>(slightly.size()) + 4, false);
  // A message with LF line ends, its count taken before the file was converted to CR LF.
  std::string lf = SimpleMessage("Converted to CR LF", "4@x");
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  write(4, lf, static_cast<int64_t>(lf.size()), true);
  Expected expected;
  auto& box = expected["/Mailboxes/Counts"];
  box["Count larger than the file"] = Plain();
  box["Count too small"] = {true, false, {{"end.pdf", pdf}}, {}, std::nullopt};
  box["Count slightly too large"] = Plain();
  box["Converted to CR LF"] = Plain();
  ExportAndCheck(Root(), kStoreAppleMailLayout1, expected, 0);
  EXPECT_EQ(4, Occurrences(log_, "does not match its message")) << log_;
  EXPECT_EQ(std::string::npos, log_.find("Apple Mail has not downloaded")) << log_;
}

// ---- 6: a completed attachment without a name ----

TEST_F(RealFoldersTest, AttachmentStoredWithoutANameTakesItsFileName) {
  const fs::path mailbox = Root() / "Mailboxes/Photos.mbox";
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  WriteBytes(mailbox / "Messages/7.partial.emlx",
             EmlxBytes(MultipartMessage("Holiday", "7@x",
                                        {"X-Apple-Content-Length: 16\r\nContent-Type: image/png\r\n"
                                         "Content-Transfer-Encoding: base64\r\n\r\n"})));
  WriteBytes(mailbox / "Attachments/7/2/Mail-Anhang.png", png);
  const Expected expected = {{"/Mailboxes/Photos", {{"Holiday", {false, false, {{"Mail-Anhang.png", png}}, {}, {}}}}}};
  ExportAndCheck(Root(), kStoreAppleMailLayout1, expected, 0);
}

// ---- 7: a row without any file ----

TEST_F(RealFoldersTest, RowWithoutAFileIsNamedByItsMailboxAndRow) {
  const fs::path v9 = Root() / "V9";
  {
    EnvelopeIndex index(v9 / "MailData/Envelope Index", kUuid);
    const int64_t box = index.AddMailbox("imap://ACC/INBOX");
    fs::create_directories(v9 / "ACC/INBOX.mbox" / kUuid);
    index.AddMessage({box, "<gone@x>", "Bob Example", "bob@example.com", "Quarterly figures", 1663000000, 1663000000});
  }
  const Expected expected = {{"/ACC/INBOX", {{"Quarterly figures", {false, true, {}, {}, std::nullopt}}}}};
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  const size_t warning = log_.find("Apple Mail has not downloaded email content");
  ASSERT_NE(std::string::npos, warning);
  const std::string named = log_.substr(warning, 400);
  EXPECT_NE(std::string::npos, named.find("Mailbox /ACC/INBOX")) << named;
  EXPECT_NE(std::string::npos, named.find("Quarterly figures")) << named;
  EXPECT_NE(std::string::npos, named.find("bob@example.com")) << named;
  EXPECT_NE(std::string::npos, named.find("2022")) << named;
  EXPECT_EQ(std::string::npos, log_.find(".partial.emlx")) << log_;
}

// ---- 8: an index copied with its log but without its shared-memory file ----

TEST_F(RealFoldersTest, IndexCopiedWithItsLogButNotItsSharedMemoryFile) {
  TempFolder temporary;
  const ScopedEnvironment tmpdir("TMPDIR", temporary.Path().c_str());
  const fs::path live = mail_.Path() / "live";
  Expected expected;
  {
    EnvelopeIndex index(live / "V9/MailData/Envelope Index", kUuid);
    index.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    // Everything below is only in the log.
    AddInbox(index, live / "V9", "ACC", "Only in the log", expected, "ACC");
    fs::copy(live, Root(), fs::copy_options::recursive);
  }
  fs::remove(Root() / "V9/MailData/Envelope Index-shm");
  ASSERT_TRUE(fs::exists(Root() / "V9/MailData/Envelope Index-wal"));
  const std::set<std::string> before = {"Envelope Index", "Envelope Index-wal"};
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(Root() / "V9/MailData")) after.insert(entry.path().filename());
  EXPECT_EQ(before, after);
  // The private copy went with the store.
  EXPECT_TRUE(fs::is_empty(temporary.Path()));
}

// ---- 9: mailboxes of both file layouts side by side ----

TEST_F(RealFoldersTest, MixedLayoutsAreEachReadWithTheirOwn) {
  WriteMessage(Root() / "Mailboxes/Old.mbox/Messages/1.emlx", "Old layout");
  WriteMessage(LaterLayoutFile(Root() / "Mailboxes/New.mbox", 2), "New layout");
  WriteMessage(Root() / "Mailboxes/New.mbox/11111111-2222-3333-4444-555555555555/Data/Messages/3.emlx", "Merged");
  const Expected expected = {{"/Mailboxes/Old", {{"Old layout", Plain()}}},
                             {"/Mailboxes/New", {{"New layout", Plain()}, {"Merged", Plain()}}}};
  // Whichever mailbox the listing meets first, either store reads both.
  ExportStoreAndCheck(boost::make_shared<AppleMailDBStoreV1>(Root().string(), L"", ""), expected, 0);
  ExportStoreAndCheck(boost::make_shared<AppleMailDBStoreV2>(Root().string(), L"", ""), expected, 0);
}

// ---- 10: symbolic links that lead out of the chosen folder ----

TEST_F(RealFoldersTest, LinksOutOfTheChosenFolderAreNotFollowed) {
  const std::string secret = "root:x:0:0:root:/root:/bin/bash\n";
  WriteBytes(Outside() / "etc/passwd", secret);
  WriteBytes(Outside() / "etc/shadow", secret);
  WriteMessage(Outside() / "Secret.mbox/Messages/1.emlx", "Secret mailbox");
  WriteMessage(Outside() / "Account/INBOX.mbox/Messages/2.emlx", "Secret account");
  WriteMessage(Outside() / "Other.emlx", "Secret message");
  const fs::path inbox = Root() / "Mailboxes/Inbox.mbox";
  fs::create_directories(inbox / "Messages");
  fs::create_directory_symlink(Outside() / "Secret.mbox", Root() / "Mailboxes/Linked.mbox");
  fs::create_directory_symlink(Outside() / "Account", Root() / "IMAP-linked@example.com");
  WriteMessage(inbox / "Messages/3.emlx", "Kept");
  fs::create_symlink(Outside() / "Other.emlx", inbox / "Messages/4.emlx");
  WriteBytes(
      inbox / "Messages/5.partial.emlx",
      EmlxBytes(MultipartMessage("Folder attached", "5@x",
                                 {AttachmentHeaders("application/zip; x-mac-auto-archive=yes", "Photos.zip", true)})));
  fs::create_directories(inbox / "Attachments/5/2");
  fs::create_directory_symlink(Outside() / "etc", inbox / "Attachments/5/2/Photos");
  const Expected expected = {{"/Mailboxes/Inbox", {{"Kept", Plain()}, {"Folder attached", {false, true, {}, {}, {}}}}}};
  ExportAndCheck(Root(), kStoreAppleMailLayout1, expected, 0);
  for (const char* out : {"Linked.mbox", "IMAP-linked@example.com"}) {
    EXPECT_NE(std::string::npos, LoadNotes().find(std::string(out) + " leads out of the chosen folder")) << out;
  }
  EXPECT_NE(std::string::npos, log_.find("4.emlx leads out of the chosen folder")) << log_;
  EXPECT_NE(std::string::npos, log_.find("Photos leads out of the mail folder")) << log_;
  for (const auto& [folder, subjects] : output_) {
    for (const auto& [subject, found] : subjects) {
      for (const auto& [name, bytes] : found.attachments) {
        EXPECT_EQ(std::string::npos, bytes.find("root:x:0:0")) << subject << ": " << name;
      }
    }
  }
}

// ---- 11: a deeply nested binary property list ----

TEST_F(RealFoldersTest, DeeplyNestedInfoPlistIsRefused) {
  const fs::path v9 = Root() / "V9";
  Expected expected;
  {
    EnvelopeIndex index(v9 / "MailData/Envelope Index", kUuid);
    AddInbox(index, v9, "ACC", "Still here", expected, "ACC");
    // Its folder is gone: the Info.plist files of its siblings are read to find it. It lists a
    // message, so that leaving it out is a loss to name.
    const int64_t renamed = index.AddMailbox("imap://ACC/Renamed");
    index.AddMessage({renamed, "<renamed@x>", "Ann", "ann@x", "Renamed", 1, 1});
  }
  const std::string deep = NestedBinaryPlist(100000);
  EXPECT_GT(deep.size(), 850000u);
  WriteBytes(v9 / "ACC/Deep.mbox/Info.plist", deep);
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  EXPECT_NE(std::string::npos, LoadNotes().find("imap://ACC/Renamed")) << LoadNotes();
}

// ---- 12: a long chain of parent accounts ----

TEST_F(RealFoldersTest, LongChainOfParentAccounts) {
  {
    FixtureDatabase accounts(Root().parent_path() / "Accounts/Accounts4.sqlite");
    accounts.Exec(
        "CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, ZIDENTIFIER TEXT, ZACCOUNTDESCRIPTION TEXT, "
        "ZUSERNAME TEXT, ZPARENTACCOUNT INTEGER);"
        "INSERT INTO ZACCOUNT VALUES (1, 'TOP', 'Work', 'ann', NULL);"
        "WITH RECURSIVE n(k) AS (SELECT 2 UNION ALL SELECT k + 1 FROM n WHERE k < 50001) "
        "INSERT INTO ZACCOUNT SELECT k, 'ACC' || k, NULL, NULL, k - 1 FROM n;");
  }
  const fs::path v10 = Root() / "V10";
  Expected expected;
  {
    EnvelopeIndex index(v10 / "MailData/Envelope Index", kUuid);
    AddInbox(index, v10, "ACC50001", "From the deepest account", expected, "ann (Work)");
  }
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
}

// ---- 13: many mailbox rows whose folders are gone ----

TEST_F(RealFoldersTest, ManyRowsWhoseFoldersAreGone) {
  constexpr int kGone = 1000;
  const fs::path v9 = Root() / "V9";
  Expected expected;
  {
    EnvelopeIndex index(v9 / "MailData/Envelope Index", kUuid);
    index.Exec("BEGIN");
    AddInbox(index, v9, "ACC", "The one message", expected, "ACC");
    for (int i = 0; i < kGone; ++i) {
      const int64_t gone = index.AddMailbox("imap://ACC/Gone" + std::to_string(i));
      index.AddMessage({gone, "<gone" + std::to_string(i) + "@x>", "Ann", "ann@x", "Gone", 1, 1});
      PlistValue::Dict({{"MailboxName", "Kept" + std::to_string(i)}})
          .Write(v9 / "ACC" / ("Kept" + std::to_string(i) + ".mbox") / "Info.plist", false);
    }
    index.Exec("COMMIT");
  }
  const auto start = std::chrono::steady_clock::now();
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  // Each folder's Info.plist is read once: before, every gone row read all of them again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(kGone, Occurrences(LoadNotes(), "does not exist; it lists 1 message."));
}

// ---- 13b: an empty mailbox without a folder ----

// Apple Mail lists a Junk mailbox that it never made a folder for while it holds nothing: leaving
// it out loses nothing, so the load notes nothing and the export says it succeeded.
TEST_F(RealFoldersTest, AnEmptyMailboxWithoutAFolderIsNoLoss) {
  const fs::path v9 = Root() / "V9";
  Expected expected;
  {
    EnvelopeIndex index(v9 / "MailData/Envelope Index", kUuid);
    AddInbox(index, v9, "ACC", "The one message", expected, "ACC");
    index.AddMailbox("imap://ACC/Junk");
  }
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  EXPECT_EQ(LoadNotes(), "") << "nothing is lost";
  EXPECT_EQ(kOperationSucceeded, exportCode_) << log_;
  EXPECT_EQ(std::string::npos, log_.find("Junk")) << log_;
}

// The same in the V2 layout, whose index is older: its mailboxes name no source mailbox and it has
// no labels.
TEST_F(RealFoldersTest, AnEmptyVersion2MailboxWithoutAFolderIsNoLoss) {
  const Expected expected = BuildVersion2(Root(), true);
  FixtureDatabase(Root() / "V2/MailData/Envelope Index")
      .Exec(
          "INSERT INTO mailboxes (url) VALUES ('imap://jappleseed@imap.mail.me.com/Junk');"
          "ALTER TABLE mailboxes DROP COLUMN source; DROP TABLE labels;");
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  EXPECT_EQ(LoadNotes(), "") << "nothing is lost";
  EXPECT_EQ(std::string::npos, log_.find("Junk")) << log_;
}

// ---- 14: hostile indexes ----

TEST_F(RealFoldersTest, LabelsViewThatNeverEndsIsRefused) {
  {
    EnvelopeIndex index(Root() / "V9/MailData/Envelope Index", kUuid);
    const int64_t box = index.AddMailbox("imap://ACC/INBOX");
    index.AddMailbox("imap://ACC/Starred", box);
    fs::create_directories(Root() / "V9/ACC/INBOX.mbox");
    fs::create_directories(Root() / "V9/ACC/Starred.mbox");
    index.Exec(
        "DROP TABLE labels; CREATE VIEW labels AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT x AS message_id, 2 AS mailbox_id FROM n;");
  }
  const auto store = boost::make_shared<AppleMailDBStoreSQLITE>(Root().string(), L"", 0, "");
  const auto logger = boost::make_shared<RecordingLogger>();
  DiagnosticCapture quiet;
  EXPECT_EQ(kOperationFailed, store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr));
  ASSERT_FALSE(logger->Messages().empty());
  EXPECT_NE(std::wstring::npos, logger->Messages().front().find(L"has no table \"labels\""));
}

TEST_F(RealFoldersTest, IndexFileLinkedOutOfTheChosenFolderIsNotOpenedAsAMessage) {
  const fs::path v9 = Root() / "V9";
  Expected expected;
  {
    EnvelopeIndex index(v9 / "MailData/Envelope Index", kUuid);
    const int64_t box = index.AddMailbox("imap://ACC/INBOX");
    const int64_t row = index.AddMessage({box, "<1@x>", "Ann", "ann@x", "Subject from the index", 1, 1});
    WriteMessage(Outside() / "passwd.emlx", "Outside the chosen folder");
    fs::create_directories(LaterLayoutFile(v9 / "ACC/INBOX.mbox", row).parent_path());
    fs::create_symlink(Outside() / "passwd.emlx", LaterLayoutFile(v9 / "ACC/INBOX.mbox", row));
    expected["/ACC/INBOX"]["Subject from the index"] = {false, true, {}, {}, std::nullopt};
  }
  ExportAndCheck(Root(), kStoreAppleMailSQLite, expected, 0);
  EXPECT_NE(std::string::npos, log_.find("leads out of the chosen folder and is not read")) << log_;
}

TEST_F(RealFoldersTest, QueriesOnTheIndexEndOnCancel) {
  {
    EnvelopeIndex index(Root() / "V9/MailData/Envelope Index", kUuid);
    index.AddMailbox("imap://ACC/INBOX");
    fs::create_directories(Root() / "V9/ACC/INBOX.mbox");
  }
  const auto store = boost::make_shared<AppleMailDBStoreSQLITE>(Root().string(), L"", 0, "");
  ASSERT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  // A cancel request made while the query runs: the tenth time it is asked.
  class CancelLater : public ZentrelCommon::ICancelable {
   public:
    bool IsCancelled() override { return ++asked >= 10; }
    void Cancel() override {}
    int asked = 0;
  };
  const auto cancel = boost::make_shared<CancelLater>();
  const AppleMailDBStoreSQLITE::IndexQueryScope scope(*store, cancel);
  int64_t count = 0;
  // A query that would never end on its own.
  const int result =
      sqlite3_exec(store->GetEnvelopeIndexDatabase(),
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n",
                   ExecCallbackInt64, &count, nullptr);
  EXPECT_EQ(10, cancel->asked);
  EXPECT_EQ(SQLITE_INTERRUPT, result);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
