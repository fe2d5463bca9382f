#include "Common/CommonLib/PathAccess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <set>

#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using ZTFileSystem::FolderListing;

const std::string kName(100, 'd');

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  return text;
}

class PathAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 45 levels of 100-letter names make a path longer than PATH_MAX.
    deepest_ = deep_folders::MakeChain(temp_.Path().string(), 45, kName, [](int folder, int level) {
      if (level == 45) deep_folders::WriteFileAt(folder, "message.eml", "Subject: deep\n\nbody\n");
    });
    ASSERT_GT(deepest_.size(), size_t{PATH_MAX});
  }
  void TearDown() override { deep_folders::RemoveTree(temp_.Path().string()); }

  TempFolder temp_;
  std::string deepest_;
};

TEST_F(PathAccessTest, OpensAndExaminesPathsLongerThanOneCallTakes) {
  const int fd = ZTFileSystem::OpenPath(deepest_ + "/message.eml", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ("Subject: deep\n\nbody\n", ReadAll(fd));
  ::close(fd);

  struct stat status;
  ASSERT_EQ(0, ZTFileSystem::StatusOfPath(deepest_, status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(ENOENT, ZTFileSystem::StatusOfPath(deepest_ + "/missing", status));
  // ".." that crosses from one piece into the one before is followed as the system would.
  ASSERT_EQ(0, ZTFileSystem::StatusOfPath(deepest_ + "/../" + kName + "/message.eml", status));
  EXPECT_TRUE(S_ISREG(status.st_mode));

  const int folder = ZTFileSystem::OpenPath(deepest_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(0, ::symlinkat("message.eml", folder, "link"));
  std::string target;
  EXPECT_EQ(0, ZTFileSystem::ReadLinkAt(folder, "link", target));
  EXPECT_EQ("message.eml", target);
  ::close(folder);
  ASSERT_EQ(0, ZTFileSystem::StatusOfPath(deepest_ + "/link", status, false));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(0, ZTFileSystem::StatusOfPath(deepest_ + "/link", status, true));
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST_F(PathAccessTest, ListsAFolderAndOpensItsEntriesRelativeToIt) {
  FolderListing listing(deepest_);
  ASSERT_EQ(0, listing.Error());
  std::set<std::string> names;
  for (FolderListing::Entry entry; listing.Next(entry);) names.insert(entry.name);
  EXPECT_EQ(0, listing.Error());
  EXPECT_EQ(std::set<std::string>{"message.eml"}, names);
  struct stat status;
  ASSERT_EQ(0, listing.StatusOf("message.eml", status, false));
  EXPECT_TRUE(S_ISREG(status.st_mode));

  // A child listed through its parent's descriptor.
  FolderListing parent(deepest_ + "/..");
  FolderListing child(parent.Descriptor(), kName, false);
  ASSERT_EQ(0, child.Error());
  FolderListing::Entry entry;
  ASSERT_TRUE(child.Next(entry));
  EXPECT_EQ("message.eml", entry.name);

  // A folder handed over open is listed itself and stays open for its holder.
  const auto open = std::make_shared<const ZTFileSystem::OpenDescriptor>(
      ZTFileSystem::OpenPath(deepest_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(open->fd, 0);
  names.clear();
  {
    FolderListing held(open);
    ASSERT_EQ(0, held.Error());
    EXPECT_EQ(open->fd, held.Descriptor());
    for (FolderListing::Entry listed; held.Next(listed);) names.insert(listed.name);
    EXPECT_EQ(0, held.Error());
  }
  EXPECT_EQ(std::set<std::string>{"message.eml"}, names);
  EXPECT_EQ(0, ::fstatat(open->fd, "message.eml", &status, 0));
  EXPECT_EQ(EBADF, FolderListing(std::shared_ptr<const ZTFileSystem::OpenDescriptor>()).Error());
}

TEST_F(PathAccessTest, NamesWhyAPathCannotBeListed) {
  EXPECT_EQ(ENOENT, FolderListing(deepest_ + "/missing").Error());
  EXPECT_EQ(ENOTDIR, FolderListing(deepest_ + "/message.eml").Error());
  // A name longer than any piece of a path may be: the one path the system will not take.
  const std::string tooLong = temp_.Path().string() + "/" + std::string(PATH_MAX + 10, 'x');
  EXPECT_EQ(ENAMETOOLONG, FolderListing(tooLong).Error());
  EXPECT_EQ("path too long", ZTFileSystem::PathErrorText(ENAMETOOLONG));
  EXPECT_EQ("Permission denied", ZTFileSystem::PathErrorText(EACCES));
  FolderListing::Entry entry;
  EXPECT_FALSE(FolderListing(tooLong).Next(entry));
}

// The reasons stand in English sentences: they are English in any language the user runs in.
TEST_F(PathAccessTest, SystemReasonsAreInEnglish) {
  const std::string before = setlocale(LC_ALL, nullptr);
  bool switched = false;
  for (const char* german : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) switched = switched || setlocale(LC_ALL, german);
  const std::string eacces = ZTFileSystem::SystemErrorText(EACCES);
  const std::string enoent = ZTFileSystem::PathErrorText(ENOENT);
  setlocale(LC_ALL, before.c_str());
  EXPECT_EQ("Permission denied", eacces);
  EXPECT_EQ("No such file or directory", enoent);
  if (!switched) GTEST_SKIP() << "no German locale on this system: the texts were checked in its own only";
}

}  // namespace
