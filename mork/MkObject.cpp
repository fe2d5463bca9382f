/*
 * Implements objects whose life follows an interface count: QueryInterface hands out faces from a
 * table, AddRef and Release count them, and the last Release goes through DeleteObject to close,
 * destroy and free. The node's strong and weak counts run beside it and are reached through the
 * IMorkEnv methods.
 */
#include "mork/MkObject.h"

#include "mork/MkEnv.h"

const MkInterfaceEntry MkObject::kObjectInterfaces[] = {
    {&kIID_IMorkObject, &MkFaceOf<MkObject, IMorkObject>},
    {&kIID_IMorkUnknown, &MkFaceOf<MkObject, IMorkObject>},
    {nullptr, nullptr},
};

MkObject::MkObject(MkEnv* ev, MkUsage usage, IMorkHeap* heap, uint32_t color, MkNode* handle)
    : MkBead(ev, usage, heap, color), mObject_Env(ev) {
  // An environment already in error leaves the handle nil and the class tag without MkTag_kObject.
  if (ev && ev->Bad()) return;
  if (handle) SlotWeak(handle, ev, &mObject_Handle);
  mNode_ClassTag = MkTag_kObject;
}

MkObject::MkObject(MkUsage usage, IMorkHeap* heap, uint32_t color) : MkBead(usage, heap, color) {}

MkObject::~MkObject() { MORK_ASSERT(mObject_Handle == 0); }

void MkObject::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseObject(ev);
  MarkShut();
}

void MkObject::CloseObject(MkEnv* ev) {
  if (!IsNode()) {
    if (ev) NonNodeError(ev);
    return;
  }
  if (IsShutNode()) return;
  if (mObject_Handle) SlotWeak<MkNode>(nullptr, ev, &mObject_Handle);
  mBead_Color = 0;
}

void MkObject::DeleteObject() {
  if (IsOpenNode()) CloseNode(mObject_Env);
  // Heap, usage and block address are taken before the destructor runs, since the fields are gone
  // afterwards. The dynamic_cast gives the start of the most derived object, which is the address
  // that was allocated.
  IMorkHeap* heap = mNode_Heap;
  const bool onHeap = mNode_Usage == MkUsage_kHeap;
  void* block = dynamic_cast<void*>(this);
  this->~MkObject();
  if (!onHeap) return;
  if (heap) {
    heap->Free(nullptr, block);
  } else {
    MorkFree(block);
  }
}

MkResult MkObject::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  return MorkTableQueryInterface(this, iid, out, kObjectInterfaces);
}

uint32_t MkObject::AddRef() { return static_cast<uint32_t>(++mObject_RefCount); }

uint32_t MkObject::Release() {
  if (mObject_RefCount > 1) return static_cast<uint32_t>(--mObject_RefCount);
  // Held at 1 during teardown, so an AddRef and Release pair made while closing goes 1, 2, 1 and
  // does not enter DeleteObject again.
  mObject_RefCount = 1;
  DeleteObject();
  return 0;
}

// Unlike MkEnv::FromMkEnv, this conversion does not apply auto-clear, so errors already counted
// stay.
static MkEnv* PlainEnv(IMorkEnv* mev) { return mev ? static_cast<MkEnv*>(mev) : nullptr; }

MkResult MkObject::IsFrozenMkObject(IMorkEnv*, bool* outBool) {
  if (outBool) *outBool = mNode_Mutability == MkMutable_kImmutable;
  return 0;
}

MkResult MkObject::GetMkFactory(IMorkEnv*, IMorkFactory** acqFactory) {
  if (acqFactory) *acqFactory = nullptr;
  return kMkResult_NotImplemented;
}

MkResult MkObject::GetWeakRefCount(IMorkEnv*, uint32_t* outCount) {
  // mNode_Refs covers strong and weak references alike; with 3 references of which 1 is strong,
  // the result is 2.
  if (outCount) *outCount = uint16_t(mNode_Refs - mNode_Uses);
  return 0;
}

MkResult MkObject::GetStrongRefCount(IMorkEnv*, uint32_t* outCount) {
  if (outCount) *outCount = mNode_Uses;
  return 0;
}

// The four reference calls return the node's count, not a status, so a nonzero value here is no
// failure.
MkResult MkObject::AddWeakRef(IMorkEnv* mev) { return MkNode::AddWeakRef(PlainEnv(mev)); }
MkResult MkObject::AddStrongRef(IMorkEnv* mev) { return MkNode::AddStrongRef(PlainEnv(mev)); }
MkResult MkObject::CutWeakRef(IMorkEnv* mev) { return MkNode::CutWeakRef(PlainEnv(mev)); }
MkResult MkObject::CutStrongRef(IMorkEnv* mev) { return MkNode::CutStrongRef(PlainEnv(mev)); }
MkResult MkObject::CloseMkObject(IMorkEnv* mev) { return CloseOrCut(PlainEnv(mev)); }

MkResult MkObject::IsOpenMkObject(IMorkEnv*, bool* outOpen) {
  if (outOpen) *outOpen = mNode_AccessState == MkAccess_kOpen;
  return 0;
}
