/*
 * Cursors that step through a table's rows, a store's tables and a row's cells, built on a common
 * base that holds a position and a seed. The public methods turn the caller's IMorkEnv into an
 * MkEnv, let overloads or helpers taking an MkEnv do the walking, and mostly return that env's
 * error code; a null env generally gives 0 with nothing walked. Objects found on the way go out as
 * acquired handles that the caller must release. The table and the store are held weakly, the
 * current row space and the row object strongly. CloseNode must run before a cursor is destroyed.
 */
#include "mork/MkCursor.h"

#include "mork/MkEnv.h"
#include "mork/MkRowObject.h"
#include "mork/MkStore.h"
#include "mork/MkTable.h"

namespace {

// The null entry ends the list. Each cursor class looks in its own list first and then asks its
// base class, so a derived list needs only the interface that its class adds.
const MkInterfaceEntry kCursorInterfaces[] = {
    {&kIID_IMorkCursor, &MkFaceOf<MkCursor, IMorkCursor>},
    {nullptr, nullptr},
};
const MkInterfaceEntry kTableRowCursorInterfaces[] = {
    {&kIID_IMorkTableRowCursor, &MkFaceOf<MkTableRowCursor, IMorkTableRowCursor>},
    {nullptr, nullptr},
};
const MkInterfaceEntry kPortTableCursorInterfaces[] = {
    {&kIID_IMorkPortTableCursor, &MkFaceOf<MkPortTableCursor, IMorkPortTableCursor>},
    {nullptr, nullptr},
};
const MkInterfaceEntry kRowCellCursorInterfaces[] = {
    {&kIID_IMorkRowCellCursor, &MkFaceOf<MkRowCellCursor, IMorkRowCellCursor>},
    {nullptr, nullptr},
};

// Given as the row's oid when a step runs off either end of the table.
const MkOid kNoOid{0, kMkId_Absent};

// Passes an acquired reference to the caller, or releases it when the caller gave no place for it,
// since nobody else would. A null object is stored as null, so the out pointer is set whether or
// not something was found.
template <class T>
void HandOut(T* object, T** out) {
  if (out) {
    *out = object;
  } else if (object) {
    object->Release();
  }
}

}  // namespace

// ----- cursor -----

MkCursor::MkCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap) : MkObject(ev, usage, heap, 0, nullptr) {
  // The tag is set last and only while the env is good. A derived constructor that fails later
  // therefore leaves the tag of the last base class that was completed, and a check for the
  // derived class refuses the cursor.
  if (ev->Good()) mNode_ClassTag = MkTag_kCursor;
}

// Closing takes an env, which a destructor has not got, so the destructor closes nothing and only
// asserts that CloseNode has already run.
MkCursor::~MkCursor() { MORK_ASSERT(this->IsShutNode()); }

// Does its work once: a second call finds the node no longer open and returns. The derived cursors
// repeat this frame with their own close step, which drops what they hold and then calls
// CloseCursor.
void MkCursor::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseCursor(ev);
  MarkShut();
}

void MkCursor::CloseCursor(MkEnv* ev) {
  mCursor_Seed = 0;
  mCursor_Pos = -1;
  CloseObject(ev);
}

// The lookup returns 0 when it found the interface; any other result passes the question on to the
// base class.
MkResult MkCursor::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kCursorInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

// The base has no sequence to count or stand in, so these refuse and leave the out parameters
// untouched. MkTableRowCursor below has its own GetCount, GetPos, SetPos and fail-on-change pair.
MkResult MkCursor::GetCount(IMorkEnv*, uint32_t*) { return kMkResult_NotImplemented; }
MkResult MkCursor::GetSeed(IMorkEnv*, uint32_t*) { return kMkResult_NotImplemented; }
MkResult MkCursor::SetPos(IMorkEnv*, int32_t) { return kMkResult_NotImplemented; }
MkResult MkCursor::GetPos(IMorkEnv*, int32_t*) { return kMkResult_NotImplemented; }
MkResult MkCursor::SetFailOnSeedChange(IMorkEnv*, bool) { return kMkResult_NotImplemented; }
MkResult MkCursor::GetFailOnSeedChange(IMorkEnv*, bool*) { return kMkResult_NotImplemented; }

// ----- table rows -----

MkTableRowCursor::MkTableRowCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkTable* table, int32_t pos)
    : MkCursor(ev, usage, heap) {
  if (ev->Bad()) return;
  if (!table) {
    ev->NilPointerError();
    return;
  }
  // The position is that of the row last stepped to, not of the next one: starting with -1 makes
  // the first NextRow give row 0, while starting with 0 makes it give row 1.
  mCursor_Pos = pos;
  mCursor_Seed = table->mTable_RowArray.mArray_Seed;
  // A weak reference does not keep the table open, which is why CheckTable asks again at each
  // step.
  MkNode::SlotWeak(table, ev, &mTableRowCursor_Table);
  if (ev->Good()) mNode_ClassTag = MkTag_kTableRowCursor;
}

MkTableRowCursor::~MkTableRowCursor() { MORK_ASSERT(this->IsShutNode()); }

void MkTableRowCursor::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseTableRowCursor(ev);
  MarkShut();
}

void MkTableRowCursor::CloseTableRowCursor(MkEnv* ev) {
  MkNode::SlotWeak<MkTable>(nullptr, ev, &mTableRowCursor_Table);
  CloseCursor(ev);
}

uint32_t MkTableRowCursor::GetMemberCount(MkEnv*) {
  return mTableRowCursor_Table ? mTableRowCursor_Table->GetRowCount() : 0;
}

// Must pass before a step touches the table. On failure the error is in the env and the reported
// position is -1, while the cursor's own position stays as it was.
bool MkTableRowCursor::CheckTable(MkEnv* ev, int32_t* outPos) {
  if (!mTableRowCursor_Table) {
    ev->NilPointerError();
  } else if (!mTableRowCursor_Table->IsOpenNode()) {
    mTableRowCursor_Table->NonOpenNodeError(ev);
  } else {
    return true;
  }
  *outPos = -1;
  return false;
}

// The caller has already checked the table and the range of pos. The cursor moves before the row
// is examined, so after an error over a bad entry the next step goes on from that entry instead of
// meeting it again; outOid is then left unwritten.
MkRow* MkTableRowCursor::RowAtStep(MkEnv* ev, int32_t pos, MkOid* outOid, int32_t* outPos) {
  mCursor_Pos = pos;
  *outPos = pos;
  MkRow* row = mTableRowCursor_Table->RowAt(uint32_t(pos));
  if (!row) {
    ev->NilPointerError();
    return nullptr;
  }
  if (!row->IsRow()) {
    MkRow::NonRowTypeError(ev);
    return nullptr;
  }
  if (outOid) *outOid = row->mRow_Oid;
  return row;
}

MkRow* MkTableRowCursor::NextRow(MkEnv* ev, MkOid* outOid, int32_t* outPos) {
  if (!CheckTable(ev, outPos)) return nullptr;
  // Any negative position counts as before the first row. The sum is made in 64 bits so that a
  // position of 2147483647, which SetPos accepts, does not overflow.
  const int64_t next = mCursor_Pos < 0 ? 0 : int64_t(mCursor_Pos) + 1;
  // Past the end the position is reported but not stored. With 3 rows and the cursor at 2, outPos
  // becomes 3 and the cursor stays at 2, so repeating the call gives the same answer and PrevRow
  // then gives row 1.
  if (next >= int64_t(mTableRowCursor_Table->GetRowCount())) {
    if (outOid) *outOid = kNoOid;
    *outPos = int32_t(next);
    return nullptr;
  }
  return RowAtStep(ev, int32_t(next), outOid, outPos);
}

MkRow* MkTableRowCursor::PrevRow(MkEnv* ev, MkOid* outOid, int32_t* outPos) {
  if (!CheckTable(ev, outPos)) return nullptr;
  const int32_t prev = mCursor_Pos - 1;
  // A position equal to the row count is allowed, as it stands just behind the last row: with 3
  // rows, position 3 steps back to row 2. From position 0, or from one beyond the count, there is
  // no row; outPos gets the position less one and the cursor does not move.
  if (mCursor_Pos >= 1 && int64_t(mCursor_Pos) <= int64_t(mTableRowCursor_Table->GetRowCount())) {
    return RowAtStep(ev, prev, outOid, outPos);
  }
  if (outOid) *outOid = kNoOid;
  *outPos = prev;
  return nullptr;
}

MkResult MkTableRowCursor::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kTableRowCursorInterfaces) == 0) return 0;
  return MkCursor::QueryInterface(iid, out);
}

MkResult MkTableRowCursor::GetCount(IMorkEnv* mev, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (outCount) *outCount = 0;
    return 0;
  }
  if (outCount) *outCount = GetMemberCount(ev);
  return ev->mEnv_ErrorCode;
}

// Takes any value unchecked, because the range is tested when a step is made. After SetPos(2),
// NextRow tries row 3 and PrevRow row 1.
MkResult MkTableRowCursor::SetPos(IMorkEnv*, int32_t pos) {
  mCursor_Pos = pos;
  return 0;
}

MkResult MkTableRowCursor::GetPos(IMorkEnv*, int32_t* outPos) {
  if (outPos) *outPos = mCursor_Pos;
  return 0;
}

MkResult MkTableRowCursor::SetFailOnSeedChange(IMorkEnv*, bool fail) {
  mCursor_FailOnSeedChange = fail;
  return 0;
}

MkResult MkTableRowCursor::GetFailOnSeedChange(IMorkEnv*, bool* outFail) {
  if (!outFail) return kMkResult_NilOut;
  *outFail = mCursor_FailOnSeedChange != 0;
  return 0;
}

MkResult MkTableRowCursor::GetTable(IMorkEnv* mev, IMorkTable** acqTable) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqTable) *acqTable = nullptr;
    return 0;
  }
  // The handle is acquired even when acqTable is null; HandOut then releases it again.
  HandOut(mTableRowCursor_Table ? mTableRowCursor_Table->AcquireTableHandle(ev) : nullptr, acqTable);
  return ev->mEnv_ErrorCode;
}

MkResult MkTableRowCursor::CanHaveDuplicateRows(IMorkEnv* mev, bool* outCan) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (outCan) *outCan = false;
  return ev->mEnv_ErrorCode;
}

// Rows are reported as free of duplicates above, so the cursor itself serves as the unique one.
// The caller gets one more reference to this same object, and so shares its position with every
// other holder.
MkResult MkTableRowCursor::MakeUniqueCursor(IMorkEnv* mev, IMorkTableRowCursor** acqCursor) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqCursor) *acqCursor = nullptr;
    return 0;
  }
  AddRef();
  // The template argument is spelled out because this is an MkTableRowCursor pointer and the out
  // parameter names the interface, so deduction would find two different types.
  HandOut<IMorkTableRowCursor>(this, acqCursor);
  return ev->mEnv_ErrorCode;
}

// The oid is the only result besides the position, so a null outOid is an error here and the
// cursor does not move; the position reported is then -1.
MkResult MkTableRowCursor::NextRowOid(IMorkEnv* mev, MkOid* outOid, int32_t* outPos) {
  int32_t pos = -1;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (ev) {
    if (!outOid) {
      ev->NilPointerError();
    } else {
      NextRow(ev, outOid, &pos);
    }
  }
  if (outPos) *outPos = pos;
  return ev ? ev->mEnv_ErrorCode : 0;
}

MkResult MkTableRowCursor::PrevRowOid(IMorkEnv* mev, MkOid* outOid, int32_t* outPos) {
  int32_t pos = -1;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (ev) {
    if (!outOid) {
      ev->NilPointerError();
    } else {
      PrevRow(ev, outOid, &pos);
    }
  }
  if (outPos) *outPos = pos;
  return ev ? ev->mEnv_ErrorCode : 0;
}

MkResult MkTableRowCursor::NextRow(IMorkEnv* mev, IMorkRow** acqRow, int32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqRow) *acqRow = nullptr;
    return 0;
  }
  int32_t pos = -1;
  // The MkEnv argument selects the internal overload. Passing mev with the null pointer would
  // select this method again and recurse without end.
  MkRow* row = NextRow(ev, nullptr, &pos);
  // A handle needs the store that the row's space belongs to. When no store is found the caller
  // gets null, though the cursor has already moved on to the row.
  MkStore* store = row ? row->GetRowSpaceStore(ev) : nullptr;
  HandOut(store ? row->AcquireRowHandle(ev, store) : nullptr, acqRow);
  if (outPos) *outPos = pos;
  return ev->mEnv_ErrorCode;
}

MkResult MkTableRowCursor::PrevRow(IMorkEnv* mev, IMorkRow** acqRow, int32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqRow) *acqRow = nullptr;
    return 0;
  }
  int32_t pos = -1;
  MkRow* row = PrevRow(ev, nullptr, &pos);
  MkStore* store = row ? row->GetRowSpaceStore(ev) : nullptr;
  HandOut(store ? row->AcquireRowHandle(ev, store) : nullptr, acqRow);
  if (outPos) *outPos = pos;
  return ev->mEnv_ErrorCode;
}

// ----- store tables -----

MkPortTableCursor::MkPortTableCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStore* store, uint32_t scope,
                                     uint32_t kind, IMorkHeap* slotHeap)
    : MkCursor(ev, usage, heap) {
  if (ev->Bad()) return;
  if (!store || !slotHeap) {
    ev->NilPointerError();
    return;
  }
  mCursor_Seed = 0;
  mCursor_Pos = -1;
  MkNode::SlotWeak(store, ev, &mPortTableCursor_Store);
  // The scope comes first, since it chooses the row space whose tables SetTableKind then starts to
  // walk.
  if (SetRowScope(ev, scope)) SetTableKind(ev, kind);
  if (ev->Good()) mNode_ClassTag = MkTag_kPortTableCursor;
}

MkPortTableCursor::~MkPortTableCursor() { MORK_ASSERT(this->IsShutNode()); }

void MkPortTableCursor::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  ClosePortTableCursor(ev);
  MarkShut();
}

void MkPortTableCursor::ClosePortTableCursor(MkEnv* ev) {
  // A plain pointer that owns nothing, so clearing it is enough; the store and the row space are
  // references and have to go through their slots.
  mPortTableCursor_LastTable = nullptr;
  MkNode::SlotWeak<MkStore>(nullptr, ev, &mPortTableCursor_Store);
  MkNode::SlotStrong<MkRowSpace>(nullptr, ev, &mPortTableCursor_RowSpace);
  mPortTableCursor_SpaceIter.CloseMapIter();
  mPortTableCursor_TableIter.CloseMapIter();
  CloseCursor(ev);
}

// Puts the table iterator at the start of the current row space. Without a space, or with a bad
// env, TablesDidEnd keeps the value the caller set, which is true in the callers here, so
// NextTable goes looking for another space.
void MkPortTableCursor::StartTables(MkEnv* ev) {
  if (mPortTableCursor_RowSpace && ev->Good()) {
    mPortTableCursor_TableIter.InitMapIter(ev, &mPortTableCursor_RowSpace->mRowSpace_Tables);
    mPortTableCursor_TablesDidEnd = false;
  }
}

// Restarts the walk. Scope 0 means all row spaces, taken in turn from the store's map; another
// scope means just its own space. Both end flags are set first, so that a failure on the way
// leaves a cursor that is at its end.
bool MkPortTableCursor::SetRowScope(MkEnv* ev, uint32_t scope) {
  mPortTableCursor_RowScope = scope;
  mPortTableCursor_LastTable = nullptr;
  mPortTableCursor_TableIter.CloseMapIter();
  mPortTableCursor_TablesDidEnd = true;
  mPortTableCursor_SpacesDidEnd = true;
  MkStore* store = mPortTableCursor_Store;
  if (!store) {
    ev->NewError("nil mPortTableCursor_Store");
    return false;
  }
  MkRowSpace* space = nullptr;
  if (scope == 0) {
    mPortTableCursor_SpaceIter.InitMapIter(ev, &store->mStore_RowSpaces);
    MkNode* node = nullptr;
    if (mPortTableCursor_SpaceIter.First(ev, nullptr, &node) && node) {
      space = static_cast<MkRowSpace*>(node);
      // Cleared only for scope 0. With a single scope the flag stays true, which stops the loop in
      // NextTable after that one space.
      mPortTableCursor_SpacesDidEnd = false;
    }
  } else {
    space = store->LazyGetRowSpace(ev, scope);
  }
  // The strong reference keeps the space alive while the table iterator walks the map inside it.
  MkNode::SlotStrong(space, ev, &mPortTableCursor_RowSpace);
  StartTables(ev);
  return ev->Good();
}

// Restarts the tables of the current space under the new kind. When a walk over all scopes has run
// out, no space is left, and it begins again at the first; in the middle of such a walk it goes on
// from the space it stands in.
bool MkPortTableCursor::SetTableKind(MkEnv* ev, uint32_t kind) {
  mPortTableCursor_TableKind = kind;
  mPortTableCursor_LastTable = nullptr;
  mPortTableCursor_TablesDidEnd = true;
  if (!mPortTableCursor_RowSpace && mPortTableCursor_RowScope == 0) SetRowScope(ev, 0);
  StartTables(ev);
  return ev->Good();
}

MkRowSpace* MkPortTableCursor::NextSpace(MkEnv* ev) {
  mPortTableCursor_LastTable = nullptr;
  mPortTableCursor_TablesDidEnd = true;
  mPortTableCursor_SpacesDidEnd = true;
  // A single scope has no next space. Returning before the slot is changed keeps its space in
  // hand, so a later SetTableKind can walk it again.
  if (mPortTableCursor_RowScope != 0) return nullptr;
  MkNode* node = nullptr;
  MkRowSpace* space = mPortTableCursor_SpaceIter.Next(ev, nullptr, &node) ? static_cast<MkRowSpace*>(node) : nullptr;
  MkNode::SlotStrong(space, ev, &mPortTableCursor_RowSpace);
  if (space) {
    mPortTableCursor_SpacesDidEnd = false;
    StartTables(ev);
  }
  return space;
}

// Returns the next table of the wanted kind, crossing into further spaces as needed. Say kind 7 is
// wanted over all scopes, with kinds 5 and 7 in one space and 7 in the next: the first call skips
// 5 and returns 7, the second finds the first space used up and returns the other 7, and the third
// runs out of spaces and returns null.
MkTable* MkPortTableCursor::NextTable(MkEnv* ev) {
  do {
    if (mPortTableCursor_TablesDidEnd) {
      // In a do loop, continue jumps to the condition at the bottom. NextSpace has just set
      // SpacesDidEnd when it returns null, so the loop ends there.
      if (!NextSpace(ev)) continue;
    }
    if (!mPortTableCursor_RowSpace) continue;
    MkBead* bead = nullptr;
    // LastTable tells whether the iterator already stands on a table: null after any restart,
    // which calls for First, otherwise the walk goes on with Next.
    uint8_t* c = mPortTableCursor_LastTable ? mPortTableCursor_TableIter.Next(ev, &bead, nullptr)
                                            : mPortTableCursor_TableIter.First(ev, &bead, nullptr);
    for (; c && ev->Good(); c = mPortTableCursor_TableIter.Next(ev, &bead, nullptr)) {
      MkTable* table = static_cast<MkTable*>(static_cast<MkObject*>(bead));
      // The map yields beads and the cast above checks nothing, so the type is tested before any
      // table field is read. An entry of another type costs a warning and is passed over.
      if (!table || !table->IsTable()) {
        MkTable::NonTableTypeWarning(ev);
        continue;
      }
      // Kind 0 matches every table.
      if (mPortTableCursor_TableKind == 0 || table->mTable_Kind == mPortTableCursor_TableKind) {
        mPortTableCursor_LastTable = table;
        return table;
      }
    }
    mPortTableCursor_TablesDidEnd = true;
    mPortTableCursor_LastTable = nullptr;
  } while (ev->Good() && !mPortTableCursor_SpacesDidEnd);
  return nullptr;
}

// Gate for the public methods. It returns null both for a null env, with outErr 0, and for a
// cursor whose class tag is not this one, with the env's error code, so callers return outErr
// whenever they get no env.
MkEnv* MkPortTableCursor::CanUsePortTableCursor(IMorkEnv* mev, MkResult* outErr) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  *outErr = 0;
  if (!ev) return nullptr;
  if (!IsClass(MkTag_kPortTableCursor)) {
    ev->NewError("non MkPortTableCursor");
    MorkAssertionHook("outEnv");
    *outErr = ev->mEnv_ErrorCode;
    return nullptr;
  }
  return ev;
}

MkResult MkPortTableCursor::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kPortTableCursorInterfaces) == 0) return 0;
  return MkCursor::QueryInterface(iid, out);
}

MkResult MkPortTableCursor::GetPort(IMorkEnv* mev, IMorkStore** acqPort) {
  MkResult result = 0;
  MkEnv* ev = CanUsePortTableCursor(mev, &result);
  // The handle is acquired only when there is a place to put it, so no reference is left over to
  // release.
  if (acqPort) *acqPort = ev && mPortTableCursor_Store ? mPortTableCursor_Store->AcquireStoreHandle(ev) : nullptr;
  return ev ? ev->mEnv_ErrorCode : result;
}

MkResult MkPortTableCursor::SetRowScope(IMorkEnv* mev, uint32_t scope) {
  MkResult result = 0;
  MkEnv* ev = CanUsePortTableCursor(mev, &result);
  if (!ev) return result;
  mCursor_Pos = -1;
  SetRowScope(ev, scope);
  return ev->mEnv_ErrorCode;
}

MkResult MkPortTableCursor::GetRowScope(IMorkEnv* mev, uint32_t* outScope) {
  MkResult result = 0;
  MkEnv* ev = CanUsePortTableCursor(mev, &result);
  if (outScope) *outScope = ev ? mPortTableCursor_RowScope : 0;
  return ev ? ev->mEnv_ErrorCode : result;
}

MkResult MkPortTableCursor::SetTableKind(IMorkEnv* mev, uint32_t kind) {
  MkResult result = 0;
  MkEnv* ev = CanUsePortTableCursor(mev, &result);
  if (!ev) return result;
  mCursor_Pos = -1;
  SetTableKind(ev, kind);
  return ev->mEnv_ErrorCode;
}

MkResult MkPortTableCursor::GetTableKind(IMorkEnv* mev, uint32_t* outKind) {
  MkResult result = 0;
  MkEnv* ev = CanUsePortTableCursor(mev, &result);
  if (outKind) *outKind = ev ? mPortTableCursor_TableKind : 0;
  return ev ? ev->mEnv_ErrorCode : result;
}

MkResult MkPortTableCursor::NextTable(IMorkEnv* mev, IMorkTable** acqTable) {
  MkResult result = 0;
  MkEnv* ev = CanUsePortTableCursor(mev, &result);
  if (!ev) {
    if (acqTable) *acqTable = nullptr;
    return result;
  }
  MkTable* table = NextTable(ev);
  // The env can have gone bad during the walk, so it is tested again before a handle is made.
  HandOut(table && ev->Good() ? table->AcquireTableHandle(ev) : nullptr, acqTable);
  return ev->mEnv_ErrorCode;
}

// ----- row cells -----

MkRowCellCursor::MkRowCellCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkRowObject* rowObject)
    : MkCursor(ev, usage, heap) {
  if (ev->Bad()) return;
  if (!rowObject) {
    ev->NilPointerError();
  } else if (!rowObject->mRowObject_Row) {
    ev->NewError("nil mRowObject_Row");
  } else if (!rowObject->mRowObject_Row->IsRow()) {
    MkRow::NonRowTypeError(ev);
  } else {
    mCursor_Pos = -1;
    mCursor_Seed = rowObject->mRowObject_Row->mRow_Seed;
    // This reference is owned by the cursor, and is given back in CloseRowCellCursor or when
    // SetRow puts another row object in its place.
    rowObject->AddRef();
    mRowCellCursor_RowObject = rowObject;
    if (ev->Good()) mNode_ClassTag = MkTag_kRowCellCursor;
  }
}

MkRowCellCursor::~MkRowCellCursor() { MORK_ASSERT(this->IsShutNode()); }

void MkRowCellCursor::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseRowCellCursor(ev);
  MarkShut();
}

void MkRowCellCursor::CloseRowCellCursor(MkEnv* ev) {
  if (mRowCellCursor_RowObject) mRowCellCursor_RowObject->Release();
  mRowCellCursor_RowObject = nullptr;
  CloseCursor(ev);
}

MkResult MkRowCellCursor::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kRowCellCursorInterfaces) == 0) return 0;
  return MkCursor::QueryInterface(iid, out);
}

// Moves the cursor to another row. If the handle yields no row, store or row object, the cursor
// keeps the row it had.
MkResult MkRowCellCursor::SetRow(IMorkEnv* mev, IMorkRow* rowHandle) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkRow* row = MkRowObject::RowOf(rowHandle);
  MkStore* store = row ? row->GetRowSpaceStore(ev) : nullptr;
  MkRowObject* object = store ? row->AcquireRowObject(ev, store) : nullptr;
  if (object) {
    // The old object is released only after the new one has been acquired. In the other order,
    // setting the same row again could drop its last reference before it was taken anew. The
    // acquired reference passes to the cursor, so there is no AddRef.
    if (mRowCellCursor_RowObject) mRowCellCursor_RowObject->Release();
    mRowCellCursor_RowObject = object;
    mCursor_Seed = row->mRow_Seed;
    int32_t pos = -1;
    row->GetCell(ev, uint32_t(mRowCellCursor_Col), &pos);
    mCursor_Pos = pos;
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkRowCellCursor::GetRow(IMorkEnv* mev, IMorkRow** acqRow) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqRow) *acqRow = nullptr;
    return 0;
  }
  HandOut(mRowCellCursor_RowObject ? mRowCellCursor_RowObject->AcquireRowHandle(ev) : nullptr, acqRow);
  return ev->mEnv_ErrorCode;
}

// Gives the cell at the current position without moving. If the row has no cell there, the column
// is 0 and the handle null, yet the position is still reported; without an env or a row it is 0.
MkResult MkRowCellCursor::MakeCell(IMorkEnv* mev, uint32_t* outColumn, int32_t* outPos, IMorkCell** acqCell) {
  uint32_t column = 0;
  int32_t pos = 0;
  IMorkCell* handle = nullptr;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  MkRow* row = mRowCellCursor_RowObject ? mRowCellCursor_RowObject->mRowObject_Row : nullptr;
  if (ev && row) {
    pos = mCursor_Pos;
    if (MkCell* cell = row->CellAt(ev, mCursor_Pos)) {
      column = cell->GetColumn();
      handle = row->AcquireCellHandle(ev, cell, column, mCursor_Pos);
    }
  }
  if (outColumn) *outColumn = column;
  if (outPos) *outPos = pos;
  HandOut(handle, acqCell);
  return ev ? ev->mEnv_ErrorCode : 0;
}

MkResult MkRowCellCursor::NextCell(IMorkEnv* mev, IMorkCell** acqCell, uint32_t* outColumn, int32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkRow* row = mRowCellCursor_RowObject ? mRowCellCursor_RowObject->mRowObject_Row : nullptr;
  // The walk keeps its place in mRowCellCursor_Col as an index into the row's cells, and a
  // negative value means it has not begun.
  int32_t index = mRowCellCursor_Col < 0 ? 0 : mRowCellCursor_Col + 1;
  uint32_t column = 0;
  IMorkCell* handle = nullptr;
  MkCell* cell = row ? row->CellAt(ev, index) : nullptr;
  if (cell) {
    column = cell->GetColumn();
    handle = row->AcquireCellHandle(ev, cell, column, index);
  } else {
    // Stored below as the new place, so the walk starts over after its end: a row of two cells
    // gives indexes 0, 1 and then -1 with a null handle, and the call after that gives 0 again.
    index = -1;
  }
  HandOut(handle, acqCell);
  if (outColumn) *outColumn = column;
  if (outPos) *outPos = index;
  mRowCellCursor_Col = index;
  return 0;
}
