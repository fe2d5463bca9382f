// The read-only door to the Mork engine: a handle on one Mork file (a ".msf" summary or the
// "panacea.dat" folder cache) that turns names into tokens, finds tables by object id, lists a
// table's rows and reads one cell of a row as hexadecimal numbers or raw bytes.
//
// Row handles keep their table, and tables their database, open: the store and environment go
// when the last handle leading to them goes. Handles are used by one thread at a time.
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

#include <boost/shared_ptr.hpp>
#include <cstddef>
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

// The room of the many small handles made together for a table's rows: they are carved in turn
// from a few big blocks (a big one on huge pages, so that a big table's handles do not take a
// page fault each few dozen rows), and the blocks go back together when the last handle carved
// from them goes. Used by one thread at a time while handles are made; releasing is thread-safe.
class MorkHandleArena {
 public:
  // `expectedBytes` sizes the first block.
  explicit MorkHandleArena(size_t expectedBytes) : next_(expectedBytes < kMinBlock ? kMinBlock : expectedBytes) {}
  ~MorkHandleArena();
  MorkHandleArena(const MorkHandleArena&) = delete;
  MorkHandleArena& operator=(const MorkHandleArena&) = delete;

  void* Take(size_t size, size_t align);

 private:
  static constexpr size_t kMinBlock = 4096;
  std::vector<void*> blocks_;
  unsigned char* at_ = nullptr;
  unsigned char* end_ = nullptr;
  size_t next_;
};

#if defined(__SANITIZE_ADDRESS__)
#define MORK_HANDLES_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORK_HANDLES_ON_HEAP 1
#endif
#endif

// An allocator over a shared arena for boost::allocate_shared: each handle's block keeps the arena.
// Under AddressSanitizer every handle is its own heap block, so that a handle used after it went is
// still caught.
template <class T>
struct MorkArenaAllocator {
  using value_type = T;
  explicit MorkArenaAllocator(boost::shared_ptr<MorkHandleArena> a) : arena(std::move(a)) {}
  template <class U>
  MorkArenaAllocator(const MorkArenaAllocator<U>& other) : arena(other.arena) {}
  T* allocate(size_t n) {
#ifdef MORK_HANDLES_ON_HEAP
    return static_cast<T*>(::operator new(n * sizeof(T)));
#else
    return static_cast<T*>(arena->Take(n * sizeof(T), alignof(T)));
#endif
  }
  void deallocate(T* p, size_t) {
#ifdef MORK_HANDLES_ON_HEAP
    ::operator delete(p);
#else
    (void)p;  // the arena's blocks go with the arena
#endif
  }
  template <class U>
  bool operator==(const MorkArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
  template <class U>
  bool operator!=(const MorkArenaAllocator<U>& other) const {
    return arena != other.arena;
  }

  boost::shared_ptr<MorkHandleArena> arena;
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
  // The cell's bytes; only the first `maxBytes` of a longer value, `cut` then set. Nothing beyond
  // what is returned is copied, however large the value.
  static std::string GetCellString(const MorkRowHandle& row, uint32_t column, bool* found = nullptr,
                                   size_t maxBytes = SIZE_MAX, bool* cut = nullptr);
  // The row's own object id, or false when the engine reports an error.
  static bool GetOid(const MorkRowHandle& row, MkOid* outOid);

  MorkTableHandle table;
  IMorkRow* row = nullptr;
};

}  // namespace TBMork
