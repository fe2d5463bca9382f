/*
 * Runs SQL on a state database and turns SQLite's failures into one exception type. A caller
 * prepares a statement, passes each bind result to CheckStateBind and steps until
 * StepStateStatement returns false; ExecState takes SQL text in one call.
 */
#include "engine/thunderbird/TBStateDatabase.h"

#include "Common/CommonLib/SQLiteHelpers.h"

namespace ZentrelMIMEEngineCommon {

// Call this before anything else uses the connection: sqlite3_errmsg describes its latest call. A
// null `db` gives "no database".
void ThrowStateDatabaseError(sqlite3* db, std::string_view what) {
  throw TBStateDatabaseError(std::string(what) +
                             " failed in the state database: " + (db ? sqlite3_errmsg(db) : "no database"));
}

boost::shared_ptr<sqlite3_stmt> PrepareStateStatement(sqlite3* db, std::string_view sql) {
  // A summary's statements are run for every folder of a profile: each is compiled once.
  boost::shared_ptr<sqlite3_stmt> statement = KeptStatement(db, sql);
  // Only the first 80 bytes of the SQL go into the message.
  if (!statement) ThrowStateDatabaseError(db, "Preparing \"" + std::string(sql.substr(0, 80)) + "\"");
  return statement;
}

bool StepStateStatement(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& statement, std::string_view what) {
  const int result = sqlite3_step(statement.get());
  if (result != SQLITE_ROW && result != SQLITE_DONE) ThrowStateDatabaseError(db, what);
  return result == SQLITE_ROW;
}

void CheckStateBind(sqlite3* db, int result, std::string_view what) {
  if (result != SQLITE_OK) ThrowStateDatabaseError(db, what);
}

void ExecState(sqlite3* db, const std::string& sql, int (*callback)(void*, int, char**, char**), void* context) {
  if (sqlite3_exec(db, sql.c_str(), callback, context, nullptr) != SQLITE_OK) {
    ThrowStateDatabaseError(db, "\"" + sql.substr(0, 80) + "\"");
  }
}

}  // namespace ZentrelMIMEEngineCommon
