// The root of every engine class: identity tags, a lifecycle state and two reference counts, and
// the allocation and interface glue under everything.
//
// Lifecycle: a node is open from construction; CloseNode takes an open node through closing to
// shut and runs the class's close body once; destruction leaves it dead. Strong references
// (mNode_Uses) keep a node open, all references (mNode_Refs, strong and weak) keep its memory: the
// last strong reference closes it, the last reference of any kind frees it to mNode_Heap. Counts
// are 16-bit and stop at their limits with a warning; they never wrap and never go below 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mork/IMork.h"
#include "mork/MkTypes.h"

class MkEnv;

class MkNode {
 public:
  // No heap, no environment: stack beads.
  explicit MkNode(MkUsage usage);
  // A nil heap with usage 'h' is accepted.
  MkNode(MkUsage usage, IMorkHeap* heap);
  // A nil heap with usage 'h' reports "nil mNode_Heap".
  MkNode(MkEnv* ev, MkUsage usage, IMorkHeap* heap);
  virtual ~MkNode();
  MkNode(const MkNode&) = delete;
  MkNode& operator=(const MkNode&) = delete;

  // Slot 2: only an open node is closed: access 'c', the class's close body, access 's'.
  virtual void CloseNode(MkEnv* ev);
  // Slot 3: cuts the last strong reference, or closes the node when others remain.
  virtual MkResult CloseOrCut(MkEnv* ev);
  // Slot 4: returns the new use count.
  virtual uint16_t AddStrongRef(MkEnv* ev);
  // Slot 5: returns the remaining reference count; the node may be freed by it.
  virtual uint16_t CutStrongRef(MkEnv* ev);
  uint16_t AddWeakRef(MkEnv* ev);
  uint16_t CutWeakRef(MkEnv* ev);

  // Replaces the node in a strong (or weak) slot, adjusting both counts.
  static void SlotStrongNode(MkNode* node, MkEnv* ev, MkNode** slot);
  static void SlotWeakNode(MkNode* node, MkEnv* ev, MkNode** slot);
  template <class T>
  static void SlotStrong(T* node, MkEnv* ev, T** slot) {
    MkNode* n = *slot;
    SlotStrongNode(node, ev, &n);
    *slot = static_cast<T*>(n);
  }
  template <class T>
  static void SlotWeak(T* node, MkEnv* ev, T** slot) {
    MkNode* n = *slot;
    SlotWeakNode(node, ev, &n);
    *slot = static_cast<T*>(n);
  }
  // Heaps are not counted.
  static void SlotHeap(IMorkHeap* heap, MkEnv* ev, IMorkHeap** slot);
  // For slots holding interface pointers: releases the old one, adds a reference to the new one.
  static void SlotInterface(IMorkUnknown* object, MkEnv* ev, IMorkUnknown** slot);

  // A block of `size` bytes from the heap for a node constructed in place; nil and "out of memory"
  // when the heap gives nothing.
  static void* MakeNew(size_t size, IMorkHeap* heap, MkEnv* ev);
  // Tears the node down and, when a heap is given, gives its memory to that heap.
  void FreeNode(MkEnv* ev, IMorkHeap* heap);

  void NonNodeError(MkEnv* ev);
  void NonOpenNodeError(MkEnv* ev);
  void NonMutableNodeError(MkEnv* ev);

  bool IsNode() const { return mNode_BaseTag == MkTag_kNode; }
  bool IsOpenNode() const { return IsNode() && mNode_AccessState == MkAccess_kOpen; }
  bool IsShutNode() const { return mNode_AccessState == MkAccess_kShut; }
  bool IsDeadNode() const { return mNode_AccessState == MkAccess_kDead; }
  bool IsClass(uint16_t tag) const { return IsNode() && mNode_ClassTag == tag; }
  bool IsDirty() const { return mNode_Dirtiness == MkDirty_kDirty; }
  bool IsClean() const { return mNode_Dirtiness != MkDirty_kDirty; }
  void SetNodeDirty() { mNode_Dirtiness = MkDirty_kDirty; }
  void SetNodeClean() { mNode_Dirtiness = MkDirty_kClean; }
  void MarkClosing() { mNode_AccessState = MkAccess_kClosing; }
  void MarkShut() { mNode_AccessState = MkAccess_kShut; }

  IMorkHeap* mNode_Heap = nullptr;
  uint16_t mNode_BaseTag = MkTag_kNode;
  uint16_t mNode_ClassTag = 0;
  uint8_t mNode_AccessState = MkAccess_kOpen;
  MkUsage mNode_Usage = MkUsage_kNone;
  uint8_t mNode_Mutability = MkMutable_kMutable;
  uint8_t mNode_Dirtiness = MkDirty_kClean;
  uint16_t mNode_Uses = 1;
  uint16_t mNode_Refs = 1;
};

// A node with an id, the key under which bead maps file it.
class MkBead : public MkNode {
 public:
  MkBead(MkEnv* ev, MkUsage usage, IMorkHeap* heap, uint32_t color);
  MkBead(MkUsage usage, IMorkHeap* heap, uint32_t color);
  explicit MkBead(uint32_t color);  // a stack probe carrying only its colour
  void CloseNode(MkEnv* ev) override;
  void CloseBead(MkEnv* ev);

  uint32_t mBead_Color = 0;
};

// Internal consistency checks pass their condition text here; nothing is reported or stopped.
void MorkAssertionHook(const char* text);
#define MORK_ASSERT(cond) ((cond) ? (void)0 : MorkAssertionHook(#cond))

// malloc that ends the process with the out-of-memory message when it gives nothing.
void* MorkCheckedMalloc(size_t size);
void MorkFree(void* block);
// Writes "out of memory: 0x" + 16 upper-case hex digits of the size + " bytes requested" and aborts.
[[noreturn]] void MorkOutOfMemoryAbort(size_t size);
// Writes the text and a line break to standard error and aborts.
[[noreturn]] void MorkFatalAbort(const char* text);
// The size measure of the malloc heap's accounting: always 0.
inline size_t MorkBlockSize(const void*) { return 0; }

// One entry of a QueryInterface table: the identifier and how to reach the face that answers it.
struct MkInterfaceEntry {
  const MkIid* iid;  // nil ends the table
  IMorkUnknown* (*face)(void* object);
};
MkResult MorkTableQueryInterface(void* object, const MkIid& iid, void** out, const MkInterfaceEntry* table);
void MorkAssignAddRef(IMorkUnknown** holder, IMorkUnknown* pointer);
void MorkAssignQueryInterface(void** holder, IMorkUnknown* source, const MkIid& iid);

// The face `Face` of an `Object` given as a plain pointer, for QueryInterface tables.
template <class Object, class Face>
IMorkUnknown* MkFaceOf(void* object) {
  return static_cast<Face*>(static_cast<Object*>(object));
}
