#include "Common/CommonLib/FolderWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using ZTFileSystem::ContainedFolder;
using ZTFileSystem::EntryKind;
using ZTFileSystem::FolderWalk;

// Enters every folder it is given, in name order, and writes down what the walk tells, each path
// relative to the chosen folder: "enter a: b/ c d@/ e?" (a folder "/", a link "@", a link that leads
// nowhere "?", one round in a loop "?loop", something else "!"), "out x: <reason>", "before x",
// "export x", "left a".
class RecordingVisitor : public FolderWalk::Visitor {
 public:
  explicit RecordingVisitor(std::string chosen) : chosen_(std::move(chosen)) {}

  bool Entered(const std::string& path, std::vector<FolderWalk::Entry>& entries, int folder, int error) override {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::string line = "enter " + Relative(path) + ":";
    std::vector<std::string> folders;
    for (const FolderWalk::Entry& entry : entries) {
      line += " " + entry.name;
      if (entry.link) line += "@";
      switch (entry.kind) {
        case EntryKind::kDirectory:
          line += "/";
          folders.push_back(entry.name);
          break;
        case EntryKind::kBrokenLink:
          line += entry.error == ELOOP ? "?loop" : "?";
          break;
        case EntryKind::kRegularFile:
          break;
        default:
          line += "!";
          break;
      }
    }
    if (error != 0) line += std::string(" (") + std::strerror(error) + ")";
    if ((folder >= 0) != (error != ENOTDIR && error != EACCES)) line += " (no descriptor)";
    // The links left out of this listing, in name order, before it.
    std::sort(outs_.begin(), outs_.end());
    events.insert(events.end(), outs_.begin(), outs_.end());
    outs_.clear();
    events.push_back(line);
    pending_.push_back({Relative(path), std::move(folders), 0});
    return stopAt.empty() || Relative(path) != stopAt;
  }
  std::optional<std::string> NextSubfolder() override {
    Pending& at = pending_.back();
    if (!extra.empty() && at.path == "." && at.next == at.folders.size()) {
      at.folders.push_back(extra);
      extra.clear();
    }
    if (at.next == at.folders.size()) return std::nullopt;
    return at.folders[at.next++];
  }
  void Left() override {
    events.push_back("left " + pending_.back().path);
    pending_.pop_back();
  }
  void LinkLeftOut(const std::string& path, const ContainedFolder::Located& located) override {
    outs_.push_back("out " + Relative(path) + ": " + ContainedFolder::Reason(located));
  }
  void EnteredBefore(const std::string& path) override { events.push_back("before " + Relative(path)); }
  void ExportFolderLeftOut(const std::string& path) override { events.push_back("export " + Relative(path)); }

  std::vector<std::string> events;
  // A name entered below the top after its folders, whatever it is.
  std::string extra;
  // The folder whose entering stops the walk.
  std::string stopAt;

 private:
  struct Pending {
    std::string path;
    std::vector<std::string> folders;
    size_t next;
  };
  std::string Relative(const std::string& path) const {
    return path == chosen_ ? "." : path.substr(chosen_.size() + 1);
  }

  std::string chosen_;
  std::vector<Pending> pending_;
  std::vector<std::string> outs_;
};

class FolderWalkTest : public ::testing::Test {
 protected:
  void TearDown() override { deep_folders::RemoveTree(temp_.Path().string()); }
  std::string Chosen() const { return (temp_.Path() / "Mail").string(); }

  TempFolder temp_;
};

struct Case {
  const char* name;
  // Makes the tree below the temporary folder: the chosen folder "Mail", and what lies beside it.
  std::function<void(const fs::path&)> make;
  std::vector<std::string> events;
  // A name the visitor enters below the chosen folder after its folders.
  const char* extra = "";
};

void File(const fs::path& path) { std::ofstream(path) << "x"; }

TEST_F(FolderWalkTest, WalksEveryFolderOnceAndNamesWhatItLeavesOut) {
  const Case cases[] = {
      {"a tree, folders after their parent, each left once its own are",
       [](const fs::path& at) {
         fs::create_directories(at / "Mail" / "a" / "b");
         fs::create_directories(at / "Mail" / "c");
         File(at / "Mail" / "f");
         ::mkfifo((at / "Mail" / "pipe").c_str(), 0600);
       },
       {"enter .: a/ c/ f pipe!", "enter a: b/", "enter a/b:", "left a/b", "left a", "enter c:", "left c", "left ."}},
      {"links that lead in are followed, to a folder entered once",
       [](const fs::path& at) {
         fs::create_directories(at / "Mail" / "a");
         File(at / "Mail" / "a" / "f");
         fs::create_symlink("a", at / "Mail" / "in");
         fs::create_symlink(at / "Mail" / "a" / "f", at / "Mail" / "file");
         fs::create_symlink("..", at / "Mail" / "a" / "up");
       },
       {"enter .: a/ file@ in@/", "enter a: f up@/", "before a/up", "left a", "before in", "left ."}},
      {"links that lead out, a sibling whose name the chosen folder's begins, are left out and named",
       [](const fs::path& at) {
         fs::create_directories(at / "Mail");
         fs::create_directories(at / "Mail2" / "x");
         fs::create_directories(at / "Outside");
         File(at / "Outside" / "secret");
         fs::create_symlink("../Mail2", at / "Mail" / "sibling");
         fs::create_symlink(at / "Outside" / "secret", at / "Mail" / "secret");
         fs::create_symlink("/etc", at / "Mail" / "etc");
       },
       {"out etc: it leads out of the chosen folder", "out secret: it leads out of the chosen folder",
        "out sibling: it leads out of the chosen folder", "enter .:", "left ."}},
      {"a link round in a loop and one to nothing lead nowhere",
       [](const fs::path& at) {
         fs::create_directories(at / "Mail");
         fs::create_symlink("x", at / "Mail" / "x");
         fs::create_symlink("missing", at / "Mail" / "dangling");
         fs::create_symlink("x", at / "Mail" / "via");
       },
       {"enter .: dangling@? via@?loop x@?loop", "left ."}},
      {"an earlier export, numbered or not, is no folder to enter; a folder of its name without its log is",
       [](const fs::path& at) {
         for (const char* name : {"Exported PST Files", "Exported PST Files (2)", "Exported PST Files 3"}) {
           fs::create_directories(at / "Mail" / name);
           File(at / "Mail" / name / "Detailed Log Report.txt");
         }
         fs::create_directories(at / "Mail" / "Exported PST Files (4)");
       },
       {"enter .: Exported PST Files/ Exported PST Files (2)/ Exported PST Files (4)/ Exported PST Files 3/",
        "export Exported PST Files", "export Exported PST Files (2)",
        "enter Exported PST Files (4):", "left Exported PST Files (4)",
        "enter Exported PST Files 3: Detailed Log Report.txt", "left Exported PST Files 3", "left ."}},
      {"a name that is no folder is told as a folder that cannot be listed",
       [](const fs::path& at) {
         fs::create_directories(at / "Mail");
         File(at / "Mail" / "f");
       },
       {"enter .: f", "enter f: (Not a directory)", "left f", "left ."},
       "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder temp;
    c.make(temp.Path());
    const std::string chosen = (temp.Path() / "Mail").string();
    RecordingVisitor visitor(chosen);
    visitor.extra = c.extra;
    FolderWalk walk{ContainedFolder(chosen)};
    EXPECT_EQ(FolderWalk::Result::kDone, walk.Walk(chosen, visitor));
    EXPECT_EQ(c.events, visitor.events);
  }
}

// A folder that may not be listed is entered, told with the reason and left; the walk goes on.
TEST_F(FolderWalkTest, AFolderThatCannotBeListedIsToldWithTheReason) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  fs::create_directories(temp_.Path() / "Mail" / "Closed" / "Below");
  fs::create_directories(temp_.Path() / "Mail" / "Open");
  fs::permissions(temp_.Path() / "Mail" / "Closed", fs::perms::none);
  RecordingVisitor visitor(Chosen());
  FolderWalk walk{ContainedFolder(Chosen())};
  EXPECT_EQ(FolderWalk::Result::kDone, walk.Walk(Chosen(), visitor));
  fs::permissions(temp_.Path() / "Mail" / "Closed", fs::perms::owner_all);
  EXPECT_EQ(visitor.events, (std::vector<std::string>{"enter .: Closed/ Open/", "enter Closed: (Permission denied)",
                                                      "left Closed", "enter Open:", "left Open", "left ."}));
}

// Folders beside each other are opened from their parent's open descriptor, not by their paths: with
// the chosen folder moved while the walk is in its first folder, the second is still listed.
TEST_F(FolderWalkTest, FoldersBesideEachOtherAreOpenedFromTheirParent) {
  fs::create_directories(temp_.Path() / "Mail" / "a");
  fs::create_directories(temp_.Path() / "Mail" / "b");
  File(temp_.Path() / "Mail" / "b" / "f");
  struct Moving : RecordingVisitor {
    using RecordingVisitor::RecordingVisitor;
    bool Entered(const std::string& path, std::vector<FolderWalk::Entry>& entries, int folder, int error) override {
      const bool goOn = RecordingVisitor::Entered(path, entries, folder, error);
      if (path.ends_with("/a")) fs::rename(from, to);
      return goOn;
    }
    fs::path from;
    fs::path to;
  } visitor(Chosen());
  visitor.from = Chosen();
  visitor.to = temp_.Path() / "Moved";
  FolderWalk walk{ContainedFolder(Chosen())};
  EXPECT_EQ(FolderWalk::Result::kDone, walk.Walk(Chosen(), visitor));
  EXPECT_EQ(visitor.events,
            (std::vector<std::string>{"enter .: a/ b/", "enter a:", "left a", "enter b: f", "left b", "left ."}));
}

// A chain of folders longer than one path the system takes is walked to its end; a walk remembers
// the folders it entered from one walk to the next.
TEST_F(FolderWalkTest, WalksAnyDepthAndEntersEachFolderOnceOverWalks) {
  fs::create_directories(temp_.Path() / "Mail");
  const std::string deepest = deep_folders::MakeChain(Chosen(), 60, std::string(100, 'd'));
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  RecordingVisitor visitor(Chosen());
  FolderWalk walk{ContainedFolder(Chosen())};
  EXPECT_EQ(FolderWalk::Result::kDone, walk.Walk(Chosen(), visitor));
  EXPECT_EQ(61, std::count_if(visitor.events.begin(), visitor.events.end(),
                              [](const std::string& event) { return event.rfind("enter", 0) == 0; }));
  EXPECT_EQ(visitor.events.back(), "left .");
  RecordingVisitor again(Chosen());
  EXPECT_EQ(FolderWalk::Result::kEnteredBefore, walk.Walk(Chosen() + "/" + std::string(100, 'd'), again));
  EXPECT_EQ(again.events, std::vector<std::string>{"before " + std::string(100, 'd')});
}

// A walk stops where its visitor says, and where it is cancelled, without a word more.
TEST_F(FolderWalkTest, StopsWhenTheVisitorOrTheUserSays) {
  fs::create_directories(temp_.Path() / "Mail" / "a" / "b");
  fs::create_directories(temp_.Path() / "Mail" / "c");
  RecordingVisitor stopped(Chosen());
  stopped.stopAt = "a";
  EXPECT_EQ(FolderWalk::Result::kStopped, FolderWalk{ContainedFolder(Chosen())}.Walk(Chosen(), stopped));
  EXPECT_EQ(stopped.events, (std::vector<std::string>{"enter .: a/ c/", "enter a: b/"}));

  struct Cancelled : ZentrelCommon::ICancelable {
    bool IsCancelled() override { return true; }
    void Cancel() override {}
  } cancelled;
  RecordingVisitor visitor(Chosen());
  EXPECT_EQ(FolderWalk::Result::kCancelled, FolderWalk{ContainedFolder(Chosen())}.Walk(Chosen(), visitor, &cancelled));
  EXPECT_TRUE(visitor.events.empty());
}

}  // namespace
