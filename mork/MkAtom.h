// Atoms (immutable byte strings with a form, held in a store's zone), the object ids and byte
// descriptors exchanged with them, atom spaces that intern book atoms, and the engine's growable
// byte buffers.
//
// Book atoms carry an id within an atom space and are interned there; anonymous atoms have no id
// and are never shared. Every body an atom holds itself is followed by one zero byte.
#pragma once

#include <cstdint>
#include <cstring>

#include "mork/MkMap.h"
#include "mork/MkSpace.h"

// Bytes and bytes in use; also the plain (pointer, length) pair passed between the parts.
struct MkBuf {
  void* mBuf_Body = nullptr;
  uint32_t mBuf_Fill = 0;
  static void NilBufBodyError(MkEnv* ev);
};

struct MkBlob : MkBuf {
  uint32_t mBlob_Size = 0;
  // Makes the capacity at least `newSize`; true when no error is pending.
  bool GrowBlob(MkEnv* ev, IMorkHeap* heap, uint32_t newSize);
  static void FillBeyondSizeError(MkEnv* ev);
};

struct MkText : MkBlob {
  uint32_t mText_Form = 0;
};

// A blob that owns its body, allocated from its heap.
struct MkCoil : MkText {
  MkCoil(MkEnv* ev, IMorkHeap* heap);
  void CloseCoil(MkEnv* ev);
  IMorkHeap* mCoil_Heap = nullptr;
};

// An object id with an optional name buffer naming the scope, as read from the text format.
struct MkMid {
  MkOid mMid_Oid{0, kMkId_Absent};
  const MkBuf* mMid_Buf = nullptr;
  void ClearMid() {
    mMid_Oid = MkOid{0, kMkId_Absent};
    mMid_Buf = nullptr;
  }
};

// Copies `size` bytes, from one to two words' worth, as two words that may overlap.
template <class Word>
inline void MkCopyAsTwoWords(uint8_t* to, const uint8_t* from, uint32_t size) {
  Word first = 0, last = 0;
  std::memcpy(&first, from, sizeof(Word));
  std::memcpy(&last, from + size - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + size - sizeof(Word), &last, sizeof(Word));
}

// Copies an atom's body; the short ones most atoms have without a call.
inline void MkCopyAtomBody(uint8_t* to, const void* source, uint32_t size) {
  const auto* from = static_cast<const uint8_t*>(source);
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    MkCopyAsTwoWords<uint64_t>(to, from, size);
  } else if (size >= 4) {
    MkCopyAsTwoWords<uint32_t>(to, from, size);
  } else {
    for (uint32_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

class MkAtomSpace;

inline constexpr uint8_t MkAtom_kKindSmallAnon = 'a';
inline constexpr uint8_t MkAtom_kKindLargeAnon = 'A';
inline constexpr uint8_t MkAtom_kKindSmallBook = 'b';
inline constexpr uint8_t MkAtom_kKindLargeBook = 'B';
inline constexpr uint8_t MkAtom_kKindStagedBook = 'f';
inline constexpr uint8_t MkAtom_kKindRowOid = 'r';
inline constexpr uint8_t MkAtom_kKindTableOid = 't';
inline constexpr uint8_t MkAtom_kChangeAdded = 'a';
inline constexpr uint8_t MkAtom_kCellUsesMax = 127;      // counting stops here
inline constexpr uint8_t MkAtom_kCellUsesForever = 255;  // column atoms and tokens
inline constexpr uint32_t MkAtom_kMaxSmallSize = 255;

// The four-byte header common to every atom.
struct MkAtom {
  uint8_t mAtom_Kind = 0;
  uint8_t mAtom_CellUses = 0;
  uint8_t mAtom_Change = 0;
  uint8_t mAtom_Size = 0;

  bool IsBook() const { return mAtom_Kind == MkAtom_kKindSmallBook || mAtom_Kind == MkAtom_kKindLargeBook; }
  bool IsAnon() const { return mAtom_Kind == MkAtom_kKindSmallAnon || mAtom_Kind == MkAtom_kKindLargeAnon; }
  bool HasBody() const { return IsBook() || IsAnon(); }

  static uint8_t AddCellUse(MkAtom* atom) {
    if (atom->mAtom_CellUses < MkAtom_kCellUsesMax) ++atom->mAtom_CellUses;
    return atom->mAtom_CellUses;
  }
  static uint8_t CutCellUse(MkEnv* ev, MkAtom* atom);
  static void MakeCellUseForever(MkAtom* atom) { atom->mAtom_CellUses = MkAtom_kCellUsesForever; }
  // Points the yarn at the atom's own body without copying.
  static bool AliasYarn(const MkAtom* atom, MkYarn* yarn);
  // Copies the atom's body into the yarn (growing it through mYarn_Grow when it can).
  static bool GetYarn(const MkAtom* atom, MkYarn* yarn);
  static uint32_t GetBookAtomAid(const MkAtom* atom);
  static uint32_t GetBookAtomSpaceScope(MkEnv* ev, const MkAtom* atom);
  // The body, its length and its form for the kinds that hold bytes; false for the others.
  static bool GetBody(const MkAtom* atom, const uint8_t** body, uint32_t* size, uint32_t* form);
};

struct MkSmallAnonAtom : MkAtom {
  uint8_t* Body() { return reinterpret_cast<uint8_t*>(this + 1); }
  // Fails (kind 0, "atom mAtom_Size overflow") for more than 255 bytes.
  void InitSmallAnon(MkEnv* ev, const MkBuf& buf);
  // InitSmallAnon without its size check, for a caller that made it: a file's literal values, the
  // most numerous atoms, take this path.
  void SetSmallAnon(const uint8_t* body, uint32_t size) {
    mAtom_Kind = MkAtom_kKindSmallAnon;
    mAtom_CellUses = 0;
    mAtom_Change = 0;
    mAtom_Size = uint8_t(size);
    MkCopyAtomBody(Body(), body, size);
    Body()[size] = 0;
  }
};

struct MkLargeAnonAtom : MkAtom {
  uint32_t mLargeAnonAtom_Form = 0;
  uint32_t mLargeAnonAtom_Size = 0;
  uint8_t* Body() { return reinterpret_cast<uint8_t*>(this + 1); }
  void InitLargeAnon(MkEnv* ev, const MkBuf& buf, uint32_t form);
};

// The common part of the book kinds 'b', 'B' and 'f'.
struct MkBookAtom : MkAtom {
  // The id first, beside the four bytes of the header: a book atom's head then takes 16 bytes, not
  // 24 (a big summary holds hundreds of thousands of them).
  uint32_t mBookAtom_Id = 0;
  MkAtomSpace* mBookAtom_Space = nullptr;

  uint32_t HashBody(MkEnv* ev) const;
  bool EqualFormAndBody(MkEnv* ev, const MkBookAtom* other) const;
  // The same against bytes at hand (of another atom or to be made one).
  bool EqualFormAndBytes(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form) const;
  bool IsBookKind() const { return IsBook() || mAtom_Kind == MkAtom_kKindStagedBook; }
  // Clears the kind and the change every book kind's initializer starts from; true for a space and
  // an id other than 0, else raises the error (the atom stays without a kind).
  bool BeginBookInit(MkEnv* ev, const MkAtomSpace* space, uint32_t id) {
    mAtom_Kind = 0;
    mAtom_Change = 0;
    if (space && id != 0) return true;
    BookInitError(ev, space);
    return false;
  }
  static void BookInitError(MkEnv* ev, const MkAtomSpace* space);
  // The header and book fields every book kind's initializer ends with.
  void SetBookHead(uint8_t kind, uint8_t size, MkAtomSpace* space, uint32_t id) {
    mAtom_Kind = kind;
    mAtom_CellUses = 0;
    mAtom_Size = size;
    mBookAtom_Space = space;
    mBookAtom_Id = id;
  }
};

static_assert(sizeof(MkBookAtom) == 16);

struct MkSmallBookAtom : MkBookAtom {
  uint8_t* Body() { return reinterpret_cast<uint8_t*>(this + 1); }
  void InitSmallBook(MkEnv* ev, const MkBuf& buf, MkAtomSpace* space, uint32_t id);
  // InitSmallBook without its checks, for a caller that made them (at most 255 bytes, a space and
  // an id other than 0): a dictionary's atoms, nearly all small, take this path.
  void SetSmallBook(const uint8_t* body, uint32_t size, MkAtomSpace* space, uint32_t id) {
    mAtom_Change = 0;
    SetBookHead(MkAtom_kKindSmallBook, uint8_t(size), space, id);
    MkCopyAtomBody(Body(), body, size);
    Body()[size] = 0;
  }
};

struct MkLargeBookAtom : MkBookAtom {
  uint32_t mLargeBookAtom_Form = 0;
  uint32_t mLargeBookAtom_Size = 0;
  uint8_t* Body() { return reinterpret_cast<uint8_t*>(this + 1); }
  void InitLargeBook(MkEnv* ev, const MkBuf& buf, uint32_t form, MkAtomSpace* space, uint32_t id);
};

// A staging record pointed at someone else's bytes, for lookups without copying.
struct MkStagedBookAtom : MkBookAtom {
  uint32_t mStagedBookAtom_Form = 0;
  uint32_t mStagedBookAtom_Size = 0;
  const uint8_t* mStagedBookAtom_Body = nullptr;
  void InitStagedBook(MkEnv* ev, const MkBuf& buf, uint32_t form, MkAtomSpace* space, uint32_t id) {
    if (!BeginBookInit(ev, space, id)) return;
    SetBookHead(MkAtom_kKindStagedBook, 0, space, id);
    mStagedBookAtom_Form = form;
    mStagedBookAtom_Size = buf.mBuf_Fill;
    mStagedBookAtom_Body = static_cast<const uint8_t*>(buf.mBuf_Body);
  }
};

struct MkOidAtom : MkAtom {
  MkOid mOidAtom_Oid;
  void InitRowOidAtom(const MkOid& oid);
  void InitTableOidAtom(const MkOid& oid);
};

// Book atoms of a space by id.
class MkAtomAidMap final : public MkMap {
 public:
  MkAtomAidMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  bool Equal(MkEnv* ev, const void* keyA, const void* keyB) override;
  uint32_t Hash(MkEnv* ev, const void* key) override;
  bool AddAtom(MkEnv* ev, MkBookAtom* atom);
  // REQUIRES: no member has the atom's id (the search for it is skipped).
  bool AddNewAtom(MkEnv* ev, MkBookAtom* atom);
  MkBookAtom* GetAtom(MkEnv* ev, const MkBookAtom* atom);
  // Inline: every cell that names a dictionary atom, and every alias, looks its id up.
  MkBookAtom* GetAid(MkEnv* ev, uint32_t id) {
    // The id is the hash, and equal hashes are equal ids: a chain is searched by hashes alone.
    if (!GoodMapTag(ev)) return nullptr;
    for (uint32_t i = mMap_Buckets[BucketOf(id)]; i != kNoMember; i = mMap_Next[i]) {
      if (mMap_Hashes[i] == id) return *static_cast<MkBookAtom* const*>(KeyAt(i));
    }
    return nullptr;
  }
};

// Book atoms of a space by form and body; equal keys replace each other.
//
// Most bodies looked up while a file is read are not in the map (literal cell values), and a search
// of a big map misses the cache at every link. A filter of one bit per hash value, about sixteen
// bits per member, answers most of those searches without touching the map: a clear bit means no
// member has that hash. It is rebuilt at twice the size whenever the members outgrow it.
class MkAtomBodyMap final : public MkMap {
 public:
  MkAtomBodyMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  void CloseNode(MkEnv* ev) override;
  void CloseAtomBodyMap(MkEnv* ev);
  bool Equal(MkEnv* ev, const void* keyA, const void* keyB) override;
  uint32_t Hash(MkEnv* ev, const void* key) override;
  bool AddAtom(MkEnv* ev, MkBookAtom* atom);
  MkBookAtom* GetAtom(MkEnv* ev, const MkBookAtom* atom);
  // The same two with the body's hash at hand.
  bool AddAtom(MkEnv* ev, MkBookAtom* atom, uint32_t hash);
  MkBookAtom* GetAtom(MkEnv* ev, const MkBookAtom* atom, uint32_t hash);
  // The hash Hash gives an atom whose body holds these bytes; inline, for every literal value of
  // a file and every dictionary alias takes it.
  static uint32_t HashBytes(const uint8_t* body, uint32_t size);
  // False when no member has a body of this hash; true when one may have.
  bool MightHold(uint32_t hash) const { return !mAtomBodyMap_Filter || MayHold(hash); }
  // False when no member has a body of this size; true when one may have. Told before the hash
  // is taken: a file's literal values are mostly shorter than any text its dictionaries hold.
  bool MightHoldSize(uint32_t size) const { return mAtomBodyMap_Sizes >> (size < 63 ? size : 63) & 1; }

  uint64_t* mAtomBodyMap_Filter = nullptr;  // from the slot heap
  uint32_t mAtomBodyMap_FilterShift = 0;    // the filter has 2^(32 - shift) bits; 0 before it exists
  uint32_t mAtomBodyMap_FilterRoom = 0;     // the members it takes before it is outgrown: a sixteenth of its bits
  uint64_t mAtomBodyMap_Sizes = 0;          // bit min(size, 63) set for the body size of every member ever added

 private:
  uint32_t FilterBit(uint32_t hash) const { return (hash * 0x9E3779B1u) >> mAtomBodyMap_FilterShift; }
  bool MayHold(uint32_t hash) const {
    const uint32_t bit = FilterBit(hash);
    return mAtomBodyMap_Filter && (mAtomBodyMap_Filter[bit / 64] >> (bit % 64) & 1);
  }
  // Records a member's hash, first growing the filter when the members outgrow it.
  void NoteInFilter(MkEnv* ev, uint32_t hash) {
    if (mAtomBodyMap_Filter && mMap_Fill <= mAtomBodyMap_FilterRoom) {
      const uint32_t bit = FilterBit(hash);
      mAtomBodyMap_Filter[bit / 64] |= uint64_t(1) << (bit % 64);
    } else {
      GrowFilterAndNote(ev, hash);
    }
  }
  void GrowFilterAndNote(MkEnv* ev, uint32_t hash);
  bool PutAtom(MkEnv* ev, MkBookAtom* atom, uint32_t hash);
  // The member whose form and body equal the key's, as Equal tells them, or kNoMember. The small
  // book atoms nearly every member is are compared here, without a call.
  uint32_t FindBody(MkEnv* ev, const MkBookAtom* key, uint32_t hash);
};

inline uint32_t MkAtomBodyMap::HashBytes(const uint8_t* body, uint32_t size) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  uint64_t h = size * kMultiplier;
  uint32_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, body + i, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  }
  if (i < size) {
    // The last one to seven bytes, without a call to copy them: two overlapping four-byte loads,
    // or the first, middle and last byte of fewer than four (the size, mixed in first, tells
    // apart the bodies those could confuse).
    const uint8_t* tail = body + i;
    const uint32_t left = size - i;
    uint64_t word;
    if (left >= 4) {
      uint32_t low = 0, high = 0;
      std::memcpy(&low, tail, 4);
      std::memcpy(&high, tail + left - 4, 4);
      word = low | uint64_t(high) << 32;
    } else {
      word = tail[0] | uint64_t(tail[left / 2]) << 8 | uint64_t(tail[left - 1]) << 16;
    }
    h = (h ^ word) * kMultiplier;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93u;
  h ^= h >> 32;
  return uint32_t(h);
}

// One space of interned atoms.
class MkAtomSpace : public MkSpace {
 public:
  MkAtomSpace(MkEnv* ev, MkUsage usage, uint32_t scope, MkStore* store, IMorkHeap* heap, IMorkHeap* slotHeap);
  ~MkAtomSpace() override;
  void CloseNode(MkEnv* ev) override;
  void CloseAtomSpace(MkEnv* ev);

  // Copies a staged atom into the space under the given id (dictionary aliases).
  MkBookAtom* MakeBookAtomCopyWithAid(MkEnv* ev, const MkStagedBookAtom& staged, uint32_t id);
  // The same for an id no atom of the space has (the search for it is skipped).
  MkBookAtom* MakeBookAtomCopyWithNewAid(MkEnv* ev, const MkStagedBookAtom& staged, uint32_t id);
  // The same for bytes at hand, without a staged atom: a dictionary's alias is copied once and its
  // body hashed once.
  MkBookAtom* MakeBookAtomWithNewAid(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form, uint32_t id);
  // Copies a staged atom into the space under a new id; refused while the store does not allow
  // automatic ids, unless `forToken` (names must have ids to serve as tokens).
  MkBookAtom* MakeBookAtomCopy(MkEnv* ev, const MkStagedBookAtom& staged, bool forToken = false);

  static constexpr uint32_t kFirstAssignedId = 0x80;

  uint32_t mAtomSpace_HighUnderId = kFirstAssignedId;
  MkAtomAidMap mAtomSpace_AtomAids;
  MkAtomBodyMap mAtomSpace_AtomBodies;

 private:
  MkBookAtom* CopyWithAid(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form, uint32_t id, bool newId);
  // Files the atom in both maps; `bodyHash` is the body map's hash of its body.
  void AddCopy(MkEnv* ev, MkBookAtom* atom, bool newId, uint32_t bodyHash);
};

// The store's atom spaces by scope.
class MkAtomSpaceMap : public MkNodeMap {
 public:
  MkAtomSpaceMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  bool AddAtomSpace(MkEnv* ev, MkAtomSpace* space) { return AddNode(ev, space->SpaceScope(), space); }
  MkAtomSpace* GetAtomSpace(MkEnv* ev, uint32_t scope) { return static_cast<MkAtomSpace*>(GetNode(ev, scope)); }
};
