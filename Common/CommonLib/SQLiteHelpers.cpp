#include "Common/CommonLib/SQLiteHelpers.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"

namespace {

// SQLite counts the memory it holds only for callers that ask, and none here does; the count
// takes a lock shared by the whole process at every allocation and release. SQLite takes this
// setting only before it starts: it is made as the program loads, before any connection opens.
[[maybe_unused]] const bool kMemoryUncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

constexpr int kLockedRetryMilliseconds = 250;

// The growing pauses of the busy handler, then 100 milliseconds per retry.
constexpr int kBusyDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kBusyDelayCount = sizeof kBusyDelays / sizeof kBusyDelays[0];

bool SingleValue(int columns, char** values) { return columns == 1 && values != nullptr && values[0] != nullptr; }

// A savepoint name as an SQL identifier: between double quotes, each double quote doubled, so
// that no name can end the identifier early.
std::string QuoteIdentifier(const std::string& name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  // The runs between double quotes are copied whole.
  for (size_t from = 0;;) {
    const size_t quote = name.find('"', from);
    if (quote == std::string::npos) {
      quoted.append(name, from);
      break;
    }
    quoted.append(name, from, quote + 1 - from);
    quoted += '"';
    from = quote + 1;
  }
  quoted += '"';
  return quoted;
}

// How a savepoint statement is run: compiled for this one use, or kept for the connection
// (KeptStatement), for names that come back again and again.
enum class SavepointStatements { kCompiledEachTime, kKept };

int RunSavepointStatement(sqlite3* db, const char* verb, const std::string& name, SavepointStatements statements) {
  std::string sql = verb;
  sql += QuoteIdentifier(name);
  sql += ';';
  if (statements == SavepointStatements::kCompiledEachTime)
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  int result = SQLITE_OK;
  const boost::shared_ptr<sqlite3_stmt> statement = KeptStatement(db, sql, &result);
  if (!statement) return result;
  const int stepped = sqlite3_step(statement.get());
  return stepped == SQLITE_DONE ? SQLITE_OK : stepped;
}

bool OpenSavepoint(sqlite3* db, const std::string& name, const char* component,
                   SavepointStatements statements = SavepointStatements::kCompiledEachTime) {
  const int result = RunSavepointStatement(db, "SAVEPOINT ", name, statements);
  if (result == SQLITE_OK) return true;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - Unable to open savepoint %s: %s\n", component, QuoteIdentifier(name).c_str(),
                      sqlite3_errmsg(db));
  return false;
}

// Rolling back to a savepoint does not end it, so a rollback is always followed by a release. False
// when either failed, each failure written to the diagnostic channel.
bool CloseSavepoint(sqlite3* db, const std::string& name, bool rollBack, const char* component,
                    SavepointStatements statements = SavepointStatements::kCompiledEachTime) {
  const auto context = [&] { return std::string(component) + " - savepoint " + QuoteIdentifier(name); };
  bool closed = true;
  if (rollBack) {
    const int result = RunSavepointStatement(db, "ROLLBACK TO ", name, statements);
    if (SQLiteFailed(result)) {
      ReportSQLiteFailure(db, result, context() + ": rolling back");
      closed = false;
    }
  }
  const int result = RunSavepointStatement(db, "RELEASE ", name, statements);
  if (!SQLiteFailed(result)) return closed;
  ReportSQLiteFailure(db, result, context() + ": releasing");
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An optional sign followed by decimal digits and nothing else, within the range of int.
bool ParseInt32(std::string_view text, int& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::optional<uint64_t> magnitude =
      ZentrelStringUtilities::ParseDecimal(text, negative ? uint64_t{INT_MAX} + 1 : uint64_t{INT_MAX});
  if (!magnitude) return false;
  value = negative ? static_cast<int>(-static_cast<int64_t>(*magnitude)) : static_cast<int>(*magnitude);
  return true;
}

}  // namespace

bool SQLiteFailed(int result) { return result != SQLITE_OK && result != SQLITE_ROW && result != SQLITE_DONE; }

int ReportSQLiteFailure(sqlite3* db, int result, const std::string& context) {
  if (SQLiteFailed(result)) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: %s failed: %s\n", context.c_str(),
                        db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result));
  }
  return result;
}

int ExecCallbackInt64(void* context, int columns, char** values, char**) {
  if (SingleValue(columns, values)) *static_cast<int64_t*>(context) = atoll(values[0]);
  return 0;
}

int ExecCallbackInt64List(void* context, int columns, char** values, char**) {
  auto* list = static_cast<std::vector<int64_t>*>(context);
  for (int i = 0; values != nullptr && i < columns; ++i) {
    if (values[i] != nullptr) list->push_back(atoll(values[i]));
  }
  return 0;
}

int ExecCallbackString(void* context, int columns, char** values, char**) {
  if (SingleValue(columns, values)) static_cast<std::string*>(context)->append(values[0]);
  return 0;
}

int ExecCallbackStringList(void* context, int columns, char** values, char**) {
  if (SingleValue(columns, values)) static_cast<std::vector<std::string>*>(context)->emplace_back(values[0]);
  return 0;
}

int BusyHandlerRetryForever(void* context, int retries) {
  const int64_t timeout = context != nullptr ? *static_cast<const int*>(context) : kSQLiteWaitTimeoutMilliseconds;
  if (retries < 0) retries = 0;
  int64_t waited = 0;
  int64_t delay = kBusyDelays[kBusyDelayCount - 1];
  if (retries < kBusyDelayCount) {
    for (int i = 0; i < retries; ++i) waited += kBusyDelays[i];
    delay = kBusyDelays[retries];
  } else {
    for (const int d : kBusyDelays) waited += d;
    waited += static_cast<int64_t>(retries - kBusyDelayCount) * delay;
  }
  if (waited + delay > timeout) delay = timeout - waited;
  if (delay <= 0) return 0;
  sqlite3_sleep(static_cast<int>(delay));
  return 1;
}

int ExecRetryOnLocked(sqlite3* db, const std::string& sql, int timeoutMilliseconds) {
  int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  for (int waited = 0; result == SQLITE_LOCKED && waited + kLockedRetryMilliseconds <= timeoutMilliseconds;
       waited += kLockedRetryMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockedRetryMilliseconds));
    result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  return result;
}

namespace {

// The first statement of `sql`, or null; SQLite's code in `result` when given.
sqlite3_stmt* PrepareFirstStatement(sqlite3* db, std::string_view sql, int* result) {
  sqlite3_stmt* statement = nullptr;
  const int code = sql.size() > static_cast<size_t>(INT_MAX)
                       ? SQLITE_TOOBIG
                       : sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (result != nullptr) *result = code;
  if (code != SQLITE_OK || statement == nullptr) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

}  // namespace

boost::shared_ptr<sqlite3_stmt> PrepareStatement(sqlite3* db, std::string_view sql, int* result) {
  sqlite3_stmt* const statement = PrepareFirstStatement(db, sql, result);
  if (statement == nullptr) return {};
  return boost::shared_ptr<sqlite3_stmt>(statement, sqlite3_finalize);
}

namespace {

// The statements kept for each connection, by their text. A connection's entry carries the number
// it was given when made, so that a statement handed out before ForgetKeptStatements is finalised
// on return, not kept for a later connection at the same address.
// Texts hashed and compared as views: a statement is looked up by its text without a copy of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct KeptStatements {
  uint64_t generation = 0;
  // The idle statements of each text; an entry, once made, stays as long as the connection's.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle;
  // The numbers of the transaction guards' savepoints still open on the connection: a guard takes
  // the lowest free one, so that the names, and their kept statements, come back, while no two
  // guards share a name however their ends interleave.
  std::vector<bool> guardNumbers;
};

// Enough for the statements of a text that are in use at once (a walk and a look-up beside it);
// more are finalised on return.
constexpr size_t kKeptPerText = 4;

std::mutex keptLock;
uint64_t keptGenerations = 0;

std::unordered_map<sqlite3*, KeptStatements>& Kept() {
  static auto* const kept = new std::unordered_map<sqlite3*, KeptStatements>();
  return *kept;
}

}  // namespace

boost::shared_ptr<sqlite3_stmt> KeptStatement(sqlite3* db, std::string_view sql, int* result) {
  uint64_t generation = 0;
  sqlite3_stmt* statement = nullptr;
  // The text's idle statements, where the statement goes back while the connection's entry is the
  // one of `generation`.
  std::vector<sqlite3_stmt*>* idleOfText = nullptr;
  {
    const std::lock_guard<std::mutex> lock(keptLock);
    KeptStatements& kept = Kept()[db];
    if (kept.generation == 0) kept.generation = ++keptGenerations;
    generation = kept.generation;
    auto idle = kept.idle.find(sql);
    if (idle == kept.idle.end()) idle = kept.idle.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
    idleOfText = &idle->second;
    if (!idleOfText->empty()) {
      statement = idleOfText->back();
      idleOfText->pop_back();
    }
  }
  if (statement == nullptr) {
    statement = PrepareFirstStatement(db, sql, result);
    if (statement == nullptr) return {};
  } else if (result != nullptr) {
    *result = SQLITE_OK;
  }
  return boost::shared_ptr<sqlite3_stmt>(statement, [db, generation, idleOfText](sqlite3_stmt* done) {
    // The reset's result repeats the last step's, which that step's caller has seen.
    sqlite3_reset(done);
    sqlite3_clear_bindings(done);
    {
      const std::lock_guard<std::mutex> lock(keptLock);
      const auto kept = Kept().find(db);
      // The entry of the same generation is the one whose map holds `idleOfText` still.
      if (kept != Kept().end() && kept->second.generation == generation && idleOfText->size() < kKeptPerText) {
        idleOfText->push_back(done);
        return;
      }
    }
    sqlite3_finalize(done);
  });
}

namespace {

// The lowest savepoint number free on `db`, taken, and the number of the connection's entry.
std::pair<size_t, uint64_t> TakeGuardNumber(sqlite3* db) {
  const std::lock_guard<std::mutex> lock(keptLock);
  KeptStatements& kept = Kept()[db];
  if (kept.generation == 0) kept.generation = ++keptGenerations;
  std::vector<bool>& taken = kept.guardNumbers;
  size_t number = 0;
  while (number < taken.size() && taken[number]) ++number;
  if (number == taken.size()) taken.push_back(false);
  taken[number] = true;
  return {number, kept.generation};
}

// Frees a number TakeGuardNumber gave; nothing once the connection's statements were forgotten.
void GiveGuardNumber(sqlite3* db, size_t number, uint64_t generation) {
  const std::lock_guard<std::mutex> lock(keptLock);
  const auto kept = Kept().find(db);
  if (kept != Kept().end() && kept->second.generation == generation) kept->second.guardNumbers[number] = false;
}

}  // namespace

void ForgetKeptStatements(sqlite3* db) {
  std::vector<sqlite3_stmt*> idle;
  {
    const std::lock_guard<std::mutex> lock(keptLock);
    const auto kept = Kept().find(db);
    if (kept == Kept().end()) return;
    for (auto& [text, statements] : kept->second.idle) idle.insert(idle.end(), statements.begin(), statements.end());
    Kept().erase(kept);
  }
  for (sqlite3_stmt* statement : idle) sqlite3_finalize(statement);
}

boost::shared_ptr<sqlite3_stmt> PrepareStatementReporting(sqlite3* db, std::string_view sql,
                                                          const std::string& context) {
  int result = SQLITE_OK;
  boost::shared_ptr<sqlite3_stmt> statement = PrepareStatement(db, sql, &result);
  // SQL that holds no statement prepares without a failure, and without a statement.
  if (!statement) ReportSQLiteFailure(db, result == SQLITE_OK ? SQLITE_MISUSE : result, context);
  return statement;
}

int BindInt64(const boost::shared_ptr<sqlite3_stmt>& statement, int index, int64_t value) {
  return sqlite3_bind_int64(statement.get(), index, value);
}

int BindText(const boost::shared_ptr<sqlite3_stmt>& statement, int index, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
  return sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int BindTextInPlace(const boost::shared_ptr<sqlite3_stmt>& statement, int index, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
  return sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

int ResetAndBindText(const boost::shared_ptr<sqlite3_stmt>& statement, const std::string& value) {
  if (!statement) return SQLITE_ERROR;
  // Its result repeats the last step's, which that step's caller has seen.
  sqlite3_reset(statement.get());
  return BindText(statement, 1, value);
}

int ReadDBSchemaVersion(sqlite3* db) {
  std::string value;
  if (sqlite3_exec(db, "SELECT VALUE from  'DBSchemaInfo' WHERE KEY='DB_SCHEMA_MINOR'", ExecCallbackString, &value,
                   nullptr) != SQLITE_OK)
    return -1;
  std::string_view text(value);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return -1;
  int version = 0;
  if (ParseInt32(text, version)) return version;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n");
  return 0;
}

int WriteDBSchemaVersion(sqlite3* db) {
  const int created =
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS 'DBSchemaInfo' ('KEY' TEXT PRIMARY KEY, 'VALUE' TEXT);", nullptr,
                   nullptr, nullptr);
  if (created != SQLITE_OK) return created;
  const std::string insert =
      "INSERT OR REPLACE INTO DBSchemaInfo VALUES('DB_SCHEMA_MINOR', '" + std::to_string(kDBSchemaMinorVersion) + "');";
  return sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
}

SQLiteSavepoint::SQLiteSavepoint(sqlite3* db, const std::string& name, bool commit)
    : db_(db), name_(name), commit_(commit) {
  if (db_ != nullptr && !OpenSavepoint(db_, name_, "SQLiteSavepoint")) db_ = nullptr;
}

SQLiteSavepoint::~SQLiteSavepoint() {
  if (db_ != nullptr) CloseSavepoint(db_, name_, !commit_, "SQLiteSavepoint");
}

bool SQLiteSavepoint::Release() {
  if (db_ == nullptr) return false;
  const bool released = CloseSavepoint(db_, name_, false, "SQLiteSavepoint");
  db_ = nullptr;
  return released;
}

SQLiteTransactionGuard::SQLiteTransactionGuard(sqlite3* db, bool useSavepoint) : db_(db) {
  if (db_ == nullptr) return;
  mutex_ = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mutex_);
  if (!useSavepoint) return;
  std::tie(number_, generation_) = TakeGuardNumber(db_);
  name_ = "SQLiteTransactionGuard." + std::to_string(number_);
  savepointWanted_ = true;
  savepointOpen_ = OpenSavepoint(db_, name_, "SQLiteTransactionGuard", SavepointStatements::kKept);
}

SQLiteTransactionGuard::~SQLiteTransactionGuard() { End(false); }

bool SQLiteTransactionGuard::End(bool commit) {
  if (db_ == nullptr) return true;
  bool ended = true;
  if (savepointOpen_) {
    ended = CloseSavepoint(db_, name_, !commit, "SQLiteTransactionGuard", SavepointStatements::kKept);
  } else if (savepointWanted_) {
    ended = commit;
  }
  if (savepointWanted_) GiveGuardNumber(db_, number_, generation_);
  savepointOpen_ = false;
  sqlite3_mutex_leave(mutex_);
  db_ = nullptr;
  return ended;
}
