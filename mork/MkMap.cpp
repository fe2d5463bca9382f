#include "mork/MkMap.h"

#include <cstring>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"

MkMap::MkMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, uint32_t keySize, uint32_t valSize, uint32_t slots,
             IMorkHeap* slotHeap, bool holdChanges)
    : MkNode(ev, usage, nodeHeap) {
  if (ev->Bad()) return;
  if (!slotHeap) {
    ev->NilPointerError();
    return;
  }
  mMap_Heap = slotHeap;
  mMap_KeySize = keySize;
  mMap_ValSize = valSize;
  mMap_HoldChanges = holdChanges;
  mMap_KeyIsWord = keySize == sizeof(uint64_t);
  mMap_ValIsWord = valSize == sizeof(uint64_t);
  if (slots < kMinSlots) slots = kMinSlots;
  if (slots > kMaxSlots) slots = kMaxSlots;
  Arrays none;
  if (NewArrays(ev, slots, &none)) mMap_Tag = kMapTag;
  if (ev->Good()) mNode_ClassTag = MkTag_kMap;
}

MkMap::~MkMap() { MORK_ASSERT(mMap_Keys == 0); }

void MkMap::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseMap(ev);
  MarkShut();
}

void MkMap::CloseMap(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  if (mMap_Heap) {
    Arrays arrays{mMap_Buckets, mMap_Assocs, mMap_Keys, mMap_Vals, mMap_Changes};
    FreeArrays(ev, arrays);
  }
  mMap_Buckets = nullptr;
  mMap_Assocs = nullptr;
  mMap_Keys = nullptr;
  mMap_Vals = nullptr;
  mMap_Changes = nullptr;
  mMap_FreeList = nullptr;
  mMap_KeySize = 0;
  mMap_ValSize = 0;
  mMap_HoldChanges = false;
  mMap_KeyIsWord = false;
  mMap_ValIsWord = false;
  mMap_Tag = 0;
}

void MkMap::FreeArrays(MkEnv* ev, Arrays& a) {
  void* blocks[] = {a.buckets, a.assocs, a.keys, a.vals, a.changes};
  for (void* block : blocks) {
    if (block) mMap_Heap->Free(ev, block);
  }
  a = Arrays();
}

bool MkMap::NewArrays(MkEnv* ev, uint32_t n, Arrays* old) {
  if (!mMap_Heap) {
    ev->NilPointerError();
    return false;
  }
  // Buckets and change bytes start zeroed; assocs are all linked below; a key or value slot is
  // written before it is ever read, so those arrays are left as they come (touching a big array
  // only to zero it costs as much as filling it).
  auto alloc = [&](size_t bytes, bool zeroed) -> uint8_t* {
    void* block = nullptr;
    if (bytes > UINT32_MAX || mMap_Heap->Alloc(ev, uint32_t(bytes ? bytes : 1), &block) != 0) return nullptr;
    if (block && zeroed) std::memset(block, 0, bytes);
    return static_cast<uint8_t*>(block);
  };
  Arrays made;
  made.buckets = reinterpret_cast<Assoc**>(alloc(size_t(n) * sizeof(Assoc*), true));
  made.assocs = reinterpret_cast<Assoc*>(alloc(size_t(n) * sizeof(Assoc), false));
  made.keys = alloc(size_t(n) * mMap_KeySize, false);
  if (mMap_ValSize) made.vals = alloc(size_t(n) * mMap_ValSize, false);
  if (mMap_HoldChanges) made.changes = alloc(n, true);
  if (!made.buckets || !made.assocs || !made.keys || (mMap_ValSize && !made.vals) ||
      (mMap_HoldChanges && !made.changes)) {
    FreeArrays(ev, made);
    return false;
  }
  for (uint32_t i = 0; i + 1 < n; ++i) made.assocs[i].next = &made.assocs[i + 1];
  made.assocs[n - 1].next = nullptr;
  *old = Arrays{mMap_Buckets, mMap_Assocs, mMap_Keys, mMap_Vals, mMap_Changes};
  mMap_Buckets = made.buckets;
  mMap_Assocs = made.assocs;
  mMap_Keys = made.keys;
  mMap_Vals = made.vals;
  mMap_Changes = made.changes;
  ++mMap_Seed;
  mMap_FreeList = made.assocs;
  mMap_Slots = n;
  return true;
}

bool MkMap::Grow(MkEnv* ev) {
  if (!mMap_Heap) {
    ev->OutOfMemoryError();
    return ev->Good();
  }
  const uint32_t oldSlots = mMap_Slots;
  if (uint64_t(oldSlots) * 2 > UINT32_MAX) return ev->Good();
  Arrays old;
  if (!NewArrays(ev, oldSlots * 2, &old)) return ev->Good();
  std::memcpy(mMap_Keys, old.keys, size_t(oldSlots) * mMap_KeySize);
  if (mMap_ValSize) std::memcpy(mMap_Vals, old.vals, size_t(oldSlots) * mMap_ValSize);
  mMap_FreeList = &mMap_Assocs[oldSlots];
  for (uint32_t i = 0; i < oldSlots; ++i) {
    Assoc** bucket = &mMap_Buckets[Hash(ev, KeyAt(i)) % mMap_Slots];
    mMap_Assocs[i].next = *bucket;
    *bucket = &mMap_Assocs[i];
  }
  ++mMap_Seed;
  FreeArrays(ev, old);
  return true;
}

bool MkMap::GoodMapTag(MkEnv* ev) {
  if (GoodMap()) return true;
  ev->NewError("bad MkMap tag");
  return false;
}

MkMap::Assoc** MkMap::Find(MkEnv* ev, const void* key, uint32_t hash) {
  Assoc** ref = &mMap_Buckets[hash % mMap_Slots];
  for (; *ref; ref = &(*ref)->next) {
    if (Equal(ev, KeyAt(IndexOf(*ref)), key)) return ref;
  }
  return nullptr;
}

// A copy of exactly the key or value size: callers pass objects of that size only (an int map's
// key is a four-byte local), so nothing may read a word beyond them.
void MkMap::CopyKey(void* to, const void* from) const { std::memcpy(to, from, mMap_KeySize); }

void MkMap::CopyVal(void* to, const void* from) const {
  if (mMap_ValSize) std::memcpy(to, from, mMap_ValSize);
}

bool MkMap::Put(MkEnv* ev, const void* key, const void* val, void* outKey, void* outVal, uint8_t** outChange) {
  if (!GoodMapTag(ev)) return false;
  return Put(ev, key, val, outKey, outVal, outChange, Hash(ev, key));
}

bool MkMap::Put(MkEnv* ev, const void* key, const void* val, void* outKey, void* outVal, uint8_t** outChange,
                uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  Assoc** ref = Find(ev, key, hash);
  const bool present = ref != nullptr;
  Assoc* assoc = present ? *ref : nullptr;
  if (!present) {
    if (!mMap_FreeList && (!Grow(ev) || !mMap_FreeList)) return false;
    assoc = mMap_FreeList;
    mMap_FreeList = assoc->next;
    Assoc** bucket = &mMap_Buckets[hash % mMap_Slots];
    assoc->next = *bucket;
    *bucket = assoc;
    ++mMap_Fill;
    ++mMap_Seed;
  }
  const uint32_t i = IndexOf(assoc);
  if (present) {
    if (outKey) CopyKey(outKey, KeyAt(i));
    if (outVal && mMap_ValSize) CopyVal(outVal, ValAt(i));
  }
  if (val && mMap_ValSize) {
    CopyVal(ValAt(i), val);
  } else if (!present && mMap_ValSize) {
    std::memset(ValAt(i), 0, mMap_ValSize);  // a new member without a value has a zero one
  }
  if (key) CopyKey(KeyAt(i), key);
  ++mMap_Seed;
  if (outChange) *outChange = ChangeAt(i);
  return present;
}

bool MkMap::PutNew(MkEnv* ev, const void* key, const void* val, uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  if (!mMap_FreeList && (!Grow(ev) || !mMap_FreeList)) return false;
  Assoc* assoc = mMap_FreeList;
  mMap_FreeList = assoc->next;
  Assoc** bucket = &mMap_Buckets[hash % mMap_Slots];
  assoc->next = *bucket;
  *bucket = assoc;
  ++mMap_Fill;
  const uint32_t i = IndexOf(assoc);
  if (val && mMap_ValSize) {
    CopyVal(ValAt(i), val);
  } else if (mMap_ValSize) {
    std::memset(ValAt(i), 0, mMap_ValSize);
  }
  CopyKey(KeyAt(i), key);
  mMap_Seed += 2;  // a member added and its content set, as Put counts them
  return true;
}

bool MkMap::Get(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange) {
  if (!GoodMapTag(ev)) return false;
  return Get(ev, key, outKey, outVal, outChange, Hash(ev, key));
}

bool MkMap::Get(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange, uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  Assoc** ref = Find(ev, key, hash);
  if (!ref) return false;
  const uint32_t i = IndexOf(*ref);
  if (outVal && mMap_ValSize) CopyVal(outVal, ValAt(i));
  if (outKey) CopyKey(outKey, KeyAt(i));
  if (outChange) *outChange = ChangeAt(i);
  return true;
}

bool MkMap::Cut(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange) {
  if (!GoodMapTag(ev)) return false;
  Assoc** ref = Find(ev, key, Hash(ev, key));
  if (!ref) return false;
  Assoc* assoc = *ref;
  const uint32_t i = IndexOf(assoc);
  if (outVal && mMap_ValSize) CopyVal(outVal, ValAt(i));
  if (outKey) CopyKey(outKey, KeyAt(i));
  *ref = assoc->next;
  assoc->next = mMap_FreeList;
  mMap_FreeList = assoc;
  if (outChange) *outChange = ChangeAt(i);
  ++mMap_Seed;
  if (mMap_Fill > 0) {
    --mMap_Fill;
  } else {
    ev->NewWarning("member count underflow");
  }
  return true;
}

// ----- iterator -----

void MkMapIter::InitMapIter(MkEnv* ev, MkMap* map) {
  *this = MkMapIter();
  if (!map) {
    ev->NilPointerError();
    return;
  }
  if (!map->GoodMapTag(ev)) return;
  mMapIter_Map = map;
  mMapIter_Seed = map->mMap_Seed;
}

void MkMapIter::CloseMapIter() { *this = MkMapIter(); }

bool MkMapIter::CheckMap(MkEnv* ev) {
  if (!mMapIter_Map) {
    ev->NewError("bad MkMap tag");
    ev->NewError("nil MkMap instance");
    return false;
  }
  return mMapIter_Map->GoodMapTag(ev);
}

uint8_t* MkMapIter::Report(MkEnv*, void* outKey, void* outVal) {
  MkMap* map = mMapIter_Map;
  const uint32_t i = map->IndexOf(mMapIter_Assoc);
  if (outVal && map->mMap_ValSize) std::memcpy(outVal, map->ValAt(i), map->mMap_ValSize);
  if (outKey) std::memcpy(outKey, map->KeyAt(i), map->mMap_KeySize);
  return map->ChangeAt(i);
}

bool MkMapIter::ScanFrom(MkMap::Assoc** bucket) {
  MkMap* map = mMapIter_Map;
  MkMap::Assoc** end = map->mMap_Buckets + map->mMap_Slots;
  for (; bucket < end; ++bucket) {
    if (*bucket) {
      mMapIter_Bucket = bucket;
      mMapIter_AssocRef = bucket;
      mMapIter_Assoc = *bucket;
      mMapIter_Next = (*bucket)->next;
      return true;
    }
  }
  mMapIter_Assoc = nullptr;
  mMapIter_Next = nullptr;
  return false;
}

uint8_t* MkMapIter::First(MkEnv* ev, void* outKey, void* outVal) {
  if (!CheckMap(ev)) return nullptr;
  mMapIter_Seed = mMapIter_Map->mMap_Seed;
  if (!ScanFrom(mMapIter_Map->mMap_Buckets)) return nullptr;
  return Report(ev, outKey, outVal);
}

uint8_t* MkMapIter::Next(MkEnv* ev, void* outKey, void* outVal) {
  if (!CheckMap(ev)) return nullptr;
  if (mMapIter_Seed != mMapIter_Map->mMap_Seed) {
    ev->NewError("map iter out of sync");
    return nullptr;
  }
  if (!mMapIter_Assoc) return nullptr;
  if (mMapIter_Next) {
    if (*mMapIter_AssocRef != mMapIter_Next) mMapIter_AssocRef = &mMapIter_Assoc->next;
    mMapIter_Assoc = mMapIter_Next;
    mMapIter_Next = mMapIter_Assoc->next;
  } else if (!ScanFrom(mMapIter_Bucket + 1)) {
    return nullptr;
  }
  return Report(ev, outKey, outVal);
}

uint8_t* MkMapIter::CutHere(MkEnv* ev, void* outKey, void* outVal) {
  if (!CheckMap(ev)) return nullptr;
  MkMap* map = mMapIter_Map;
  if (mMapIter_Seed != map->mMap_Seed) {
    ev->NewError("map iter out of sync");
    return nullptr;
  }
  if (!mMapIter_Assoc || *mMapIter_AssocRef == mMapIter_Next) return nullptr;
  uint8_t* change = Report(ev, outKey, outVal);
  *mMapIter_AssocRef = mMapIter_Next;
  mMapIter_Assoc->next = map->mMap_FreeList;
  map->mMap_FreeList = mMapIter_Assoc;
  mMapIter_Seed = ++map->mMap_Seed;
  if (map->mMap_Fill > 0) {
    --map->mMap_Fill;
  } else {
    ev->NewWarning("member count underflow");
  }
  return change;
}

// ----- int and node maps -----

MkIntMap::MkIntMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, uint32_t valSize, IMorkHeap* slotHeap,
                   bool holdChanges)
    : MkMap(ev, usage, nodeHeap, sizeof(uint32_t), valSize, 256, slotHeap, holdChanges) {
  if (ev->Good()) mNode_ClassTag = MkTag_kIntMap;
}

bool MkIntMap::Equal(MkEnv*, const void* keyA, const void* keyB) {
  return *static_cast<const uint32_t*>(keyA) == *static_cast<const uint32_t*>(keyB);
}

uint32_t MkIntMap::Hash(MkEnv*, const void* key) { return *static_cast<const uint32_t*>(key); }

bool MkIntMap::AddInt(MkEnv* ev, uint32_t key, void* pointer) {
  if (ev->Good()) Put(ev, &key, &pointer, nullptr, nullptr, nullptr);
  return ev->Good();
}

bool MkIntMap::CutInt(MkEnv* ev, uint32_t key) { return Cut(ev, &key, nullptr, nullptr, nullptr); }

void* MkIntMap::GetInt(MkEnv* ev, uint32_t key) {
  void* value = nullptr;
  return Get(ev, &key, nullptr, &value, nullptr) ? value : nullptr;
}

MkNodeMap::MkNodeMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkIntMap(ev, usage, nodeHeap, sizeof(MkNode*), slotHeap, true) {
  if (ev->Good()) mNode_ClassTag = MkTag_kNodeMap;
}

void MkNodeMap::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseNodeMap(ev);
  MarkShut();
}

void MkNodeMap::CloseNodeMap(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  if (GoodMap()) {
    MkMapIter iter(ev, this);
    MkNode* node = nullptr;
    for (uint8_t* c = iter.First(ev, nullptr, &node); c; c = iter.Next(ev, nullptr, &node)) {
      iter.CutHere(ev, nullptr, nullptr);
      if (node) node->CutStrongRef(ev);
    }
  }
  CloseMap(ev);
}

bool MkNodeMap::AddNode(MkEnv* ev, uint32_t token, MkNode* node) {
  if (!node) {
    ev->NilPointerError();
    return false;
  }
  if (ev->Good()) {
    MkNode* old = nullptr;
    const bool present = Put(ev, &token, &node, nullptr, &old, nullptr);
    if (present && old && old != node) old->CutStrongRef(ev);
    if (!present || old != node) {
      if (node->AddStrongRef(ev) == 0 || ev->Bad()) Cut(ev, &token, nullptr, nullptr, nullptr);
    }
  }
  return ev->Good();
}

MkNode* MkNodeMap::GetNode(MkEnv* ev, uint32_t token) { return static_cast<MkNode*>(GetInt(ev, token)); }

bool MkNodeMap::CutNode(MkEnv* ev, uint32_t token) {
  MkNode* old = nullptr;
  const bool cut = Cut(ev, &token, nullptr, &old, nullptr);
  if (cut && old) old->CutStrongRef(ev);
  return cut;
}

// ----- bead map -----

MkBeadMap::MkBeadMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkMap(ev, usage, nodeHeap, sizeof(MkBead*), 0, 11, slotHeap, false) {
  if (ev->Good()) mNode_ClassTag = MkTag_kBeadMap;
}

void MkBeadMap::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseBeadMap(ev);
  MarkShut();
}

void MkBeadMap::CloseBeadMap(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  if (GoodMap()) {
    MkMapIter iter(ev, this);
    MkBead* bead = nullptr;
    for (uint8_t* c = iter.First(ev, &bead, nullptr); c; c = iter.Next(ev, &bead, nullptr)) {
      iter.CutHere(ev, nullptr, nullptr);
      if (bead) bead->CutStrongRef(ev);
    }
  }
  CloseMap(ev);
}

bool MkBeadMap::Equal(MkEnv*, const void* keyA, const void* keyB) {
  return (*static_cast<MkBead* const*>(keyA))->mBead_Color == (*static_cast<MkBead* const*>(keyB))->mBead_Color;
}

uint32_t MkBeadMap::Hash(MkEnv*, const void* key) { return (*static_cast<MkBead* const*>(key))->mBead_Color; }

bool MkBeadMap::AddBead(MkEnv* ev, MkBead* bead) {
  if (!bead) {
    ev->NilPointerError();
    return false;
  }
  if (ev->Good()) {
    MkBead* old = nullptr;
    const bool present = Put(ev, &bead, nullptr, &old, nullptr, nullptr);
    if (!present) {
      bead->AddStrongRef(ev);
    } else if (old != bead) {
      bead->AddStrongRef(ev);
      if (old) old->CutStrongRef(ev);
    }
  }
  return ev->Good();
}

MkBead* MkBeadMap::GetBead(MkEnv* ev, uint32_t color) {
  MkBead probe(color);
  MkBead* key = &probe;
  MkBead* found = nullptr;
  if (!Get(ev, &key, &found, nullptr, nullptr)) found = nullptr;
  probe.CloseNode(ev);
  return found;
}

MkBead* MkBeadMapIter::FirstBead(MkEnv* ev) {
  MkBead* bead = nullptr;
  return First(ev, &bead, nullptr) ? bead : nullptr;
}

MkBead* MkBeadMapIter::NextBead(MkEnv* ev) {
  MkBead* bead = nullptr;
  return Next(ev, &bead, nullptr) ? bead : nullptr;
}
