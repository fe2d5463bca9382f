// Helpers over the SQLite 3 C interface: row callbacks for sqlite3_exec, bounded waits on busy
// and locked databases, statements held in shared pointers, binders, the schema-version record
// of a state database, and two scope guards (a named savepoint, and a transaction guard that
// also holds the connection's mutex). They return SQLite result codes and never throw on a
// database error; only memory exhaustion escapes as an exception.
//
// Every result of SQLite is looked at where it is returned: a failure is either answered to the
// caller, who can read SQLite's message with sqlite3_errmsg, or written to the diagnostic channel
// with that message (ReportSQLiteFailure) where nothing can be answered (a destructor). A result
// left unexamined carries a comment that says why its failure is harmless.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Whether `result` is a failure: anything but SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
bool SQLiteFailed(int result);

// Answers `result`; when it is a failure, first writes "<context> failed: <SQLite's message>" as
// an error line to the diagnostic channel (SQLite's message is that of `db`'s last failed call,
// so this is called right after the call whose result it is). For a check where the call is
// made: if (SQLiteFailed(ReportSQLiteFailure(db, sqlite3_step(...), "..."))) ...
int ReportSQLiteFailure(sqlite3* db, int result, const std::string& context);

// How long a connection waits for another connection's lock before giving up, in milliseconds.
inline constexpr int kSQLiteWaitTimeoutMilliseconds = 30000;

// The schema version this code writes into DBSchemaInfo.
inline constexpr int kDBSchemaMinorVersion = 220530;

// Row callbacks for sqlite3_exec. Each returns 0, so a query is never aborted by them, and adds to
// what the context already holds. NULL values are skipped.
// Stores a single-column value (read with atoll); a later row overwrites an earlier one.
int ExecCallbackInt64(void* context, int columns, char** values, char** names);
// Appends every non-NULL column of every row (read with atoll) to a std::vector<int64_t>.
int ExecCallbackInt64List(void* context, int columns, char** values, char** names);
// Appends each single-column value to a std::string, with nothing between rows.
int ExecCallbackString(void* context, int columns, char** values, char** names);
// Appends each single-column value to a std::vector<std::string>.
int ExecCallbackStringList(void* context, int columns, char** values, char** names);

// A busy handler for sqlite3_busy_handler: sleeps a little longer at each retry and gives up once
// the waits add up to the timeout, so a lock that is never released ends in SQLITE_BUSY instead of
// a thread that waits for ever. `context` may point to an int timeout in milliseconds; null means
// kSQLiteWaitTimeoutMilliseconds.
int BusyHandlerRetryForever(void* context, int retries);

// Runs `sql` with sqlite3_exec; while the result is SQLITE_LOCKED it sleeps 250 milliseconds and
// runs it again, until the timeout has passed. Returns the last result; SQLITE_BUSY is returned
// as it comes.
int ExecRetryOnLocked(sqlite3* db, const std::string& sql, int timeoutMilliseconds = kSQLiteWaitTimeoutMilliseconds);

// Prepares the first statement of `sql`. The pointer finalises the statement when its last copy
// goes; it is empty on an error or when the text holds no statement. `result`, when given,
// receives SQLite's code in every case (SQLITE_TOOBIG for a text longer than SQLite can take).
boost::shared_ptr<sqlite3_stmt> PrepareStatement(sqlite3* db, std::string_view sql, int* result = nullptr);

// PrepareStatement for a statement run again and again on one connection (once per folder of a
// walk): the statement is kept when its pointer goes, reset and its bindings cleared, and handed
// out again for the same text, each to one user at a time, so that it is compiled once. A
// connection whose statements were kept this way calls ForgetKeptStatements before it is closed.
boost::shared_ptr<sqlite3_stmt> KeptStatement(sqlite3* db, std::string_view sql, int* result = nullptr);
// Finalises the statements KeptStatement keeps for `db`; one still in use is finalised when its
// pointer goes. Nothing for a connection that kept none.
void ForgetKeptStatements(sqlite3* db);

// PrepareStatement that reports a failure as ReportSQLiteFailure does (an empty pointer then).
boost::shared_ptr<sqlite3_stmt> PrepareStatementReporting(sqlite3* db, std::string_view sql,
                                                          const std::string& context);

// Parameter indexes start at 1. Text is copied by SQLite before the call returns.
int BindInt64(const boost::shared_ptr<sqlite3_stmt>& statement, int index, int64_t value);
int BindText(const boost::shared_ptr<sqlite3_stmt>& statement, int index, std::string_view text);
// Text bound without a copy: the caller keeps it unchanged until the statement has been stepped and
// its bindings cleared (sqlite3_clear_bindings) or bound again.
int BindTextInPlace(const boost::shared_ptr<sqlite3_stmt>& statement, int index, std::string_view text);

// Resets the statement and binds `value` as its first parameter; SQLITE_ERROR for an empty
// pointer. The reset's own result is not answered: it repeats the outcome of the statement's
// last step, which that step's caller has already seen.
int ResetAndBindText(const boost::shared_ptr<sqlite3_stmt>& statement, const std::string& value);

// Binds the values at firstIndex, firstIndex + 1, ...: integers as 64-bit integers, strings as
// text. Stops at the first bind that fails and returns its code; 0 when all were bound.
template <class... Values>
int BindValues(const boost::shared_ptr<sqlite3_stmt>& statement, int firstIndex, const Values&... values) {
  int result = SQLITE_OK;
  int index = firstIndex;
  auto bindOne = [&](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_integral_v<T>) {
      result = BindInt64(statement, index++, static_cast<int64_t>(value));
    } else {
      result = BindText(statement, index++, std::string_view(value));
    }
    return result == SQLITE_OK;
  };
  (bindOne(values) && ...);
  return result;
}

// The version stored under DB_SCHEMA_MINOR: -1 when there is none (no table, no row, an empty
// value, a failed query), 0 with a diagnostic line when the value is not a 32-bit decimal number.
int ReadDBSchemaVersion(sqlite3* db);
// Creates DBSchemaInfo when missing and stores kDBSchemaMinorVersion. Answers SQLITE_OK, or the
// result of the first statement that failed (the rest is not run).
int WriteDBSchemaVersion(sqlite3* db);

// A named savepoint for the life of the object. When `commit` is false the destructor rolls the
// savepoint back before releasing it; callers then call Release() when their work succeeded. The
// name is quoted as an identifier, so any text is safe. A savepoint that cannot be opened is
// written to the diagnostic channel and leaves the guard inactive (IsActive() false); so is a
// roll-back or a release that fails (the savepoint was ended meanwhile, by a ROLLBACK or COMMIT
// of the whole transaction).
class SQLiteSavepoint {
 public:
  SQLiteSavepoint(sqlite3* db, const std::string& name, bool commit);
  ~SQLiteSavepoint();
  SQLiteSavepoint(const SQLiteSavepoint&) = delete;
  SQLiteSavepoint& operator=(const SQLiteSavepoint&) = delete;

  // Ends the savepoint keeping its changes. False, with the failure written to the diagnostic
  // channel, when the savepoint was inactive or its release failed: the work may then not be kept.
  bool Release();
  bool IsActive() const { return db_ != nullptr; }

 private:
  sqlite3* db_;
  std::string name_;
  bool commit_;
};

// Holds the connection's own (recursive) mutex from construction to End, and optionally a
// savepoint. The savepoint's name is one no other guard on the connection holds while this one
// lives (the lowest free number), so the names come back and their statements are compiled once
// and kept (KeptStatement: the connection calls ForgetKeptStatements before it is closed). Guards
// may end in any order: one whose savepoint an earlier guard's end released or rolled back meets
// "no such savepoint", never another guard's. A savepoint that cannot be opened, rolled back or
// released is written to the diagnostic channel; one that cannot be opened leaves SavepointOpen()
// false, and the mutex stays held.
class SQLiteTransactionGuard {
 public:
  SQLiteTransactionGuard(sqlite3* db, bool useSavepoint);
  // End(false): work not ended explicitly is rolled back.
  ~SQLiteTransactionGuard();
  SQLiteTransactionGuard(const SQLiteTransactionGuard&) = delete;
  SQLiteTransactionGuard& operator=(const SQLiteTransactionGuard&) = delete;

  // Ends the savepoint (rolling back unless `commit`) and leaves the mutex. Answers whether the
  // work ended as asked: kept with `commit`, rolled back without. False when a statement of the
  // savepoint failed, or a roll-back was asked of work that no savepoint held because it could
  // not be opened; always true for a guard made without a savepoint, and for later calls, which
  // do nothing.
  bool End(bool commit);
  bool SavepointOpen() const { return savepointOpen_; }

 private:
  sqlite3* db_;
  sqlite3_mutex* mutex_ = nullptr;
  std::string name_;
  // The savepoint's number on the connection, and the connection's entry it was taken from.
  size_t number_ = 0;
  uint64_t generation_ = 0;
  bool savepointWanted_ = false;
  bool savepointOpen_ = false;
};
