// Mork files written by hand, opened through the database handle: dicts, tables of id 1 in named
// scopes, appended groups, cut and changed rows, literal and dictionary values; and every byte of
// such a file corrupted or cut off, which must open or fail cleanly.
#include "mork/MorkDB.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mork/testing/MorkTestSupport.h"

namespace {

using TBMork::MorkDB;
using TBMork::MorkRowContext;
using TBMork::MorkTableContext;

// One table, id 1 in scope B8, built in stages. The first body gives rows 1, 2 and 3; group 2 cuts
// row 3, sets row 2's size to 20 and adds row 4; group 3 ends in the abort marker, so its change
// to row 4 must not show; group 4 adds row 5. Rows 1, 2, 4 and 5 remain. Tests below lean on the
// exact bytes: the first line is 34 bytes with its newline, and "<(A1=" and "@$${4{@" are searched
// for as landmarks.
const char kSummary[] =
    "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"
    "< <(a=c)> // (f=iso-8859-1)\n"
    "  (B8=ns:msg:db:row:scope:msgs:all)(B9=ns:msg:db:table:kind:msgs)\n"
    "  (80=subject)(81=sender)(82=size)(83=flags)(84=msgOffset)(85=date)>\n"
    "<(A1=Hello $C3$A9t\\)\\\\)(A2=bob@example.com)>\n"
    "{1:^B8 {(k^B9:c)(s=9)}\n"
    "  [1(^80^A1)(^81^A2)(^82=1f4)(^83=1)(^84=1000000AB)(^85=5F5E1000)]\n"
    "  [2(^80=plain /* not a comment */ text)(^82=12345678AB)]\n"
    "  [3(^80=cut me)]}\n"
    "@$${2{@\n"
    "{1:^B8 {(k^B9:c)} -3 [2(^82=20)] [4(^80=appended)]}\n"
    "@$$}2}@\n"
    "@$${3{@[4(^80=aborted)]@$$}~~}@\n"
    "@$${4{@{1:^B8 {(k^B9:c)} [5(^80=after an abort)]}@$$}4}@\n";

class MorkDBTest : public ::testing::Test {
 protected:
  MorkDBTest() { path = ::testing::TempDir() + "mork_db_test_" + std::to_string(::getpid()) + ".msf"; }
  ~MorkDBTest() override { std::remove(path.c_str()); }
  // The stream is a temporary, closed when the statement ends, so the next open sees all the
  // bytes. Each call replaces the whole content; binary mode and std::string keep the NUL bytes
  // the corruption test writes.
  void Write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string path;
};

TEST_F(MorkDBTest, ASummaryOpensAndItsRowsReadTyped) {
  Write(kSummary);
  MorkDB db = mork_testing::OpenMorkFile(path);
  const uint32_t scope = db.StringToToken("ns:msg:db:row:scope:msgs:all");
  // A token is the hexadecimal key the file's own dictionary gives the name, here (B8=...).
  EXPECT_EQ(scope, 0xB8u);
  auto table = db.GetTable(MkOid{scope, 1});
  ASSERT_TRUE(table);
  EXPECT_FALSE(db.GetTable(MkOid{scope, 2}));
  EXPECT_EQ(MorkTableContext::GetRowCount(table), 4u);
  const auto rows = MorkTableContext::GetAllRows(table);
  ASSERT_EQ(rows.size(), 4u);
  const uint32_t subject = db.StringToToken("subject"), size = db.StringToToken("size"),
                 offset = db.StringToToken("msgOffset"), sender = db.StringToToken("sender");
  std::vector<uint32_t> ids;
  for (const auto& row : rows) {
    MkOid oid;
    ASSERT_TRUE(MorkRowContext::GetOid(row, &oid));
    ids.push_back(oid.mOid_Id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 5}));
  // Both escapes are undone: $C3$A9 becomes two raw bytes, and a backslash gives the byte after it
  // as it stands, here a closing parenthesis and then a backslash.
  EXPECT_EQ(MorkRowContext::GetCellString(rows[0], subject), "Hello \xC3\xA9t)\\");
  EXPECT_EQ(MorkRowContext::GetCellString(rows[0], sender), "bob@example.com");
  EXPECT_EQ(MorkRowContext::GetCellU32(rows[0], size), 0x1F4u);
  // 1000000AB has nine digits, one too many for 32 bits: this reader gives it whole, the 32-bit
  // one below gives 0 and reports it.
  EXPECT_EQ(MorkRowContext::GetCellU64(rows[0], offset), 0x1000000ABull);
  bool wide = false;
  EXPECT_EQ(MorkRowContext::GetCellU32(rows[0], offset, nullptr, &wide), 0u) << "wider than 32 bits";
  EXPECT_TRUE(wide);
  EXPECT_EQ(MorkRowContext::GetCellString(rows[1], subject), "plain /* not a comment */ text");
  EXPECT_EQ(MorkRowContext::GetCellU32(rows[1], size), 0x20u);  // changed by the appended group
  // Starts as true, so that the check proves the reader wrote false: row 2 has no msgOffset cell,
  // and 0 alone would not tell that from a stored zero.
  bool found = true;
  EXPECT_EQ(MorkRowContext::GetCellU32(rows[1], offset, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(MorkRowContext::GetCellString(rows[2], subject), "appended");
  EXPECT_EQ(MorkRowContext::GetCellString(rows[3], subject), "after an abort");
}

// The subjects of the summary's message rows, in row order.
std::vector<std::string> Subjects(const MorkDB& db) {
  std::vector<std::string> subjects;
  auto table = db.GetTable(MkOid{db.StringToToken("ns:msg:db:row:scope:msgs:all"), 1});
  if (!table) return subjects;
  const uint32_t subject = db.StringToToken("subject");
  for (const auto& row : MorkTableContext::GetAllRows(table))
    subjects.push_back(MorkRowContext::GetCellString(row, subject));
  return subjects;
}

TEST_F(MorkDBTest, ADescriptorReadsAsItsFileWhateverItsSize) {
  // Small files are read whole into memory, larger ones through the descriptor: both from the
  // start, wherever the descriptor stands.
  for (const std::string& bytes : {std::string(kSummary), std::string(kSummary) + std::string(100000, '\n')}) {
    Write(bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Offset 17 lies inside the header line; a reader that started there would miss the header.
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    const std::vector<std::string> expected = {"Hello \xC3\xA9t)\\", "plain /* not a comment */ text", "appended",
                                               "after an abort"};
    EXPECT_EQ(Subjects(MorkDB::FromDescriptor(fd, path)), expected) << bytes.size() << " bytes";
    EXPECT_EQ(Subjects(mork_testing::OpenMorkFile(path)), expected) << bytes.size() << " bytes";
    ::close(fd);
  }
}

TEST_F(MorkDBTest, CellsReadAsHexNumbersFromTheirFirstDigits) {
  // A number wider than its type is unknown: 0, out of range. Cut to its first eight digits,
  // "123456789" gave flags with the expunged bit set.
  struct Case {
    const char* text;
    std::optional<uint32_t> u32;
    std::optional<uint64_t> u64;
  };
  // Leading zeros do not count towards the width, so 20 zeros and ffffffff still fit 32 bits.
  // Reading stops at the first byte that is no hex digit: "12g4" gives 0x12, while "-5" and "xyz"
  // stop at once and give 0 without being out of range. The last text has 18 digits, too wide for
  // both types.
  const Case cases[] = {{"1A2b", 0x1A2B, 0x1A2B},
                        {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
                        {"123456789", std::nullopt, 0x123456789},
                        {"1ffffffff", std::nullopt, 0x1FFFFFFFF},
                        {"100000008", std::nullopt, 0x100000008},
                        {"0000000000000081", 0x81, 0x81},
                        {"00000000000000000000ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
                        {"12g4", 0x12, 0x12},
                        {"-5", 0, 0},
                        {"xyz", 0, 0},
                        {"123456789ABCDEF012", std::nullopt, std::nullopt}};
  std::string bytes = std::string(kSummary, 34) + "< <(a=c)> (80=n)(81=ns:msg:db:row:scope:msgs:all)>{1:^81 {(k=t)}";
  // The ids are printed in decimal but read as hexadecimal: the tenth and eleventh rows get ids
  // 0x10 and 0x11, so row A, added after the loop, is a row of its own and not the tenth again.
  for (size_t i = 0; i < std::size(cases); ++i) bytes += "[" + std::to_string(i + 1) + "(^80=" + cases[i].text + ")]";
  Write(bytes + "[A(^82=\xC3\xBF)]}");
  MorkDB db = mork_testing::OpenMorkFile(path);
  const auto rows = MorkTableContext::GetAllRows(db.GetTable(MkOid{0x81, 1}));
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    bool found = false;
    bool wide = false;
    EXPECT_EQ(MorkRowContext::GetCellU32(rows[i], 0x80, &found, &wide), cases[i].u32.value_or(0)) << cases[i].text;
    EXPECT_TRUE(found);
    EXPECT_EQ(wide, !cases[i].u32) << cases[i].text;
    EXPECT_EQ(MorkRowContext::GetCellU64(rows[i], 0x80, nullptr, &wide), cases[i].u64.value_or(0)) << cases[i].text;
    // The same `wide` is passed again without a reset, so the reader must also write false: for
    // "123456789" the 32-bit read leaves it true and the 64-bit read has to clear it.
    EXPECT_EQ(wide, !cases[i].u64) << cases[i].text;
  }
  bool found = true;
  EXPECT_EQ(MorkRowContext::GetCellU32(rows.back(), 0x80, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(MorkRowContext::GetCellString(rows.back(), 0x82, &found), "\xC3\xBF");
  EXPECT_TRUE(found);
}

// Databases share nothing: several threads open and read one each at once (the thread sanitizer
// run holds this to account).
TEST_F(MorkDBTest, DatabasesAreOpenedAndReadOnSeveralThreadsAtOnce) {
  Write(kSummary);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, &wrong] {
      for (int i = 0; i < 25; ++i) {
        MorkDB db = mork_testing::OpenMorkFile(path);
        const auto table = db.GetTable(MkOid{db.StringToToken("ns:msg:db:row:scope:msgs:all"), 1});
        const auto rows = MorkTableContext::GetAllRows(table);
        if (rows.size() != 4 ||
            MorkRowContext::GetCellString(rows[3], db.StringToToken("subject")) != "after an abort") {
          ++wrong;
        }
      }
    });
  }
  // Joined before `wrong` and the fixture go, since the threads use both.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(MorkDBTest, RowsOutliveTheirDatabaseAndTable) {
  Write(kSummary);
  TBMork::MorkRowHandle row;
  uint32_t subject = 0;
  {
    MorkDB db = mork_testing::OpenMorkFile(path);
    subject = db.StringToToken("subject");
    // The table handle and the vector of rows are temporaries that go with this statement, and
    // `db` goes with the block: the copied row handle alone must then hold the table and the
    // database open.
    row = MorkTableContext::GetAllRows(db.GetTable(MkOid{db.StringToToken("ns:msg:db:row:scope:msgs:all"), 1}))[0];
  }
  EXPECT_EQ(MorkRowContext::GetCellString(row, subject), "Hello \xC3\xA9t)\\");
}

// A summary of more than a megabyte has its maps sized for it before it is read: it reads as a
// small one does, dictionary and literal values, rows changed and cut by a later group.
TEST_F(MorkDBTest, ABigSummaryReadsAsASmallOne) {
  auto hex = [](uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%X", value);
    return std::string(text);
  };
  const uint32_t count = 12000;
  std::string bytes = std::string(kSummary).substr(0, std::string(kSummary).find("<(A1="));
  for (uint32_t key = 1; key <= count; ++key) {
    // Value keys run from 0x1001 to 0x3EE0 (0x1000 + 12000), clear of the column tokens 80 to B9.
    bytes += "<(" + hex(0x1000 + key) + "=Subject number " + std::to_string(key) + " of a long summary)>\n";
  }
  bytes += "{1:^B8 {(k^B9:c)}\n";
  for (uint32_t key = 1; key <= count; ++key) {
    bytes += "[" + hex(key) + "(^80^" + hex(0x1000 + key) + ")(^82=" + hex(key * 3) + ")(^81=sender" +
             std::to_string(key % 7) + "@example.org)]\n";
  }
  // The later group cuts the last row, 2EE0 (12000), so the ids left run from 1 to 11999 without a
  // gap, and changes the size of row 7 from 15 (21) to ABC.
  bytes += "}\n@$${1{@{1:^B8 {(k^B9:c)} -" + hex(count) + " [7(^82=ABC)]}@$$}1}@\n";
  ASSERT_GT(bytes.size(), size_t(1) << 20);
  Write(bytes);
  MorkDB db = mork_testing::OpenMorkFile(path);
  auto table = db.GetTable(MkOid{db.StringToToken("ns:msg:db:row:scope:msgs:all"), 1});
  ASSERT_TRUE(table);
  const auto rows = MorkTableContext::GetAllRows(table);
  ASSERT_EQ(rows.size(), count - 1);
  const uint32_t subject = db.StringToToken("subject"), size = db.StringToToken("size"),
                 sender = db.StringToToken("sender");
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const uint32_t key = i + 1;
    MkOid oid;
    ASSERT_TRUE(MorkRowContext::GetOid(rows[i], &oid));
    ASSERT_EQ(oid.mOid_Id, key);
    ASSERT_EQ(MorkRowContext::GetCellString(rows[i], subject),
              "Subject number " + std::to_string(key) + " of a long summary");
    ASSERT_EQ(MorkRowContext::GetCellU32(rows[i], size), key == 7 ? 0xABCu : key * 3);
    ASSERT_EQ(MorkRowContext::GetCellString(rows[i], sender), "sender" + std::to_string(key % 7) + "@example.org");
  }
}

// Counts the entries of the process's descriptor directory. The sum includes "." and ".." and the
// descriptor opendir itself uses, the same surplus at each call, so only the difference between
// two calls has a meaning.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

TEST_F(MorkDBTest, FailedOpensLeaveNothingBehind) {
  const std::string cases[] = {"", "// <!-- <mdb:mork:z v=\"1.4\"/> --", "// <!-- <mdb:mork:z v=\"1.5\"/> -->",
                               "From someone\nnot a Mork file\n"};
  const size_t before = OpenDescriptors();
  // Each of the four kinds of failure comes 250 times, so a descriptor lost in just one of them
  // would still show in the count.
  for (int i = 0; i < 1000; ++i) {
    Write(cases[i % 4]);
    EXPECT_THROW(mork_testing::OpenMorkFile(path), std::runtime_error);
  }
  EXPECT_THROW(mork_testing::OpenMorkFile(path + ".missing"), std::runtime_error);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(MorkDBTest, EveryCorruptionOrCutOpensOrFailsCleanly) {
  const std::string good = kSummary;
  const char replacements[] = {'\0', '@', '(', ')', '{', '[', '$', '\\', '-', '~', 'Z'};
  int opened = 0, failed = 0;
  auto attempt = [&](const std::string& bytes) {
    Write(bytes);
    try {
      MorkDB db = mork_testing::OpenMorkFile(path);
      if (auto table = db.GetTable(MkOid{db.StringToToken("ns:msg:db:row:scope:msgs:all"), 1})) {
        // Column 80 is read by number, since the damage may have hit the dictionary entry of its
        // name. The text is dropped: reading it without a crash is the test.
        for (const auto& row : MorkTableContext::GetAllRows(table)) MorkRowContext::GetCellString(row, 0x80);
      }
      ++opened;
    } catch (const std::runtime_error& e) {
      // Another type of exception is not caught here and fails the test.
      EXPECT_STREQ(e.what(), "Failed to initialize MorkDB");
      ++failed;
    }
  };
  for (size_t cut = 0; cut < good.size(); ++cut) attempt(good.substr(0, cut));
  // Starts at the newline that ends the header: the 33 bytes before it stay whole, so the damage
  // falls on what the parser reads after them.
  for (size_t at = 33; at < good.size(); at += 1) {
    // One replacement for each position, picked by the offset: offset 33 gets the NUL (33 % 11 =
    // 0), offset 34 the '@'.
    for (char c : {replacements[at % 11]}) {
      std::string bytes = good;
      bytes[at] = c;
      attempt(bytes);
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(failed, 0);
}

// The rows of the message table as "id:subject:size" lines, or "failed" when the file does not open.
std::string ReadRows(const std::string& path) {
  try {
    MorkDB db = mork_testing::OpenMorkFile(path);
    auto table = db.GetTable(MkOid{db.StringToToken("ns:msg:db:row:scope:msgs:all"), 1});
    if (!table) return "no table";
    std::string text;
    for (const auto& row : MorkTableContext::GetAllRows(table)) {
      MkOid oid;
      MorkRowContext::GetOid(row, &oid);
      text += std::to_string(oid.mOid_Id) + ":" + MorkRowContext::GetCellString(row, 0x80) + ":" +
              std::to_string(MorkRowContext::GetCellU32(row, 0x82)) + "\n";
    }
    return text;
  } catch (const std::runtime_error&) {
    return "failed";
  }
}

// A summary whose last commit was cut short (the client stopped while appending its group) reads
// exactly as it did before that group, wherever the cut falls: a group counts only with its whole
// end marker.
TEST_F(MorkDBTest, ASummaryCutInsideItsLastGroupReadsAsBeforeIt) {
  const std::string whole = kSummary;
  const std::string before = whole.substr(0, whole.rfind("@$${4{@"));
  Write(before);
  const std::string rowsBefore = ReadRows(path);
  Write(whole);
  const std::string rowsAfter = ReadRows(path);
  // Were the two the same, the loop below could not tell a dropped group from a counted one.
  ASSERT_NE(rowsBefore, rowsAfter);
  ASSERT_NE(rowsBefore.find("2:plain /* not a comment */ text:32\n"), std::string::npos) << rowsBefore;
  for (size_t cut = before.size(); cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Write(whole.substr(0, cut));
    // True for the last cut alone, which lacks nothing but the final newline; with one byte less
    // the marker is incomplete and the group must be dropped.
    const bool ended = whole.substr(0, cut).find("@$$}4}@") != std::string::npos;
    EXPECT_EQ(ReadRows(path), ended ? rowsAfter : rowsBefore);
  }
}

TEST_F(MorkDBTest, DeepNestingIsRefused) {
  std::string bytes = std::string(kSummary, 34) + "{1:^80 {(k=x)} [1 ";
  // Opens 200000 more brackets and closes none. A parser that went one call deeper for each,
  // without a limit, would exhaust the stack, which is a crash and not an exception.
  for (int i = 0; i < 100000; ++i) bytes += "[ [2 ";
  Write(bytes);
  EXPECT_THROW(mork_testing::OpenMorkFile(path), std::runtime_error);
}

}  // namespace
