/*
 * Exercises the preferences against real SQLite databases, mostly in memory, with one read-only
 * file for a failing Open. The tests check the returned codes and what happens to the out values,
 * and look at the tables with SQL of their own rather than through the class. The last test also
 * matches the diagnostic messages.
 */
#include "engine/framework/AppPreferences.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

class AppPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each ":memory:" connection is a database of its own, so a table made through one cannot show
    // up in the other.
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(":memory:", &otherDb), SQLITE_OK);
  }
  // Closing a null connection does nothing, so this also holds when SetUp stopped early. The
  // preferences member outlives this body but only holds the pointer.
  ~AppPreferencesTest() override {
    sqlite3_close(db);
    sqlite3_close(otherDb);
  }

  static int64_t Count(sqlite3* connection, const std::string& sql) {
    // No row count is -1, so a query that yields nothing cannot pass for an empty table.
    int64_t count = -1;
    EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), ExecCallbackInt64, &count, nullptr), SQLITE_OK)
        << sqlite3_errmsg(connection);
    return count;
  }

  sqlite3* db = nullptr;
  sqlite3* otherDb = nullptr;
  AppPreferences preferences;
};

TEST_F(AppPreferencesTest, NothingWorksBeforeOpen) {
  std::string text = "kept";
  auto blob = boost::make_shared<std::vector<unsigned char>>(1, 7);
  // A second pointer to the same vector: the later comparison is of addresses, so even an equal
  // new vector would be noticed.
  const auto before = blob;
  EXPECT_FALSE(preferences.IsAttached());
  EXPECT_EQ(preferences.SetString("key", "value"), kOperationFailed);
  EXPECT_EQ(preferences.GetString("key", text), kOperationFailed);
  EXPECT_EQ(preferences.GetBlob("key", blob), kOperationFailed);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(blob, before);
  EXPECT_EQ(preferences.Open(nullptr, "storepref"), kOperationFailed);
  EXPECT_FALSE(preferences.IsAttached());
}

TEST_F(AppPreferencesTest, TheTableIsNamedAfterTheGivenName) {
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  // Zero rows also proves that the table exists, as the query would fail without it.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM `AppPreferences.storepref`"), 0);
  AppPreferences plain;
  ASSERT_EQ(plain.Open(otherDb, ""), kOperationSucceeded);
  EXPECT_EQ(Count(otherDb, "SELECT COUNT(*) FROM `AppPreferences`"), 0);
  // A backquote in the name cannot end the table name early.
  AppPreferences odd;
  // This shares the connection with the first object; the different name gives it a separate
  // table.
  ASSERT_EQ(odd.Open(db, "a`b"), kOperationSucceeded);
  EXPECT_EQ(odd.SetString("k", "v"), kOperationSucceeded);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM `AppPreferences.a``b`"), 1);
}

TEST_F(AppPreferencesTest, ValuesReadBackAsWritten) {
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  // The explicit length 10 keeps the bytes after the zero (3 + 1 + 6); without it the string would
  // end at "nul". The last value is not valid UTF-8, and the empty one must replace the "value"
  // stored before it.
  const std::string values[] = {"value", "", std::string("nul\0inside", 10), "\xFF\xFE binary"};
  for (const std::string& value : values) {
    ASSERT_EQ(preferences.SetString("key", value), kOperationSucceeded);
    // Starting from other text shows that reading an empty value really clears the string.
    std::string read = "stale";
    ASSERT_EQ(preferences.GetString("key", read), kOperationSucceeded);
    EXPECT_EQ(read, value);
    boost::shared_ptr<std::vector<unsigned char>> blob;
    ASSERT_EQ(preferences.GetBlob("key", blob), kOperationSucceeded);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::string(blob->begin(), blob->end()), value);
  }
  // Each write replaced the one row of the key.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM `AppPreferences.storepref`"), 1);
}

TEST_F(AppPreferencesTest, AMissingKeyLeavesTheOutValueAlone) {
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  std::string text = "kept";
  // A missing key has a code of its own, apart from the failure of a detached object.
  EXPECT_EQ(preferences.GetString("never written", text), kOperationBusy);
  EXPECT_EQ(text, "kept");
  auto blob = boost::make_shared<std::vector<unsigned char>>(1, 7);
  const auto before = blob;
  EXPECT_EQ(preferences.GetBlob("never written", blob), kOperationBusy);
  EXPECT_EQ(blob, before);
}

TEST_F(AppPreferencesTest, ASecondOpenKeepsTheFirstConnection) {
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  EXPECT_EQ(preferences.Open(otherDb, "other"), kOperationFailed);
  // The write must land in the first database and under the first name, so the refused Open may
  // change neither the connection nor the suffix.
  ASSERT_EQ(preferences.SetString("key", "value"), kOperationSucceeded);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM `AppPreferences.storepref`"), 1);
  // sqlite_master lists a database's tables, so zero means that the refused Open created nothing
  // there.
  EXPECT_EQ(Count(otherDb, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(AppPreferencesTest, ADetachedTableCanBeOpenedAgain) {
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  ASSERT_EQ(preferences.SetString("key", "first"), kOperationSucceeded);
  preferences.Detach();
  std::string text;
  // The row still exists, but without a connection the answer is a failure, not a missing key.
  EXPECT_EQ(preferences.GetString("key", text), kOperationFailed);
  // The table is already there, and CREATE TABLE IF NOT EXISTS leaves its rows in place.
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  EXPECT_EQ(preferences.GetString("key", text), kOperationSucceeded);
  EXPECT_EQ(text, "first");
}

TEST_F(AppPreferencesTest, AFailedStatementIsAFailureWithSQLitesMessage) {
  // Declared first so that it covers the messages of the whole test; each expected text must occur
  // exactly once.
  DiagnosticCapture capture;
  // A table that cannot be made leaves the preferences detached.
  TempFolder folder;
  const std::string path = folder.File("state.db");
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &file), SQLITE_OK);
  // Creating a table makes SQLite write the file, which a read-only open needs to find, as it does
  // not create one.
  ASSERT_EQ(sqlite3_exec(file, "CREATE TABLE t (v)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(file);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(preferences.Open(file, "storepref"), kOperationFailed);
  EXPECT_FALSE(preferences.IsAttached());
  EXPECT_EQ(capture.Count("ERROR: AppPreferences::Open - creating `AppPreferences.storepref` failed: attempt to "
                          "write a readonly database"),
            1);
  // The failed Open kept no pointer to this connection, so it can be closed without a Detach.
  sqlite3_close(file);

  // A table gone from under the preferences: a write and a read fail, and the read is not taken
  // for a missing key.
  ASSERT_EQ(preferences.Open(db, "storepref"), kOperationSucceeded);
  // Dropped behind the object's back, which stays attached and learns of it when it next prepares
  // a statement.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE `AppPreferences.storepref`", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(preferences.SetString("key", "value"), kOperationFailed);
  std::string text = "kept";
  EXPECT_EQ(preferences.GetString("key", text), kOperationFailed);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(capture.Count("ERROR: AppPreferences::SetBlob - storing key in `AppPreferences.storepref` failed: no such "
                          "table: AppPreferences.storepref"),
            1);
  EXPECT_EQ(capture.Count("ERROR: AppPreferences::GetBlob - reading key from `AppPreferences.storepref` failed: no "
                          "such table: AppPreferences.storepref"),
            1);

  // A value that breaks a constraint: the step fails, not the statement's preparation.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE `AppPreferences.storepref` (ROWID INTEGER PRIMARY KEY, KEY TEXT UNIQUE, VALUE "
                         "BLOB CHECK (length(VALUE) < 4))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Three bytes pass the check length(VALUE) < 4. The replacement table keeps three columns and a
  // unique KEY, which SetBlob's insert depends on.
  EXPECT_EQ(preferences.SetString("key", "abc"), kOperationSucceeded);
  // Ten bytes break the check. OR REPLACE resolves only uniqueness conflicts here; a failed CHECK
  // aborts the statement, so the row holding "abc" survives.
  EXPECT_EQ(preferences.SetString("key", "long value"), kOperationFailed);
  EXPECT_EQ(preferences.GetString("key", text), kOperationSucceeded);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(capture.Count("CHECK constraint failed"), 1);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
