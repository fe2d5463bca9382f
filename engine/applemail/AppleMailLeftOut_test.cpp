// Envelope Index mailboxes that the export cannot take as they are, exported end to end as the
// window exports them: each row left out is named, with the reason and the messages it lists, in the
// brief report and the log, and the export ends with warnings; no folder is named after ".."; a row
// that names itself as its source hands out its own messages; a mailbox nested deeper than one path
// the system takes is read.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <climits>
#include <filesystem>
#include <string>

#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/pst/testing/SourceExport.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using applemail::testing::EmlxBytes;
using applemail::testing::EnvelopeIndex;
using applemail::testing::SimpleMessage;
using source_export::Exported;

constexpr char kUuid[] = "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Writes the message file of row `row` into the mailbox folder `mailbox`.
void WriteMessageFile(const std::string& mailbox, int64_t row, const std::string& subject) {
  const fs::path messages = fs::path(mailbox) / kUuid / "Data" / "Messages";
  const int folder = [&] {
    deep_folders::MakeChain(mailbox, 1, kUuid);
    deep_folders::MakeChain(mailbox + "/" + kUuid, 1, "Data");
    deep_folders::MakeChain(mailbox + "/" + kUuid + "/Data", 1, "Messages");
    return ZTFileSystem::OpenPath(messages.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  ASSERT_GE(folder, 0);
  deep_folders::WriteFileAt(folder, std::to_string(row) + ".emlx", EmlxBytes(SimpleMessage(subject)));
  ::close(folder);
}

TEST(AppleMailLeftOutTest, RowsThatCannotBePlacedAreNamedAndTheExportWarns) {
  TempFolder temp;
  const fs::path root = temp.Path() / "Mail";
  const fs::path account = root / "V9" / "ACC";
  fs::create_directories(account / "INBOX.mbox");
  fs::create_directories(account / "Self.mbox");
  fs::create_directories(root / "V9" / "MailData");
  std::string deep;
  {
    EnvelopeIndex index(root / "V9/MailData/Envelope Index", kUuid);
    const int64_t inbox = index.AddMailbox("imap://ACC/INBOX");
    index.AddMessage({inbox, "<i1>", "Ann", "ann@example.com", "inbox one", 1663000001, 1663000001});
    WriteMessageFile((account / "INBOX.mbox").string(), 1, "inbox one");

    // Its folder is missing; its url climbs with ".."; it names itself as its source.
    const int64_t missing = index.AddMailbox("imap://ACC/Missing");
    index.AddMessage({missing, "<m1>", "Ann", "ann@example.com", "missing one", 1663000002, 1663000002});
    const int64_t climbing = index.AddMailbox("imap://ACC/..");
    index.AddMessage({climbing, "<c1>", "Ann", "ann@example.com", "climbing one", 1663000003, 1663000003});
    const int64_t self = index.AddMailbox("imap://ACC/Self");
    index.Exec("UPDATE mailboxes SET source=" + std::to_string(self) + " WHERE ROWID=" + std::to_string(self));
    const int64_t own = index.AddMessage({self, "<s1>", "Ann", "ann@example.com", "own one", 1663000004, 1663000004});
    WriteMessageFile((account / "Self.mbox").string(), own, "own one");

    // A mailbox nested deeper than one path the system takes.
    const std::string name(100, 'd');
    deep = deep_folders::MakeChain(account.string(), 45, name);
    std::string url = "imap://ACC";
    for (int level = 0; level < 45; ++level) url += "/" + name;
    const int64_t nested = index.AddMailbox(url);
    const int64_t row =
        index.AddMessage({nested, "<d1>", "Ann", "ann@example.com", "deep one", 1663000005, 1663000005});
    WriteMessageFile(deep, row, "deep one");
  }
  const auto store = CreateAppleMailStore(root.string(), L"Apple Mail Database", "", 0, nullptr);
  ASSERT_TRUE(store);
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  // The folders that hold messages, as a user ticks a deep tree's mail.
  const Exported exported =
      source_export::ExportSource(store, temp.Path() / "chosen", {}, [](PSTExportRequest& request) {
        std::erase_if(request.folders, [](const auto& folder) { return folder->GetUnitCount() == 0; });
      });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(3, exported.result.outcome.processedCount) << exported.brief;
  EXPECT_EQ(1u, exported.subjects.at("/ACC/INBOX").count("inbox one"));
  EXPECT_EQ(1u, exported.subjects.at("/ACC/Self").count("own one"));
  int64_t deepMessages = 0;
  for (const auto& [folder, subjects] : exported.subjects) {
    EXPECT_EQ(std::string::npos, folder.find("..")) << folder;
    deepMessages += static_cast<int64_t>(subjects.count("deep one"));
  }
  EXPECT_EQ(1, deepMessages);
  for (const std::string& line :
       {std::string("The mailbox \"imap://ACC/Missing\""),
        std::string("its folder " + (account / "Missing").string() + " does not exist"),
        std::string("The mailbox \"imap://ACC/..\""),
        std::string("its address climbs to a folder above with \"..\"; it lists 1 message")}) {
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
  }
  deep_folders::RemoveTree(root.string());
}

// A message the mail client had not downloaded is written as far as the index row gives it, and
// is the only thing amiss in the source: the export counts it as written incomplete, names it in
// the brief report and the log, and ends with warnings rather than as a success.
TEST(AppleMailLeftOutTest, AMessageWrittenIncompleteIsNamedAndTheExportWarns) {
  TempFolder temp;
  const fs::path root = temp.Path() / "Mail";
  const fs::path account = root / "V9" / "ACC";
  fs::create_directories(account / "INBOX.mbox");
  fs::create_directories(root / "V9" / "MailData");
  {
    EnvelopeIndex index(root / "V9/MailData/Envelope Index", kUuid);
    const int64_t inbox = index.AddMailbox("imap://ACC/INBOX");
    const int64_t whole =
        index.AddMessage({inbox, "<w1>", "Ann", "ann@example.com", "whole one", 1663000001, 1663000001});
    WriteMessageFile((account / "INBOX.mbox").string(), whole, "whole one");
    index.AddMessage({inbox, "<gone>", "Bob", "bob@example.com", "never downloaded", 1663000002, 1663000002});
  }
  const auto store = CreateAppleMailStore(root.string(), L"Apple Mail Database", "", 0, nullptr);
  ASSERT_TRUE(store);
  const Exported exported = source_export::ExportSource(store, temp.Path() / "chosen");
  EXPECT_TRUE(exported.loadNotes.empty());
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(2, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.incompleteCount);
  EXPECT_EQ(0, exported.result.outcome.failedCount + exported.result.outcome.skippedCount);
  EXPECT_EQ(1u, exported.subjects.at("/ACC/INBOX").count("never downloaded"));
  const size_t named = exported.brief.find("[Warning] Written incomplete: ");
  ASSERT_NE(std::string::npos, named) << exported.brief;
  const std::string line = exported.brief.substr(named, exported.brief.find("\r\n", named) - named);
  EXPECT_THAT(line, testing::HasSubstr("its source holds only a part of it"));
  EXPECT_TRUE(exported.LogHas(line)) << line;
  EXPECT_FALSE(exported.BriefHas("Operation completed successfully")) << exported.brief;
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
