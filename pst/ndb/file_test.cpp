#include "pst/ndb/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The io_error that `operation` throws; a failed expectation when it throws none.
pstcore::io_error ErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const pstcore::io_error& e) {
    return e;
  }
  ADD_FAILURE() << "no io_error";
  return pstcore::io_error("none", "", 0);
}

TEST(file, ReadsAndWritesAtOffsets) {
  TempFolder folder;
  const std::string path = folder.Write("f", "0123456789");
  pstcore::file f(path, false);
  Bytes two(2);
  EXPECT_EQ(f.read(two, 3), 2u);
  EXPECT_EQ(two, (Bytes{'3', '4'}));
  EXPECT_EQ(f.write(Bytes{'a', 'b', 'c'}, 8), 3u);
  EXPECT_EQ(f.read(two, 9), 2u) << "a read right after a write sees it";
  EXPECT_EQ(two, (Bytes{'b', 'c'}));
  Bytes none;
  EXPECT_EQ(f.read(none, 1000), 0u);
  EXPECT_EQ(f.write(none, 1000), 0u);
  f.flush();
  EXPECT_EQ(TempFolder::ReadFile(path), "01234567abc");
}

TEST(file, ShortReadsSeeksAndRefusedWritesThrowWithTheOperationThePathAndTheReason) {
  TempFolder folder;
  const std::string path = folder.Write("f", "0123456789");
  pstcore::file f(path, true);
  Bytes four(4);
  const struct {
    std::function<void()> operation;
    const char* name;
    int error_number;
    const char* reason;
  } cases[] = {
      {[&] { f.read(four, 8); }, "fread", 0, "unexpected end of file"},
      {[&] { f.read(four, ~uint64_t{0} - 1); }, "fseek", EOVERFLOW, "Value too large for defined data type"},
      {[&] { f.write(four, 0); }, "fwrite", EBADF, "Bad file descriptor"},  // opened read-only
      {[&] { f.write_zeros(0, 4); }, "fwrite", EBADF, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pstcore::io_error error = ErrorOf(c.operation);
    EXPECT_EQ(error.operation(), c.name);
    EXPECT_EQ(error.path(), path);
    EXPECT_EQ(error.error_number(), c.error_number);
    EXPECT_EQ(std::string(error.what()), std::string(c.name) + " failed: " + path + ": " + c.reason);
  }
  EXPECT_EQ(f.read(four, 6), 4u) << "a failed read leaves the file usable";
  const pstcore::io_error missing = ErrorOf([&] { pstcore::file(folder.File("missing"), true); });
  EXPECT_EQ(std::string(missing.what()), "fopen failed: " + folder.File("missing") + ": No such file or directory");
  EXPECT_EQ(missing.error_number(), ENOENT);
}

// Zeros over the end of the data, some of it still gathered, and on past the end of the file: the
// first are written, the others taken on by the system; all read back as zeros.
TEST(file, WriteZerosCoversTheDataAndGrowsTheFile) {
  TempFolder folder;
  const std::string path = folder.Write("f", "0123456789");
  pstcore::file f(path, false);
  f.write(Bytes{'a', 'b'}, 10);
  f.write_zeros(8, 20000);
  EXPECT_EQ(f.size(), 20008u);
  Bytes all(20008, 1);
  EXPECT_EQ(f.read(all, 0), all.size());
  EXPECT_EQ(std::string(all.begin(), all.begin() + 8), "01234567");
  EXPECT_TRUE(std::all_of(all.begin() + 8, all.end(), [](uint8_t b) { return b == 0; }));
  f.flush();
  EXPECT_EQ(TempFolder::ReadFile(path), std::string("01234567") + std::string(20000, '\0'));
}

// A growth hands what was gathered before it to the system first, a write at the start of the
// file (a header) and one just before the old end alike: a process cut off after the growth leaves
// them in the file. A truncation likewise, and it leaves the file at the size it names.
TEST(file, GrowthAndTruncationHandOverWhatWasGatheredFirst) {
  TempFolder folder;
  const std::string path = folder.Write("f", std::string(100, 'x'));
  pstcore::file f(path, false);
  const struct {
    uint64_t at;
    uint64_t grown_to;
  } cases[] = {{0, 5000}, {4990, 9000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    f.write(Bytes{'h', 'd', 'r'}, c.at);
    const uint64_t end = f.size();
    f.write_zeros(end, c.grown_to - end);
    // What another process (a reader after a cut) finds, without this object's help.
    const std::string seen = TempFolder::ReadFile(path);
    ASSERT_EQ(seen.size(), c.grown_to);
    EXPECT_EQ(seen.substr(c.at, 3), "hdr");
  }
  f.write(Bytes{'e', 'n', 'd'}, 300);
  f.truncate(302);
  const std::string seen = TempFolder::ReadFile(path);
  ASSERT_EQ(seen.size(), 302u);
  EXPECT_EQ(seen.substr(0, 3), "hdr");
  EXPECT_EQ(seen.substr(300), "en");
  EXPECT_EQ(f.size(), 302u);
}

// A file grown period by period, with data written between the growths: after each growth its
// size is the end of the range, the range reads as zeros and the data stays; once closed, it holds
// no space past its end, though the growths took room ahead of it.
TEST(file, GrowthSetsTheSizeEachTimeAndTheCloseKeepsNoSpacePastTheEnd) {
  TempFolder folder;
  const std::string path = folder.Write("f", "");
  constexpr uint64_t period = 253952;
  {
    pstcore::file f(path, false);
    for (uint64_t k = 0; k < 6; ++k) {
      f.write_zeros(k * period, period);
      ASSERT_EQ(f.size(), (k + 1) * period);
      struct stat status;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      EXPECT_EQ(static_cast<uint64_t>(status.st_size), (k + 1) * period) << "the size is set at once";
      f.write(Bytes(4096, static_cast<uint8_t>(k + 1)), k * period + 512);
    }
    Bytes tail(period - 4608, 1);
    EXPECT_EQ(f.read(tail, 5 * period + 4608), tail.size());
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
    f.flush();
  }
  const std::string content = TempFolder::ReadFile(path);
  ASSERT_EQ(content.size(), 6 * period);
  for (uint64_t k = 0; k < 6; ++k) {
    EXPECT_EQ(content.substr(k * period, 512), std::string(512, '\0'));
    EXPECT_EQ(content.substr(k * period + 512, 4096), std::string(4096, static_cast<char>(k + 1)));
  }
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // What the blocks of the data take, with room for the file system's own records of them.
  EXPECT_LE(static_cast<uint64_t>(status.st_blocks) * 512, 6 * period + 65536);
}

// The system's own reasons reach the caller: a full device, and a file past the size the process
// may write (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails instead of the process).
TEST(file, FlushReportsAFullDiskAndAFileTooLargeWithTheSystemsReason) {
  {
    pstcore::file f("/dev/full", false);
    EXPECT_EQ(f.write(Bytes(512, 1), 0), 512u) << "the data waits in the stream's buffer";
    const pstcore::io_error error = ErrorOf([&] { f.flush(); });
    EXPECT_EQ(std::string(error.what()), "fflush failed: /dev/full: No space left on device");
    EXPECT_EQ(error.error_number(), ENOSPC);
    EXPECT_EQ(f.failures(), 1u) << "what was written since the last success may be lost";
  }

  TempFolder folder;
  const std::string path = folder.Write("f", "");
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string reached;
  int error_number = 0;
  {
    pstcore::file f(path, false);
    f.write(Bytes(8192, 1), 0);
    try {
      f.flush();
    } catch (const pstcore::io_error& e) {
      reached = e.what();
      error_number = e.error_number();
    }
  }
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(reached, "fflush failed: " + path + ": File too large");
  EXPECT_EQ(error_number, EFBIG);
}

// Every call that hands written bytes to the system reports a full disk itself, with the
// operation, the path and the system's errno: a write that does not continue the bytes gathered
// before it (they go first), one that would gather past the limit, a read over gathered bytes, and
// a write made at once.
TEST(file, EachWriteThatReachesAFullDiskThrowsWithThePathAndErrno) {
  const struct {
    const char* name;
    std::function<void(pstcore::file&)> operation;
  } cases[] = {
      {"a write elsewhere",
       [](pstcore::file& f) {
         f.write(Bytes(512, 1), 0);
         f.write(Bytes(512, 2), 4096);
       }},
      {"a write past the gathering limit",
       [](pstcore::file& f) {
         f.write(Bytes(512, 1), 0);
         f.write(Bytes(pstcore::file::gather_limit, 2), 512);
       }},
      {"a read of gathered bytes",
       [](pstcore::file& f) {
         f.write(Bytes(512, 1), 0);
         Bytes back(16);
         f.read(back, 0);
       }},
      {"a write at once",
       [](pstcore::file& f) {
         const Bytes bytes(512, 1);
         f.write_at_once(bytes.data(), bytes.size(), 0);
       }},
  };
  DiagnosticCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pstcore::file f("/dev/full", false);
    const pstcore::io_error error = ErrorOf([&] { c.operation(f); });
    EXPECT_EQ(error.operation(), "fwrite");
    EXPECT_EQ(error.path(), "/dev/full");
    EXPECT_EQ(error.error_number(), ENOSPC);
    EXPECT_EQ(std::string(error.what()), "fwrite failed: /dev/full: No space left on device");
    EXPECT_EQ(f.failures(), 1u);
  }
}

TEST(file, CloseReportsAFullDiskOnTheDiagnosticChannel) {
  DiagnosticCapture capture;
  {
    pstcore::file f("/dev/full", false);
    f.write(Bytes(512, 1), 0);
  }
  EXPECT_EQ(capture.Count("ERROR: PST file - fflush failed on close of /dev/full: "), 1) << capture.Text();
}

}  // namespace
