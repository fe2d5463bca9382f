#include "pst/ndb/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class E>
std::string ErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const E& e) {
    return e.what();
  }
  return "";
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

TEST(file, ShortReadsSeeksAndRefusedWritesThrow) {
  TempFolder folder;
  const std::string path = folder.Write("f", "0123456789");
  pstcore::file f(path, true);
  Bytes four(4);
  EXPECT_EQ(ErrorOf<std::out_of_range>([&] { f.read(four, 8); }), "fread failed");
  EXPECT_EQ(f.read(four, 6), 4u) << "a failed read leaves the file usable";
  EXPECT_EQ(ErrorOf<std::out_of_range>([&] { f.read(four, ~uint64_t{0} - 1); }), "fseek failed");
  EXPECT_EQ(ErrorOf<std::out_of_range>([&] { f.write(four, 0); }), "fwrite failed") << "opened read-only";
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { pstcore::file(folder.File("missing"), true); }), "fopen failed");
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

TEST(file, FlushReportsAFullDisk) {
  pstcore::file f("/dev/full", false);
  EXPECT_EQ(f.write(Bytes(512, 1), 0), 512u) << "the data waits in the stream's buffer";
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { f.flush(); }), "fflush failed");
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
