/*
 * Checks the code-page registry through its public lookups: which numbers have a record, what
 * names the records carry, and that repeated lookups share one record. The registry belongs to the
 * whole process and is filled by whichever lookup runs first, so later tests read what an earlier
 * one filled. Where identity matters, records are compared by address rather than by content.
 */
#include "Common/CommonLib/TextEncodingInfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"

namespace {

using namespace ZentrelStringUtilities;

// The first lookup fills the registry, so the capture must exist before it. Once another lookup in
// the process has done the fill, this one has none left to observe.
TEST(TextEncodingRegistry, FillWritesNothingAtTheErrorLevel) {
  DiagnosticCapture capture;
  ASSERT_TRUE(GetTextEncoding(1252));
  EXPECT_EQ(capture.Text(), "");
}

TEST(TextEncodingRegistry, FirstLookupsFromManyThreadsSeeOneRegistry) {
  std::vector<boost::shared_ptr<TextEncodingInfo>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector keeps its size, so the writes need no
  // lock. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = GetTextEncoding(932); });
  for (auto& thread : threads) thread.join();
  for (const auto& record : seen) {
    ASSERT_TRUE(record);
    EXPECT_EQ(record.get(), seen[0].get());
  }
  EXPECT_EQ(GetTextEncoding(932).get(), seen[0].get()) << "later lookups return the same record";
}

TEST(TextEncodingRegistry, HoldsTheTableAndNothingElse) {
  int count = 0;
  for (int codePage = 0; codePage <= 65535; ++codePage) {
    if (const auto record = GetTextEncoding(codePage)) {
      ++count;
      EXPECT_EQ(record->codePage, static_cast<uint32_t>(codePage));
      EXPECT_FALSE(record->converterName.empty());
      EXPECT_FALSE(record->displayName.empty());
    }
  }
  EXPECT_EQ(count, 143);
  EXPECT_FALSE(GetTextEncoding(-1));
  // 66788 cut to 16 bits would be 1252, which has a record, so the empty answer shows that the
  // whole number counts.
  EXPECT_FALSE(GetTextEncoding(65536 + 1252));
}

TEST(TextEncodingRegistry, NamedRecords) {
  struct Case {
    int codePage;
    const char* converter;
    const char* display;
  };
  const Case cases[] = {
      {20127, "US-ASCII", "US-ASCII"},
      {1252, "windows-1252", "Western European (Windows)"},
      {28591, "iso-8859-1", "Western European (ISO)"},
      {10000, "macintosh", "Western European (Mac)"},
      {949, "ks_c_5601-1987", "Korean"},
      {50222, "iso-2022-jp", "Japanese (JIS-Allow 1 byte Kana - SO/SI)"},
      {1047, "IBM01047", "IBM Latin-1"},
      {20924, "IBM924", "IBM Latin-1"},
      {1201, "utf-16BE", "Unicode (Big-Endian)"},
      {12001, "utf-32BE", "Unicode (UTF-32 Big-Endian)"},
      {65000, "UTF-7", "Unicode (UTF-7)"},
      {50000, "x-user-defined", "User Defined (Windows)"},
  };
  for (const Case& c : cases) {
    const auto record = GetTextEncoding(c.codePage);
    ASSERT_TRUE(record) << c.codePage;
    EXPECT_EQ(record->converterName, c.converter);
    EXPECT_EQ(record->displayName, c.display);
  }
  EXPECT_EQ(GetTextEncoding(20127)->supported, 1);
  EXPECT_FALSE(GetTextEncoding(0));
  EXPECT_FALSE(GetTextEncoding(65002));
}

// Two numbers can share a converter, so a converter name does not identify a record; within these
// pairs the display name differs.
TEST(TextEncodingRegistry, CodePagesSharingAConverterHaveTheirOwnRecords) {
  for (auto [first, second] : {std::pair{50932, 51932}, std::pair{50220, 50222}, std::pair{50949, 51949}}) {
    const auto a = GetTextEncoding(first);
    const auto b = GetTextEncoding(second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->converterName, b->converterName);
    EXPECT_NE(a->displayName, b->displayName);
  }
}

TEST(TextEncodingRegistry, UnicodeRecords) {
  struct Case {
    boost::shared_ptr<TextEncodingInfo> record;
    uint32_t codePage;
    const char* converter;
  };
  const Case cases[] = {
      {GetUTF8Encoding(), 65001, "UTF-8"},
      {GetUTF16LEEncoding(), 1200, "utf-16LE"},
      {GetUTF32LEEncoding(), 12000, "utf-32LE"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->codePage, c.codePage);
    EXPECT_EQ(c.record->converterName, c.converter);
    EXPECT_EQ(c.record->supported, 1);
    // The named getters must hand out the registry's own record, not an equal copy.
    EXPECT_EQ(c.record.get(), GetTextEncoding(c.codePage).get());
  }
}

}  // namespace
