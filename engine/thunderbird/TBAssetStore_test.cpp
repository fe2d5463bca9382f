/*
 * Exercises a mail store opened on a Thunderbird or Postbox profile folder, together with the
 * SQLite state database in which it records folders, messages and summary stamps. Most tests write
 * mbox folders and their .msf summaries to a temporary folder, open a store or build folders by
 * hand, synchronise, and then read the TBStore tables with plain SQL, so that what is checked is
 * what was stored. Tests that reopen a store pass a state database path, and the second store must
 * find what the first one left. The last group watches real files but takes its time from a
 * harness, so quiet periods pass without waiting.
 */
#include "engine/thunderbird/TBAssetStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/AwaitCondition.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/testing/AutoupdateHarness.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/framework/testing/WatchCountingStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using tb_testing::MakeMessage;
using tb_testing::TestMessage;

// The result of sqlite3_exec is dropped: a statement that fails to compile or yields no row never
// runs the callback and leaves -1. A count can't be negative, so an expectation of 0 rows isn't
// met by a mistyped table name.
int64_t QueryInt(sqlite3* db, const std::string& sql) {
  int64_t value = -1;
  sqlite3_exec(db, sql.c_str(), ExecCallbackInt64, &value, nullptr);
  return value;
}

// No row, or a failed statement, leaves the text empty, so comparing against text that isn't empty
// also proves that the row exists.
std::string QueryText(sqlite3* db, const std::string& sql) {
  std::string text;
  sqlite3_exec(db, sql.c_str(), ExecCallbackString, &text, nullptr);
  return text;
}

// Constructs the store without opening it. The state database and its tables are there from
// construction, and several tests rely on that to query or prepare them before Open.
boost::shared_ptr<TBAssetStore> MakeStore(const std::string& path, bool postbox = false, bool scan = true,
                                          const std::string& stateDb = "") {
  return boost::make_shared<TBAssetStore>(path, L"", stateDb, postbox, scan);
}

OperationResultCode OpenStore(const boost::shared_ptr<TBAssetStore>& store,
                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr) {
  return store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr);
}

TEST(TBAssetStoreTest, IdentityAndStateTables) {
  TempFolder folder;
  const auto thunderbird = MakeStore(folder.Path().string());
  EXPECT_EQ(thunderbird->GetDisplayName(), L"Mozilla Email Database");
  EXPECT_EQ(thunderbird->GetStoreType(), kStoreThunderbird);
  EXPECT_EQ(MakeStore(folder.Path().string(), true)->GetStoreType(), kStorePostbox);
  // The store is asked about a range of type numbers, 0 to 11, and must decline each of them.
  for (int type = 0; type < 12; ++type) EXPECT_FALSE(thunderbird->SupportsFolderType(type));
  sqlite3* db = thunderbird->GetStateDatabase();
  for (const char* table : {"TBStore.MorkFoldersV1", "TBStore.MorkFoldersV1UIDUpdated",
                            "TBStore.MorkFoldersTimeStampV1", "TBStore.MorkAssetsV1"}) {
    // The store was never opened, so a count of 1 shows that the constructor alone creates the
    // table.
    EXPECT_EQ(QueryInt(db, std::string("select count(*) from sqlite_master where name='") + table + "'"), 1) << table;
  }
}

TEST(TBAssetStoreTest, AStateDatabaseFileIsAsPrivateAsAnyStoresOne) {
  TempFolder folder;
  const std::string tbPath = folder.File("tb.db");
  // Each store below lives in a block of its own, so the test has let go of both before it
  // examines the files they created.
  const std::string basePath = folder.File("base.db");
  { MakeStore(folder.Path().string(), false, true, tbPath); }
  { boost::make_shared<MBOXAssetStore>(folder.Path().string(), L"x", basePath, kStoreMBOXFiles); }
  struct stat tb {
  }, base{};
  ASSERT_EQ(::stat(tbPath.c_str(), &tb), 0);
  ASSERT_EQ(::stat(basePath.c_str(), &base), 0);
  // The mask keeps the permission bits and drops the file type. Comparing with the other store's
  // file, instead of a fixed mode, keeps the test independent of the umask it runs under.
  EXPECT_EQ(tb.st_mode & 0777, base.st_mode & 0777);
}

TEST(TBAssetStoreTest, ARefusedProfileIsLoggedOnceAndLeavesTheStoreClosed) {
  TempFolder folder;
  // The folder is empty and scanning is turned off, which is the combination that Open must
  // refuse.
  const auto store = MakeStore(folder.Path().string(), false, /*scan=*/false);
  const auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ(OpenStore(store, logger), kOperationFailed);
  // Fatal on a mismatch, because the next line reads the first entry and would run off an empty
  // list.
  ASSERT_EQ(logger->Lines().size(), 1u);
  const std::wstring& line = logger->Lines()[0].message;
  // Only the end of the message is compared: it must name the refused folder, while the wording
  // before the path is free to change.
  EXPECT_TRUE(line.ends_with(folder.Path().wstring())) << line;
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolder());
}

// The rows of a tree's folders are recorded together when it is built, many to a statement: each
// folder gets the FOLDERID recording its row alone would have given it (the next free one, in the
// order the folders are made), and a store opened again on the same state database finds them all.
TEST(TBAssetStoreTest, TreeFolderRowsAreRecordedManyToAStatement) {
  TempFolder folder;
  // Large enough to tell batching from single inserts: the folders are F100 to F229, and the limit
  // checked below is 130 / 16, which is 8 statements in integer division.
  constexpr int kFolders = 130;
  for (int i = 0; i < kFolders; ++i) {
    std::vector<TestMessage> messages = {MakeMessage(1, "one")};
    tb_testing::WriteMboxFolder(folder.Path() / "Mail" / ("F" + std::to_string(100 + i)), messages);
  }
  const std::string stateDb = (folder.Path() / "state.db").string();
  // The statements that insert folder rows, counted as they start.
  struct Inserts {
    // SQLite calls this as each statement starts, with the context given at registration and, as
    // the last argument, the SQL text.
    static int Count(unsigned, void* context, void*, void* sql) {
      // Searching backwards from position 0 can only match at the very start, so this is a test
      // for a prefix. The closing backquote keeps tables whose names merely begin the same way
      // from being counted.
      if (std::string_view(static_cast<const char*>(sql)).rfind("INSERT INTO `TBStore.MorkFoldersV1`", 0) == 0) {
        ++*static_cast<int*>(context);
      }
      return 0;
    }
  };
  std::map<std::string, int64_t> ids;
  // The first pass records the rows and remembers each folder's id by UID. Its store is released
  // at the end of the pass, so the second works from what is in the file.
  for (const bool again : {false, true}) {
    const auto store = MakeStore(folder.Path().string(), false, true, stateDb);
    int inserts = 0;
    // Set before Open, because opening is what builds the tree and inserts the rows. The queries
    // made further down are SELECT statements and don't disturb the count.
    sqlite3_trace_v2(store->GetStateDatabase(), SQLITE_TRACE_STMT, &Inserts::Count, &inserts);
    ASSERT_EQ(OpenStore(store), kOperationSucceeded);
    std::list<boost::shared_ptr<IAssetFolder>> folders;
    TBAssetStore::CollectFolders(store->GetRootFolder(), folders, nullptr);
    // Strictly more than 130, as the Mail folder that holds them is part of the tree as well.
    ASSERT_GT(folders.size(), static_cast<size_t>(kFolders));
    std::set<int64_t> distinct;
    for (const auto& made : folders) {
      const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(made);
      ASSERT_TRUE(tb);
      const int64_t id = tb->FolderId();
      // The id held in memory must be the ROWID under which the database knows that UID. With
      // batched inserts the ids have to be matched to their rows, and a slip by one would show
      // here.
      EXPECT_EQ(QueryInt(store->GetStateDatabase(),
                         "SELECT ROWID FROM `TBStore.MorkFoldersV1` WHERE FOLDERUID = '" + tb->GetUID() + "'"),
                id)
          << tb->GetUID();
      distinct.insert(id);
      if (again) {
        EXPECT_EQ(ids[tb->GetUID()], id) << tb->GetUID();
      } else {
        ids[tb->GetUID()] = id;
      }
    }
    // A set drops duplicates, so equal sizes mean that no two folders share an id.
    EXPECT_EQ(distinct.size(), folders.size());
    if (!again) {
      // Numbered one after another from the first.
      EXPECT_EQ(*distinct.rbegin() - *distinct.begin() + 1, static_cast<int64_t>(folders.size()));
      // At most 8 statements for more than 130 rows means over 16 rows to a statement on average.
      EXPECT_LE(inserts, kFolders / 16) << "rows inserted many to a statement";
    } else {
      EXPECT_EQ(inserts, 0) << "every row is found again";
    }
    // The trace holds a pointer to the local counter, so it is removed before the counter goes out
    // of scope. The store is declared earlier and therefore outlives the counter.
    sqlite3_trace_v2(store->GetStateDatabase(), 0, nullptr, nullptr);
  }
}

// A folder whose row the store has just inserted has no message rows and no stamp yet: its first
// synchronisation records its rows without looking either up. A folder whose row was found, or
// that shares its UID with one synchronised before, looks them up and records no row twice.
TEST(TBAssetStoreTest, AFolderNewToTheStateDatabaseLooksUpNoRowsOfIt) {
  TempFolder folder;
  const std::vector<std::string> names = {"A", "B", "C"};
  std::vector<std::vector<TestMessage>> mail(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // One message in each of three folders, so a complete first synchronisation leaves three
    // message rows.
    mail[i] = {MakeMessage(1, "one")};
    tb_testing::WriteMboxFolder(folder.Path() / "Mail" / names[i], mail[i]);
  }
  const std::string stateDb = (folder.Path() / "state.db").string();
  // The statements that read message rows or summary stamps, counted as they start.
  struct LookUps {
    static int Count(unsigned, void* context, void*, void* sql) {
      const std::string_view text(static_cast<const char*>(sql));
      // Both conditions are needed: inserts into these tables aren't look-ups, and a SELECT on the
      // folder table, which finds the folder's own row, is allowed.
      if (text.rfind("SELECT", 0) == 0 && (text.find("`TBStore.MorkAssetsV1`") != std::string_view::npos ||
                                           text.find("`TBStore.MorkFoldersTimeStampV1`") != std::string_view::npos)) {
        ++*static_cast<int*>(context);
      }
      return 0;
    }
  };
  // The look-ups made while each of `folders` is synchronised.
  const auto lookUpsSyncing = [](sqlite3* db, const std::vector<boost::shared_ptr<TBMorkFolder>>& folders) {
    int lookUps = 0;
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &LookUps::Count, &lookUps);
    for (const auto& made : folders) {
      // The null test comes first, so a folder that wasn't found is reported as a failed
      // expectation instead of being dereferenced.
      EXPECT_TRUE(made && made->SyncMsf(nullptr) == kOperationSucceeded);
    }
    // The counter is a local of this lambda, so the trace must end before it returns. This also
    // keeps the row counts queried afterwards out of the tally.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    return lookUps;
  };
  // The folders of `names` of a store opened on the profile.
  const auto openFolders = [&](const boost::shared_ptr<TBAssetStore>& store) {
    EXPECT_EQ(OpenStore(store), kOperationSucceeded);
    std::vector<boost::shared_ptr<TBMorkFolder>> folders;
    for (const std::string& name : names) {
      // The names are widened character by character, which is enough for the plain ASCII names
      // used here.
      folders.push_back(boost::dynamic_pointer_cast<TBMorkFolder>(
          store->GetRootFolder()->GetSubFolder(L"Mail")->GetSubFolder(std::wstring(name.begin(), name.end()))));
    }
    return folders;
  };
  const auto rows = [](sqlite3* db) { return QueryInt(db, "SELECT count(*) FROM `TBStore.MorkAssetsV1`"); };
  {
    const auto store = MakeStore(folder.Path().string(), false, true, stateDb);
    // The argument openFolders(store) is evaluated before the lambda's body sets the trace, so
    // statements run while opening aren't counted, only those of the synchronisation.
    EXPECT_EQ(lookUpsSyncing(store->GetStateDatabase(), openFolders(store)), 0);
    EXPECT_EQ(rows(store->GetStateDatabase()), 3);

    // A second folder of the first one's UID, its row found: its summary, grown, adds one row.
    mail[0].push_back(MakeMessage(2, "two"));
    tb_testing::WriteMboxFolder(folder.Path() / "Mail" / names[0], mail[0]);
    const boost::shared_ptr<IAssetFolder> mailFolder = store->GetRootFolder()->GetSubFolder(L"Mail");
    // Built by hand on the same path and parent, so it gets the UID of the folder already in the
    // tree but is a separate object that has never been synchronised.
    const auto again = boost::make_shared<TBMorkFolder>((folder.Path() / "Mail" / names[0]).string(), L"A", store,
                                                        mailFolder, store->GetStateDatabase(), kTBFolderLocal);
    ASSERT_EQ(again->GetUID(), mailFolder->GetSubFolder(L"A")->GetUID());
    EXPECT_GT(lookUpsSyncing(store->GetStateDatabase(), {again}), 0);
    // Message 1 was recorded by the first folder and must not be added again: 3 rows plus message
    // 2 make 4.
    EXPECT_EQ(rows(store->GetStateDatabase()), 4);
  }
  // Opened again, every row is found: the summaries, grown, add one row each.
  for (size_t i = 1; i < names.size(); ++i) {
    mail[i].push_back(MakeMessage(2, "two"));
    tb_testing::WriteMboxFolder(folder.Path() / "Mail" / names[i], mail[i]);
  }
  const auto store = MakeStore(folder.Path().string(), false, true, stateDb);
  EXPECT_GT(lookUpsSyncing(store->GetStateDatabase(), openFolders(store)), 0);
  // A adds nothing this time, while B and C add one row each to the 4 already there.
  EXPECT_EQ(rows(store->GetStateDatabase()), 6);
}

// A summary as the count read it is examined for the synchronisation, not opened again; one
// written since is opened. A synchronisation handed a summary examined only, whose reading by the
// count is not of what it examined, opens it and records what it holds now.
TEST(TBAssetStoreTest, ASummaryAsTheCountReadItIsExaminedNotOpened) {
  TempFolder folder;
  std::vector<TestMessage> mail = {MakeMessage(1, "one"), MakeMessage(2, "two")};
  const std::filesystem::path mailPath = folder.Path() / "Mail" / "A";
  tb_testing::WriteMboxFolder(mailPath, mail);
  const auto store = MakeStore(folder.Path().string(), false, true, (folder.Path() / "state.db").string());
  ASSERT_EQ(OpenStore(store), kOperationSucceeded);
  const auto a =
      boost::dynamic_pointer_cast<TBMorkFolder>(store->GetRootFolder()->GetSubFolder(L"Mail")->GetSubFolder(L"A"));
  ASSERT_TRUE(a);
  // The kept reading that the next call depends on has been made by this point, with two messages
  // in the summary.
  ASSERT_EQ(a->GetUnitCount(), 2);
  struct stat status {};
  bool measured = false;
  // The result is a file descriptor, and -1 here means that none was opened because the kept
  // reading still matches. The measured flag then says that status has been filled in, which the
  // size check confirms.
  EXPECT_EQ(a->OpenSummaryUnlessKept(status, measured), -1);
  EXPECT_TRUE(measured);
  EXPECT_EQ(status.st_size, static_cast<off_t>(std::filesystem::file_size(a->SummaryPath())));

  // Written since the count: the reading kept is not of it.
  mail.push_back(MakeMessage(3, "three"));
  tb_testing::WriteMboxFolder(mailPath, mail);
  // The time is pushed five seconds ahead so that the summary differs from the kept reading even
  // where both writes fall within one tick of the file system's clock.
  std::filesystem::last_write_time(a->SummaryPath(),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  const int opened = a->OpenSummaryUnlessKept(status, measured);
  EXPECT_GE(opened, 0);
  EXPECT_FALSE(measured);
  // A descriptor that is handed out belongs to the caller, so the test closes it.
  if (opened >= 0) ::close(opened);
  // With measured false the test takes the file's status itself. The synchronisation then gets a
  // current status, no descriptor, and a kept reading that is out of date.
  ASSERT_EQ(::stat(a->SummaryPath().c_str(), &status), 0);
  EXPECT_EQ(a->SyncMsf(-1, status, nullptr), kOperationSucceeded);
  // Three rows prove that the summary was read afresh; the reading made by the count held only two
  // messages.
  EXPECT_EQ(QueryInt(store->GetStateDatabase(), "SELECT count(*) FROM `TBStore.MorkAssetsV1`"), 3);
}

TEST(TBAssetStoreTest, AStoreOpensOnceAndMigratesOlderFolderTables) {
  TempFolder folder;
  std::vector<TestMessage> messages = {MakeMessage(1, "one")};
  tb_testing::WriteMboxFolder(folder.Path() / "Mail" / "Inbox", messages);
  const auto store = MakeStore(folder.Path().string());
  sqlite3* db = store->GetStateDatabase();
  const std::string summary = (folder.Path() / "Mail" / "Inbox.msf").string();
  // The old tables are planted between construction and Open. Row 40 names the summary of a folder
  // that exists, row 41 one that doesn't, and the stamp belongs to the existing folder.
  sqlite3_exec(db,
               ("CREATE TABLE `TBStore.MorkFolders` (`ROWID` INTEGER PRIMARY KEY, `PATH` TEXT);"
                "INSERT INTO `TBStore.MorkFolders` VALUES(40, '" +
                summary +
                "'), (41, '/nowhere.msf');"
                "CREATE TABLE `TBStore.MorkFoldersTimeStamp` (`ROWID` INTEGER PRIMARY KEY, `PATH` TEXT, "
                "`LASTMODIFIEDTIME` INTEGER);"
                "INSERT INTO `TBStore.MorkFoldersTimeStamp` VALUES(1, '" +
                summary + "', 1234);")
                   .c_str(),
               nullptr, nullptr, nullptr);
  ASSERT_EQ(OpenStore(store), kOperationSucceeded);
  const auto inbox =
      boost::dynamic_pointer_cast<TBMorkFolder>(store->GetRootFolder()->GetSubFolder(L"Mail")->GetSubFolder(L"Inbox"));
  ASSERT_TRUE(inbox);
  // The row keeps its number, 40, while the summary path in it is replaced by the folder's UID.
  // Message rows refer to folders by that number, so it has to survive the move.
  EXPECT_EQ(QueryText(db, "SELECT FOLDERUID FROM `TBStore.MorkFoldersV1` WHERE ROWID=40"), inbox->GetUID());
  // No folder in the profile answers to this path, so the row is kept with the path itself as its
  // UID instead of being dropped.
  EXPECT_EQ(QueryText(db, "SELECT FOLDERUID FROM `TBStore.MorkFoldersV1` WHERE ROWID=41"), "/nowhere.msf");
  // The stamp moves over too, now found by UID and no longer by path.
  EXPECT_EQ(QueryInt(db, "SELECT LASTMODIFIEDTIME FROM `TBStore.MorkFoldersTimeStampV1` WHERE FOLDERUID='" +
                             inbox->GetUID() + "'"),
            1234);
  // Names containing V1 are the current tables; nothing else that starts with the old prefix may
  // remain.
  EXPECT_EQ(QueryInt(db,
                     "select count(*) from sqlite_master where name like 'TBStore.MorkFolders%' and name not like "
                     "'%V1%'"),
            0);
  // A second Open of the open store changes nothing.
  const int64_t folders = QueryInt(db, "SELECT count(*) FROM `TBStore.MorkFoldersV1`");
  EXPECT_EQ(OpenStore(store), kOperationSucceeded);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM `TBStore.MorkFoldersV1`"), folders);
}

TEST(TBAssetStoreTest, TheOldestMessageTableMovesIntoTheCurrentOne) {
  TempFolder folder;
  const auto store = MakeStore(folder.Path().string());
  sqlite3* db = store->GetStateDatabase();
  // Brings the database to the current version first, so the old table is planted in one that
  // already counts as up to date. The second call must move it all the same.
  store->UpdateDatabaseSchema();
  EXPECT_EQ(ReadDBSchemaVersion(db), kDBSchemaMinorVersion);
  sqlite3_exec(db,
               "CREATE TABLE `TBStore.MorkAssets` (`ROWID` INTEGER PRIMARY KEY, `FOLDERID` INTEGER, `MSGKEY` INTEGER, "
               "`OFFSET` INTEGER, `ACTUALSIZE` INTEGER, `DISKSIZE` INTEGER, `MSGID` TEXT, `TIME` INTEGER, "
               "`DISPLAYDETAIL` TEXT, `MORKASSETUID` TEXT, `PROCESSED` INTEGER);"
               "INSERT INTO `TBStore.MorkAssets` VALUES(9, 3, 7, 100, 50, 50, 'id', 5, 'detail', '77', 1),"
               "(10, 3, 8, 200, 50, 50, 'id2', 5, 'detail', '78', 0);",
               nullptr, nullptr, nullptr);
  store->UpdateDatabaseSchema();
  // Both old rows arrive. The old table has no FLAGS or STORETOKEN column, so these take the
  // values 0 and NULL.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM `TBStore.MorkAssetsV1` WHERE FLAGS=0 AND STORETOKEN IS NULL"), 2);
  // The old PROCESSED value becomes QUERYSTATUS: the row with UID 77 was planted with 1 and must
  // still read 1.
  EXPECT_EQ(QueryInt(db, "SELECT QUERYSTATUS FROM `TBStore.MorkAssetsV1` WHERE MORKASSETUID='77'"), 1);
  EXPECT_EQ(QueryInt(db, "select count(*) from sqlite_master where name='TBStore.MorkAssets'"), 0);
}

// Tests folders without opening the store: they are constructed directly under a root made by
// hand, so no tree is scanned and each test decides which folders exist.
class TBFolderTest : public ::testing::Test {
 protected:
  // The path is that of the mail file, without .msf; the folder derives its summary path from it.
  // The root is passed as the parent, and AddSubFolder makes the link in the other direction.
  boost::shared_ptr<TBMorkFolder> Folder(const std::string& mailPath, const std::wstring& name = L"") {
    const auto folder =
        boost::make_shared<TBMorkFolder>(mailPath, name, store_, root_, store_->GetStateDatabase(), kTBFolderLocal);
    root_->AddSubFolder(folder);
    return folder;
  }

  // Members are initialised in the order of declaration and each needs the one before: the store
  // takes the folder's path, and the root takes the store and its database.
  TempFolder temp_;
  boost::shared_ptr<TBAssetStore> store_ = MakeStore(temp_.Path().string());
  boost::shared_ptr<TBMorkFolder> root_ = boost::make_shared<TBMorkFolder>(
      "", L"Store Root", store_, boost::weak_ptr<IAssetFolder>(), store_->GetStateDatabase(), kTBFolderRoot);
};

TEST_F(TBFolderTest, AFolderKeepsItsRowByUIDAndQuotesNeverReachTheStatement) {
  EXPECT_EQ(root_->GetFolderType(), kFolderStoreRoot);
  // The path holds both kinds of quote and a semicolon, so it would break or end a statement in
  // which it was pasted as text.
  const auto a = Folder(temp_.File("it's \"quoted\"; DROP TABLE x"));
  EXPECT_EQ(a->GetFolderType(), kFolderMail);
  const auto again = boost::make_shared<TBMorkFolder>(a->MailPath(), L"", store_, root_, store_->GetStateDatabase(), 1);
  EXPECT_EQ(again->FolderId(), a->FolderId());
  const auto b = Folder(temp_.File("other"));
  // Consecutive ids also show that the second object for the first path inserted no row in
  // between.
  EXPECT_EQ(b->FolderId(), a->FolderId() + 1);
  // A UID with a quote has to survive an update as well as an insert. The change is recorded in a
  // table of its own, under the folder's unchanged id.
  EXPECT_TRUE(a->SetUID("new'uid"));
  EXPECT_EQ(
      QueryText(store_->GetStateDatabase(),
                "SELECT FOLDERUID FROM `TBStore.MorkFoldersV1UIDUpdated` WHERE ROWID=" + std::to_string(a->FolderId())),
      "new'uid");
}

TEST_F(TBFolderTest, TheUnitCountIsTheSummarysRowCount) {
  std::vector<TestMessage> messages = {MakeMessage(1, "one"), MakeMessage(2, "two"), MakeMessage(3, "three")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  // Empty and Broken have a summary but no mail file, and Missing has neither, so the counts can
  // only come from the summaries.
  tb_testing::WriteFile(temp_.Path() / "Empty.msf", "");
  tb_testing::WriteFile(temp_.Path() / "Broken.msf", "not a Mork file at all, not at all, not at all\n");
  DiagnosticCapture capture;
  const auto inbox = Folder(temp_.File("Inbox"));
  const auto empty = Folder(temp_.File("Empty"));
  const auto missing = Folder(temp_.File("Missing"));
  const auto broken = Folder(temp_.File("Broken"));
  // A summary that is empty, absent or unreadable still yields success, with a count of 0.
  for (const auto& folder : {inbox, empty, missing, broken}) EXPECT_EQ(folder->UpdateUnitCount(), kOperationSucceeded);
  EXPECT_EQ(inbox->GetUnitCount(), 3);
  EXPECT_EQ(empty->GetUnitCount(), 0);
  EXPECT_EQ(missing->GetUnitCount(), 0);
  EXPECT_EQ(broken->GetUnitCount(), 0);
  EXPECT_EQ(capture.Count("MorkDB creation failed for following file: " + broken->SummaryPath()), 1);
  EXPECT_EQ(capture.Count("MorkDB creation failed"), 1) << "only the unreadable summary is reported";
}

TEST_F(TBFolderTest, PlaceholderNamesFollowTheMailPaths) {
  const auto archives = Folder(temp_.File("Archives"));
  // Follows the profile's layout, in which the children of Archives lie in Archives.sbd. The
  // parent given is archives, not the root.
  const auto year = boost::make_shared<TBMorkFolder>(temp_.File("Archives.sbd/2020.mbox"), L"", store_, archives,
                                                     store_->GetStateDatabase(), kTBFolderLocal);
  archives->AddSubFolder(year);
  EXPECT_EQ(archives->GetPlaceholderName(), "%2FArchives%2F");
  // %2F is an encoded slash, so this reads /Archives/2020/: the .sbd and .mbox endings are dropped
  // and the parent's name comes first.
  EXPECT_EQ(year->GetPlaceholderName(), "%2FArchives%2F2020%2F");
}

// A source whose all-items walk yields the given records.
class RecordsSource : public FakeSourceStore {
 public:
  explicit RecordsSource(std::vector<AssetInfo> records) : FakeSourceStore({}), records_(std::move(records)) {}

  boost::shared_ptr<IAssetIterator> GetAllAssetIterator() override {
    struct Walk : IAssetIterator {
      std::vector<AssetInfo> records;
      size_t at = 0;
      OperationResultCode Begin() override { return kOperationSucceeded; }
      OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
      // Deliberately empty: this walk offers its records through GetCurrentAssetInfo, and code
      // that reads the current result gets null.
      boost::shared_ptr<IAssetQueryResult> GetCurrent() override { return {}; }
      void Increment() override { ++at; }
      bool HasCurrent() override { return at < records.size(); }
      OperationResultCode GetUnitCount(uint64_t& count) override {
        count = records.size();
        return kOperationSucceeded;
      }
      // Not bounds-checked, so it may be called only while HasCurrent is true.
      AssetInfo GetCurrentAssetInfo() override { return records[at]; }
    };
    auto walk = boost::make_shared<Walk>();
    // Each walk receives its own copy and starts at 0, so the same source can be walked
    // repeatedly.
    walk->records = records_;
    return walk;
  }

 private:
  std::vector<AssetInfo> records_;
};

TEST_F(TBFolderTest, ClearingForgetsOneFolderOrAll) {
  std::vector<TestMessage> messages = {MakeMessage(1, "one")};
  tb_testing::WriteMboxFolder(temp_.Path() / "A", messages);
  tb_testing::WriteMboxFolder(temp_.Path() / "B", messages);
  const auto a = Folder(temp_.File("A"));
  const auto b = Folder(temp_.File("B"));
  ASSERT_EQ(a->SyncMsf(nullptr), kOperationSucceeded);
  ASSERT_EQ(b->SyncMsf(nullptr), kOperationSucceeded);
  sqlite3* db = store_->GetStateDatabase();
  const auto count = [&](const char* table) {
    return QueryInt(db, std::string("SELECT count(*) FROM `") + table + "`");
  };
  // Clearing a UID that has no row isn't an error and must leave the other folders' rows alone.
  EXPECT_EQ(store_->ClearAssetQuery("no such folder"), kOperationSucceeded);
  EXPECT_EQ(count("TBStore.MorkAssetsV1"), 2);
  EXPECT_EQ(store_->ClearAssetQuery(a->GetUID()), kOperationSucceeded);
  EXPECT_EQ(count("TBStore.MorkAssetsV1"), 1);
  // The stamp goes with the message rows; the one that is left is B's.
  EXPECT_EQ(count("TBStore.MorkFoldersTimeStampV1"), 1);
  // Taken before everything is cleared, because the table of updated UIDs is the one that must
  // come through unchanged.
  const int64_t updates = count("TBStore.MorkFoldersV1UIDUpdated");
  EXPECT_EQ(store_->ClearAssetQuery(""), kOperationSucceeded);
  for (const char* table : {"TBStore.MorkAssetsV1", "TBStore.MorkFoldersV1", "TBStore.MorkFoldersTimeStampV1"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("TBStore.MorkFoldersV1UIDUpdated"), updates);
}

TEST(TBAssetStoreMaintenanceTest, AnotherStoresOutcomesAreRecorded) {
  TempFolder folder;
  tb_testing::WriteFile(folder.Path() / "Mail" / "Inbox", "");
  const auto store = MakeStore(folder.Path().string());
  sqlite3* db = store->GetStateDatabase();
  // Gives the source's folder UID the id 7. Records that name this folder should be stored under
  // 7, and records of an unknown folder under 0.
  sqlite3_exec(db, "INSERT INTO `TBStore.MorkFoldersV1UIDUpdated` VALUES(7, 'source folder');", nullptr, nullptr,
               nullptr);
  // Each record tests one rule: a is incomplete and gets status 5, b is plain and gets 1, c has an
  // unknown folder and all flag bits set yet still gets 1, d is no mail and is skipped, and e
  // repeats the UID of a, whose status must stay 5.
  const auto source = boost::make_shared<RecordsSource>(std::vector<AssetInfo>{
      AssetInfo("a", "100", "source folder", kAssetEmail, kAssetFlagIncomplete),
      AssetInfo("b", "101", "source folder", kAssetEmail, 0),
      AssetInfo("c", "102", "unknown folder", kAssetEmail, 0xFFFFFFFF),
      AssetInfo("d", "103", "source folder", kAssetContact, 0),
      AssetInfo("e", "100", "source folder", kAssetEmail, 0),
  });
  // The order matters: neither store is open here, then only this one is, and finally both are.
  // Each of the first two calls must fail.
  EXPECT_EQ(store->MapSourceStoreStatus(source, nullptr), kOperationFailed) << "this store is closed";
  ASSERT_EQ(OpenStore(store), kOperationSucceeded);
  EXPECT_EQ(store->MapSourceStoreStatus(source, nullptr), kOperationFailed) << "the source is closed";
  ASSERT_EQ(source->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  // A callback that returns false leaves nothing recorded, yet the call as a whole succeeds.
  EXPECT_EQ(store->MapSourceStoreStatus(source, [](const AssetInfo&) { return false; }), kOperationSucceeded);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM `TBStore.MorkAssetsV1`"), 0);
  EXPECT_EQ(store->MapSourceStoreStatus(source, nullptr), kOperationSucceeded);
  // Joins each row as folder id, item UID and status, so one comparison covers the values and the
  // number of rows.
  EXPECT_EQ(QueryText(db,
                      "SELECT group_concat(FOLDERID || ':' || MORKASSETUID || ':' || QUERYSTATUS, ' ') FROM "
                      "`TBStore.MorkAssetsV1` ORDER BY ROWID"),
            "7:100:5 7:101:1 0:102:1")
      << "an item already recorded stays as it was";
}

using CountingStore = WatchCountingStore<TBAssetStore>;

// Runs the store against a real file watch while the quiet period is measured on the harness's
// clock. Writes are therefore waited for, and time passes only when a test moves it.
class TBAssetStoreWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files exist before the watch starts, so the tests only append to them and expect
    // modifications, not creations.
    for (const char* name : {"Inbox", "Inbox.msf"}) tb_testing::WriteFile(mail_ / name, "");
    tb_testing::WriteFile(folder_.Path() / "prefs.js", "");
    store_->SetAutoupdateTiming(30, harness_.Timer());
  }
  void TearDown() override {
    // A running watch keeps the store alive, so it is ended here. The pointer can be null because
    // one test releases the store itself.
    if (store_) store_->DisableAutoupdateNotifications();
  }

  void Enable() {
    harness_.Enabling([this] { store_->EnableAutoupdateNotifications(); });
  }
  // One write, reported as one modification; waits until the watch has reported it and the store
  // has handled it.
  void Append(const std::filesystem::path& path) {
    // Read before the write; taken afterwards, it might already include the event and the wait
    // would be for one that never comes.
    const int before = store_->Modified(path.string());
    // The temporary stream is closed at the end of this statement, so the byte has been written
    // out before the wait begins.
    std::ofstream(path, std::ios::binary | std::ios::app) << "x";
    ASSERT_TRUE(store_->AwaitModified(path.string(), before + 1)) << path;
  }

  // The paths and the store are built from this folder, so it comes first. The store comes last
  // and is released before the harness whose timer it uses.
  TempFolder folder_;
  const std::filesystem::path mail_ = folder_.Path() / "Mail" / "Local Folders";
  AutoupdateHarness harness_;
  boost::shared_ptr<CountingStore> store_ =
      boost::make_shared<CountingStore>(folder_.Path().string(), L"", "", false, true);
};

TEST_F(TBAssetStoreWatchTest, ChangesToASummarySettleIntoOneNotification) {
  EXPECT_TRUE(store_->SupportsAutoupdateNotifications());
  Enable();
  // Repeated on purpose: a second watch would report each write twice, which the count of
  // modifications below would reveal.
  Enable();
  harness_.Advance(5);
  Append(mail_ / "Inbox.msf");
  // Shorter than the quiet period of 30, so the first change is still pending when the second
  // arrives.
  harness_.Advance(10);
  const int64_t last = harness_.Now();
  Append(mail_ / "Inbox.msf");
  const int64_t notified = harness_.RunUntilNotified(8);
  // Counted from the first change, the notification would be due at about last + 20. Requiring
  // more than last + 30 shows that the second change restarted the period.
  EXPECT_GT(notified, last + 30) << "the quiet period follows the second change";
  EXPECT_LE(notified, last + 60);
  ASSERT_EQ(harness_.Updates(), 1u);
  EXPECT_EQ(harness_.Notifications()[0]->GetStore().lock(), boost::static_pointer_cast<IAssetStore>(store_));
  EXPECT_EQ(store_->Modified((mail_ / "Inbox.msf").string()), 2) << "enabling twice keeps one watch";

  Append(mail_ / "Inbox");
  Append(folder_.Path() / "prefs.js");
  // Append has already waited until both writes were reported, so -1 means that the store ignored
  // them, not that they had yet to arrive.
  EXPECT_EQ(harness_.RunUntilNotified(6), -1) << "only summaries count";

  // The watch holds the store until it is disabled; then it goes (once the watch thread has let go
  // of the calls it has just made).
  harness_.ForgetNotifications();
  // A weak pointer shows when the store is destroyed without keeping it alive.
  const boost::weak_ptr<CountingStore> weak = store_;
  store_->DisableAutoupdateNotifications();
  // Disabling a second time must do no harm.
  store_->DisableAutoupdateNotifications();
  store_.reset();
  EXPECT_TRUE(AwaitCondition([&] { return weak.expired(); }));
}

TEST_F(TBAssetStoreWatchTest, DisablingEndsTheWatchAndEnablingAgainStartsANewOne) {
  // Nothing has been enabled yet, so this must have no effect and must not prevent the Enable that
  // follows.
  store_->DisableAutoupdateNotifications();
  Enable();
  store_->DisableAutoupdateNotifications();
  // Written directly because no watch is running: Append would wait for a report that can't come.
  std::ofstream(mail_ / "Inbox.msf", std::ios::binary | std::ios::app) << "x";
  Enable();
  Append(mail_ / "Inbox.msf");
  // Events arrive in order: a report of the first write would have come before this one.
  EXPECT_EQ(store_->Modified((mail_ / "Inbox.msf").string()), 1);
  EXPECT_NE(harness_.RunUntilNotified(8), -1);
}

TEST_F(TBAssetStoreWatchTest, OnlyEventsOnSummaryFilesTrigger) {
  enum Event { kCreated, kModified, kRemoved, kRenamed };
  // Only renames use newPath; the other events leave it empty.
  struct Case {
    Event event;
    std::string path;
    std::string newPath;
    bool triggers;
  };
  const std::string dir = mail_.string() + "/";
  // The name must end in .msf in upper or lower case, so a trailing .tmp, a bare msf without the
  // dot, and a path whose last part is .. don't count. A rename counts if either its old or its
  // new name is a summary, even when the old one is empty.
  const Case cases[] = {
      {kCreated, dir + "Inbox.msf", "", true},
      {kModified, dir + "INBOX.MSF", "", true},
      {kRemoved, dir + "Sub.sbd/a.Msf", "", true},
      {kModified, dir + "Inbox", "", false},
      {kModified, dir + "Inbox.msf.tmp", "", false},
      {kModified, folder_.Path().string() + "/prefs.js", "", false},
      {kModified, dir + "msf", "", false},
      {kModified, dir + "x.msf/..", "", false},
      {kRenamed, dir + "a.msf", dir + "a.old", true},
      {kRenamed, dir + "a.tmp", dir + "a.msf", true},
      {kRenamed, "", dir + "a.msf", true},
      {kRenamed, dir + "a.tmp", dir + "a.old", false},
  };
  Enable();
  for (const Case& c : cases) {
    switch (c.event) {
      // The handlers are called directly, so the named files needn't exist and the outcome doesn't
      // depend on how the system reports a change.
      case kCreated:
        store_->OnFileCreated(c.path);
        break;
      case kModified:
        store_->OnFileModified(c.path);
        break;
      case kRemoved:
        store_->OnFileRemoved(c.path);
        break;
      case kRenamed:
        store_->OnFileRenamed(c.path, c.newPath);
        break;
    }
    // Each case runs until it notifies or the wait ends before the next one starts, so a
    // notification is credited to the event that caused it.
    EXPECT_EQ(harness_.RunUntilNotified(5) != -1, c.triggers) << c.path << " " << c.newPath;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
