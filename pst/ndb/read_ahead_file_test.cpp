#include "pst/ndb/read_ahead_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kWindow = pstcore::read_ahead_file::window_size;

// The file's reads of whole windows, counted.
class CountingFile : public pstcore::read_ahead_file {
 public:
  using read_ahead_file::read_ahead_file;
  int fills = 0;

 protected:
  void fill(std::vector<uint8_t>& window, uint64_t offset) override {
    ++fills;
    read_ahead_file::fill(window, offset);
  }
};

// Two and a half windows of bytes that differ from one offset to the next.
std::string Content() {
  std::string bytes(2 * kWindow + kWindow / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

Bytes Expected(const std::string& content, uint64_t offset, size_t size) {
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
               content.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

TEST(read_ahead_file, WalkingForwardReadsEachWindowOnce) {
  TempFolder folder;
  const std::string content = Content();
  CountingFile f(folder.Write("walk.pst", content));
  int reads = 0;
  for (uint64_t offset = 0; offset + 512 <= content.size(); offset += 512, ++reads) {
    Bytes page(512);
    ASSERT_EQ(f.read(page, offset), 512u);
    ASSERT_EQ(page, Expected(content, offset, 512)) << offset;
  }
  EXPECT_EQ(reads, static_cast<int>(content.size() / 512));
  EXPECT_EQ(f.fills, 3) << "one system read for each window, the last one short";
}

TEST(read_ahead_file, GivesTheFilesBytesWhereverAReadFalls) {
  TempFolder folder;
  const std::string content = Content();
  CountingFile f(folder.Write("any.pst", content));
  struct Case {
    uint64_t offset;
    size_t size;
  };
  const Case cases[] = {
      {0, 1},                               // the first byte
      {kWindow - 64, 64},                   // up to a window's end
      {kWindow - 64, 128},                  // across two windows: the file's own read
      {2 * kWindow + 100, 4000},            // in the short last window
      {content.size() - 10, 10},            // up to the file's end
      {100, static_cast<size_t>(kWindow)},  // larger than what is left of its window
      {3, 9},                               // a window read before, still kept
  };
  for (const Case& c : cases) {
    Bytes buffer(c.size);
    EXPECT_EQ(f.read(buffer, c.offset), c.size);
    EXPECT_EQ(buffer, Expected(content, c.offset, c.size)) << c.offset << "+" << c.size;
  }
  EXPECT_EQ(f.fills, 2) << "the first and the last window; the rest read by the file itself or kept";
}

TEST(read_ahead_file, KeepsTheWindowsUsedLast) {
  constexpr uint64_t kKept = pstcore::read_ahead_file::window_count;
  TempFolder folder;
  const std::string content((kKept + 2) * kWindow, 'x');
  CountingFile f(folder.Write("many.pst", content));
  Bytes byte(1);
  for (uint64_t w = 0; w < kKept; ++w) f.read(byte, w * kWindow);
  EXPECT_EQ(f.fills, static_cast<int>(kKept));
  // Window 1, used least recently when a new window comes, gives it its place; back again, it
  // takes the place of window 2. Window 0, used again in between, stays.
  for (uint64_t w : {uint64_t{0}, kKept, uint64_t{0}, kKept - 1, uint64_t{1}, uint64_t{0}}) f.read(byte, w * kWindow);
  EXPECT_EQ(f.fills, static_cast<int>(kKept) + 2);
  f.read(byte, 2 * kWindow);
  EXPECT_EQ(f.fills, static_cast<int>(kKept) + 3);
}

TEST(read_ahead_file, AReadPastTheEndFailsAsTheFilesOwn) {
  TempFolder folder;
  pstcore::read_ahead_file f(folder.Write("short.pst", std::string(1000, 'a')));
  Bytes buffer(16);
  try {
    f.read(buffer, 990);
    ADD_FAILURE() << "no io_error";
  } catch (const pstcore::io_error& e) {
    EXPECT_EQ(e.operation(), "fread");
    EXPECT_EQ(e.error_number(), 0);
  }
}

}  // namespace
