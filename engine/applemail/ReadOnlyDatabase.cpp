#include "engine/applemail/ReadOnlyDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon::applemail {

namespace fs = std::filesystem;

namespace {

constexpr char kNoCreateVfsName[] = "mailconv-nocreate";
// How many steps of SQLite's engine run between two interrupt checks: a few microseconds' work.
constexpr int kInterruptCheckSteps = 4096;
// The name of the database in a private copy; its log goes beside it under the same name.
constexpr char kPrivateCopyName[] = "index";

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

constexpr char kDescriptorPrefix[] = "/proc/self/fd/";

// The name of an open descriptor stays as it is: the default VFS resolves symbolic links in a full
// path name, and the link /proc/self/fd/N would become the path the file was opened by, opened by
// name again. Opened as it stands, it is the file the descriptor holds.
int DescriptorFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::strncmp(name, kDescriptorPrefix, sizeof kDescriptorPrefix - 1) != 0) {
    return gBaseVfs->xFullPathname(gBaseVfs, name, size, out);
  }
  const size_t length = std::strlen(name);
  if (length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

const char* NoCreateVfs() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    gBaseVfs = sqlite3_vfs_find(nullptr);
    vfs = *gBaseVfs;
    vfs.zName = kNoCreateVfsName;
    vfs.xOpen = NoCreateOpen;
    vfs.xFullPathname = DescriptorFullPathname;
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

// `vfs` null: the default one, which may create the "-shm" of a private copy.
sqlite3* OpenWith(const std::string& uri, const char* vfs) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, vfs) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // A read-only connection must never fold the log back into the database when it closes.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

// Whether the schema can be read, which reads the first page (and opens the log in WAL mode). A
// failure is the answer here, not an error: the caller tries the next way of opening, and says so
// when none reads.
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

// Copies the open file `from` whole, from its start, into the new file `to`; false when it cannot.
bool CopyDescriptor(int from, const std::string& to) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool copied = true;
  char block[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t written = ::write(out, block + put, static_cast<size_t>(got - put));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        copied = false;
        break;
      }
      put += written;
    }
    if (!copied) break;
    at += got;
  }
  return ::close(out) == 0 && copied;
}

// Copies the database and its log, both open already, into a new folder that only this user can
// read; the folder's path, or empty (with the reason in `note`) when the copy could not be made.
std::string MakePrivateCopy(int database, int log, std::string* note) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  std::string folder = (base / "mailconv-index-XXXXXX").string();
  if (error || ::mkdtemp(folder.data()) == nullptr) {
    if (note != nullptr) *note = "no private folder for a copy of it could be made";
    return {};
  }
  const std::string copy = (fs::path(folder) / kPrivateCopyName).string();
  if (!CopyDescriptor(database, copy) || !CopyDescriptor(log, copy + kWalSuffix)) {
    if (note != nullptr) *note = std::string("it could not be copied to read its log: ") + std::strerror(errno);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return {};
  }
  return folder;
}

}  // namespace

ReadOnlyDatabase::ReadOnlyDatabase(ReadOnlyDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      privateCopy_(std::exchange(other.privateCopy_, {})),
      interrupt_(std::move(other.interrupt_)) {}

ReadOnlyDatabase& ReadOnlyDatabase::operator=(ReadOnlyDatabase&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    privateCopy_ = std::exchange(other.privateCopy_, {});
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}

ReadOnlyDatabase ReadOnlyDatabase::Open(const ZTFileSystem::ContainedFolder& within, const std::string& path,
                                        bool verify, std::string* note, int* refused) {
  if (note != nullptr) note->clear();
  if (refused != nullptr) *refused = 0;
  ReadOnlyDatabase database;
  const int fd = within.OpenFileInside(path);
  if (fd < 0) {
    if (refused != nullptr) *refused = errno;
    return database;
  }
  database.file_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
  // A log that holds something is read with the database, from a private copy of both.
  if (verify) {
    const ZTFileSystem::OpenDescriptor log(within.OpenFileInside(path + kWalSuffix));
    struct stat status {};
    if (log.fd < 0 && errno != ENOENT && note != nullptr) {
      *note = ZTFileSystem::RefusalText(errno);
    } else if (log.fd >= 0 && ::fstat(log.fd, &status) == 0 && status.st_size > 0) {
      std::string problem;
      database.privateCopy_ = MakePrivateCopy(fd, log.fd, &problem);
      if (!database.privateCopy_.empty()) {
        database.db_ =
            OpenWith(FileUri((fs::path(database.privateCopy_) / kPrivateCopyName).string()) + "?mode=ro", nullptr);
        if (database.db_ != nullptr && Readable(database.db_)) return database;
        database.CloseConnection();
        std::error_code ignored;
        fs::remove_all(database.privateCopy_, ignored);
        database.privateCopy_.clear();
        problem = "its copy could not be read with its log";
      }
      if (note != nullptr) *note = problem;
    }
  }
  // SQLite opens the file by a name of its own, never through a link: the name of the file in its
  // folder as the door opened that folder (/proc/self/fd/D/name), so that the folder cannot have
  // been swapped since, and the file's own log beside it keeps its name.
  const size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folder = within.OpenInside(folderPath, O_PATH | O_DIRECTORY);
  if (folder < 0) {
    if (refused != nullptr) *refused = errno;
    database.Close();
    return database;
  }
  database.folder_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(folder);
  const std::string uri = FileUri(std::string(kDescriptorPrefix) + std::to_string(folder) + "/" +
                                  (slash == std::string::npos ? path : path.substr(slash + 1)));
  // readonly_shm: an existing "-shm" file is only read, and a missing one is not created.
  database.db_ = OpenWith(uri + "?mode=ro&readonly_shm=1", NoCreateVfs());
  if (!verify) return database;
  if (database.db_ != nullptr && Readable(database.db_)) return database;
  database.CloseConnection();
  database.db_ = OpenWith(uri + "?immutable=1", NoCreateVfs());
  if (database.db_ != nullptr && Readable(database.db_)) return database;
  database.Close();
  return database;
}

void ReadOnlyDatabase::CloseConnection() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

void ReadOnlyDatabase::Close() {
  CloseConnection();
  file_.reset();
  folder_.reset();
  if (!privateCopy_.empty()) {
    std::error_code ignored;
    fs::remove_all(privateCopy_, ignored);
    privateCopy_.clear();
  }
}

int ReadOnlyDatabase::ProgressHandler(void* context) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(context);
  return *cancelled && (*cancelled)() ? 1 : 0;
}

void ReadOnlyDatabase::SetInterruptCheck(std::function<bool()> cancelled) {
  if (db_ == nullptr) return;
  if (!cancelled) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    interrupt_.reset();
    return;
  }
  auto check = std::make_unique<std::function<bool()>>(std::move(cancelled));
  sqlite3_progress_handler(db_, kInterruptCheckSteps, ProgressHandler, check.get());
  interrupt_ = std::move(check);
}

std::optional<std::string> ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

std::string SQLiteErrorText(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return std::string(message != nullptr ? message : sqlite3_errstr(code)) + " (code " + std::to_string(code) + ")";
}

int FindSchemaObject(sqlite3* db, const std::string& name, SchemaObject& kind) {
  sqlite3_stmt* statement = nullptr;
  int result =
      sqlite3_prepare_v2(db, "SELECT type, upper(coalesce(sql, '')) FROM sqlite_master WHERE name = ?1 COLLATE NOCASE",
                         -1, &statement, nullptr);
  if (result == SQLITE_OK)
    result = sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (result == SQLITE_OK) result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const bool table = type != nullptr && std::string(type) == "table" &&
                       (sql == nullptr || std::string(sql).find("VIRTUAL") == std::string::npos);
    kind = table ? SchemaObject::kTable : SchemaObject::kOther;
    result = SQLITE_OK;
  } else if (result == SQLITE_DONE) {
    kind = SchemaObject::kNone;
    result = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return result;
}

}  // namespace ZentrelMIMEEngineCommon::applemail
