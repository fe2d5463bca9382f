// The steps of a summary's synchronisation, each on its own, and the change check that decides
// whether a summary is read again.
#include "engine/thunderbird/TBMsfSync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <map>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace ZentrelMIMEEngineCommon::msf_sync {
namespace {

namespace fs = std::filesystem;
using tb_testing::MakeMessage;
using tb_testing::TestMessage;

// Sets the file's last write to `seconds` and `nanoseconds` since 1970.
void SetModified(const fs::path& path, int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class TBMsfSyncTest : public ::testing::Test {
 protected:
  boost::shared_ptr<TBMorkFolder> Folder(const std::string& name) {
    const auto folder = boost::make_shared<TBMorkFolder>((temp_.Path() / name).string(), L"", store_, root_,
                                                         store_->GetStateDatabase(), kTBFolderLocal);
    root_->AddSubFolder(folder);
    return folder;
  }

  sqlite3* Db() { return store_->GetStateDatabase(); }

  void Execute(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(Db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  int64_t Count(const std::string& where) {
    int64_t count = 0;
    sqlite3_exec(Db(), ("SELECT count(*) FROM `TBStore.MorkAssetsV1` WHERE " + where).c_str(), ExecCallbackInt64,
                 &count, nullptr);
    return count;
  }

  DiagnosticCapture quiet_;
  TempFolder temp_;
  boost::shared_ptr<TBAssetStore> store_ =
      boost::make_shared<TBAssetStore>(temp_.Path().string(), L"", "", false, true);
  boost::shared_ptr<TBMorkFolder> root_ = boost::make_shared<TBMorkFolder>(
      "", L"Store Root", store_, boost::weak_ptr<IAssetFolder>(), store_->GetStateDatabase(), kTBFolderRoot);
};

// The mail client rewrites a summary a moment after the last synchronisation, within the same
// second: the rewrite is read all the same, told by the nanoseconds of its time or by its size.
TEST_F(TBMsfSyncTest, ASummaryRewrittenWithinTheSameSecondIsReadAgain) {
  std::vector<TestMessage> messages = {MakeMessage(1, "one"), MakeMessage(2, "two")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  const auto inbox = Folder("Inbox");
  const fs::path summary = inbox->SummaryPath();
  SetModified(summary, 1700000000, 100);
  ASSERT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  ASSERT_EQ(Count("FLAGS = 1"), 0);

  // Read: the flags change, the size does not; only the nanoseconds of the time tell.
  messages[0].flags = 1;
  tb_testing::WriteFile(summary, tb_testing::SummaryText(messages));
  SetModified(summary, 1700000000, 900);
  ASSERT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(Count("FLAGS = 1"), 1);

  // A rewrite within the file system's clock step keeps even the nanoseconds: the size tells.
  messages.push_back(MakeMessage(3, "three"));
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  tb_testing::WriteFile(summary, tb_testing::SummaryText(messages));
  SetModified(summary, 1700000000, 900);
  ASSERT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(Count("1"), 3);

  // Nothing changed: the summary is not read (a damaged one of the same stamp goes unnoticed).
  tb_testing::WriteFile(summary, std::string(fs::file_size(summary), '#'));
  SetModified(summary, 1700000000, 900);
  const int changes = sqlite3_total_changes(Db());
  EXPECT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(sqlite3_total_changes(Db()), changes);
}

// Flags wider than 32 bits are unknown: recorded as none (NULL), read back as none, and the row is
// noted; so is a row whose keywords run past what is kept of them, which keeps every keyword that
// ends within the bound.
TEST_F(TBMsfSyncTest, UnknownFlagsAndCutKeywordsAreRecordedAsSuchAndNoted) {
  std::vector<TestMessage> messages = {MakeMessage(1, "wide flags"), MakeMessage(2, "many keywords"),
                                       MakeMessage(3, "plain")};
  messages[0].flags = 0x1235;
  std::string keywords;
  while (keywords.size() <= kMaxStoredKeywordBytes) keywords += "k" + std::to_string(keywords.size()) + " ";
  messages[1].keywords = keywords;
  messages[2].keywords = std::string(kMaxStoredKeywordBytes - 1, 'x') + " y";
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  std::string summary = tb_testing::SummaryText(messages);
  summary.replace(summary.find("(^85=1235)"), 10, "(^85=123456789)");
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", summary);
  const auto inbox = Folder("Inbox");
  std::vector<TBSummaryRowNote> notes;
  ASSERT_EQ(inbox->SyncMsf(nullptr, nullptr, nullptr, &notes), kOperationSucceeded);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].messageKey, 1u);
  EXPECT_TRUE(notes[0].numberOutOfRange);
  EXPECT_FALSE(notes[0].keywordsCut);
  EXPECT_EQ(notes[1].messageKey, 2u);
  EXPECT_TRUE(notes[1].keywordsCut);
  EXPECT_EQ(notes[2].messageKey, 3u);
  EXPECT_TRUE(notes[2].keywordsCut);
  EXPECT_FALSE(notes[2].numberOutOfRange);
  EXPECT_EQ(Count("FLAGS IS NULL"), 1);
  std::map<uint32_t, TBMsgRec> rows;
  for (TBMsgRec& row : inbox->LoadRecords({})) rows[row.messageKey] = row;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].flags, std::nullopt);
  EXPECT_EQ(rows[2].flags, 0u);
  const std::string kept = keywords.substr(0, keywords.find_last_of(' ', kMaxStoredKeywordBytes));
  EXPECT_EQ(rows[2].keywords, kept);
  EXPECT_LE(kept.size(), kMaxStoredKeywordBytes);
  EXPECT_EQ(rows[3].keywords, std::string(kMaxStoredKeywordBytes - 1, 'x')) << "y ends past the bound";
  // A NULL flags column reads as flags of unknown bits.
  std::vector<TBMsgRec> records;
  const char* names[] = {"FLAGS"};
  const char* values[] = {nullptr};
  TBMorkFolder::ReadRecordColumns(&records, 1, const_cast<char**>(values), const_cast<char**>(names));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, std::nullopt);
  // Read again, the rows are unchanged.
  fs::last_write_time(inbox->SummaryPath(), fs::last_write_time(inbox->SummaryPath()) + std::chrono::seconds(5));
  ASSERT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(Count("QUERYSTATUS = 0"), 3);
}

// The stored integers read back: a negative one as its 64 bits (flags with the top bit, offsets past
// the signed range), a number past 64 bits as no number at all, never wrapped around.
TEST(ReadRecordColumnsTest, StoredNumbersAreReadWholeOrNotAtAll) {
  struct Case {
    const char* text;
    uint32_t flags;
    uint64_t offset;
  };
  const Case cases[] = {
      {"5", 5, 5},
      {"+7", 7, 7},
      {"-2147483648", 0x80000000u, 18446744071562067968ull},
      {"-1", 0xFFFFFFFFu, UINT64_MAX},
      {"18446744073709551615", 0xFFFFFFFFu, UINT64_MAX},
      {"18446744073709551617", 0, 0},  // past 64 bits: once read as 1
      {"12x", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<TBMsgRec> records;
    const char* names[] = {"FLAGS", "OFFSET"};
    const char* values[] = {c.text, c.text};
    TBMorkFolder::ReadRecordColumns(&records, 2, const_cast<char**>(values), const_cast<char**>(names));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].flags, c.flags) << c.text;
    EXPECT_EQ(records[0].offset, c.offset) << c.text;
  }
}

TEST_F(TBMsfSyncTest, TheStampOfASummaryThatCannotBeExamined) {
  tb_testing::WriteFile(temp_.Path() / "file", "x");
  EXPECT_FALSE(ReadSummaryStamp((temp_.Path() / "missing.msf").string()));
  EXPECT_FALSE(ReadSummaryStamp((temp_.Path() / "file" / "below.msf").string())) << "a component is no folder";
  // A loop of links is no missing file: the failure reaches the caller with the path and its cause.
  fs::create_symlink(temp_.Path() / "b.msf", temp_.Path() / "a.msf");
  fs::create_symlink(temp_.Path() / "a.msf", temp_.Path() / "b.msf");
  try {
    ReadSummaryStamp((temp_.Path() / "a.msf").string());
    FAIL() << "a summary that cannot be examined is no missing one";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(error.path1(), temp_.Path() / "a.msf");
  }
  const auto inbox = Folder("a");
  tb_testing::WriteFile(temp_.Path() / "a", "");
  EXPECT_THROW(inbox->SyncMsf(nullptr), fs::filesystem_error);

  tb_testing::WriteFile(temp_.Path() / "ok.msf", "12345");
  SetModified(temp_.Path() / "ok.msf", 1700000001, 42);
  EXPECT_EQ(ReadSummaryStamp((temp_.Path() / "ok.msf").string()), (SummaryStamp{1700000001000000042, 5}));
}

TEST_F(TBMsfSyncTest, TheStoredStampIsTheOneRecordedLast) {
  EXPECT_FALSE(StoredSummaryStamp(Db(), "uid"));
  StoreSummaryStamp(Db(), "uid", {1, 2});
  StoreSummaryStamp(Db(), "uid", {3, 4});
  StoreSummaryStamp(Db(), "other", {5, 6});
  EXPECT_EQ(StoredSummaryStamp(Db(), "uid"), (SummaryStamp{3, 4}));
}

TEST(RowIdentitiesTest, ARepeatMovesOnWithinItsKey) {
  RowIdentities identities(8);
  const uint64_t key = uint64_t{7} << 32;
  EXPECT_EQ(identities.Next(key | 10), key | 10);
  EXPECT_EQ(identities.Next(key | 11), key | 11);
  EXPECT_EQ(identities.Next(key | 10), key | 12) << "11 is taken: the repeat moves on past it";
  EXPECT_EQ(identities.Next(key | 10), key | 13);
  EXPECT_EQ(identities.Next(key | 0xFFFFFFFF), key | 0xFFFFFFFF);
  EXPECT_EQ(identities.Next(key | 0xFFFFFFFF), key | 0) << "the low half wraps, the key half stays";
}

// A message read, starred or tagged in the client is a changed message: its row is written again.
TEST(IsRowUnchangedTest, EachCellOfThePlaceAndStateCounts) {
  TBMsgRec stored;
  stored.messageKey = 1;
  stored.offset = 2;
  stored.actualSize = 3;
  stored.diskSize = 4;
  stored.flags = 5;
  stored.storeToken = "6";
  const SummaryRow same{1, 2, 3, 4, 0, 5, "id", "sender", "subject", "6"};
  EXPECT_TRUE(IsRowUnchanged(stored, same)) << "date, id, sender and subject make the identity";
  for (int cell = 0; cell < 7; ++cell) {
    SummaryRow row = same;
    switch (cell) {
      case 0:
        row.key = 9;
        break;
      case 1:
        row.offset = 9;
        break;
      case 2:
        row.size = 9;
        break;
      case 3:
        row.offlineSize = 9;
        break;
      case 4:
        row.flags = 9;
        break;
      case 5:
        row.storeToken = "9";
        break;
      default:
        row.keywords = "$label1";
        break;
    }
    EXPECT_FALSE(IsRowUnchanged(stored, row)) << cell;
  }
}

// New rows are inserted many at a time, or one at a time where the connection takes too few
// parameters for a batch; the rows kept are the rows read back either way.
TEST_F(TBMsfSyncTest, TheWriterRecordsTheSameRowsInBatchesOrOneByOne) {
  tb_testing::WriteFile(temp_.Path() / "Inbox", "");
  for (const int limit : {999, 20}) {
    const auto inbox = Folder("Inbox");
    Execute("DELETE FROM `TBStore.MorkAssetsV1`;");
    const int before = sqlite3_limit(Db(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
    std::vector<TBMsgRec> kept;
    {
      SummaryRowWriter writer(Db(), inbox->FolderId(), true, 150);
      for (uint32_t i = 0; i < 150; ++i) {
        SummaryRow row{i, (i * 7919) % 1000, 10, 0, 1663000000, 0, "m" + std::to_string(i), "s", "t", ""};
        writer.Insert({row, row.messageId, (uint64_t{i} << 32) | 1});
      }
      writer.Finish();
      kept = writer.TakeInserted();
    }
    sqlite3_limit(Db(), SQLITE_LIMIT_VARIABLE_NUMBER, before);
    const std::vector<TBMsgRec> loaded = inbox->LoadRecords({});
    ASSERT_EQ(kept.size(), loaded.size()) << limit;
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].rowId, loaded[i].rowId) << limit << " " << i;
      EXPECT_EQ(kept[i].identity, loaded[i].identity) << limit << " " << i;
      EXPECT_EQ(kept[i].offset, loaded[i].offset) << limit << " " << i;
    }
  }
}

// What becomes of a stored row the summary no longer names, by its state.
TEST_F(TBMsfSyncTest, GoneRowsAreForgottenOrMarkedByTheirState) {
  tb_testing::WriteFile(temp_.Path() / "Inbox", "");
  const auto inbox = Folder("Inbox");
  const struct {
    uint32_t stored;
    bool named;                     // the summary names it still
    std::optional<uint32_t> after;  // none: the row is forgotten
  } cases[] = {
      {kTBStatusNew, false, std::nullopt},       {kTBStatusDelivered, false, kTBStatusGone},
      {kTBStatusModified, false, kTBStatusGone}, {kTBStatusPlaceholder, false, kTBStatusGone},
      {kTBStatusGone, false, kTBStatusGone},     {kTBStatusExcluded, false, kTBStatusExcluded},
      {kTBStatusNew, true, kTBStatusNew},        {kTBStatusDelivered, true, kTBStatusDelivered},
  };
  KnownRows known;
  {
    SummaryRowWriter writer(Db(), inbox->FolderId(), false, std::size(cases));
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      const SummaryRow row{i, i, 1, 0, 0, 0, "m", "s", "t", ""};
      writer.Insert({row, "m", uint64_t{i} << 32});
    }
    writer.Finish();
  }
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    Execute("UPDATE `TBStore.MorkAssetsV1` SET QUERYSTATUS = " + std::to_string(cases[i].stored) +
            " WHERE MSGKEY = " + std::to_string(i) + ";");
  }
  known = LoadKnownRows(*inbox);
  ASSERT_EQ(known.size(), std::size(cases));
  for (uint32_t i = 0; i < std::size(cases); ++i) known.at(uint64_t{i} << 32).second = !cases[i].named;
  RecordGoneRows(Db(), inbox->FolderId(), known, [] { return false; });
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const std::string row = "MSGKEY = " + std::to_string(i);
    if (!cases[i].after) {
      EXPECT_EQ(Count(row), 0) << i;
    } else {
      EXPECT_EQ(Count(row + " AND QUERYSTATUS = " + std::to_string(*cases[i].after)), 1) << i;
    }
  }

  // A cancelled run stops before the first row.
  Execute("UPDATE `TBStore.MorkAssetsV1` SET QUERYSTATUS = 1;");
  known = LoadKnownRows(*inbox);
  RecordGoneRows(Db(), inbox->FolderId(), known, [] { return true; });
  EXPECT_EQ(Count("QUERYSTATUS = 1"), static_cast<int64_t>(known.size()));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon::msf_sync
