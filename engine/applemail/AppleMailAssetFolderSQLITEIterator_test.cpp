// The walks over a mailbox of the Envelope Index store and the item history they keep: every item,
// or only what changed since the last run, with gone and incomplete messages, cancellation, the
// history reset, and the import of another store's outcomes.
#include "engine/applemail/AppleMailAssetFolderSQLITEIterator.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/testing/DeferredWalk.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

constexpr char kUuid[] = "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

struct Yielded {
  AssetQueryKind kind;
  bool hasAsset;
  bool operator==(const Yielded&) const = default;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = std::make_unique<EnvelopeIndex>(folder_.Path() / "V9/MailData/Envelope Index", kUuid);
    box_ = index_->AddMailbox("imap://ACC/INBOX");
    for (int i = 1; i <= 3; ++i) {
      index_->AddMessage({box_, "<m" + std::to_string(i) + ">", "Ann", "a@x", "S" + std::to_string(i), i, i, i});
      WriteBytes(Messages() / (std::to_string(i) + ".emlx"), EmlxBytes(SimpleMessage("S" + std::to_string(i))));
    }
    store_ = boost::make_shared<AppleMailDBStoreSQLITE>(folder_.Path().string(), L"", 0, "");
    ASSERT_EQ(kOperationSucceeded, store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
    box = store_->FindFolderByMailboxId(box_);
    ASSERT_TRUE(box);
  }
  fs::path Messages() const { return folder_.Path() / "V9/ACC/INBOX.mbox" / kUuid / "Data/Messages"; }

  // Walks the mailbox; identity -> what was yielded.
  std::map<std::string, Yielded> Walk(AssetIteratorType type,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr) {
    const auto iterator = box->GetAssetIterator(type, nullptr, nullptr, logger);
    EXPECT_EQ(kOperationSucceeded, iterator->Begin());
    std::map<std::string, Yielded> yielded;
    for (; iterator->HasCurrent(); iterator->Increment()) {
      const auto result = iterator->GetCurrent();
      EXPECT_EQ(kOperationSucceeded, result->GetStatus());
      EXPECT_EQ(1, result->GetUnits());
      EXPECT_EQ(result->GetUID(), iterator->GetCurrentAssetInfo().itemId);
      yielded[result->GetUID()] = {result->GetKind(), result->GetAsset() != nullptr};
    }
    EXPECT_EQ(0, iterator->GetCurrentAssetInfo().assetType);
    return yielded;
  }

  // MESSAGEROWID -> STATUS of the mailbox's history rows.
  std::map<int64_t, int64_t> History() {
    std::map<int64_t, int64_t> rows;
    const auto select = PrepareStatement(
        store_->GetStateDatabase(), "SELECT MESSAGEROWID, STATUS FROM `AppleMailDBStoreSQLITE.FolderAssetHistory`");
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      rows[sqlite3_column_int64(select.get(), 0)] = sqlite3_column_int64(select.get(), 1);
    }
    return rows;
  }

  uint64_t UnitCount(AssetIteratorType type) {
    uint64_t count = 99;
    EXPECT_EQ(kOperationSucceeded, box->GetAssetIterator(type, nullptr, nullptr, nullptr)->GetUnitCount(count));
    return count;
  }

  TempFolder folder_;
  std::unique_ptr<EnvelopeIndex> index_;
  int64_t box_ = 0;
  boost::shared_ptr<AppleMailDBStoreSQLITE> store_;
  boost::shared_ptr<AppleMailAssetFolderSQLITE> box;
};

const Yielded kNew{kQueryNew, true};

// Messages the index lists after the load are walked, and the walk's units, once it has begun, are
// the messages it yields then, not those the load counted.
TEST_F(HistoryTest, AWalkOfEveryItemCountsTheMessagesItYields) {
  index_->Exec("DELETE FROM messages WHERE ROWID=2");
  for (int i = 4; i <= 5; ++i) {
    index_->AddMessage({box_, "<m" + std::to_string(i) + ">", "Ann", "a@x", "S" + std::to_string(i), i, i, i});
    WriteBytes(Messages() / (std::to_string(i) + ".emlx"), EmlxBytes(SimpleMessage("S" + std::to_string(i))));
  }
  const auto iterator = box->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  ASSERT_EQ(kOperationSucceeded, iterator->Begin());
  uint64_t units = 0;
  ASSERT_EQ(kOperationSucceeded, iterator->GetUnitCount(units));
  EXPECT_EQ(4u, units);
  uint64_t walked = 0;
  for (; iterator->HasCurrent(); iterator->Increment()) walked += iterator->GetCurrent()->GetUnits();
  EXPECT_EQ(4u, walked);
}

TEST_F(HistoryTest, ChangesSinceTheLastRun) {
  const std::map<std::string, Yielded> all = {{"<m1>", kNew}, {"<m2>", kNew}, {"<m3>", kNew}};
  EXPECT_EQ(3u, UnitCount(kIterateAll));
  EXPECT_EQ(all, Walk(kIterateChangesSinceLastRun));
  EXPECT_EQ((std::map<int64_t, int64_t>{{1, 1}, {2, 1}, {3, 1}}), History());
  EXPECT_TRUE(Walk(kIterateChangesSinceLastRun).empty());
  EXPECT_EQ(0u, UnitCount(kIterateChangesSinceLastRun));

  // Message 2 leaves the mailbox, message 4 arrives without a file (a placeholder, incomplete).
  index_->Exec("DELETE FROM messages WHERE ROWID=2");
  index_->AddMessage({box_, "<m4>", "Ann", "a@x", "S4", 4, 4, 4});
  const auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ((std::map<std::string, Yielded>{{"<m2>", {kQueryDeleted, false}}, {"<m4>", kNew}}),
            Walk(kIterateChangesSinceLastRun, logger));
  EXPECT_EQ((std::map<int64_t, int64_t>{{1, 1}, {3, 1}, {4, 3}}), History());
  EXPECT_EQ(4u, logger->Messages().size());

  // Every item: the history is left as it is, and incomplete messages are reported here too.
  const auto allLogger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ((std::map<std::string, Yielded>{{"<m1>", kNew}, {"<m3>", kNew}, {"<m4>", kNew}}),
            Walk(kIterateAll, allLogger));
  EXPECT_EQ((std::map<int64_t, int64_t>{{1, 1}, {3, 1}, {4, 3}}), History());
  ASSERT_EQ(4u, allLogger->Messages().size());
  EXPECT_NE(std::wstring::npos, allLogger->Messages()[0].find(L"Apple Mail has not downloaded email content"));
  // Message 4 has no file: it is named by its mailbox (and its name says its sender, date and
  // subject), not by a file that is not there.
  EXPECT_EQ(L"Mailbox /ACC/INBOX", allLogger->Messages()[1]);
  EXPECT_NE(std::wstring::npos, allLogger->Messages()[2].find(L"Subject : S4"));

  // A row another writer left in another state is modified; a reset forgets everything.
  sqlite3_exec(store_->GetStateDatabase(),
               "UPDATE `AppleMailDBStoreSQLITE.FolderAssetHistory` SET STATUS=2 WHERE MESSAGEROWID=1", nullptr, nullptr,
               nullptr);
  EXPECT_EQ((std::map<std::string, Yielded>{{"<m1>", {kQueryModified, true}}}), Walk(kIterateChangesSinceLastRun));
  EXPECT_EQ(kOperationSucceeded, box->UpdateNewAssetStatus(nullptr, nullptr, nullptr, true));
  EXPECT_TRUE(History().empty());
  EXPECT_EQ(kOperationSucceeded, box->UpdateNewAssetStatus(nullptr, nullptr, nullptr, false));
  EXPECT_EQ((std::map<int64_t, int64_t>{{1, 0}, {3, 0}, {4, 0}}), History());
  EXPECT_EQ(3u, UnitCount(kIterateChangesSinceLastRun));
  EXPECT_EQ(3u, Walk(kIterateChangesSinceLastRun).size());
}

// The read-ahead loads each message file through the iterator's deferred loading, on another thread
// while the walk goes on: a walk of every item gives the items and the log of a walk on one thread,
// a file without a message still becomes its row's placeholder. A changes walk, whose outcomes
// depend on the messages, loads them itself.
TEST_F(HistoryTest, ADeferredWalkGivesWhatAWalkOnOneThreadGives) {
  // A row without a file, one whose file holds no message, one whose byte count does not fit.
  index_->AddMessage({box_, "<m4>", "Ann", "a@x", "no file", 4, 4, 4});
  index_->AddMessage({box_, "<m5>", "Ann", "a@x", "blank file", 5, 5, 5});
  WriteBytes(Messages() / "5.emlx", "0\n");
  index_->AddMessage({box_, "<m6>", "Ann", "a@x", "count too large", 6, 6, 6});
  const std::string text = SimpleMessage("count too large");
  WriteBytes(Messages() / "6.emlx", std::to_string(text.size() + 7) + "\n" + text + EmlxTrailer(std::nullopt));
  for (const AssetIteratorType type : {kIterateAll, kIterateChangesSinceLastRun}) {
    std::vector<testing::WalkRecord> records;
    std::vector<std::map<int64_t, int64_t>> histories;
    for (const bool deferred : {false, true}) {
      ASSERT_EQ(box->UpdateNewAssetStatus(nullptr, nullptr, nullptr, true), kOperationSucceeded);
      records.push_back(testing::WalkItems(*box, type, deferred));
      histories.push_back(History());
    }
    EXPECT_EQ(records[1].deferred, type == kIterateAll ? 6u : 0u);
    EXPECT_EQ(records[0].items, records[1].items);
    EXPECT_EQ(records[0].log, records[1].log);
    EXPECT_EQ(histories[0], histories[1]);
    ASSERT_EQ(records[0].items.size(), 6u);
    EXPECT_GE(records[0].log.size(), 9u) << "two placeholders and the count's note";
    for (const size_t placeholder : {3, 4}) {
      EXPECT_NE(records[0].items[placeholder].flags & kAssetFlagIncomplete, 0u) << placeholder;
    }
  }
}

TEST_F(HistoryTest, RowsWithoutMessageIdGoUnderTheirRowIdentity) {
  index_->AddMessage({box_, std::nullopt, "Bob", "b@x", "No id", 7, 8, 5});
  const std::map<std::string, Yielded> yielded = Walk(kIterateAll);
  const std::string identity = store_->GetRowIdentity(5);
  ASSERT_EQ(0u, identity.rfind("UID:", 0));
  EXPECT_EQ(1u, yielded.count(identity));
  EXPECT_EQ(4u, yielded.size());
  boost::shared_ptr<IAsset> asset;
  EXPECT_EQ(kOperationSucceeded, box->RetrieveAsset(identity, nullptr, nullptr, nullptr, asset));
  EXPECT_TRUE(asset);
}

TEST_F(HistoryTest, NoItemResultsAndCancellation) {
  const auto iterator = box->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  const auto before = iterator->GetCurrent();
  EXPECT_FALSE(before->GetAsset());
  EXPECT_EQ(0, before->GetUnits());
  EXPECT_EQ(kOperationFailed, before->GetStatus());

  const auto root = store_->FindFolderByMailboxId(kNoMailboxId);
  const auto rootIterator = root->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  EXPECT_EQ(kOperationSucceeded, rootIterator->Begin());
  EXPECT_FALSE(rootIterator->HasCurrent());
  EXPECT_EQ(kOperationFailed, root->UpdateNewAssetStatus(nullptr, nullptr, nullptr, false));

  class Cancelled : public ZentrelCommon::ICancelable {
   public:
    bool IsCancelled() override { return true; }
    void Cancel() override {}
  };
  const auto cancelled =
      box->GetAssetIterator(kIterateChangesSinceLastRun, nullptr, boost::make_shared<Cancelled>(), nullptr);
  EXPECT_EQ(kOperationAborted, cancelled->Begin());
  EXPECT_FALSE(cancelled->HasCurrent());
  EXPECT_TRUE(History().empty());
}

// A statement that fails is an error with SQLite's own words: here the history table has gone from
// the state database, and neither a walk nor a reset of the history passes for done.
TEST_F(HistoryTest, FailedStatementsAreErrorsWithSQLitesMessage) {
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(store_->GetStateDatabase(), "DROP TABLE `AppleMailDBStoreSQLITE.FolderAssetHistory`", nullptr,
                         nullptr, nullptr));
  const auto logger = boost::make_shared<RecordingLogger>();
  const auto iterator = box->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
  EXPECT_EQ(kOperationFailed, iterator->Begin());
  EXPECT_FALSE(iterator->HasCurrent());
  ASSERT_EQ(1u, logger->Messages().size());
  EXPECT_EQ(
      L"[Error] The messages of the mailbox /ACC/INBOX cannot be walked (its history): no such table: "
      L"AppleMailDBStoreSQLITE.FolderAssetHistory (code 1)",
      logger->Messages()[0]);
  EXPECT_EQ(kOperationFailed, box->UpdateNewAssetStatus(nullptr, nullptr, nullptr, true));
  EXPECT_EQ(kOperationFailed, store_->ClearAssetQuery(""));
  uint64_t count = 0;
  EXPECT_EQ(kOperationFailed,
            box->GetAssetIterator(kIterateChangesSinceLastRun, nullptr, nullptr, nullptr)->GetUnitCount(count));
}

TEST_F(HistoryTest, LabelViewsWalkTheirLabels) {
  const int64_t label = index_->AddMailbox("imap://ACC/Starred", box_);
  index_->AddLabel(label, 3);
  fs::create_directories(folder_.Path() / "V9/ACC/Starred.mbox");
  store_->Close(nullptr, nullptr);
  ASSERT_EQ(kOperationSucceeded, store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  box = store_->FindFolderByMailboxId(label);
  ASSERT_TRUE(box);
  EXPECT_EQ((std::map<std::string, Yielded>{{"<m3>", kNew}}), Walk(kIterateAll));
}

// ---- Status import ----

// A store whose all-asset iterator hands out fixed records.
class RecordStore : public AssetStoreBase {
 public:
  explicit RecordStore(std::vector<AssetInfo> records)
      : AssetStoreBase("/records", L"", kStoreMBOXFiles, ""), records_(std::move(records)) {}
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing, int32_t flag,
                           const boost::shared_ptr<void>& h1, const boost::shared_ptr<void>& h2) override {
    return OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, flag, h1, h2);
  }
  bool SupportsFolderType(int32_t) const override { return true; }
  boost::shared_ptr<IAssetIterator> GetAllAssetIterator() override {
    class Records : public IAssetIterator {
     public:
      explicit Records(std::vector<AssetInfo> records) : records_(std::move(records)) {}
      OperationResultCode Begin() override { return kOperationSucceeded; }
      OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
      boost::shared_ptr<IAssetQueryResult> GetCurrent() override { return {}; }
      void Increment() override { ++at_; }
      bool HasCurrent() override { return at_ < records_.size(); }
      OperationResultCode GetUnitCount(uint64_t& count) override {
        count = records_.size();
        return kOperationSucceeded;
      }
      AssetInfo GetCurrentAssetInfo() override { return records_[at_]; }

     private:
      std::vector<AssetInfo> records_;
      size_t at_ = 0;
    };
    return boost::make_shared<Records>(records_);
  }

 private:
  std::vector<AssetInfo> records_;
};

TEST_F(HistoryTest, StatusImportFromAnotherStore) {
  const std::string id = std::to_string(box_);
  const auto source = boost::make_shared<RecordStore>(std::vector<AssetInfo>{
      AssetInfo("a", "<m1>", id, kAssetEmail, 0x4),
      AssetInfo("b", "<m2>", id, kAssetEmail, 0xFFFFFFFF),
      AssetInfo("c", "<unknown-1>", id, kAssetEmail, 0),
      AssetInfo("d", "<unknown-2>", id, kAssetEmail, 0),
      AssetInfo("e", "<m3>", id, kAssetContact, 0),
      AssetInfo("f", "<m3>", "999", kAssetEmail, 0),
      AssetInfo("g", "<m3>", "x", kAssetEmail, 0),
      AssetInfo("skip", "<m3>", id, kAssetEmail, 0),
  });
  EXPECT_EQ(kOperationFailed, store_->MapSourceStoreStatus(source, nullptr));
  ASSERT_EQ(kOperationSucceeded, source->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  const auto filter = [](const AssetInfo& info) { return info.itemId != "skip"; };
  EXPECT_EQ(kOperationSucceeded, store_->MapSourceStoreStatus(source, filter));
  EXPECT_EQ((std::map<int64_t, int64_t>{{-2, 1}, {-1, 1}, {1, 3}, {2, 1}}), History());
  // A later import replaces the placeholders of the earlier one.
  EXPECT_EQ(kOperationSucceeded, store_->MapSourceStoreStatus(source, filter));
  EXPECT_EQ((std::map<int64_t, int64_t>{{-2, 1}, {-1, 1}, {1, 3}, {2, 1}}), History());

  store_->ClearAssetQuery("");
  ASSERT_EQ(kOperationSucceeded, store_->SetBoolPreference("com.quellbrone.PRE_DB_SCHEMA_FREEZE_2", true));
  EXPECT_EQ(kOperationSucceeded, store_->MapSourceStoreStatus(source, filter));
  EXPECT_TRUE(History().empty());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
