/*
 * Exercises ZTFileData on real files in a temporary folder: reading, writing, seeking, measuring,
 * locking and starting over with Reset. The file objects are made from a path with mode 0, 1 or 2,
 * from a descriptor opened beforehand, or from an opener callback. The expectations rest on
 * opening being put off until it is needed, so failures and lock waits are looked for at a Read or
 * Write and not at construction. Results are judged from outside the object too, by captured
 * diagnostics, counted read system calls, a second descriptor's locks and the bytes on disk.
 */
#include "Common/CommonLib/ZTFileData.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ReadCalls.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

// Message beginnings to count in the captured diagnostics. The path and a newline are appended
// where the failure must name one particular file; the beginning alone counts the failures of
// whatever file.
constexpr char kOpenFailed[] = "ERROR: ZTFileData - fopen failed to open file - ";
constexpr char kWriteIncomplete[] = "ERROR: ZTFileData - fwrite wrote incomplete data to file - ";
constexpr char kWriteBlocked[] = "ERROR: ZTFileData - write blocked on FILE pointer with error - ";

TEST(ZTFileData, MissingFileHasSizeZeroAndFailsToOpen) {
  TempFolder folder;
  DiagnosticCapture capture;
  ZTFileData file(folder.File("missing"), 1);
  EXPECT_EQ(file.GetSize(), 0u);
  char buffer[4];
  EXPECT_EQ(file.Read(buffer, 4), 0u);
  // The size query and the first read may leave only one message between them.
  EXPECT_EQ(capture.Count(kOpenFailed + folder.File("missing") + "\n"), 1);
  EXPECT_EQ(file.Read(buffer, 4), 0u) << "a failed open is tried again";
  EXPECT_EQ(capture.Count(kOpenFailed), 2);
}

TEST(ZTFileData, SeekBeforeOpeningTakesEffectAtTheFirstRead) {
  TempFolder folder;
  std::string content(200, '\0');
  // Each byte holds its own offset, unique up to 199, so the value read tells where the read took
  // place.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i);
  const std::string path = folder.Write("data", content);
  ZTFileData file(path, 0);
  EXPECT_EQ(file.Seek(100, 0), 100);
  unsigned char byte = 0;
  EXPECT_EQ(file.Read(&byte, 1), 1u);
  EXPECT_EQ(byte, 100);
  // Reading one byte moved the position from 100 to 101, and 39 further on is 140.
  EXPECT_EQ(file.Seek(39, 1), 140);
  EXPECT_EQ(file.Seek(0, 5), 0) << "an unknown whence moves to the start";
  EXPECT_EQ(file.Read(&byte, 1), 1u);
  EXPECT_EQ(byte, 0);
  // Whence 2 counts from the end: 200 - 10 = 190.
  EXPECT_EQ(file.Seek(-10, 2), 190);
  // From 190, going back 1000 would end below zero; the position stops at 0 instead.
  EXPECT_EQ(file.Seek(-1000, 1), 0);
}

TEST(ZTFileData, WriteCreatesTheFileAndInterleavesWithReads) {
  TempFolder folder;
  const std::string path = folder.File("new");
  ZTFileData file(path, 1);
  EXPECT_EQ(file.Write("0123456789", 10), 10u);
  EXPECT_EQ(file.GetSize(), 10u);
  file.Seek(2, 0);
  char buffer[3];
  EXPECT_EQ(file.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "234");
  // The read covered offsets 2 to 4, so these two bytes replace "56" at offsets 5 and 6, and the
  // next read starts at 7.
  EXPECT_EQ(file.Write("ab", 2), 2u) << "a write right after a read lands at the logical position";
  EXPECT_EQ(file.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  // Seeking past the end of 10 bytes is allowed. The write at 20 makes the size 21, and the gap
  // from 10 to 19 reads as zero bytes.
  file.Seek(20, 0);
  EXPECT_EQ(file.Write("Z", 1), 1u);
  EXPECT_EQ(file.GetSize(), 21u);
  // Must come before the file is read by its path, as bytes still held in the handle's buffer
  // would not be seen there.
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(TempFolder::ReadFile(path), std::string("01234ab789") + std::string(10, '\0') + "Z");
}

TEST(ZTFileData, ReadOnlyModeRefusesWritesAndThenBlocksThem) {
  TempFolder folder;
  const std::string path = folder.Write("existing", "content");
  {
    DiagnosticCapture capture;
    ZTFileData file(path, 0);
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(capture.Count(kWriteIncomplete), 1);
    // The refused write leaves the handle in a failed state, so the second attempt is turned away
    // with a different message.
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(capture.Count(kWriteBlocked), 1);
    file.Reset();
    char buffer[7];
    EXPECT_EQ(file.Read(buffer, 7), 7u) << "Reset closes the failed handle";
  }
  {
    DiagnosticCapture capture;
    ZTFileData missing(folder.File("missing"), 0);
    // With no file to open, both writes fail at the opening, hence two open failures, and mode 0
    // must not create the file.
    EXPECT_EQ(missing.Write("x", 1), 0u);
    EXPECT_EQ(missing.Write("x", 1), 0u);
    EXPECT_EQ(capture.Count(kOpenFailed), 2);
    EXPECT_FALSE(std::filesystem::exists(folder.File("missing")));
  }
  EXPECT_EQ(TempFolder::ReadFile(path), "content");
}

// A file read only is read in blocks whatever the size of the pieces asked for, also across seeks
// within a block; a file of a few kilobytes in one read.
TEST(ZTFileData, AFileReadInSmallPiecesIsReadInLargeBlocks) {
  TempFolder folder;
  std::string content(4 << 20, '\0');
  // The term i / 4096 shifts the pattern from one 4096-byte stretch to the next, so data taken
  // from a neighbouring stretch would not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string path = folder.Write("large", content);
  ZTFileData file(path, 0);
  std::string read;
  char piece[2000];
  const uint64_t calls = ReadSystemCalls([&] {
    for (size_t pieces = 1, got; (got = file.Read(piece, sizeof piece)) != 0; ++pieces) {
      read.append(piece, got);
      // Now and then the end of a piece is read again, as a reader that looked ahead does (once
      // in a while into the block before: that block is read again).
      if (pieces % 4 == 0) {
        // The collected text and the file position step back together. After four pieces, 8000
        // bytes become 7900 and reading goes on from offset 7900, so the text must still come out
        // equal to the content.
        read.resize(read.size() - 100);
        file.Seek(static_cast<int64_t>(read.size()), 0);
      }
    }
  });
  EXPECT_EQ(read, content);
  // The factor two leaves room for reading each block a second time after a step back over its
  // edge; the last two calls are allowance for the end.
  EXPECT_LE(calls, 2 * (content.size() / ZTFileData::kReadBufferBytes) + 2);

  const std::string smallPath = folder.Write("small", content.substr(0, 10000));
  ZTFileData small(smallPath, 0);
  std::string whole(10000, '\0');
  EXPECT_EQ(ReadSystemCalls([&] { EXPECT_EQ(small.Read(whole.data(), whole.size()), whole.size()); }), 1u);
  EXPECT_EQ(whole, content.substr(0, 10000));
}

// A file read only meets its end once: the read that came back short told where it is, and the
// next read there asks the file no more, until Reset.
TEST(ZTFileData, TheEndOfAFileIsReadOnce) {
  TempFolder folder;
  const std::string path = folder.Write("small", "abc");
  const auto opened = std::make_shared<const ZTFileSystem::OpenDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a shared descriptor" : "opened by its path");
    auto file = shared ? std::make_unique<ZTFileData>(path, opened) : std::make_unique<ZTFileData>(path, 0);
    // Larger than the three bytes in the file, so the first read comes back short and reveals the
    // end.
    char buffer[ZTFileData::kReadBufferBytes];
    EXPECT_EQ(1u, ReadSystemCalls([&] { EXPECT_EQ(file->Read(buffer, sizeof buffer), 3u); }));
    EXPECT_EQ(0u, ReadSystemCalls([&] { EXPECT_EQ(file->Read(buffer, sizeof buffer), 0u); }));
    EXPECT_EQ(0u, ReadSystemCalls([&] { EXPECT_EQ(file->Read(buffer, 1), 0u); }));
    // A known end must not stop reads before it: from offset 1 there are still two bytes.
    file->Seek(1, 0);
    EXPECT_EQ(std::string(buffer, file->Read(buffer, 16)), "bc");
    file->Reset();
    EXPECT_EQ(std::string(buffer, file->Read(buffer, 16)), "abc");
  }
}

// A file handed over open with the status its opener took is measured by that status, not asked
// again; Reset measures it anew.
TEST(ZTFileData, AFileHandedOverWithItsStatusIsMeasuredByIt) {
  TempFolder folder;
  const std::string path = folder.Write("grow", "abc");
  const auto opened = std::make_shared<const ZTFileSystem::OpenDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(0, ::fstat(opened->fd, &status));
  // The temporary stream is closed at the end of this statement, so the four bytes are in the file
  // before the next line runs, while `status` still says 3.
  std::ofstream(path, std::ios::app) << "defg";
  ZTFileData file(path, opened, status);
  EXPECT_EQ(file.GetSize(), 3u);
  char buffer[16];
  // The handed-over size does not limit reading: all 7 bytes arrive. The read runs before the
  // string copies the buffer, since arguments are evaluated first.
  EXPECT_EQ(std::string(buffer, file.Read(buffer, sizeof buffer)), "abcdefg");
  file.Reset();
  EXPECT_EQ(file.GetSize(), 7u);
}

TEST(ZTFileData, ResetMeasuresTheSizeAgain) {
  TempFolder folder;
  const std::string path = folder.Write("grow", "abc");
  ZTFileData file(path, 0);
  char buffer[3];
  // Opens the file while it is 3 bytes long, which fixes the size that is reported until Reset.
  file.Read(buffer, 1);
  EXPECT_EQ(file.GetSize(), 3u);
  std::ofstream(path, std::ios::app) << "defg";
  EXPECT_EQ(file.GetSize(), 3u) << "an open file keeps the size measured at opening";
  file.Reset();
  EXPECT_EQ(file.GetSize(), 7u);
  // Moving by 0 from the current position only reports it; Reset has taken it from 1 back to the
  // start.
  EXPECT_EQ(file.Seek(0, 1), 0);
}

// Opens `path` in `mode` on another thread and reports when its first Read got through.
class OpenerThread {
 public:
  OpenerThread(std::string path, int mode)
      : thread_([this, path, mode] {
          ZTFileData file(path, mode);
          char byte;
          // The first read makes the file open and take its lock, so this call is where the thread
          // waits while another descriptor holds a conflicting one.
          file.Read(&byte, 1);
          opened_ = true;
        }) {}
  // Joining waits for the read to get through, so a test must release any conflicting lock before
  // the object leaves its scope, or it hangs here.
  ~OpenerThread() { thread_.join(); }
  bool OpenedWithin(std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!opened_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Looks at the flag once more, so an opening that got through during the last sleep still
    // counts.
    return opened_;
  }

 private:
  // Declared before `thread_` because members are initialized in this order: the flag must exist
  // before the thread that sets it starts.
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

TEST(ZTFileData, AdvisoryLocksExcludeOtherDescriptors) {
  TempFolder folder;
  const std::string path = folder.Write("locked", "data");
  // A flock lock belongs to the open file description, so this separate opening conflicts with
  // ZTFileData's even within one process.
  const int other = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);

  ASSERT_EQ(flock(other, LOCK_SH), 0);
  {
    OpenerThread shared(path, 1);
    EXPECT_TRUE(shared.OpenedWithin(std::chrono::seconds(5))) << "shared locks coexist";
  }
  {
    OpenerThread exclusive(path, 2);
    // A slow machine cannot make this fail falsely, since a delay only keeps the flag unset for
    // longer.
    EXPECT_FALSE(exclusive.OpenedWithin(std::chrono::milliseconds(200))) << "an exclusive open waits";
    flock(other, LOCK_UN);
    EXPECT_TRUE(exclusive.OpenedWithin(std::chrono::seconds(5)));
  }
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  {
    OpenerThread shared(path, 1);
    EXPECT_FALSE(shared.OpenedWithin(std::chrono::milliseconds(200))) << "a shared open waits for an exclusive holder";
    flock(other, LOCK_UN);
    EXPECT_TRUE(shared.OpenedWithin(std::chrono::seconds(5)));
  }
  ::close(other);
}

TEST(ZTFileData, HandleKeepsItsLockUntilReset) {
  TempFolder folder;
  const std::string path = folder.Write("held", "data");
  ZTFileData holder(path, 2);
  char byte;
  ASSERT_EQ(holder.Read(&byte, 1), 1u);
  const int probe = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  // LOCK_NB makes flock fail at once where it would otherwise wait for the holder's exclusive
  // lock.
  EXPECT_NE(flock(probe, LOCK_SH | LOCK_NB), 0);
  holder.Reset();
  EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
  ::close(probe);
}

// A file opened by its opener reads what the opener gives, and is opened by it again after Reset; a
// reopening of a file opened once reads that file, whatever its name stands for since; an opening
// that fails keeps its cause.
TEST(ZTFileData, AFileOpenedByItsOpenerReadsWhatItOpens) {
  TempFolder folder;
  const std::string path = folder.Write("file", "first");
  // Opened before the name is removed, so this descriptor goes on referring to the file that holds
  // "first".
  const auto opened = std::make_shared<const ZTFileSystem::OpenDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int openings = 0;
  ZTFileData file(path, [&openings, reopen = ZTFileData::Reopening(opened)] {
    ++openings;
    return reopen();
  });
  std::filesystem::remove(path);
  folder.Write("file", "second text");
  // The file now under that name holds 11 bytes; a size of 5 shows that the descriptor's file was
  // measured.
  EXPECT_EQ(file.GetSize(), 5u);
  char buffer[16] = {};
  EXPECT_EQ(std::string(buffer, file.Read(buffer, sizeof buffer)), "first");
  file.Reset();
  EXPECT_EQ(std::string(buffer, file.Read(buffer, sizeof buffer)), "first");
  // One opening served the size and the first read, and Reset made the next read call the opener
  // again.
  EXPECT_EQ(openings, 2);
  EXPECT_EQ(file.OpenError(), 0);

  const DiagnosticCapture quiet;
  ZTFileData refused(path, [] {
    // The opener reports failure by returning -1 with the cause in errno, and that cause must
    // still be there after the failed read.
    errno = EXDEV;
    return -1;
  });
  EXPECT_EQ(refused.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(refused.OpenError(), EXDEV);
}

}  // namespace
