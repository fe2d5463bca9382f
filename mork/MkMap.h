// The engine's one kind of hash map: chained hashing over dense parallel arrays, keys and values of
// a fixed size stored by value, equality and hashing supplied by each subclass. The bucket count
// equals the capacity and the map doubles when full, so chains average at most one member.
//
// Chains are linked by member index, and each member's hash is kept beside it: a search compares
// hashes before it calls Equal (which may have to read what the key points at), and growing
// re-links the members by their kept hashes without hashing a key again. A key's hash must not
// change while it is in the map.
#pragma once

#include <cstdint>
#include <cstring>

#include "mork/MkNode.h"

class MkMap : public MkNode {
 public:
  static constexpr uint32_t kNoMember = 0xFFFFFFFF;  // the end of a chain or of the free list

  // Clamps the wanted slots to 3..131072 and makes the arrays for that many.
  MkMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, uint32_t keySize, uint32_t valSize, uint32_t slots,
        IMorkHeap* slotHeap, bool holdChanges);
  ~MkMap() override;
  void CloseNode(MkEnv* ev) override;
  void CloseMap(MkEnv* ev);

  virtual bool Equal(MkEnv* ev, const void* keyA, const void* keyB) = 0;
  virtual uint32_t Hash(MkEnv* ev, const void* key) = 0;

  // Inserts or overwrites; true when the key was already present (its old key and value are
  // copied out first).
  bool Put(MkEnv* ev, const void* key, const void* val, void* outKey, void* outVal, uint8_t** outChange);
  bool Get(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange);
  // Put of a key the caller knows is absent: the search for it is skipped. False when the map
  // could not grow.
  bool PutNew(MkEnv* ev, const void* key, const void* val) { return PutNew(ev, key, val, Hash(ev, key)); }
  // The same three with the key's hash already at hand.
  bool Put(MkEnv* ev, const void* key, const void* val, void* outKey, void* outVal, uint8_t** outChange, uint32_t hash);
  bool Get(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange, uint32_t hash);
  bool PutNew(MkEnv* ev, const void* key, const void* val, uint32_t hash);
  // PutNew of a key without a value, inline while the map has room and no member was cut: the
  // path each atom of a file's dictionaries takes into both maps of its space.
  bool PutNewKey(MkEnv* ev, const void* key, uint32_t hash) {
    if (!GoodMapTag(ev)) return false;
    if (!mMap_KeyIsWord || mMap_ValSize || mMap_FreeList != kNoMember || mMap_Unused >= mMap_Slots)
      return PutNew(ev, key, nullptr, hash);
    const uint32_t i = mMap_Unused++;
    LinkToBucket(i, BucketOf(hash));
    mMap_Hashes[i] = hash;
    ++mMap_Fill;
    std::memcpy(KeyAt(i), key, sizeof(uint64_t));
    mMap_Seed += 2;  // as PutNew counts them
    return true;
  }
  bool Cut(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange);
  // Makes room for `slots` members at once in a map that never had one (a bigger map only grows
  // as it fills); true when the map then has at least that room.
  bool Reserve(MkEnv* ev, uint32_t slots);

  bool GoodMap() const { return IsNode() && mMap_Tag == kMapTag; }
  void* KeyAt(uint32_t i) const { return mMap_Keys + size_t(i) * mMap_KeySize; }
  void* ValAt(uint32_t i) const { return mMap_Vals + size_t(i) * mMap_ValSize; }
  uint8_t* ChangeAt(uint32_t i) { return mMap_Changes ? mMap_Changes + i : &mMap_DummyChange; }
  // True for a sound map; false, with the error raised, for anything else. Every operation checks
  // it, so the check is inline and only the error a call.
  bool GoodMapTag(MkEnv* ev) { return GoodMap() || BadMapTag(ev); }
  // The bucket of a hash, hash % mMap_Slots, by a multiplication with the slot count's reciprocal
  // instead of a division (exact for every 32-bit hash and slot count).
  uint32_t BucketOf(uint32_t hash) const {
    return uint32_t((unsigned __int128)(mMap_SlotsReciprocal * hash) * mMap_Slots >> 64);
  }

  // Makes member `i` the first of the chain of `bucket`.
  void LinkToBucket(uint32_t i, uint32_t bucket) {
    mMap_Next[i] = mMap_Buckets[bucket];
    mMap_Buckets[bucket] = i;
    if (bucket < mMap_FirstBucket) mMap_FirstBucket = bucket;
  }

  static constexpr uint32_t kMapTag = 0x6D4D6150;
  static constexpr uint32_t kMinSlots = 3;
  static constexpr uint32_t kMaxSlots = 131072;

  IMorkHeap* mMap_Heap = nullptr;
  uint32_t mMap_Tag = 0;
  uint32_t mMap_KeySize = 0;
  uint32_t mMap_ValSize = 0;
  bool mMap_HoldChanges = false;
  uint8_t mMap_DummyChange = 0;
  bool mMap_KeyIsWord = false;
  bool mMap_ValIsWord = false;
  // Set by a map whose hash is its key (or tells keys apart as Equal does): equal hashes are then
  // equal keys, and Equal is not called.
  bool mMap_HashIsKey = false;
  uint32_t mMap_Seed = 0;
  uint32_t mMap_Slots = 0;
  uint64_t mMap_SlotsReciprocal = 0;  // 2^64 / mMap_Slots, rounded up, for BucketOf
  uint32_t mMap_Fill = 0;
  uint8_t* mMap_Keys = nullptr;
  uint8_t* mMap_Vals = nullptr;
  uint32_t* mMap_Hashes = nullptr;  // each member's hash
  uint32_t* mMap_Next = nullptr;    // the next member of a member's chain, or of the free list
  uint8_t* mMap_Changes = nullptr;
  uint32_t* mMap_Buckets = nullptr;    // the first member of each chain
  // No bucket before this one has held a member since the buckets were made: a walk of the few
  // members of a map of many buckets (the spaces of a small file) begins here.
  uint32_t mMap_FirstBucket = 0;
  uint32_t mMap_FreeList = kNoMember;  // members cut, most recent first
  uint32_t mMap_Unused = 0;            // members from here on were never used since the arrays were made

 private:
  struct Arrays {
    uint32_t* buckets = nullptr;
    uint32_t* next = nullptr;
    uint32_t* hashes = nullptr;
    uint8_t* keys = nullptr;
    uint8_t* vals = nullptr;
    uint8_t* changes = nullptr;
  };
  // Raises the error of a map without its tag; returns false.
  static bool BadMapTag(MkEnv* ev);
  // Makes and installs the arrays for n slots; the previous arrays go to `old`.
  bool NewArrays(MkEnv* ev, uint32_t n, Arrays* old);
  void FreeArrays(MkEnv* ev, Arrays& arrays);
  bool Grow(MkEnv* ev);
  // A free member's index, growing the map when it is full; kNoMember when it cannot grow. Both
  // are inline in the map's own code, which alone uses them, on every insertion's path.
  inline uint32_t TakeFree(MkEnv* ev);
  // Links a new member with the given hash at the front of its chain; returns its index.
  inline uint32_t LinkNew(MkEnv* ev, uint32_t hash);
  // The link pointing at the member equal to `key` (whose hash is given), or nil.
  uint32_t* Find(MkEnv* ev, const void* key, uint32_t hash);
  void CopyKey(void* to, const void* from) const;
  void CopyVal(void* to, const void* from) const;
};

// An iterator over a map, bucket by bucket; in a chain the most recently linked member first.
struct MkMapIter {
  MkMapIter() = default;
  MkMapIter(MkEnv* ev, MkMap* map) { InitMapIter(ev, map); }
  void InitMapIter(MkEnv* ev, MkMap* map);
  void CloseMapIter();
  uint8_t* First(MkEnv* ev, void* outKey, void* outVal);
  uint8_t* Next(MkEnv* ev, void* outKey, void* outVal);
  // Removes the current member; a following Next continues with the member after it.
  uint8_t* CutHere(MkEnv* ev, void* outKey, void* outVal);

  MkMap* mMapIter_Map = nullptr;
  uint32_t mMapIter_Seed = 0;
  uint32_t mMapIter_Bucket = 0;
  uint32_t* mMapIter_Ref = nullptr;           // the link that points at `here`
  uint32_t mMapIter_Here = MkMap::kNoMember;  // here
  uint32_t mMapIter_Next = MkMap::kNoMember;
  // The members not reported yet: once none is left, the buckets after `here` are not looked at.
  uint32_t mMapIter_Left = 0;

 private:
  bool CheckMap(MkEnv* ev);
  uint8_t* Report(MkEnv* ev, void* outKey, void* outVal);
  bool ScanFrom(uint32_t bucket);
};

// u32 keys; the hash is the key itself.
class MkIntMap : public MkMap {
 public:
  MkIntMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, uint32_t valSize, IMorkHeap* slotHeap, bool holdChanges);
  bool Equal(MkEnv* ev, const void* keyA, const void* keyB) override;
  uint32_t Hash(MkEnv* ev, const void* key) override;
  bool AddInt(MkEnv* ev, uint32_t key, void* pointer);
  bool CutInt(MkEnv* ev, uint32_t key);
  void* GetInt(MkEnv* ev, uint32_t key);
};

// u32 tokens to nodes; the map holds one strong reference to each node value.
class MkNodeMap : public MkIntMap {
 public:
  MkNodeMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  void CloseNode(MkEnv* ev) override;
  void CloseNodeMap(MkEnv* ev);
  bool AddNode(MkEnv* ev, uint32_t token, MkNode* node);
  MkNode* GetNode(MkEnv* ev, uint32_t token);
  bool CutNode(MkEnv* ev, uint32_t token);
};

class MkBead;

// A set of beads keyed by their colour; the map holds one strong reference to each bead.
class MkBeadMap : public MkMap {
 public:
  MkBeadMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  void CloseNode(MkEnv* ev) override;
  void CloseBeadMap(MkEnv* ev);
  bool Equal(MkEnv* ev, const void* keyA, const void* keyB) override;
  uint32_t Hash(MkEnv* ev, const void* key) override;
  bool AddBead(MkEnv* ev, MkBead* bead);
  MkBead* GetBead(MkEnv* ev, uint32_t color);
};

struct MkBeadMapIter : MkMapIter {
  MkBeadMapIter() = default;
  MkBeadMapIter(MkEnv* ev, MkBeadMap* map) : MkMapIter(ev, map) {}
  MkBead* FirstBead(MkEnv* ev);
  MkBead* NextBead(MkEnv* ev);
};
