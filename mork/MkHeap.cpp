/*
 * Supplies the engine's memory: checked allocation over any heap, a counting heap over malloc, a
 * zone that carves small blocks out of large slabs, and a growable array of pointers. In the zone,
 * pieces and runs are cut by TakeBytes from a current area, which Refill replaces from a freed big
 * run or a new slab. Freed runs go to lists inside the zone, and slabs return to the underlying
 * heap together when the zone is closed. Constructors set the class tag last and only without an
 * error, so a half-made object fails later type checks. Closing must come before destruction,
 * since the destructors free nothing themselves.
 */
#include "mork/MkHeap.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "mork/MkEnv.h"

namespace {

// Rounds up to a multiple of `quantum`: 13 with a quantum of 8 gives 20 / 8 * 8 = 16. The sum can
// wrap near UINT32_MAX, so the callers bound `size` first.
uint32_t RoundUp(uint32_t size, uint32_t quantum) { return (size + quantum - 1) / quantum * quantum; }

}  // namespace

// Returns a block or null, and null comes with an error in `ev`, so callers need only test the
// pointer.
void* MkHeapAlloc(MkEnv* ev, IMorkHeap* heap, size_t size) {
  if (!heap) {
    ev->NilPointerError();
    return nullptr;
  }
  void* block = nullptr;
  // The size is compared before it is narrowed; otherwise a request for 2^32 + 8 bytes would pass
  // as one for 8.
  if (size > UINT32_MAX || heap->Alloc(ev, uint32_t(size), &block) != 0 || !block) {
    ev->OutOfMemoryError();
    return nullptr;
  }
  return block;
}

// A null block is ignored, but a null heap is an error even then.
void MkHeapFree(MkEnv* ev, IMorkHeap* heap, void* block) {
  if (!heap) {
    ev->NilPointerError();
    return;
  }
  if (block) heap->Free(ev, block);
}

MkResult MkDefaultHeap::Alloc(IMorkEnv*, uint32_t size, void** outBlock) {
  // malloc(0) may return null, which would look like a failure, so an empty request takes one
  // byte.
  void* block = std::malloc(size ? size : 1);
  if (outBlock) *outBlock = block;
  if (!block) return kMkResult_OutOfMemory;
  // Counts the size MorkBlockSize gives for the block, not the size asked for, so Free can
  // subtract the same figure without having stored it.
  mDefaultHeap_Used += MorkBlockSize(block);
  return 0;
}

MkResult MkDefaultHeap::Free(IMorkEnv*, void* block) {
  if (block) {
    // The size has to be read while the block is still allocated.
    mDefaultHeap_Used -= MorkBlockSize(block);
    std::free(block);
  }
  return 0;
}

// ----- zone -----

MkZone::MkZone(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* zoneHeap) : MkNode(ev, usage, nodeHeap) {
  if (!zoneHeap) {
    ev->NilPointerError();
    return;
  }
  mZone_Heap = zoneHeap;
  if (ev->Good()) mNode_ClassTag = MkTag_kZone;
}

MkZone::~MkZone() { MORK_ASSERT(mZone_SlabList == 0); }

void MkZone::CloseNode(MkEnv* ev) {
  // Only an open zone is closed, so a second call does nothing.
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseZone(ev);
  MarkShut();
}

// Gives back every slab at once, so all pieces and runs handed out by the zone become invalid
// here, whether or not they were freed.
void MkZone::CloseZone(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  for (Slab* slab = mZone_SlabList; slab;) {
    // The link lies inside the slab, so it is read before the slab is freed.
    Slab* next = slab->next;
    if (mZone_Heap) mZone_Heap->Free(ev, slab);
    slab = next;
  }
  mZone_SlabList = nullptr;
  mZone_SlabBytes = 0;
  mZone_FreeBigRunList = nullptr;
  mZone_At = nullptr;
  mZone_AtSize = 0;
  mZone_PackedAt = nullptr;
  mZone_PackedEnd = nullptr;
  // The free lists thread through memory in the slabs just released and must not survive them.
  std::memset(mZone_FreeRuns, 0, sizeof(mZone_FreeRuns));
  // Without a heap, CheckZone refuses any later request.
  mZone_Heap = nullptr;
}

bool MkZone::CheckZone(MkEnv* ev) {
  if (!IsClass(MkTag_kZone)) {
    ev->NewError("non MkZone");
    return false;
  }
  if (!mZone_Heap) {
    ev->NewError("nil mZone_Heap");
    return false;
  }
  return true;
}

// Returns null without reporting an error; the callers do that. The new slab goes on the list at
// once, so CloseZone will find it.
MkZone::Slab* MkZone::NewSlab(MkEnv* ev, uint32_t usable) {
  void* block = nullptr;
  // Computed in 64 bits, so that a size near UINT32_MAX plus the header is refused and doesn't
  // wrap to a small request.
  const uint64_t request = uint64_t(usable) + kMkZone_SlabHeader;
  if (request > UINT32_MAX || mZone_Heap->Alloc(ev, uint32_t(request), &block) != 0) block = nullptr;
  if (!block) return nullptr;
  Slab* slab = static_cast<Slab*>(block);
  slab->next = mZone_SlabList;
  slab->size = usable;
  mZone_SlabList = slab;
  mZone_SlabBytes += usable;
  return slab;
}

// Replaces the carving area with one of at least `n` bytes, dropping what was left of the old one.
// On failure the area stays empty, which TakeBytes detects.
void MkZone::Refill(MkEnv* ev, uint32_t n) {
  mZone_At = nullptr;
  mZone_AtSize = 0;
  // Takes the first freed big run that is large enough. Walking by the address of the link lets
  // the head and a later run be unlinked the same way.
  for (RunHeader** link = &mZone_FreeBigRunList; *link; link = &(*link)->link) {
    RunHeader* run = *link;
    if (run->size >= n && run->size != 0) {
      *link = run->link;
      // The area starts at the run's header, which is overwritten as plain memory, but counts only
      // the size of the body, so it ends short of the run's true end.
      mZone_At = reinterpret_cast<uint8_t*>(run);
      mZone_AtSize = uint32_t(run->size);
      if (reinterpret_cast<uintptr_t>(mZone_At) % kMkZone_Align != 0) ev->NewWarning("mZone_At not aligned");
      return;
    }
  }
  const uint32_t normal =
      mZone_SlabBytes >= kMkZone_BigZone ? kMkZone_BigSlabSize - kMkZone_SlabHeader : kMkZone_SlabSize;
  // The extra kMkZone_Align - 1 bytes cover the largest possible skip below, so `n` bytes remain
  // after aligning.
  const uint32_t want = n + (kMkZone_Align - 1) > normal ? n + (kMkZone_Align - 1) : normal;
  Slab* slab = NewSlab(ev, want);
  if (!slab) {
    // The heap may have reported an error of its own; that one is kept.
    if (ev->Good()) ev->OutOfMemoryError();
    return;
  }
  uint8_t* start = reinterpret_cast<uint8_t*>(slab) + kMkZone_SlabHeader;
  // With an alignment of 8 and a start 3 past a multiple, this skips 5. The outer remainder makes
  // an aligned start skip 0 instead of 8.
  const uint32_t skip = uint32_t((kMkZone_Align - reinterpret_cast<uintptr_t>(start) % kMkZone_Align) % kMkZone_Align);
  mZone_At = start + skip;
  mZone_AtSize = want - skip;
}

// Cuts `n` bytes from the area. When they don't fit, the size of the remainder decides: a large
// one is kept for later requests and this request gets its own slab, while a small one is given up
// for a new area.
uint8_t* MkZone::TakeBytes(MkEnv* ev, uint32_t n) {
  if (mZone_AtSize < n) {
    if (mZone_AtSize > kMkZone_MaxSmallRun) {
      // A big request never abandons more than 4096 bytes of a carving area: it gets its own slab.
      Slab* slab = NewSlab(ev, n);
      if (slab) return reinterpret_cast<uint8_t*>(slab) + kMkZone_SlabHeader;
    } else {
      Refill(ev, n);
    }
  }
  // Also reached when a slab of its own couldn't be had; the area is then still too small and the
  // request ends in the error below.
  if (mZone_At && mZone_AtSize >= n) {
    uint8_t* at = mZone_At;
    mZone_At += n;
    mZone_AtSize -= n;
    return at;
  }
  if (ev->Good()) ev->OutOfMemoryError();
  return nullptr;
}

void* MkZone::NewPieceSlow(MkEnv* ev, uint32_t size) {
  if (!CheckZone(ev)) return nullptr;
  // Keeps the sum in RoundUp from wrapping. A size of 0 is accepted and takes one aligned unit.
  if (size > UINT32_MAX - kMkZone_Align) {
    ev->OutOfMemoryError();
    return nullptr;
  }
  return TakeBytes(ev, RoundUp(size ? size : 1, kMkZone_Align));
}

void* MkZone::NewPackedPieceSlow(MkEnv* ev, uint32_t size, uint32_t align) {
  // Requests that are empty, too large or too strictly aligned for packing become ordinary pieces
  // and leave the current chunk alone.
  if (size == 0 || size > kMkZone_MaxPacked || align > kMkZone_Align) return NewPiece(ev, size);
  // A new chunk: what the last one has left (less than this piece) stays unused.
  auto* chunk = static_cast<uint8_t*>(NewPiece(ev, kMkZone_PackedChunk));
  if (!chunk) return nullptr;
  mZone_PackedAt = chunk + size;  // the chunk is aligned for anything
  mZone_PackedEnd = chunk + kMkZone_PackedChunk;
  return chunk;
}

// A run, unlike a piece, can be freed: a header before the body records its rounded size.
void* MkZone::NewRun(MkEnv* ev, uint32_t size) {
  if (!CheckZone(ev)) return nullptr;
  if (size > UINT32_MAX - 2 * kMkZone_RunHeader) {
    ev->OutOfMemoryError();
    return nullptr;
  }
  const uint32_t r = RoundUp(size ? size : 1, kMkZone_RunQuantum);
  RunHeader* run = nullptr;
  // Each small list holds runs of exactly one rounded size, so its head fits without a search.
  if (r <= kMkZone_MaxSmallRun && mZone_FreeRuns[r / kMkZone_RunQuantum]) {
    run = mZone_FreeRuns[r / kMkZone_RunQuantum];
    mZone_FreeRuns[r / kMkZone_RunQuantum] = run->link;
  } else {
    run = reinterpret_cast<RunHeader*>(TakeBytes(ev, r + kMkZone_RunHeader));
    if (!run) return nullptr;
  }
  // A reused run still carries its free-list link, and FreeRun will need the size.
  run->link = nullptr;
  run->size = r;
  return reinterpret_cast<uint8_t*>(run) + kMkZone_RunHeader;
}

// `body` must be a pointer that NewRun returned, since the header is found by stepping back from
// it. The memory stays in the zone: small runs wait in the list for their size, and big ones share
// a single list that Refill searches.
void MkZone::FreeRun(MkEnv* ev, void* body) {
  if (!body) return;
  RunHeader* run = reinterpret_cast<RunHeader*>(static_cast<uint8_t*>(body) - kMkZone_RunHeader);
  const size_t s = run->size;
  if (!IsClass(MkTag_kZone)) ev->NewError("non MkZone");
  if (!mZone_Heap) ev->NewError("nil mZone_Heap");
  if (s % kMkZone_RunQuantum != 0) {
    ev->NewError("bad RunSize() alignment");
    return;  // not a run this zone made: giving it back would corrupt a free list
  }
  if (s > kMkZone_MaxSmallRun) {
    run->link = mZone_FreeBigRunList;
    mZone_FreeBigRunList = run;
  } else {
    run->link = mZone_FreeRuns[s / kMkZone_RunQuantum];
    mZone_FreeRuns[s / kMkZone_RunQuantum] = run;
  }
}

MkResult MkZone::Alloc(IMorkEnv* mev, uint32_t size, void** outBlock) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  // Without an environment there is nowhere to record an error, so the result code alone carries
  // it.
  if (!ev) {
    if (outBlock) *outBlock = nullptr;
    return kMkResult_OutOfMemory;
  }
  void* block = NewRun(ev, size);
  if (outBlock) *outBlock = block;
  return ev->mEnv_ErrorCode;
}

MkResult MkZone::Free(IMorkEnv* mev, void* block) {
  if (!block) return 0;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 1;
  FreeRun(ev, block);
  return ev->mEnv_ErrorCode;
}

// This is the underlying heap's figure, so it includes whatever else draws from that heap; after
// closing it is 0.
uint64_t MkZone::GetUsedSize() { return mZone_Heap ? mZone_Heap->GetUsedSize() : 0; }

// ----- pool -----

MkPool::MkPool(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap) : MkNode(ev, usage, nodeHeap) {
  if (!slotHeap) {
    ev->NilPointerError();
    return;
  }
  mPool_Heap = slotHeap;
  if (ev->Good()) mNode_ClassTag = MkTag_kPool;
}

// With no environment to report to, a null heap shows only in the class tag being left unset.
MkPool::MkPool(MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap) : MkNode(usage, nodeHeap) {
  mPool_Heap = slotHeap;
  if (slotHeap) mNode_ClassTag = MkTag_kPool;
}

MkPool::~MkPool() = default;

void MkPool::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  ClosePool(ev);
  MarkShut();
}

void MkPool::ClosePool(MkEnv* ev) {
  // A pool has no blocks of its own to give back here, so closing only checks the node; `ev` may
  // be null.
  if (!IsNode() && ev) NonNodeError(ev);
}

// ----- array -----

MkArray::MkArray(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, uint32_t initialSize, IMorkHeap* slotHeap)
    : MkNode(ev, usage, nodeHeap) {
  // The seed changes with appends and cuts, so code that remembered it can tell that the array has
  // changed since.
  mArray_Seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  if (!slotHeap) {
    ev->NilPointerError();
    return;
  }
  mArray_Heap = slotHeap;
  const uint32_t size = initialSize < 3 ? 3 : initialSize;
  void** slots = static_cast<void**>(MkHeapAlloc(ev, slotHeap, size_t(size) * sizeof(void*)));
  // MkHeapAlloc has already reported the failure; the array stays without slots or tag.
  if (!slots) return;
  std::memset(slots, 0, size_t(size) * sizeof(void*));
  mArray_Slots = slots;
  mArray_Size = size;
  if (ev->Good()) mNode_ClassTag = MkTag_kArray;
}

MkArray::~MkArray() { MORK_ASSERT(mArray_Slots == 0); }

void MkArray::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseArray(ev);
  MarkShut();
}

void MkArray::CloseArray(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  if (mArray_Slots && mArray_Heap) mArray_Heap->Free(ev, mArray_Slots);
  mArray_Slots = nullptr;
  mArray_Fill = 0;
  mArray_Size = 0;
  ++mArray_Seed;
  mArray_Heap = nullptr;
}

// Grows by a single step, which suffices for AppendSlot, as it asks for one slot more than the
// fill. Returns false whenever `ev` holds an error, even if there was room.
bool MkArray::Grow(MkEnv* ev, uint32_t wanted) {
  bool grown = true;
  if (ev->Good() && wanted > mArray_Size) {
    grown = false;
    if (mArray_Fill > mArray_Size) {
      ev->NewError("mArray_Fill > mArray_Size");
    } else {
      // Sizes run 3, 6, 12, 24 and so on. Adding 3 at the small end also gets an array of size 0
      // started, which doubling wouldn't.
      const uint64_t next = mArray_Size <= 3 ? uint64_t(mArray_Size) + 3 : uint64_t(mArray_Size) * 2;
      void* block = nullptr;
      const uint64_t bytes = next * sizeof(void*);
      if (next > UINT32_MAX || bytes > UINT32_MAX || !mArray_Heap ||
          mArray_Heap->Alloc(ev, uint32_t(bytes), &block) != 0 || !block) {
        ev->OutOfMemoryError();  // never drop an element silently
      } else if (ev->Good()) {
        void** slots = static_cast<void**>(block);
        if (mArray_Fill) std::memcpy(slots, mArray_Slots, size_t(mArray_Fill) * sizeof(void*));
        // Keeps the rule that slots past the fill are null.
        std::memset(slots + mArray_Fill, 0, size_t(next - mArray_Fill) * sizeof(void*));
        if (mArray_Slots) mArray_Heap->Free(ev, mArray_Slots);
        mArray_Slots = slots;
        mArray_Size = uint32_t(next);
        grown = true;
      } else {
        mArray_Heap->Free(ev, block);
      }
    }
  }
  // Bumped even when nothing grew, because AppendSlot relies on this call to mark its change.
  ++mArray_Seed;
  return ev->Good() && grown;
}

// An index equal to the fill is already out of range; the signed 64-bit type lets a negative one
// be caught too.
void* MkArray::SafeAt(MkEnv* ev, int64_t pos) {
  if (!mArray_Slots) {
    ev->NewError("nil mArray_Slots");
    return nullptr;
  }
  if (pos < 0 || pos >= int64_t(mArray_Fill)) {
    ev->NewError("array index beyond end");
    return nullptr;
  }
  return mArray_Slots[pos];
}

int64_t MkArray::AppendSlot(MkEnv* ev, void* pointer) {
  if (!mArray_Slots) {
    ev->NewError("nil mArray_Slots");
    return -1;
  }
  // Must come before the slots are used, since growing moves them to a new block.
  if (!Grow(ev, mArray_Fill + 1)) return -1;
  const uint32_t pos = mArray_Fill;
  mArray_Slots[pos] = pointer;
  ++mArray_Fill;
  return pos;
}

// An index out of range is ignored here, where SafeAt reports it. The element itself isn't freed.
void MkArray::CutSlot(MkEnv*, int64_t pos) {
  if (!mArray_Slots || pos < 0 || pos >= int64_t(mArray_Fill)) return;
  const uint32_t p = uint32_t(pos);
  // With 5 elements and position 1, the 3 after it move down; slot 4, now a duplicate, is then
  // cleared.
  std::memmove(mArray_Slots + p, mArray_Slots + p + 1, size_t(mArray_Fill - p - 1) * sizeof(void*));
  mArray_Slots[--mArray_Fill] = nullptr;
  ++mArray_Seed;
}

// Empties the array but keeps its block for reuse. The fill becomes 0 on the error paths as well.
void MkArray::CutAllSlots(MkEnv* ev) {
  if (!mArray_Slots) {
    ev->NewError("nil mArray_Slots");
  } else if (mArray_Fill > mArray_Size) {
    ev->NewError("mArray_Fill > mArray_Size");
  } else {
    std::memset(mArray_Slots, 0, size_t(mArray_Fill) * sizeof(void*));
  }
  mArray_Fill = 0;
  ++mArray_Seed;
}
