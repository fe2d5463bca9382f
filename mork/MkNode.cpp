/*
 * Keeps the two reference counts of a node and decides from them when it is closed and when its
 * memory is released. A strong reference counts in both uses and refs, a weak one in refs alone,
 * so refs must be at least uses. Cutting the last use closes the node, and cutting the last ref
 * frees it or, if it is not a heap node, marks it dead. The slot functions change a stored pointer
 * and its reference together. Bead nodes, fatal allocation failures and interface lookup by table
 * complete the base layer.
 */
#include "mork/MkNode.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "mork/MkEnv.h"

MkNode::MkNode(MkUsage usage) : mNode_Usage(usage) {}

MkNode::MkNode(MkUsage usage, IMorkHeap* heap) : mNode_Heap(heap), mNode_Usage(usage) {}

MkNode::MkNode(MkEnv* ev, MkUsage usage, IMorkHeap* heap) : mNode_Heap(heap), mNode_Usage(usage) {
  if (!heap && usage == MkUsage_kHeap && ev) ev->NewError("nil mNode_Heap");
}

// Does not close the node: by now the derived parts are gone, and a virtual CloseNode would reach
// only the base version.
MkNode::~MkNode() {
  mNode_AccessState = MkAccess_kDead;
  mNode_Usage = MkUsage_kNone;
}

void MkNode::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  if (!IsNode() && ev) NonNodeError(ev);
  MarkShut();
}

// With one use left the cut closes the node and may free it, so only `ev` is read afterwards. With
// more uses the node is closed but the counts stay, because the other holders still have to cut
// theirs.
MkResult MkNode::CloseOrCut(MkEnv* ev) {
  if (mNode_Uses == 1) {
    CutStrongRef(ev);
    return ev ? ev->mEnv_ErrorCode : 0;
  }
  if (!IsNode()) return 0;
  if (IsOpenNode() && ev) {
    CloseNode(ev);
    return ev->mEnv_ErrorCode;
  }
  return 0;
}

uint16_t MkNode::AddStrongRef(MkEnv* ev) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return 0;
  }
  if (mNode_Refs < mNode_Uses) {
    if (ev) ev->NewError("mNode_Refs < mNode_Uses");
    mNode_Refs = mNode_Uses;
  }
  // Testing refs alone is enough, since uses cannot be larger. A full count gives a warning and
  // leaves both counts unchanged.
  if (mNode_Refs == MkMaxCount16) {
    if (ev) ev->NewWarning("mNode_Refs overflow");
    return mNode_Uses;
  }
  ++mNode_Refs;
  return ++mNode_Uses;
}

uint16_t MkNode::CutStrongRef(MkEnv* ev) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return 0;
  }
  if (mNode_Uses > 0) {
    --mNode_Uses;
  } else if (ev) {
    ev->NewWarning("mNode_Uses underflow");
  }
  // The node is closed while its share of refs is still counted, so cuts made during the close
  // cannot free it. With uses 1 and refs 2, it is closed here and CutWeakRef leaves refs at 1,
  // keeping the memory for the weak holder.
  if (mNode_Uses == 0 && mNode_AccessState == MkAccess_kOpen) {
    if (mNode_Refs == 0) {
      if (ev) ev->NewWarning("mNode_Refs underflow");
      mNode_Refs = 1;
    }
    CloseNode(ev);
  }
  return CutWeakRef(ev);
}

uint16_t MkNode::AddWeakRef(MkEnv* ev) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return 0;
  }
  if (mNode_Refs == MkMaxCount16) {
    if (ev) ev->NewWarning("mNode_Refs overflow");
    return MkMaxCount16;
  }
  return ++mNode_Refs;
}

uint16_t MkNode::CutWeakRef(MkEnv* ev) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return 0;
  }
  if (mNode_Refs > 0) {
    const uint16_t refs = --mNode_Refs;
    // Refs may not fall below uses. With both at 2, a stray weak cut gives 1, which raises the
    // error below and puts refs back to 2.
    if (mNode_Uses <= refs) {
      if (refs > 0) return refs;
      FreeNode(ev, mNode_Heap);
      return 0;
    }
  } else {
    if (ev) ev->NewWarning("mNode_Refs underflow");
    if (mNode_Uses == 0) {
      FreeNode(ev, mNode_Heap);
      return 0;
    }
  }
  if (ev) ev->NewError("mNode_Refs < mNode_Uses");
  mNode_Refs = mNode_Uses;
  return mNode_Uses;
}

void MkNode::SlotStrongNode(MkNode* node, MkEnv* ev, MkNode** slot) {
  MkNode* old = *slot;
  // Without this test, storing the same node again could cut its last reference and free it before
  // it was added back.
  if (old == node) return;
  *slot = nullptr;
  if (old) old->CutStrongRef(ev);
  if (node && node->AddStrongRef(ev) != 0) *slot = node;
}

void MkNode::SlotWeakNode(MkNode* node, MkEnv* ev, MkNode** slot) {
  MkNode* old = *slot;
  if (old == node) return;
  *slot = nullptr;
  if (old) old->CutWeakRef(ev);
  if (!node) return;
  if (!node->IsNode()) {
    if (ev) node->NonNodeError(ev);
    return;
  }
  // The result is ignored, which is why a non-node had to be turned away above.
  node->AddWeakRef(ev);  // an overflow is only a warning: the node is still stored
  *slot = node;
}

void MkNode::SlotHeap(IMorkHeap* heap, MkEnv* ev, IMorkHeap** slot) {
  *slot = nullptr;
  if (!ev || ev->Good()) *slot = heap;
}

void MkNode::SlotInterface(IMorkUnknown* object, MkEnv* ev, IMorkUnknown** slot) {
  IMorkUnknown* old = *slot;
  if (old == object) return;
  *slot = nullptr;
  if (old) old->Release();
  if (object && (!ev || ev->Good())) {
    object->AddRef();
    *slot = object;
  }
}

void* MkNode::MakeNew(size_t size, IMorkHeap* heap, MkEnv* ev) {
  if (!heap) {
    if (ev) ev->NilPointerError();
    return nullptr;
  }
  void* block = nullptr;
  // Alloc takes a 32-bit size, so a larger request fails as out of memory instead of being cut
  // down to a smaller block.
  if (size > UINT32_MAX || heap->Alloc(ev ? ev->AsMkEnv() : nullptr, uint32_t(size), &block) != 0) block = nullptr;
  if (!block && ev) ev->OutOfMemoryError();
  return block;
}

void MkNode::FreeNode(MkEnv* ev, IMorkHeap* heap) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return;
  }
  if (mNode_Usage != MkUsage_kHeap || !heap) {
    // Embedded and stack nodes belong to their owners: they are only marked dead here.
    mNode_AccessState = MkAccess_kDead;
    mNode_Usage = MkUsage_kNone;
    return;
  }
  // The cast finds the start of the complete object, which is the address to free even where
  // MkNode is not its first base. It needs the live object, so it comes before the destructor;
  // `heap` is a parameter and outlives the node.
  void* block = dynamic_cast<void*>(this);
  this->~MkNode();
  heap->Free(nullptr, block);
}

void MkNode::NonNodeError(MkEnv* ev) { ev->NewError("non-MkNode"); }
void MkNode::NonOpenNodeError(MkEnv* ev) { ev->NewError("non-open-MkNode"); }
void MkNode::NonMutableNodeError(MkEnv* ev) { ev->NewError("non-mutable-MkNode"); }

MkBead::MkBead(MkEnv* ev, MkUsage usage, IMorkHeap* heap, uint32_t color)
    : MkNode(ev, usage, heap), mBead_Color(color) {
  if (ev && ev->Good()) mNode_ClassTag = MkTag_kBead;
}

MkBead::MkBead(MkUsage usage, IMorkHeap* heap, uint32_t color) : MkNode(usage, heap), mBead_Color(color) {}

MkBead::MkBead(uint32_t color) : MkNode(MkUsage_kStack), mBead_Color(color) {}

void MkBead::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseBead(ev);
  MarkShut();
}

void MkBead::CloseBead(MkEnv* ev) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return;
  }
  // Bead maps find a bead by its colour, so a bead must not be closed while it is a member of one.
  mBead_Color = 0;
}

void MorkAssertionHook(const char*) {}

void* MorkCheckedMalloc(size_t size) {
  void* block = std::malloc(size);
  // malloc may return nil for a size of zero, so that is not treated as a failure.
  if (!block && size != 0) MorkOutOfMemoryAbort(size);
  return block;
}

void MorkFree(void* block) { std::free(block); }

void MorkOutOfMemoryAbort(size_t size) {
  char text[64];
  std::snprintf(text, sizeof(text), "out of memory: 0x%016llX bytes requested", static_cast<unsigned long long>(size));
  MorkFatalAbort(text);
}

void MorkFatalAbort(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// The table ends at an entry with a nil iid. A match is returned with a reference the caller must
// release; a miss sets `out` to nil.
MkResult MorkTableQueryInterface(void* object, const MkIid& iid, void** out, const MkInterfaceEntry* table) {
  for (const MkInterfaceEntry* entry = table; entry->iid; ++entry) {
    if (*entry->iid == iid) {
      IMorkUnknown* face = entry->face(object);
      face->AddRef();
      *out = face;
      return 0;
    }
  }
  *out = nullptr;
  return kMkResult_NoInterface;
}

void MorkAssignAddRef(IMorkUnknown** holder, IMorkUnknown* pointer) {
  // The new pointer gains its reference before the old one loses its own, so assigning an object
  // to a holder that already has it cannot destroy it.
  if (pointer) pointer->AddRef();
  IMorkUnknown* old = *holder;
  *holder = pointer;
  if (old) old->Release();
}

// QueryInterface has already added the reference the holder keeps, so there is no AddRef here. A
// failed query still releases the old pointer and leaves the holder nil.
void MorkAssignQueryInterface(void** holder, IMorkUnknown* source, const MkIid& iid) {
  void* result = nullptr;
  if (source && source->QueryInterface(iid, &result) != 0) result = nullptr;
  IMorkUnknown* old = static_cast<IMorkUnknown*>(*holder);
  *holder = result;
  if (old) old->Release();
}
