// mbox and EML sources that leave something out, exported end to end as the window exports them:
// every run that leaves a folder, a file or a message out ends with warnings (or failed, when it
// saved nothing), and names what it left out, with the reason, in the brief report and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The paths of the folders of the PST files an export wrote ("/Inbox/Sub"), below their roots.
std::set<std::string> OutputFolders(const Exported& exported) {
  std::set<std::string> paths;
  for (const PSTOutputFile& file : exported.result.pstFiles) {
    const auto store = boost::make_shared<PSTAssetStore>(file.path, L"", nullptr, 0, kInMemoryStateDatabase);
    if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) continue;
    std::vector<std::pair<std::string, boost::shared_ptr<IAssetFolder>>> pending{{"", store->GetRootFolder()}};
    while (!pending.empty()) {
      const auto [path, folder] = pending.back();
      pending.pop_back();
      for (const auto& child : folder->GetSubFolders()) {
        const std::string childPath = path + "/" + ZentrelStringUtilities::WStringToUTF8(child->GetName());
        paths.insert(childPath);
        pending.emplace_back(childPath, child);
      }
    }
    store->Close({}, {});
  }
  return paths;
}

bool AnyEndsWith(const std::set<std::string>& paths, const std::string& name) {
  return std::any_of(paths.begin(), paths.end(), [&name](const std::string& path) {
    return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
  });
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
  EXPECT_TRUE(exported.BriefHas("Could not list the folder " + (source_ / "Closed").string() + ": Permission denied"))
      << exported.brief;
  // The reason the load met, not one of a folder the export could not open.
  EXPECT_TRUE(exported.BriefHas("Could not read the folder " + (source_ / "Closed").string() + ": Permission denied"))
      << exported.brief;
  EXPECT_TRUE(exported.BriefHas("[Error] Failed item: " + (source_ / "Kept" / "b.eml").string())) << exported.brief;
}

// An mbox sub-folder that cannot be listed when the source is loaded is named then, and named again
// with that reason where its mailboxes are missing from the export, as a folder that could not be
// read; no empty folder stands for it in the output.
TEST_F(LeftOutExportTest, AnMboxFolderThatCannotBeListedIsNamedAndNotWrittenEmpty) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  fs::create_directories(source_ / "Locked");
  Write(source_ / "Inbox.mbox", Mailbox({"kept"}));
  Write(source_ / "Locked" / "Old.mbox", Mailbox({"locked"}));
  fs::permissions(source_ / "Locked", fs::perms::none);
  const Exported exported = ExportSource(Mbox(source_), chosen_);
  fs::permissions(source_ / "Locked", fs::perms::owner_all);
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.failedFolderCount);
  const std::string locked = (source_ / "Locked").string();
  EXPECT_TRUE(exported.BriefHas("Could not list the folder " + locked + ": Permission denied")) << exported.brief;
  const std::string failed = "[Error] Could not read the folder " + locked + ": Permission denied";
  EXPECT_TRUE(exported.BriefHas(failed)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(failed));
  // Listed among the folders that could not be read.
  const size_t listed = exported.brief.find("Folders with items that failed or could not be read:");
  ASSERT_NE(std::string::npos, listed) << exported.brief;
  EXPECT_NE(std::string::npos, exported.brief.find("    /Locked", listed)) << exported.brief;
  const std::set<std::string> folders = OutputFolders(exported);
  EXPECT_TRUE(AnyEndsWith(folders, "/Inbox"));
  EXPECT_FALSE(AnyEndsWith(folders, "/Locked")) << "no empty folder is written for it";
}

// An earlier export made inside the source is this program's output, not mail: loaded again, the
// source leaves it out and names it, and the next export writes no folder for it.
TEST_F(LeftOutExportTest, AnEarlierExportInsideTheSourceIsNotMail) {
  fs::create_directories(source_ / "Inbox");
  Write(source_ / "Inbox" / "a.eml", Message("kept"));
  Write(source_ / "Inbox.mbox", Mailbox({"kept"}));
  for (const bool eml : {true, false}) {
    SCOPED_TRACE(eml ? "EML" : "mbox");
    const auto store = [&]() -> boost::shared_ptr<IAssetStore> {
      if (eml) return Eml(source_);
      return Mbox(source_);
    };
    const Exported first = ExportSource(store(), source_);
    ASSERT_EQ(kOperationSucceeded, first.result.outcome.code) << first.brief;
    const fs::path earlier = fs::path(first.result.logPath).parent_path();
    const Exported second = ExportSource(store(), source_);
    EXPECT_EQ(kOperationSucceeded, second.result.outcome.code) << second.brief;
    EXPECT_EQ(1, second.Messages());
    EXPECT_FALSE(AnyEndsWith(OutputFolders(second), "/" + earlier.filename().string()));
    const std::string line =
        "Not taken from the source: " + earlier.string() + ": an earlier export of this program, not mail";
    EXPECT_TRUE(second.LogHas(line)) << line << "\n" << second.log;
    fs::remove_all(earlier);
    fs::remove_all(fs::path(second.result.logPath).parent_path());
  }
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

// A link to a sibling of the chosen folder whose name begins with the chosen folder's ("Mail2" beside
// "Mail") leads out of it like any other: both sources name it and read nothing behind it.
TEST_F(LeftOutExportTest, ALinkToASiblingThatSharesTheChosenFoldersNameIsLeftOut) {
  const fs::path mail = temp_.Path() / "Mail";
  const fs::path sibling = temp_.Path() / "Mail2";
  fs::create_directories(mail / "Inbox");
  fs::create_directories(sibling / "Shared");
  Write(mail / "Inbox" / "a.eml", Message("kept"));
  Write(mail / "Inbox.mbox", Mailbox({"kept mailbox"}));
  Write(sibling / "Shared" / "b.eml", Message("sibling message"));
  Write(sibling / "Shared.mbox", Mailbox({"sibling mailbox"}));
  fs::create_symlink("../Mail2/Shared", mail / "Shared");
  fs::create_symlink("../Mail2/Shared.mbox", mail / "Shared.mbox");
  for (const bool eml : {true, false}) {
    SCOPED_TRACE(eml ? "EML" : "mbox");
    const Exported exported =
        eml ? ExportSource(Eml(mail), chosen_ / "eml") : ExportSource(Mbox(mail), chosen_ / "mbox");
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ(1, exported.Messages());
    const fs::path link = mail / (eml ? "Shared" : "Shared.mbox");
    const std::string line = link.string() + " is left out: it leads out of the chosen folder.";
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    for (const auto& [folder, subjects] : exported.subjects) {
      for (const std::string& subject : subjects) EXPECT_EQ(std::string::npos, subject.find("sibling")) << subject;
    }
  }
}

// A file or folder swapped for a link that leads out of the chosen folder between loading and
// Convert is not read through the link: it is named, what else the source holds is saved, and the
// export ends with warnings.
TEST_F(LeftOutExportTest, EntriesThatBecameLinksOutSinceTheLoadAreNotRead) {
  const fs::path outside = temp_.Path() / "outside";
  fs::create_directories(outside / "Folder" / "Old.mbox");
  Write(outside / "secret.eml", "root:x:0:0:root:/root:/bin/bash\n" + Message("outside file"));
  Write(outside / "Folder" / "b.eml", Message("outside folder"));
  Write(outside / "Folder" / "Old.mbox", Mailbox({"outside folder"}));
  Write(outside / "Secret.mbox", Mailbox({"outside mailbox"}));
  struct Case {
    const char* name;
    bool eml;
    // The entry swapped for a link, below the source; the entry outside it then leads to.
    const char* entry;
    fs::path target;
    // How the export names it: the line that follows the entry's path.
    const char* line;
  };
  const Case cases[] = {
      {"an EML folder", true, "Other", outside / "Folder", " is left out: it became a link out of the chosen folder."},
      {"an .eml file", true, "Inbox/b.eml", outside / "secret.eml", " - it became a link out of the chosen folder"},
      {"an mbox file", false, "Other.mbox", outside / "Secret.mbox",
       " is left out: it became a link out of the chosen folder."},
      {"an mbox sub-folder", false, "Archive", outside / "Folder",
       " is left out: it became a link out of the chosen folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = temp_.Path() / c.name;
    fs::create_directories(source / "Inbox");
    fs::create_directories(source / "Other");
    fs::create_directories(source / "Archive");
    Write(source / "Inbox" / "a.eml", Message("kept"));
    Write(source / "Inbox" / "b.eml", Message("swapped file"));
    Write(source / "Other" / "c.eml", Message("swapped folder"));
    Write(source / "Inbox.mbox", Mailbox({"kept"}));
    Write(source / "Other.mbox", Mailbox({"swapped file"}));
    Write(source / "Archive" / "Old.mbox", Mailbox({"swapped folder"}));
    const boost::shared_ptr<IAssetStore> store = c.eml ? boost::static_pointer_cast<IAssetStore>(Eml(source))
                                                       : boost::static_pointer_cast<IAssetStore>(Mbox(source));
    const Exported exported = ExportSource(store, chosen_ / c.name, [&] {
      fs::remove_all(source / c.entry);
      fs::create_symlink(c.target, source / c.entry);
    });
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    const std::string line =
        (c.eml && std::string(c.entry).find(".eml") != std::string::npos ? "[Error] Failed item: " : "[Error] ") +
        (source / c.entry).string() + c.line;
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
    EXPECT_FALSE(exported.LogHas("root:x:0:0"));
    std::multiset<std::string> all;
    for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
    EXPECT_EQ(0u, all.count("outside file") + all.count("outside folder") + all.count("outside mailbox"));
    EXPECT_EQ(1u, all.count("kept"));
  }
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
