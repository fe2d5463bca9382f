// A held log on a disk that fills up: on a played disk that has room for any number of bytes
// (every few bytes from none to more than the whole log), and under a real file-size limit of the
// process. The log always ends with whole lines: every line before the first it could not take,
// then the lines that say why it ends there and how the work ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/ZentrelLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using ZentrelMIMEEngineCommon::LogFileCalls;
using ZentrelMIMEEngineCommon::ZentrelLogger;

const std::string kBom = "\xEF\xBB\xBF";
constexpr char kName[] = "log.txt";

// A disk with room for `free` more bytes, of one file: a write takes what room there is and
// stops there (as the system's write does, short, then ENOSPC), room taken ahead is used by the
// writes that reach it, and a size set again gives back everything past it.
class SmallDisk : public LogFileCalls {
 public:
  explicit SmallDisk(off_t free) : free_(free) {}

  int Reserve(int, off_t offset, off_t length) override {
    const off_t need = std::max<off_t>(0, offset + length - taken_);
    if (need > free_) {
      errno = ENOSPC;
      return -1;
    }
    free_ -= need;
    taken_ = std::max(taken_, offset + length);
    return 0;
  }
  ssize_t Write(int fd, const void* bytes, size_t size) override {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return -1;
    taken_ = std::max(taken_, status.st_size);
    const off_t room = taken_ - status.st_size + free_;
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const auto part = static_cast<size_t>(std::min<off_t>(room, static_cast<off_t>(size)));
    free_ -= std::max<off_t>(0, status.st_size + static_cast<off_t>(part) - taken_);
    taken_ = std::max(taken_, status.st_size + static_cast<off_t>(part));
    return ::write(fd, bytes, part);
  }
  int CutTo(int fd, off_t size, off_t) override {
    if (::ftruncate(fd, size) != 0) return -1;
    free_ += std::max<off_t>(0, taken_ - size);
    taken_ = size;
    return 0;
  }

 private:
  off_t free_;
  off_t taken_ = 0;
};

// The system's own calls, counted; each room taken and size set is checked to start at the file's
// end as the file has it.
class CountedCalls : public LogFileCalls {
 public:
  int Status(int fd, struct stat& status) override {
    ++statuses;
    return LogFileCalls::Status(fd, status);
  }
  int Reserve(int fd, off_t offset, off_t length) override {
    EXPECT_EQ(SizeOf(fd), offset);
    return LogFileCalls::Reserve(fd, offset, length);
  }
  ssize_t Write(int fd, const void* bytes, size_t size) override {
    ++writes;
    return LogFileCalls::Write(fd, bytes, size);
  }
  int CutTo(int fd, off_t size, off_t through) override {
    EXPECT_EQ(SizeOf(fd), size);
    return LogFileCalls::CutTo(fd, size, through);
  }

  int statuses = 0;
  int writes = 0;

 private:
  static off_t SizeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_size : -1;
  }
};

// Messages of every length a log meets: short, long, empty, with line breaks inside.
std::vector<std::wstring> Messages() {
  std::vector<std::wstring> messages;
  for (int i = 0; i < 40; ++i) {
    std::wstring message = L"line " + std::to_wstring(i) + L" " + std::wstring(static_cast<size_t>(i * 37 % 300), L'x');
    if (i % 9 == 4) message += L"\nsecond part\r\nthird part";
    if (i % 13 == 7) message.clear();
    if (i == 21) message += std::wstring(3000, L'y');
    messages.push_back(message);
  }
  return messages;
}

// `message` as the file holds it.
std::string FileLine(const std::wstring& message) {
  std::string line;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == L'\r' && i + 1 < message.size() && message[i + 1] == L'\n') continue;
    line += message[i] == L'\n' ? std::string("\r\n") : std::string(1, static_cast<char>(message[i]));
  }
  return line + "\r\n";
}

// The lines that end a log that lost `lost` lines for `cause`.
std::string ClosingLines(const std::string& cause, size_t lost) {
  return "[Error] " + cause + ": the lines logged after this one are not in this log.\r\n[Error] " + cause + ": " +
         std::to_string(lost) + " lines of this log could not be written. The run has ended.\r\n";
}

// Logs `messages` into a new held log in `folder` through `calls`, and ends it.
uint64_t LogAll(const TempFolder& folder, const std::vector<std::wstring>& messages,
                std::shared_ptr<LogFileCalls> calls) {
  const ZTFileSystem::OpenDescriptor descriptor(::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ZentrelLogger logger(descriptor, kName, folder.File(kName), false, std::move(calls));
  for (const std::wstring& message : messages) logger.Log(message, false, true);
  logger.End(L"The run has ended.");
  if (logger.FailedLines() > 0) {
    EXPECT_EQ(ENOSPC, logger.FirstFailure());
  }
  return logger.FailedLines();
}

TEST(ZentrelLoggerFullDisk, EndsWithWholeLinesThatSayTheDiskIsFullWhereverItFills) {
  const std::vector<std::wstring> messages = Messages();
  std::vector<std::string> lines;
  size_t whole = kBom.size();
  for (const std::wstring& message : messages) {
    lines.push_back(FileLine(message));
    whole += lines.back().size();
  }
  // Every few bytes from a little less than the room kept to more than the log and that room; and
  // a few disks with less room than that.
  std::vector<off_t> rooms = {0, 1, 3, 50, 112, 300, 2000};
  for (off_t free = ZentrelLogger::kKeptBytes - 100; free < static_cast<off_t>(whole) + 3 * ZentrelLogger::kKeptBytes;
       free += 11) {
    rooms.push_back(free);
  }
  const TempFolder folder;
  size_t keptBefore = 0;
  for (const off_t free : rooms) {
    SCOPED_TRACE("room for " + std::to_string(free) + " bytes");
    std::filesystem::remove(folder.File(kName));
    const uint64_t lost = LogAll(folder, messages, std::make_shared<SmallDisk>(free));
    const std::string log = TempFolder::ReadFile(folder.File(kName));
    ASSERT_LE(lost, messages.size());
    const size_t kept = messages.size() - lost;
    // More room never keeps fewer lines; room for all of them and the room kept keeps them all.
    EXPECT_GE(kept, keptBefore);
    keptBefore = kept;
    if (free >= static_cast<off_t>(whole) + 2 * ZentrelLogger::kKeptBytes) {
      EXPECT_EQ(0u, lost);
    }
    std::string expected = kBom;
    for (size_t i = 0; i < kept; ++i) expected += lines[i];
    if (lost > 0) expected += ClosingLines("The disk is full (No space left on device)", lost);
    if (free >= ZentrelLogger::kKeptBytes + static_cast<off_t>(kBom.size())) {
      ASSERT_EQ(expected, log);
    } else {
      // A disk without the room kept at the start takes no line but those that close the log,
      // each where it fits whole.
      ASSERT_EQ(messages.size(), lost);
      ASSERT_TRUE(expected.starts_with(log) && (log.empty() || log.ends_with("\r\n"))) << log;
    }
  }
}

// The process's file-size limit, as the system enforces it: the write that reaches the limit is
// cut short, the next fails with EFBIG (SIGXFSZ ignored). Run in a child process, whose limit
// binds only itself.
TEST(ZentrelLoggerFullDisk, EndsWithWholeLinesThatNameTheFileSizeLimit) {
  const auto logUnderLimits = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    bool all = true;
    for (const rlim_t bytes : {6000, 7001, 9999}) {
      const TempFolder folder;
      const rlimit limit{bytes, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::string expected = kBom;
      uint64_t lost = 0;
      {
        const ZTFileSystem::OpenDescriptor descriptor(::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY));
        ZentrelLogger logger(descriptor, kName, folder.File(kName), false);
        for (int i = 0; i < 100; ++i) {
          const std::wstring message = L"line " + std::to_wstring(1000 + i) + std::wstring(90, L'.');
          if (logger.Log(message, false, true)) expected += FileLine(message);
        }
        logger.End(L"The run has ended.");
        lost = logger.FailedLines();
        all = all && logger.FirstFailure() == EFBIG;
      }
      const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &none);
      expected += ClosingLines(
          "The log has reached the largest file that this process (its file-size limit) or the disk allows (File too "
          "large)",
          lost);
      const std::string log = TempFolder::ReadFile(folder.File(kName));
      if (log != expected || lost == 0) {
        std::fprintf(stderr, "under a limit of %llu bytes the log ends:\n%s\n", static_cast<unsigned long long>(bytes),
                     log.substr(log.size() > 600 ? log.size() - 600 : 0).c_str());
        all = false;
      }
    }
    std::_Exit(all ? 0 : 1);
  };
  EXPECT_EXIT(logUnderLimits(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A held log is the process's own file: it asks the system the file's size once, when it opens it,
// and then writes each line in one call and nothing else, at the end it keeps; a log that was there
// before is appended to.
TEST(ZentrelLoggerFullDisk, AHeldLogAsksItsSizeOnceAndWritesEachLineOnce) {
  const TempFolder folder;
  for (const std::string& before : {std::string(), kBom + "an earlier run\r\n"}) {
    SCOPED_TRACE(before.empty() ? "a new log" : "a log there before");
    std::filesystem::remove(folder.File(kName));
    if (!before.empty()) folder.Write(kName, before);
    const auto calls = std::make_shared<CountedCalls>();
    std::string expected = before.empty() ? kBom : before;
    {
      const ZTFileSystem::OpenDescriptor descriptor(::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ZentrelLogger logger(descriptor, kName, folder.File(kName), false, calls);
      const int openWrites = calls->writes;
      for (const std::wstring& message : Messages()) {
        ASSERT_TRUE(logger.Log(message, false, true));
        expected += FileLine(message);
      }
      logger.BeginLines();
      for (int i = 0; i < 3; ++i) logger.Log(L"together " + std::to_wstring(i), false, true);
      logger.EndLines();
      for (int i = 0; i < 3; ++i) expected += "together " + std::to_string(i) + "\r\n";
      logger.End(L"The run has ended.");
      EXPECT_EQ(1, calls->statuses);
      EXPECT_EQ(static_cast<int>(Messages().size()) + 1, calls->writes - openWrites);
      EXPECT_EQ(0u, logger.FailedLines());
    }
    EXPECT_EQ(expected, TempFolder::ReadFile(folder.File(kName)));
  }
}

// Lines ended to wait for the next one (a folder's heading, its closing lines) take no write of
// their own: they go, in order, in the write of the next line logged on its own, or at End or the
// logger's end when none comes; the brief report takes them at once.
TEST(ZentrelLoggerFullDisk, LinesThatWaitGoInTheWriteOfTheNextLine) {
  const TempFolder folder;
  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "ended" : "destroyed");
    std::filesystem::remove(folder.File(kName));
    const auto calls = std::make_shared<CountedCalls>();
    std::string expected = kBom;
    {
      const ZTFileSystem::OpenDescriptor descriptor(::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ZentrelLogger logger(descriptor, kName, folder.File(kName), false, calls);
      const auto waitFor = [&logger](const std::vector<std::wstring>& lines) {
        logger.BeginLines();
        for (const std::wstring& line : lines) logger.Log(line, true, true);
        logger.EndLinesWithNext();
      };
      const int openWrites = calls->writes;
      waitFor({L"heading 1", L"heading 2"});
      EXPECT_EQ(openWrites, calls->writes);
      EXPECT_EQ(kBom, TempFolder::ReadFile(folder.File(kName)));
      EXPECT_NE(logger.MemoryText().find(L"heading 2\r\n"), std::wstring::npos);
      ASSERT_TRUE(logger.Log(L"item 1", false, true));
      EXPECT_EQ(openWrites + 1, calls->writes);
      expected += "heading 1\r\nheading 2\r\nitem 1\r\n";
      EXPECT_EQ(expected, TempFolder::ReadFile(folder.File(kName)));
      waitFor({L"closing"});
      waitFor({L"heading 3"});
      EXPECT_EQ(openWrites + 1, calls->writes);
      expected += "closing\r\nheading 3\r\n";
      if (ended) {
        logger.End(L"The run has ended.");
        EXPECT_EQ(openWrites + 2, calls->writes);
        EXPECT_EQ(expected, TempFolder::ReadFile(folder.File(kName)));
      }
      EXPECT_EQ(0u, logger.FailedLines());
    }
    EXPECT_EQ(expected, TempFolder::ReadFile(folder.File(kName)));
  }
}

}  // namespace
