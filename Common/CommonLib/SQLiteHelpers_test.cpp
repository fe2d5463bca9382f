/*
 * Exercises the SQLite helpers against real connections, mostly in-memory ones. Each test opens
 * its own connection through a small owning wrapper, drives a helper, then checks three things:
 * the result code, the rows left in the table, and the text that reached the diagnostic channel.
 * The wrapper drops the kept statements before it closes, so guards and statements declared after
 * it are gone by then. Files on disk appear where two connections must share one database. Mutex
 * checks need a second thread, because the connection's mutex is recursive.
 */
#include "Common/CommonLib/SQLiteHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

constexpr char kBadCast[] = "ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n";

// A connection in full-mutex mode, closed when the object goes.
class Database {
 public:
  // MutexIsFree depends on full-mutex mode: without it sqlite3_db_mutex returns null, and trying a
  // null mutex succeeds, so the mutex would look free even while a guard is alive.
  explicit Database(const std::string& path = ":memory:") {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~Database() {
    // Has to come before the close: sqlite3_close_v2 leaves a connection with unfinalised
    // statements half alive until the last of them goes.
    ForgetKeptStatements(db_);
    sqlite3_close_v2(db_);
  }
  // A copy would close the same handle a second time.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }

  void Exec(const std::string& sql) const {
    // Fatal assertions need a function that returns void, and they leave just this function: after
    // a failed statement the calling test carries on.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }

  // Runs a query through a row callback.
  void Query(const std::string& sql, int (*callback)(void*, int, char**, char**), void* context) const {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), callback, context, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }

  int64_t Count(const std::string& table = "t") const {
    // Stays -1 when the query fails, so a missing table cannot pass for an empty one.
    int64_t count = -1;
    Query("SELECT count(*) FROM " + table, ExecCallbackInt64, &count);
    return count;
  }

 private:
  sqlite3* db_ = nullptr;
};

// True when another thread can take the connection's mutex, i.e. this thread does not hold it.
bool MutexIsFree(sqlite3* db) {
  bool free = false;
  // The try runs on another thread because the mutex is recursive: the thread that holds it could
  // enter it again and would see it as free. The join comes before the return, so `free` is
  // written before it is read.
  std::thread([&] {
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    free = sqlite3_mutex_try(mutex) == SQLITE_OK;
    if (free) sqlite3_mutex_leave(mutex);
  }).join();
  return free;
}

TEST(SQLiteHelpers, RowCallbacksTakeSingleColumnsAndSkipNulls) {
  Database db;
  int64_t number = 0;
  std::vector<int64_t> numbers;
  std::string text;
  std::vector<std::string> texts;
  // With two columns the single-column callbacks must leave their contexts untouched, while the
  // list callback takes 1 and 2 from the first row, skips the NULL and takes 3 from the second.
  const char* twoColumns = "SELECT 1, 2 UNION ALL SELECT NULL, 3";
  db.Query(twoColumns, ExecCallbackInt64, &number);
  db.Query(twoColumns, ExecCallbackInt64List, &numbers);
  db.Query(twoColumns, ExecCallbackString, &text);
  db.Query(twoColumns, ExecCallbackStringList, &texts);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(texts.empty());

  const char* oneColumn = "SELECT 'ab' UNION ALL SELECT NULL UNION ALL SELECT 'cd'";
  // `text` and `texts` are still empty from the queries above, so what they hold afterwards comes
  // from these rows alone. The NULL between 'ab' and 'cd' adds neither an empty string nor a
  // separator.
  db.Query(oneColumn, ExecCallbackString, &text);
  db.Query(oneColumn, ExecCallbackStringList, &texts);
  db.Query("SELECT 5 UNION ALL SELECT NULL UNION ALL SELECT 9", ExecCallbackInt64, &number);
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(texts, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(number, 9) << "the last non-NULL row wins";
}

TEST(SQLiteHelpers, SchemaVersionIsWrittenAndRead) {
  Database db;
  EXPECT_EQ(ReadDBSchemaVersion(db.get()), -1) << "no table";
  EXPECT_EQ(WriteDBSchemaVersion(db.get()), SQLITE_OK);
  EXPECT_EQ(ReadDBSchemaVersion(db.get()), 220530);
  // A second write has to replace the stored version rather than add a row, which the count of 1
  // confirms.
  EXPECT_EQ(WriteDBSchemaVersion(db.get()), SQLITE_OK);
  EXPECT_EQ(db.Count("DBSchemaInfo"), 1);
  db.Exec("DELETE FROM DBSchemaInfo");
  EXPECT_EQ(ReadDBSchemaVersion(db.get()), -1) << "no row";
}

TEST(SQLiteHelpers, AFailedSchemaWriteAnswersSQLitesResult) {
  // A database that can only be read: the table cannot be made, and nothing else is tried.
  TempFolder folder;
  // The temporary creates the file and closes it at the end of this statement; a read-only open
  // could not create it.
  Database(folder.File("state.db")).Exec("CREATE TABLE t (v)");
  sqlite3* db = nullptr;
  // Opened by hand because the wrapper asks for read and write access.
  ASSERT_EQ(sqlite3_open_v2(folder.File("state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(WriteDBSchemaVersion(db), SQLITE_READONLY);
  EXPECT_STREQ(sqlite3_errmsg(db), "attempt to write a readonly database");
  // The failed write left no DBSchemaInfo behind, so the read meets a missing table.
  EXPECT_EQ(ReadDBSchemaVersion(db), -1);
  sqlite3_close_v2(db);
}

TEST(SQLiteHelpers, StoredSchemaValuesAreParsedStrictly) {
  struct Case {
    const char* stored;
    int version;
    bool badCast;
  };
  // Blanks around the number are dropped, and a value of nothing but blanks counts as empty: -1
  // with no diagnostic. Anything else that is not one whole 32-bit number gives 0 and a diagnostic
  // line. The limits are tested from both sides: 2147483647 is accepted, 2147483648 is not.
  const Case cases[] = {
      {" 220530 ", 220530, false},
      {"\t12\r\n", 12, false},
      {"+7", 7, false},
      {"-2147483648", INT_MIN, false},
      {"2147483647", INT_MAX, false},
      {"", -1, false},
      {" \v ", -1, false},
      {"abc", 0, true},
      {"3000000000", 0, true},
      {"2147483648", 0, true},
      {"+-5", 0, true},
      {"1 2", 0, true},
      {"12abc", 0, true},
      {"+", 0, true},
  };
  for (const Case& c : cases) {
    Database db;
    ASSERT_EQ(WriteDBSchemaVersion(db.get()), SQLITE_OK);
    // No WHERE is needed: the write just above left a single row in a fresh database.
    const auto statement = PrepareStatement(db.get(), "UPDATE DBSchemaInfo SET VALUE = ?");
    ASSERT_EQ(BindText(statement, 1, c.stored), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
    // Starts after the setup, so that only the read's own output is counted.
    DiagnosticCapture capture;
    EXPECT_EQ(ReadDBSchemaVersion(db.get()), c.version) << '"' << c.stored << '"';
    EXPECT_EQ(capture.Count(kBadCast), c.badCast ? 1 : 0) << '"' << c.stored << '"';
  }
}

TEST(SQLiteHelpers, PrepareStatementOwnsWhatItPrepares) {
  Database db;
  int result = -1;
  // Empty text is no error: the pointer is empty yet the code is SQLITE_OK, so a caller needs
  // `result` to tell this from a failed compile.
  EXPECT_FALSE(PrepareStatement(db.get(), "", &result));
  EXPECT_EQ(result, SQLITE_OK);
  EXPECT_FALSE(PrepareStatement(db.get(), "SELEC 1", &result));
  EXPECT_EQ(result, SQLITE_ERROR);
  // The view covers just the nine characters of SELECT 42 and has no terminator at its end, so the
  // helper must go by the length.
  const std::string_view unterminated("SELECT 42; not SQL at all", 9);
  auto statement = PrepareStatement(db.get(), unterminated, &result);
  ASSERT_TRUE(statement);
  EXPECT_EQ(result, SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement.get(), 0), 42);
  auto copy = statement;
  statement.reset();
  // sqlite3_next_stmt with a null statement gives the connection's first one, so null means that
  // none is left.
  EXPECT_NE(sqlite3_next_stmt(db.get(), nullptr), nullptr) << "a copy keeps the statement";
  copy.reset();
  EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr) << "the last copy finalises it";
}

// How many statements the connection has, finalised ones not counted.
int StatementsOf(sqlite3* db) {
  int count = 0;
  for (sqlite3_stmt* at = sqlite3_next_stmt(db, nullptr); at != nullptr; at = sqlite3_next_stmt(db, at)) ++count;
  return count;
}

TEST(SQLiteHelpers, AKeptStatementIsHandedOutAgainResetAndToOneUserAtATime) {
  Database db;
  db.Exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2);");
  constexpr char kSelect[] = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  auto first = KeptStatement(db.get(), kSelect);
  ASSERT_TRUE(first);
  // Leaves the statement bound and halfway through its rows, the state that must not reach its
  // next user.
  ASSERT_EQ(BindInt64(first, 1, 2), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(first.get()), SQLITE_ROW);
  // In use: a second user of the same text gets a statement of its own.
  auto second = KeptStatement(db.get(), kSelect);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  // Addresses are noted before the pointers go, since either statement may be the one handed out
  // next.
  sqlite3_stmt* const raw[] = {first.get(), second.get()};
  first.reset();
  second.reset();
  EXPECT_EQ(StatementsOf(db.get()), 2) << "both are kept";

  // Handed out again, reset (a step starts over) and unbound (the parameter reads as NULL).
  int result = -1;
  auto again = KeptStatement(db.get(), kSelect, &result);
  EXPECT_EQ(result, SQLITE_OK);
  EXPECT_TRUE(again.get() == raw[0] || again.get() == raw[1]);
  // Had the 2 stayed bound, a statement that was merely reset would return the row with 2 here.
  EXPECT_EQ(sqlite3_step(again.get()), SQLITE_DONE) << "a >= NULL holds for no row: the binding was cleared";
  again.reset();
  EXPECT_EQ(StatementsOf(db.get()), 2);

  EXPECT_FALSE(KeptStatement(db.get(), "SELEC 1", &result));
  EXPECT_EQ(result, SQLITE_ERROR);

  // Forgotten: the kept ones are finalised at once, one in use when it is let go, and the
  // connection can then be closed whole.
  auto inUse = KeptStatement(db.get(), kSelect);
  ForgetKeptStatements(db.get());
  EXPECT_EQ(StatementsOf(db.get()), 1);
  inUse.reset();
  EXPECT_EQ(StatementsOf(db.get()), 0);
  // With nothing kept the call does nothing; the wrapper's destructor repeats it as well.
  ForgetKeptStatements(db.get());
}

TEST(SQLiteHelpers, BindersRebindAndStopAtTheFirstFailure) {
  Database db;
  EXPECT_EQ(ResetAndBindText(nullptr, "x"), SQLITE_ERROR);

  const auto echo = PrepareStatement(db.get(), "SELECT ?");
  // The second pass binds a statement that still stands on a row. SQLite refuses such a bind with
  // SQLITE_MISUSE, so it succeeds only because the helper resets first.
  for (const char* value : {"first", "second"}) {
    std::string buffer = value;
    ASSERT_EQ(ResetAndBindText(echo, buffer), SQLITE_OK);
    buffer.assign(buffer.size(), '#');  // SQLite kept its own copy
    ASSERT_EQ(sqlite3_step(echo.get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(echo.get(), 0)), value);
  }

  const auto five = PrepareStatement(db.get(), "SELECT ?1, ?2, ?3, ?4, ?5");
  // Parameters count from 1 and result columns from 0, so the third value, "b", comes back as
  // column 2.
  EXPECT_EQ(BindValues(five, 1, -3, std::string("a"), std::string("b"), std::string("c"), INT_MAX), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(five.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(five.get(), 0), -3) << "a 32-bit int is sign-extended";
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(five.get(), 2)), "b");
  EXPECT_EQ(sqlite3_column_int64(five.get(), 4), INT_MAX);

  const auto one = PrepareStatement(db.get(), "SELECT ?");
  // The statement has one parameter: "kept" goes to index 1, 7 fails at index 2 and "never" is not
  // tried. What was bound before the failure stays bound.
  EXPECT_EQ(BindValues(one, 1, std::string("kept"), 7, std::string("never")), SQLITE_RANGE);
  ASSERT_EQ(sqlite3_step(one.get()), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(one.get(), 0)), "kept");
}

TEST(SQLiteHelpers, SavepointNamesCannotChangeTheStatement) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  DiagnosticCapture capture;
  // Each name is used twice, first rolled back by the destructor and then released. If a name
  // broke out of its quotes, the DROP would remove the table and the counts would fail.
  for (const std::string name : {"plain", "it's", "a\"b", "x'; DROP TABLE t; --", "x\"; DROP TABLE t; --"}) {
    {
      SQLiteSavepoint savepoint(db.get(), name, false);
      EXPECT_TRUE(savepoint.IsActive()) << name;
      db.Exec("INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(db.Count(), 0) << name << ": rolled back, and the table is still there";
    {
      SQLiteSavepoint savepoint(db.get(), name, false);
      db.Exec("INSERT INTO t VALUES (1)");
      // Release leaves the guard inactive, so its destructor does not roll back what was just
      // kept.
      EXPECT_TRUE(savepoint.Release()) << name;
      EXPECT_FALSE(savepoint.IsActive());
    }
    EXPECT_EQ(db.Count(), 1) << name;
    db.Exec("DELETE FROM t");
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST(SQLiteHelpers, ASavepointThatCannotOpenIsReported) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  DiagnosticCapture capture;
  {
    // The explicit length of 8 carries the NUL and the text behind it into the name; built from
    // the plain literal, the name would be just "cut", which opens normally.
    SQLiteSavepoint savepoint(db.get(), std::string("cut\0here", 8), false);
    EXPECT_FALSE(savepoint.IsActive());
    // No savepoint is open, so this insert commits by itself.
    db.Exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(db.Count(), 1) << "an inactive guard rolls nothing back";
  EXPECT_EQ(capture.Count("ERROR: SQLiteSavepoint - Unable to open savepoint \"cut"), 1);
  SQLiteSavepoint none(nullptr, "x", false);
  EXPECT_FALSE(none.IsActive());
}

TEST(SQLiteHelpers, ASavepointEndedUnderTheGuardIsReportedWithSQLitesMessage) {
  // A ROLLBACK of the whole transaction ends every savepoint in it: the guard's release then
  // fails, and the work it was to keep is gone.
  Database db;
  db.Exec("CREATE TABLE t (v)");
  DiagnosticCapture capture;
  {
    SQLiteSavepoint savepoint(db.get(), "work", false);
    // A savepoint opened outside a transaction starts one, which is why a plain ROLLBACK works
    // here and takes the savepoint with it.
    db.Exec("INSERT INTO t VALUES (1); ROLLBACK");
    EXPECT_FALSE(savepoint.Release());
  }
  {
    SQLiteTransactionGuard guard(db.get(), true);
    db.Exec("INSERT INTO t VALUES (2); ROLLBACK");
    // Committing needs only a release, so this guard reports one failure. The guard below goes
    // through its destructor, which tries a roll-back and then a release, and reports two.
    EXPECT_FALSE(guard.End(true));
  }
  {
    SQLiteTransactionGuard guard(db.get(), true);
    db.Exec("ROLLBACK");
  }
  EXPECT_EQ(db.Count(), 0);
  EXPECT_EQ(capture.Count("ERROR: SQLiteSavepoint - savepoint \"work\": releasing failed: no such savepoint: work"), 1);
  EXPECT_EQ(capture.Count("ERROR: SQLiteTransactionGuard - savepoint \""), 3) << "a release, a roll-back and a release";
  // One from the savepoint and three from the guards: the savepoint's destructor adds nothing
  // after its failed Release.
  EXPECT_EQ(capture.Count("failed: no such savepoint: "), 4);
  EXPECT_TRUE(MutexIsFree(db.get()));
}

TEST(SQLiteHelpers, CommittingSavepointKeepsItsWorkOnDestruction) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  {
    // With `commit` true no Release call is needed: the destructor releases without rolling back.
    SQLiteSavepoint savepoint(db.get(), "keep", true);
    db.Exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(db.Count(), 1);
}

TEST(SQLiteHelpers, GuardsRollBackWhenAnExceptionLeavesTheScope) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  EXPECT_THROW(
      {
        SQLiteTransactionGuard guard(db.get(), true);
        db.Exec("INSERT INTO t VALUES (1)");
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        SQLiteSavepoint savepoint(db.get(), "work", false);
        db.Exec("INSERT INTO t VALUES (2)");
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  // One count covers both blocks, as a row surviving from either would show.
  EXPECT_EQ(db.Count(), 0);
  EXPECT_TRUE(MutexIsFree(db.get()));
}

TEST(SQLiteHelpers, TransactionGuardHoldsTheMutexUntilItEnds) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  {
    SQLiteTransactionGuard guard(db.get(), true);
    EXPECT_TRUE(guard.SavepointOpen());
    db.Exec("INSERT INTO t VALUES (1)");
    {
      // Enters the recursive mutex a second time on the same thread. Its destructor must leave it
      // just once, or the outer guard would lose its hold, which the check below would show.
      SQLiteTransactionGuard nested(db.get(), true);
      db.Exec("INSERT INTO t VALUES (2)");
    }
    EXPECT_EQ(db.Count(), 1) << "the nested guard rolled back its own work only";
    EXPECT_FALSE(MutexIsFree(db.get()));
    EXPECT_TRUE(guard.End(true));
    EXPECT_TRUE(MutexIsFree(db.get()));
    // The work was already kept, so this asks for a roll-back that must neither happen nor leave
    // the mutex again.
    EXPECT_TRUE(guard.End(false));
  }
  EXPECT_EQ(db.Count(), 1) << "a second End and the destructor do nothing";
  EXPECT_TRUE(MutexIsFree(db.get()));
  {
    SQLiteTransactionGuard guard(db.get(), false);
    EXPECT_FALSE(guard.SavepointOpen());
    db.Exec("INSERT INTO t VALUES (3)");
    EXPECT_FALSE(MutexIsFree(db.get()));
    EXPECT_TRUE(guard.End(false)) << "a guard without a savepoint has nothing to roll back";
  }
  EXPECT_EQ(db.Count(), 2) << "without a savepoint there is nothing to roll back";
  EXPECT_TRUE(MutexIsFree(db.get()));
  // A null connection gives a guard without savepoint or mutex, and its destructor has to cope
  // with that too.
  SQLiteTransactionGuard none(nullptr, true);
  EXPECT_FALSE(none.SavepointOpen());
}

// The statements the connection holds prepared.
int PreparedStatements(sqlite3* db) {
  int count = 0;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db, statement)) {
    ++count;
  }
  return count;
}

TEST(SQLiteHelpers, GuardsReuseTheirSavepointStatements) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  for (int i = 0; i < 50; ++i) {
    SQLiteTransactionGuard guard(db.get(), true);
    db.Exec("INSERT INTO t VALUES (1)");
    // Even passes commit and odd ones roll back, so 25 of the 50 rows stay and all three savepoint
    // statements get used.
    EXPECT_TRUE(guard.End(i % 2 == 0));
  }
  EXPECT_EQ(db.Count(), 25);
  // Each guard ends before the next begins, so the lowest free number, and with it the statement
  // text, is the same every time. The statements of sqlite3_exec are finalised before it returns
  // and do not count.
  EXPECT_EQ(PreparedStatements(db.get()), 3) << "SAVEPOINT, ROLLBACK TO and RELEASE, each compiled once";
}

TEST(SQLiteHelpers, SQLiteKeepsNoCountOfItsMemory) {
  // Counting takes a lock shared by the whole process at every allocation and release.
  Database db;
  db.Exec("CREATE TABLE t (v TEXT UNIQUE)");
  db.Exec("INSERT INTO t VALUES ('one'), ('two')");
  // Preset to -1 so that a 0 must come from SQLite. The open connection and its table do occupy
  // memory, so 0 means the statistics are switched off. The figures belong to the whole process,
  // not to this connection.
  sqlite3_int64 used = -1;
  sqlite3_int64 highest = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(highest, 0);
}

TEST(SQLiteHelpers, GuardsEndedOutOfOrderTouchNoOtherGuardsWork) {
  Database db;
  db.Exec("CREATE TABLE t (v)");
  DiagnosticCapture capture;
  // Held by pointer so that the guards can end in another order than their scopes would give.
  auto outer = std::make_unique<SQLiteTransactionGuard>(db.get(), true);
  db.Exec("INSERT INTO t VALUES (1)");
  auto inner = std::make_unique<SQLiteTransactionGuard>(db.get(), true);
  db.Exec("INSERT INTO t VALUES (2)");
  // Releasing a savepoint also releases those opened inside it. This one is the outermost, so rows
  // 1 and 2 are committed, while the inner guard still believes its savepoint is open and keeps
  // its number.
  EXPECT_TRUE(outer->End(true)) << "releasing the outer savepoint keeps the inner one's work too";
  {
    // Opened while the inner guard lives on: its savepoint must not be the one the inner guard
    // rolls back.
    SQLiteTransactionGuard later(db.get(), true);
    db.Exec("INSERT INTO t VALUES (3)");
    // If `later` had been given the same name, this roll-back would find it and undo row 3.
    // Instead both the roll-back and the release fail, giving the two diagnostics counted below.
    EXPECT_FALSE(inner->End(false)) << "its savepoint went with the outer one";
    EXPECT_TRUE(later.End(true));
  }
  EXPECT_EQ(db.Count(), 3);
  EXPECT_EQ(capture.Count("failed: no such savepoint: SQLiteTransactionGuard."), 2) << "the roll-back and the release";
  // Both guards have already ended; a destructor that left the mutex again would unbalance it.
  inner.reset();
  outer.reset();
  EXPECT_TRUE(MutexIsFree(db.get()));
}

TEST(SQLiteHelpers, BusyHandlerGivesUpAtItsTimeout) {
  int timeout = 0;
  EXPECT_EQ(BusyHandlerRetryForever(&timeout, 0), 0);
  // The handler works out the time already waited from the retry number: 0 before the first retry,
  // 1 + 2 = 3 before retry 2, 8 before retry 3. A wait is cut to what remains, here 4 - 3 = 1.
  // Returning 1 tells SQLite to try again, 0 to give up.
  timeout = 4;
  EXPECT_EQ(BusyHandlerRetryForever(&timeout, 0), 1) << "waited 0, sleeps 1";
  EXPECT_EQ(BusyHandlerRetryForever(&timeout, 2), 1) << "waited 3, sleeps the last 1";
  EXPECT_EQ(BusyHandlerRetryForever(&timeout, 3), 0) << "waited 8";
  // The largest retry number must not overflow the sum of the waits.
  EXPECT_EQ(BusyHandlerRetryForever(&timeout, INT_MAX), 0);

  TempFolder folder;
  // Two connections to one file: in-memory databases would be separate and never contend.
  Database holder(folder.File("state.db"));
  Database waiter(folder.File("state.db"));
  holder.Exec("CREATE TABLE t (v)");
  holder.Exec("BEGIN EXCLUSIVE");
  timeout = 30;
  // SQLite keeps the pointer, so `timeout` must outlive the connection's use of it; it is declared
  // before `waiter` and so destroyed after it.
  sqlite3_busy_handler(waiter.get(), BusyHandlerRetryForever, &timeout);
  EXPECT_EQ(sqlite3_exec(waiter.get(), "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_BUSY);
  EXPECT_EQ(ExecRetryOnLocked(waiter.get(), "INSERT INTO t VALUES (1)"), SQLITE_BUSY) << "busy is not retried here";
  holder.Exec("COMMIT");
  EXPECT_EQ(ExecRetryOnLocked(waiter.get(), "INSERT INTO t VALUES (1)"), SQLITE_OK);
}

TEST(SQLiteHelpers, ExecRetryOnLockedStopsAtItsTimeout) {
  Database db;
  db.Exec("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2)");
  auto reading = PrepareStatement(db.get(), "SELECT v FROM t");
  // A read left standing on a row makes SQLite answer SQLITE_LOCKED to a DROP TABLE on the same
  // connection. No waiting can clear that while the test holds the statement, so both calls below
  // must end by their timeout.
  ASSERT_EQ(sqlite3_step(reading.get()), SQLITE_ROW);
  EXPECT_EQ(ExecRetryOnLocked(db.get(), "DROP TABLE t", 0), SQLITE_LOCKED);
  EXPECT_EQ(ExecRetryOnLocked(db.get(), "DROP TABLE t", 500), SQLITE_LOCKED);
  // Finalising the statement ends the read, and the drop then succeeds at the first attempt,
  // without any time to wait.
  reading.reset();
  EXPECT_EQ(ExecRetryOnLocked(db.get(), "DROP TABLE t", 0), SQLITE_OK);
}

}  // namespace
