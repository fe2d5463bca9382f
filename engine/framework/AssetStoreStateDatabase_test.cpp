/*
 * Exercises the SQLite state database of an asset store: how it is created, opened, closed and
 * archived, how preferences live in it, and how the folder tree is saved, compared and migrated.
 * The tests drive a FakeSourceStore and check both its answers and, by plain SQL on the handle
 * from GetStateDatabase, the rows behind them. The store tries to open its database when it is
 * constructed; Open is a later step that fails if the database is absent, unversioned or cannot
 * take the folder-state table. Closing or archiving the database is refused while the store is
 * open. The folder tests share one fixture tree with fixed UIDs and compare the current tree with
 * the last saved one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/testing/FakeSourceStore.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The count starts at -1, which no COUNT(*) can return, so a query that fails is not taken for an
// empty table. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
// returns a value.
int64_t Count(sqlite3* db, const std::string& sql) {
  int64_t count = -1;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), ExecCallbackInt64, &count, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  return count;
}

// The rows of the saved folder state as "NAME|FOLDERID|PARENTFOLDERID|DEFAULTTYPE", by FOLDERID.
std::vector<std::string> SavedFolders(sqlite3* db) {
  std::vector<std::string> rows;
  // In SQLite, joining text with NULL gives NULL, so without IFNULL the root's whole row would be
  // lost; with it the root reads "|%2F|NULL|9". The ORDER BY fixes the row order, which the
  // ElementsAre checks depend on.
  EXPECT_EQ(sqlite3_exec(db,
                         "SELECT NAME || '|' || FOLDERID || '|' || IFNULL(PARENTFOLDERID, 'NULL') || '|' || "
                         "DEFAULTTYPE FROM `AssetStoreBase.FolderStateV1` ORDER BY FOLDERID",
                         ExecCallbackStringList, &rows, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  return rows;
}

// Opens with empty or null arguments and no logger. A test that needs the log messages calls Open
// itself and passes a logger as the fourth argument.
OperationResultCode OpenStore(const boost::shared_ptr<AssetStoreBase>& store) {
  return store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr);
}

// Runs the test body with the working folder moved to a fresh temporary folder.
class InTemporaryWorkingFolder {
 public:
  // The old path is read in the initializer list, before the body changes the working folder,
  // which is shared by the whole process.
  InTemporaryWorkingFolder() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.Path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary folder by the time folder_ goes. This also holds when a failed ASSERT leaves the
  // test early.
  ~InTemporaryWorkingFolder() { std::filesystem::current_path(previous_); }
  const TempFolder& Folder() const { return folder_; }

 private:
  TempFolder folder_;
  std::filesystem::path previous_;
};

// Covers both ways of asking for memory: leaving the path out and passing kInMemoryStateDatabase.
// Both stores use the same name, yet a preference written through one must not show up in the
// other.
TEST(AssetStoreStateDatabaseTest, StoresWithoutAPathHaveTheirOwnDatabasesInMemory) {
  const auto first = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{});
  const auto second =
      boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", kInMemoryStateDatabase);
  for (const auto& store : {first, second}) {
    ASSERT_NE(store->GetStateDatabase(), nullptr);
    EXPECT_EQ(ReadDBSchemaVersion(store->GetStateDatabase()), 220530);
    EXPECT_EQ(Count(store->GetStateDatabase(), "SELECT COUNT(*) FROM `AppPreferences.storepref`"), 0);
    EXPECT_FALSE(store->IsDatabaseUpgradeNeeded());
  }
  ASSERT_EQ(first->Preferences().SetString("key", "first"), kOperationSucceeded);
  std::string value = "none";
  // A key that was never set answers kOperationBusy and leaves the caller's value as it was. A
  // store without a database answers kOperationFailed instead, so the two cases can be told apart.
  EXPECT_EQ(second->Preferences().GetString("key", value), kOperationBusy);
  EXPECT_EQ(value, "none");
}

TEST(AssetStoreStateDatabaseTest, AnInMemoryDatabaseIsNeverLookedUpAsAFile) {
  // A relative name is resolved against the working folder, so the test moves there to make a file
  // of the database's name reachable by that name.
  InTemporaryWorkingFolder workingFolder;
  const std::string file = workingFolder.Folder().File(kInMemoryStateDatabase);
  // A file of that name, and a link that loops, whose status cannot be asked.
  const std::function<void()> makers[] = {
      [&] { workingFolder.Folder().Write(kInMemoryStateDatabase, "not a database"); },
      [&] { std::filesystem::create_symlink(kInMemoryStateDatabase, file); },
  };
  for (const auto& make : makers) {
    // Clears what the previous round left. On the first round there is nothing to remove, which is
    // not an error, and for a link it removes the link itself rather than following it.
    std::filesystem::remove(file);
    make();
    const auto store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{});
    ASSERT_NE(store->GetStateDatabase(), nullptr);
    EXPECT_EQ(ReadDBSchemaVersion(store->GetStateDatabase()), 220530);
    EXPECT_EQ(OpenStore(store), kOperationSucceeded);
    store->Close(nullptr, nullptr);
    // Nor is it moved aside as a file.
    EXPECT_EQ(store->ArchiveStateDatabase(1, false), kOperationFailed);
    // The refused archive must also leave the connection open, not close it first and fail
    // afterwards.
    EXPECT_NE(store->GetStateDatabase(), nullptr);
    // is_symlink looks at the link without following it, so the looping link passes here and its
    // content is never read. In the other round the file must still hold its original text.
    EXPECT_TRUE(std::filesystem::is_symlink(file) || TempFolder::ReadFile(file) == "not a database");
  }
}

TEST(AssetStoreStateDatabaseTest, OnlyANewFileGetsTheSchemaVersion) {
  TempFolder folder;
  const std::string fresh = folder.File("fresh.db");
  const std::string existing = folder.File("existing.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(existing.c_str(), &db), SQLITE_OK);
  // Opening alone does not write a database; creating a table makes SQLite write a real file,
  // which the store then finds as an existing database without a schema version.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  const auto store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", fresh);
  EXPECT_EQ(ReadDBSchemaVersion(store->GetStateDatabase()), 220530);
  EXPECT_FALSE(store->IsDatabaseUpgradeNeeded());

  const auto old = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", existing);
  // An existing file without a version is not stamped on opening: it reads as -1, counts as
  // needing an upgrade and keeps Open failing until UpdateDatabaseSchema has run.
  EXPECT_EQ(ReadDBSchemaVersion(old->GetStateDatabase()), -1);
  EXPECT_TRUE(old->IsDatabaseUpgradeNeeded());
  EXPECT_EQ(OpenStore(old), kOperationFailed);
  old->UpdateDatabaseSchema();
  EXPECT_FALSE(old->IsDatabaseUpgradeNeeded());
  EXPECT_EQ(OpenStore(old), kOperationSucceeded);
  old->Close(nullptr, nullptr);
}

// SQLite does not create missing parent folders, so opening "missing/state.db" fails. The store is
// still constructed, and the calls that follow must cope with a null database.
TEST(AssetStoreStateDatabaseTest, ADatabaseThatCannotBeOpenedLeavesTheStoreWithoutOne) {
  TempFolder folder;
  const auto store =
      boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", folder.File("missing/state.db"));
  EXPECT_EQ(store->GetStateDatabase(), nullptr);
  EXPECT_EQ(store->OpenStateDatabase(), kOperationFailed);
  EXPECT_TRUE(store->IsDatabaseUpgradeNeeded());
  std::string value;
  EXPECT_EQ(store->Preferences().SetString("key", "value"), kOperationFailed);
  EXPECT_THAT(store->GetFolderChanges(), IsEmpty());
  // Neither call returns a result to check; the test requires that they come back without crashing
  // when there is no database.
  store->SaveFolderState(store);
  store->MigrateFolderState({{"a", "b"}});
  EXPECT_EQ(OpenStore(store), kOperationFailed);
}

TEST(AssetStoreStateDatabaseTest, ATableThatCannotBeMadeFailsTheOpenWithSQLitesMessage) {
  // An index of the folder-state table's name stands in the way of the table.
  const auto store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"Inbox"}, kFolderMail, {}}});
  // SQLite keeps tables and indexes in one namespace, so the index blocks a table of the same
  // name. It has to be in place before Open, which creates the folder state.
  ASSERT_EQ(sqlite3_exec(store->GetStateDatabase(),
                         "CREATE TABLE other (x); CREATE INDEX `AssetStoreBase.FolderStateV1` ON other (x)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // The capture starts before Open so that it sees the diagnostic. The same SQLite message is
  // expected twice: in the caller's log as a readable sentence, and in the diagnostics with the
  // method's name.
  DiagnosticCapture capture;
  const auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationFailed);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_THAT(logger->Messages(),
              ElementsAre(L"[Error] Failed to open store because its state database cannot be written: there is "
                          L"already an index named AssetStoreBase.FolderStateV1"));
  EXPECT_EQ(capture.Count("ERROR: AssetStoreBase::Open - creating the folder state failed: there is already an index "
                          "named AssetStoreBase.FolderStateV1"),
            1);
}

TEST(AssetStoreStateDatabaseTest, APathWhoseStatusCannotBeAskedThrows) {
  TempFolder folder;
  // A name of 300 characters exceeds the 255 that common file systems allow, so asking for its
  // status is an error rather than a plain "not found". That error leaves the constructor as an
  // exception, unlike a merely missing folder, which yields a store without a database.
  const std::string tooLong = folder.File(std::string(300, 'n') + "/state.db");
  EXPECT_THROW(boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", tooLong),
               std::filesystem::filesystem_error);
}

TEST(AssetStoreStateDatabaseTest, TheDatabaseClosesOnlyWhileTheStoreIsClosed) {
  TempFolder folder;
  const std::string path = folder.File("state.db");
  const auto store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", path);
  ASSERT_EQ(store->Preferences().SetString("key", "kept"), kOperationSucceeded);
  ASSERT_EQ(OpenStore(store), kOperationSucceeded);
  // An open store refuses to give up its database and keeps the connection usable; the same call
  // succeeds once the store has been closed.
  EXPECT_EQ(store->CloseStateDatabase(), kOperationFailed);
  EXPECT_NE(store->GetStateDatabase(), nullptr);
  store->Close(nullptr, nullptr);

  EXPECT_EQ(store->CloseStateDatabase(), kOperationSucceeded);
  EXPECT_EQ(store->GetStateDatabase(), nullptr);
  // Closing a database that is already closed counts as success, so callers need not check first.
  EXPECT_EQ(store->CloseStateDatabase(), kOperationSucceeded);
  // The preferences do not keep the closed connection.
  std::string value;
  EXPECT_EQ(store->Preferences().GetString("key", value), kOperationFailed);

  // Reopening uses the path the store was built with. Reading "kept" shows that the value was in
  // the file, and that the preferences work again on the new connection.
  ASSERT_EQ(store->OpenStateDatabase(), kOperationSucceeded);
  EXPECT_EQ(store->Preferences().GetString("key", value), kOperationSucceeded);
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(store->IsDatabaseUpgradeNeeded());
}

TEST(AssetStoreStateDatabaseTest, ArchivingMovesTheFileAsideAndBack) {
  TempFolder folder;
  const std::string path = folder.File("state.db");
  // The archive's name carries the number passed to ArchiveStateDatabase, sign included: -3 and
  // "state.db" give "OLD - -3 state.db", in the same folder.
  const std::string archive = folder.File("OLD - -3 state.db");
  const auto store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{}, "/fake", path);

  ASSERT_EQ(OpenStore(store), kOperationSucceeded);
  // Refused because the store is open, and the connection must survive the refusal.
  EXPECT_EQ(store->ArchiveStateDatabase(-3, false), kOperationFailed);
  EXPECT_NE(store->GetStateDatabase(), nullptr);
  store->Close(nullptr, nullptr);

  // Once the store is closed, archiving also closes the database itself, so CloseStateDatabase
  // need not be called first.
  ASSERT_EQ(store->ArchiveStateDatabase(-3, false), kOperationSucceeded);
  EXPECT_EQ(store->GetStateDatabase(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(archive));
  // Nothing to move a second time.
  EXPECT_EQ(store->ArchiveStateDatabase(-3, false), kOperationFailed);

  // With true as the second argument the move is reversed: the archive with the same number
  // returns to the original path.
  ASSERT_EQ(store->ArchiveStateDatabase(-3, true), kOperationSucceeded);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(archive));
  // No archive numbered 7 was made, so there is nothing to bring back.
  EXPECT_EQ(store->ArchiveStateDatabase(7, true), kOperationFailed);

  ASSERT_EQ(store->OpenStateDatabase(), kOperationSucceeded);
  EXPECT_EQ(OpenStore(store), kOperationSucceeded);
  store->Close(nullptr, nullptr);
}

class FolderStateTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with a fresh in-memory
  // database and an unchanged tree.
  void SetUp() override {
    ASSERT_EQ(OpenStore(store), kOperationSucceeded);
    // Stable UIDs, so that renames and moves do not change them.
    const std::pair<std::vector<std::wstring>, std::string> uids[] = {
        {{L"Inbox"}, "in"},     {{L"Inbox", L"Projects"}, "proj"},
        {{L"Archive"}, "arch"}, {{L"Gone"}, "gone"},
        {{L"Tasks"}, "task"},   {{L"Tasks", L"Sub"}, "tsub"},
        {{L"Hidden"}, "hid"},   {{L"Hidden", L"Child"}, "hchild"},
    };
    for (const auto& [path, uid] : uids) ASSERT_TRUE(store->Folder(path)->SetUID(uid));
    // Only Hidden carries the flag; Child has none of its own but is left out of the saved state
    // as well, because it lies below a flagged folder.
    store->Folder({L"Hidden"})->SetFolderFlags(kFolderFlagNotSaved, nullptr, nullptr);
  }
  void TearDown() override { store->Close(nullptr, nullptr); }

  boost::shared_ptr<FakeSourceStore> store = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{
      {{L"Inbox"}, kFolderMail, {}},
      {{L"Inbox", L"Projects"}, kFolderMail, {}},
      {{L"Archive"}, kFolderPlain, {}},
      {{L"Gone"}, kFolderMail, {}},
      {{L"Tasks"}, kFolderTasks, {}},
      {{L"Tasks", L"Sub"}, kFolderMail, {}},
      {{L"Hidden"}, kFolderMail, {}},
      {{L"Hidden", L"Child"}, kFolderMail, {}},
  });
};

// Without a saved state there is nothing to compare with, so the answer is empty rather than every
// folder being reported as added.
TEST_F(FolderStateTest, NothingIsReportedBeforeTheFirstSave) { EXPECT_THAT(store->GetFolderChanges(), IsEmpty()); }

TEST_F(FolderStateTest, TheSavedStateRecordsTheTreeWithoutFlaggedFolders) {
  // The tree has eight folders and the root. Leaving out Hidden and its child gives the seven rows
  // expected below, sorted by UID, not by place in the tree.
  store->SaveFolderState(store);
  EXPECT_THAT(SavedFolders(store->GetStateDatabase()),
              ElementsAre("|%2F|NULL|9", "Archive|arch|%2F|7", "Gone|gone|%2F|4", "Inbox|in|%2F|4",
                          "Projects|proj|in|4", "Tasks|task|%2F|6", "Sub|tsub|task|4"));
  // A second save replaces the first.
  store->Folder({L"Gone"})->DeleteFolder();
  // With Gone deleted, seven rows become six; a leftover row from the first save would make it
  // seven.
  store->SaveFolderState(store);
  EXPECT_EQ(Count(store->GetStateDatabase(), "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), 6);
}

TEST_F(FolderStateTest, ChangesAreReportedInTreeOrderThenTheGoneFolders) {
  store->SaveFolderState(store);
  // Unsaved folders are new; tasks folders are never compared, so their saved rows are gone.
  EXPECT_THAT(
      store->GetFolderChanges(),
      ElementsAre(FolderChange{"hid", kFolderChangeAdded, "hid"}, FolderChange{"hchild", kFolderChangeAdded, "hchild"},
                  FolderChange{"task", kFolderChangeGone, ""}, FolderChange{"tsub", kFolderChangeGone, ""}));

  // The name is given as wide text but reported as UTF-8, hence the bytes C3 89 and C3 A9 below.
  // Later lookups must use the new name, since folders are found by path.
  ASSERT_EQ(store->Folder({L"Archive"})->Rename(L"\u00C9t\u00E9"), kOperationSucceeded);
  ASSERT_EQ(store->Folder({L"Inbox", L"Projects"})->MoveTo(store->Folder({L"\u00C9t\u00E9"})), kOperationSucceeded);
  const auto added = boost::make_shared<FakeSourceFolder>(L"New", store, store->Folder({L"Inbox"}));
  ASSERT_TRUE(added->SetUID("new"));
  ASSERT_TRUE(store->Folder({L"Inbox"})->AddSubFolder(added));
  ASSERT_EQ(store->Folder({L"Gone"})->DeleteFolder(), kOperationSucceeded);

  // Asking for changes does not renew the saved state, so hid, hchild, task and tsub are reported
  // again. The third field depends on the kind: the new name for a rename, the new parent's UID
  // for a move, the folder's own UID for an addition, and nothing for a folder that is gone.
  EXPECT_THAT(
      store->GetFolderChanges(),
      ElementsAre(FolderChange{"arch", kFolderChangeRenamed, "\xC3\x89t\xC3\xA9"},
                  FolderChange{"proj", kFolderChangeMoved, "arch"}, FolderChange{"hid", kFolderChangeAdded, "hid"},
                  FolderChange{"hchild", kFolderChangeAdded, "hchild"}, FolderChange{"new", kFolderChangeAdded, "new"},
                  FolderChange{"gone", kFolderChangeGone, ""}, FolderChange{"task", kFolderChangeGone, ""},
                  FolderChange{"tsub", kFolderChangeGone, ""}));
  // The scratch table is gone again.
  EXPECT_EQ(Count(store->GetStateDatabase(),
                  "SELECT COUNT(*) FROM sqlite_master WHERE name='AssetStoreBase.FolderStateTemp'"),
            0);
}

TEST_F(FolderStateTest, AFolderBothRenamedAndMovedReportsTheRenameFirst) {
  store->SaveFolderState(store);
  // The pointer is kept because the folder's path changes with the move, while the pointer still
  // serves for the rename.
  const auto projects = store->Folder({L"Inbox", L"Projects"});
  // The move is made before the rename, so the expected order cannot simply be the order of the
  // calls.
  ASSERT_EQ(projects->MoveTo(store->Folder({L"Archive"})), kOperationSucceeded);
  ASSERT_EQ(projects->Rename(L"Plans"), kOperationSucceeded);
  const auto changes = store->GetFolderChanges();
  // Guards the two index accesses; further changes, such as the unsaved folders, may follow and
  // are not checked here.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0], (FolderChange{"proj", kFolderChangeRenamed, "Plans"}));
  EXPECT_EQ(changes[1], (FolderChange{"proj", kFolderChangeMoved, "arch"}));
  // The walk's statements are finished before the scratch table is dropped, so the drop succeeds.
  EXPECT_EQ(Count(store->GetStateDatabase(),
                  "SELECT COUNT(*) FROM sqlite_master WHERE name='AssetStoreBase.FolderStateTemp'"),
            0);
}

TEST_F(FolderStateTest, ALegacyFolderStateIsMigratedWithNewUIDs) {
  sqlite3* db = store->GetStateDatabase();
  // Without a legacy table nothing happens.
  store->MigrateFolderState({{"old-a", "new-a"}});
  EXPECT_THAT(SavedFolders(db), IsEmpty());

  // The legacy table has no unique FOLDERID. Its rows cover a parent outside the map ('root'), a
  // parent that is renamed ('old-a') and a UID that the map does not mention ('keep').
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE `AssetStoreBase.FolderState` (NAME TEXT, FOLDERID TEXT, PARENTFOLDERID TEXT, "
                         "DEFAULTTYPE INTEGER);"
                         "INSERT INTO `AssetStoreBase.FolderState` VALUES('A', 'old-a', 'root', 4),"
                         "('B', 'old-b', 'old-a', 7), ('C', 'keep', 'old-a', 4);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Two old UIDs cannot both become one new one: nothing is moved, and the legacy table stays for
  // a later attempt.
  DiagnosticCapture capture;
  // Giving new-a to old-b breaks the unique FOLDERID of the new table. The migration is all or
  // nothing, so the rows already copied must be gone as well.
  store->MigrateFolderState({{"old-a", "new-a"}, {"old-b", "new-a"}});
  EXPECT_THAT(SavedFolders(db), IsEmpty());
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='AssetStoreBase.FolderState'"), 1);
  EXPECT_EQ(capture.Count("ERROR: AssetStoreBase::MigrateFolderState - renaming old-b failed: UNIQUE constraint "
                          "failed: AssetStoreBase.FolderStateV1.FOLDERID"),
            1);

  // The map applies to both the UID and the parent column: C keeps its UID 'keep', but its parent
  // old-a becomes new-a. 'root' is not in the map and stays. Success also drops the legacy table.
  store->MigrateFolderState({{"old-a", "new-a"}, {"old-b", "new-b"}});
  EXPECT_THAT(SavedFolders(db), ElementsAre("C|keep|new-a|4", "A|new-a|root|4", "B|new-b|new-a|7"));
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='AssetStoreBase.FolderState'"), 0);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
