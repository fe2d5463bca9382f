// The statements this source runs on its store's state database. A statement that fails is an
// error: TBStateDatabaseError (a std::runtime_error) naming what was done, with SQLite's message;
// the contract of IAssetStore.h lets it reach the export's edge, where it fails the folder.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

class TBStateDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder's row by its UID, and the insert of a new one (its FOLDERID the new ROWID).
inline constexpr char kSelectFolderRow[] = "SELECT `ROWID` FROM `TBStore.MorkFoldersV1` WHERE FOLDERUID = ?1;";
inline constexpr char kInsertFolderRow[] = "INSERT INTO `TBStore.MorkFoldersV1` (`FOLDERUID`) VALUES(?1);";

// Throws TBStateDatabaseError: "<what> failed in the state database: <SQLite's message>".
[[noreturn]] void ThrowStateDatabaseError(sqlite3* db, std::string_view what);
// The statement prepared, or one prepared before for the same text and reset (KeptStatement);
// throws when it cannot be.
boost::shared_ptr<sqlite3_stmt> PrepareStateStatement(sqlite3* db, std::string_view sql);
// Steps the statement once; throws unless SQLite answers a row or done. True for a row.
bool StepStateStatement(sqlite3* db, const boost::shared_ptr<sqlite3_stmt>& statement, std::string_view what);
// Throws unless `result` (of a bind) is SQLITE_OK.
void CheckStateBind(sqlite3* db, int result, std::string_view what);
// Runs `sql` with sqlite3_exec and the row callback; throws when it fails.
void ExecState(sqlite3* db, const std::string& sql, int (*callback)(void*, int, char**, char**) = nullptr,
               void* context = nullptr);

}  // namespace ZentrelMIMEEngineCommon
