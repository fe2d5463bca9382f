// The read-only door to the Mork engine: a handle on one Mork file (a ".msf" summary or the
// "panacea.dat" folder cache) that turns names into tokens, finds tables by object id, lists a
// table's rows and reads one cell of a row as hexadecimal numbers or raw bytes.
//
// Row handles keep their table, and tables their database, open: the store and environment go
// when the last handle leading to them goes. Handles are used by one thread at a time. Each
// database has an engine factory of its own (its environment's and its file's heap): nothing is
// shared between two databases, so that two threads may open and read one each at once.
//
// Errors: the engine beneath (IMork.h) never throws; each operation records a failure in its
// environment (MkEnv), which counts the errors and keeps the first code, and returns that code,
// and most operations return at once while an error is pending. A file that cannot be read or
// parsed is a pending error once it is opened. This door turns that state into C++ once: opening
// throws std::runtime_error "Failed to initialize MorkDB" when the file cannot be read or parsed,
// std::bad_alloc when the room for handles cannot be had; the readers of rows and cells answer
// empty values for what is not there. A caller catches these at its own edge (the Thunderbird
// store names the summary and goes on without it).
#pragma once

#include <sys/stat.h>

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mork/IMork.h"

struct MkRow;
class MkEnv;
class MkFile;

namespace TBMork {

class MorkDBContext {
 public:
  // Parses the open stream `stream` whole from where it stands, and owns it (closes it, also when
  // it throws); `name` names it in diagnostics. Throws std::runtime_error("Failed to initialize
  // MorkDB").
  MorkDBContext(FILE* stream, const std::string& name);
  // The same for a file's bytes, parsed from memory.
  MorkDBContext(std::vector<char> bytes, const std::string& name);
  ~MorkDBContext();
  MorkDBContext(const MorkDBContext&) = delete;
  MorkDBContext& operator=(const MorkDBContext&) = delete;

  IMorkFactory* factory = nullptr;
  IMorkStore* store = nullptr;
  IMorkEnv* env = nullptr;

 private:
  // Parses the file `makeFile` makes with the environment and heap it is given (null when it
  // cannot be made); throws as the constructors do.
  void Open(const std::function<MkFile*(MkEnv*, IMorkHeap*)>& makeFile);
  // Lets go of the store, the environment and the factory, in that order.
  void ReleaseAll();
};

class MorkTableContext;
class MorkRowContext;
using MorkTableHandle = boost::shared_ptr<MorkTableContext>;
using MorkRowHandle = boost::shared_ptr<MorkRowContext>;

class MorkDB {
 public:
  // The database of the open stream `stream` (a reader hands the descriptor it opened through its
  // folder check, fdopen'ed): owned from here on, closed also when the constructor throws; `name`
  // names it in diagnostics.
  MorkDB(FILE* stream, const std::string& name);
  // The database of a file's bytes, read whole.
  MorkDB(std::vector<char> bytes, const std::string& name);
  // The database of the open file `fd`, read from its start through a descriptor of its own (`fd`
  // stays the caller's, open), or, for a small regular file, read whole into memory first;
  // `name` names it in diagnostics. Throws as the constructor does.
  static MorkDB FromDescriptor(int fd, const std::string& name);
  // The same for a descriptor whose status the caller has at hand (its fstat, as the folder check
  // that opened it gave it): the file is not examined again.
  static MorkDB FromDescriptor(int fd, const struct stat& status, const std::string& name);

  // The token of `name` among the names the file gives its columns and scopes; 0, which names no
  // column or scope, when the file gives it none (the database is only read: no token is made).
  uint32_t StringToToken(const char* name) const;
  // Empty when the file has no such table.
  MorkTableHandle GetTable(const MkOid& oid) const;

 private:
  boost::shared_ptr<MorkDBContext> context_;
};

class MorkTableContext {
 public:
  MorkTableContext(boost::shared_ptr<MorkDBContext> db, IMorkTable* table);
  ~MorkTableContext();
  MorkTableContext(const MorkTableContext&) = delete;
  MorkTableContext& operator=(const MorkTableContext&) = delete;

  static uint32_t GetRowCount(const MorkTableHandle& table);
  // The rows in cursor order. They are made together in one block, which keeps the table handle;
  // every row handle shares the block, so the block and the table stay while one of them does.
  static std::vector<MorkRowHandle> GetAllRows(const MorkTableHandle& table);

  boost::shared_ptr<MorkDBContext> db;
  IMorkTable* table = nullptr;
};

// One row of a table, read through the engine's row itself: the table holds its rows, and the
// block the row handles share holds the table (see MorkTableContext::GetAllRows).
class MorkRowContext {
 public:
  MorkRowContext(const MorkTableContext* table, MkRow* row) : table(table), row(row) {}

  // The hexadecimal digits the cell begins with, up to its first other byte. A number wider than
  // 32 (64) bits (more than 8 (16) digits once leading zeros are passed) is no value of the cell:
  // 0, and `outOfRange` set (a cell that is there, `found`).
  static uint32_t GetCellU32(const MorkRowHandle& row, uint32_t column, bool* found = nullptr,
                             bool* outOfRange = nullptr);
  static uint64_t GetCellU64(const MorkRowHandle& row, uint32_t column, bool* found = nullptr,
                             bool* outOfRange = nullptr);
  // The cell's bytes; only the first `maxBytes` of a longer value, `cut` then set. Nothing beyond
  // what is returned is copied, however large the value.
  static std::string GetCellString(const MorkRowHandle& row, uint32_t column, bool* found = nullptr,
                                   size_t maxBytes = SIZE_MAX, bool* cut = nullptr);
  // The row's own object id; always true (every row of a table has one).
  static bool GetOid(const MorkRowHandle& row, MkOid* outOid);

  const MorkTableContext* table = nullptr;
  MkRow* row = nullptr;
};

}  // namespace TBMork
