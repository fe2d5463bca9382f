/*
 * Stores named values as rows of one SQLite table through a borrowed connection. Open creates the
 * table and keeps the connection; the setters and getters need that to have happened. The string
 * methods pass through the blob ones, so text and bytes share the same rows. Blob calls prepare a
 * statement each time and report failures with a text naming the operation, key and table.
 */
#include "engine/framework/AppPreferences.h"

#include <boost/make_shared.hpp>

#include "Common/CommonLib/SQLiteHelpers.h"

namespace ZentrelMIMEEngineCommon {

OperationResultCode AppPreferences::Open(sqlite3* db, const std::string& name) {
  // Checked before suffix_ changes, so a refused second Open leaves the first table's name in
  // force.
  if (db_ != nullptr || db == nullptr) return kOperationFailed;
  // QuotedTableName reads suffix_, so it must be set before the SQL is built.
  suffix_ = name.empty() ? std::string() : "." + name;
  // The UNIQUE rule on KEY is what makes SetBlob's INSERT OR REPLACE replace a row instead of
  // adding a second one.
  const std::string sql = "CREATE TABLE IF NOT EXISTS " + QuotedTableName() +
                          " (`ROWID`\t\t\tINTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,`KEY`\t\tTEXT,`VALUE`\tBLOB,"
                          "UNIQUE(`KEY`));";
  if (SQLiteFailed(ReportSQLiteFailure(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
                                       "AppPreferences::Open - creating " + QuotedTableName()))) {
    return kOperationFailed;
  }
  // Kept only once the table exists, since IsAttached and the other methods judge by this pointer.
  db_ = db;
  return kOperationSucceeded;
}

OperationResultCode AppPreferences::SetBlob(const std::string& key, const void* data, size_t size) {
  if (db_ == nullptr) return kOperationFailed;
  const std::string context = "AppPreferences::SetBlob - storing " + key + " in " + QuotedTableName();
  // NULL lets SQLite pick the ROWID, so a replaced key gets a new row. A table name cannot be a
  // bound parameter, hence the quoting.
  const auto statement =
      PrepareStatementReporting(db_, "INSERT OR REPLACE INTO " + QuotedTableName() + " VALUES(NULL, ?1, ?2)", context);
  if (!statement) return kOperationFailed;
  int result = BindText(statement, 1, key);
  // A null pointer would store NULL; an empty value is stored as an empty blob.
  static const unsigned char kNoBytes = 0;
  if (result == SQLITE_OK) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    result = sqlite3_bind_blob64(statement.get(), 2, size == 0 ? &kNoBytes : data, size, SQLITE_TRANSIENT);
  }
  if (result == SQLITE_OK) result = sqlite3_step(statement.get());
  return SQLiteFailed(ReportSQLiteFailure(db_, result, context)) ? kOperationFailed : kOperationSucceeded;
}

OperationResultCode AppPreferences::SetString(const std::string& key, const std::string& value) {
  return SetBlob(key, value.data(), value.size());
}

OperationResultCode AppPreferences::GetBlob(const std::string& key,
                                            boost::shared_ptr<std::vector<unsigned char>>& value) {
  if (db_ == nullptr) return kOperationFailed;
  const std::string context = "AppPreferences::GetBlob - reading " + key + " from " + QuotedTableName();
  const auto statement =
      PrepareStatementReporting(db_, "SELECT VALUE FROM " + QuotedTableName() + " WHERE KEY=?1;", context);
  if (!statement) return kOperationFailed;
  int result = BindText(statement, 1, key);
  if (result == SQLITE_OK) result = sqlite3_step(statement.get());
  if (SQLiteFailed(ReportSQLiteFailure(db_, result, context))) return kOperationFailed;
  // The step did not fail and gave no row, so the key is absent.
  if (result != SQLITE_ROW) return kOperationBusy;
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty vector below. The
  // bytes belong to the statement and are copied before it goes.
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement.get(), 0));
  const int size = sqlite3_column_bytes(statement.get(), 0);
  value = bytes == nullptr ? boost::make_shared<std::vector<unsigned char>>()
                           : boost::make_shared<std::vector<unsigned char>>(bytes, bytes + size);
  return kOperationSucceeded;
}

OperationResultCode AppPreferences::GetString(const std::string& key, std::string& value) {
  boost::shared_ptr<std::vector<unsigned char>> bytes;
  const OperationResultCode code = GetBlob(key, bytes);
  // Success comes with a vector even for an empty value, so the dereference holds.
  if (code == kOperationSucceeded) value.assign(bytes->begin(), bytes->end());
  return code;
}

std::string AppPreferences::QuotedTableName() const {
  // A backquote inside the name is doubled, so no name can end the identifier early.
  std::string quoted = "`AppPreferences";
  // The name a`b gives the suffix .a`b and the result `AppPreferences.a``b`.
  for (const char c : suffix_) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  return quoted + "`";
}

}  // namespace ZentrelMIMEEngineCommon
