// The common base of atom spaces and row spaces: a bead whose colour is the space's scope token,
// with a weak reference to its store.
#pragma once

#include "mork/MkNode.h"

class MkStore;
class MkPool;

class MkSpace : public MkBead {
 public:
  MkSpace(MkEnv* ev, MkUsage usage, uint32_t scope, MkStore* store, IMorkHeap* heap, IMorkHeap* slotHeap);
  ~MkSpace() override;
  void CloseNode(MkEnv* ev) override;
  // Drops the store reference and sets the scope to 0.
  void CloseSpace(MkEnv* ev);

  uint32_t SpaceScope() const { return mBead_Color; }
  // Marks the store dirty when it can dirty; true (and the space marked dirty) when the space may.
  bool MaybeDirtyStoreAndSpace();
  MkPool* GetSpaceStorePool();
  static void NonAsciiSpaceScopeName(MkEnv* ev);
  static void NilSpaceStoreError(MkEnv* ev);

  MkStore* mSpace_Store = nullptr;  // weak
  bool mSpace_CanDirty = false;
};
