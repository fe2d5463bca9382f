// Whole exports of Apple Mail folders of every layout into PST files, as the application runs
// them (testing/AppleMailExportCheck.h): the store made by the factory, opened, every folder
// exported, the output read back by this project's reader, readpst and pffexport.
#include <gtest/gtest.h>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "engine/applemail/testing/AppleMailExportCheck.h"
#include "engine/pst/testing/StoredStates.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

TEST_F(AppleMailExportTest, FirstFolderLayout) {
  const fs::path root = mail_.Path();
  std::map<std::string, std::map<std::string, ExpectedMessage>> expected;
  WriteSampleMailbox(root / "Mailboxes/INBOX.mbox/Messages", 1, "Inbox", expected["/Mailboxes/INBOX"]);
  WriteSampleMailbox(root / "IMAP-ann@mail.example.com/Work.imapmbox/Messages", 100, "Work",
                     expected["/IMAP-ann@mail.example.com/Work"]);
  ExportAndCheck(root, kStoreAppleMailLayout1, expected, 2);
}

TEST_F(AppleMailExportTest, SecondFolderLayout) {
  const fs::path root = mail_.Path();
  fs::create_directories(root / "V2/MailData");
  std::map<std::string, std::map<std::string, ExpectedMessage>> expected;
  // The one version folder adds no level to the tree.
  const fs::path data = root / "V2/Mailboxes/INBOX.mbox" / kUuid / "Data";
  WriteSampleMailbox(data / "Messages", 1, "Inbox", expected["/Mailboxes/INBOX"]);
  WriteSampleMailbox(data / "1/Messages", 1000, "Inbox later", expected["/Mailboxes/INBOX"]);
  WriteSampleMailbox(root / "V2/Mailboxes/Work/Projects.mbox" / kUuid / "Data/Messages", 1, "Projects",
                     expected["/Mailboxes/Work/Projects"]);
  ExportAndCheck(root, kStoreAppleMailLayout2, expected, 3);
}

TEST_F(AppleMailExportTest, EnvelopeIndexLayout) {
  const fs::path root = mail_.Path();
  std::map<std::string, std::map<std::string, ExpectedMessage>> expected;
  auto& inbox = expected["/ACC/INBOX"];
  const fs::path messages = root / "V9/ACC/INBOX.mbox" / kUuid / "Data/Messages";
  const int64_t blank = WriteSampleMailbox(messages, 1, "Inbox", inbox);
  {
    EnvelopeIndex index(root / "V9/MailData/Envelope Index", kUuid);
    const int64_t box = index.AddMailbox("imap://ACC/INBOX");
    const int64_t label = index.AddMailbox("imap://ACC/Starred", box);
    fs::create_directories(root / "V9/ACC/Starred.mbox");
    for (int64_t row = 1; row < blank; ++row) {
      // Row 2 has no message id: it is exported under its row identity all the same.
      index.AddMessage({box, row == 2 ? std::nullopt : std::optional<std::string>("<m" + std::to_string(row) + ">"),
                        "Ann", "ann@example.com", "row " + std::to_string(row), 1663000000 + row, 1663000000 + row,
                        row});
    }
    // The blank file and a message without a file become placeholders built from their rows.
    index.AddMessage({box, "<blank>", "Ann", "ann@example.com", "Blank row", 0, 0, blank});
    index.AddMessage({box, "<gone>", "Bob", "bob@example.com", "Not downloaded", 0, 0, 50});
    inbox["Blank row"] = {false, true, {}, {}, std::nullopt};
    inbox["Not downloaded"] = {false, true, {}, {}, std::nullopt};
    index.AddLabel(label, 1);
    index.AddLabel(label, 3);
    expected["/ACC/Starred"]["Inbox complete"] = inbox.at("Inbox complete");
    expected["/ACC/Starred"]["Inbox cr count"] = inbox.at("Inbox cr count");
  }
  ExportAndCheck(root, kStoreAppleMailSQLite, expected, 0);
}

// The flags of each message's property list, bit by bit, as the message's states in the PST.
TEST(AppleMailStatesTest, TheFlagBitsOfEmlxFilesBecomeStates) {
  using stored_states::Read;
  TempFolder mail;
  const fs::path messages = mail.Path() / "Mailboxes/Flags.mbox/Messages";
  const struct {
    uint64_t flags;
    const char* subject;
    stored_states::States states;
  } cases[] = {
      {0, "no flag", Read(false)},
      {1 << 0, "read", Read(true)},
      {(1 << 0) | (1 << 2), "answered", Read(true, false, kVerbReplyToSender)},
      {1 << 4, "flagged", Read(false, true)},
      {(1 << 0) | (1 << 8), "forwarded", Read(true, false, kVerbForward)},
      {(1 << 0) | (1 << 2) | (1 << 4) | (1 << 8), "all four", Read(true, true, kVerbReplyToSender)},
      {(1 << 1) | (1 << 3) | (1 << 9) | (uint64_t{3} << 41), "other bits", Read(false)},
  };
  std::map<std::wstring, stored_states::States> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    WriteBytes(messages / (std::to_string(i + 1) + ".emlx"),
               EmlxBytes(SimpleMessage(cases[i].subject, "s" + std::to_string(i) + "@x"), cases[i].flags));
    expected[ZentrelStringUtilities::UTF8ToWString(cases[i].subject)] = cases[i].states;
  }
  const auto store = CreateAppleMailStore(mail.Path().string(), L"Apple Mail Database", "", 0, nullptr);
  ASSERT_TRUE(store);
  DiagnosticCapture quiet;
  ASSERT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  TempFolder out;
  const PSTExportResult result = stored_states::ExportStore(store, out.Path());
  ASSERT_EQ(result.outcome.code, kOperationSucceeded) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  ASSERT_EQ(result.pstFiles.size(), 1u);
  EXPECT_EQ(stored_states::ReadStates(result.pstFiles[0].path), expected);
  stored_states::ExpectIndependentReaders(result.pstFiles[0].path, expected, out.Path() / "readers");
}

// The index's columns, where it has them, hold over the files' flags: Apple Mail keeps the index up
// to date, the files' property lists can lag behind. Every combination of the read and flagged
// columns is met, each against files whose flags say the opposite. A message without a file takes
// its states from the index too.
TEST(AppleMailStatesTest, TheEnvelopeIndexColumnsHoldOverTheFiles) {
  using stored_states::Read;
  TempFolder mail;
  const fs::path root = mail.Path();
  const fs::path messages = root / "V9/ACC/INBOX.mbox" / kUuid / "Data/Messages";
  {
    EnvelopeIndex index(root / "V9/MailData/Envelope Index", kUuid);
    index.Exec(
        "ALTER TABLE messages ADD COLUMN flags INTEGER; ALTER TABLE messages ADD COLUMN read INTEGER;"
        "ALTER TABLE messages ADD COLUMN flagged INTEGER;");
    const int64_t box = index.AddMailbox("imap://ACC/INBOX");
    const struct {
      const char* subject;
      uint64_t fileFlags;
      const char* columns;  // flags, read, flagged
      bool file;
    } rows[] = {
        {"index answered", 0, "5, NULL, NULL", true},
        {"index unread", (1 << 0) | (1 << 4), "NULL, 0, 0", true},
        {"index read", 1 << 4, "NULL, 1, 0", true},
        {"index flagged", 1 << 0, "NULL, 0, 1", true},
        {"index read and flagged", 0, "NULL, 1, 1", true},
        {"index forwarded", 0, "256, 1, NULL", true},
        {"file only", (1 << 0) | (1 << 4), "NULL, NULL, NULL", true},
        {"no file", 0, "16, 1, NULL", false},
    };
    for (int64_t row = 1; row <= static_cast<int64_t>(std::size(rows)); ++row) {
      const auto& r = rows[row - 1];
      const std::string id = "<r" + std::to_string(row) + "@x>";
      index.AddMessage({box, id, "Ann", "ann@example.com", r.subject, 1663000000, 1663000000, row});
      index.Exec("UPDATE messages SET (flags, read, flagged) = (" + std::string(r.columns) +
                 ") WHERE ROWID = " + std::to_string(row) + ";");
      if (r.file) {
        WriteBytes(messages / (std::to_string(row) + ".emlx"),
                   EmlxBytes(SimpleMessage(r.subject, "r" + std::to_string(row) + "@x"), r.fileFlags));
      }
    }
  }
  const std::map<std::wstring, stored_states::States> expected = {
      {L"index answered", Read(true, false, kVerbReplyToSender)},
      {L"index unread", Read(false, false)},
      {L"index read", Read(true, false)},
      {L"index flagged", Read(false, true)},
      {L"index read and flagged", Read(true, true)},
      {L"index forwarded", Read(true, false, kVerbForward)},
      {L"file only", Read(true, true)},
      {L"no file", Read(true, true)},
  };
  const auto store = CreateAppleMailStore(root.string(), L"Apple Mail Database", "", 0, nullptr);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->GetStoreType(), kStoreAppleMailSQLite);
  DiagnosticCapture quiet;
  ASSERT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  TempFolder out;
  const PSTExportResult result = stored_states::ExportStore(store, out.Path());
  EXPECT_EQ(result.outcome.processedCount, 8);
  ASSERT_EQ(result.pstFiles.size(), 1u);
  EXPECT_EQ(stored_states::ReadStates(result.pstFiles[0].path), expected);
  stored_states::ExpectIndependentReaders(result.pstFiles[0].path, expected, out.Path() / "readers");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
