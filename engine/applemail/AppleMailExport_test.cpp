// Whole exports of Apple Mail folders of every layout into PST files, as the application runs
// them (testing/AppleMailExportCheck.h): the store made by the factory, opened, every folder
// exported, the output read back by this project's reader, readpst and pffexport.
#include <gtest/gtest.h>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "engine/applemail/testing/AppleMailExportCheck.h"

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

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
