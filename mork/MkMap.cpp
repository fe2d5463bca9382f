/*
 * Keeps hash maps of fixed-size keys and values in parallel arrays indexed by slot, with chains of
 * slot numbers hanging off the buckets. A lookup yields the link that refers to a member, so
 * cutting rewrites that link and pushes the slot on a free list threaded through the chain array.
 * Adding takes a freed slot, then an unused one, and doubles the arrays when neither is left.
 * Adding, setting and cutting move a seed that iterators compare, so a walk survives only its own
 * cuts. The node and bead maps also hold strong references to what they store.
 */
#include "mork/MkMap.h"

#include <cstring>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"

// The sizes must be set before NewArrays, which works out the arrays' bytes from them. mMap_Tag is
// set only once the arrays exist, so a map whose construction failed does not carry it.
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

// A map must be closed before it is destroyed: the destructor frees nothing and only asserts that
// the key array is gone.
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
  // There is no heap when the constructor stopped early. After one close the array pointers are
  // null, so closing again frees nothing.
  if (mMap_Heap) {
    Arrays arrays{mMap_Buckets, mMap_Next, mMap_Hashes, mMap_Keys, mMap_Vals, mMap_Changes};
    FreeArrays(ev, arrays);
  }
  mMap_Buckets = nullptr;
  mMap_Next = nullptr;
  mMap_Hashes = nullptr;
  mMap_Keys = nullptr;
  mMap_Vals = nullptr;
  mMap_Changes = nullptr;
  mMap_FreeList = kNoMember;
  mMap_Unused = 0;
  mMap_KeySize = 0;
  mMap_ValSize = 0;
  mMap_HoldChanges = false;
  mMap_KeyIsWord = false;
  mMap_ValIsWord = false;
  mMap_Tag = 0;
}

void MkMap::FreeArrays(MkEnv* ev, Arrays& a) {
  void* blocks[] = {a.buckets, a.next, a.hashes, a.keys, a.vals, a.changes};
  for (void* block : blocks) {
    if (block) mMap_Heap->Free(ev, block);
  }
  a = Arrays();
}

// Allocates the complete new set before touching the map, so after a failure the map still has its
// old arrays. On success the old ones are handed out through `old` for the caller to copy from and
// free. The members are not carried over here: the buckets are empty and no slot counts as used.
bool MkMap::NewArrays(MkEnv* ev, uint32_t n, Arrays* old) {
  if (!mMap_Heap) {
    ev->NilPointerError();
    return false;
  }
  // Buckets start empty and change bytes zeroed; every other slot is written before it is ever
  // read, so those arrays are left as they come (touching a big array only to zero it costs as
  // much as filling it).
  auto alloc = [&](size_t bytes, int fill) -> uint8_t* {
    void* block = nullptr;
    // The heap takes a 32-bit size: with 8-byte keys 536870911 slots still fit, and one more makes
    // 4294967296 bytes and fails. Zero bytes are asked for as one, so that a null block can be
    // taken as failure.
    if (bytes > UINT32_MAX || mMap_Heap->Alloc(ev, uint32_t(bytes ? bytes : 1), &block) != 0) return nullptr;
    if (block && fill >= 0) std::memset(block, fill, bytes);
    return static_cast<uint8_t*>(block);
  };
  Arrays made;
  made.buckets = reinterpret_cast<uint32_t*>(alloc(size_t(n) * sizeof(uint32_t), 0xFF));  // kNoMember
  made.next = reinterpret_cast<uint32_t*>(alloc(size_t(n) * sizeof(uint32_t), -1));
  made.hashes = reinterpret_cast<uint32_t*>(alloc(size_t(n) * sizeof(uint32_t), -1));
  made.keys = alloc(size_t(n) * mMap_KeySize, -1);
  if (mMap_ValSize) made.vals = alloc(size_t(n) * mMap_ValSize, -1);
  if (mMap_HoldChanges) made.changes = alloc(n, 0);
  if (!made.buckets || !made.next || !made.hashes || !made.keys || (mMap_ValSize && !made.vals) ||
      (mMap_HoldChanges && !made.changes)) {
    FreeArrays(ev, made);
    return false;
  }
  *old = Arrays{mMap_Buckets, mMap_Next, mMap_Hashes, mMap_Keys, mMap_Vals, mMap_Changes};
  mMap_Buckets = made.buckets;
  mMap_Next = made.next;
  mMap_Hashes = made.hashes;
  mMap_Keys = made.keys;
  mMap_Vals = made.vals;
  mMap_Changes = made.changes;
  ++mMap_Seed;
  mMap_FreeList = kNoMember;
  mMap_Unused = 0;
  mMap_Slots = n;
  // This is 2^64 / n rounded up, which lets a 32-bit hash be reduced modulo n by multiplying
  // instead of dividing. For n = 256 it is 2^56; for n = 1 it wraps to 0.
  mMap_SlotsReciprocal = UINT64_MAX / n + 1;
  mMap_FirstBucket = n;
  return true;
}

// Doubles the slots. Members keep their slot numbers, so keys, values and hashes are copied as
// blocks, but the chains are rebuilt from the stored hashes because the number of buckets changed.
// When nothing could be grown the result is just the state of the environment, so true does not
// prove that there is room.
bool MkMap::Grow(MkEnv* ev) {
  if (!mMap_Heap) {
    ev->OutOfMemoryError();
    return ev->Good();
  }
  const uint32_t oldSlots = mMap_Slots;
  // Slot numbers have to stay below kNoMember, which marks the end of a chain.
  if (uint64_t(oldSlots) * 2 > UINT32_MAX - 1) return ev->Good();
  Arrays old;
  if (!NewArrays(ev, oldSlots * 2, &old)) return ev->Good();
  // A map grows only when full: every old slot holds a member.
  std::memcpy(mMap_Keys, old.keys, size_t(oldSlots) * mMap_KeySize);
  if (mMap_ValSize) std::memcpy(mMap_Vals, old.vals, size_t(oldSlots) * mMap_ValSize);
  std::memcpy(mMap_Hashes, old.hashes, size_t(oldSlots) * sizeof(uint32_t));
  mMap_Unused = oldSlots;
  for (uint32_t i = 0; i < oldSlots; ++i) LinkToBucket(i, BucketOf(mMap_Hashes[i]));
  ++mMap_Seed;
  FreeArrays(ev, old);
  return true;
}

// Makes room ahead of filling. Since no member is copied, a larger size is accepted only while no
// slot has ever been taken; a map filled and then emptied still has mMap_Unused or a free list and
// is refused.
bool MkMap::Reserve(MkEnv* ev, uint32_t slots) {
  if (!GoodMapTag(ev)) return false;
  if (slots <= mMap_Slots) return true;
  if (mMap_Fill || mMap_Unused || mMap_FreeList != kNoMember || slots >= kNoMember) return false;
  Arrays old;
  if (!NewArrays(ev, slots, &old)) return false;
  FreeArrays(ev, old);
  return true;
}

bool MkMap::BadMapTag(MkEnv* ev) {
  ev->NewError("bad MkMap tag");
  return false;
}

// Returns the address of the link that holds the member's slot number, either a bucket or the
// mMap_Next entry of the member before it, so that Cut can unlink without a second search. The
// pointer is good only until the arrays are replaced. Comparing the stored hash first spares most
// calls of Equal.
uint32_t* MkMap::Find(MkEnv* ev, const void* key, uint32_t hash) {
  uint32_t* ref = &mMap_Buckets[BucketOf(hash)];
  for (uint32_t i = *ref; i != kNoMember; ref = &mMap_Next[i], i = *ref) {
    if (mMap_Hashes[i] == hash && (mMap_HashIsKey || Equal(ev, KeyAt(i), key))) return ref;
  }
  return nullptr;
}

// Freed slots are reused first, the last one freed before the others. Grow is reached only with an
// empty free list and no unused slot, which is what allows it to copy all old slots as members.
// The fill mark is tested again afterwards because Grow can return true without having grown.
inline uint32_t MkMap::TakeFree(MkEnv* ev) {
  if (mMap_FreeList != kNoMember) {
    const uint32_t i = mMap_FreeList;
    mMap_FreeList = mMap_Next[i];
    return i;
  }
  if (mMap_Unused >= mMap_Slots && (!Grow(ev) || mMap_Unused >= mMap_Slots)) return kNoMember;
  return mMap_Unused++;
}

inline uint32_t MkMap::LinkNew(MkEnv* ev, uint32_t hash) {
  const uint32_t i = TakeFree(ev);
  if (i == kNoMember) return i;
  // The bucket is worked out after TakeFree, which may have doubled the slots and with them the
  // buckets.
  LinkToBucket(i, BucketOf(hash));
  mMap_Hashes[i] = hash;
  ++mMap_Fill;
  return i;
}

// A copy of exactly the key or value size: callers pass objects of that size only (an int map's
// key is a four-byte local), so nothing may read a word beyond them.
// Word-sized ones, the common case, are copied inline.
void MkMap::CopyKey(void* to, const void* from) const {
  if (mMap_KeyIsWord) {
    std::memcpy(to, from, sizeof(uint64_t));
  } else {
    std::memcpy(to, from, mMap_KeySize);
  }
}

void MkMap::CopyVal(void* to, const void* from) const {
  if (mMap_ValIsWord) {
    std::memcpy(to, from, sizeof(uint64_t));
  } else if (mMap_ValSize) {
    std::memcpy(to, from, mMap_ValSize);
  }
}

bool MkMap::Put(MkEnv* ev, const void* key, const void* val, void* outKey, void* outVal, uint8_t** outChange) {
  if (!GoodMapTag(ev)) return false;
  return Put(ev, key, val, outKey, outVal, outChange, Hash(ev, key));
}

// Returns whether the key was present, so false means either a new member or a failure. The old
// key and value are copied out before they are overwritten, and are left alone for a new member. A
// present member keeps its value when `val` is null, but its key is replaced even though it
// compared equal; the bead map depends on that.
bool MkMap::Put(MkEnv* ev, const void* key, const void* val, void* outKey, void* outVal, uint8_t** outChange,
                uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  uint32_t* ref = Find(ev, key, hash);
  const bool present = ref != nullptr;
  uint32_t i = present ? *ref : kNoMember;
  if (!present) {
    i = LinkNew(ev, hash);
    if (i == kNoMember) return false;
    ++mMap_Seed;
  }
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

// Adds without looking for the key, so the caller must know that it is absent; a duplicate would
// become a second member in the same chain.
bool MkMap::PutNew(MkEnv* ev, const void* key, const void* val, uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  const uint32_t i = LinkNew(ev, hash);
  if (i == kNoMember) return false;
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

// On a miss the outputs are left as they were, so callers set them beforehand.
bool MkMap::Get(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange, uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  uint32_t* ref = Find(ev, key, hash);
  if (!ref) return false;
  const uint32_t i = *ref;
  if (outVal && mMap_ValSize) CopyVal(outVal, ValAt(i));
  if (outKey) CopyKey(outKey, KeyAt(i));
  if (outChange) *outChange = ChangeAt(i);
  return true;
}

bool MkMap::Cut(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange) {
  if (!GoodMapTag(ev)) return false;
  uint32_t* ref = Find(ev, key, Hash(ev, key));
  if (!ref) return false;
  const uint32_t i = *ref;
  if (outVal && mMap_ValSize) CopyVal(outVal, ValAt(i));
  if (outKey) CopyKey(outKey, KeyAt(i));
  *ref = mMap_Next[i];
  // The slot's link is reused for the free list, so the chain has to be closed around the slot
  // first. The slot is the next one handed out.
  mMap_Next[i] = mMap_FreeList;
  mMap_FreeList = i;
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
  // A map that fails this check is not kept, so later calls find a nil map and report it.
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

// The change pointer returned also tells the loops below that a member was found, even in a map
// that holds no change bytes.
uint8_t* MkMapIter::Report(MkEnv*, void* outKey, void* outVal) {
  MkMap* map = mMapIter_Map;
  const uint32_t i = mMapIter_Here;
  if (outVal && map->mMap_ValSize) std::memcpy(outVal, map->ValAt(i), map->mMap_ValSize);
  if (outKey) std::memcpy(outKey, map->KeyAt(i), map->mMap_KeySize);
  return map->ChangeAt(i);
}

// Moves to the first member of the next filled bucket. Its successor is saved at once, because
// cutting the member overwrites its chain link.
bool MkMapIter::ScanFrom(uint32_t bucket) {
  MkMap* map = mMapIter_Map;
  // A map of few members in many buckets (the spaces of a small file) is not scanned to its end.
  for (; mMapIter_Left > 0 && bucket < map->mMap_Slots; ++bucket) {
    const uint32_t first = map->mMap_Buckets[bucket];
    if (first != MkMap::kNoMember) {
      mMapIter_Bucket = bucket;
      mMapIter_Ref = &map->mMap_Buckets[bucket];
      mMapIter_Here = first;
      mMapIter_Next = map->mMap_Next[first];
      --mMapIter_Left;
      return true;
    }
  }
  mMapIter_Here = MkMap::kNoMember;
  mMapIter_Next = MkMap::kNoMember;
  return false;
}

// Takes the seed afresh, so a walk can be restarted after the map changed. mMapIter_Left starts at
// the member count and drops with each one visited: with 2 members the scan ends after the second,
// however many buckets follow.
uint8_t* MkMapIter::First(MkEnv* ev, void* outKey, void* outVal) {
  if (!CheckMap(ev)) return nullptr;
  mMapIter_Seed = mMapIter_Map->mMap_Seed;
  mMapIter_Left = mMapIter_Map->mMap_Fill;
  if (!ScanFrom(mMapIter_Map->mMap_FirstBucket)) return nullptr;
  return Report(ev, outKey, outVal);
}

// Say a bucket holds slots 5 and then 2, and 5 is current. If 5 was kept, the link to 2 is
// mMap_Next[5]; if it was cut, the bucket itself already holds 2 and mMapIter_Ref stays there.
// Either way mMapIter_Ref ends up as the link that refers to the new current member, which CutHere
// needs.
uint8_t* MkMapIter::Next(MkEnv* ev, void* outKey, void* outVal) {
  if (!CheckMap(ev)) return nullptr;
  MkMap* map = mMapIter_Map;
  if (mMapIter_Seed != map->mMap_Seed) {
    ev->NewError("map iter out of sync");
    return nullptr;
  }
  if (mMapIter_Here == MkMap::kNoMember) return nullptr;
  if (mMapIter_Next != MkMap::kNoMember) {
    // Unless `here` was cut (its link then points past it already), the link to the next member is
    // here's own.
    if (*mMapIter_Ref != mMapIter_Next) mMapIter_Ref = &map->mMap_Next[mMapIter_Here];
    mMapIter_Here = mMapIter_Next;
    mMapIter_Next = map->mMap_Next[mMapIter_Here];
    if (mMapIter_Left > 0) --mMapIter_Left;
  } else if (!ScanFrom(mMapIter_Bucket + 1)) {
    return nullptr;
  }
  return Report(ev, outKey, outVal);
}

// Cuts the current member without a search and lets the walk go on. A link that already equals
// mMapIter_Next shows that the member was cut before, so a second call returns null and changes
// nothing.
uint8_t* MkMapIter::CutHere(MkEnv* ev, void* outKey, void* outVal) {
  if (!CheckMap(ev)) return nullptr;
  MkMap* map = mMapIter_Map;
  if (mMapIter_Seed != map->mMap_Seed) {
    ev->NewError("map iter out of sync");
    return nullptr;
  }
  if (mMapIter_Here == MkMap::kNoMember || *mMapIter_Ref == mMapIter_Next) return nullptr;
  uint8_t* change = Report(ev, outKey, outVal);
  *mMapIter_Ref = mMapIter_Next;
  map->mMap_Next[mMapIter_Here] = map->mMap_FreeList;
  map->mMap_FreeList = mMapIter_Here;
  // The iterator takes over the new seed, or its own cut would put it out of sync.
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
  // The key is its own hash, so equal hashes mean equal keys and Find skips Equal.
  mMap_HashIsKey = true;
  if (ev->Good()) mNode_ClassTag = MkTag_kIntMap;
}

bool MkIntMap::Equal(MkEnv*, const void* keyA, const void* keyB) {
  return *static_cast<const uint32_t*>(keyA) == *static_cast<const uint32_t*>(keyB);
}

uint32_t MkIntMap::Hash(MkEnv*, const void* key) { return *static_cast<const uint32_t*>(key); }

// The value is copied from the local pointer, so this needs a map whose value size is no larger
// than a pointer. The result is the state of the environment, not whether the key was new.
bool MkIntMap::AddInt(MkEnv* ev, uint32_t key, void* pointer) {
  if (ev->Good()) Put(ev, &key, &pointer, nullptr, nullptr, nullptr);
  return ev->Good();
}

bool MkIntMap::CutInt(MkEnv* ev, uint32_t key) { return Cut(ev, &key, nullptr, nullptr, nullptr); }

// Null stands both for a missing key and for a stored null pointer.
void* MkIntMap::GetInt(MkEnv* ev, uint32_t key) {
  void* value = nullptr;
  return Get(ev, &key, nullptr, &value, nullptr) ? value : nullptr;
}

MkNodeMap::MkNodeMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkIntMap(ev, usage, nodeHeap, sizeof(MkNode*), slotHeap, true) {
  if (ev->Good()) mNode_ClassTag = MkTag_kNodeMap;
}

// Overridden so that the references are dropped before the arrays go; the base version would only
// free the arrays.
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
      // The member leaves the map before its reference is dropped, so the map no longer points at
      // a node that this may destroy.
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
    // Putting B in place of A drops A's reference and takes one on B, while adding the same node
    // again under its token takes no second one.
    if (!present || old != node) {
      // A node that cannot be referenced is taken out again, which leaves the token without a
      // member even if it had one before.
      if (node->AddStrongRef(ev) == 0 || ev->Bad()) Cut(ev, &token, nullptr, nullptr, nullptr);
    }
  }
  return ev->Good();
}

// The node is lent: no reference is added for the caller.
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
  // Keys are bead pointers and there are no values, so the bead itself is both key and content.
  mMap_HashIsKey = true;  // the colour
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

// Compares the colours behind the pointers, so two different beads of one colour count as the same
// key.
bool MkBeadMap::Equal(MkEnv*, const void* keyA, const void* keyB) {
  return (*static_cast<MkBead* const*>(keyA))->mBead_Color == (*static_cast<MkBead* const*>(keyB))->mBead_Color;
}

uint32_t MkBeadMap::Hash(MkEnv*, const void* key) { return (*static_cast<MkBead* const*>(key))->mBead_Color; }

// A bead of a colour already present replaces the old pointer. The new bead's reference is taken
// before the old one's is dropped, and adding the same bead again changes no count.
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

// Hash and Equal read a colour through a bead pointer, so the search needs a temporary bead of
// that colour, closed again before returning. The bead found carries no added reference.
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
