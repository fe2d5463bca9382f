#include "Common/CommonLib/ContainedFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using ZTFileSystem::ContainedFolder;
using ZTFileSystem::PathPlace;

class ContainedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chosen_ = temp_.Path() / "chosen";
    outside_ = temp_.Path() / "outside";
    fs::create_directories(chosen_ / "sub");
    fs::create_directories(outside_);
    temp_.Write("chosen/file", "x");
    temp_.Write("outside/secret", "x");
    fs::create_symlink("sub", chosen_ / "link-in");
    fs::create_symlink("../outside", chosen_ / "link-out");
    fs::create_symlink((chosen_ / "sub").string(), chosen_ / "absolute-in");
    fs::create_symlink("/etc/passwd", chosen_ / "absolute-out");
    fs::create_symlink("loop-b", chosen_ / "loop-a");
    fs::create_symlink("loop-a", chosen_ / "loop-b");
    fs::create_symlink("../outside/missing", chosen_ / "dangling-out");
    fs::create_symlink("..", chosen_ / "sub" / "up");
    fs::create_symlink("chosen", temp_.Path() / "via-link");
  }
  void TearDown() override { deep_folders::RemoveTree(temp_.Path().string()); }

  TempFolder temp_;
  fs::path chosen_;
  fs::path outside_;
};

TEST_F(ContainedFolderTest, DecidesOnEveryPathWithItsLinksResolved) {
  const ContainedFolder folder(chosen_.string());
  ASSERT_FALSE(folder.Resolved().empty());
  struct Case {
    const char* path;  // below the temporary folder
    PathPlace place;
    const char* reason;
  };
  const Case cases[] = {
      {"chosen", PathPlace::kInside, ""},
      {"chosen/file", PathPlace::kInside, ""},
      {"chosen/sub/../file", PathPlace::kInside, ""},
      {"chosen/../outside/secret", PathPlace::kOutside, "it leads out of the chosen folder"},
      {"chosen/link-in/x", PathPlace::kInside, ""},
      {"chosen/link-out/secret", PathPlace::kOutside, "it leads out of the chosen folder"},
      {"chosen/absolute-in", PathPlace::kInside, ""},
      {"chosen/absolute-out", PathPlace::kOutside, "it leads out of the chosen folder"},
      {"chosen/loop-a", PathPlace::kUnresolved, "a loop of links"},
      {"chosen/missing/deeper", PathPlace::kInside, ""},
      {"chosen/dangling-out", PathPlace::kOutside, "it leads out of the chosen folder"},
      {"chosen/sub/up/file", PathPlace::kInside, ""},
      {"chosen/sub/up/..", PathPlace::kOutside, "it leads out of the chosen folder"},
      {"chosen/file/below", PathPlace::kUnresolved, "Not a directory"},
      {"via-link/file", PathPlace::kInside, ""},
      {"chosenother", PathPlace::kOutside, "it leads out of the chosen folder"},
  };
  for (const Case& c : cases) {
    const ContainedFolder::Located located = folder.Locate((temp_.Path() / c.path).string());
    EXPECT_EQ(c.place, located.place) << c.path;
    EXPECT_EQ(c.reason, ContainedFolder::Reason(located)) << c.path;
    EXPECT_EQ(c.place == PathPlace::kInside, folder.Holds((temp_.Path() / c.path).string())) << c.path;
  }
  // The chosen folder reached through a link is the same folder.
  EXPECT_EQ(folder.Resolved(), ContainedFolder((temp_.Path() / "via-link").string()).Resolved());
  // A folder that holds nothing.
  EXPECT_FALSE(ContainedFolder().Holds((chosen_ / "file").string()));
}

TEST_F(ContainedFolderTest, ResolvesPathsLongerThanOneCallTakes) {
  const ContainedFolder folder(chosen_.string());
  std::string deepest = deep_folders::MakeChain(chosen_.string(), 45, std::string(100, 'd'), [](int at, int level) {
    if (level != 45) return;
    ASSERT_EQ(0, ::symlinkat("../../..", at, "up-three"));
    ASSERT_EQ(0, ::symlinkat("/etc", at, "away"));
  });
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  EXPECT_EQ(PathPlace::kInside, folder.Locate(deepest).place);
  const ContainedFolder::Located up = folder.Locate(deepest + "/up-three");
  EXPECT_EQ(PathPlace::kInside, up.place);
  EXPECT_EQ(folder.Resolved().size() + 101 * 42, up.resolved.size());
  EXPECT_EQ(PathPlace::kOutside, folder.Locate(deepest + "/away/passwd").place);
}

TEST(ResolvePathTest, MatchesTheSystemsResolution) {
  std::string resolved;
  ASSERT_EQ(0, ZTFileSystem::ResolvePath("/", resolved));
  EXPECT_EQ("/", resolved);
  ASSERT_EQ(0, ZTFileSystem::ResolvePath("/../..//usr/./", resolved));
  EXPECT_EQ(fs::canonical("/usr").string(), resolved);
  ASSERT_EQ(0, ZTFileSystem::ResolvePath("relative-and-missing", resolved));
  EXPECT_EQ((fs::canonical(fs::current_path()) / "relative-and-missing").string(), resolved);
  EXPECT_TRUE(ZTFileSystem::IsSameOrBelow("/a/b", "/a"));
  EXPECT_TRUE(ZTFileSystem::IsSameOrBelow("/a", "/a"));
  EXPECT_TRUE(ZTFileSystem::IsSameOrBelow("/a", "/"));
  EXPECT_FALSE(ZTFileSystem::IsSameOrBelow("/ab", "/a"));
  EXPECT_FALSE(ZTFileSystem::IsSameOrBelow("/a", ""));
}

}  // namespace
