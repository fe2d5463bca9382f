// The read-only door to the Mork engine: a handle on one Mork file (a ".msf" summary or the
// "panacea.dat" folder cache) that turns names into tokens, finds tables by object id, lists a
// table's rows and reads one cell of a row as hexadecimal numbers or raw bytes.
//
// Row handles keep their table, and tables their database, open: the store and environment go
// when the last handle leading to them goes. Handles are used by one thread at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mork/IMork.h"

namespace TBMork {

class MorkDBContext {
 public:
  // Opens the file and parses it whole; throws std::runtime_error("Failed to initialize MorkDB").
  explicit MorkDBContext(const std::filesystem::path& path);
  ~MorkDBContext();
  MorkDBContext(const MorkDBContext&) = delete;
  MorkDBContext& operator=(const MorkDBContext&) = delete;

  IMorkStore* store = nullptr;
  IMorkEnv* env = nullptr;
};

class MorkTableContext;
class MorkRowContext;
using MorkTableHandle = boost::shared_ptr<MorkTableContext>;
using MorkRowHandle = boost::shared_ptr<MorkRowContext>;

class MorkDB {
 public:
  explicit MorkDB(const std::filesystem::path& path);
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
  // The rows in cursor order; every row handle keeps a copy of the table handle.
  static std::vector<MorkRowHandle> GetAllRows(const MorkTableHandle& table);

  boost::shared_ptr<MorkDBContext> db;
  IMorkTable* table = nullptr;
};

class MorkRowContext {
 public:
  MorkRowContext(MorkTableHandle table, IMorkRow* row);
  ~MorkRowContext();
  MorkRowContext(const MorkRowContext&) = delete;
  MorkRowContext& operator=(const MorkRowContext&) = delete;

  // The first 8 (16) bytes read as hexadecimal digits up to the first other byte.
  static uint32_t GetCellU32(const MorkRowHandle& row, uint32_t column, bool* found = nullptr);
  static uint64_t GetCellU64(const MorkRowHandle& row, uint32_t column, bool* found = nullptr);
  static std::string GetCellString(const MorkRowHandle& row, uint32_t column, bool* found = nullptr);
  // The row's own object id, or false when the engine reports an error.
  static bool GetOid(const MorkRowHandle& row, MkOid* outOid);

  MorkTableHandle table;
  IMorkRow* row = nullptr;
};

}  // namespace TBMork
