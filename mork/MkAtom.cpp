#include "mork/MkAtom.h"

#include <cstring>
#include <new>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"
#include "mork/MkStore.h"

// ----- buffers -----

void MkBuf::NilBufBodyError(MkEnv* ev) { ev->NewError("nil mBuf_Body"); }

void MkBlob::FillBeyondSizeError(MkEnv* ev) { ev->NewError("mBuf_Fill > mBlob_Size"); }

bool MkBlob::GrowBlob(MkEnv* ev, IMorkHeap* heap, uint32_t newSize) {
  if (!heap) {
    ev->NilPointerError();
    return false;
  }
  if (!mBuf_Body) mBlob_Size = 0;
  if (mBuf_Fill > mBlob_Size) {
    ev->NewWarning("mBuf_Fill > mBlob_Size");
    mBuf_Fill = mBlob_Size;
  }
  if (newSize > mBlob_Size) {
    void* body = nullptr;
    if (heap->Alloc(ev, newSize, &body) == 0 && body && ev->Good()) {
      if (mBuf_Body && mBlob_Size) std::memcpy(body, mBuf_Body, mBlob_Size);
      void* old = mBuf_Body;
      mBuf_Body = body;
      mBlob_Size = newSize;
      if (old) heap->Free(ev, old);
    } else if (body) {
      heap->Free(ev, body);
    }
  }
  if (ev->Good() && mBlob_Size < newSize) ev->NewError("mBlob_Size < inNewSize");
  return ev->Good();
}

MkCoil::MkCoil(MkEnv* ev, IMorkHeap* heap) : mCoil_Heap(heap) {
  if (!heap) ev->NilPointerError();
}

void MkCoil::CloseCoil(MkEnv* ev) {
  void* body = mBuf_Body;
  IMorkHeap* heap = mCoil_Heap;
  mBuf_Body = nullptr;
  mCoil_Heap = nullptr;
  mBuf_Fill = 0;
  mBlob_Size = 0;
  if (body && heap) heap->Free(ev, body);
}

// ----- atoms -----

uint8_t MkAtom::CutCellUse(MkEnv* ev, MkAtom* atom) {
  if (atom->mAtom_CellUses == 0) {
    ev->NewWarning("mAtom_CellUses underflow");
  } else if (atom->mAtom_CellUses < MkAtom_kCellUsesMax) {
    --atom->mAtom_CellUses;
  }
  return atom->mAtom_CellUses;
}

bool MkAtom::GetBody(const MkAtom* atom, const uint8_t** body, uint32_t* size, uint32_t* form) {
  if (!atom) return false;
  MkAtom* a = const_cast<MkAtom*>(atom);
  switch (atom->mAtom_Kind) {
    case MkAtom_kKindSmallAnon:
      *body = static_cast<MkSmallAnonAtom*>(a)->Body();
      *size = atom->mAtom_Size;
      *form = 0;
      return true;
    case MkAtom_kKindLargeAnon: {
      auto* large = static_cast<MkLargeAnonAtom*>(a);
      *body = large->Body();
      *size = large->mLargeAnonAtom_Size;
      *form = large->mLargeAnonAtom_Form;
      return true;
    }
    case MkAtom_kKindSmallBook:
      *body = static_cast<MkSmallBookAtom*>(a)->Body();
      *size = atom->mAtom_Size;
      *form = 0;
      return true;
    case MkAtom_kKindLargeBook: {
      auto* large = static_cast<MkLargeBookAtom*>(a);
      *body = large->Body();
      *size = large->mLargeBookAtom_Size;
      *form = large->mLargeBookAtom_Form;
      return true;
    }
    default:
      return false;
  }
}

bool MkAtom::AliasYarn(const MkAtom* atom, MkYarn* yarn) {
  yarn->mYarn_More = 0;
  yarn->mYarn_Form = 0;
  const uint8_t* body = nullptr;
  uint32_t size = 0, form = 0;
  if (!GetBody(atom, &body, &size, &form)) {
    yarn->mYarn_Buf = nullptr;
    yarn->mYarn_Fill = 0;
    yarn->mYarn_Size = 0;
    return false;
  }
  yarn->mYarn_Buf = const_cast<uint8_t*>(body);
  yarn->mYarn_Fill = size;
  yarn->mYarn_Size = size;
  yarn->mYarn_Form = form;
  return true;
}

bool MkAtom::GetYarn(const MkAtom* atom, MkYarn* yarn) {
  yarn->mYarn_More = 0;
  const uint8_t* body = nullptr;
  uint32_t size = 0, form = 0;
  if (!GetBody(atom, &body, &size, &form)) {
    yarn->mYarn_Fill = 0;
    yarn->mYarn_Form = 0;
    return false;
  }
  uint32_t copied = 0;
  if (size) {
    if (size > yarn->mYarn_Size && yarn->mYarn_Grow) yarn->mYarn_Grow(yarn, size);
    copied = size;
    if (size > yarn->mYarn_Size) {
      copied = yarn->mYarn_Size;
      yarn->mYarn_More = size - yarn->mYarn_Size;
    }
    if (!yarn->mYarn_Buf) copied = 0;
    if (copied) std::memcpy(yarn->mYarn_Buf, body, copied);
  }
  yarn->mYarn_Fill = copied;
  yarn->mYarn_Form = form;
  return true;
}

uint32_t MkAtom::GetBookAtomAid(const MkAtom* atom) {
  return atom && atom->IsBook() ? static_cast<const MkBookAtom*>(atom)->mBookAtom_Id : 0;
}

uint32_t MkAtom::GetBookAtomSpaceScope(MkEnv* ev, const MkAtom* atom) {
  if (!atom || !atom->IsBook()) return 0;
  const MkAtomSpace* space = static_cast<const MkBookAtom*>(atom)->mBookAtom_Space;
  if (!space || !space->IsClass(MkTag_kAtomSpace)) {
    ev->NewError("non MkAtomSpace");
    return 0;
  }
  return space->SpaceScope();
}

void MkSmallAnonAtom::InitSmallAnon(MkEnv* ev, const MkBuf& buf) {
  mAtom_Kind = 0;
  mAtom_Change = 0;
  if (buf.mBuf_Fill > MkAtom_kMaxSmallSize) {
    ev->NewError("atom mAtom_Size overflow");
    return;
  }
  SetSmallAnon(static_cast<const uint8_t*>(buf.mBuf_Body), buf.mBuf_Fill);
}

void MkLargeAnonAtom::InitLargeAnon(MkEnv*, const MkBuf& buf, uint32_t form) {
  mAtom_Kind = MkAtom_kKindLargeAnon;
  mAtom_Change = 0;
  mAtom_CellUses = 0;
  mAtom_Size = 0;
  mLargeAnonAtom_Form = form;
  mLargeAnonAtom_Size = buf.mBuf_Fill;
  if (buf.mBuf_Fill) std::memcpy(Body(), buf.mBuf_Body, buf.mBuf_Fill);
  Body()[buf.mBuf_Fill] = 0;
}

void MkBookAtom::BookInitError(MkEnv* ev, const MkAtomSpace* space) {
  if (!space) {
    ev->NilPointerError();
  } else {
    ev->NewError("zero atom ID");
  }
}

void MkSmallBookAtom::InitSmallBook(MkEnv* ev, const MkBuf& buf, MkAtomSpace* space, uint32_t id) {
  if (!BeginBookInit(ev, space, id)) return;
  if (buf.mBuf_Fill > MkAtom_kMaxSmallSize) {
    ev->NewError("atom mAtom_Size overflow");
    return;
  }
  SetBookHead(MkAtom_kKindSmallBook, uint8_t(buf.mBuf_Fill), space, id);
  MkCopyAtomBody(Body(), buf.mBuf_Body, buf.mBuf_Fill);
  Body()[buf.mBuf_Fill] = 0;
}

void MkLargeBookAtom::InitLargeBook(MkEnv* ev, const MkBuf& buf, uint32_t form, MkAtomSpace* space, uint32_t id) {
  if (!BeginBookInit(ev, space, id)) return;
  SetBookHead(MkAtom_kKindLargeBook, 0, space, id);
  mLargeBookAtom_Form = form;
  mLargeBookAtom_Size = buf.mBuf_Fill;
  if (buf.mBuf_Fill) std::memcpy(Body(), buf.mBuf_Body, buf.mBuf_Fill);
  Body()[buf.mBuf_Fill] = 0;
}

void MkOidAtom::InitRowOidAtom(const MkOid& oid) {
  *static_cast<MkAtom*>(this) = MkAtom();
  mAtom_Kind = MkAtom_kKindRowOid;
  mOidAtom_Oid = oid;
}

void MkOidAtom::InitTableOidAtom(const MkOid& oid) {
  *static_cast<MkAtom*>(this) = MkAtom();
  mAtom_Kind = MkAtom_kKindTableOid;
  mOidAtom_Oid = oid;
}

namespace {

// Body, size and form of any book kind, staged included.
bool BookBody(const MkBookAtom* atom, const uint8_t** body, uint32_t* size, uint32_t* form) {
  if (atom->mAtom_Kind == MkAtom_kKindStagedBook) {
    auto* staged = static_cast<const MkStagedBookAtom*>(atom);
    *body = staged->mStagedBookAtom_Body;
    *size = staged->mStagedBookAtom_Size;
    *form = staged->mStagedBookAtom_Form;
    return true;
  }
  return MkAtom::GetBody(atom, body, size, form);
}

}  // namespace

uint32_t MkBookAtom::HashBody(MkEnv* ev) const {
  const uint8_t* body = nullptr;
  uint32_t size = 0, form = 0;
  if (!IsBookKind() || !BookBody(this, &body, &size, &form)) {
    ev->NewError("non MkBookAtom");
    return 0;
  }
  uint32_t h = 0;
  for (uint32_t i = 0; i < size; ++i) {
    h = (h << 4) + body[i];
    const uint32_t t = h & 0xF0000000u;
    if (t) {
      h ^= t >> 24;
      h ^= t;
    }
  }
  return h;
}

bool MkBookAtom::EqualFormAndBody(MkEnv* ev, const MkBookAtom* other) const {
  const uint8_t* b = nullptr;
  uint32_t sizeB = 0, formB = 0;
  if (!other->IsBookKind() || !BookBody(other, &b, &sizeB, &formB)) {
    ev->NewError("non MkBookAtom");
    return false;
  }
  return EqualFormAndBytes(ev, b, sizeB, formB);
}

bool MkBookAtom::EqualFormAndBytes(MkEnv* ev, const uint8_t* b, uint32_t sizeB, uint32_t formB) const {
  const uint8_t* a = nullptr;
  uint32_t sizeA = 0, formA = 0;
  if (!IsBookKind() || !BookBody(this, &a, &sizeA, &formA)) {
    ev->NewError("non MkBookAtom");
    return false;
  }
  if (sizeA != sizeB) return false;
  if (sizeA == 0) return true;
  if (!a || !b || formA != formB) return false;
  return std::memcmp(a, b, sizeA) == 0;
}

// ----- pool: atoms -----

MkAtom* MkPool::NewAnonAtom(MkEnv* ev, const MkBuf& buf, uint32_t form, MkZone* zone) {
  const bool small = form == 0 && buf.mBuf_Fill <= MkAtom_kMaxSmallSize;
  const uint64_t size = (small ? sizeof(MkSmallAnonAtom) : sizeof(MkLargeAnonAtom)) + uint64_t(buf.mBuf_Fill) + 1;
  if (size > UINT32_MAX - 64) {
    ev->OutOfMemoryError();
    return nullptr;
  }
  void* piece = zone->NewPackedPiece(ev, uint32_t(size), small ? alignof(MkSmallAnonAtom) : alignof(MkLargeAnonAtom));
  if (!piece) return nullptr;
  if (small) {
    auto* atom = new (piece) MkSmallAnonAtom();
    atom->SetSmallAnon(static_cast<const uint8_t*>(buf.mBuf_Body), buf.mBuf_Fill);
    return atom;
  }
  auto* atom = new (piece) MkLargeAnonAtom();
  atom->InitLargeAnon(ev, buf, form);
  return atom;
}

MkBookAtom* MkPool::NewBookAtomCopy(MkEnv* ev, const MkStagedBookAtom& staged, MkZone* zone) {
  return NewBookAtom(ev, staged.mStagedBookAtom_Body, staged.mStagedBookAtom_Size, staged.mStagedBookAtom_Form,
                     staged.mBookAtom_Space, staged.mBookAtom_Id, zone);
}

MkBookAtom* MkPool::NewBookAtom(MkEnv* ev, const uint8_t* body, uint32_t fill, uint32_t form, MkAtomSpace* space,
                                uint32_t id, MkZone* zone) {
  const bool small = form == 0 && fill <= MkAtom_kMaxSmallSize;
  const uint64_t size = (small ? sizeof(MkSmallBookAtom) : sizeof(MkLargeBookAtom)) + uint64_t(fill) + 1;
  if (size > UINT32_MAX - 64) {
    ev->OutOfMemoryError();
    return nullptr;
  }
  void* piece = zone->NewPackedPiece(ev, uint32_t(size), small ? alignof(MkSmallBookAtom) : alignof(MkLargeBookAtom));
  if (!piece) return nullptr;
  if (small) {
    auto* atom = new (piece) MkSmallBookAtom();
    if (!atom->BeginBookInit(ev, space, id)) return nullptr;
    atom->SetSmallBook(body, fill, space, id);
    return atom;
  }
  MkBuf buf;
  buf.mBuf_Body = const_cast<uint8_t*>(body);
  buf.mBuf_Fill = fill;
  auto* atom = new (piece) MkLargeBookAtom();
  atom->InitLargeBook(ev, buf, form, space, id);
  return atom->mAtom_Kind ? atom : nullptr;
}

MkAtom* MkPool::NewRowOidAtom(MkEnv* ev, const MkOid& oid, MkZone* zone) {
  void* piece = zone->NewPiece(ev, sizeof(MkOidAtom));
  if (!piece) return nullptr;
  auto* atom = new (piece) MkOidAtom();
  atom->InitRowOidAtom(oid);
  return atom;
}

MkAtom* MkPool::NewTableOidAtom(MkEnv* ev, const MkOid& oid, MkZone* zone) {
  void* piece = zone->NewPiece(ev, sizeof(MkOidAtom));
  if (!piece) return nullptr;
  auto* atom = new (piece) MkOidAtom();
  atom->InitTableOidAtom(oid);
  return atom;
}

void MkPool::FreeAtom(MkEnv* ev, MkAtom* atom) {
  if (!atom) ev->NilPointerWarning();
}

// ----- atom maps -----

MkAtomAidMap::MkAtomAidMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkMap(ev, usage, nodeHeap, sizeof(MkBookAtom*), 0, 23, slotHeap, false) {
  mMap_HashIsKey = true;  // the id
  if (ev->Good()) mNode_ClassTag = MkTag_kAtomAidMap;
}

bool MkAtomAidMap::Equal(MkEnv*, const void* keyA, const void* keyB) {
  return (*static_cast<MkBookAtom* const*>(keyA))->mBookAtom_Id ==
         (*static_cast<MkBookAtom* const*>(keyB))->mBookAtom_Id;
}

uint32_t MkAtomAidMap::Hash(MkEnv*, const void* key) { return (*static_cast<MkBookAtom* const*>(key))->mBookAtom_Id; }

bool MkAtomAidMap::AddAtom(MkEnv* ev, MkBookAtom* atom) {
  if (ev->Good()) Put(ev, &atom, nullptr, nullptr, nullptr, nullptr);
  return ev->Good();
}

bool MkAtomAidMap::AddNewAtom(MkEnv* ev, MkBookAtom* atom) {
  return ev->Good() && PutNewKey(ev, &atom, atom->mBookAtom_Id) && ev->Good();
}

MkBookAtom* MkAtomAidMap::GetAtom(MkEnv* ev, const MkBookAtom* atom) { return GetAid(ev, atom->mBookAtom_Id); }

MkAtomBodyMap::MkAtomBodyMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkMap(ev, usage, nodeHeap, sizeof(MkBookAtom*), 0, 23, slotHeap, false) {
  if (ev->Good()) mNode_ClassTag = MkTag_kAtomBodyMap;
}

bool MkAtomBodyMap::Equal(MkEnv* ev, const void* keyA, const void* keyB) {
  return (*static_cast<MkBookAtom* const*>(keyA))->EqualFormAndBody(ev, *static_cast<MkBookAtom* const*>(keyB));
}

uint32_t MkAtomBodyMap::Hash(MkEnv* ev, const void* key) {
  // Not the atoms' own body hash: that one costs several instructions a byte and keeps little of a
  // body's first bytes in its low bits, so values that differ only there (numbered names, ids
  // before a common domain) crowd into few buckets. This one takes eight bytes at a time and mixes
  // all of them into every bit of the result.
  const auto* atom = *static_cast<MkBookAtom* const*>(key);
  const uint8_t* body = nullptr;
  uint32_t size = 0, form = 0;
  if (!atom->IsBookKind() || !BookBody(atom, &body, &size, &form)) {
    ev->NewError("non MkBookAtom");
    return 0;
  }
  return HashBytes(body, size);
}

void MkAtomBodyMap::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseAtomBodyMap(ev);
  MarkShut();
}

void MkAtomBodyMap::CloseAtomBodyMap(MkEnv* ev) {
  if (mAtomBodyMap_Filter && mMap_Heap) mMap_Heap->Free(ev, mAtomBodyMap_Filter);
  mAtomBodyMap_Filter = nullptr;
  mAtomBodyMap_FilterShift = 0;
  mAtomBodyMap_FilterRoom = 0;
  mAtomBodyMap_Sizes = 0;
  CloseMap(ev);
}

void MkAtomBodyMap::GrowFilterAndNote(MkEnv* ev, uint32_t hash) {
  // Between 16 and 32 bits a member, from 4096 bits up to 2^24.
  const bool outgrown =
      !mAtomBodyMap_Filter || uint64_t(mMap_Fill) * 16 > (uint64_t(1) << (32 - mAtomBodyMap_FilterShift));
  uint32_t shift = 32 - 12;
  if (outgrown) {
    while ((uint64_t(1) << (32 - shift)) < uint64_t(mMap_Fill) * 32 && shift > 8) --shift;
  }
  if (outgrown && (!mAtomBodyMap_Filter || shift < mAtomBodyMap_FilterShift)) {
    const size_t bytes = (size_t(1) << (32 - shift)) / 8;
    auto* filter = static_cast<uint64_t*>(mMap_Heap ? MkHeapAlloc(ev, mMap_Heap, bytes) : nullptr);
    if (mAtomBodyMap_Filter) mMap_Heap->Free(ev, mAtomBodyMap_Filter);
    mAtomBodyMap_Filter = filter;
    if (!filter) return;  // no filter: every search goes to the map
    std::memset(filter, 0, bytes);
    mAtomBodyMap_FilterShift = shift;
    mAtomBodyMap_FilterRoom = uint32_t((uint64_t(1) << (32 - shift)) / 16);
    // Every member ever used, in index order: a member since cut only adds a false positive, and
    // a walk of the buckets would cost the whole (reserved) slot count at each rebuild.
    for (uint32_t i = 0; i < mMap_Unused; ++i) {
      const uint32_t bit = FilterBit(mMap_Hashes[i]);
      filter[bit / 64] |= uint64_t(1) << (bit % 64);
    }
  }
  const uint32_t bit = FilterBit(hash);
  mAtomBodyMap_Filter[bit / 64] |= uint64_t(1) << (bit % 64);
}

bool MkAtomBodyMap::AddAtom(MkEnv* ev, MkBookAtom* atom) {
  if (ev->Bad()) return false;
  return PutAtom(ev, atom, Hash(ev, &atom));
}

bool MkAtomBodyMap::AddAtom(MkEnv* ev, MkBookAtom* atom, uint32_t hash) {
  if (ev->Bad()) return false;
  return PutAtom(ev, atom, hash);
}

bool MkAtomBodyMap::PutAtom(MkEnv* ev, MkBookAtom* atom, uint32_t hash) {
  if (!GoodMapTag(ev)) return false;
  uint32_t size = atom->mAtom_Size;
  if (atom->mAtom_Kind != MkAtom_kKindSmallBook) {
    const uint8_t* body = nullptr;
    uint32_t form = 0;
    if (!BookBody(atom, &body, &size, &form)) size = 63;
  }
  mAtomBodyMap_Sizes |= uint64_t(1) << (size < 63 ? size : 63);
  // A body the filter has never seen is certainly new: it goes in without a search. An equal body
  // found gives its place to the new atom.
  const uint32_t i = !mAtomBodyMap_Filter || MayHold(hash) ? FindBody(ev, atom, hash) : kNoMember;
  if (i != kNoMember) {
    *static_cast<MkBookAtom**>(KeyAt(i)) = atom;
    ++mMap_Seed;
  } else {
    PutNewKey(ev, &atom, hash);
  }
  if (ev->Good()) NoteInFilter(ev, hash);
  return ev->Good();
}

uint32_t MkAtomBodyMap::FindBody(MkEnv* ev, const MkBookAtom* key, uint32_t hash) {
  const uint8_t* body = nullptr;
  uint32_t size = 0, form = 0;
  const bool plain = key->mAtom_Kind == MkAtom_kKindSmallBook || key->mAtom_Kind == MkAtom_kKindStagedBook;
  if (plain) BookBody(key, &body, &size, &form);
  for (uint32_t i = mMap_Buckets[BucketOf(hash)]; i != kNoMember; i = mMap_Next[i]) {
    if (mMap_Hashes[i] != hash) continue;
    auto* member = *static_cast<MkSmallBookAtom* const*>(KeyAt(i));
    if (plain && member->mAtom_Kind == MkAtom_kKindSmallBook) {
      // EqualFormAndBody for a small member (of form 0).
      if (member->mAtom_Size != size) continue;
      if (size == 0) return i;
      if (body && form == 0 && std::memcmp(member->Body(), body, size) == 0) return i;
    } else if (Equal(ev, KeyAt(i), &key)) {
      return i;
    }
  }
  return kNoMember;
}

MkBookAtom* MkAtomBodyMap::GetAtom(MkEnv* ev, const MkBookAtom* atom) { return GetAtom(ev, atom, Hash(ev, &atom)); }

MkBookAtom* MkAtomBodyMap::GetAtom(MkEnv* ev, const MkBookAtom* atom, uint32_t hash) {
  if (!MightHold(hash) || !GoodMapTag(ev)) return nullptr;
  const uint32_t i = FindBody(ev, atom, hash);
  return i != kNoMember ? *static_cast<MkBookAtom* const*>(KeyAt(i)) : nullptr;
}

MkAtomSpaceMap::MkAtomSpaceMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkNodeMap(ev, usage, nodeHeap, slotHeap) {
  if (ev->Good()) mNode_ClassTag = MkTag_kAtomSpaceMap;
}

// ----- spaces -----

MkSpace::MkSpace(MkEnv* ev, MkUsage usage, uint32_t scope, MkStore* store, IMorkHeap* heap, IMorkHeap* slotHeap)
    : MkBead(ev, usage, heap, scope) {
  mNode_ClassTag = 0;
  if (ev->Bad()) return;
  if (!store || !slotHeap) {
    ev->NilPointerError();
    return;
  }
  SlotWeak(store, ev, &mSpace_Store);
  mSpace_CanDirty = store->mStore_CanDirty;
  if (mSpace_CanDirty) {
    store->SetNodeDirty();
    SetNodeDirty();
  }
  if (ev->Good()) mNode_ClassTag = MkTag_kSpace;
}

MkSpace::~MkSpace() {
  MORK_ASSERT(SpaceScope() == 0);
  MORK_ASSERT(mSpace_Store == 0);
  MORK_ASSERT(this->IsShutNode());
}

void MkSpace::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseSpace(ev);
  MarkShut();
}

void MkSpace::CloseSpace(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  SlotWeak<MkStore>(nullptr, ev, &mSpace_Store);
  mBead_Color = 0;
}

bool MkSpace::MaybeDirtyStoreAndSpace() {
  if (mSpace_Store && mSpace_Store->mStore_CanDirty) {
    mSpace_Store->SetNodeDirty();
    mSpace_CanDirty = true;
  }
  if (mSpace_CanDirty) {
    SetNodeDirty();
    return true;
  }
  return false;
}

MkPool* MkSpace::GetSpaceStorePool() { return mSpace_Store ? &mSpace_Store->mStore_Pool : nullptr; }

void MkSpace::NonAsciiSpaceScopeName(MkEnv* ev) { ev->NewError("SpaceScope() > 0x7F"); }
void MkSpace::NilSpaceStoreError(MkEnv* ev) { ev->NewError("nil mSpace_Store"); }

MkAtomSpace::MkAtomSpace(MkEnv* ev, MkUsage usage, uint32_t scope, MkStore* store, IMorkHeap* heap, IMorkHeap* slotHeap)
    : MkSpace(ev, usage, scope, store, heap, slotHeap),
      mAtomSpace_AtomAids(ev, MkUsage_kMember, nullptr, slotHeap),
      mAtomSpace_AtomBodies(ev, MkUsage_kMember, nullptr, slotHeap) {
  if (ev->Good()) mNode_ClassTag = MkTag_kAtomSpace;
}

MkAtomSpace::~MkAtomSpace() {
  if (mAtomSpace_AtomAids.IsOpenNode()) mAtomSpace_AtomAids.CloseNode(nullptr);
  if (mAtomSpace_AtomBodies.IsOpenNode()) mAtomSpace_AtomBodies.CloseNode(nullptr);
}

void MkAtomSpace::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseAtomSpace(ev);
  MarkShut();
}

void MkAtomSpace::CloseAtomSpace(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  mAtomSpace_AtomBodies.CloseNode(ev);
  mAtomSpace_AtomAids.CloseNode(ev);
  CloseSpace(ev);
  mAtomSpace_HighUnderId = 0;
}

inline void MkAtomSpace::AddCopy(MkEnv* ev, MkBookAtom* atom, bool newId, uint32_t bodyHash) {
  MkStore* store = mSpace_Store;
  if (store->mStore_CanDirty) {
    atom->mAtom_Change = MkAtom_kChangeAdded;
    if (IsClean()) MaybeDirtyStoreAndSpace();
  }
  atom->mBookAtom_Space = this;
  if (newId) {
    mAtomSpace_AtomAids.AddNewAtom(ev, atom);
  } else {
    mAtomSpace_AtomAids.AddAtom(ev, atom);
  }
  mAtomSpace_AtomBodies.AddAtom(ev, atom, bodyHash);
  if (SpaceScope() == MkScope_kColumn) MkAtom::MakeCellUseForever(atom);
}

MkBookAtom* MkAtomSpace::MakeBookAtomCopyWithAid(MkEnv* ev, const MkStagedBookAtom& staged, uint32_t id) {
  return CopyWithAid(ev, staged.mStagedBookAtom_Body, staged.mStagedBookAtom_Size, staged.mStagedBookAtom_Form, id,
                     false);
}

MkBookAtom* MkAtomSpace::MakeBookAtomCopyWithNewAid(MkEnv* ev, const MkStagedBookAtom& staged, uint32_t id) {
  return CopyWithAid(ev, staged.mStagedBookAtom_Body, staged.mStagedBookAtom_Size, staged.mStagedBookAtom_Form, id,
                     true);
}

MkBookAtom* MkAtomSpace::MakeBookAtomWithNewAid(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form,
                                                uint32_t id) {
  if (ev->Bad() || !mSpace_Store || id == 0) return CopyWithAid(ev, body, size, form, id, true);
  // The small atom nearly every alias makes, without the calls of the general path.
  if (form != 0 || size > MkAtom_kMaxSmallSize) return CopyWithAid(ev, body, size, form, id, true);
  void* piece = mSpace_Store->mStore_Zone.NewPackedPiece(ev, uint32_t(sizeof(MkSmallBookAtom) + size + 1),
                                                         alignof(MkSmallBookAtom));
  if (!piece) return nullptr;
  auto* atom = new (piece) MkSmallBookAtom();
  atom->SetSmallBook(body, size, this, id);
  AddCopy(ev, atom, true, MkAtomBodyMap::HashBytes(body, size));
  if (mAtomSpace_HighUnderId <= id) mAtomSpace_HighUnderId = id + 1;
  return atom;
}

MkBookAtom* MkAtomSpace::CopyWithAid(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form, uint32_t id,
                                     bool newId) {
  if (ev->Bad() || !mSpace_Store) return nullptr;
  MkBookAtom* atom = GetSpaceStorePool()->NewBookAtom(ev, body, size, form, this, id, &mSpace_Store->mStore_Zone);
  if (!atom) return nullptr;
  AddCopy(ev, atom, newId, MkAtomBodyMap::HashBytes(body, size));
  if (mAtomSpace_HighUnderId <= id) mAtomSpace_HighUnderId = id + 1;
  return atom;
}

MkBookAtom* MkAtomSpace::MakeBookAtomCopy(MkEnv* ev, const MkStagedBookAtom& staged, bool forToken) {
  if (ev->Bad() || !mSpace_Store) return nullptr;
  if (!forToken && !mSpace_Store->mStore_CanAutoAssignAtomIdentity) {
    ev->NewError("false mStore_CanAutoAssignAtomIdentity");
    return nullptr;
  }
  MkStagedBookAtom probe = staged;
  probe.mBookAtom_Space = this;
  const uint32_t start = mAtomSpace_HighUnderId;
  uint32_t id = start;
  bool found = false;
  for (int tries = 0; tries < 8; ++tries, ++id) {
    if (id == 0) continue;
    probe.mBookAtom_Id = id;
    if (!mAtomSpace_AtomAids.GetAtom(ev, &probe)) {
      found = true;
      break;
    }
  }
  mAtomSpace_HighUnderId = found ? id + 1 : start + 9;
  if (!found) return nullptr;
  MkBookAtom* atom = GetSpaceStorePool()->NewBookAtomCopy(ev, probe, &mSpace_Store->mStore_Zone);
  if (!atom) return nullptr;
  const uint32_t bodyHash = MkAtomBodyMap::HashBytes(probe.mStagedBookAtom_Body, probe.mStagedBookAtom_Size);
  AddCopy(ev, atom, true, bodyHash);  // the id was found free above
  return atom;
}
