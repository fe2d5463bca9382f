// A message read out of a Thunderbird mail file at the offset its summary gives: a run of NUL bytes
// that a crash left after it, up to the end of the file or the next envelope line, is no part of
// it; a shorter run, or one that text follows, is.
#include "engine/thunderbird/TBMboxFile.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

#include "Common/CommonLib/testing/TempFolder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

const std::string kEnvelope = "From - Mon Sep 12 15:04:05 2022\n";
const std::string kMessage = "Subject: one\nMessage-ID: <one@example.com>\n\nThe text.\n";

std::string Zeros(size_t count) { return std::string(count, '\0'); }

TEST(TBMboxFileTest, ARunOfZeroBytesAfterAMessageIsLeftOutWhereACrashLeftIt) {
  const std::string next = "From - Tue Sep 13 15:04:05 2022\nSubject: two\n\nMore.\n";
  struct Case {
    const char* what;
    std::string after;     // what follows the message in the file
    std::string expected;  // what of it the message holds
  };
  const Case cases[] = {
      {"padding to the end of the file", Zeros(1 << 20), ""},
      {"padding up to the next message", Zeros(300000) + next, ""},
      {"a short run at the end", Zeros(100), Zeros(100)},
      {"a run that text follows", Zeros(200000) + "tail\n", Zeros(200000) + "tail\n"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    for (const uint64_t limit : {uint64_t(0), uint64_t(1) << 30}) {
      SCOPED_TRACE(std::string(c.what) + (limit == 0 ? ", size unknown" : ", a summary's size far too large"));
      const std::string path = folder.Write("Inbox", kEnvelope + kMessage + c.after);
      ZTDataLock<ZTFileData> lock(boost::make_shared<ZTFileData>(path, 0));
      const std::vector<unsigned char> read = ReadMessageAt(lock, 0, limit);
      EXPECT_EQ(std::string(read.begin(), read.end()), kMessage + c.expected);
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
