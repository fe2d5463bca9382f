// The engine's allocators: the general heap over malloc, the store's arena (zone) with the pool
// that carves rows, cell vectors and atoms out of it, and the growable pointer array.
//
// Every piece and run a zone hands out is aligned for anything it may hold (kMkZone_Align), so
// rows and atoms holding pointers are never read misaligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mork/MkNode.h"

struct MkRow;
struct MkCell;
struct MkAtom;
struct MkBuf;
struct MkStagedBookAtom;
struct MkBookAtom;
class MkAtomSpace;
class MkStore;

// The general heap over the system allocator. Not a node and not reference-counted.
class MkDefaultHeap : public IMorkHeap {
 public:
  MkDefaultHeap() = default;
  // malloc; 0x8007000E when it gives nothing. The environment is not used. No block is asked to
  // be backed by huge pages: the kernel zeroes each one whole when it is first touched, and in a
  // virtual machine whose host has taken back the guest's free huge blocks that costs up to twice
  // the whole read of a big summary, in some runs and not in others.
  MkResult Alloc(IMorkEnv* mev, uint32_t size, void** outBlock) override;
  // A nil block is ignored; always 0.
  MkResult Free(IMorkEnv* mev, void* block) override;
  // Always 0: the size measure in use (MorkBlockSize) yields 0.
  uint64_t GetUsedSize() override { return mDefaultHeap_Used; }

  uint64_t mDefaultHeap_Used = 0;
};

inline constexpr uint32_t kMkZone_Align = alignof(std::max_align_t);
inline constexpr uint32_t kMkZone_RunHeader = kMkZone_Align;       // a run's size word, padded
inline constexpr uint32_t kMkZone_SlabHeader = 2 * sizeof(void*);  // link and size words
// Usable bytes of a normal slab: with its header, a block of 32 KiB, the largest the allocator
// keeps at hand for each thread, so that the store of a small summary costs no trip to its arena.
inline constexpr uint32_t kMkZone_SlabSize = 32768 - kMkZone_SlabHeader;
inline constexpr uint32_t kMkZone_BigZone = 1u << 20;      // slabs of a zone that holds this much
inline constexpr uint32_t kMkZone_BigSlabSize = 2u << 20;  // are this big, their header included
inline constexpr uint32_t kMkZone_MaxSmallRun = 4096;      // runs up to this size have free lists
inline constexpr uint32_t kMkZone_RunQuantum = 16;         // run sizes are multiples of this
inline constexpr uint32_t kMkZone_PackedChunk = 4096;      // a chunk of packed pieces, carved like a piece
inline constexpr uint32_t kMkZone_MaxPacked = 256;         // packed pieces are this size at most
inline constexpr uint32_t kMkZone_FreeListCount = kMkZone_MaxSmallRun / kMkZone_RunQuantum + 1;  // 257

// An arena fed from a heap: permanent pieces and freeable runs; all of its memory goes back to
// the heap in one sweep when it closes.
//
// Normal slabs are 64 KiB until the zone holds 1 MiB; from then on each is 2 MiB
// (kMkZone_BigSlabSize with its header), so that a big store takes its memory in few large blocks.
class MkZone : public MkNode, public IMorkHeap {
 public:
  MkZone(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* zoneHeap);
  ~MkZone() override;
  void CloseNode(MkEnv* ev) override;
  void CloseZone(MkEnv* ev);

  // Permanent bytes, never given back one by one. A small piece that fits the current carving
  // area of a sound zone, nearly every one, is taken inline.
  void* NewPiece(MkEnv* ev, uint32_t size) {
    const uint32_t n = (size + (kMkZone_Align - 1)) & ~(kMkZone_Align - 1);
    if (size - 1 < kMkZone_MaxSmallRun && n <= mZone_AtSize && mZone_At && mZone_Heap && IsClass(MkTag_kZone)) {
      uint8_t* at = mZone_At;
      mZone_At += n;
      mZone_AtSize -= n;
      return at;
    }
    return NewPieceSlow(ev, size);
  }
  // Permanent bytes aligned only to `align` (a power of two up to kMkZone_Align), packed one after
  // another in chunks of the zone: for the many small atoms, which need no more, so that each takes
  // no more than its size. Pieces over kMkZone_MaxPacked bytes are plain pieces.
  void* NewPackedPiece(MkEnv* ev, uint32_t size, uint32_t align) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(mZone_PackedAt) + (align - 1)) & ~uintptr_t(align - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(mZone_PackedEnd);
    if (size - 1 < kMkZone_MaxPacked && mZone_PackedAt && at <= end && end - at >= size) {
      mZone_PackedAt = reinterpret_cast<uint8_t*>(at + size);
      return reinterpret_cast<void*>(at);
    }
    return NewPackedPieceSlow(ev, size, align);
  }
  // Freeable bytes: a body after a header word holding the run size.
  void* NewRun(MkEnv* ev, uint32_t size);
  void FreeRun(MkEnv* ev, void* body);

  MkResult Alloc(IMorkEnv* mev, uint32_t size, void** outBlock) override;
  MkResult Free(IMorkEnv* mev, void* block) override;
  uint64_t GetUsedSize() override;

  struct Slab {
    Slab* next;
    size_t size;
  };
  struct RunHeader {
    RunHeader* link;  // free-list link while the run is free
    size_t size;      // the run size
  };

  IMorkHeap* mZone_Heap = nullptr;
  Slab* mZone_SlabList = nullptr;
  uint64_t mZone_SlabBytes = 0;  // usable bytes of every slab made
  RunHeader* mZone_FreeBigRunList = nullptr;
  uint8_t* mZone_At = nullptr;
  uint32_t mZone_AtSize = 0;
  uint8_t* mZone_PackedAt = nullptr;  // the chunk packed pieces are carved from
  uint8_t* mZone_PackedEnd = nullptr;
  RunHeader* mZone_FreeRuns[kMkZone_FreeListCount] = {};

 private:
  bool CheckZone(MkEnv* ev);
  void* NewPieceSlow(MkEnv* ev, uint32_t size);
  void* NewPackedPieceSlow(MkEnv* ev, uint32_t size, uint32_t align);
  uint8_t* TakeBytes(MkEnv* ev, uint32_t n);
  void Refill(MkEnv* ev, uint32_t n);
  Slab* NewSlab(MkEnv* ev, uint32_t usable);
};

// The store's maker of rows, cell vectors and atoms, all carved from the store's zone. A pool
// owns nothing: what it makes belongs to the zone.
class MkPool : public MkNode {
 public:
  MkPool(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  // The environment's own pool: the tag is set only when a slot heap is given.
  MkPool(MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  ~MkPool() override;
  void CloseNode(MkEnv* ev) override;
  void ClosePool(MkEnv* ev);

  MkRow* NewRow(MkEnv* ev, MkZone* zone);
  void FreeRow(MkEnv* ev, MkRow* row);
  MkCell* NewCells(MkEnv* ev, uint32_t count, MkZone* zone);
  void FreeCells(MkEnv* ev, MkCell* cells, MkZone* zone);
  // Grows (or shrinks) a row's cell vector; true when the row then has the length asked for.
  bool AddRowCells(MkEnv* ev, MkRow* row, uint32_t newLength, MkZone* zone);
  bool CutRowCells(MkEnv* ev, MkRow* row, uint32_t newLength, MkZone* zone);
  void FreeAtom(MkEnv* ev, MkAtom* atom);
  MkAtom* NewRowOidAtom(MkEnv* ev, const MkOid& oid, MkZone* zone);
  MkAtom* NewTableOidAtom(MkEnv* ev, const MkOid& oid, MkZone* zone);
  // Kind 'a' for form 0 and fewer than 256 bytes, else kind 'A'.
  MkAtom* NewAnonAtom(MkEnv* ev, const MkBuf& buf, uint32_t form, MkZone* zone);
  // Kind 'b' for form 0 and fewer than 256 bytes, else kind 'B'; space and id as staged.
  MkBookAtom* NewBookAtomCopy(MkEnv* ev, const MkStagedBookAtom& staged, MkZone* zone);
  // The same for bytes at hand, without a staged atom.
  MkBookAtom* NewBookAtom(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form, MkAtomSpace* space, uint32_t id,
                          MkZone* zone);

  IMorkHeap* mPool_Heap = nullptr;
};

// A growable array of pointers with a fill count and a change seed.
class MkArray : public MkNode {
 public:
  // Allocates max(initialSize, 3) zeroed slots.
  MkArray(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, uint32_t initialSize, IMorkHeap* slotHeap);
  ~MkArray() override;
  void CloseNode(MkEnv* ev) override;
  void CloseArray(MkEnv* ev);

  // Grows to hold `wanted` slots (size + 3 up to 3, then doubling); an allocation failure is
  // reported as "out of memory".
  bool Grow(MkEnv* ev, uint32_t wanted);
  void* SafeAt(MkEnv* ev, int64_t pos);
  int64_t AppendSlot(MkEnv* ev, void* pointer);
  void CutSlot(MkEnv* ev, int64_t pos);
  void CutAllSlots(MkEnv* ev);

  void* At(uint32_t pos) const { return mArray_Slots[pos]; }
  void SetAt(uint32_t pos, void* p) { mArray_Slots[pos] = p; }
  uint32_t Length() const { return mArray_Fill; }

  void** mArray_Slots = nullptr;
  IMorkHeap* mArray_Heap = nullptr;
  uint32_t mArray_Fill = 0;
  uint32_t mArray_Size = 0;
  uint32_t mArray_Seed = 0;
};

// Heap helpers used across the engine: allocate through an IMorkHeap reporting into `ev`.
void* MkHeapAlloc(MkEnv* ev, IMorkHeap* heap, size_t size);
void MkHeapFree(MkEnv* ev, IMorkHeap* heap, void* block);
