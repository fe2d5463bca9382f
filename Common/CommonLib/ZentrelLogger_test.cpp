#include "Common/CommonLib/ZentrelLogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <functional>
#include <regex>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ManualSchedulerClock.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

using ZentrelMIMEEngineCommon::TrimLogFile;
using ZentrelMIMEEngineCommon::ZentrelLogger;

const std::string kBom = "\xEF\xBB\xBF";

// Lines "line 000\r\n", "line 001\r\n", ... (10 bytes each) after a byte order mark.
std::string NumberedLines(int count) {
  std::string text = kBom;
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(1000 + i % 1000);
    text += "line " + number.substr(1) + "\r\n";
  }
  return text;
}

// What a trim to `limit` keeps of `text`: what follows the first LF within its last `limit` bytes.
std::string TrimmedTo(const std::string& text, size_t limit) {
  const size_t lineEnd = text.find('\n', text.size() - limit);
  return kBom + (lineEnd == std::string::npos ? "" : text.substr(lineEnd + 1));
}

size_t EntriesIn(const std::filesystem::path& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(ZentrelLogger, NewFileStartsWithAByteOrderMark) {
  TempFolder folder;
  const std::string path = folder.File("Detailed Log Report.txt");
  ZentrelLogger logger(path, false, 0);
  EXPECT_EQ(logger.GetLogPath(), path);
  EXPECT_EQ(logger.GetLogFile()->Path(), path);
  EXPECT_TRUE(logger.Log(L"abc", false, true));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom + "abc\r\n");
  EXPECT_EQ(logger.MemoryText(), L"");
  EXPECT_TRUE(logger.Log(L"", false, true));
  EXPECT_TRUE(logger.Log(L"\u00e9\u20ac\U0001F600", true, true));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom + "abc\r\n\r\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n");
  EXPECT_EQ(logger.MemoryText(), L"\u00e9\u20ac\U0001F600\r\n");
  // Every value a wide character may hold comes back as it was given, whatever it stands for.
  const std::wstring odd{L'\x7F',
                         L'\x80',
                         L'\x3FFF',
                         L'\x4000',
                         static_cast<wchar_t>(0xD800),
                         static_cast<wchar_t>(0x7FFFFFFF),
                         static_cast<wchar_t>(-1)};
  logger.Log(odd, true, false);
  EXPECT_EQ(logger.MemoryText(), L"\u00e9\u20ac\U0001F600\r\n" + odd + L"\r\n");
}

TEST(ZentrelLogger, TheBriefReportKeepsARunOfOneCharacterInAFewBytes) {
  TempFolder folder;
  ZentrelLogger logger(folder.File("log.txt"), false, 0);
  // A rule line of seventy characters, as the report has for every folder.
  logger.Log(std::wstring(70, L'='), true, false);
  EXPECT_EQ(logger.MemoryText(), std::wstring(70, L'=') + L"\r\n");
  EXPECT_LE(logger.MemoryBytes(), 8u);
  logger.Log(std::wstring(5000, static_cast<wchar_t>(0x7FFFFFFF)), true, false);
  EXPECT_LE(logger.MemoryBytes(), 24u);

  // Runs of every length around the shortest one kept as a count, of characters of one to five
  // bytes (the NUL character among them), beside each other and at either end of a line.
  const std::wstring odd{L'\0', L'\x7F', L'\x80', L'\x3FFF', L'\x4000', static_cast<wchar_t>(0x7FFFFFFF),
                         static_cast<wchar_t>(-1)};
  std::wstring runs;
  for (const wchar_t c : odd) {
    for (const size_t length : {1, 2, 3, 4, 5, 6, 127, 128, 129, 16384, 16385}) runs += std::wstring(length, c) + L"x";
    runs += std::wstring(9, c);
  }
  logger.Log(runs, true, false);
  EXPECT_EQ(logger.MemoryText(), std::wstring(70, L'=') + L"\r\n" +
                                     std::wstring(5000, static_cast<wchar_t>(0x7FFFFFFF)) + L"\r\n" + runs + L"\r\n");
}

TEST(ZentrelLogger, ExistingFileIsAppendedToWithoutANewMark) {
  TempFolder folder;
  const std::string path = folder.Write("log.txt", "earlier\r\n");
  ZentrelLogger logger(path, false, 0);
  logger.Log(L"later", false, true);
  EXPECT_EQ(TempFolder::ReadFile(path), "earlier\r\nlater\r\n");
  const std::string empty = folder.Write("empty.txt", "");
  ZentrelLogger second(empty, false, 0);
  second.Log(L"x", false, true);
  EXPECT_EQ(TempFolder::ReadFile(empty), kBom + "x\r\n");
}

TEST(ZentrelLogger, MemoryOnlyLeavesTheFileAlone) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, false, 0);
  EXPECT_TRUE(logger.Log(L"abc", true, false));
  EXPECT_TRUE(logger.Log(L"ignored", false, false));
  EXPECT_EQ(logger.MemoryText(), L"abc\r\n");
  logger.GetLogFile()->Reset();
  EXPECT_EQ(TempFolder::ReadFile(path), kBom);
}

// Messages that carry line breaks of their own (LF alone, CR alone, CR LF) keep the log's one
// line-end convention, in the file and in the brief report.
TEST(ZentrelLogger, LineBreaksInsideAMessageBecomeCrLf) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, false, 0);
  EXPECT_TRUE(logger.Log(L"canceled.\n", true, true));
  EXPECT_TRUE(logger.Log(L"a\r\nb\rc\n\nd", true, true));
  EXPECT_TRUE(logger.Log(L"\u00e9t\u00e9\r\u65e5\U0001F600\n", true, true));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom + "canceled.\r\n\r\na\r\nb\r\nc\r\n\r\nd\r\n" +
                                            "\xC3\xA9t\xC3\xA9\r\n\xE6\x97\xA5\xF0\x9F\x98\x80\r\n\r\n");
  EXPECT_EQ(logger.MemoryText(), L"canceled.\r\n\r\na\r\nb\r\nc\r\n\r\nd\r\n\u00e9t\u00e9\r\n\u65e5\U0001F600\r\n\r\n");
}

TEST(ZentrelLogger, TimestampsLeadEveryLine) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, true, 0);
  logger.Log(L"abc", true, true);
  logger.Log(L"", true, true);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [AP]M\t)";
  EXPECT_TRUE(std::regex_match(TempFolder::ReadFile(path), std::regex(kBom + stamp + "abc\r\n" + stamp + "\r\n")))
      << TempFolder::ReadFile(path);
  const std::wstring& memory = logger.MemoryText();
  EXPECT_TRUE(
      std::regex_match(std::string(memory.begin(), memory.end()), std::regex(stamp + "abc\r\n" + stamp + "\r\n")));
}

TEST(ZentrelLogger, AFailedWriteIsReportedAndTheMarkComesLater) {
  TempFolder folder;
  const std::string path = folder.File("missing/log.txt");
  DiagnosticCapture capture;
  ZentrelLogger logger(path, false, 0);
  EXPECT_FALSE(logger.Log(L"lost", true, true));
  EXPECT_EQ(logger.MemoryText(), L"lost\r\n") << "the brief report is not affected";
  EXPECT_GT(capture.Count("ERROR: ZTFileData - fopen failed to open file - " + path), 0);
  std::filesystem::create_directory(folder.File("missing"));
  EXPECT_TRUE(logger.Log(L"kept", false, true));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom + "kept\r\n");
}

TEST(ZentrelLogger, WithoutALimitTheFileIsNeverTrimmed) {
  TempFolder folder;
  const std::string text = NumberedLines(500);
  const std::string path = folder.Write("log.txt", text);
  ZentrelLogger logger(path, false, 0);
  logger.Log(L"end", false, true);
  EXPECT_EQ(TempFolder::ReadFile(path), text + "end\r\n");
  EXPECT_FALSE(TrimLogFile(path, 0));
  EXPECT_FALSE(TrimLogFile(path, -5));
}

TEST(ZentrelLogger, TrimsOnlyAbove1Point2TimesTheLimit) {
  TempFolder folder;
  struct Case {
    size_t size;
    bool trimmed;
  };
  for (const Case c : {Case{1200, false}, Case{1201, true}, Case{5000, true}}) {
    std::string text = NumberedLines(static_cast<int>(c.size / 10));
    text.resize(c.size, 'x');
    const std::string path = folder.Write("log.txt", text);
    ZentrelLogger logger(path, false, 1000);
    logger.Log(L"new", false, true);
    EXPECT_EQ(TempFolder::ReadFile(path), (c.trimmed ? TrimmedTo(text, 1000) : text) + "new\r\n") << c.size;
    EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "no temporary file is left behind";
  }
}

TEST(ZentrelLogger, TrimEdges) {
  TempFolder folder;
  DiagnosticCapture capture;
  EXPECT_FALSE(TrimLogFile(folder.File("absent"), 10));
  // No line end within the kept bytes: only the mark is left.
  const std::string path = folder.Write("log.txt", std::string(100, 'a'));
  EXPECT_TRUE(TrimLogFile(path, 10));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom);
  // The last byte is the only line end.
  folder.Write("log.txt", std::string(100, 'a') + "\n");
  EXPECT_TRUE(TrimLogFile(path, 10));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom);
  // The kept bytes begin right after a line end: that whole next line still goes.
  folder.Write("log.txt", std::string(89, 'a') + "\nbbbbbbbb\nc");
  EXPECT_TRUE(TrimLogFile(path, 10));
  EXPECT_EQ(TempFolder::ReadFile(path), kBom + "c");
  EXPECT_EQ(capture.Text(), "");
}

TEST(ZentrelLogger, TrimKeepsTheModeOfTheLog) {
  TempFolder folder;
  const std::string path = folder.Write("log.txt", NumberedLines(50));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_TRUE(TrimLogFile(path, 100));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(ZentrelLogger, AFailedTrimLeavesTheLogWhole) {
  TempFolder folder;
  // The temporary name adds 7 bytes to the log's name, beyond what the file system allows.
  const std::string text = NumberedLines(300);
  const std::string path = folder.Write(std::string(250, 'L'), text);
  DiagnosticCapture capture;
  EXPECT_FALSE(TrimLogFile(path, 100));
  EXPECT_EQ(TempFolder::ReadFile(path), text);
  EXPECT_EQ(capture.Count("ERROR: ZentrelLogger - Unable to trim log file " + path +
                          " - create temporary file: File name too long\n"),
            1);
  ZentrelLogger logger(path, false, 100);
  EXPECT_TRUE(logger.Log(L"still logged", false, true));
  EXPECT_EQ(TempFolder::ReadFile(path), text + "still logged\r\n");
  EXPECT_EQ(EntriesIn(folder.Path()), 1u);
}

TEST(ZentrelLogger, LinesAfterATrimGoToTheTrimmedFile) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, false, 100);
  std::string written = kBom;
  int trims = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(100 + i) + "\r\n";
    ASSERT_TRUE(logger.Log(std::wstring(line.begin(), line.end() - 2), false, true));
    written += line;
    if (written.size() - line.size() > 120) {
      written = TrimmedTo(written.substr(0, written.size() - line.size()), 100) + line;
      ++trims;
    }
    EXPECT_EQ(TempFolder::ReadFile(path), written) << i;
  }
  EXPECT_GE(trims, 2);
  EXPECT_EQ(EntriesIn(folder.Path()), 1u);
}

TEST(ZentrelLogger, AFileDeletedOrReplacedUnderTheLoggerIsTakenUpAgainByItsPath) {
  struct Case {
    const char* name;
    std::function<void(const TempFolder&, const std::string&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"deleted", [](const TempFolder&, const std::string& path) { std::filesystem::remove(path); }, "second\r\n"},
      {"replaced",
       [](const TempFolder& folder, const std::string& path) {
         std::filesystem::rename(folder.Write("other.txt", "other\r\n"), path);
       },
       "other\r\nsecond\r\n"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string path = folder.File("log.txt");
    ZentrelLogger logger(path, false, 0);
    ASSERT_TRUE(logger.Log(L"first", false, true));
    c.change(folder, path);
    EXPECT_TRUE(logger.Log(L"second", false, true)) << c.name;
    EXPECT_EQ(TempFolder::ReadFile(path), c.expected) << c.name;
    EXPECT_TRUE(logger.Log(L"third", false, true)) << c.name;
    EXPECT_EQ(TempFolder::ReadFile(path), c.expected + "third\r\n") << c.name;
  }
}

TEST(ZentrelLogger, LinesLoggedTogetherReachTheFileAtTheEndInOneWriteAndInOrder) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, true, 0);
  ASSERT_TRUE(logger.Log(L"before", false, true));
  const std::string before = TempFolder::ReadFile(path);
  {
    const ZentrelCommon::LinesTogether outer(boost::shared_ptr<ZentrelLogger>(&logger, [](ZentrelLogger*) {}));
    EXPECT_TRUE(logger.Log(L"one", true, true));
    logger.BeginLines();
    EXPECT_TRUE(logger.Log(L"two\nlines", false, true));
    logger.EndLines();
    // The report in memory takes its lines at once; the file only once the outer pair ends.
    EXPECT_EQ(TempFolder::ReadFile(path), before);
    EXPECT_NE(logger.MemoryText().find(L"one\r\n"), std::wstring::npos);
    // The file deleted meanwhile is taken up again by its path when the lines are written.
    std::filesystem::remove(path);
  }
  const std::string after = TempFolder::ReadFile(path);
  // Each line keeps its own time.
  EXPECT_TRUE(std::regex_match(after, std::regex("[^\t\r\n]+\tone\r\n[^\t\r\n]+\ttwo\r\nlines\r\n"))) << after;
  // An EndLines without its BeginLines is nothing; a line outside any pair is written at once.
  logger.EndLines();
  EXPECT_TRUE(logger.Log(L"three", false, true));
  EXPECT_NE(TempFolder::ReadFile(path).find("\tthree\r\n"), std::string::npos);

  // The lines of a pair left open are written when the logger goes.
  {
    ZentrelLogger open(path, false, 0);
    open.BeginLines();
    open.Log(L"left open", false, true);
    EXPECT_EQ(TempFolder::ReadFile(path).find("left open"), std::string::npos);
  }
  EXPECT_NE(TempFolder::ReadFile(path).find("left open\r\n"), std::string::npos);
}

TEST(ZentrelLogger, LinesOfUnsavedWorkReachTheFileWithTheSaveAfterWhichNoFileHoldsAny) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, false, 0);
  // Two output files, by their addresses.
  const int first = 1;
  const int second = 2;
  ASSERT_TRUE(logger.Log(L"before", false, true));
  const std::string before = kBom + "before\r\n";
  logger.BeginUnsaved(&first);
  // Held, a line counts as taken.
  EXPECT_TRUE(logger.Log(L"item 1", true, true));
  logger.BeginUnsaved(&second);
  logger.BeginUnsaved(&first);
  EXPECT_TRUE(logger.Log(L"item 2", false, true));
  EXPECT_EQ(TempFolder::ReadFile(path), before);
  // The brief report and the log's text as shown take them at once, the text after the file's lines
  // and as a tail of them.
  EXPECT_NE(logger.MemoryText().find(L"item 1\r\n"), std::wstring::npos);
  EXPECT_EQ(logger.GetLogText(1000), L"item 1\r\nitem 2\r\n");
  EXPECT_EQ(logger.GetLogText(10), L"item 2\r\n");
  EXPECT_EQ(TempFolder::ReadFile(path), before);
  // One file saved while the other holds unsaved work: its line waits too, as the lines before it
  // may tell of the other's work.
  EXPECT_TRUE(logger.LogSaved(&first, L"saved first"));
  EXPECT_EQ(TempFolder::ReadFile(path), before);
  EXPECT_TRUE(logger.LogSaved(&second, L"saved second"));
  EXPECT_EQ(TempFolder::ReadFile(path), before + "item 1\r\nitem 2\r\nsaved first\r\nsaved second\r\n");
  const std::string saved = TempFolder::ReadFile(path);
  // With no unsaved work, a line goes at once.
  EXPECT_TRUE(logger.Log(L"after", false, true));
  EXPECT_EQ(TempFolder::ReadFile(path), saved + "after\r\n");

  // A hold given up without a save (one that failed) lets the lines go as they are, and so does
  // the log's end.
  logger.BeginUnsaved(&first);
  logger.Log(L"not saved", false, true);
  logger.EndUnsaved(&first);
  EXPECT_EQ(TempFolder::ReadFile(path), saved + "after\r\nnot saved\r\n");
  logger.BeginUnsaved(&second);
  logger.Log(L"at the end", false, true);
  logger.End(L"");
  EXPECT_EQ(TempFolder::ReadFile(path), saved + "after\r\nnot saved\r\nat the end\r\n");
}

TEST(ZentrelLogger, AFileRenamedAwayIsLetGoWithinASecond) {
  // As a log rotation leaves it: the old file keeps its lines until a second has passed since the
  // path was last asked, then the path gets a new file.
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  const auto clock = boost::make_shared<ManualSchedulerClock>();
  ZentrelLogger logger(path, false, 0, clock);
  ASSERT_TRUE(logger.Log(L"first", false, true));
  std::filesystem::rename(path, folder.File("log.1.txt"));
  clock->Advance(999);
  ASSERT_TRUE(logger.Log(L"second", false, true));
  EXPECT_FALSE(std::filesystem::exists(path));
  clock->Advance(1);
  ASSERT_TRUE(logger.Log(L"third", false, true));
  EXPECT_EQ(TempFolder::ReadFile(path), "third\r\n");
  EXPECT_EQ(TempFolder::ReadFile(folder.File("log.1.txt")), kBom + "first\r\nsecond\r\n");
}

TEST(ZentrelLogger, LogTextHoldsTheCompleteLinesOfTheTail) {
  TempFolder folder;
  const std::string path = folder.Write("log.txt", kBom + "one\r\ntwo\n\xC3\xA9t\xC3\xA9\rlast");
  ZentrelLogger logger(path, false, 0);
  struct Case {
    uint64_t tail;
    std::wstring text;
  };
  const Case cases[] = {
      {0, L""},
      {4, L""},
      {10, L""},
      {11, L"\u00e9t\u00e9\r\n"},
      {1000, L"two\r\n\u00e9t\u00e9\r\n"},
      {UINT64_MAX, L"two\r\n\u00e9t\u00e9\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(logger.GetLogText(c.tail), c.text) << c.tail;
  logger.Log(L"after", false, true);
  EXPECT_EQ(logger.GetLogText(1000), L"two\r\n\u00e9t\u00e9\r\nlastafter\r\n");
}

TEST(ZentrelLogger, LogTextOfAnEmptyOrVanishedFileIsEmpty) {
  TempFolder folder;
  const std::string path = folder.File("log.txt");
  ZentrelLogger logger(path, false, 0);
  EXPECT_EQ(logger.GetLogText(100), L"");
  logger.GetLogFile()->Reset();
  std::filesystem::remove(path);
  DiagnosticCapture capture;
  EXPECT_EQ(logger.GetLogText(100), L"");
}

}  // namespace
