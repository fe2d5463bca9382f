/*
 * Runs FSWatcher against real files in temporary folders and checks what its listener hears. A
 * recording listener turns each callback into a text line relative to the watched root. The tests
 * make one change, or one burst of changes, wait for the line it should give, and then usually
 * compare the whole record, so that a missing, extra or misordered report fails. Callbacks arrive
 * on another thread, so the record is guarded by a mutex and waited on through a condition
 * variable. The last test also swaps the call that adds kernel watches.
 */
#include "engine/framework/FSWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/AwaitCondition.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

// Records every call as a line: "created a", "modified a", "removed a", "renamed a b", with paths
// relative to `root` ("-" for an empty path).
class RecordingListener : public NotificationListener {
 public:
  explicit RecordingListener(std::string root) : root_(std::move(root)) {}

  void OnFileCreated(const std::string& path) override { Record("created " + Relative(path)); }
  void OnFileModified(const std::string& path) override { Record("modified " + Relative(path)); }
  void OnFileRemoved(const std::string& path) override { Record("removed " + Relative(path)); }
  void OnFileRenamed(const std::string& oldPath, const std::string& newPath) override {
    Record("renamed " + Relative(oldPath) + " " + Relative(newPath));
  }

  // Waits until `line` has been recorded `times` times (at most 20 seconds); answers whether it was.
  bool Await(const std::string& line, int times = 1) {
    // The count covers the whole record, so a line that came before the call satisfies the wait at
    // once. To wait for a repeat of an earlier line, pass the total expected, as with 2 for the
    // second "modified kept".
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  std::string Relative(const std::string& path) const {
    if (path.empty()) return "-";
    // With root "/t/r", "/t/r/a" becomes "a", while "/t/rx" and "/t/r" itself lack the "/t/r/"
    // prefix and come out as "!/t/rx" and "!/t/r". The mark makes a path outside the root fail a
    // comparison visibly.
    return path.compare(0, root_.size() + 1, root_ + "/") == 0 ? path.substr(root_.size() + 1) : "!" + path;
  }
  void Record(const std::string& line) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
    }
    // Notified after the lock is released, so the woken waiter need not block on it again.
    changed_.notify_all();
  }

  std::string root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Creates an empty file without writing to it; an existing file keeps its content, as O_TRUNC is
// not given. A failed ASSERT leaves only this helper, not the test that called it.
void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// One write(2) call, so that the file changes once.
void Append(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void Rename(const std::string& from, const std::string& to) { ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from; }

// Looks for the watch thread by name in /proc, where Linux keeps at most 15 characters of a thread
// name; "FSWatcherLoop" has 13. A thread that ends during the walk leaves `name` empty and does
// not match, and an unreadable task folder answers false.
bool WatchThreadRuns() {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (const dirent* task = tasks != nullptr ? readdir(tasks) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "FSWatcherLoop";
  }
  if (tasks != nullptr) closedir(tasks);
  return found;
}

class FSWatcherTest : public testing::Test {
 protected:
  // Does `change` and waits until `line` arrives.
  template <class Change>
  void Expect(RecordingListener& listener, const std::string& line, Change change) {
    // Waiting after each change keeps the next one out of the same batch. Otherwise a creation and
    // the write after it could merge, and "modified a" would never arrive.
    change();
    EXPECT_TRUE(listener.Await(line)) << "waiting for: " << line;
  }

  TempFolder temp;
  TempFolder outside;
  // The order of these members matters: `root` is read from `temp`, and `listener` is built from
  // `root`.
  std::string root = temp.Path().string();
  boost::shared_ptr<RecordingListener> listener = boost::make_shared<RecordingListener>(root);
};

TEST_F(FSWatcherTest, AFolderReportsEachChangeOnceAlsoInNewSubFolders) {
  // The trailing slash must survive in Path() but not double up in reports: "root//a" would be
  // recorded as "created /a" and the first wait would fail.
  FSWatcher watcher(root + "/", listener);
  EXPECT_EQ(watcher.Path(), root + "/");
  const std::string a = root + "/a";
  Expect(*listener, "created a", [&] { Touch(a); });
  Expect(*listener, "modified a", [&] { Append(a, "x"); });
  Expect(*listener, "renamed a b", [&] { Rename(a, root + "/b"); });
  Expect(*listener, "removed b", [&] { unlink((root + "/b").c_str()); });
  Expect(*listener, "created sub", [&] { mkdir((root + "/sub").c_str(), 0700); });
  Expect(*listener, "created sub/c", [&] { Touch(root + "/sub/c"); });
  Expect(*listener, "modified sub/c", [&] { Append(root + "/sub/c", "yy"); });
  Expect(*listener, "renamed sub/c sub/d", [&] { Rename(root + "/sub/c", root + "/sub/d"); });
  Expect(*listener, "removed sub/d", [&] { unlink((root + "/sub/d").c_str()); });
  Expect(*listener, "created sub/in", [&] {
    // Made outside the watched tree, so only the move into it can be reported. rename(2) needs
    // both temporary folders on one file system.
    Touch(outside.File("in"));
    Rename(outside.File("in"), root + "/sub/in");
  });
  Expect(*listener, "removed sub/in", [&] { Rename(root + "/sub/in", outside.File("out")); });
  const std::vector<std::string> expected = {
      "created a",      "modified a",          "renamed a b",   "removed b",      "created sub",    "created sub/c",
      "modified sub/c", "renamed sub/c sub/d", "removed sub/d", "created sub/in", "removed sub/in",
  };
  EXPECT_EQ(listener->Lines(), expected);
}

TEST_F(FSWatcherTest, FoldersThatAppearAreReportedWithTheirContentsAndFollowedWhenRenamed) {
  mkdir((root + "/old").c_str(), 0700);
  mkdir((root + "/old/deep").c_str(), 0700);
  FSWatcher watcher(root, listener);
  Expect(*listener, "created old/deep/f", [&] { Touch(root + "/old/deep/f"); });
  // The three are made without waiting, so `y` and `f` may exist before `x` is watched. The
  // expected list wants each reported exactly once, whether it is found by listing or by an event.
  Expect(*listener, "created x/y/f", [&] {
    ASSERT_EQ(mkdir((root + "/x").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/x/y").c_str(), 0700), 0);
    Touch(root + "/x/y/f");
  });
  Expect(*listener, "modified x/y/f", [&] { Append(root + "/x/y/f", "1"); });
  Expect(*listener, "renamed x z", [&] { Rename(root + "/x", root + "/z"); });
  // A kernel watch follows the folder, not its name, so this passes only if the paths kept for `x`
  // and the folders beneath it were changed to `z`.
  Expect(*listener, "modified z/y/f", [&] { Append(root + "/z/y/f", "2"); });
  Expect(*listener, "removed z", [&] { Rename(root + "/z", outside.File("z")); });
  // The expected list has only "created back" for a folder moved in, with no lines for its
  // contents, yet the file two levels down must be watched again.
  Expect(*listener, "created back", [&] { Rename(outside.File("z"), root + "/back"); });
  Expect(*listener, "modified back/y/f", [&] { Append(root + "/back/y/f", "3"); });
  const std::vector<std::string> expected = {
      "created old/deep/f", "created x",      "created x/y", "created x/y/f", "modified x/y/f",
      "renamed x z",        "modified z/y/f", "removed z",   "created back",  "modified back/y/f",
  };
  EXPECT_EQ(listener->Lines(), expected);
}

TEST_F(FSWatcherTest, AFileReportsWritesRenamesAndDeletion) {
  const std::string kept = root + "/kept";
  const std::string moved = root + "/moved";
  const std::string deleted = root + "/deleted";
  const std::string replaced = root + "/replaced";
  for (const std::string& path : {kept, moved, deleted, replaced}) Touch(path);
  const auto second = boost::make_shared<RecordingListener>(root);
  // Held by pointer so that it can be ended in mid-test while the other watch of the same path
  // goes on.
  auto watchKept = std::make_unique<FSWatcher>(kept, listener);
  FSWatcher watchKeptToo(kept, second);
  FSWatcher watchMoved(moved, listener);
  FSWatcher watchDeleted(deleted, listener);
  FSWatcher watchReplaced(replaced, listener);
  Expect(*listener, "modified kept", [&] { Append(kept, "1"); });
  EXPECT_TRUE(second->Await("modified kept"));
  Expect(*listener, "renamed moved -", [&] { Rename(moved, root + "/elsewhere"); });
  Expect(*listener, "removed deleted", [&] { unlink(deleted.c_str()); });
  Expect(*listener, "modified replaced", [&] {
    // The watches are on single files, so creating "new" beside them reports nothing. Renaming it
    // over `replaced` deletes the watched file while leaving another at its path, hence a
    // modification and not a removal.
    Touch(root + "/new");
    Rename(root + "/new", replaced);
  });
  watchKept.reset();
  Append(kept, "2");
  // Seeing the second write here shows that ending one watch left the other working, and gives a
  // stray report to the first listener time to show up before its record is compared.
  EXPECT_TRUE(second->Await("modified kept", 2));
  const std::vector<std::string> expected = {"modified kept", "renamed moved -", "removed deleted",
                                             "modified replaced"};
  EXPECT_EQ(listener->Lines(), expected) << "a removed watch reports nothing more";
  EXPECT_EQ(second->Lines().size(), 2u);
}

TEST_F(FSWatcherTest, AMissingPathIsOnlyWrittenToTheDiagnosticChannel) {
  DiagnosticCapture capture;
  const std::string missing = root + "/missing";
  FSWatcher watcher(missing, listener);
  EXPECT_EQ(capture.Count(" ERROR: FSWatcherInternal::AddWatch - Unable to watch dir " + missing + ".\n"), 1);
  EXPECT_EQ(capture.Count("\n"), 1);
  // The path now exists, but the first watch must not come to life. Both watches share the
  // listener, so if it did, the write awaited below would be recorded twice.
  Touch(missing);
  Append(missing, "x");
  FSWatcher probe(missing, listener);
  Expect(*listener, "modified missing", [&] { Append(missing, "y"); });
  EXPECT_EQ(listener->Lines().size(), 1u) << "only the second watch reports";
}

int (*realAddWatch)(int, const char*, uint32_t) = nullptr;

// Fails for any path containing "/full" with ENOSPC, the error inotify_add_watch gives at the
// limit of watches, and passes the others on. `realAddWatch` must be set before a watch is made.
int AddWatchWithLimit(int fd, const char* path, uint32_t mask) {
  if (std::strstr(path, "/full") != nullptr) {
    errno = ENOSPC;
    return -1;
  }
  return realAddWatch(fd, path, mask);
}

TEST_F(FSWatcherTest, TheLimitOfWatchesIsReported) {
  mkdir((root + "/full").c_str(), 0700);
  mkdir((root + "/fine").c_str(), 0700);
  DiagnosticCapture capture;
  realAddWatch = SetFSWatcherAddWatchFunction(&AddWatchWithLimit);
  {
    FSWatcher watcher(root, listener);
    // Restored as soon as the constructor returns, so the test relies on the existing sub-folders
    // being added within the constructor.
    SetFSWatcherAddWatchFunction(realAddWatch);
    EXPECT_EQ(capture.Count("ERROR: FSWatcherInternal::AddWatch - The system's limit of watches "
                            "(fs.inotify.max_user_watches) is reached; " +
                            root + "/full and the folders after it are not watched.\n"),
              1);
    // The root itself was added before the limit was met, so it still reports.
    Expect(*listener, "created top", [&] { Touch(root + "/top"); });
  }
  // Polled because the thread ends some time after the watcher's scope closes, not with it.
  EXPECT_TRUE(AwaitCondition([] { return !WatchThreadRuns(); })) << "the thread ends after the last watch";
}

}  // namespace
