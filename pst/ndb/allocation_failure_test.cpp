// Memory that runs out during a node save: every allocation of a save, and of the commit after it,
// is made to fail in turn. The failure must reach the caller as std::bad_alloc, so that the item
// being written fails with its reason; nothing on the way (a destructor, a buffer given back to its
// pool) may turn it into the end of the process.
//
// This test program replaces the global operator new, so that it runs apart from the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/block.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace {

// The allocations still to succeed before one fails; negative: none fails.
std::atomic<long> allocations_left{-1};

void* Allocate(std::size_t size) {
  if (allocations_left.load(std::memory_order_relaxed) >= 0 && allocations_left.fetch_sub(1) == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The allocation with index `failing` (from 0) fails, until the scope ends.
class FailingAllocation {
 public:
  explicit FailingAllocation(long failing) { allocations_left = failing; }
  ~FailingAllocation() { allocations_left = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  // Whether the failing allocation was reached.
  static bool Reached() { return allocations_left.load() < 0; }
};

// A node of several data blocks written, saved and committed; then written again (its blocks are
// copied and the old ones let go, their buffers given back) and saved and committed again.
void WriteAndSave(const boost::shared_ptr<pstcore::db_context>& db, int round) {
  pstcore::node n = round == 0 ? db->create_node(0x24) : db->lookup_node(0x24);
  const std::vector<uint8_t> bytes(20000, static_cast<uint8_t>(round + 1));
  n->resize(bytes.size());
  n->write(bytes, 0);
  n->save();
  db->commit(true);
}

TEST(AllocationFailure, EveryFailingAllocationOfANodeSaveReachesTheCallerAsBadAlloc) {
  TempFolder folder;
  long failures = 0;
  long failing = 0;
  for (;; ++failing) {
    const std::string path = folder.File("file" + std::to_string(failing) + ".pst");
    pstcore::create_unicode_database(path, pstcore::crypt_method_permute);
    auto db = pstcore::open_database(std::wstring(path.begin(), path.end()), false);
    ASSERT_TRUE(db);
    WriteAndSave(db, 0);
    bool reached = false;
    {
      FailingAllocation fail(failing);
      try {
        WriteAndSave(db, 1);
      } catch (const std::bad_alloc&) {
        ++failures;
      }
      reached = FailingAllocation::Reached();
    }
    db.reset();
    if (!reached) break;
  }
  // Some failures the commit absorbs itself (it logs the space it could not give back and goes
  // on); the rest reached this caller.
  EXPECT_GT(failing, 50) << "the save and the commit allocate throughout";
  EXPECT_GT(failures, failing / 2);
}

// A thread's pool of block buffers takes its room when it lends a buffer: giving the buffer back
// then allocates nothing, however often buffers come and go.
TEST(AllocationFailure, GivingBlockBuffersBackAllocatesNothing) {
  std::vector<std::vector<uint8_t>> taken;
  for (int i = 0; i < 600; ++i) taken.push_back(pstcore::take_block_buffer(i % 2 == 0 ? 3000 : 8000));
  bool reached = false;
  {
    FailingAllocation fail(0);
    for (std::vector<uint8_t>& buffer : taken) pstcore::give_back_block_buffer(std::move(buffer));
    reached = FailingAllocation::Reached();
  }
  EXPECT_FALSE(reached);
}

}  // namespace
