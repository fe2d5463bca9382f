// mbox and EML sources that leave something out, exported end to end as the window exports them:
// every run that leaves a folder, a file or a message out ends with warnings (or failed, when it
// saved nothing), and names what it left out, with the reason, in the brief report and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/testing/SourceExport.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using source_export::Exported;
using source_export::ExportSource;

std::string Message(const std::string& subject) {
  return "From: a@example.com\nTo: b@example.com\nSubject: " + subject +
         "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\nBody of " + subject + ".\n";
}

std::string Mailbox(std::initializer_list<std::string> subjects) {
  std::string text;
  for (const std::string& subject : subjects)
    text += "From a@example.com Mon Sep 12 15:04:05 2022\n" + Message(subject) + "\n";
  return text;
}

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

boost::shared_ptr<MBOXAssetStore> Mbox(const fs::path& path) {
  return boost::make_shared<MBOXAssetStore>(path.string(), L"MBOX Files", "", kStoreMBOXFiles);
}

boost::shared_ptr<EMLAssetStore> Eml(const fs::path& path) {
  return boost::make_shared<EMLAssetStore>(path.string(), L"EML Files", true, "");
}

class LeftOutExportTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  const fs::path source_ = temp_.Path() / "source";
  const fs::path chosen_ = temp_.Path() / "chosen";
};

// An mbox file deleted, and one replaced by a folder, between loading and Convert: each folder
// fails with the reason; the messages of the others are saved, and the export ends with warnings.
TEST_F(LeftOutExportTest, MboxFilesGoneSinceTheLoadFailTheirFolders) {
  fs::create_directories(source_);
  Write(source_ / "Inbox.mbox", Mailbox({"kept 1", "kept 2"}));
  Write(source_ / "Gone.mbox", Mailbox({"gone 1"}));
  Write(source_ / "Replaced.mbox", Mailbox({"replaced 1"}));
  Write(source_ / "Emptied.mbox", Mailbox({"emptied 1"}));
  const Exported exported = ExportSource(Mbox(source_), chosen_, [this] {
    fs::remove(source_ / "Gone.mbox");
    fs::remove(source_ / "Replaced.mbox");
    fs::create_directory(source_ / "Replaced.mbox");
    Write(source_ / "Emptied.mbox", "");
  });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(2, exported.result.outcome.processedCount);
  EXPECT_EQ(3, exported.result.outcome.failedFolderCount);
  EXPECT_EQ(2, exported.Messages());
  for (const std::string& line :
       {"The mbox file " + (source_ / "Gone.mbox").string() + " is gone since the source was loaded.",
        "The mbox file " + (source_ / "Replaced.mbox").string() + " is no longer a regular file.",
        "The mbox file " + (source_ / "Emptied.mbox").string() + " has been emptied since the source was loaded."}) {
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
  }
  EXPECT_TRUE(exported.BriefHas("Operation completed partially")) << exported.brief;
}

// Two of five .eml files deleted between loading and Convert: three messages saved, the two named as
// failed items with the reason, and the export ends with warnings.
TEST_F(LeftOutExportTest, EmlFilesGoneSinceTheLoadAreFailedItems) {
  fs::create_directories(source_ / "Inbox");
  for (int i = 1; i <= 5; ++i)
    Write(source_ / "Inbox" / (std::to_string(i) + ".eml"), Message("message " + std::to_string(i)));
  const Exported exported = ExportSource(Eml(source_), chosen_, [this] {
    fs::remove(source_ / "Inbox" / "2.eml");
    fs::remove(source_ / "Inbox" / "4.eml");
  });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(3, exported.result.outcome.processedCount);
  EXPECT_EQ(2, exported.result.outcome.failedCount);
  EXPECT_EQ(3, exported.Messages());
  for (const char* name : {"2.eml", "4.eml"}) {
    const std::string line = "[Error] Failed item: " + (source_ / "Inbox" / name).string() +
                             " - the file is gone since the source was loaded";
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
  }
}

// A sub-folder that was there when the source was loaded and cannot be read at Convert fails with
// the reason, as an unreadable file fails its item: the rest is saved, with warnings.
TEST_F(LeftOutExportTest, AnEmlFolderThatCannotBeReadIsNamedLikeAFile) {
  fs::create_directories(source_ / "Kept");
  fs::create_directories(source_ / "Lost");
  Write(source_ / "Kept" / "a.eml", Message("kept"));
  Write(source_ / "Lost" / "b.eml", Message("lost"));
  const Exported exported = ExportSource(Eml(source_), chosen_, [this] { fs::remove_all(source_ / "Lost"); });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.failedFolderCount);
  const std::string line =
      "[Error] Could not read the folder " + (source_ / "Lost").string() + ": No such file or directory";
  EXPECT_TRUE(exported.BriefHas(line)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(line));
}

// The same for a sub-folder that cannot be listed when the source is loaded: named at the load and
// again where its messages are missing from the export.
TEST_F(LeftOutExportTest, AnEmlFolderThatCannotBeListedIsNamedAndWarns) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  fs::create_directories(source_ / "Kept");
  fs::create_directories(source_ / "Closed");
  Write(source_ / "Kept" / "a.eml", Message("kept"));
  Write(source_ / "Kept" / "b.eml", Message("locked"));
  fs::permissions(source_ / "Kept" / "b.eml", fs::perms::none);
  fs::permissions(source_ / "Closed", fs::perms::none);
  const Exported exported = ExportSource(Eml(source_), chosen_);
  fs::permissions(source_ / "Closed", fs::perms::owner_all);
  fs::permissions(source_ / "Kept" / "b.eml", fs::perms::owner_all);
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.failedCount);
  EXPECT_EQ(1, exported.result.outcome.failedFolderCount);
  EXPECT_TRUE(exported.BriefHas("Could not list the folder " + (source_ / "Closed").string())) << exported.brief;
  EXPECT_TRUE(exported.BriefHas("Could not read the folder " + (source_ / "Closed").string())) << exported.brief;
  EXPECT_TRUE(exported.BriefHas("[Error] Failed item: " + (source_ / "Kept" / "b.eml").string())) << exported.brief;
}

// A ".mbox" file whose messages stand back to back without envelope lines is no mbox file: it is
// named for the user, and the export ends with warnings; a file of another name that is no mbox
// stays a note of the log only.
TEST_F(LeftOutExportTest, AnMboxFileWithoutEnvelopeLinesIsNamed) {
  fs::create_directories(source_);
  Write(source_ / "Inbox.mbox", Mailbox({"kept"}));
  Write(source_ / "Headless.mbox", Message("first") + Message("second"));
  Write(source_ / "notes.txt", "Some notes.\n");
  const Exported exported = ExportSource(Mbox(source_), chosen_);
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  const std::string line = (source_ / "Headless.mbox").string() +
                           " is left out: it is not an mbox file (it does not begin with a \"From \" line).";
  EXPECT_TRUE(exported.BriefHas(line)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(line));
  EXPECT_FALSE(exported.BriefHas("notes.txt")) << exported.brief;
  EXPECT_TRUE(exported.LogHas((source_ / "notes.txt").string() + ": not an mbox file"));
}

// Links that lead out of the chosen folder are not followed by either source: a link to a file, to a
// folder and to a system file outside are named, with the reason, and nothing behind them is read.
TEST_F(LeftOutExportTest, LinksOutOfTheChosenFolderAreNotFollowed) {
  const fs::path outside = temp_.Path() / "outside";
  fs::create_directories(outside / "Folder");
  Write(outside / "secret.eml", Message("secret file"));
  Write(outside / "Folder" / "hidden.eml", Message("secret folder"));
  Write(outside / "Secret.mbox", Mailbox({"secret mailbox"}));
  fs::create_directories(source_ / "Inbox");
  Write(source_ / "Inbox" / "a.eml", Message("kept"));
  Write(source_ / "Inbox" / "Inside.mbox", Mailbox({"kept mailbox"}));
  fs::create_symlink(outside / "secret.eml", source_ / "Inbox" / "link.eml");
  fs::create_symlink(outside / "Folder", source_ / "Inbox" / "Linked");
  fs::create_symlink("/etc/passwd", source_ / "Inbox" / "passwd.eml");
  fs::create_symlink(outside / "Secret.mbox", source_ / "Inbox" / "Linked.mbox");
  // A link that stays inside is followed.
  fs::create_symlink("a.eml", source_ / "Inbox" / "again.eml");

  const Exported eml = ExportSource(Eml(source_), chosen_ / "eml");
  EXPECT_EQ(kOperationWarnings, eml.result.outcome.code) << eml.brief;
  EXPECT_EQ(2, eml.result.outcome.processedCount);
  for (const char* name : {"link.eml", "Linked", "passwd.eml"}) {
    const std::string line = (source_ / "Inbox" / name).string() + " is left out: it leads out of the chosen folder.";
    EXPECT_TRUE(eml.BriefHas(line)) << line << "\n" << eml.brief;
  }
  for (const auto& [folder, subjects] : eml.subjects) {
    for (const std::string& subject : subjects) EXPECT_EQ(std::string::npos, subject.find("secret")) << subject;
  }

  const Exported mbox = ExportSource(Mbox(source_), chosen_ / "mbox");
  EXPECT_EQ(kOperationWarnings, mbox.result.outcome.code) << mbox.brief;
  EXPECT_EQ(1, mbox.result.outcome.processedCount);
  EXPECT_TRUE(
      mbox.BriefHas((source_ / "Inbox" / "Linked.mbox").string() + " is left out: it leads out of the chosen folder."))
      << mbox.brief;
}

// Only the folders that hold messages, as a user ticks a deep tree's mail.
void TickFoldersWithMessages(PSTExportRequest& request) {
  std::erase_if(request.folders,
                [](const boost::shared_ptr<IAssetFolder>& folder) { return folder->GetUnitCount() == 0; });
}

// Folders nested deeper than one path the system takes are read by both sources.
TEST_F(LeftOutExportTest, FoldersDeeperThanAPathTheSystemTakesAreRead) {
  fs::create_directories(source_ / "Deep");
  const std::string deepest =
      deep_folders::MakeChain((source_ / "Deep").string(), 45, std::string(100, 'd'), [](int folder, int level) {
        if (level % 22 == 0) deep_folders::WriteFileAt(folder, "m.eml", Message("level " + std::to_string(level)));
        if (level == 44) deep_folders::WriteFileAt(folder, "Box.mbox", Mailbox({"deep mailbox"}));
      });
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  const Exported eml = ExportSource(Eml(source_), chosen_ / "eml", {}, TickFoldersWithMessages);
  EXPECT_EQ(kOperationSucceeded, eml.result.outcome.code) << eml.brief;
  EXPECT_EQ(2, eml.result.outcome.processedCount);
  EXPECT_EQ(2, eml.Messages());

  const Exported mbox = ExportSource(Mbox(source_), chosen_ / "mbox", {}, TickFoldersWithMessages);
  EXPECT_EQ(kOperationSucceeded, mbox.result.outcome.code) << mbox.brief;
  EXPECT_EQ(1, mbox.result.outcome.processedCount);
  deep_folders::RemoveTree(source_.string());
}

TEST_F(LeftOutExportTest, AnEmlTreeIsScannedInTimeLinearInItsDepth) {
  const auto scan = [this](int levels) {
    const fs::path root = temp_.Path() / ("linear-" + std::to_string(levels));
    fs::create_directories(root);
    deep_folders::MakeChain(root.string(), levels, "d", [levels](int folder, int level) {
      if (level == levels) deep_folders::WriteFileAt(folder, "m.eml", Message("deepest"));
    });
    const auto store = Eml(root);
    // The processor time of this thread, the system's share included: what the walk costs, not
    // what a busy machine makes of it.
    const auto used = [] {
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double start = used();
    EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    const double seconds = used() - start;
    store->Close({}, {});
    deep_folders::RemoveTree(root.string());
    return seconds;
  };
  const double small = scan(500);
  const double large = scan(2000);
  // Four times the depth. Each folder keeps its own full path, so the bytes of those paths grow with
  // the square of the depth (sixteen times); a walk that goes over every path below each folder it
  // attaches grows with its cube (sixty-four times).
  EXPECT_LT(large, 24 * small + 0.5) << small << " s for 500 levels, " << large << " s for 2,000";
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
