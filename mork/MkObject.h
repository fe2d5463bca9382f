// The base of every engine object that callers hold through an interface: a bead that implements
// IMorkObject and keeps an interface reference count of its own, apart from the node counts.
//
// An object is made with interface count 0; every face handed out adds one, and the Release that
// brings the count back to 0 destroys the object (closing it first when it is still open) and
// gives its memory back to its node heap.
#pragma once

#include "mork/MkNode.h"

class MkObject : public MkBead, public IMorkObject {
 public:
  MkObject(MkEnv* ev, MkUsage usage, IMorkHeap* heap, uint32_t color, MkNode* handle);
  // For objects made before any environment exists (the environment itself, the factory).
  MkObject(MkUsage usage, IMorkHeap* heap, uint32_t color);
  ~MkObject() override;

  void CloseNode(MkEnv* ev) override;
  // Drops the handle and sets the colour to 0; nothing for a shut object.
  void CloseObject(MkEnv* ev);

  using MkNode::AddStrongRef;
  using MkNode::AddWeakRef;
  using MkNode::CutStrongRef;
  using MkNode::CutWeakRef;

  // IMorkUnknown
  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // IMorkObject (the environment is converted plainly, nil stays nil)
  MkResult IsFrozenMkObject(IMorkEnv* mev, bool* outBool) override;
  MkResult GetMkFactory(IMorkEnv* mev, IMorkFactory** acqFactory) override;
  MkResult GetWeakRefCount(IMorkEnv* mev, uint32_t* outCount) override;
  MkResult GetStrongRefCount(IMorkEnv* mev, uint32_t* outCount) override;
  MkResult AddWeakRef(IMorkEnv* mev) override;
  MkResult AddStrongRef(IMorkEnv* mev) override;
  MkResult CutWeakRef(IMorkEnv* mev) override;
  MkResult CutStrongRef(IMorkEnv* mev) override;
  MkResult CloseMkObject(IMorkEnv* mev) override;
  MkResult IsOpenMkObject(IMorkEnv* mev, bool* outOpen) override;

  IMorkObject* AsObjectFace() { return this; }

  MkNode* mObject_Handle = nullptr;  // always nil here
  MkEnv* mObject_Env = nullptr;      // the environment that made the object
  uint64_t mObject_RefCount = 0;     // the interface reference count

 protected:
  // The deleting destructor: closes a still-open object, destroys it and frees its memory.
  virtual void DeleteObject();
  static const MkInterfaceEntry kObjectInterfaces[];
};

// Saturates an interface count at the 16-bit limit instead of wrapping it.
inline uint16_t MkCount16(uint64_t count) { return count > MkMaxCount16 ? MkMaxCount16 : uint16_t(count); }
