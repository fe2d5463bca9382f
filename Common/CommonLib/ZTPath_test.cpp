/*
 * Checks path construction and folder creation against a temporary folder and a fake cloud drive.
 * The local tests compare return values, permission bits and captured diagnostic text, and set the
 * umask where the expected mode depends on it. The cloud test inspects what the fake drive
 * recorded, to show which requests reached it and with what text.
 */
#include "Common/CommonLib/ZTPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using ZTFileSystem::CreateFolder;
using ZTFileSystem::CreateFolderTree;

constexpr char kCreateFailed[] = "ERROR: Unable to create directory - ";
constexpr char kTreeFailed[] = "ERROR: Unable to create directories - ";

ZTPath LocalPath(const std::string& text) { return ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), text); }

// The permission bits of `path`, with the file type masked off. A failed stat is reported as a
// test failure and gives 0, because the struct starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets the process's umask for a test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so one call does both. The mask
  // belongs to the whole process, so leaving it changed would affect later tests.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

TEST(ZTPath, ConstructionByScheme) {
  struct Case {
    boost::shared_ptr<ZTFileSystem::ZTPathTraits> traits;
    std::string given;
    std::string kept;
  };
  const auto file = boost::make_shared<ZTFileSystem::ZTPathTraitsFile>();
  // A plain traits object with the FTP scheme is enough here, because the constructor looks only
  // at the scheme number.
  const auto other = boost::make_shared<ZTFileSystem::ZTPathTraits>(ZTFileSystem::kSchemeFTP);
  const Case cases[] = {
      {nullptr, "/a/b", ""},          {file, "dir/sub", "dir/sub"}, {file, "", ""},   {file, "/abs", "/abs"},
      {other, "dir/sub", "/dir/sub"}, {other, "/dir", "/dir"},      {other, "", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ZTPath(c.traits, c.given).Path(), c.kept) << c.given;
  EXPECT_TRUE(file->IsLocal());
  EXPECT_FALSE(other->IsLocal());
}

TEST(ZTPath, CreateFolderNeedsAnExistingParentAndTreeMakesIt) {
  TempFolder folder;
  ScopedUmask mask(022);
  const std::string path = folder.File("a/b");
  {
    // This capture has its own scope so that the expected message does not end up in the second
    // capture, which must stay empty.
    DiagnosticCapture capture;
    EXPECT_FALSE(CreateFolder(LocalPath(path)));
    EXPECT_EQ(capture.Count(kCreateFailed + std::string("No such file or directory: \"") + path + "\"\n"), 1);
  }
  DiagnosticCapture capture;
  EXPECT_TRUE(CreateFolderTree(LocalPath(path)));
  EXPECT_EQ(capture.Text(), "");
  // Umask 022 clears only group and other bits, which 0700 does not have, so the mode comes out
  // unchanged.
  EXPECT_EQ(ModeOf(folder.File("a")), 0700u) << "every folder the call makes is private";
  EXPECT_EQ(ModeOf(path), 0700u);
}

TEST(ZTPath, ExistingFoldersAreLeftAlone) {
  TempFolder folder;
  const std::string path = folder.File("shared");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // chmod is not narrowed by the umask as mkdir is, so the folder surely has 0775. That differs
  // from 0700, so a change made by the calls would show.
  ASSERT_EQ(chmod(path.c_str(), 0775), 0);
  DiagnosticCapture capture;
  EXPECT_FALSE(CreateFolder(LocalPath(path))) << "false: this call created nothing";
  EXPECT_TRUE(CreateFolderTree(LocalPath(path)));
  // The trailing separator must not matter: mkdir still reports EEXIST and stat finds a directory.
  EXPECT_TRUE(CreateFolderTree(LocalPath(path + "/")));
  EXPECT_EQ(ModeOf(path), 0775u);
  EXPECT_EQ(capture.Text(), "");
}

TEST(ZTPath, CreatedFoldersFollowTheUmaskWithinPrivateMode) {
  TempFolder folder;
  struct Case {
    mode_t mask;
    mode_t mode;
  };
  // The result is 0700 without the mask's bits: 077 takes nothing away, while 0200 removes the
  // owner's write bit and leaves 0500.
  const Case cases[] = {{0, 0700}, {077, 0700}, {0200, 0500}};
  int n = 0;
  for (const Case& c : cases) {
    ScopedUmask mask(c.mask);
    std::string name = "f";
    // Each round needs a fresh name, since CreateFolder gives false for a folder that exists.
    name += std::to_string(n++);
    const std::string path = folder.File(name);
    EXPECT_TRUE(CreateFolder(LocalPath(path)));
    EXPECT_EQ(ModeOf(path), c.mode) << std::oct << c.mask;
  }
}

TEST(ZTPath, TreeThroughExistingParentsOnlyMakesWhatIsMissing) {
  TempFolder folder;
  ScopedUmask mask(022);
  ASSERT_EQ(mkdir(folder.File("a").c_str(), 0755), 0);
  EXPECT_TRUE(CreateFolderTree(LocalPath(folder.File("a/b/c"))));
  // "a" keeps the 0755 it was made with: mkdir on "a/b" succeeds once tried, so the recursion
  // never reaches "a".
  EXPECT_EQ(ModeOf(folder.File("a")), 0755u);
  EXPECT_EQ(ModeOf(folder.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(folder.File("a/b/c")), 0700u);
}

TEST(ZTPath, ARegularFileInTheWayFails) {
  TempFolder folder;
  const std::string file = folder.Write("plain", "x");
  DiagnosticCapture capture;
  EXPECT_FALSE(CreateFolder(LocalPath(file)));
  EXPECT_EQ(capture.Count(kCreateFailed + std::string("File exists: \"") + file + "\"\n"), 1);
  // mkdir gives EEXIST here, not ENOENT, so the tree version fails at once without trying parents.
  EXPECT_FALSE(CreateFolderTree(LocalPath(file)));
  EXPECT_EQ(capture.Count(kTreeFailed + std::string("File exists: \"") + file + "\"\n"), 1);
  // A file used as a parent gives ENOTDIR, which does not start the parent recursion either.
  EXPECT_FALSE(CreateFolderTree(LocalPath(file + "/below")));
  EXPECT_EQ(capture.Count(kTreeFailed + std::string("Not a directory: \"") + file + "/below\"\n"), 1);
}

TEST(ZTPath, EmptyTraitsOrTextGiveFalseSilently) {
  DiagnosticCapture capture;
  // One path has no traits and the other has empty text; both return before mkdir, so no errno
  // text is logged.
  for (const ZTPath& path : {ZTPath(nullptr, "/tmp"), LocalPath("")}) {
    EXPECT_FALSE(CreateFolder(path));
    EXPECT_FALSE(CreateFolderTree(path));
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST(ZTPath, UnknownSchemeIsRefusedByName) {
  DiagnosticCapture capture;
  // 3 matches none of the scheme constants, so both functions take their default branch.
  const ZTPath path(boost::make_shared<ZTFileSystem::ZTPathTraits>(3), "/x");
  EXPECT_FALSE(CreateFolder(path));
  EXPECT_FALSE(CreateFolderTree(path));
  EXPECT_EQ(capture.Count("ERROR: ZTFileSystem : CreateFolder - Unsupported scheme for operation\n"), 1);
  EXPECT_EQ(capture.Count("ERROR: ZTFileSystem : CreateFolderTree - Unsupported scheme for operation\n"), 1);
}

// A drive with one known folder, "/a", and one item that is no folder, "/item". It records
// requests for the test to compare, and throws for "/boom" to stand for a drive that fails.
class FakeDrive : public CloudDrive {
 public:
  boost::shared_ptr<CloudDriveEntity> CreateFolder(const boost::shared_ptr<CloudDriveEntity>& parent,
                                                   const std::string& name) override {
    // Recorded before the outcome is decided, so refused requests show up as well.
    created.push_back(name);
    if (name == "refused") return nullptr;
    // Compares pointers: the parent must be the very object FindEntity returned for "/a".
    return parent == folder ? boost::make_shared<CloudDriveFolder>() : nullptr;
  }
  bool CreateFolderTree(const std::string& path) override {
    if (path == "/boom") throw std::runtime_error("drive offline");
    trees.push_back(path);
    return true;
  }
  boost::shared_ptr<CloudDriveEntity> FindEntity(const std::string& path) override {
    if (path == "/boom") throw std::runtime_error("drive offline");
    if (path == "/a") return folder;
    if (path == "/item") return boost::make_shared<CloudDriveEntity>();
    return nullptr;
  }

  boost::shared_ptr<CloudDriveFolder> folder = boost::make_shared<CloudDriveFolder>();
  std::vector<std::string> created;
  std::vector<std::string> trees;
};

TEST(ZTPath, CloudSchemeAsksTheDrive) {
  const auto drive = boost::make_shared<FakeDrive>();
  const auto traits = boost::make_shared<ZTFileSystem::ZTPathTraitsCloud>(drive);
  DiagnosticCapture capture;
  // The constructor makes this "/a/new/", which is split into parent "/a" and name "new".
  EXPECT_TRUE(CreateFolder(ZTPath(traits, "a/new/")));
  EXPECT_FALSE(CreateFolder(ZTPath(traits, "/a/refused")));
  EXPECT_FALSE(CreateFolder(ZTPath(traits, "/item/x"))) << "the parent is no folder";
  EXPECT_FALSE(CreateFolder(ZTPath(traits, "/missing/x")));
  // "x" is absent, because a parent that is missing or no folder stops the request before the
  // drive's CreateFolder.
  EXPECT_EQ(drive->created, (std::vector<std::string>{"new", "refused"}));
  EXPECT_TRUE(CreateFolderTree(ZTPath(traits, "x/y")));
  EXPECT_EQ(drive->trees, std::vector<std::string>{"/x/y"});
  EXPECT_EQ(capture.Text(), "");

  EXPECT_FALSE(CreateFolder(ZTPath(traits, "/boom/x")));
  EXPECT_FALSE(CreateFolderTree(ZTPath(traits, "/boom")));
  // The first exception comes from FindEntity and the second from the drive's CreateFolderTree.
  // Both are caught in the same helper, so the same line appears twice.
  EXPECT_EQ(capture.Count("ERROR: ZTFileSystem : CreateFolder - drive offline\n"), 2);

  // Traits of the right class but with an empty drive pointer give false without a call.
  const auto noDrive = boost::make_shared<ZTFileSystem::ZTPathTraitsCloud>(nullptr);
  EXPECT_FALSE(CreateFolder(ZTPath(noDrive, "/a/b")));
  EXPECT_FALSE(CreateFolderTree(ZTPath(noDrive, "/a/b")));
}

}  // namespace
