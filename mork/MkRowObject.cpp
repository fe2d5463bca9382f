/*
 * Gives callers counted handles on a row and on one cell of a row, turning interface calls into
 * work on the underlying MkRow and MkCell. A row handle and its row point at each other, and
 * closing the handle breaks both links, after which its row operations find no row and change
 * nothing. A cell handle holds a reference on its row's handle and remembers the row seed it last
 * saw. CanUseCell compares that seed before each use and finds the cell again by column if the row
 * has moved on. Errors collect in the environment, so methods call one another without checking
 * results and return the environment's code at the end.
 */
#include "mork/MkRowObject.h"

#include "mork/MkCursor.h"
#include "mork/MkEnv.h"
#include "mork/MkStore.h"

namespace {

// QueryInterface tries these pairs before the base class gets the request; the null pair ends the
// table.
const MkInterfaceEntry kRowInterfaces[] = {
    {&kIID_IMorkRow, &MkFaceOf<MkRowObject, IMorkRow>},
    {nullptr, nullptr},
};

const MkInterfaceEntry kCellInterfaces[] = {
    {&kIID_IMorkCell, &MkFaceOf<MkCellObject, IMorkCell>},
    {nullptr, nullptr},
};

}  // namespace

// ----- row handle -----

MkRowObject::MkRowObject(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkRow* row, MkStore* store)
    : MkObject(ev, usage, heap, 0, nullptr) {
  if (ev->Bad()) return;
  if (!row || !store) {
    ev->NilPointerError();
    return;
  }
  mRowObject_Row = row;
  mRowObject_Store = store;
  // The tag is set last, so a constructor that returned early leaves a handle that RowOf does not
  // accept. The constructor does not store itself in row->mRow_Object; CloseRowObject relies on
  // that link having been made by whoever created the handle.
  mNode_ClassTag = MkTag_kRowObject;
}

MkRowObject::~MkRowObject() { MORK_ASSERT(this->IsShutNode()); }

// Only an open node is closed, so a second call does nothing. The destructor asserts the shut
// state reached here.
void MkRowObject::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseRowObject(ev);
  MarkShut();
}

// The row pointer is copied to a local first because the field must be cleared before the base
// close, while the row's link back to this handle still has to be undone afterwards.
void MkRowObject::CloseRowObject(MkEnv* ev) {
  MkRow* row = mRowObject_Row;
  mRowObject_Row = nullptr;
  CloseObject(ev);
  if (!row) return;
  if (row->mRow_Object == this) {
    row->mRow_Object = nullptr;
    mRowObject_Store = nullptr;
    // This weak reference belongs to the row's pointer to the handle, so it is dropped only
    // together with that pointer. Cutting it anywhere else would unbalance the count.
    MkNode::CutWeakRef(ev);
  } else {
    MORK_ASSERT(row->mRow_Object == this);
  }
}

IMorkRow* MkRowObject::AcquireRowHandle(MkEnv*) {
  AddRef();
  return this;
}

void MkRowObject::NilRowError(MkEnv* ev) { ev->NewError("nil mRowObject_Row"); }

// The cast comes before the tag check, so the handle must be an object of this library. A closed
// row handle yields null, as does one of another class, and AddRow and SetRow pass that null on to
// the row.
MkRow* MkRowObject::RowOf(IMorkRow* handle) {
  if (!handle) return nullptr;
  MkRowObject* object = static_cast<MkRowObject*>(handle);
  return object->IsClass(MkTag_kRowObject) ? object->mRowObject_Row : nullptr;
}

MkResult MkRowObject::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kRowInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

// On a closed handle the output is left untouched although the returned code may still be zero, so
// callers should initialise it. GetCount behaves the same way.
MkResult MkRowObject::GetSeed(IMorkEnv* mev, uint32_t* outSeed) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Row && outSeed) *outSeed = mRowObject_Row->mRow_Seed;
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::GetCount(IMorkEnv* mev, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Row && outCount) *outCount = mRowObject_Row->mRow_Length;
  return ev->mEnv_ErrorCode;
}

// The store is reached through the row's space, and the caller receives a reference it must
// release. A closed handle gives a null port.
MkResult MkRowObject::GetPort(IMorkEnv* mev, IMorkStore** acqPort) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqPort) *acqPort = nullptr;
    return 0;
  }
  MkStore* store = mRowObject_Row ? mRowObject_Row->GetRowSpaceStore(ev) : nullptr;
  if (acqPort) *acqPort = store ? store->AcquireStoreHandle(ev) : nullptr;
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::GetCursor(IMorkEnv* mev, int32_t pos, IMorkCursor** acqCursor) {
  IMorkRowCellCursor* cursor = nullptr;
  const MkResult result = GetRowCellCursor(mev, pos, &cursor);
  // The cast goes through the concrete class so that the pointer is adjusted to that object's
  // IMorkCursor base. The reference from GetRowCellCursor passes to the caller, or is released
  // when there is nowhere to put it, since it would otherwise leak.
  if (acqCursor) {
    *acqCursor = cursor ? static_cast<IMorkCursor*>(static_cast<MkRowCellCursor*>(cursor)) : nullptr;
  } else if (cursor) {
    cursor->Release();
  }
  return result;
}

MkResult MkRowObject::GetOid(IMorkEnv* mev, MkOid* outOid) {
  // The oid is copied before the environment is examined, so it is delivered even when the call
  // then returns failure for an unusable environment.
  if (outOid && mRowObject_Row) *outOid = mRowObject_Row->mRow_Oid;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  return ev ? ev->mEnv_ErrorCode : kMkResult_Failure;
}

MkResult MkRowObject::GetRowCellCursor(IMorkEnv* mev, int32_t pos, IMorkRowCellCursor** acqCursor) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqCursor) *acqCursor = nullptr;
    return 0;
  }
  MkRowCellCursor* cursor = mRowObject_Row ? mRowObject_Row->NewRowCellCursor(ev, pos) : nullptr;
  if (cursor && ev->Good()) cursor->mCursor_Seed = uint32_t(pos);
  if (acqCursor) {
    *acqCursor = cursor;
  } else if (cursor) {
    cursor->Release();
  }
  return ev->mEnv_ErrorCode;
}

// NewCell, AddCell and SetCellYarn all write through here. With a closed handle nothing is written
// and no error is raised, so a zero result alone does not prove that the cell exists.
MkResult MkRowObject::AddColumn(IMorkEnv* mev, uint32_t column, const MkYarn* yarn) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return kMkResult_Failure;
  if (mRowObject_Store && mRowObject_Row) mRowObject_Row->AddColumn(ev, column, yarn, mRowObject_Store);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::CutColumn(IMorkEnv* mev, uint32_t column) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return kMkResult_Failure;
  if (mRowObject_Store && mRowObject_Row) mRowObject_Row->CutColumn(ev, column);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::CutAllColumns(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Row) mRowObject_Row->CutAllColumns(ev);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::NewCell(IMorkEnv* mev, uint32_t column, IMorkCell** acqCell) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  IMorkCell* cell = nullptr;
  GetCell(mev, column, &cell);
  // The add returns no handle, hence the second lookup. An existing cell is returned with its
  // content unchanged; only a missing column gets an empty value.
  if (!cell && mRowObject_Store) {
    MkYarn empty;
    AddColumn(mev, column, &empty);
    GetCell(mev, column, &cell);
  }
  if (acqCell) {
    *acqCell = cell;
  } else if (cell) {
    cell->Release();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::AddCell(IMorkEnv* mev, IMorkCell* cellHandle) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev || !cellHandle) return ev ? (ev->NilPointerError(), ev->mEnv_ErrorCode) : 0;
  MkCellObject* cellObject = static_cast<MkCellObject*>(cellHandle);
  MkResult result = 0;
  MkCell* cell = nullptr;
  // The source cell is only read, so it need not be mutable. This check also refreshes the cell
  // pointer if the source row has changed since the handle was made.
  if (!cellObject->CanUseCell(mev, false, &result, &cell)) return result;
  MkRow* source = cellObject->mCellObject_Row;
  if (!source) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  // Copying a cell into the row it already belongs to would change nothing, so it ends here
  // without an error.
  if (source == mRowObject_Row || !mRowObject_Row) return ev->mEnv_ErrorCode;
  MkStore* store = mRowObject_Row->GetRowSpaceStore(ev);
  MkStore* sourceStore = source->GetRowSpaceStore(ev);
  if (!store || !sourceStore) return ev->mEnv_ErrorCode;
  MkYarn yarn;
  MkAtom::AliasYarn(cell->mCell_Atom, &yarn);
  uint32_t column = cell->GetColumn();
  // Column tokens are numbered per store, so the same name may be 0x85 in the source and 0x91
  // here. The token is translated first, and the Good test below keeps a failed translation from
  // adding a cell under a wrong column.
  if (store != sourceStore) column = store->CopyToken(ev, column, sourceStore);
  if (ev->Good()) AddColumn(mev, column, &yarn);
  return ev->mEnv_ErrorCode;
}

// Column zero is an error, while a column the row lacks simply gives a null handle; NewCell
// depends on that difference from a found cell. With a null acqCell the new handle is released at
// once.
MkResult MkRowObject::GetCell(IMorkEnv* mev, uint32_t column, IMorkCell** acqCell) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) {
    if (acqCell) *acqCell = nullptr;
    return 0;
  }
  IMorkCell* handle = nullptr;
  if (column == 0) {
    MkRow::ZeroColumnError(ev);
  } else if (mRowObject_Row) {
    int32_t pos = -1;
    if (MkCell* cell = mRowObject_Row->GetCell(ev, column, &pos))
      handle = mRowObject_Row->AcquireCellHandle(ev, cell, column, pos);
  }
  if (acqCell) {
    *acqCell = handle;
  } else if (handle) {
    handle->Release();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::EmptyAllCells(IMorkEnv*) { return kMkResult_NotImplemented; }

MkResult MkRowObject::AddRow(IMorkEnv* mev, IMorkRow* sourceRow) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Row) mRowObject_Row->AddRow(ev, RowOf(sourceRow));
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::SetRow(IMorkEnv* mev, IMorkRow* sourceRow) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Row) mRowObject_Row->SetRow(ev, RowOf(sourceRow));
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::SetCellYarn(IMorkEnv* mev, uint32_t column, const MkYarn* yarn) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Store) AddColumn(mev, column, yarn);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::GetCellYarn(IMorkEnv* mev, uint32_t column, MkYarn* outYarn) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Store && mRowObject_Row && outYarn) MkAtom::GetYarn(mRowObject_Row->GetCellAtom(ev, column), outYarn);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::AliasCellYarn(IMorkEnv* mev, uint32_t column, MkYarn* outYarn) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Store && mRowObject_Row && outYarn)
    MkAtom::AliasYarn(mRowObject_Row->GetCellAtom(ev, column), outYarn);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::NextCellYarn(IMorkEnv* mev, uint32_t* ioColumn, MkYarn* outYarn) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // The column is both input and output, so without it there is no place to continue from and the
  // call does nothing.
  if (mRowObject_Store && mRowObject_Row && ioColumn) mRowObject_Row->NextColumn(ev, ioColumn, outYarn);
  return ev->mEnv_ErrorCode;
}

MkResult MkRowObject::SeekCellYarn(IMorkEnv* mev, int32_t pos, uint32_t* outColumn, MkYarn* outYarn) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (mRowObject_Store && mRowObject_Row) mRowObject_Row->SeekColumn(ev, pos, outColumn, outYarn);
  return ev->mEnv_ErrorCode;
}

// ----- cell handle -----

MkCellObject::MkCellObject(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkRow* row, MkCell* cell, uint32_t column,
                           int32_t pos)
    : MkObject(ev, usage, heap, 0, nullptr), mCellObject_Col(column), mCellObject_Pos(uint16_t(pos)) {
  if (ev->Bad()) return;
  if (!row || !cell) {
    ev->NilPointerError();
    return;
  }
  if (!row->IsRow()) {
    MkRow::NonRowTypeError(ev);
    return;
  }
  MkStore* store = row->GetRowSpaceStore(ev);
  if (!store) return;
  // The cell handle keeps this reference until CloseCellObject, so the row handle outlives every
  // cell handle made from it. The fields are filled only once it has been obtained.
  MkRowObject* rowObject = row->AcquireRowObject(ev, store);
  if (!rowObject) return;
  mCellObject_Row = row;
  mCellObject_Cell = cell;
  // Together with the column, this snapshot lets CanUseCell notice that the cell pointer may be
  // out of date.
  mCellObject_RowSeed = row->mRow_Seed;
  mCellObject_RowObject = rowObject;
  if (ev->Good()) mNode_ClassTag = MkTag_kCellObject;
}

// The row field is cleared by CloseCellObject, which must have run by now; the destructor itself
// does not release the row handle.
MkCellObject::~MkCellObject() { MORK_ASSERT(mCellObject_Row == 0); }

void MkCellObject::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseCellObject(ev);
  MarkShut();
}

void MkCellObject::CloseCellObject(MkEnv* ev) {
  if (mCellObject_RowObject) mCellObject_RowObject->Release();
  mCellObject_RowObject = nullptr;
  mCellObject_RowSeed = 0;
  mCellObject_Row = nullptr;
  mCellObject_Cell = nullptr;
  CloseObject(ev);
}

IMorkCell* MkCellObject::AcquireCellHandle(MkEnv*) {
  AddRef();
  return this;
}

// Gate for the cell methods: returns the environment and a current cell, or null with the error
// code in outErr. With an unusable environment neither output is written, which is why callers
// start their result at 0 and their cell at null.
MkEnv* MkCellObject::CanUseCell(IMorkEnv* mev, bool wantMutable, MkResult* outErr, MkCell** outCell) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return nullptr;
  MkCell* cell = nullptr;
  if (!IsClass(MkTag_kCellObject)) {
    ev->NewError("non MkCellObject");
  } else if (wantMutable && mNode_Mutability != MkMutable_kMutable) {
    NonMutableNodeError(ev);
  } else if (!mCellObject_RowObject) {
    ev->NewError("nil mCellObject_RowObject");
  } else if (!mCellObject_Row) {
    ev->NewError("nil mCellObject_Row");
  } else if (mCellObject_RowObject->mRowObject_Row != mCellObject_Row) {
    ev->NewError("mCellObject_Row != mCellObject_RowObject->mRowObject_Row");
  } else {
    // A changed seed means the cell vector may have been altered or moved, so the old pointer must
    // not be followed. Say the handle saw seed 4 and the row is now at 5: the column is searched
    // again, found at position 2, and seed 5 is stored, so the next call skips the search.
    if (mCellObject_Row->mRow_Seed != mCellObject_RowSeed) {
      int32_t pos = -1;
      mCellObject_Cell = mCellObject_Row->GetCell(ev, mCellObject_Col, &pos);
      if (mCellObject_Cell) {
        // The narrowing loses nothing, because a row's length is itself 16 bits and a found
        // position is below it.
        mCellObject_Pos = uint16_t(pos);
        mCellObject_RowSeed = mCellObject_Row->mRow_Seed;
      } else {
        // The old seed is kept here, so the next call searches again and succeeds if the column
        // has been put back.
        ev->NewError("mCellObject_Col not in mCellObject_Row");
      }
    }
    if (ev->Good()) {
      cell = mCellObject_Cell;
      if (!cell) ev->NewError("nil mCellObject_Cell");
    }
  }
  if (outErr) *outErr = ev->mEnv_ErrorCode;
  if (ev->Bad()) {
    MorkAssertionHook("outEnv");
    if (outCell) *outCell = nullptr;
    return nullptr;
  }
  if (outCell) *outCell = cell;
  return ev;
}

MkResult MkCellObject::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kCellInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

MkResult MkCellObject::SetYarn(IMorkEnv* mev, const MkYarn* yarn) {
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  if (!ev) return result;
  MkRow* row = mCellObject_Row;
  MkStore* store = row->GetRowSpaceStore(ev);
  if (store) {
    cell->SetYarn(ev, yarn, store);
    // The cell is changed directly rather than through MkRow::AddColumn, so the dirty marks are
    // made here. A row already dirty needs no second pass, and a store that cannot be dirtied is
    // left alone.
    if (!row->IsRowDirty() && store->mStore_CanDirty) row->MaybeDirtySpaceStoreAndRow();
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkCellObject::GetYarn(IMorkEnv* mev, MkYarn* outYarn) {
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  if (!ev) return result;
  if (outYarn) MkAtom::GetYarn(cell->mCell_Atom, outYarn);
  return ev->mEnv_ErrorCode;
}

MkResult MkCellObject::AliasYarn(IMorkEnv* mev, MkYarn* outYarn) {
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  if (!ev) return result;
  if (outYarn) MkAtom::AliasYarn(cell->mCell_Atom, outYarn);
  return ev->mEnv_ErrorCode;
}

MkResult MkCellObject::GetColumn(IMorkEnv* mev, uint32_t* outColumn) {
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  // The column comes from the handle, not the cell, but is reported only after the checks pass;
  // otherwise the output is 0, which is no valid column.
  if (outColumn) *outColumn = ev ? mCellObject_Col : 0;
  return ev ? ev->mEnv_ErrorCode : result;
}

MkResult MkCellObject::GetRow(IMorkEnv* mev, IMorkRow** acqRow) {
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  if (acqRow) *acqRow = ev ? mCellObject_RowObject->AcquireRowHandle(ev) : nullptr;
  return ev ? ev->mEnv_ErrorCode : result;
}

MkResult MkCellObject::GetPort(IMorkEnv* mev, IMorkStore** acqPort) {
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  if (acqPort) *acqPort = nullptr;
  if (!ev) return result;
  MkStore* store = mCellObject_Row->GetRowSpaceStore(ev);
  if (acqPort && store) *acqPort = store->AcquireStoreHandle(ev);
  return ev->mEnv_ErrorCode;
}

// Reads a cell that refers to a row or table. A row oid atom gives its oid and true, a table oid
// atom its oid and false, and other content or no atom gives the absent id and false. Callers must
// therefore test the id to tell a table from no reference.
MkResult MkCellObject::GetChildOid(IMorkEnv* mev, MkOid* outOid, bool* outIsRow) {
  if (outOid) *outOid = MkOid{0, kMkId_Absent};
  MkResult result = 0;
  MkCell* cell = nullptr;
  MkEnv* ev = CanUseCell(mev, true, &result, &cell);
  if (!ev) return result;
  const MkAtom* atom = cell->mCell_Atom;
  const bool isOid = atom && (atom->mAtom_Kind == MkAtom_kKindRowOid || atom->mAtom_Kind == MkAtom_kKindTableOid);
  // The kind test must come first, since only these two kinds are read as MkOidAtom.
  if (isOid && outOid) *outOid = static_cast<const MkOidAtom*>(atom)->mOidAtom_Oid;
  if (outIsRow) *outIsRow = isOid && atom->mAtom_Kind == MkAtom_kKindRowOid;
  return ev->mEnv_ErrorCode;
}
