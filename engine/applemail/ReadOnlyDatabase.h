// Opening a SQLite database of another program (Apple Mail's Envelope Index, the system accounts
// database) strictly for reading, from a live folder, a copy or a read-only medium, without ever
// creating or changing a file beside it.
//
// A database in write-ahead-log mode is read together with its "-wal" file when both "-wal" and
// "-shm" came along. Otherwise (no log, no shared-memory file, nothing may be written where it
// lies) it is read as an immutable file: what the log held and was not yet written back is then
// not seen. SQLite would otherwise create the missing "-wal" and "-shm" files, or fail.
#pragma once

#include <sqlite3.h>

#include <string>

namespace ZentrelMIMEEngineCommon::applemail {

// Opens the database at `path` read-only and without SQLite's connection mutex. With `verify` the
// first page is read before the connection is handed out, so a file that is not a database (or
// cannot be read) gives null; without it any existing regular file opens, as sqlite3_open_v2 does.
// Null when the path is not a readable regular file. The caller closes the connection with
// sqlite3_close.
sqlite3* OpenReadOnlyDatabase(const std::string& path, bool verify);

}  // namespace ZentrelMIMEEngineCommon::applemail
