#include "Common/CommonLib/ContainedFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/SpecialFiles.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using ZTFileSystem::ContainedFolder;
using ZTFileSystem::PathPlace;

// The descriptors the process holds open.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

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

// What OpenInside opens is what the path leads to inside the folder, read through no link that
// leads out; what it refuses says why, and LinkOnTheWay names the link to blame.
TEST_F(ContainedFolderTest, OpensOnlyWhatLeadsInside) {
  temp_.Write("chosen/sub/inner", "inner");
  fs::create_symlink("../file", chosen_ / "sub" / "to-file");
  const ContainedFolder folder(chosen_.string());
  struct Case {
    const char* path;  // below the temporary folder
    int flags;
    int error;           // 0: opened
    const char* reads;   // what a file opened reads
    const char* blamed;  // LinkOnTheWay, below the temporary folder
  };
  const Case cases[] = {
      {"chosen/file", O_RDONLY, 0, "x", ""},
      {"chosen/sub/inner", O_RDONLY, 0, "inner", ""},
      {"chosen/link-in/inner", O_RDONLY, 0, "inner", ""},
      {"chosen/sub/to-file", O_RDONLY, 0, "x", ""},
      {"via-link/sub/../file", O_RDONLY, 0, "x", ""},
      {"chosen", O_RDONLY | O_DIRECTORY, 0, "", ""},
      {"chosen/link-in", O_PATH | O_DIRECTORY, 0, "", ""},
      {"chosen/link-out/secret", O_RDONLY, ZTFileSystem::kLeadsOut, "", "chosen/link-out"},
      {"chosen/absolute-out", O_RDONLY, ZTFileSystem::kLeadsOut, "", "chosen/absolute-out"},
      {"chosen/link-out", O_PATH | O_DIRECTORY, ZTFileSystem::kLeadsOut, "", "chosen/link-out"},
      {"chosen/sub/up/../outside/secret", O_RDONLY, ZTFileSystem::kLeadsOut, "", "chosen/sub/up"},
      {"chosen/loop-a", O_RDONLY, ELOOP, "", ""},
      {"chosen/missing", O_RDONLY, ENOENT, "", ""},
      {"chosen/file/below", O_RDONLY, ENOTDIR, "", ""},
  };
  for (const Case& c : cases) {
    const std::string path = (temp_.Path() / c.path).string();
    errno = 0;
    const int fd = folder.OpenInside(path, c.flags);
    EXPECT_EQ(c.error, fd < 0 ? errno : 0) << c.path;
    if (fd >= 0) {
      char bytes[16] = {};
      if (std::string(c.reads).size() > 0) {
        EXPECT_EQ(c.reads, std::string(bytes, ::read(fd, bytes, sizeof bytes))) << c.path;
      }
      ::close(fd);
    }
    if (c.error == ZTFileSystem::kLeadsOut) {
      EXPECT_EQ((temp_.Path() / c.blamed).string(), folder.LinkOnTheWay(path)) << c.path;
    }
  }
  // Nothing is opened for a folder that holds nothing.
  EXPECT_LT(ContainedFolder().OpenInside((chosen_ / "file").string(), O_RDONLY), 0);
  // The folder named with a "/" at its end, and a path named relative to the working folder.
  const ContainedFolder slashed(chosen_.string() + "/");
  const int fd = slashed.OpenInside((chosen_ / "sub" / "inner").string(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  const fs::path working = fs::current_path();
  fs::current_path(temp_.Path());
  const ContainedFolder relative("chosen");
  const int inner = relative.OpenInside("chosen/sub/inner", O_RDONLY);
  const int out = relative.OpenInside("chosen/link-out/secret", O_RDONLY);
  const int outError = errno;
  fs::current_path(working);
  EXPECT_GE(inner, 0);
  if (inner >= 0) ::close(inner);
  EXPECT_LT(out, 0);
  EXPECT_EQ(ZTFileSystem::kLeadsOut, outError);
}

// The folder is the one opened when the object was made: swapped for a link elsewhere since, it
// leads out, and nothing is read through it.
TEST_F(ContainedFolderTest, AChosenFolderSwappedForALinkLeadsOut) {
  const ContainedFolder folder(chosen_.string());
  fs::rename(chosen_, temp_.Path() / "moved");
  temp_.Write("outside/file", "outside");
  fs::create_symlink(outside_, chosen_);
  EXPECT_LT(folder.OpenInside((chosen_ / "file").string(), O_RDONLY), 0);
  EXPECT_EQ(ZTFileSystem::kLeadsOut, errno);
}

// The walk of an export goes on from the folder as it was opened, without asking its name again:
// swapped for a link elsewhere since, it is read as it was opened, and nothing through the link;
// what lies below it is still opened through no link, and a path named otherwise as OpenInside
// opens it.
TEST_F(ContainedFolderTest, AWalkOpensFromTheFolderAsItWasOpened) {
  const ContainedFolder folder(chosen_.string());
  temp_.Write("chosen/sub/inner", "kept");
  fs::rename(chosen_, temp_.Path() / "moved");
  fs::create_directories(outside_ / "sub");
  temp_.Write("outside/file", "outside");
  temp_.Write("outside/sub/inner", "outside");
  fs::create_symlink(outside_, chosen_);
  const auto reads = [](int fd) {
    char bytes[16] = {};
    const std::string text = fd < 0 ? "" : std::string(bytes, ::read(fd, bytes, sizeof bytes));
    if (fd >= 0) ::close(fd);
    return text;
  };
  struct stat status {};
  EXPECT_EQ("x", reads(folder.OpenFileInsideAsOpened((chosen_ / "file").string(), status)));
  EXPECT_EQ(1, status.st_size);
  ContainedFolder::OpenedChain chain;
  // The folder the chain keeps is the one handed out, no copy of it.
  const size_t descriptors = OpenDescriptors();
  const auto sub = folder.OpenFolderInsideAsOpened((chosen_ / "sub").string(), chain);
  ASSERT_TRUE(sub) << std::strerror(errno);
  EXPECT_EQ(descriptors + 1, OpenDescriptors());
  EXPECT_EQ("kept", reads(::openat(sub->fd, "inner", O_RDONLY | O_CLOEXEC)));
  EXPECT_EQ("kept", reads(folder.OpenInsideAsOpened((chosen_ / "sub" / "inner").string(), O_RDONLY)));
  // The next folder below it opens from it.
  fs::create_directories(temp_.Path() / "moved" / "sub" / "deeper");
  temp_.Write("moved/sub/deeper/file", "deeper");
  fs::rename(temp_.Path() / "moved" / "sub", temp_.Path() / "moved" / "elsewhere");
  const auto deeper = folder.OpenFolderInsideAsOpened((chosen_ / "sub" / "deeper").string(), chain);
  ASSERT_TRUE(deeper) << std::strerror(errno);
  EXPECT_EQ("deeper", reads(::openat(deeper->fd, "file", O_RDONLY | O_CLOEXEC)));
  EXPECT_FALSE(folder.OpenFolderInsideAsOpened((chosen_ / "missing").string(), chain));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_LT(folder.OpenFileInsideAsOpened((chosen_ / "link-out" / "secret").string(), status), 0);
  EXPECT_EQ(ZTFileSystem::kLeadsOut, errno);
  EXPECT_LT(folder.OpenFileInsideAsOpened((temp_.Path() / "via-link" / "file").string(), status), 0);
  EXPECT_EQ(ZTFileSystem::kLeadsOut, errno);
}

// A file measured is the file the open would give, with the same refusals: examined in a folder
// the chain keeps without an open, else opened and closed.
TEST_F(ContainedFolderTest, MeasuresTheFileTheOpenWouldGive) {
  const ContainedFolder folder(chosen_.string());
  ContainedFolder::OpenedChain chain;
  temp_.Write("chosen/sub/file", "inner");
  temp_.Write("outside/file", "outside");
  fs::create_directories(chosen_ / "sub" / "folder");
  special_files::Make(special_files::Kind::kFifo, chosen_ / "sub" / "fifo");
  special_files::Make(special_files::Kind::kSocket, chosen_ / "sub" / "socket");
  fs::create_symlink("file", chosen_ / "sub" / "link-in");
  fs::create_symlink("../../outside/file", chosen_ / "sub" / "link-out");
  ASSERT_TRUE(folder.OpenFolderInsideAsOpened((chosen_ / "sub").string(), chain)) << std::strerror(errno);
  for (const char* name : {"sub/file", "sub/folder", "sub/fifo", "sub/socket", "sub/missing", "sub/link-in",
                           "sub/link-out", "sub/file/below", "file", "link-out/secret", "sub/./file", "sub/.."}) {
    SCOPED_TRACE(name);
    const std::string path = (chosen_ / name).string();
    struct stat opened {};
    const int fd = folder.OpenFileInsideAsOpened(path, chain, opened);
    const int openError = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    const size_t descriptors = OpenDescriptors();
    struct stat measured {};
    errno = 0;
    const int result = folder.StatusOfFileInsideAsOpened(path, chain, measured);
    EXPECT_EQ(descriptors, OpenDescriptors());
    EXPECT_EQ(fd < 0 ? -1 : 0, result);
    EXPECT_EQ(openError, result < 0 ? errno : 0);
    if (fd >= 0) {
      EXPECT_EQ(opened.st_ino, measured.st_ino);
      EXPECT_EQ(opened.st_size, measured.st_size);
    }
  }
  // Measured from the folder the chain keeps, as it was opened, not through what its name leads
  // to now.
  fs::rename(chosen_ / "sub", chosen_ / "moved");
  fs::create_symlink("../outside", chosen_ / "sub");
  struct stat measured {};
  ASSERT_EQ(0, folder.StatusOfFileInsideAsOpened((chosen_ / "sub" / "file").string(), chain, measured));
  EXPECT_EQ(5, measured.st_size);
}

// Paths longer than one call takes are opened, element by element.
TEST_F(ContainedFolderTest, OpensPathsLongerThanOneCallTakes) {
  const ContainedFolder folder(chosen_.string());
  const std::string deepest =
      deep_folders::MakeChain(chosen_.string(), 45, std::string(100, 'd'), [](int at, int level) {
        if (level == 45) deep_folders::WriteFileAt(at, "deep", "deep");
      });
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  const int fd = folder.OpenInside(deepest + "/deep", O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char bytes[8] = {};
  EXPECT_EQ("deep", std::string(bytes, ::read(fd, bytes, sizeof bytes)));
  ::close(fd);
}

// A walk down a tree opens each folder from the nearest folder above it that it opened before:
// the descriptor kept is what the walk goes on from, even when its path names another folder
// since, and what lies below it is still opened through no link.
TEST_F(ContainedFolderTest, OpensFromTheNearestFolderAWalkOpened) {
  const ContainedFolder folder(chosen_.string());
  ContainedFolder::OpenedChain chain;
  const std::string sub = (chosen_ / "sub").string();
  const int opened = folder.OpenInside(sub, O_RDONLY | O_DIRECTORY, chain);
  ASSERT_GE(opened, 0) << std::strerror(errno);
  ::close(opened);
  temp_.Write("chosen/sub/inner", "kept");
  fs::rename(chosen_ / "sub", chosen_ / "moved");
  fs::create_directories(chosen_ / "sub");
  temp_.Write("chosen/sub/inner", "named");
  fs::create_symlink("../../outside", chosen_ / "moved" / "out");
  const auto reads = [](int fd) {
    char bytes[16] = {};
    const std::string text = fd < 0 ? "" : std::string(bytes, ::read(fd, bytes, sizeof bytes));
    if (fd >= 0) ::close(fd);
    return text;
  };
  EXPECT_EQ("kept", reads(folder.OpenInside(sub + "/inner", O_RDONLY, chain)));
  EXPECT_EQ("named", reads(folder.OpenInside(sub + "/inner", O_RDONLY)));
  EXPECT_LT(folder.OpenInside(sub + "/out/secret", O_RDONLY, chain), 0);
  // Down a chain longer than the folders kept, and back up beside it.
  const std::string deepest = deep_folders::MakeChain(chosen_.string(), 40, "d", [](int at, int level) {
    if (level == 40) deep_folders::WriteFileAt(at, "deep", "deep");
  });
  std::string path = chosen_.string();
  for (int level = 1; level <= 40; ++level) {
    path += "/d";
    const int fd = folder.OpenInside(path, O_RDONLY | O_DIRECTORY, chain);
    ASSERT_GE(fd, 0) << level << ": " << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_EQ(deepest, path);
  EXPECT_EQ("deep", reads(folder.OpenInside(deepest + "/deep", O_RDONLY, chain)));
  EXPECT_EQ("x", reads(folder.OpenInside((chosen_ / "file").string(), O_RDONLY, chain)));
  EXPECT_EQ("named", reads(folder.OpenInside(sub + "/inner", O_RDONLY, chain)));
}

// The one door of a source file: only a regular file inside the folder opens, and nothing it is
// asked to open waits (a FIFO with no writer is refused at once).
TEST_F(ContainedFolderTest, OpensOnlyRegularFilesInsideAndNeverWaits) {
  special_files::Make(special_files::Kind::kFifo, chosen_ / "fifo");
  special_files::Make(special_files::Kind::kSocket, chosen_ / "socket");
  fs::create_symlink("/dev/null", chosen_ / "device");
  fs::create_symlink("fifo", chosen_ / "link-to-fifo");
  const ContainedFolder folder(chosen_.string());
  struct Case {
    const char* path;  // below the chosen folder
    int error;         // 0: opened
    const char* reason;
  };
  const Case cases[] = {
      {"file", 0, ""},
      {"sub/up/file", 0, ""},
      {"fifo", ZTFileSystem::kNotRegularFile, "it is not a regular file"},
      {"link-to-fifo", ZTFileSystem::kNotRegularFile, "it is not a regular file"},
      {"socket", ZTFileSystem::kNotRegularFile, "it is not a regular file"},
      {"sub", ZTFileSystem::kNotRegularFile, "it is not a regular file"},
      {"device", ZTFileSystem::kLeadsOut, "it leads out of the chosen folder"},
      {"link-out/secret", ZTFileSystem::kLeadsOut, "it leads out of the chosen folder"},
      {"loop-a", ELOOP, "a loop of links"},
      {"missing", ENOENT, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const int fd = folder.OpenFileInside((chosen_ / c.path).string());
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(c.error, error) << c.path;
    if (c.error != 0) EXPECT_EQ(c.reason, ZTFileSystem::RefusalText(error)) << c.path;
  }
  // The file the user chose is opened the same way, with no folder around it.
  const int file = ZTFileSystem::OpenRegularFile((chosen_ / "file").string());
  EXPECT_GE(file, 0);
  if (file >= 0) ::close(file);
  for (const char* name : {"fifo", "socket", "link-to-fifo"}) {
    EXPECT_LT(ZTFileSystem::OpenRegularFile((chosen_ / name).string()), 0) << name;
    EXPECT_EQ(ZTFileSystem::kNotRegularFile, errno) << name;
  }
}

// Opening a file inside takes the descriptor of the file alone: the folder it is opened from,
// the folder opened at load or one a walk opened, is used as it is, not copied, so that a process
// with one descriptor left still opens it.
TEST_F(ContainedFolderTest, OpensAFileWithOneDescriptorLeft) {
  temp_.Write("chosen/sub/inner", "y");
  const ContainedFolder folder(chosen_.string());
  ContainedFolder::OpenedChain chain;
  const int sub = folder.OpenInside((chosen_ / "sub").string(), O_RDONLY | O_DIRECTORY, chain);
  ASSERT_GE(sub, 0) << std::strerror(errno);
  ::close(sub);
  // The lowest free descriptor is the only one left to open.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit before {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
  struct rlimit one = before;
  one.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &one));
  struct stat status {};
  const int file = folder.OpenFileInside((chosen_ / "file").string(), status);
  const int fileError = errno;
  if (file >= 0) ::close(file);
  const int inner = folder.OpenInside((chosen_ / "sub" / "inner").string(), O_RDONLY, chain);
  const int innerError = errno;
  if (inner >= 0) ::close(inner);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &before));
  EXPECT_EQ(lowest, file) << std::strerror(fileError);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(1, status.st_size);
  EXPECT_EQ(lowest, inner) << std::strerror(innerError);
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
