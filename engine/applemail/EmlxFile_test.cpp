// The steps of reading an .emlx file, each on its own: the byte count line, where the message ends
// and its property list begins, the flags of the list, and the file's bytes opened.
#include "engine/applemail/EmlxFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/testing/AppleMailFixtures.h"

namespace ZentrelMIMEEngineCommon::emlx {
namespace {

using applemail::testing::EmlxTrailer;

TEST(EmlxFileTest, TheByteCountLine) {
  DiagnosticCapture diagnostics;
  const struct {
    std::string text;
    std::optional<int64_t> count;
    std::string rest;  // what the stream holds after the line
  } cases[] = {
      {"12\nX", 12, "X"},
      {"  12 \t\r\nX", 12, "X"},
      {"12\rX", 12, "X"},
      {"+12\nX", 12, "X"},
      {"-5\nX", -5, "X"},
      {"9223372036854775807\n", INT64_MAX, ""},
      {"9223372036854775808\nX", std::nullopt, "X"},
      {"12a\nX", std::nullopt, "X"},
      {"1 2\nX", std::nullopt, "X"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(ReadByteCount(in), c.count) << c.text;
    in.clear();
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.rest) << c.text;
  }
  EXPECT_NE(diagnostics.Text().find("BadCast: On mimeSize"), std::string::npos);
}

TEST(EmlxFileTest, WhereTheMessageEndsAndItsListBegins) {
  const std::string message = "Subject: s\n\nbody\n";  // 17 bytes
  const std::string list = EmlxTrailer(33);
  const int64_t m = static_cast<int64_t>(message.size());
  const struct {
    std::string file;  // from the message's start on
    int64_t count;
    int64_t length;
    bool trailer;
    bool note;
  } cases[] = {
      {message + list, m, m, true, false},    {message, m, m, false, false},
      {message + list, m - 3, m, true, true},  // short: up to the list
      {message + list, m + 5, m, true, true},  // long: up to the list
      {message, m + 5, m, false, true},        // long without a list: up to the end
      {message + list, 0, 0, false, false},    // blank
      {message, -4, -4, false, false},         // negative without a list: no message
      {message + list, -4, m, true, true},     // negative with a list: up to it
      {message + "tail", m, m, false, false},  // what follows is read as the list it should be
  };
  for (const auto& c : cases) {
    std::istringstream in("N\n" + c.file);
    const MessageExtent extent = LocateMessage(in, 2, 2 + static_cast<int64_t>(c.file.size()), c.count, "/m/1.emlx");
    EXPECT_EQ(extent.length, c.length) << c.count;
    EXPECT_EQ(TrailerFlags(extent.trailer).has_value(), c.trailer) << c.count;
    EXPECT_EQ(extent.note.has_value(), c.note) << c.count;
    if (extent.note) EXPECT_NE(extent.note->find("/m/1.emlx (" + std::to_string(c.count) + ")"), std::string::npos);
  }
}

TEST(EmlxFileTest, TheFlagsOfTheList) {
  EXPECT_EQ(TrailerFlags(EmlxTrailer(33)), 33u);
  EXPECT_EQ(TrailerFlags(EmlxTrailer(8589934593ull)), 8589934593ull);
  EXPECT_EQ(TrailerFlags(EmlxTrailer(std::nullopt)), std::nullopt);
  EXPECT_EQ(TrailerFlags(""), std::nullopt);
  EXPECT_EQ(TrailerFlags("<plist><dict><key>flags</key>"), std::nullopt) << "a list cut short";
}

// The descriptor of `path` opened as a reader opens a message file (never waiting).
std::shared_ptr<const ZTFileSystem::OpenDescriptor> Opened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
}

TEST(EmlxFileTest, OnlyARegularFileIsOpenedInMemoryOrFromTheFile) {
  TempFolder folder;
  const std::string path = folder.Write("1.emlx", "5\nabcde");
  for (const size_t limit : {size_t{1} << 20, size_t{3}}) {
    std::optional<EmlxInput> input = OpenEmlxInput(Opened(path), limit);
    ASSERT_TRUE(input);
    EXPECT_EQ(static_cast<bool>(input->memory), limit > 7);
    std::istream in(input->buffer.get());
    EXPECT_EQ(ReadByteCount(in), 5);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcde");
  }
  EXPECT_FALSE(OpenEmlxInput(Opened(folder.Path().string()), 1 << 20)) << "a folder";
  const std::string fifo = (folder.Path() / "fifo.emlx").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(OpenEmlxInput(Opened(fifo), 1 << 20)) << "a FIFO is not waited on";
}

// A file handed over with the status its opener took is measured by that status, not asked
// again: a file that grew since is read to the size it had when it was opened, and one its opener
// saw was no regular file is not read.
TEST(EmlxFileTest, AFileHandedOverWithItsStatusIsMeasuredByIt) {
  TempFolder folder;
  const std::string path = folder.Write("1.emlx", "5\nabcde");
  const auto file = Opened(path);
  struct stat status {};
  ASSERT_EQ(::fstat(file->fd, &status), 0);
  folder.Write("1.emlx", "5\nabcdeXYZ");
  std::optional<EmlxInput> input = OpenEmlxInput(file, 1 << 20, &status);
  ASSERT_TRUE(input);
  std::istream in(input->buffer.get());
  EXPECT_EQ(ReadByteCount(in), 5);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcde");
  status.st_mode = (status.st_mode & ~S_IFMT) | S_IFIFO;
  EXPECT_FALSE(OpenEmlxInput(file, 1 << 20, &status));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon::emlx
