#include "Common/CommonLib/PathAccess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <set>
#include <string>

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

// A listing ends at a read that comes back short only on a file system that fills each read until
// the buffer or the folder ends, and fails a read that meets an error rather than cutting it short.
TEST(ShortReadEndsListingTest, OnlyWhereTheFileSystemFillsEachRead) {
  struct Case {
    int64_t fileSystem;
    mode_t mode;
    off_t size;
    bool ends;
  };
  const Case cases[] = {
      {TMPFS_MAGIC, S_IFDIR, 60, true},
      {TMPFS_MAGIC, S_IFDIR, 1 << 20, true},
      {EXT4_SUPER_MAGIC, S_IFDIR, 4096, true},   // one block
      {EXT4_SUPER_MAGIC, S_IFDIR, 60, true},     // held in its inode
      {EXT4_SUPER_MAGIC, S_IFDIR, 8192, false},  // a later block may fail after the first is handed over
      {EXT4_SUPER_MAGIC, S_IFREG, 100, false},
      {FUSE_SUPER_MAGIC, S_IFDIR, 4096, false},  // hands over what one request brought
      {NFS_SUPER_MAGIC, S_IFDIR, 4096, false},
      {0, S_IFDIR, 4096, false},  // a file system whose type could not be had
  };
  for (const Case& test : cases) {
    struct stat status {};
    status.st_mode = test.mode | 0755;
    status.st_size = test.size;
    status.st_blksize = 4096;
    EXPECT_EQ(test.ends, ZTFileSystem::ShortReadEndsListing(test.fileSystem, status))
        << std::hex << test.fileSystem << std::dec << " " << test.size;
  }
}

// A listing told to end at a short read still reads on after a read that filled its buffer.
TEST(FolderListingTest, EndingAtAShortReadListsEveryEntry) {
  TempFolder temp;
  // 3 entries fit one read; 300 names of 200 bytes do not.
  for (const int count : {3, 300}) {
    const std::string folder = temp.File("f" + std::to_string(count));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    std::set<std::string> written;
    for (int number = 0; number < count; ++number) {
      const std::string name = std::to_string(number) + std::string(200, 'n');
      const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      written.insert(name);
    }
    FolderListing listing(folder);
    listing.EndAtShortRead();
    std::set<std::string> names;
    for (FolderListing::Entry entry; listing.Next(entry);) names.insert(entry.name);
    EXPECT_EQ(0, listing.Error());
    EXPECT_EQ(written.size(), names.size()) << count;
    EXPECT_TRUE(written == names) << count;
    FolderListing::Entry entry;
    EXPECT_FALSE(listing.Next(entry));
  }
}

}  // namespace
