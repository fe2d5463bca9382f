/*
 * Keeps an ordered collection of rows for a store, together with a list of the changes made since
 * the table was last clean. The row array holds the order; once a table is large enough a map is
 * built beside it to answer membership without a scan, and the two have to stay in step. An edit
 * first tries to dirty the table, which also fixes how many changes may be listed, then alters the
 * array and the map, then notes the change. When the list would grow too long or cannot be kept,
 * it is dropped and the table is marked to be written whole, until SetTableClean starts a new
 * round. The interface methods in the second half turn the caller's environment and row handles
 * into internal ones and largely hand the work to the methods above them.
 */
#include "mork/MkTable.h"

#include <new>

#include "mork/MkCursor.h"
#include "mork/MkEnv.h"
#include "mork/MkRowObject.h"
#include "mork/MkStore.h"

namespace {

// The array carries no length, so the nil entry has to stay last to end the search through it.
const MkInterfaceEntry kTableInterfaces[] = {
    {&kIID_IMorkTable, &MkFaceOf<MkTable, IMorkTable>},
    {nullptr, nullptr},
};

// Stands for no row. GetMetaRow tests the scope alone, so the zero scope here is what marks a
// table whose meta row has not been chosen yet.
const MkOid kNoOid{0, kMkId_Absent};

}  // namespace

void MkTableChange::UnknownChangeError(MkEnv* ev) { ev->NewError("mTableChange_Pos neither kAdd nor kCut"); }
void MkTable::NonTableTypeWarning(MkEnv* ev) { ev->NewWarning("non MkTable"); }

MkTable::MkTable(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStore* store, IMorkHeap* slotHeap, MkRowSpace* rowSpace,
                 const MkOid* optionalMetaRowOid, uint32_t tid, uint32_t kind, bool mustBeUnique)
    : MkObject(ev, usage, heap, tid, nullptr), mTable_RowArray(ev, MkUsage_kMember, nullptr, 3, slotHeap) {
  mTable_Kind = kind;
  if (ev->Bad()) return;
  if (!store || !slotHeap || !rowSpace) {
    ev->NilPointerError();
    return;
  }
  if (kind == 0) {
    MkRowSpace::ZeroKindError(ev);
    return;
  }
  if (mustBeUnique) mTable_Flags |= MkTable_kUniqueBit;
  // Neither pointer is counted: the store and the row space have to outlive the open table, and
  // CloseTable just clears them.
  mTable_Store = store;
  mTable_RowSpace = rowSpace;
  mTable_MetaRowOid = optionalMetaRowOid ? *optionalMetaRowOid : kNoOid;
  if (ev->Good()) {
    // A new table that may be dirtied has no earlier list of changes to build on, so it is marked
    // to be written whole. When its space may not be dirtied, as while the store is parsing its
    // file, the mark stays off.
    if (MaybeDirtySpaceStoreAndTable()) mTable_Flags |= MkTable_kRewriteBit;
    // Set last, so a constructor that returned early on an error has not tagged the node as a
    // table.
    mNode_ClassTag = MkTag_kTable;
  }
  MaybeDirtySpaceStoreAndTable();
}

MkTable::~MkTable() {
  // The table must have been closed before it is destroyed, since CloseTable is what clears these
  // two pointers.
  MORK_ASSERT(mTable_Store == 0);
  MORK_ASSERT(mTable_RowSpace == 0);
  if (mTable_RowArray.IsOpenNode()) mTable_RowArray.CloseNode(nullptr);
}

// On success no reference is added here for the caller. On failure the half-built table is freed
// through its own count, and the caller gets nil with the error left in the environment.
MkTable* MkTable::Make(MkEnv* ev, MkStore* store, MkRowSpace* rowSpace, const MkOid* optionalMetaRowOid, uint32_t tid,
                       uint32_t kind, bool mustBeUnique) {
  IMorkHeap* heap = store->mPort_Heap;
  void* block = MkNode::MakeNew(sizeof(MkTable), heap, ev);
  if (!block) return nullptr;
  MkTable* table =
      new (block) MkTable(ev, MkUsage_kHeap, heap, store, heap, rowSpace, optionalMetaRowOid, tid, kind, mustBeUnique);
  if (ev->Bad()) {
    // The count has to go up before it can come down to zero and destroy the node.
    table->AddRef();
    table->Release();
    return nullptr;
  }
  return table;
}

// Only an open table is closed, so a second call, or one made while closing is under way, does
// nothing.
void MkTable::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseTable(ev);
  MarkShut();
}

void MkTable::CloseTable(MkEnv* ev) {
  CloseObject(ev);
  if (mTable_RowMap) MkNode::SlotStrong<MkRowMap>(nullptr, ev, &mTable_RowMap);
  mTable_RowArray.CloseNode(ev);
  // The change records live on the store's heap; they go with the table.
  if (mTable_Store && mTable_ChangeList.mList_Head)
    mTable_ChangeList.CutAndZapAllListMembers(ev, mTable_Store->mPort_Heap);
  mTable_ChangesCount = 0;
  // Cleared after the change records are zapped, because that needs the store's heap.
  mTable_Store = nullptr;
  mTable_RowSpace = nullptr;
}

uint16_t MkTable::AddStrongRef(MkEnv*) { return MkCount16(AddRef()); }

uint16_t MkTable::CutStrongRef(MkEnv*) { return MkCount16(Release()); }

// The table is its own handle; the caller owns the added reference and must release it.
IMorkTable* MkTable::AcquireTableHandle(MkEnv*) {
  AddRef();
  return this;
}

// Returns whether changes to this table count. A store that may be dirtied passes that on to the
// row space, and the space's own flag then decides; with the flag off nothing is marked and
// callers note no change. The edit methods skip this call for a table that is already dirty.
bool MkTable::MaybeDirtySpaceStoreAndTable() {
  MkRowSpace* space = mTable_RowSpace;
  if (!space) return false;
  if (space->mSpace_Store && space->mSpace_Store->mStore_CanDirty) {
    space->mSpace_Store->SetNodeDirty();
    space->mSpace_CanDirty = true;
  }
  if (!space->mSpace_CanDirty) return false;
  // The limit on listed changes is set once, as the table goes from clean to dirty, from the row
  // count before the edit. With 40 rows it is 10; with 3 rows it is 0, so the first change already
  // leads to a whole rewrite. From 131068 rows on it stays at 32767, which keeps it within 16
  // bits.
  if (IsClean()) {
    const uint32_t quarter = GetRowCount() / 4;
    mTable_ChangesMax = uint16_t(quarter < 32767 ? quarter : 32767);
  }
  SetNodeDirty();
  space->SetNodeDirty();
  return true;
}

// Gives up on listing single changes. The rewrite mark must go with the emptied list, or a writer
// would take the table for one with nothing to amend; it also makes NoteTableChange refuse new
// records until SetTableClean.
void MkTable::DropChanges(MkEnv* ev) {
  if (mTable_Store) mTable_ChangeList.CutAndZapAllListMembers(ev, mTable_Store->mPort_Heap);
  mTable_ChangesCount = 0;
  mTable_Flags |= MkTable_kRewriteBit;
}

// Appends one record to the list in the order the edits were made. A position of zero or more
// means a move to that place, while the special values mean an add or a cut. Each failure ends in
// DropChanges, so the list is either complete or replaced by the rewrite mark.
void MkTable::NoteTableChange(MkEnv* ev, MkRow* row, int32_t pos) {
  // Reaching the limit drops the list: with a limit of 10, ten changes are kept and the eleventh
  // turns them all into a rewrite.
  if (IsTableRewrite() || mTable_ChangesCount >= mTable_ChangesMax) {
    DropChanges(ev);
    return;
  }
  if (!row) {
    ev->NilPointerError();
  } else if (!row->IsRow()) {
    MkRow::NonRowTypeError(ev);
  }
  void* block = ev->Good() ? MkNext::MakeNewNext(sizeof(MkTableChange), mTable_Store->mPort_Heap, ev) : nullptr;
  if (!block) {
    DropChanges(ev);
    return;
  }
  MkTableChange* change = new (block) MkTableChange();
  change->mTableChange_Row = row;
  change->mTableChange_Pos = pos;
  if (pos == MkTableChange_kNone) MkTableChange::UnknownChangeError(ev);
  if (pos < MkTableChange_kNone) ev->NewError("negative mTableChange_Pos for row move");
  // The position is checked after the record is made but before it is linked, so a bad record is
  // freed by itself and never enters the list.
  if (ev->Bad()) {
    change->ZapOldNext(ev, mTable_Store->mPort_Heap);
    DropChanges(ev);
    return;
  }
  mTable_ChangeList.PushTail(change);
  ++mTable_ChangesCount;
}

// A change code that is neither an add nor a cut becomes kNone, which NoteTableChange reports as
// an error.
void MkTable::NoteAddOrCutRow(MkEnv* ev, uint8_t change, MkRow* row) {
  const int32_t pos = change == MkChange_kAdd   ? MkTableChange_kAdd
                      : change == MkChange_kCut ? MkTableChange_kCut
                                                : MkTableChange_kNone;
  NoteTableChange(ev, row, pos);
}

// Negative positions are refused here because NoteTableChange could take one for the add or cut
// marker.
void MkTable::NoteMoveRow(MkEnv* ev, MkRow* row, int32_t pos) {
  if (pos < 0) {
    ev->NewError("negative mTableChange_Pos for row move");
    DropChanges(ev);
    return;
  }
  NoteTableChange(ev, row, pos);
}

// Compares row pointers, not oids, and scans from the front. The wide signed result has room for
// any 32-bit index as well as -1 for a row that is not there.
int64_t MkTable::ArrayPosOfRow(const MkRow* row) const {
  for (uint32_t i = 0; i < GetRowCount(); ++i) {
    if (RowAt(i) == row) return i;
  }
  return -1;
}

bool MkTable::HasRowMember(MkEnv* ev, MkRow* row) {
  if (mTable_RowMap) return mTable_RowMap->GetRow(ev, row) != nullptr;
  return ArrayPosOfRow(row) >= 0;
}

bool MkTable::HasOidMember(MkEnv* ev, const MkOid& oid) {
  if (mTable_RowMap) return mTable_RowMap->GetOid(ev, &oid) != nullptr;
  for (uint32_t i = 0; i < GetRowCount(); ++i) {
    if (RowAt(i) && RowAt(i)->mRow_Oid == oid) return true;
  }
  return false;
}

// Makes the map from the rows already in the array. If the map cannot be made the table goes on
// without one, and the membership tests keep scanning the array.
void MkTable::BuildRowMap(MkEnv* ev) {
  if (mTable_RowMap) return;
  IMorkHeap* heap = mTable_Store->mPort_Heap;
  void* block = MkNode::MakeNew(sizeof(MkRowMap), heap, ev);
  if (!block) return;
  MkRowMap* map = new (block) MkRowMap(ev, MkUsage_kHeap, heap, heap, GetRowCount() + 3);
  if (ev->Bad()) {
    map->CutStrongRef(ev);
    return;
  }
  mTable_RowMap = map;
  // While a big file is read the map gets room for the rows such a file may hold: a 4 MiB file
  // gives 4194304 / 256 = 16384 entries. A hint of 0 skips this.
  if (const uint32_t hint = mTable_Store->mStore_ReadSizeHint) map->Reserve(ev, hint / MkStore::kBytesPerRow);
  for (uint32_t i = 0; i < GetRowCount() && ev->Good(); ++i) {
    MkRow* row = RowAt(i);
    if (row && row->IsRow()) {
      map->AddRow(ev, row);
    } else {
      MkRow::NonRowTypeError(ev);
    }
  }
}

// Adding a row that is already a member succeeds and changes nothing, so no second slot, use or
// change record arises.
bool MkTable::AddRow(MkEnv* ev, MkRow* row) {
  if (HasRowMember(ev, row)) return true;
  // The membership test itself may have failed, and its answer of no cannot then be relied on.
  if (ev->Bad()) return false;
  // Done before the append, so that the change limit comes from the row count without the new row.
  const bool canNote = IsClean() ? MaybeDirtySpaceStoreAndTable() : true;
  const int64_t pos = mTable_RowArray.AppendSlot(ev, row);
  if (pos < 0 || ev->Bad()) return false;
  row->AddRowGcUse(ev);
  // An existing map takes just the new row. Otherwise the map is built once the threshold is
  // reached, and it picks up the new row from the array, where it already sits; adding it
  // separately would be a duplicate.
  if (mTable_RowMap) {
    if (!mTable_RowMap->AddNewRow(ev, row)) mTable_RowArray.CutSlot(ev, pos);  // not a member, as found above
  } else if (GetRowCount() >= MkTable_kRowMapThreshold) {
    BuildRowMap(ev);
  }
  if (canNote && ev->Good()) NoteAddOrCutRow(ev, MkChange_kAdd, row);
  return ev->Good();
}

// Cutting a row that is not a member succeeds and changes nothing.
bool MkTable::CutRow(MkEnv* ev, MkRow* row) {
  if (!HasRowMember(ev, row)) return true;
  const bool canNote = IsClean() ? MaybeDirtySpaceStoreAndTable() : true;
  if (mTable_RowArray.mArray_Slots) {
    const int64_t pos = ArrayPosOfRow(row);
    // The row was found to be a member above, so missing it here means the map and the array
    // disagree. That is only a warning, and the cut from the map still goes ahead.
    if (pos < 0) {
      ev->NewWarning("row not found in array");
    } else {
      mTable_RowArray.CutSlot(ev, pos);
    }
  } else {
    ev->NewError("nil mArray_Slots");
  }
  if (mTable_RowMap) mTable_RowMap->CutRow(ev, row);
  if (canNote && ev->Good()) NoteAddOrCutRow(ev, MkChange_kCut, row);
  // Gives back the use AddRow took. This comes last because the row is still needed for the map
  // and the change record, and the last use going may retire it.
  if (row->CutRowGcUse(ev) == 0) row->OnZeroRowGcUse(ev);
  return ev->Good();
}

// Returns the row's final position, or -1 if it was not found or the table cannot be edited. Both
// positions are clamped to the table, so a target past the end means the last place. The map needs
// no update, as membership stays the same.
int32_t MkTable::MoveRow(MkEnv* ev, MkRow* row, int32_t hintFromPos, int32_t toPos) {
  const bool canNote = IsClean() ? MaybeDirtySpaceStoreAndTable() : true;
  const uint32_t count = GetRowCount();
  if (!mTable_RowArray.mArray_Slots || count == 0 || ev->Bad()) return -1;
  const int64_t last = int64_t(count) - 1;
  const int64_t hint = hintFromPos < 0 ? 0 : (hintFromPos > last ? last : hintFromPos);
  int64_t from = -1;
  if (hint == 0) {
    from = ArrayPosOfRow(row);
  } else {
    // Outward from the hint: the hint, then alternately below and above.
    for (int64_t step = 0; from < 0 && (hint - step >= 0 || hint + step <= last); ++step) {
      // With ten rows and a hint of 6 the places are tried in the order 6, 5, 7, 4, 8, 3, 9, 2, 1,
      // 0. A good hint finds the row at once and a bad one costs no more than a full scan.
      if (step == 0) {
        if (RowAt(uint32_t(hint)) == row) from = hint;
        continue;
      }
      if (hint - step >= 0 && RowAt(uint32_t(hint - step)) == row) from = hint - step;
      if (from < 0 && hint + step <= last && RowAt(uint32_t(hint + step)) == row) from = hint + step;
    }
  }
  if (from < 0) return -1;
  const int64_t to = toPos < 0 ? 0 : (toPos > last ? last : toPos);
  // A row already in place leaves the seed and the change list alone.
  if (to == from) return int32_t(to);
  // The slots are rewritten directly below, so the seed that GetSeed reports is advanced by hand
  // to show that positions have shifted.
  ++mTable_RowArray.mArray_Seed;
  void** slots = mTable_RowArray.mArray_Slots;
  // The rows between the two places close the gap by one, in the direction that overwrites the
  // moved row's slot first. Moving B from 1 to 3 in A B C D gives A C D D, and the final store
  // makes it A C D B.
  if (to > from) {
    for (int64_t i = from; i < to; ++i) slots[i] = slots[i + 1];
  } else {
    for (int64_t i = from; i > to; --i) slots[i] = slots[i - 1];
  }
  slots[to] = row;
  if (canNote && ev->Good()) NoteMoveRow(ev, row, int32_t(to));
  return int32_t(to);
}

bool MkTable::CutAllRows(MkEnv* ev) {
  // Emptying the table outdates the records listed so far, so they give way to the rewrite mark.
  if (MaybeDirtySpaceStoreAndTable()) {
    mTable_Flags |= MkTable_kRewriteBit;
    if (mTable_Store) mTable_ChangeList.CutAndZapAllListMembers(ev, mTable_Store->mPort_Heap);
    mTable_ChangesCount = 0;
  }
  if (ev->Bad()) return false;
  mTable_RowArray.CutAllSlots(ev);
  if (mTable_RowMap) {
    MkMapIter iter(ev, mTable_RowMap);
    MkRow* row = nullptr;
    for (uint8_t* c = iter.First(ev, &row, nullptr); c; c = iter.Next(ev, &row, nullptr)) {
      if (row) {
        if (row->CutRowGcUse(ev) == 0) row->OnZeroRowGcUse(ev);
      } else {
        ev->NewWarning("nil row in table map");
      }
      // The map itself stays, so later adds go on using it however few rows the table has.
      iter.CutHere(ev, nullptr, nullptr);
    }
  }
  return ev->Good();
}

// Finds or makes the meta row once and then returns the remembered one. The caller's oid is taken
// only while the table has none of its own; later calls ignore it. With no oid from either side
// the store makes a new row in the meta scope, and its oid becomes the table's.
MkRow* MkTable::GetMetaRow(MkEnv* ev, const MkOid* optionalMetaRowOid) {
  if (mTable_MetaRow) return mTable_MetaRow;
  if (optionalMetaRowOid && mTable_MetaRowOid.mOid_Scope == 0) mTable_MetaRowOid = *optionalMetaRowOid;
  MkRow* row = nullptr;
  if (mTable_MetaRowOid.mOid_Scope == 0) {
    row = mTable_Store ? mTable_Store->NewRow(ev, MkScope_kMeta) : nullptr;
    if (row) mTable_MetaRowOid = row->mRow_Oid;
  } else if (mTable_Store) {
    row = mTable_Store->OidToRow(ev, &mTable_MetaRowOid);
  }
  if (!row) return nullptr;
  mTable_MetaRow = row;
  // The table's own use on the meta row, separate from those AddRow takes for members.
  row->AddRowGcUse(ev);
  mTable_Flags |= MkTable_kHasMetaRowBit;
  if (IsClean()) MaybeDirtySpaceStoreAndTable();
  return row;
}

// A table's oid is its id within the scope of its row space. Without a space an error is raised,
// but the id is still given out with scope 0.
void MkTable::GetTableOid(MkEnv* ev, MkOid* outOid) {
  if (!mTable_RowSpace) {
    ev->NewError("nil mTable_RowSpace");
    *outOid = MkOid{0, TableId()};
    return;
  }
  *outOid = MkOid{mTable_RowSpace->SpaceScope(), TableId()};
}

uint8_t MkTable::AddTableGcUse(MkEnv*) {
  // The count sticks at 255 instead of wrapping: after 300 uses it reads 255, not 44, so a heavily
  // used table cannot appear unused.
  if (mTable_GcUses < 255) ++mTable_GcUses;
  return mTable_GcUses;
}

// Ends a round of changes. The next edit finds the table clean and sets a fresh change limit from
// the row count at that time.
void MkTable::SetTableClean(MkEnv* ev) {
  if (mTable_Store) mTable_ChangeList.CutAndZapAllListMembers(ev, mTable_Store->mPort_Heap);
  mTable_ChangesCount = 0;
  // Only the rewrite mark goes: uniqueness and verbosity are the table's own and are written again
  // by every later commit.
  mTable_Flags &= uint8_t(~MkTable_kRewriteBit);
  SetNodeClean();
}

// ----- interface -----

MkResult MkTable::QueryInterface(const MkIid& iid, void** out) {
  // The table's own interfaces are tried first, and an id not among them goes to the base object.
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kTableInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

MkResult MkTable::GetSeed(IMorkEnv* mev, uint32_t* outSeed) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (outSeed) *outSeed = mTable_RowArray.mArray_Seed;
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::GetCount(IMorkEnv*, uint32_t* outCount) {
  if (!outCount) return kMkResult_NilOut;
  *outCount = GetRowCount();
  return 0;
}

MkResult MkTable::GetPort(IMorkEnv*, IMorkStore** acqPort) {
  if (!acqPort) return kMkResult_NilOut;
  *acqPort = mTable_Store ? static_cast<IMorkStore*>(mTable_Store) : nullptr;
  return 0;
}

MkResult MkTable::GetCursor(IMorkEnv* mev, int32_t pos, IMorkCursor** acqCursor) {
  IMorkTableRowCursor* cursor = nullptr;
  const MkResult result = GetTableRowCursor(mev, pos, &cursor);
  // The cast goes through the concrete cursor class so that the pointer is adjusted to its
  // IMorkCursor base. No reference is added: the one from GetTableRowCursor passes to the caller,
  // or is released when no out pointer was given.
  IMorkCursor* face = cursor ? static_cast<IMorkCursor*>(static_cast<MkTableRowCursor*>(cursor)) : nullptr;
  if (acqCursor) {
    *acqCursor = face;
  } else if (face) {
    face->Release();
  }
  return result;
}

MkResult MkTable::GetOid(IMorkEnv* mev, MkOid* outOid) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (ev && outOid) GetTableOid(ev, outOid);
  return 0;
}

MkResult MkTable::SetTablePriority(IMorkEnv* mev, uint32_t priority) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // Larger numbers are clamped before the narrowing; without that 256 would become 0.
  mTable_Priority = uint8_t(priority < MkTable_kMaxPriority ? priority : MkTable_kMaxPriority);
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::GetTablePriority(IMorkEnv* mev, uint32_t* outPriority) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (outPriority) *outPriority = 0;
    return 0;
  }
  // Corrects the stored value as well, in case it was set by some way other than SetTablePriority.
  if (mTable_Priority > MkTable_kMaxPriority) mTable_Priority = MkTable_kMaxPriority;
  if (outPriority) *outPriority = mTable_Priority;
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::GetTableVerbose(IMorkEnv*, bool* outVerbose) {
  if (!outVerbose) return kMkResult_NilOut;
  *outVerbose = (mTable_Flags & MkTable_kVerboseBit) != 0;
  return 0;
}

MkResult MkTable::SetTableVerbose(IMorkEnv* mev, bool verbose) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (verbose) {
    mTable_Flags |= MkTable_kVerboseBit;
  } else {
    mTable_Flags &= uint8_t(~MkTable_kVerboseBit);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::GetTableUnique(IMorkEnv*, bool* outUnique) {
  if (!outUnique) return kMkResult_NilOut;
  *outUnique = (mTable_Flags & MkTable_kUniqueBit) != 0;
  return 0;
}

MkResult MkTable::GetTableKind(IMorkEnv*, uint32_t* outKind) {
  if (!outKind) return kMkResult_NilOut;
  *outKind = mTable_Kind;
  return 0;
}

MkResult MkTable::GetRowScope(IMorkEnv* mev, uint32_t* outScope) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (outScope) *outScope = 0;
    return 0;
  }
  uint32_t scope = 0;
  if (mTable_RowSpace) {
    scope = mTable_RowSpace->SpaceScope();
  } else {
    ev->NewError("nil mTable_RowSpace");
  }
  if (outScope) *outScope = scope;
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::GetMetaRow(IMorkEnv* mev, const MkOid* optionalMetaRowOid, MkOid* outOid, IMorkRow** acqRow) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkRow* row = GetMetaRow(ev, optionalMetaRowOid);
  // The handle is acquired even if the caller wants only the oid, and is then released below.
  IMorkRow* handle = row && mTable_Store ? row->AcquireRowHandle(ev, mTable_Store) : nullptr;
  if (outOid) *outOid = row && ev->Good() ? row->mRow_Oid : kNoOid;
  if (acqRow) {
    *acqRow = handle;
  } else if (handle) {
    handle->Release();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::GetTableRowCursor(IMorkEnv* mev, int32_t pos, IMorkTableRowCursor** acqCursor) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqCursor) *acqCursor = nullptr;
    return 0;
  }
  MkTableRowCursor* cursor = nullptr;
  if (ev->Good() && mTable_Store) {
    IMorkHeap* heap = mTable_Store->mPort_Heap;
    if (void* block = MkNode::MakeNew(sizeof(MkTableRowCursor), heap, ev)) {
      cursor = new (block) MkTableRowCursor(ev, MkUsage_kHeap, heap, this, pos);
      // Taken before the error check, so that Release can destroy a cursor whose constructor
      // failed.
      cursor->AddRef();
      if (ev->Bad()) {
        cursor->Release();
        cursor = nullptr;
      }
    }
  }
  if (acqCursor) {
    *acqCursor = cursor;
  } else if (cursor) {
    cursor->Release();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::PosToOid(IMorkEnv* mev, int32_t pos, MkOid* outOid) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (outOid) *outOid = kNoOid;
    return 0;
  }
  MkRow* row = static_cast<MkRow*>(mTable_RowArray.SafeAt(ev, pos));
  if (outOid) *outOid = row ? row->mRow_Oid : kNoOid;
  return ev->mEnv_ErrorCode;
}

// Scans the array by oid. An oid that is not found, or a nil one, gives -1 without raising an
// error.
MkResult MkTable::OidToPos(IMorkEnv* mev, const MkOid* oid, int32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  int32_t pos = -1;
  for (uint32_t i = 0; oid && i < GetRowCount(); ++i) {
    MkRow* row = RowAt(i);
    if (!row) {
      MorkAssertionHook("row");
      continue;
    }
    if (row->mRow_Oid == *oid) {
      pos = int32_t(i);
      break;
    }
  }
  if (outPos) *outPos = pos;
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::PosToRow(IMorkEnv* mev, int32_t pos, IMorkRow** acqRow) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqRow) *acqRow = nullptr;
    return 0;
  }
  MkRow* row = static_cast<MkRow*>(mTable_RowArray.SafeAt(ev, pos));
  IMorkRow* handle = row && mTable_Store ? row->AcquireRowHandle(ev, mTable_Store) : nullptr;
  if (acqRow) {
    *acqRow = handle;
  } else if (handle) {
    handle->Release();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::RowToPos(IMorkEnv* mev, IMorkRow* rowHandle, int32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (outPos) *outPos = -1;
    return 0;
  }
  MkRow* row = MkRowObject::RowOf(rowHandle);
  int32_t pos = -1;
  // Looks for the row's oid rather than its pointer, unlike ArrayPosOfRow.
  if (row) OidToPos(mev, &row->mRow_Oid, &pos);
  if (outPos) *outPos = pos;
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::HasOid(IMorkEnv* mev, const MkOid* oid, bool* outHas) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (outHas) *outHas = oid && HasOidMember(ev, *oid);
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::CutOid(IMorkEnv* mev, const MkOid* oid) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (!oid || !mTable_Store) {
    ev->NilPointerError();
  } else if (MkRow* row = mTable_Store->GetRow(ev, oid)) {
    CutRow(ev, row);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::NewRow(IMorkEnv* mev, MkOid* ioOid, IMorkRow** acqRow) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  IMorkRow* handle = nullptr;
  if (!ioOid || !mTable_Store) {
    ev->NilPointerError();
  } else {
    // An absent id lets the store choose one within the given scope; otherwise the row is made
    // with exactly the oid passed in.
    MkRow* row = ioOid->mOid_Id == kMkId_Absent ? mTable_Store->NewRow(ev, ioOid->mOid_Scope)
                                                : mTable_Store->NewRowWithOid(ev, ioOid);
    // The handle is acquired only once the row has joined the table, so a failed add gives the
    // caller nil.
    if (row && ev->Good() && AddRow(ev, row)) handle = row->AcquireRowHandle(ev, mTable_Store);
  }
  if (acqRow) {
    *acqRow = handle;
  } else if (handle) {
    handle->Release();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::AddRow(IMorkEnv* mev, IMorkRow* rowHandle) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (MkRow* row = MkRowObject::RowOf(rowHandle)) AddRow(ev, row);
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::HasRow(IMorkEnv* mev, IMorkRow* rowHandle, bool* outHas) {
  MkRow* row = MkRowObject::RowOf(rowHandle);
  if (!row) {
    if (outHas) *outHas = false;
    return 0;
  }
  return HasOid(mev, &row->mRow_Oid, outHas);
}

MkResult MkTable::CutRow(IMorkEnv* mev, IMorkRow* rowHandle) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (MkRow* row = MkRowObject::RowOf(rowHandle)) CutRow(ev, row);
  return ev->mEnv_ErrorCode;
}

MkResult MkTable::CutAllRows(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  CutAllRows(ev);
  return ev->mEnv_ErrorCode;
}

// The store turns the oid into a row and the internal MoveRow does the rest. The result stays -1
// when there is no environment, no row, or the row is not in this table.
MkResult MkTable::MoveOid(IMorkEnv* mev, const MkOid* oid, int32_t hintFromPos, int32_t toPos, int32_t* outActualPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  int32_t actual = -1;
  if (ev) {
    if (!oid || !mTable_Store) {
      ev->NilPointerError();
    } else if (MkRow* row = mTable_Store->GetRow(ev, oid)) {
      actual = MoveRow(ev, row, hintFromPos, toPos);
    }
  }
  if (outActualPos) *outActualPos = actual;
  return ev ? ev->mEnv_ErrorCode : 0;
}

MkResult MkTable::MoveRow(IMorkEnv* mev, IMorkRow* rowHandle, int32_t hintFromPos, int32_t toPos,
                          int32_t* outActualPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  int32_t actual = -1;
  if (ev) {
    if (MkRow* row = MkRowObject::RowOf(rowHandle)) actual = MoveRow(ev, row, hintFromPos, toPos);
  }
  if (outActualPos) *outActualPos = actual;
  return ev ? ev->mEnv_ErrorCode : 0;
}
