/*
 * Implements the store: it owns the row spaces, the atom spaces and the pool and zone beneath
 * them, and puts the IMorkStore interface over them. Spaces are made on first request by scope;
 * rows and tables are then found or made in a row space by id. Names and values become shared
 * atoms by staging their bytes in one reusable atom, searching a space with it and copying it in
 * when nothing matches. Errors are kept in the environment. The interface methods resolve it, call
 * the inner methods and hand out counted handles.
 */
#include "mork/MkStore.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "mork/MkCursor.h"
#include "mork/MkEnv.h"
#include "mork/MkRowObject.h"
#include "mork/MkTable.h"

namespace {

const MkInterfaceEntry kStoreInterfaces[] = {
    {&kIID_IMorkStore, &MkFaceOf<MkStore, IMorkStore>},
    {nullptr, nullptr},
};

// Passes one reference on: the object must arrive already counted, and the caller of the interface
// method then owns that count. When the caller gave no place for the result the count is dropped
// here, since nobody else could release it. A nil object is written out as nil.
template <class T>
void HandOut(T* object, T** out) {
  if (out) {
    *out = object;
  } else if (object) {
    object->Release();
  }
}

}  // namespace

void MkStore::NonStoreTypeError(MkEnv* ev) { ev->NewError("non MkStore"); }
void MkStore::NilStoreFileError(MkEnv* ev) { ev->NewError("nil mStore_File"); }

MkStore::MkStore(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, MkFactory* factory, IMorkHeap* portHeap)
    : MkObject(ev, usage, nodeHeap, 0, nullptr),
      mStore_RowSpaces(ev, MkUsage_kMember, nullptr, portHeap),
      mStore_AtomSpaces(ev, MkUsage_kMember, nullptr, portHeap),
      mStore_Zone(ev, MkUsage_kMember, nullptr, portHeap),
      mStore_Pool(ev, MkUsage_kMember, nullptr, portHeap) {
  if (ev->Bad()) return;
  if (!factory || !portHeap) {
    ev->NilPointerError();
    return;
  }
  mPort_Factory = factory;  // the factory outlives every store it makes
  mPort_Heap = portHeap;
  // Set last, so a store whose setup failed does not carry the tag of a usable one.
  if (ev->Good()) mNode_ClassTag = MkTag_kStore;
}

MkStore::~MkStore() {
  if (IsOpenNode()) CloseStore(mObject_Env);
  // Members closed by the close above are only torn down here.
  for (MkNode* member :
       std::initializer_list<MkNode*>{&mStore_RowSpaces, &mStore_AtomSpaces, &mStore_Pool, &mStore_Zone}) {
    if (member->IsOpenNode()) member->CloseNode(nullptr);
  }
}

void MkStore::CloseNode(MkEnv* ev) {
  // A second call, or one made from inside the teardown, finds the state no longer open and
  // returns, so CloseStore runs once by this path.
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseStore(ev);
  MarkShut();
}

// The order matters: the spaces go first, rows before the atoms their cells use, and the pool and
// zone come after them because atoms are allocated there. The base object is closed at the end,
// once the members are gone.
void MkStore::CloseStore(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  IMorkFile* file = mStore_File;
  if (file) file->AddRef();  // survives the teardown below
  mPort_Factory = nullptr;
  // The value and column spaces are counted twice, by these fields and by the atom space map, so
  // both counts must be dropped for them to go.
  MkNode::SlotStrong<MkAtomSpace>(nullptr, ev, &mStore_GroundAtomSpace);
  MkNode::SlotStrong<MkAtomSpace>(nullptr, ev, &mStore_GroundColumnSpace);
  mStore_RowSpaces.CloseNode(ev);
  mStore_AtomSpaces.CloseNode(ev);
  ForgetBuilder(ev);
  if (mStore_File) {
    mStore_File->Release();
    mStore_File = nullptr;
  }
  if (file) file->Release();
  mStore_Pool.CloseNode(ev);
  mStore_Zone.CloseNode(ev);
  mPort_Heap = nullptr;
  CloseObject(ev);
}

// Shuts the store at once, however many references there are, and then drops the caller's one.
// Other holders keep a closed object. The result is 0 even if closing left an error in the
// environment.
MkResult MkStore::CloseOrCut(MkEnv* ev) {
  CloseNode(ev);
  Release();
  return 0;
}

bool MkStore::OpenStoreFile(MkEnv* ev, bool, IMorkFile* file, const MkOpenPolicy*) {
  MkNode::SlotInterface(file, ev, reinterpret_cast<IMorkUnknown**>(&mStore_File));
  return ev->Good();
}

bool MkStore::CreateStoreFile(MkEnv* ev, IMorkFile* file, const MkOpenPolicy* policy) {
  return OpenStoreFile(ev, false, file, policy);
}

// The value and column spaces are reached too, as they are in the atom space map besides having
// their own fields. The maps hold plain nodes, so each one's class tag is checked before the cast.
// The walk stops at the first error, leaving the spaces after it with the flag they had.
void MkStore::SetStoreAndAllSpacesCanDirty(MkEnv* ev, bool canDirty) {
  mStore_CanDirty = canDirty;
  for (MkNodeMap* map : {static_cast<MkNodeMap*>(&mStore_AtomSpaces), static_cast<MkNodeMap*>(&mStore_RowSpaces)}) {
    MkMapIter iter(ev, map);
    MkNode* node = nullptr;
    for (uint8_t* c = iter.First(ev, nullptr, &node); c && ev->Good(); c = iter.Next(ev, nullptr, &node)) {
      if (!node) {
        ev->NilPointerError();
      } else if (map == &mStore_AtomSpaces && !node->IsClass(MkTag_kAtomSpace)) {
        ev->NewError("non MkAtomSpace");
      } else if (map == &mStore_RowSpaces && !node->IsClass(MkTag_kRowSpace)) {
        ev->NewError("non MkRowSpace");
      } else {
        static_cast<MkSpace*>(node)->mSpace_CanDirty = canDirty;
      }
    }
  }
}

// ----- spaces -----

MkRowSpace* MkStore::LazyGetRowSpace(MkEnv* ev, uint32_t scope) {
  MkRowSpace* space = mStore_RowSpaces.GetRowSpace(ev, scope);
  if (space || ev->Bad()) return space;
  void* block = MkNode::MakeNew(sizeof(MkRowSpace), mPort_Heap, ev);
  if (!block) return nullptr;
  space = new (block) MkRowSpace(ev, MkUsage_kHeap, scope, this, mPort_Heap, mPort_Heap);
  if (ev->Good() && mStore_ReadSizeHint) space->mRowSpace_Rows.Reserve(ev, mStore_ReadSizeHint / kBytesPerRow);
  if (ev->Good()) {
    MaybeDirtyStore();
    if (mStore_RowSpaces.AddNode(ev, scope, space)) {
      space->CutStrongRef(ev);  // the map's reference is the only one
      return space;
    }
  }
  space->CutStrongRef(ev);
  return nullptr;
}

// Makes the value or column space once and remembers it in the given field. Unlike the other
// spaces it keeps its creation reference, for the field, while the map adds its own; that is why
// CutStrongRef is called only when construction fails.
MkAtomSpace* MkStore::MakeGroundSpace(MkEnv* ev, uint32_t scope, MkAtomSpace** field) {
  if (*field || ev->Bad()) return *field;
  void* block = MkNode::MakeNew(sizeof(MkAtomSpace), mPort_Heap, ev);
  if (!block) return nullptr;
  MkAtomSpace* space = new (block) MkAtomSpace(ev, MkUsage_kHeap, scope, this, mPort_Heap, mPort_Heap);
  if (ev->Bad()) {
    space->CutStrongRef(ev);
    return nullptr;
  }
  MaybeDirtyStore();
  *field = space;  // the field keeps the creation reference
  mStore_AtomSpaces.AddAtomSpace(ev, space);
  if (scope == MkScope_kValue && mStore_ReadSizeHint) {
    const uint32_t slots = mStore_ReadSizeHint / kBytesPerValueAtom;
    space->mAtomSpace_AtomAids.Reserve(ev, slots);
    space->mAtomSpace_AtomBodies.Reserve(ev, slots);
  }
  return space;
}

MkAtomSpace* MkStore::LazyGetGroundAtomSpace(MkEnv* ev) {
  return MakeGroundSpace(ev, MkScope_kValue, &mStore_GroundAtomSpace);
}

MkAtomSpace* MkStore::LazyGetGroundColumnSpace(MkEnv* ev) {
  return MakeGroundSpace(ev, MkScope_kColumn, &mStore_GroundColumnSpace);
}

// Only looks: nil for a scope without a space, and nothing is made. Callers that must have the
// space use LazyGetAtomSpace.
MkAtomSpace* MkStore::FindAtomSpace(MkEnv* ev, uint32_t scope) {
  // The value and column spaces, which nearly every lookup wants, are at hand without the map.
  if (scope == MkScope_kValue && mStore_GroundAtomSpace) return mStore_GroundAtomSpace;
  if (scope == MkScope_kColumn && mStore_GroundColumnSpace) return mStore_GroundColumnSpace;
  return mStore_AtomSpaces.GetAtomSpace(ev, scope);
}

MkAtomSpace* MkStore::LazyGetAtomSpace(MkEnv* ev, uint32_t scope) {
  MkAtomSpace* space = FindAtomSpace(ev, scope);
  if (space || ev->Bad()) return space;
  // These two scopes must go through their own makers, which set the fields. Put in the map alone,
  // such a space would be missed by the maker's check of the field, and a second one would be
  // built for the same scope.
  if (scope == MkScope_kValue) return LazyGetGroundAtomSpace(ev);
  if (scope == MkScope_kColumn) return LazyGetGroundColumnSpace(ev);
  void* block = MkNode::MakeNew(sizeof(MkAtomSpace), mPort_Heap, ev);
  if (!block) return nullptr;
  space = new (block) MkAtomSpace(ev, MkUsage_kHeap, scope, this, mPort_Heap, mPort_Heap);
  if (ev->Good()) {
    MaybeDirtyStore();
    if (mStore_AtomSpaces.AddAtomSpace(ev, space)) {
      space->CutStrongRef(ev);
      return space;
    }
  }
  space->CutStrongRef(ev);
  return nullptr;
}

// ----- tokens and atoms -----

void MkStore::StageBytes(MkEnv* ev, const void* bytes, uint32_t size, uint32_t form, MkAtomSpace* space) {
  // The one staged atom is shared by the whole store and overwritten by each call, so a search or
  // copy must follow before anything else is staged.
  MkBuf buf;
  buf.mBuf_Body = const_cast<void*>(bytes);
  buf.mBuf_Fill = size;
  mStore_StagedAtom.InitStagedBook(ev, buf, form, space, 1);
}

// Looks up a column name and returns its id in the column space as the token. 0 stands for no
// token: the name is too long, the space or atom could not be made, or the name is unknown and
// create is false.
uint32_t MkStore::NameToColumnToken(MkEnv* ev, const void* bytes, uint32_t size, bool create, bool makeForever) {
  MkAtomSpace* space = LazyGetGroundColumnSpace(ev);
  if (!space || size > kMaxTokenOrInternSize) return 0;
  StageBytes(ev, bytes, size, 0, space);
  if (MkBookAtom* atom = space->mAtomSpace_AtomBodies.GetAtom(ev, &mStore_StagedAtom)) {
    if (makeForever) MkAtom::MakeCellUseForever(atom);
    return atom->mBookAtom_Id;
  }
  if (!create) return 0;
  MaybeDirtyStore();
  MkBookAtom* atom = space->MakeBookAtomCopy(ev, mStore_StagedAtom, true);
  if (!atom) return 0;
  // The token leaves as a bare number that no cell accounts for, so the atom gets a use that never
  // runs out; otherwise it could be dropped while callers still hold its id.
  MkAtom::MakeCellUseForever(atom);
  return atom->mBookAtom_Id;
}

uint32_t MkStore::StringToToken(MkEnv* ev, const char* name) {
  if (ev->Bad() || !name) return 0;
  const size_t length = std::strlen(name);
  // A single ASCII character is its own token and needs no atom: "a" gives 0x61. The empty name
  // gives 0, read from its terminator. A single byte from 0x80 up goes to the dictionary like
  // longer names.
  if (length <= 1 && static_cast<uint8_t>(name[0]) < 0x80) return static_cast<uint8_t>(name[0]);
  if (length > kMaxTokenOrInternSize) return 0;
  return NameToColumnToken(ev, name, uint32_t(length), true, false);
}

// Like StringToToken, but an unknown name gives 0 instead of a new atom. A name that is found in
// the dictionary is made permanent, because the caller now holds its id.
uint32_t MkStore::QueryToken(MkEnv* ev, const char* name) {
  if (ev->Bad() || !name) return 0;
  const size_t length = std::strlen(name);
  if (length <= 1 && static_cast<uint8_t>(name[0]) < 0x80) return static_cast<uint8_t>(name[0]);
  if (length > kMaxTokenOrInternSize) return 0;
  return NameToColumnToken(ev, name, uint32_t(length), false, true);
}

uint32_t MkStore::BufToToken(MkEnv* ev, const MkBuf* buf) {
  if (ev->Bad() || !buf || buf->mBuf_Fill == 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(buf->mBuf_Body);
  // Takes bytes with a length, so the name needs no terminator. The one-character rule has to
  // match StringToToken, or one name would have two tokens.
  if (buf->mBuf_Fill == 1 && bytes[0] < 0x80) return bytes[0];
  return NameToColumnToken(ev, bytes, buf->mBuf_Fill, true, false);
}

void MkStore::TokenToString(MkEnv*, uint32_t token, MkYarn* yarn) {
  // Undoes the one-character rule: 0x61 becomes "a" with a fill of 1. Without room in the buffer
  // the fill is 0 and the missing byte is counted in mYarn_More.
  if (token < 0x80) {
    if (yarn->mYarn_Buf && yarn->mYarn_Size > 0) {
      *static_cast<uint8_t*>(yarn->mYarn_Buf) = uint8_t(token);
      yarn->mYarn_Fill = 1;
      yarn->mYarn_More = 0;
    } else {
      yarn->mYarn_Fill = 0;
      yarn->mYarn_More = 1;
    }
    return;
  }
  MkBookAtom* atom = nullptr;
  if (mStore_GroundColumnSpace) atom = mStore_GroundColumnSpace->mAtomSpace_AtomAids.GetAid(nullptr, token);
  MkAtom::GetYarn(atom, yarn);
}

// Ids above the ASCII range belong to one store's column space, so between stores the token is
// turned back into its name and interned here. 0x61 passes through both steps unchanged.
uint32_t MkStore::CopyToken(MkEnv* ev, uint32_t token, MkStore* other) {
  if (other == this) return token;
  char buffer[512];
  MkYarn yarn;
  yarn.mYarn_Buf = buffer;
  yarn.mYarn_Size = sizeof(buffer);
  other->TokenToString(ev, token, &yarn);
  if (ev->Bad()) return 0;
  MkBuf buf;
  buf.mBuf_Body = buffer;
  buf.mBuf_Fill = yarn.mYarn_Fill;
  return BufToToken(ev, &buf);
}

// Gives the atom for a value, shared with equal values when the dictionary has it. With create
// false, nil means the value is not in the dictionary, which is no error.
MkAtom* MkStore::YarnToAtom(MkEnv* ev, const MkYarn* yarn, bool create) {
  if (ev->Bad()) return nullptr;
  MkAtomSpace* space = mStore_GroundAtomSpace ? mStore_GroundAtomSpace : LazyGetGroundAtomSpace(ev);
  if (!space) return nullptr;
  if (!yarn || (!yarn->mYarn_Buf && yarn->mYarn_Fill)) {
    ev->NilPointerError();
    return nullptr;
  }
  const auto* body = static_cast<const uint8_t*>(yarn->mYarn_Buf);
  const uint32_t size = yarn->mYarn_Fill;
  const uint32_t form = yarn->mYarn_Form;
  MkBuf buf;
  buf.mBuf_Body = yarn->mYarn_Buf;
  buf.mBuf_Fill = size;
  // Values over the limit never enter the dictionary, so a lookup can answer nil at once, and two
  // equal ones made here are separate atoms.
  if (size > kMaxTokenOrInternSize) return create ? mStore_Pool.NewAnonAtom(ev, buf, form, &mStore_Zone) : nullptr;
  // Most bytes looked up, a file's literal values, are in no dictionary: the body map tells that
  // from their size or else the filter from their hash, before they are staged for a search.
  MkAtomBodyMap& bodies = space->mAtomSpace_AtomBodies;
  if (bodies.MightHoldSize(size)) {
    const uint32_t hash = MkAtomBodyMap::HashBytes(body, size);
    // The filter can say yes for bytes that are absent, so GetAtom still decides; it is given the
    // hash to save working it out again.
    if (bodies.MightHold(hash)) {
      StageBytes(ev, body, size, form, space);
      if (MkBookAtom* atom = bodies.GetAtom(ev, &mStore_StagedAtom, hash)) return atom;
    }
  }
  if (!create) return nullptr;
  if (!mStore_CanAutoAssignAtomIdentity) {
    // Literal text in a file being opened: kept as it stands, without an id of the store's own
    // that a later dictionary of the file could claim.
    return NewLiteralAtom(ev, body, size, form);
  }
  // Staged again because the tests above may have skipped it, in which case the staged atom still
  // holds some earlier bytes.
  StageBytes(ev, body, size, form, space);
  MaybeDirtyStore();
  return space->MakeBookAtomCopy(ev, mStore_StagedAtom);
}

MkAtom* MkStore::NewLargeLiteralAtom(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form) {
  MkBuf buf;
  buf.mBuf_Body = const_cast<uint8_t*>(body);
  buf.mBuf_Fill = size;
  return mStore_Pool.NewAnonAtom(ev, buf, form, &mStore_Zone);
}

MkAtom* MkStore::CopyAtom(MkEnv* ev, const MkAtom* atom) {
  MkYarn yarn;
  if (!MkAtom::AliasYarn(atom, &yarn)) return nullptr;
  if (!yarn.mYarn_Buf) yarn.mYarn_Buf = const_cast<char*>("");
  return YarnToAtom(ev, &yarn, true);
}

// Enters a dictionary entry whose id was chosen by the caller and not by the space. Giving the
// same id again with equal form and bytes returns the atom already there; with other bytes an
// error is raised, and the first atom is kept and still returned.
MkBookAtom* MkStore::AddAlias(MkEnv* ev, const MkMid& mid, uint32_t form) {
  if (ev->Bad()) return nullptr;
  const uint32_t scope = mid.mMid_Oid.mOid_Scope;
  MkAtomSpace* space =
      scope == MkScope_kValue && mStore_GroundAtomSpace ? mStore_GroundAtomSpace : LazyGetAtomSpace(ev, scope);
  if (!space) return nullptr;
  if (!mid.mMid_Buf) {
    ev->NilPointerError();
    return nullptr;
  }
  const uint32_t id = mid.mMid_Oid.mOid_Id;
  // 0 is what the token methods return for no token, so no atom may have it.
  if (id == 0) {
    ev->NewError("zero atom ID");
    return nullptr;
  }
  // The alias's bytes go straight from the file's text into the new atom, without staging.
  const auto* body = static_cast<const uint8_t*>(mid.mMid_Buf->mBuf_Body);
  const uint32_t size = mid.mMid_Buf->mBuf_Fill;
  if (MkBookAtom* atom = space->mAtomSpace_AtomAids.GetAid(ev, id)) {
    if (!atom->EqualFormAndBytes(ev, body, size, form)) ev->NewError("duplicate alias ID");
    return atom;
  }
  MaybeDirtyStore();
  return space->MakeBookAtomWithNewAid(ev, body, size, form, id);
}

bool MkStore::MidToOid(MkEnv* ev, const MkMid& mid, MkOid* outOid) {
  *outOid = mid.mMid_Oid;
  // A scope given as a name is resolved only when no numeric scope is set. One byte is its own
  // scope, "r" giving 0x72, and longer names become column tokens, made if new. An empty or
  // overlong name leaves the scope 0, without an error.
  if (mid.mMid_Buf && outOid->mOid_Scope == 0) {
    const MkBuf* name = mid.mMid_Buf;
    if (name->mBuf_Fill == 1) {
      outOid->mOid_Scope = *static_cast<const uint8_t*>(name->mBuf_Body);
    } else if (name->mBuf_Fill > 1 && name->mBuf_Fill <= kMaxTokenOrInternSize) {
      outOid->mOid_Scope = NameToColumnToken(ev, name->mBuf_Body, name->mBuf_Fill, true, false);
    }
  }
  return ev->Good();
}

bool MkStore::MidToYarn(MkEnv* ev, const MkMid& mid, MkYarn* outYarn) {
  MkOid oid;
  if (MidToOid(ev, mid, &oid)) {
    MkAtomSpace* space = FindAtomSpace(ev, oid.mOid_Scope);
    MkBookAtom* atom = space ? space->mAtomSpace_AtomAids.GetAid(ev, oid.mOid_Id) : nullptr;
    MkAtom::GetYarn(atom, outYarn);
  }
  return ev->Good();
}

MkBookAtom* MkStore::MidToAtom(MkEnv* ev, const MkMid& mid) {
  MkOid oid;
  if (!MidToOid(ev, mid, &oid)) return nullptr;
  MkAtomSpace* space = FindAtomSpace(ev, oid.mOid_Scope);
  return space ? space->mAtomSpace_AtomAids.GetAid(ev, oid.mOid_Id) : nullptr;
}

// ----- rows and tables -----

MkRow* MkStore::OidToRow(MkEnv* ev, const MkOid* oid) {
  if (ev->Bad()) return nullptr;
  MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
  if (!space) return nullptr;
  MkRow* row = space->mRowSpace_Rows.GetOid(ev, oid);
  // A row that has only been referred to so far is made on the spot, so references may come before
  // the row's contents. The lookup above has to come first, since the new row is made as one known
  // to be absent.
  if (!row && ev->Good()) row = space->NewAbsentRowWithOid(ev, oid);
  return row;
}

MkRow* MkStore::MidToRow(MkEnv* ev, const MkMid& mid) {
  MkOid oid;
  return MidToOid(ev, mid, &oid) ? OidToRow(ev, &oid) : nullptr;
}

// Finds the table or makes it. The meta row is used only when the table is new, and so is
// MkToken_kNoKind, which stands until a caller such as NewTableWithOid sets the kind.
MkTable* MkStore::OidToTable(MkEnv* ev, const MkOid* oid, const MkOid* optionalMetaRowOid) {
  if (ev->Bad()) return nullptr;
  MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
  if (!space) return nullptr;
  MkBead* bead = space->mRowSpace_Tables.GetBead(ev, oid->mOid_Id);
  if (bead) return static_cast<MkTable*>(static_cast<MkObject*>(bead));
  if (ev->Bad()) return nullptr;
  return space->NewTableWithTid(ev, oid->mOid_Id, MkToken_kNoKind, optionalMetaRowOid);
}

MkTable* MkStore::MidToTable(MkEnv* ev, const MkMid& mid) {
  MkOid oid;
  return MidToOid(ev, mid, &oid) ? OidToTable(ev, &oid, nullptr) : nullptr;
}

MkRow* MkStore::GetRow(MkEnv* ev, const MkOid* oid) {
  MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
  return space ? space->mRowSpace_Rows.GetOid(ev, oid) : nullptr;
}

MkRow* MkStore::NewRow(MkEnv* ev, uint32_t rowScope) {
  MkRowSpace* space = LazyGetRowSpace(ev, rowScope);
  return space ? space->NewRow(ev) : nullptr;
}

MkRow* MkStore::NewRowWithOid(MkEnv* ev, const MkOid* oid) {
  MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
  return space ? space->NewRowWithOid(ev, oid) : nullptr;
}

// ----- interface -----

#define MK_STORE_ENV_OR(failure)     \
  MkEnv* ev = MkEnv::FromMkEnv(mev); \
  if (!ev) return failure;           \
  if (!IsStore()) {                  \
    NonStoreTypeError(ev);           \
    return ev->mEnv_ErrorCode;       \
  }                                  \
  MkEnv::NoAutoClear inner(ev);

MkResult MkStore::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kStoreInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

MkResult MkStore::AddStrongRef(IMorkEnv*) { return MkCount16(AddRef()); }
MkResult MkStore::CutStrongRef(IMorkEnv*) { return Release(); }

MkResult MkStore::CloseMkObject(IMorkEnv* mev) {
  // Does without the macro, so that a caller with no environment can still close the store.
  CloseOrCut(mev ? static_cast<MkEnv*>(mev) : nullptr);
  return 0;
}

MkResult MkStore::GetIsPortReadonly(IMorkEnv* mev, bool* outBool) {
  // Out values are cleared before the macro, which can return early. Without an environment it
  // returns 0, so a caller sees success with a cleared result; on an object that is not a store it
  // returns the error just raised.
  if (outBool) *outBool = false;
  MK_STORE_ENV_OR(0);
  ev->StubMethodOnlyError();
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetIsStore(IMorkEnv*, bool* outBool) {
  if (outBool) *outBool = true;
  return 0;
}

MkResult MkStore::GetIsStoreAndDirty(IMorkEnv* mev, bool* outBool) {
  if (outBool) *outBool = false;
  MK_STORE_ENV_OR(0);
  ev->StubMethodOnlyError();
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetUsagePolicy(IMorkEnv* mev, MkOpenPolicy*) {
  MK_STORE_ENV_OR(0);
  ev->StubMethodOnlyError();
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::SetUsagePolicy(IMorkEnv* mev, const MkOpenPolicy*) {
  MK_STORE_ENV_OR(0);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::IdleMemoryPurge(IMorkEnv* mev, uint32_t* outEstimatedBytesFreed) {
  if (outEstimatedBytesFreed) *outEstimatedBytesFreed = 0;
  MK_STORE_ENV_OR(0);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::SessionMemoryPurge(IMorkEnv* mev, uint32_t, uint32_t* outEstimatedBytesFreed) {
  return IdleMemoryPurge(mev, outEstimatedBytesFreed);
}

MkResult MkStore::PanicMemoryPurge(IMorkEnv* mev, uint32_t* outEstimatedBytesFreed) {
  return IdleMemoryPurge(mev, outEstimatedBytesFreed);
}

MkResult MkStore::GetPortFilePath(IMorkEnv* mev, MkYarn* outFilePath, MkYarn* outFormatVersion) {
  if (outFilePath) outFilePath->mYarn_Fill = 0;
  if (outFormatVersion) outFormatVersion->mYarn_Fill = 0;
  MK_STORE_ENV_OR(0);
  if (!mStore_File) {
    NilStoreFileError(ev);
  } else if (outFilePath) {
    mStore_File->Path(ev, outFilePath);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetPortFile(IMorkEnv* mev, IMorkFile** acqFile) {
  if (acqFile) *acqFile = nullptr;
  MK_STORE_ENV_OR(0);
  if (!mStore_File) {
    NilStoreFileError(ev);
  } else if (ev->Good() && acqFile) {
    // The caller gets a reference of its own and must release it, independent of the one the store
    // drops when it closes.
    mStore_File->AddRef();
    *acqFile = mStore_File;
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::BestExportFormat(IMorkEnv* mev, MkYarn* outFormatVersion) {
  if (outFormatVersion) outFormatVersion->mYarn_Fill = 0;
  MK_STORE_ENV_OR(0);
  ev->StubMethodOnlyError();
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::CanExportToFormat(IMorkEnv* mev, const char*, bool* outCan) {
  if (outCan) *outCan = false;
  MK_STORE_ENV_OR(0);
  ev->StubMethodOnlyError();
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::ExportToFormat(IMorkEnv* mev, IMorkFile* file, const char* formatVersion, IMorkThumb** acqThumb) {
  if (acqThumb) *acqThumb = nullptr;
  MK_STORE_ENV_OR(0);
  if (file && formatVersion && acqThumb) {
    ev->StubMethodOnlyError();
  } else {
    ev->NilPointerError();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::TokenToString(IMorkEnv* mev, uint32_t token, MkYarn* outTokenName) {
  MK_STORE_ENV_OR(0);
  if (outTokenName) TokenToString(ev, token, outTokenName);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::StringToToken(IMorkEnv* mev, const char* tokenName, uint32_t* outToken) {
  if (outToken) *outToken = 0;
  MK_STORE_ENV_OR(0);
  const uint32_t token = StringToToken(ev, tokenName);
  if (outToken) *outToken = token;
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::QueryToken(IMorkEnv* mev, const char* tokenName, uint32_t* outToken) {
  if (outToken) *outToken = 0;
  MK_STORE_ENV_OR(0);
  const uint32_t token = QueryToken(ev, tokenName);
  if (outToken) *outToken = token;
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::HasRow(IMorkEnv* mev, const MkOid* oid, bool* outHas) {
  if (outHas) *outHas = false;
  MK_STORE_ENV_OR(0);
  if (oid && ev->Good()) {
    MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
    if (outHas) *outHas = space && space->mRowSpace_Rows.GetOid(ev, oid);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetRowRefCount(IMorkEnv* mev, const MkOid* oid, uint32_t* outRefCount) {
  if (outRefCount) *outRefCount = 0;
  MK_STORE_ENV_OR(0);
  MkRow* row = oid && ev->Good() ? GetRow(ev, oid) : nullptr;
  // This is the row's own use count, not the references on its handle. It sticks at 255, so that
  // value means at least 255 uses at some time.
  if (outRefCount && row) *outRefCount = row->mRow_GcUses;
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetRow(IMorkEnv* mev, const MkOid* oid, IMorkRow** acqRow) {
  if (acqRow) *acqRow = nullptr;
  MK_STORE_ENV_OR(0);
  MkRow* row = oid && ev->Good() ? GetRow(ev, oid) : nullptr;
  if (row && ev->Good()) HandOut(row->AcquireRowHandle(ev, this), acqRow);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::FindRow(IMorkEnv* mev, uint32_t rowScope, uint32_t column, const MkYarn* targetCellValue,
                          MkOid* outRowOid, IMorkRow** acqRow) {
  // The id kMkId_Absent tells a caller who asked for no handle that nothing was found.
  if (outRowOid) *outRowOid = MkOid{0, kMkId_Absent};
  if (acqRow) *acqRow = nullptr;
  MK_STORE_ENV_OR(0);
  MkRowSpace* space = LazyGetRowSpace(ev, rowScope);
  MkRow* row = space ? space->FindRow(ev, column, targetCellValue) : nullptr;
  if (row && ev->Good()) {
    if (outRowOid) *outRowOid = row->mRow_Oid;
    if (acqRow) *acqRow = row->AcquireRowHandle(ev, this);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::HasTable(IMorkEnv* mev, const MkOid* oid, bool* outHas) {
  if (outHas) *outHas = false;
  MK_STORE_ENV_OR(0);
  if (oid && ev->Good()) {
    MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
    if (outHas) *outHas = space && space->mRowSpace_Tables.GetBead(ev, oid->mOid_Id);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetTable(IMorkEnv* mev, const MkOid* oid, IMorkTable** acqTable) {
  if (acqTable) *acqTable = nullptr;
  MK_STORE_ENV_OR(0);
  if (oid && ev->Good()) {
    MkRowSpace* space = LazyGetRowSpace(ev, oid->mOid_Scope);
    MkBead* bead = space ? space->mRowSpace_Tables.GetBead(ev, oid->mOid_Id) : nullptr;
    if (bead && ev->Good())
      HandOut(static_cast<MkTable*>(static_cast<MkObject*>(bead))->AcquireTableHandle(ev), acqTable);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::HasTableKind(IMorkEnv* mev, uint32_t, uint32_t, uint32_t* outTableCount, bool* outSupportsTable) {
  if (outTableCount) *outTableCount = 0;
  if (outSupportsTable) *outSupportsTable = false;
  MK_STORE_ENV_OR(0);
  ev->StubMethodOnlyError();
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetTableKind(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, uint32_t* outTableCount,
                               bool* outMustBeUnique, IMorkTable** acqTable) {
  if (acqTable) *acqTable = nullptr;
  MK_STORE_ENV_OR(0);
  MkRowSpace* space = LazyGetRowSpace(ev, rowScope);
  MkTable* table = space ? space->FindTableByKind(ev, tableKind) : nullptr;
  // With no table of this kind only the handle is set, to nil; the count and the unique flag keep
  // whatever the caller had in them.
  if (table) {
    if (outTableCount) *outTableCount = table->GetRowCount();
    if (outMustBeUnique) *outMustBeUnique = (table->mTable_Flags & MkTable_kUniqueBit) != 0;
    HandOut(table->AcquireTableHandle(ev), acqTable);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::GetPortTableCursor(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind,
                                     IMorkPortTableCursor** acqCursor) {
  if (acqCursor) *acqCursor = nullptr;
  MK_STORE_ENV_OR(0);
  if (ev->Good()) {
    if (void* block = MkNode::MakeNew(sizeof(MkPortTableCursor), mPort_Heap, ev)) {
      MkPortTableCursor* cursor =
          new (block) MkPortTableCursor(ev, MkUsage_kHeap, mPort_Heap, this, rowScope, tableKind, mPort_Heap);
      cursor->AddRef();
      if (ev->Good()) {
        HandOut<IMorkPortTableCursor>(cursor, acqCursor);
      } else {
        cursor->Release();
      }
    }
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::ShouldCompress(IMorkEnv* mev, uint32_t percentWanted, uint32_t* outPercentWasted, bool* outShould) {
  MK_STORE_ENV_OR(0);
  uint32_t wasted = 0;
  if (!mStore_File) {
    NilStoreFileError(ev);
  } else if (mStore_FirstCommitGroupPos || mStore_SecondCommitGroupPos) {
    // The part from the chosen commit group to the end of the file counts as waste. The second
    // position is used only when it lies further on and the first is below 512: 100 and 1000 give
    // 1000, while 600 and 1000 give 600.
    const int32_t base = mStore_SecondCommitGroupPos > mStore_FirstCommitGroupPos && mStore_FirstCommitGroupPos < 512
                             ? mStore_SecondCommitGroupPos
                             : mStore_FirstCommitGroupPos;
    uint32_t length = 0;
    mStore_File->Eof(ev, &length);
    // With a length of 4000 and a base of 1000 this gives 3000 * 100 / 4000 = 75. The product is
    // worked out in 64 bits, as 100 times a count over about 42 million would overflow 32.
    if (ev->Good() && int64_t(length) > base) wasted = uint32_t((uint64_t(length) - base) * 100 / length);
  }
  // Wishes over 100 count as 100. A wish of 0 is always met, even by a file without commit groups.
  const uint32_t threshold = percentWanted < 100 ? percentWanted : 100;
  if (outPercentWasted) *outPercentWasted = wasted;
  if (outShould) *outShould = wasted >= threshold;
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::NewTable(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, bool mustBeUnique,
                           const MkOid* optionalMetaRowOid, IMorkTable** acqTable) {
  if (acqTable) *acqTable = nullptr;
  MK_STORE_ENV_OR(0);
  MkRowSpace* space = LazyGetRowSpace(ev, rowScope);
  MkTable* table = space ? space->NewTable(ev, tableKind, mustBeUnique, optionalMetaRowOid) : nullptr;
  if (table) HandOut(table->AcquireTableHandle(ev), acqTable);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::NewTableWithOid(IMorkEnv* mev, const MkOid* oid, uint32_t tableKind, bool mustBeUnique,
                                  const MkOid* optionalMetaRowOid, IMorkTable** acqTable) {
  if (acqTable) *acqTable = nullptr;
  MK_STORE_ENV_OR(0);
  MkTable* table = oid ? OidToTable(ev, oid, optionalMetaRowOid) : nullptr;
  if (table) {
    // The table may have existed already: its kind is then replaced, while the unique bit is only
    // ever added, so passing false does not clear it.
    table->mTable_Kind = tableKind;
    if (mustBeUnique) table->mTable_Flags |= MkTable_kUniqueBit;
    HandOut(table->AcquireTableHandle(ev), acqTable);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::RowScopeHasAssignedIds(IMorkEnv*, uint32_t, bool*, bool*) { return kMkResult_NotImplemented; }
MkResult MkStore::SetCallerAssignedIds(IMorkEnv*, uint32_t, bool*, bool*) { return kMkResult_NotImplemented; }
MkResult MkStore::SetStoreAssignedIds(IMorkEnv*, uint32_t, bool*, bool*) { return kMkResult_NotImplemented; }

MkResult MkStore::NewRowWithOid(IMorkEnv* mev, const MkOid* oid, IMorkRow** acqRow) {
  if (acqRow) *acqRow = nullptr;
  MK_STORE_ENV_OR(0);
  MkRow* row = oid ? NewRowWithOid(ev, oid) : nullptr;
  if (row) HandOut(row->AcquireRowHandle(ev, this), acqRow);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::NewRow(IMorkEnv* mev, uint32_t rowScope, IMorkRow** acqRow) {
  if (acqRow) *acqRow = nullptr;
  MK_STORE_ENV_OR(0);
  MkRow* row = NewRow(ev, rowScope);
  // The space can fail to give a row without raising an error, so a caller has to check the handle
  // for nil as well as the result.
  if (row) HandOut(row->AcquireRowHandle(ev, this), acqRow);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::ImportContent(IMorkEnv*, uint32_t, IMorkPort*, IMorkThumb**) { return kMkResult_NotImplemented; }
MkResult MkStore::ImportFile(IMorkEnv*, IMorkFile*, IMorkThumb**) { return kMkResult_NotImplemented; }

MkResult MkStore::ShareAtomColumnsHint(IMorkEnv* mev, uint32_t, const uint32_t*, uint32_t) {
  // A hint needs no action: the arguments are ignored and the result tells only whether the
  // environment holds an error.
  MK_STORE_ENV_OR(0);
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::AvoidAtomColumnsHint(IMorkEnv* mev, const uint32_t*, uint32_t) {
  MK_STORE_ENV_OR(0);
  return ev->mEnv_ErrorCode;
}
