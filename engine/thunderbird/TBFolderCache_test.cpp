#include "engine/thunderbird/TBFolderCache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using Row = std::tuple<std::string, std::string, std::string, int, uint32_t>;

std::vector<Row> Read(const std::string& text) {
  std::vector<TBFolderCacheEntry> entries;
  ParseFolderCacheJson(text, entries);
  std::vector<Row> rows;
  for (const TBFolderCacheEntry& e : entries)
    rows.emplace_back(e.key, e.folderName, e.onlineName, e.hierDelim, e.flags);
  return rows;
}

TEST(TBFolderCacheTest, EntriesAsTheClientWritesThem) {
  const struct {
    std::string text;
    std::vector<Row> rows;
  } cases[] = {
      // The client's shape, with values it does not name passed over; file order kept.
      {R"({"/p/Mail/Local Folders/Inbox.msf":{"folderName":"Inbox","flags":4100,"totalMsgs":3},)"
       R"("/p/ImapMail/x/INBOX.msf":{"onlineName":"INBOX/&AMQ-rger","hierDelim":47,"folderName":"INBOX"}})",
       {{"/p/Mail/Local Folders/Inbox.msf", "Inbox", "", 0, 4100},
        {"/p/ImapMail/x/INBOX.msf", "INBOX", "INBOX/&AMQ-rger", '/', 0}}},
      // Escapes decoded (a UTF-16 pair and a zero too), a byte-order mark passed over.
      {"\xEF\xBB\xBF {\"C:\\\\a\\u00c4.msf\" : {\"folderName\":\"\\ud83d\\ude00 \\\"q\\\" \\u0000z\"}}\n",
       {{"C:\\a\xC3\x84.msf", "\xF0\x9F\x98\x80 \"q\" " + std::string(1, '\0') + "z", "", 0, 0}}},
      // Numbers as their text: a quoted one counts, a signed, fractional, out of range or other one is 0;
      // hierDelim keeps its low 8 bits.
      {R"({"a":{"flags":"17","hierDelim":302},"b":{"flags":-1,"hierDelim":4.0},"c":{"flags":4294967296},)"
       R"("d":{"flags":1e3,"hierDelim":true},"e":{"flags":4294967295}})",
       {{"a", "", "", 302 & 0xFF, 17},
        {"b", "", "", 0, 0},
        {"c", "", "", 0, 0},
        {"d", "", "", 0, 0},
        {"e", "", "", 0, 4294967295u}}},
      // A value of another kind reads as its text, a container as nothing; the first of a name counts;
      // only the member's own values count.
      {R"({"k":{"folderName":true,"onlineName":null,"flags":{"flags":5},"folderName":"late","x":{"folderName":"deep"}}})",
       {{"k", "true", "null", 0, 0}}},
      {R"({"k":{"folderName":12.50,"onlineName":[1],"hierDelim":"46"}})", {{"k", "12.50", "", '.', 0}}},
      // A member that is no object is an entry without values; names may repeat and be empty.
      {R"({"s":"x","n":[{"folderName":"no"}],"s":{"folderName":"again"},"":{}})",
       {{"s", "", "", 0, 0}, {"n", "", "", 0, 0}, {"s", "again", "", 0, 0}, {"", "", "", 0, 0}}},
      // A top-level array: entries without a key; a top-level text or an empty object: none.
      {R"([{"folderName":"A"},7])", {{"", "A", "", 0, 0}, {"", "", "", 0, 0}}},
      {R"("just text")", {}},
      {" {} ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.text), c.rows) << c.text;
}

TEST(TBFolderCacheTest, NumbersAndLaxBytesReadAsTheyAlwaysHave) {
  const struct {
    std::string text;
    std::vector<Row> rows;
  } cases[] = {
      // Numbers as written, whatever their range.
      {R"({"a":{"folderName":-0,"onlineName":-12,"flags":0}})", {{"a", "-0", "-12", 0, 0}}},
      {R"({"a":{"folderName":123456789012345678901234567890,"onlineName":18446744073709551615,"hierDelim":-0}})",
       {{"a", "123456789012345678901234567890", "18446744073709551615", 0, 0}}},
      {R"({"a":{"folderName":-1e999,"onlineName":1E+400,"flags":1e400},"b":{"folderName":0.5E-3}})",
       {{"a", "-1e999", "1E+400", 0, 0}, {"b", "0.5E-3", "", 0, 0}}},
      // Overlong, surrogate and past-Unicode sequences pass as they stand.
      {"{\"a\":{\"folderName\":\"\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xF7\xBF\xBF\xBF\"}}",
       {{"a", "\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xF7\xBF\xBF\xBF", "", 0, 0}}},
      {"{\"\xC1\xBF\":{}}", {{"\xC1\xBF", "", "", 0, 0}}},
      // Any three bytes after a leading 0xEF are taken for a byte-order mark.
      {std::string("\xEF\x00\x01", 3) + R"({"a":{"flags":9}})", {{"a", "", "", 0, 9}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.text), c.rows) << c.text;
    std::vector<TBFolderCacheEntry> entries;
    ParseFolderCacheJsonWithPropertyTree(c.text, entries);
    EXPECT_EQ(entries.size(), c.rows.size()) << c.text;
  }
}

TEST(TBFolderCacheTest, TextsThatAreNotJsonAreRefusedAndAppendNothing) {
  const std::string refused[] = {
      "",
      "{ this is not what it should be",
      R"({"a":{"folderName":"x"}} trailing)",
      std::string(R"({"a":{}})") + '\0' + "garbage",
      std::string(R"({"a":{}})") + '\0',
      std::string(R"({"a":{}} )") + '\0' + " ",
      R"({"a":{"folderName":"x",}})",
      R"({"a":{"folderName":'x'}})",
      R"({"a":{"flags":01}})",
      R"({"a":{"flags":-}})",
      "{\"a\":{\"folderName\":\"raw\ttab\"}}",
      "{\"a\":{\"folderName\":\"\xC3\"}}",
      "{\"a\":{\"folderName\":\"\x80\"}}",
      R"({"a":{"folderName":"\ud83d"}})",
      R"({"a":{"folderName":"\ude00"}})",
      R"({"\ude00":{}})",
      R"({"a":{"folderName":"\x41"}})",
      R"({"a":{}} {"b":{}})",
      R"({"a":{"flags":1e400},})",
      "{\"a\":{\"folderName\":\"\xF8\x80\x80\x80\x80\"}}",
      "\xEF\xBB",
  };
  for (const std::string& text : refused) {
    std::vector<TBFolderCacheEntry> entries(1);
    EXPECT_THROW(ParseFolderCacheJson(text, entries), std::runtime_error) << text;
    EXPECT_EQ(entries.size(), 1u) << text;
  }
}

TEST(TBFolderCacheTest, NestingDeeperThanTheShapeIsRefusedWhateverFollows) {
  const size_t max = thunderbird_format::kFolderCacheMaxDepth;
  // As deep as allowed: read.
  EXPECT_EQ(Read(std::string(max, '[') + std::string(max, ']')).size(), 1u);
  EXPECT_EQ(Read(R"({"a":{"x":)" + std::string(max - 2, '[') + std::string(max - 2, ']') + "}}").size(), 1u);
  // One level deeper, or far deeper and never closed: refused as too deep.
  for (const std::string& text :
       {std::string(max + 1, '[') + std::string(max + 1, ']'),
        R"({"a":{"x":)" + std::string(max - 1, '[') + std::string(max - 1, ']') + "}}", std::string(1 << 20, '[')}) {
    std::vector<TBFolderCacheEntry> entries;
    try {
      ParseFolderCacheJson(text, entries);
      ADD_FAILURE() << "not refused: " << text.substr(0, 40);
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("nested deeper"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(entries.empty());
  }
}

TEST(TBFolderCacheTest, EntriesAreAppendedToThoseGiven) {
  std::vector<TBFolderCacheEntry> entries(1);
  entries[0].key = "kept";
  ParseFolderCacheJson(R"({"b":{"flags":1}})", entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "kept");
  EXPECT_EQ(entries[1].key, "b");
  EXPECT_EQ(entries[1].flags, 1u);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
