// The engine's one kind of hash map: chained hashing over dense parallel arrays, keys and values of
// a fixed size stored by value, equality and hashing supplied by each subclass. The bucket count
// equals the capacity and the map doubles when full, so chains average at most one member.
#pragma once

#include <cstdint>

#include "mork/MkNode.h"

class MkMap : public MkNode {
 public:
  struct Assoc {
    Assoc* next;
  };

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
  bool Cut(MkEnv* ev, const void* key, void* outKey, void* outVal, uint8_t** outChange);

  bool GoodMap() const { return IsNode() && mMap_Tag == kMapTag; }
  void* KeyAt(uint32_t i) const { return mMap_Keys + size_t(i) * mMap_KeySize; }
  void* ValAt(uint32_t i) const { return mMap_Vals + size_t(i) * mMap_ValSize; }
  uint32_t IndexOf(const Assoc* a) const { return uint32_t(a - mMap_Assocs); }
  uint8_t* ChangeAt(uint32_t i) { return mMap_Changes ? mMap_Changes + i : &mMap_DummyChange; }
  bool GoodMapTag(MkEnv* ev);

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
  uint32_t mMap_Seed = 0;
  uint32_t mMap_Slots = 0;
  uint32_t mMap_Fill = 0;
  uint8_t* mMap_Keys = nullptr;
  uint8_t* mMap_Vals = nullptr;
  Assoc* mMap_Assocs = nullptr;
  uint8_t* mMap_Changes = nullptr;
  Assoc** mMap_Buckets = nullptr;
  Assoc* mMap_FreeList = nullptr;

 private:
  struct Arrays {
    Assoc** buckets = nullptr;
    Assoc* assocs = nullptr;
    uint8_t* keys = nullptr;
    uint8_t* vals = nullptr;
    uint8_t* changes = nullptr;
  };
  // Makes and installs the arrays for n slots; the previous arrays go to `old`.
  bool NewArrays(MkEnv* ev, uint32_t n, Arrays* old);
  void FreeArrays(MkEnv* ev, Arrays& arrays);
  bool Grow(MkEnv* ev);
  // The link pointing at the member equal to `key` (whose hash is given), or nil.
  Assoc** Find(MkEnv* ev, const void* key, uint32_t hash);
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
  MkMap::Assoc** mMapIter_Bucket = nullptr;
  MkMap::Assoc** mMapIter_AssocRef = nullptr;  // the link that points at `here`
  MkMap::Assoc* mMapIter_Assoc = nullptr;      // here
  MkMap::Assoc* mMapIter_Next = nullptr;

 private:
  bool CheckMap(MkEnv* ev);
  uint8_t* Report(MkEnv* ev, void* outKey, void* outVal);
  bool ScanFrom(MkMap::Assoc** bucket);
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
