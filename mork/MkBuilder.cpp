/*
 * Turns the parser's callbacks into changes to a store. Defaults for form and scope are set when
 * the port begins and are handed down from table to row to cell, with dictionaries starting from
 * the same defaults. Cells met inside a row gather in a buffer and are merged into the row when it
 * ends, or sooner if the buffer cannot widen or another row begins. Cells of a meta section
 * outside a row instead pick a builder field, which the value that follows overwrites. Each begin
 * callback must come before the values and the end callback that belong to it, because they act on
 * the current table, row, cell or target it left behind.
 */
#include "mork/MkBuilder.h"

#include <new>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"
#include "mork/MkStore.h"
#include "mork/MkTable.h"
#include "mork/mork_format.h"

using namespace mork_format;

namespace {

const char kGlitchWarning[] = "parsing glitch";

}  // namespace

MkBuilder::MkBuilder(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStream* stream, uint32_t bytesPerParseSegment,
                     IMorkHeap* slotHeap, MkStore* store)
    : MkParser(ev, usage, heap, stream, bytesPerParseSegment, slotHeap) {
  // Without a store the node keeps the tag its base gave it, so it never counts as a builder. The
  // store is held weakly, whereas the current table is held strongly while it is being read.
  if (!store) {
    ev->NilPointerError();
    return;
  }
  SlotWeak(store, ev, &mBuilder_Store);
  if (ev->Good()) mNode_ClassTag = MkTag_kBuilder;
}

MkBuilder::~MkBuilder() {
  // There is no environment in a destructor, so CloseBuilder has to cope with a null one.
  if (IsOpenNode()) CloseBuilder(nullptr);
}

void MkBuilder::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseBuilder(ev);
  MarkShut();
}

void MkBuilder::CloseBuilder(MkEnv* ev) {
  // The uses have to be given back before the array is freed, since this reads the cells. Pointing
  // mBuilder_Cells back to the built-in buffer afterwards keeps a second close from freeing the
  // array twice.
  if (ev) ReleaseBufferedCells(ev);
  mBuilder_CellCount = 0;
  if (mBuilder_Cells != mBuilder_CellBuffer && mParser_Heap) mParser_Heap->Free(ev, mBuilder_Cells);
  mBuilder_Cells = mBuilder_CellBuffer;
  mBuilder_CellRoom = kCellBatch;
  mBuilder_Row = nullptr;
  mBuilder_Cell = nullptr;
  if (mBuilder_Table) SlotStrong<MkTable>(nullptr, ev, &mBuilder_Table);
  if (mBuilder_Store) SlotWeak<MkStore>(nullptr, ev, &mBuilder_Store);
  // The base is closed last because mParser_Heap is still needed above to free the cells.
  CloseParser(ev);
}

void MkBuilder::ReleaseBufferedCells(MkEnv* ev) {
  // Only the uses of atoms a row did not take are given back: a cell is cleared when it is taken
  // into use again.
  for (uint32_t i = 0; i < mBuilder_CellCount; ++i) {
    if (mBuilder_Cells[i].mCell_Atom) mBuilder_Cells[i].SetAtom(ev, nullptr, nullptr);
  }
  mBuilder_CellCount = 0;
  // The current cell pointed into the buffer just emptied; clearing it makes a value that arrives
  // without a new cell an error instead of a write to a stale slot.
  mBuilder_Cell = nullptr;
}

// Doubles the room up to kMaxCellBatch. On failure the old buffer stays in use, and the caller
// checks the environment to tell a real error from a buffer that is already at its limit.
// mBuilder_Cell is not moved along, so it must not be in use across this call; OnCellBegin clears
// it first.
bool MkBuilder::WidenCellBuffer(MkEnv* ev) {
  if (mBuilder_CellRoom >= kMaxCellBatch || !mParser_Heap) return false;
  const uint32_t room = mBuilder_CellRoom * 2 < kMaxCellBatch ? mBuilder_CellRoom * 2 : kMaxCellBatch;
  MkCell* cells = static_cast<MkCell*>(MkHeapAlloc(ev, mParser_Heap, size_t(room) * sizeof(MkCell)));
  if (!cells) return false;
  // The heap returns raw memory, so each slot is constructed, the unused ones as empty cells. The
  // old array is then freed without cutting its atoms' uses, because the copies carry them on.
  for (uint32_t i = 0; i < room; ++i) new (&cells[i]) MkCell(i < mBuilder_CellCount ? mBuilder_Cells[i] : MkCell());
  if (mBuilder_Cells != mBuilder_CellBuffer) mParser_Heap->Free(ev, mBuilder_Cells);
  mBuilder_Cells = cells;
  mBuilder_CellRoom = room;
  return true;
}

// Merges the buffered cells into the current row, then releases what the row did not take. Without
// a row the cells are simply dropped and their uses given back.
void MkBuilder::FlushCells(MkEnv* ev) {
  if (mBuilder_Row && mBuilder_CellCount)
    mBuilder_Row->TakeCells(ev, mBuilder_Cells, mBuilder_CellCount, mBuilder_Store);
  ReleaseBufferedCells(ev);
}

void MkBuilder::LookUpMidYarn(MkEnv* ev, const MkMid& mid, MkYarn* yarn) { mBuilder_Store->MidToYarn(ev, mid, yarn); }

void MkBuilder::OnPortBegin(MkEnv*, const MkTextPlace&) {
  mBuilder_DefaultForm = 0;
  mBuilder_DefaultRowScope = MkScope_kRow;
  mBuilder_DefaultAtomScope = MkScope_kValue;
}

void MkBuilder::OnPortEnd(MkEnv*, const MkTextSpan&) {}

// Every glitch is a warning: the parse goes on.
void MkBuilder::OnPortGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnGroupGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnPortRowGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnTableGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnMetaGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnRowGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnDictGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnAliasGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }
void MkBuilder::OnCellGlitch(MkEnv* ev, const MkGlitch&) { ev->NewWarning(kGlitchWarning); }

void MkBuilder::OnGroupBegin(MkEnv*, const MkTextPlace& place, uint32_t groupId) {
  mParser_InGroup = 1;
  MkStore* store = mBuilder_Store;
  if (!store) return;
  // Keeps the next group identity above each id read: id 7 raises 3 to 8, and a later id 2 leaves
  // it at 8.
  if (store->mStore_CommitGroupIdentity <= groupId) store->mStore_CommitGroupIdentity = groupId + 1;
  // Zero means not yet set, so the first two groups fill the two positions and later ones change
  // neither.
  if (store->mStore_FirstCommitGroupPos == 0) {
    store->mStore_FirstCommitGroupPos = int32_t(place.mPlace_Pos);
  } else if (store->mStore_SecondCommitGroupPos == 0) {
    store->mStore_SecondCommitGroupPos = int32_t(place.mPlace_Pos);
  }
}

void MkBuilder::OnGroupCommit(MkEnv*, const MkTextSpan&) {}
void MkBuilder::OnGroupAbort(MkEnv* ev, const MkTextSpan&) { ev->StubMethodOnlyError(); }
void MkBuilder::OnPortRowBegin(MkEnv* ev, const MkTextPlace&, const MkMid&, bool) { ev->StubMethodOnlyError(); }
void MkBuilder::OnPortRowEnd(MkEnv* ev, const MkTextSpan&) { ev->StubMethodOnlyError(); }

void MkBuilder::OnTableBegin(MkEnv* ev, const MkTextPlace&, const MkMid& mid, bool cutAllRows) {
  mBuilder_TableForm = mBuilder_DefaultForm;
  mBuilder_TableRowScope = mBuilder_DefaultRowScope;
  mBuilder_TableAtomScope = mBuilder_DefaultAtomScope;
  // No kind is the mark that lets OnTableEnd notice a table whose meta never named one.
  mBuilder_TableKind = MkToken_kNoKind;
  mBuilder_TablePriority = MkTable_kMaxPriority;
  mBuilder_TableUnique = mBuilder_TableVerbose = 0;
  MkTable* table = mBuilder_Store->MidToTable(ev, mid);
  // The strong reference keeps the table alive until OnTableEnd. A null table is stored as well,
  // and is reported there.
  SlotStrong(table, ev, &mBuilder_Table);
  if (table) {
    // Rows written without a scope belong to the table's own row space when it has one, not to the
    // port's default.
    if (table->mTable_RowSpace) mBuilder_TableRowScope = table->mTable_RowSpace->SpaceScope();
    if (cutAllRows) table->CutAllRows(ev);
  }
}

void MkBuilder::OnTableEnd(MkEnv* ev, const MkTextSpan&) {
  if (mBuilder_Table) {
    // The status characters were gathered while the meta was read and take effect here. The
    // priority is replaced, falling back to the maximum when no digit was given, while the flag
    // bits are only added, so a set bit survives a table that omits it.
    mBuilder_Table->mTable_Priority = mBuilder_TablePriority;
    if (mBuilder_TableUnique) mBuilder_Table->mTable_Flags |= MkTable_kUniqueBit;
    if (mBuilder_TableVerbose) mBuilder_Table->mTable_Flags |= MkTable_kVerboseBit;
    SlotStrong<MkTable>(nullptr, ev, &mBuilder_Table);
  } else {
    ev->NewError("nil mBuilder_Table");
  }
  mBuilder_Row = nullptr;
  mBuilder_Cell = nullptr;
  mBuilder_TablePriority = MkTable_kMaxPriority;
  mBuilder_TableUnique = mBuilder_TableVerbose = 0;
  if (mBuilder_TableKind == MkToken_kNoKind) ev->NewError("missing table kind");
  mBuilder_TableAtomScope = mBuilder_RowAtomScope = mBuilder_CellAtomScope = mBuilder_DefaultAtomScope;
  mBuilder_CutNextRow = mBuilder_CutNextCell = 0;
}

void MkBuilder::OnMetaBegin(MkEnv*, const MkTextPlace&) {}
void MkBuilder::OnMetaEnd(MkEnv*, const MkTextSpan&) {}
void MkBuilder::OnRowCutMark(MkEnv*) { mBuilder_CutNextRow = 1; }

void MkBuilder::OnRowBegin(MkEnv* ev, const MkTextPlace&, const MkMid& mid, bool cutAllColumns) {
  // A row met while another row's cells are buffered (a row inside a row meta) takes them first.
  if (mBuilder_Row && mBuilder_CellCount) FlushCells(ev);
  mBuilder_RowForm = mBuilder_CellForm = mBuilder_TableForm;
  mBuilder_RowAtomScope = mBuilder_CellAtomScope = mBuilder_TableAtomScope;
  mBuilder_RowScope = mBuilder_TableRowScope;
  MkMid scoped = mid;
  // Only an id with neither text nor scope takes the table's row scope; a scope given in the mid
  // is kept.
  if (!scoped.mMid_Buf && scoped.mMid_Oid.mOid_Scope == 0) scoped.mMid_Oid.mOid_Scope = mBuilder_TableRowScope;
  MkRow* row = mBuilder_Store->MidToRow(ev, scoped);
  mBuilder_Row = row;
  if (row && cutAllColumns) row->CutAllColumns(ev);
  if (row && mBuilder_Table) {
    MkTable* table = mBuilder_Table;
    // A row inside the table's meta becomes its meta row and not a member. The first one is
    // counted as a use, meeting the same row again changes nothing, and a different row is an
    // error.
    if (mParser_InMeta) {
      if (!table->mTable_MetaRow) {
        table->mTable_MetaRow = row;
        table->mTable_MetaRowOid = row->mRow_Oid;
        row->AddRowGcUse(ev);
      } else if (table->mTable_MetaRow != row) {
        ev->NewError("duplicate table meta row");
      }
    } else if (mBuilder_CutNextRow) {
      table->CutRow(ev, row);
    } else {
      table->AddRow(ev, row);
    }
  }
  // The cut mark covers a single row and is spent even when no table is open.
  mBuilder_CutNextRow = 0;
}

void MkBuilder::OnRowPosition(MkEnv* ev, uint32_t position) {
  if (mBuilder_Row && mBuilder_Table && !mParser_InMeta) {
    // The position is clamped before it becomes signed: 0x80000000 would otherwise turn negative,
    // and is passed as 0x7FFFFFFF.
    mBuilder_Table->MoveRow(ev, mBuilder_Row, 0, int32_t(position > 0x7FFFFFFF ? 0x7FFFFFFF : position));
  }
}

void MkBuilder::OnRowEnd(MkEnv* ev, const MkTextSpan&) {
  if (mBuilder_Row) {
    // The flush needs mBuilder_Row, so the row is cleared after it. Once it is null, meta cells go
    // to builder fields again instead of the buffer.
    FlushCells(ev);
  } else {
    ev->NewError("nil mBuilder_Row");
  }
  mBuilder_CutNextRow = mBuilder_CutNextCell = 0;
  mBuilder_Row = nullptr;
  mBuilder_Cell = nullptr;
}

void MkBuilder::OnDictBegin(MkEnv*, const MkTextPlace&) {
  // The dictionary's own meta may overwrite these two through mBuilder_MetaTarget, and the aliases
  // after it then use the new values.
  mBuilder_DictForm = mBuilder_CellForm = mBuilder_DefaultForm;
  mBuilder_DictAtomScope = mBuilder_CellAtomScope = mBuilder_DefaultAtomScope;
}

void MkBuilder::OnDictEnd(MkEnv*, const MkTextSpan&) {
  mBuilder_DictForm = 0;
  mBuilder_DictAtomScope = 0;
}

void MkBuilder::OnAlias(MkEnv* ev, const MkTextSpan&, const MkMid& mid) {
  if (!mParser_InDict) {
    ev->NewError("alias not in dict");
    return;
  }
  MkMid scoped = mid;
  // The dictionary's scope replaces whatever scope the mid carries, unlike for rows and values,
  // where a given scope wins.
  scoped.mMid_Oid.mOid_Scope = mBuilder_DictAtomScope;
  mBuilder_Store->AddAlias(ev, scoped, mBuilder_DictForm);
}

void MkBuilder::OnCellCutMark(MkEnv*) { mBuilder_CutNextCell = 1; }

void MkBuilder::OnCellBegin(MkEnv* ev, const MkTextPlace&, const MkMid* mid, const MkBuf* name) {
  const uint8_t change = mBuilder_CutNextCell ? MkChange_kCut : MkChange_kAdd;
  // The mark is consumed before any check, so a cell that is refused below does not pass its cut
  // on to the next one.
  mBuilder_CutNextCell = 0;
  mBuilder_CellAtomScope = mBuilder_RowAtomScope;
  mBuilder_Cell = nullptr;
  uint32_t column = 0;
  uint32_t scope = MkScope_kColumn;
  if (mid) {
    column = mid->mMid_Oid.mOid_Id;
    if (mid->mMid_Buf) {
      // Text in a column mid names a scope. A row cell goes on with the id alone, but the meta
      // branch below turns away anything outside the column scope.
      scope = mBuilder_Store->BufToToken(ev, mid->mMid_Buf);
      ev->NewWarning("column mids need column scope");
    }
  } else if (name) {
    column = mBuilder_Store->BufToToken(ev, name);
  } else {
    ev->NilPointerError();
    return;
  }
  if (mBuilder_Row && ev->Good()) {
    if (column > MkCell::kMaxColumn) {
      MkCell::ColumnTooBigError(ev);
      return;
    }
    // If the buffer is full and cannot widen, the cells so far are merged early. That resets the
    // count to 0, so the slot taken next is within bounds again.
    if (mBuilder_CellCount >= mBuilder_CellRoom && !WidenCellBuffer(ev)) {
      if (ev->Bad()) return;
      FlushCells(ev);  // the widest row there can be: the merge reports what does not fit
    }
    MkCell& cell = mBuilder_Cells[mBuilder_CellCount++];
    cell = MkCell();
    cell.SetColumnAndChange(column, change);
    mBuilder_Cell = &cell;
    return;
  }
  if (!mParser_InMeta || ev->Bad()) return;
  // Cleared first, so an unknown meta column leaves no target and its value is ignored instead of
  // landing in the previous cell's field.
  mBuilder_MetaTarget = nullptr;
  if (scope != MkScope_kColumn) {
    ev->NewWarning("expected column scope");
    return;
  }
  // The table is tested before the dictionary and the row, so within a table the same column
  // number refers to the table's field.
  if (mParser_InTable) {
    if (column == kMetaAtomScope) mBuilder_MetaTarget = &mBuilder_TableAtomScope;
    if (column == kMetaForm) mBuilder_MetaTarget = &mBuilder_TableForm;
    if (column == kMetaKind) mBuilder_MetaTarget = &mBuilder_TableKind;
    if (column == kMetaRowScope) mBuilder_MetaTarget = &mBuilder_TableRowScope;
    if (column == kMetaStatus) mBuilder_MetaTarget = &mBuilder_TableStatus;
  } else if (mParser_InDict) {
    if (column == kMetaForm) mBuilder_MetaTarget = &mBuilder_DictForm;
    if (column == kMetaAtomScope) mBuilder_MetaTarget = &mBuilder_DictAtomScope;
  } else if (mParser_InRow) {
    if (column == kMetaRowScope) mBuilder_MetaTarget = &mBuilder_RowScope;
    if (column == kMetaForm) mBuilder_MetaTarget = &mBuilder_RowForm;
    if (column == kMetaAtomScope) mBuilder_MetaTarget = &mBuilder_RowAtomScope;
  }
}

void MkBuilder::OnCellForm(MkEnv* ev, uint32_t form) {
  if (mBuilder_Cell) {
    // This has to arrive before the cell's text, because SetCellText reads the form when it makes
    // the atom.
    mBuilder_CellForm = form;
  } else {
    ev->NewError("nil mBuilder_Cell");
  }
}

void MkBuilder::OnCellEnd(MkEnv*, const MkTextSpan&) {
  mBuilder_MetaTarget = nullptr;
  mBuilder_CellAtomScope = mBuilder_RowAtomScope;
}

// Handles a whole cell in one call. False means nothing was touched and the caller must use the
// separate callbacks, which also deal with cut marks and a full buffer. True means the cell was
// taken, even if its value could not be found and an error was set. Non-null text is the value;
// otherwise id names it.
bool MkBuilder::TakePlainCell(MkEnv* ev, uint32_t column, const MkBuf* text, uint32_t id) {
  if (!mBuilder_Row || mBuilder_CutNextCell || column > MkCell::kMaxColumn || mBuilder_CellCount >= mBuilder_CellRoom ||
      ev->Bad())
    return false;
  // What OnCellBegin, OnValue or OnValueMid and OnCellEnd do for such a cell.
  mBuilder_CellAtomScope = mBuilder_RowAtomScope;
  MkCell& cell = mBuilder_Cells[mBuilder_CellCount++];
  cell = MkCell();
  cell.SetColumnAndChange(column, MkChange_kAdd);
  mBuilder_Cell = &cell;
  if (text) {
    const auto* body = static_cast<const uint8_t*>(text->mBuf_Body ? text->mBuf_Body : "");
    if (MkAtom* atom = mBuilder_Store->TextToAtom(ev, body, text->mBuf_Fill, mBuilder_CellForm)) {
      // The cell was just reset and holds no earlier atom, so the pointer can be stored directly
      // as long as the new use is counted by hand.
      MkAtom::AddCellUse(atom);
      cell.mCell_Atom = atom;
    }
  } else if (MkAtomSpace* space =
                 mBuilder_CellAtomScope == MkScope_kValue ? mBuilder_Store->mStore_GroundAtomSpace : nullptr) {
    // An atom of the value space, as nearly every cell names, is looked up there at once.
    if (MkBookAtom* atom = space->mAtomSpace_AtomAids.GetAid(ev, id)) {
      MkAtom::AddCellUse(atom);
      cell.mCell_Atom = atom;
    } else {
      // The slower path repeats the lookup, and reports the undefined alias.
      SetCellAlias(ev, MkOid{mBuilder_CellAtomScope, id});
    }
  } else {
    SetCellAlias(ev, MkOid{mBuilder_CellAtomScope, id});
  }
  mBuilder_MetaTarget = nullptr;
  return true;
}

void MkBuilder::SetCellText(MkEnv* ev, const MkBuf& value) {
  MkYarn yarn;
  yarn.mYarn_Buf = value.mBuf_Body ? value.mBuf_Body : const_cast<char*>("");
  // The yarn borrows the parser's bytes, with size equal to fill, and the true below lets the
  // store add the value if it is not there yet.
  yarn.mYarn_Fill = yarn.mYarn_Size = value.mBuf_Fill;
  yarn.mYarn_Form = mBuilder_CellForm;
  MkAtom* atom = mBuilder_Store->YarnToAtom(ev, &yarn, true);
  mBuilder_Cell->SetAtom(ev, atom, nullptr);
}

void MkBuilder::SetCellAlias(MkEnv* ev, const MkOid& oid) {
  MkBookAtom* atom = nullptr;
  if (ev->Good()) {
    MkAtomSpace* space = mBuilder_Store->FindAtomSpace(ev, oid.mOid_Scope);
    atom = space ? space->mAtomSpace_AtomAids.GetAid(ev, oid.mOid_Id) : nullptr;
  }
  if (atom) {
    // An alias that is not found leaves the cell in the buffer without an atom. The error is
    // raised only if none is pending, so the first cause is kept.
    mBuilder_Cell->SetAtom(ev, atom, nullptr);
  } else if (ev->Good()) {
    ev->NewError("undefined cell value alias");
  }
}

void MkBuilder::OnValue(MkEnv* ev, const MkTextSpan&, const MkBuf& value) {
  if (mBuilder_Cell) {
    SetCellText(ev, value);
    return;
  }
  if (!mParser_InMeta) {
    ev->NewError("nil mBuilder_Cell");
    return;
  }
  if (!mBuilder_MetaTarget) return;
  // A status is read character by character and never becomes a token. "12v" gives priority 2,
  // since the last digit wins, and sets verbose; other characters are skipped.
  if (mBuilder_MetaTarget == &mBuilder_TableStatus) {
    if (!mParser_InTable || !mBuilder_Table || value.mBuf_Fill == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(value.mBuf_Body);
    for (uint32_t i = 0; i < value.mBuf_Fill; ++i) {
      const uint8_t c = bytes[i];
      if (IsDigit(c)) mBuilder_TablePriority = uint8_t(c - '0');
      if (c == 'u' || c == 'U') mBuilder_TableUnique = 1;
      if (c == 'v' || c == 'V') mBuilder_TableVerbose = 1;
    }
    return;
  }
  const uint32_t token = mBuilder_Store->BufToToken(ev, &value);
  // A token of 0 leaves the earlier setting in place.
  if (token == 0) return;
  *mBuilder_MetaTarget = token;
  // The kind goes to the open table at once, while priority and flags wait for OnTableEnd.
  if (mBuilder_MetaTarget == &mBuilder_TableKind && mParser_InTable && mBuilder_Table)
    mBuilder_Table->mTable_Kind = token;
}

void MkBuilder::OnValueMid(MkEnv* ev, const MkTextSpan&, const MkMid& mid) {
  MkMid scoped = mid;
  if (!scoped.mMid_Buf && scoped.mMid_Oid.mOid_Scope == 0) scoped.mMid_Oid.mOid_Scope = mBuilder_CellAtomScope;
  MkOid oid;
  mBuilder_Store->MidToOid(ev, scoped, &oid);
  if (mBuilder_Cell) {
    SetCellAlias(ev, oid);
    return;
  }
  if (!mParser_InMeta) {
    ev->NewError("nil mBuilder_Cell");
    return;
  }
  if (!mBuilder_MetaTarget) return;
  if (oid.mOid_Scope != MkScope_kColumn && oid.mOid_Scope != 0) {
    ev->NewError("column space != 'c'");
    return;
  }
  // An absent id, like an earlier error, leaves the target as it was.
  if (ev->Bad() || oid.mOid_Id == kMkId_Absent) return;
  *mBuilder_MetaTarget = oid.mOid_Id;
  if (mBuilder_MetaTarget == &mBuilder_TableKind) {
    if (mParser_InTable && mBuilder_Table) {
      mBuilder_Table->mTable_Kind = oid.mOid_Id;
    } else {
      ev->NewWarning("mBuilder_TableKind not in table");
    }
  } else if (mBuilder_MetaTarget == &mBuilder_TableStatus && (!mParser_InTable || !mBuilder_Table)) {
    ev->NewWarning("mBuilder_TableStatus not in table");
  }
}

void MkBuilder::OnOidCell(MkEnv* ev, const MkMid& mid, bool isRow) {
  if (!mBuilder_Cell) {
    ev->NewError("nil mBuilder_Cell");
    return;
  }
  MkMid scoped = mid;
  // References to rows and to tables alike fall back to the row scope when the mid gives none.
  if (!scoped.mMid_Buf && scoped.mMid_Oid.mOid_Scope == 0) scoped.mMid_Oid.mOid_Scope = mBuilder_RowScope;
  MkOid oid;
  mBuilder_Store->MidToOid(ev, scoped, &oid);
  if (ev->Bad()) return;
  MkStore* store = mBuilder_Store;
  MkAtom* atom = isRow ? store->mStore_Pool.NewRowOidAtom(ev, oid, &store->mStore_Zone)
                       : store->mStore_Pool.NewTableOidAtom(ev, oid, &store->mStore_Zone);
  if (!atom) return;
  mBuilder_Cell->SetAtom(ev, atom, nullptr);
  if (isRow) {
    // The atom holds just the id, so the use is also counted on the row or table itself, if the
    // store returns one; otherwise the cell keeps the bare id.
    if (MkRow* row = store->OidToRow(ev, &oid)) row->AddRowGcUse(ev);
  } else if (MkTable* table = store->OidToTable(ev, &oid, nullptr)) {
    table->AddTableGcUse(ev);
  }
}

void MkBuilder::OnRowMid(MkEnv* ev, const MkTextSpan&, const MkMid& mid) { OnOidCell(ev, mid, true); }
void MkBuilder::OnTableMid(MkEnv* ev, const MkTextSpan&, const MkMid& mid) { OnOidCell(ev, mid, false); }
