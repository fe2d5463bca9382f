#include "engine/applemail/ReadOnlyDatabase.h"

#include <unistd.h>

#include <mutex>

#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon::applemail {

namespace {

constexpr char kNoCreateVfsName[] = "mailconv-nocreate";

sqlite3_vfs* gBaseVfs = nullptr;

// The default VFS, except that no file is ever created: SQLite asks to create the "-wal" file of
// a database in WAL mode (and a rollback journal) even on a read-only connection. The missing
// file then fails the read, and the caller falls back to an immutable open.
int NoCreateOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  if (name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0 && ::access(name, F_OK) != 0) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  return gBaseVfs->xOpen(gBaseVfs, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags);
}

const char* NoCreateVfs() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    gBaseVfs = sqlite3_vfs_find(nullptr);
    vfs = *gBaseVfs;
    vfs.zName = kNoCreateVfsName;
    vfs.xOpen = NoCreateOpen;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kNoCreateVfsName;
}

// A "file:" URI of the path: bytes other than letters, digits, "-._~/" are percent-encoded, so
// that "?", "#" and "%" in folder names stay part of the path.
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

sqlite3* OpenWith(const std::string& uri) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, NoCreateVfs()) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // A read-only connection must never fold the log back into the database when it closes.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

// Whether the schema can be read, which reads the first page (and opens the log in WAL mode).
bool Readable(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  const bool readable = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return readable;
}

}  // namespace

sqlite3* OpenReadOnlyDatabase(const std::string& path, bool verify) {
  if (!IsReadableRegularFile(path)) return nullptr;
  const std::string uri = FileUri(path);
  // readonly_shm: an existing "-shm" file is only read, and a missing one is not created.
  sqlite3* db = OpenWith(uri + "?mode=ro&readonly_shm=1");
  if (!verify) return db;
  if (db != nullptr && Readable(db)) return db;
  sqlite3_close(db);
  db = OpenWith(uri + "?immutable=1");
  if (db != nullptr && Readable(db)) return db;
  sqlite3_close(db);
  return nullptr;
}

}  // namespace ZentrelMIMEEngineCommon::applemail
