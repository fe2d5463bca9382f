// The .emlx message: the byte count line in its forms, counts that do not fit the message, the
// read flag of the trailer, blank files, the queries over the parsed message, and its mbox and
// MIME output.
#include "engine/applemail/EMLXEmailAsset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/pst/testing/ConvertedMail.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

const std::wstring kWarning = kPartialDownloadWarning;

std::string MimeText(EMLXEmailAsset& asset) {
  const auto bytes = boost::make_shared<std::vector<unsigned char>>();
  EXPECT_EQ(kOperationSucceeded, asset.WriteMIME(boost::make_shared<ZTVectorData>(bytes), nullptr, nullptr));
  return std::string(bytes->begin(), bytes->end());
}

TEST(EMLXEmailAssetTest, ByteCountLineForms) {
  const std::string message = SimpleMessage("Counted", "c@x");
  const std::string trailer = EmlxTrailer(33);
  const std::string count = std::to_string(message.size());
  struct Case {
    std::string file;
    bool parsed;
    bool read;
  };
  const Case cases[] = {
      {count + "\n" + message + trailer, true, true},       {"  " + count + "\r\n" + message + trailer, true, true},
      {count + "\r" + message + trailer, true, true},       {count + "   \t\n" + message + trailer, true, true},
      {"+" + count + "\n" + message + trailer, true, true},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    EMLXEmailAsset asset(folder.Write("1.emlx", c.file));
    EXPECT_EQ(1u, asset.GetSize());
    EXPECT_EQ(L"Counted", asset.GetSubject());
    EXPECT_EQ(kAssetFlagRead, asset.GetAssetFlags());
    EXPECT_EQ("c@x", asset.GetID());
    EXPECT_EQ(0u, asset.GetName().rfind(L"From : Ann Example <ann@example.com>\r\nDate : ", 0));
    // Exactly the counted bytes are the message: the trailer is not part of it.
    EXPECT_EQ(std::string::npos, MimeText(asset).find("plist"));
  }
}

// An output that refuses bytes: each write takes none, and flushing fails.
class RefusingOutput : public ZTDataStreamOut {
 public:
  void Lock() override {}
  void Unlock() override {}
  size_t Write(const void*, size_t) override { return 0; }
  bool Flush() override { return false; }
};

// A write that fails is the item's failure, with why, in the MIME output and in the mbox entry.
TEST(EMLXEmailAssetTest, AFailedWriteFailsTheItem) {
  TempFolder folder;
  EMLXEmailAsset asset(folder.Write("1.emlx", EmlxBytes(SimpleMessage("Counted", "c@x"))));
  const ItemResult mime = asset.WriteMIME(boost::make_shared<RefusingOutput>(), nullptr, nullptr);
  EXPECT_EQ(kOperationFailed, mime.Code());
  EXPECT_EQ(L"the message could not be written", mime.Reason());
  std::ostream broken(nullptr);
  const ItemResult mbox = asset.WriteMBOXEntry(broken, nullptr, nullptr);
  EXPECT_EQ(kOperationFailed, mbox.Code());
  EXPECT_EQ(L"the mbox file could not be written", mbox.Reason());
  std::ostringstream whole;
  EXPECT_EQ(kOperationSucceeded, asset.WriteMBOXEntry(whole, nullptr, nullptr).Code());
}

TEST(EMLXEmailAssetTest, BlankAndBadByteCounts) {
  TempFolder folder;
  const std::string message = SimpleMessage("x");
  struct Case {
    std::string file;
    bool badCast;
  };
  const Case cases[] = {{"12a\n" + message, true}, {"12 34\n" + message, true}, {"", true},
                        {"0\n" + message, false},  {"\n" + message, true},      {"-5\n" + message, false}};
  for (const Case& c : cases) {
    const std::string path = folder.Write("7.emlx", c.file);
    DiagnosticCapture diagnostics;
    EMLXEmailAsset asset(path);
    EXPECT_EQ(c.badCast ? 1 : 0, diagnostics.Count("BadCast: On mimeSize in EMLXEmailAsset")) << c.file;
    EXPECT_EQ(0u, asset.GetSize());
    if (c.file.rfind("-5", 0) == 0) {
      // A negative count is no message and no blank file.
      EXPECT_EQ(L"", asset.GetName());
      EXPECT_EQ(0, asset.GetAssetFlags());
      continue;
    }
    EXPECT_EQ(L"Skipped : Blank EMLX file: " + std::wstring(path.begin(), path.end()) + kWarning, asset.GetName());
    EXPECT_EQ(kAssetFlagIncomplete, asset.GetAssetFlags());
    // No message: the conversion fails, so the export counts the item as failed, not processed.
    EXPECT_EQ(kOperationFailed, asset.ConvertToPST(nullptr, nullptr, nullptr, nullptr));
    std::ostringstream mbox;
    EXPECT_EQ(kOperationSucceeded, asset.WriteMBOXEntry(mbox, nullptr, nullptr));
    EXPECT_EQ("\n", mbox.str());
    EXPECT_EQ("", MimeText(asset));
  }
}

// A byte count that no longer fits the message (the file was copied, edited or converted to CR LF):
// the message ends where the property list begins, or without one at the end of the file, and the
// mismatch is a read note; the file is never taken for one Apple Mail had not downloaded.
TEST(EMLXEmailAssetTest, ByteCountsThatDoNotMatchTheirMessage) {
  const std::string message = SimpleMessage("Counted", "c@x");
  const int64_t size = static_cast<int64_t>(message.size());
  auto crlf = [](const std::string& text) {
    std::string converted;
    for (const char c : text) {
      if (c == '\n' && (converted.empty() || converted.back() != '\r')) converted += '\r';
      converted += c;
    }
    return converted;
  };
  std::string lf = message;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  struct Case {
    const char* name;
    std::string file;
    bool read;   // the trailer was found and read
    bool noted;  // the mismatch is a read note
  } cases[] = {
      {"Exact", std::to_string(size) + "\n" + message + EmlxTrailer(1), true, false},
      {"Too large", std::to_string(size + 5000) + "\n" + message + EmlxTrailer(1), true, true},
      {"Slightly too large", std::to_string(size + 4) + "\n" + message + EmlxTrailer(1), true, true},
      {"Too small", std::to_string(size - 10) + "\n" + message + EmlxTrailer(1), true, true},
      {"Negative", "-5\n" + message + EmlxTrailer(1), true, true},
      {"Converted to CR LF", crlf(std::to_string(lf.size()) + "\n" + lf + EmlxTrailer(1)), true, true},
      {"Past the end without a trailer", std::to_string(size + 10) + "\n" + message, false, true},
      {"No trailer", std::to_string(size) + "\n" + message, false, false},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    EMLXEmailAsset asset(folder.Write("8.emlx", c.file));
    EXPECT_EQ(1u, asset.GetSize()) << c.name;
    EXPECT_EQ(L"Counted", asset.GetSubject()) << c.name;
    EXPECT_EQ(c.read ? kAssetFlagRead : 0, asset.GetAssetFlags()) << c.name;
    const std::string text = MimeText(asset);
    EXPECT_EQ(std::string::npos, text.find("<?xm")) << c.name;
    EXPECT_NE(std::string::npos, text.find("Hello.")) << c.name;
    ASSERT_EQ(c.noted ? 1u : 0u, asset.ReadNotes().size()) << c.name;
    if (c.noted) {
      EXPECT_NE(std::string::npos, asset.ReadNotes()[0].find("does not match its message")) << c.name;
    }
  }
}

TEST(EMLXEmailAssetTest, LargeFileIsReadFromTheFileItself) {
  // Past the size read into memory the message is parsed from the file through a bounded stream;
  // it reads the same.
  const std::string body = std::string(5000, 'x') + "\r\n";
  TempFolder folder;
  const std::string path = folder.Write("9.emlx", EmlxBytes(SimpleMessage("Large", "l@x", body), 1));
  const size_t limit = SetEmlxInMemoryLimit(1000);
  EMLXEmailAsset asset(path);
  SetEmlxInMemoryLimit(limit);
  EXPECT_EQ(1u, asset.GetSize());
  EXPECT_EQ(L"Large", asset.GetSubject());
  EXPECT_EQ(kAssetFlagRead, asset.GetAssetFlags());
  const std::string text = MimeText(asset);
  EXPECT_EQ(std::string::npos, text.find("plist"));
  EXPECT_NE(std::string::npos, text.find(std::string(5000, 'x')));
}

// A file cut before its message is written: the message is marked incomplete when it is written,
// and the file named with the byte the message ran to and the bytes it holds now. Cut before it was
// read, its message ends before its byte count; a large file, read from as its message is written,
// may also be cut after it was parsed. Left as it was, or cut only once everything its message is
// written with was read from it, it is written whole.
TEST(EMLXEmailAssetTest, AFileCutBeforeItsMessageIsWrittenMarksItIncomplete) {
  struct Case {
    const char* name;
    bool large;  // read from the file as the message is written
    int cut;     // 0: never, 1: before it is read, 2: after it was parsed, 3: after its conversion read it
  };
  const Case cases[] = {
      {"small, cut before it is read", false, 1}, {"large, cut before it is read", true, 1},
      {"large, cut after it was read", true, 2},  {"large, cut after its conversion read it", true, 3},
      {"small, left as it was", false, 0},        {"large, left as it was", true, 0}};
  const std::string body = std::string(5000, 'x') + "\r\n";
  const std::string bytes = EmlxBytes(SimpleMessage("Large", "l@x", body), 0);
  const size_t end = bytes.find("<?xml");
  ASSERT_NE(std::string::npos, end);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.Write("9.emlx", bytes);
    if (c.cut == 1) std::filesystem::resize_file(path, 2000);
    const size_t limit = SetEmlxInMemoryLimit(c.large ? 1000 : kEmlxInMemoryFileBytes);
    EMLXEmailAsset asset(path);
    SetEmlxInMemoryLimit(limit);
    ASSERT_EQ(L"Large", asset.GetSubject());
    EXPECT_EQ(0, asset.GetAssetFlags() & kAssetFlagIncomplete);
    if (c.cut == 3) {
      EXPECT_GT(asset.PrepareForConversion(), 5000u);
    }
    if (c.cut >= 2) std::filesystem::resize_file(path, 2000);
    const bool marked = c.cut == 1 || c.cut == 2;
    const auto logger = boost::make_shared<RecordingLogger>();
    EXPECT_EQ(kOperationSucceeded, converted_mail::ConvertIntoNewPST(asset, folder.File("out.pst"), logger));
    EXPECT_EQ(marked, (asset.GetAssetFlags() & kAssetFlagIncomplete) != 0);
    const std::wstring line = L"[Warning] The file " + ZentrelStringUtilities::UTF8ToWString(path) +
                              L" was cut while its message was exported: the message runs to byte " +
                              std::to_wstring(end) +
                              L" of it, and it holds 2000 bytes now; the message is written with what the file "
                              L"held when it was read.";
    EXPECT_EQ(marked ? std::vector<std::wstring>{line} : std::vector<std::wstring>{}, logger->Messages());
  }
}

TEST(EMLXEmailAssetTest, MissingFileGivesAnEmptyAsset) {
  EMLXEmailAsset asset("/nonexistent/1.emlx");
  EXPECT_EQ(L"", asset.GetName());
  EXPECT_EQ(0, asset.GetAssetFlags());
  EXPECT_EQ(0u, asset.GetSize());
  EXPECT_TRUE(asset.GetAddresses({kAddressFrom}).empty());
  EXPECT_TRUE(asset.GetAttachmentNames().empty());
}

TEST(EMLXEmailAssetTest, ReadFlagOnlyFromBitZero) {
  TempFolder folder;
  for (const auto& [flags, read] : std::vector<std::pair<std::optional<uint64_t>, bool>>{
           {33, true}, {2, false}, {std::nullopt, false}, {8589934593ull, true}}) {
    EMLXEmailAsset asset(folder.Write("3.emlx", EmlxBytes(SimpleMessage("f"), flags)));
    EXPECT_EQ(read ? kAssetFlagRead : 0, asset.GetAssetFlags());
  }
}

TEST(EMLXEmailAssetTest, QueriesOverTheMessage) {
  const std::string message =
      "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>, cat@example.com\r\nSubject: Parts\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nBody\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nPDF\r\n"
      "--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=b.png\r\n\r\nPNG\r\n"
      "--b\r\nContent-Type: image/gif\r\nContent-Disposition: inline\r\nContent-ID: <i>\r\n\r\nGIF\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: Report\r\n\r\nInner\r\n--b--\r\n";
  TempFolder folder;
  EMLXEmailAsset asset(folder.Write("4.emlx", EmlxBytes(message)));
  EXPECT_EQ((std::vector<std::wstring>{L"a.pdf", L"b.png", L"Report.eml"}), asset.GetAttachmentNames());
  const auto addresses = asset.GetAddresses({kAddressTo, kAddressCc});
  ASSERT_EQ(2u, addresses.size());
  EXPECT_EQ(kAddressTo, addresses[0].first);
  EXPECT_EQ(kAddressTo, addresses[1].first);
  EXPECT_EQ(0, asset.GetSentDate());

  std::ostringstream mbox;
  const time_t before = std::time(nullptr);
  EXPECT_EQ(kOperationSucceeded, asset.WriteMBOXEntry(mbox, nullptr, nullptr));
  EXPECT_EQ(0u, mbox.str().rfind("From - ", 0));
  // A message without a date is dated with the time of writing.
  struct tm local {};
  localtime_r(&before, &local);
  char year[8];
  std::strftime(year, sizeof year, "%Y", &local);
  EXPECT_NE(std::string::npos, mbox.str().substr(0, mbox.str().find('\n')).find(year));
  EXPECT_NE(std::string::npos, mbox.str().find("Subject: Parts\n"));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
