// Envelope Index mailboxes that the export cannot take as they are, exported end to end as the
// window exports them: each row left out is named, with the reason and the messages it lists, in the
// brief report and the log, and the export ends with warnings; no folder is named after ".."; a row
// that names itself as its source hands out its own messages; a mailbox nested deeper than one path
// the system takes is read. The same of the folder layouts read without an index: a link round in a
// loop, a mailbox that may not be read, and a mailbox folder or message file swapped for a link out
// of the chosen folder after the load are named, and every other mailbox is read; what the load
// counted is what the export reads.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/SpecialFiles.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailDBStoreV1.h"
#include "engine/applemail/AppleMailDBStoreV2.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/pst/testing/SourceExport.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using applemail::testing::EmlxBytes;
using applemail::testing::EnvelopeIndex;
using applemail::testing::SimpleMessage;
using applemail::testing::WriteBytes;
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

// A message the mail client had not downloaded is written as far as the index row gives it: the
// export counts it as written incomplete, names it in the brief report and the log, and ends with
// warnings rather than as a success. A message whose file was there when the source was loaded and
// is gone when it is exported is no such message: the export names the file and the reason, counts
// it as failed and writes nothing for it.
TEST(AppleMailLeftOutTest, AMessageNeverDownloadedIsWrittenIncompleteAndOneGoneSinceTheLoadLeftOut) {
  TempFolder temp;
  const fs::path root = temp.Path() / "Mail";
  const fs::path account = root / "V9" / "ACC";
  fs::create_directories(account / "INBOX.mbox");
  fs::create_directories(root / "V9" / "MailData");
  int64_t removed = 0;
  {
    EnvelopeIndex index(root / "V9/MailData/Envelope Index", kUuid);
    const int64_t inbox = index.AddMailbox("imap://ACC/INBOX");
    const int64_t whole =
        index.AddMessage({inbox, "<w1>", "Ann", "ann@example.com", "whole one", 1663000001, 1663000001});
    WriteMessageFile((account / "INBOX.mbox").string(), whole, "whole one");
    index.AddMessage({inbox, "<gone>", "Bob", "bob@example.com", "never downloaded", 1663000002, 1663000002});
    removed = index.AddMessage({inbox, "<r1>", "Cy", "cy@example.com", "removed one", 1663000003, 1663000003});
    WriteMessageFile((account / "INBOX.mbox").string(), removed, "removed one");
  }
  const fs::path file = account / "INBOX.mbox" / kUuid / "Data" / "Messages" / (std::to_string(removed) + ".emlx");
  const auto store = CreateAppleMailStore(root.string(), L"Apple Mail Database", "", 0, nullptr);
  ASSERT_TRUE(store);
  const Exported exported =
      source_export::ExportSource(store, temp.Path() / "chosen", [&file] { ASSERT_TRUE(fs::remove(file)); });
  EXPECT_TRUE(exported.loadNotes.empty());
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(2, exported.result.outcome.processedCount) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.incompleteCount) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.failedCount + exported.result.outcome.skippedCount) << exported.brief;
  EXPECT_EQ(1u, exported.subjects.at("/ACC/INBOX").count("never downloaded"));
  EXPECT_EQ(0u, exported.subjects.at("/ACC/INBOX").count("removed one"));
  const size_t named = exported.brief.find("[Warning] Written incomplete: ");
  ASSERT_NE(std::string::npos, named) << exported.brief;
  const std::string line = exported.brief.substr(named, exported.brief.find("\r\n", named) - named);
  EXPECT_THAT(line, testing::HasSubstr("never downloaded"));
  EXPECT_THAT(line, testing::HasSubstr("its source holds only a part of it"));
  EXPECT_TRUE(exported.LogHas(line)) << line;
  const std::string gone = file.string() + " - the file is gone since the source was loaded";
  EXPECT_TRUE(exported.BriefHas(gone)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(gone)) << exported.log;
  // Only the message Apple Mail never downloaded is called so.
  const size_t first = exported.log.find("has not downloaded");
  EXPECT_NE(std::string::npos, first) << exported.log;
  EXPECT_EQ(std::string::npos, exported.log.find("has not downloaded", first + 1)) << exported.log;
  EXPECT_TRUE(exported.BriefHas("Total number of items skipped or failed: 1")) << exported.brief;
  EXPECT_FALSE(exported.BriefHas("Operation completed successfully")) << exported.brief;
}

// A FIFO or a socket in place of the Envelope Index or of a message file it lists: nothing waits
// for it, the export ends within seconds, and what was left out is named with the reason. A
// message file that became a loop of links, or unreadable, after the load is named the same way,
// and read no other way.
TEST(AppleMailLeftOutTest, SpecialFilesInPlaceOfTheIndexOrAMessageAreNamedAndNeverWaitedFor) {
  const TestDeadline deadline(std::chrono::seconds(120));
  struct Case {
    std::string what;
    std::optional<special_files::Kind> kind;  // none: made after the load (`reason` tells which)
    bool index;                               // the Envelope Index, else the second message's file
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a FIFO as the index", special_files::Kind::kFifo, true, "it is not a regular file"},
      {"a socket as the index", special_files::Kind::kSocket, true, "it is not a regular file"},
      {"a FIFO as a message file", special_files::Kind::kFifo, false, "it is not a regular file"},
      {"a socket as a message file", special_files::Kind::kSocket, false, "it is not a regular file"},
      {"a loop of links as a message file", std::nullopt, false, "a loop of links"},
      {"an unreadable message file", std::nullopt, false, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const fs::path root = temp.Path() / "Mail";
    const fs::path account = root / "V9" / "ACC";
    fs::create_directories(account / "INBOX.mbox");
    fs::create_directories(root / "V9" / "MailData");
    const fs::path indexPath = root / "V9/MailData/Envelope Index";
    int64_t second = 0;
    {
      EnvelopeIndex index(indexPath, kUuid);
      const int64_t inbox = index.AddMailbox("imap://ACC/INBOX");
      const int64_t first = index.AddMessage({inbox, "<k1>", "Ann", "ann@example.com", "kept", 1663000001, 1663000001});
      WriteMessageFile((account / "INBOX.mbox").string(), first, "kept");
      second = index.AddMessage({inbox, "<s1>", "Ann", "ann@example.com", "special", 1663000002, 1663000002});
      WriteMessageFile((account / "INBOX.mbox").string(), second, "special");
    }
    const fs::path message = account / "INBOX.mbox" / kUuid / "Data" / "Messages" / (std::to_string(second) + ".emlx");
    if (c.kind) special_files::Make(*c.kind, c.index ? indexPath : message);
    const auto store = boost::make_shared<AppleMailDBStoreSQLITE>(root.string(), L"Apple Mail Database", 0, "");
    const bound_by_permissions::BoundByPermissions bound;
    if (!bound.Binding() && c.reason == "Permission denied") continue;
    const Exported exported = source_export::ExportSource(store, temp.Path() / "chosen", [&] {
      if (c.kind) return;
      if (c.reason == "Permission denied") {
        fs::permissions(message, fs::perms::none);
        return;
      }
      fs::remove(message);
      fs::create_symlink(message.string() + ".b", message.string() + ".a");
      fs::create_symlink(message.string() + ".a", message.string() + ".b");
      fs::create_symlink(message.string() + ".a", message);
    });
    if (c.index) {
      EXPECT_EQ(kOperationFailed, exported.opened);
      const std::string line = "[Error] AppleMailDBStoreSQLITE::Open - the Envelope Index " + indexPath.string() +
                               " is not read: " + c.reason;
      std::string notes;
      for (const std::wstring& note : exported.loadNotes) notes += ZentrelStringUtilities::WStringToUTF8(note) + "\n";
      EXPECT_THAT(notes, testing::HasSubstr(line));
      continue;
    }
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ(1u, exported.subjects.at("/ACC/INBOX").count("kept")) << exported.brief;
    const std::string line = "The message file " + message.string() + " is left out: " + c.reason + ".";
    EXPECT_TRUE(exported.LogHas(line)) << line << "\n" << exported.log;
    // The message is written as far as the index gives it, and named so in the brief report.
    EXPECT_TRUE(exported.BriefHas("[Warning] Written incomplete: ")) << exported.brief;
  }
}

// A mailbox of the folder layouts holding one message of `subject`: the first layout's message
// folder, or the second's below a UUID-named folder.
void WriteMailbox(const fs::path& mailbox, bool secondLayout, const std::string& subject) {
  const fs::path messages = secondLayout ? mailbox / kUuid / "Data" / "Messages" : mailbox / "Messages";
  WriteBytes(messages / "1.emlx", EmlxBytes(SimpleMessage(subject)));
}

boost::shared_ptr<IAssetStore> LayoutStore(const fs::path& root, bool secondLayout) {
  if (secondLayout) return boost::make_shared<AppleMailDBStoreV2>(root.string(), L"", "");
  return boost::make_shared<AppleMailDBStoreV1>(root.string(), L"", "");
}

std::multiset<std::string> AllSubjects(const Exported& exported) {
  std::multiset<std::string> all;
  for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
  return all;
}

// A link round in a loop in the chosen folder and beside the mailboxes is named as a link that
// cannot be followed; every mailbox is read, in either layout.
TEST(FolderLayoutsLeftOutTest, ALinkRoundInALoopIsNamedAndEveryMailboxIsRead) {
  for (const bool secondLayout : {false, true}) {
    SCOPED_TRACE(secondLayout ? "second layout" : "first layout");
    TempFolder temp;
    const fs::path root = temp.Path() / "Mail";
    const fs::path mailboxes = secondLayout ? root / "V2" / "Mailboxes" : root / "Mailboxes";
    std::multiset<std::string> expected;
    for (const char* name : {"Archive", "Drafts", "Inbox", "Junk", "Sent", "Work"}) {
      WriteMailbox(mailboxes / (std::string(name) + ".mbox"), secondLayout, name);
      expected.insert(name);
    }
    fs::create_symlink("x", root / "x");
    fs::create_symlink("y", mailboxes / "y");
    const Exported exported = source_export::ExportSource(LayoutStore(root, secondLayout), temp.Path() / "chosen");
    ASSERT_EQ(kOperationSucceeded, exported.opened) << exported.brief;
    EXPECT_EQ(expected, AllSubjects(exported)) << exported.brief;
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    for (const fs::path& link : {root / "x", mailboxes / "y"}) {
      const std::string line = link.string() + " cannot be followed (a loop of links); it is not read.";
      EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    }
  }
}

// A mailbox of the first layout that may not be read, or whose message folder may not be, is named
// when the source is loaded, and fails its export with the reason; the other mailboxes are saved and
// the export ends with warnings.
TEST(FolderLayoutsLeftOutTest, AMailboxThatMayNotBeReadIsNamedAndWarns) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  TempFolder temp;
  const fs::path root = temp.Path() / "Mail";
  WriteMailbox(root / "Mailboxes" / "Inbox.mbox", false, "kept");
  WriteMailbox(root / "Mailboxes" / "Locked.mbox", false, "locked mailbox");
  WriteMailbox(root / "Mailboxes" / "Closed.mbox", false, "closed messages");
  const fs::path locked = root / "Mailboxes" / "Locked.mbox";
  const fs::path closed = root / "Mailboxes" / "Closed.mbox" / "Messages";
  fs::permissions(locked, fs::perms::none);
  fs::permissions(closed, fs::perms::none);
  const Exported exported = source_export::ExportSource(LayoutStore(root, false), temp.Path() / "chosen");
  fs::permissions(locked, fs::perms::owner_all);
  fs::permissions(closed, fs::perms::owner_all);
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(std::multiset<std::string>{"kept"}, AllSubjects(exported)) << exported.brief;
  EXPECT_EQ(2, exported.result.outcome.failedFolderCount) << exported.brief;
  for (const fs::path& folder : {locked, closed}) {
    for (const std::string& line : {"Could not list the folder " + folder.string() + ": Permission denied",
                                    "[Error] Could not read the folder " + folder.string() + ": Permission denied"}) {
      EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
      EXPECT_TRUE(exported.LogHas(line)) << line;
    }
  }
}

// A mailbox folder, or a message file, swapped for a link that leads out of the chosen folder
// between loading and Convert is not read through the link: it is named, and the export ends with
// warnings. So is the mailbox folder moved out and reached through a link in its place.
TEST(FolderLayoutsLeftOutTest, EntriesThatBecameLinksOutSinceTheLoadAreNotRead) {
  struct Case {
    const char* name;
    bool secondLayout;
    const char* entry;  // below the chosen folder
    const char* line;   // how the export names it, after its path
    bool moved = false;  // the entry itself moved out, not another one in its place
  };
  const Case cases[] = {
      {"a mailbox folder", false, "Mailboxes/Other.mbox", " is left out: it became a link out of the chosen folder."},
      {"a message file", false, "Mailboxes/Other.mbox/Messages/1.emlx", " - it became a link out of the chosen folder"},
      {"a mailbox folder of the second layout", true, "V2/Mailboxes/Other.mbox",
       " is left out: it became a link out of the chosen folder."},
      {"a mailbox folder moved out", false, "Mailboxes/Other.mbox",
       " is left out: it became a link out of the chosen folder.", true},
      {"a mailbox folder of the second layout moved out", true, "V2/Mailboxes/Other.mbox",
       " is left out: it became a link out of the chosen folder.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path root = temp.Path() / "Mail";
    const fs::path mailboxes = root / (c.secondLayout ? "V2/Mailboxes" : "Mailboxes");
    WriteMailbox(mailboxes / "Inbox.mbox", c.secondLayout, "kept");
    WriteMailbox(mailboxes / "Other.mbox", c.secondLayout, "swapped");
    const fs::path outside = temp.Path() / "outside";
    if (!c.moved) WriteMailbox(outside / "Other.mbox", c.secondLayout, "outside");
    const fs::path target = std::string(c.entry).find(".emlx") != std::string::npos
                                ? outside / "Other.mbox" / "Messages" / "1.emlx"
                                : outside / "Other.mbox";
    const Exported exported =
        source_export::ExportSource(LayoutStore(root, c.secondLayout), temp.Path() / "chosen", [&] {
          if (c.moved) {
            fs::create_directories(outside);
            fs::rename(root / c.entry, target);
          } else {
            fs::remove_all(root / c.entry);
          }
          fs::create_symlink(target, root / c.entry);
        });
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ(std::multiset<std::string>{"kept"}, AllSubjects(exported)) << exported.brief;
    const std::string line =
        std::string(std::string(c.line).rfind(" - ", 0) == 0 ? "[Error] Failed item: " : "[Error] ") +
        (root / c.entry).string() + c.line;
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
  }
}

// The export reads what the message folders hold when it begins: a file put in after the load is
// read, the folder is named as changed, one removed since is named as gone, and one cut since is
// named by its file too; the export ends with warnings.
TEST(FolderLayoutsLeftOutTest, TheExportReadsWhatTheMessageFoldersHoldWhenItBegins) {
  for (const bool secondLayout : {false, true}) {
    SCOPED_TRACE(secondLayout ? "second layout" : "first layout");
    TempFolder temp;
    const fs::path root = temp.Path() / "Mail";
    const fs::path inbox = (secondLayout ? root / "V2" / "Mailboxes" : root / "Mailboxes") / "Inbox.mbox";
    const fs::path messages = secondLayout ? inbox / kUuid / "Data" / "Messages" : inbox / "Messages";
    WriteMailbox(inbox, secondLayout, "kept");
    WriteBytes(messages / "2.emlx", EmlxBytes(SimpleMessage("removed")));
    const fs::path cut = messages / "4.emlx";
    WriteBytes(cut, EmlxBytes(SimpleMessage("cut")));
    const Exported exported = source_export::ExportSource(LayoutStore(root, secondLayout), temp.Path() / "chosen", [&] {
      ASSERT_TRUE(fs::remove(messages / "2.emlx"));
      WriteBytes(messages / "3.emlx", EmlxBytes(SimpleMessage("added")));
      fs::resize_file(cut, 8);
    });
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ((std::multiset<std::string>{"kept", "added"}), AllSubjects(exported)) << exported.brief;
    for (const std::string& line :
         {"[Error] Failed item: " + (messages / "2.emlx").string() + " - the file is gone since the source was loaded",
          "[Warning] The folder " + messages.string() + " changed since the source was loaded: 1 message file added " +
              "since is exported too, and 1 message file listed then is gone."}) {
      EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
      EXPECT_TRUE(exported.LogHas(line)) << line;
    }
    // The file cut to a few bytes of its message: whatever the export makes of it, the item is
    // named by its file, as the file gone is.
    EXPECT_TRUE(exported.BriefHas("[Error] Failed item: " + cut.string() + " - ") ||
                exported.BriefHas("[Warning] Written incomplete: " + cut.string() + " - "))
        << exported.brief;
    EXPECT_FALSE(exported.BriefHas("(unnamed)")) << exported.brief;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
