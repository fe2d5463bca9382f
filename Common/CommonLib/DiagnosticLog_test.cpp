/*
 * Checks the level filter, the shape of a written line and the ownership of the timestamp buffer.
 * The first two tests send lines through the macros and read them back from a DiagnosticCapture.
 */
#include "Common/CommonLib/DiagnosticLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <thread>

#include "Common/CommonLib/testing/DiagnosticCapture.h"

namespace {

TEST(DiagnosticLog, OnlyLinesAtOrAboveTheProcessLevelAreWritten) {
  struct Case {
    int processLevel;
    int lineLevel;
    bool written;
  };
  for (const Case& c : {Case{500, 500, true}, Case{500, 300, false}, Case{500, 200, false}, Case{300, 300, true},
                        Case{300, 500, true}, Case{300, 200, false}}) {
    DiagnosticCapture capture(c.processLevel);
    // The macro passes the timestamp as the first argument, so it fills "%s" and 42 fills "%d".
    ZT_DIAGNOSTIC(c.lineLevel, "%s ERROR: Component - detail %d\n", 42);
    EXPECT_EQ(capture.Count(" ERROR: Component - detail 42\n"), c.written ? 1 : 0)
        << "process level " << c.processLevel << ", line level " << c.lineLevel;
  }
}

TEST(DiagnosticLog, LineBeginsWithTheLocalTimestamp) {
  DiagnosticCapture capture;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: ZTFileData - fopen failed to open file - %s\n", "/no/such");
  const std::regex shape(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (AM|PM) ERROR: ZTFileData - fopen failed to open file - /no/such\n)");
  EXPECT_TRUE(std::regex_match(capture.Text(), shape)) << capture.Text();
}

TEST(DiagnosticLog, TimestampBufferIsStablePerThreadAndBounded) {
  const char* first = DiagnosticTimestamp();
  const char* second = DiagnosticTimestamp();
  // Compares addresses, not texts: the second call overwrites the first result.
  EXPECT_EQ(first, second);
  EXPECT_LT(std::strlen(first), 64u);

  const char* other = nullptr;
  // The join makes `other` readable here. Only the pointer is compared, since the buffer ended
  // with its thread.
  std::thread([&other] { other = DiagnosticTimestamp(); }).join();
  EXPECT_NE(other, first) << "each thread formats into its own buffer";
}

}  // namespace
