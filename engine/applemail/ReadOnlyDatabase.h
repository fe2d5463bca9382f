// Opening a SQLite database of another program (Apple Mail's Envelope Index, the system accounts
// database) strictly for reading, from a live folder, a copy or a read-only medium, without ever
// creating or changing a file beside it.
//
// A database in write-ahead-log mode is read together with its "-wal" file:
//   - "-wal" and "-shm" both there: read in place, the "-shm" only read;
//   - "-wal" there, "-shm" not (a copy that left out the shared-memory file): the database and its
//     log are copied into a private folder of this process, where SQLite rebuilds the "-shm" from
//     the log as Apple Mail would; the copy goes when the connection is closed;
//   - no log: read in place; when SQLite cannot read it without creating a file beside it, it is
//     read as an immutable file.
//
// Every statement on a connection opened here can be interrupted: a check installed with
// SetInterruptCheck is asked every few thousand steps of SQLite's engine, so that no query on a
// crafted or huge database runs past a cancel request.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Common/CommonLib/ContainedFolder.h"

namespace ZentrelMIMEEngineCommon::applemail {

class ReadOnlyDatabase {
 public:
  ReadOnlyDatabase() = default;
  ~ReadOnlyDatabase() { Close(); }
  ReadOnlyDatabase(ReadOnlyDatabase&& other) noexcept;
  ReadOnlyDatabase& operator=(ReadOnlyDatabase&& other) noexcept;
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  // Opens the database at `path` read-only and without SQLite's connection mutex, through the one
  // door of a source file: `path` is opened once, below `within` (ContainedFolder::OpenFileInside:
  // a regular file, never waited for), which refuses anything else; SQLite then opens it by its name
  // in its folder as the door opened that folder (/proc/self/fd/D/name, never through a link). A non-empty log ("-wal")
  // beside it, opened the same way, is read together with it from a private copy of both made from the two descriptors
  // (SQLite then rebuilds its shared-memory file there); a log that is refused is not read. With `verify` the schema is
  // read before the connection is handed out, so a file that is not a database (or cannot be read) gives a closed
  // object; without it any regular file opens, as sqlite3_open_v2 does. Closed when the file is refused: `refused`,
  // when given, then receives the errno of the refusal (0 otherwise; ZTFileSystem::RefusalText says it). `note`, when
  // given, receives why the log could not be read (its content is then not seen), and is left empty otherwise.
  static ReadOnlyDatabase Open(const ZTFileSystem::ContainedFolder& within, const std::string& path, bool verify,
                               std::string* note = nullptr, int* refused = nullptr);

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Closes the connection and removes a private copy. Safe to call again.
  void Close();

  // Interrupts the statement running on the connection (SQLITE_INTERRUPT) once `cancelled`
  // answers true; an empty function removes the check. The function is called on the thread that
  // runs the statement.
  void SetInterruptCheck(std::function<bool()> cancelled);

 private:
  static int ProgressHandler(void* context);
  // Closes the connection alone, keeping the file and a private copy.
  void CloseConnection();

  sqlite3* db_ = nullptr;
  // The database file as it was opened, for as long as the connection reads it.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> file_;
  // The folder that holds it, as the door opened it: SQLite names the file through it.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> folder_;
  // The private folder holding a copy of the database and its log, removed on Close; empty when
  // the database is read in place.
  std::string privateCopy_;
  // Held on the heap so that the handler's context stays where it is when the object moves.
  std::unique_ptr<std::function<bool()>> interrupt_;
};

// The text of a column of the statement's current row, all of its bytes; nothing for NULL.
std::optional<std::string> ColumnText(sqlite3_stmt* statement, int column);

// SQLite's text for the last failure on `db` with the result code, as "<message> (code <n>)".
std::string SQLiteErrorText(sqlite3* db, int code);

// What the schema of `db` holds under a name (letter case ignored, as SQL reads names).
enum class SchemaObject {
  kNone,   // nothing
  kTable,  // a table stored in the file, which every query reads to its end in finite time
  kOther,  // a view, a virtual table, an index or a trigger
};
// SQLite's result code of the look-up; `kind` is set when it is SQLITE_OK.
int FindSchemaObject(sqlite3* db, const std::string& name, SchemaObject& kind);

}  // namespace ZentrelMIMEEngineCommon::applemail
