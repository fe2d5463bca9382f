/*
 * Keeps rows as arrays of column cells, files them in a row space by oid, and finds them again by
 * cell value. The pool reallocates a row's cells when their number changes, so a cell pointer
 * taken before such a change is stale after it. Edits mark store, space and row dirty; a row
 * remembers one small change and falls back to a full rewrite when a different one follows. A row
 * space builds an index from atom id to row on the first lookup in a column, and column edits then
 * update it as they go. An atom has to leave the index while its cell still holds it, and cells
 * have to give up their atoms before their run is freed.
 */
#include "mork/MkRow.h"

#include <cstring>
#include <new>

#include "mork/MkCursor.h"
#include "mork/MkEnv.h"
#include "mork/MkRowObject.h"
#include "mork/MkStore.h"
#include "mork/MkTable.h"

// ----- cells -----

void MkCell::SetYarn(MkEnv* ev, const MkYarn* yarn, MkStore* store) {
  // A null atom leaves the cell with its old value, and an atom the cell already holds is not set
  // again.
  MkAtom* atom = store->YarnToAtom(ev, yarn, true);
  if (atom && atom != mCell_Atom) SetAtom(ev, atom, &store->mStore_Pool);
}

void MkCell::ColumnTooBigError(MkEnv* ev) { ev->NewError("column token over 24 bits"); }

// ----- pool: rows and cells -----

MkRow* MkPool::NewRow(MkEnv* ev, MkZone* zone) {
  void* piece = zone->NewPiece(ev, sizeof(MkRow));
  if (!piece) return nullptr;
  std::memset(piece, 0, sizeof(MkRow));
  return static_cast<MkRow*>(piece);
}

void MkPool::FreeRow(MkEnv* ev, MkRow* row) {
  if (!row) ev->NilPointerWarning();
}

MkCell* MkPool::NewCells(MkEnv* ev, uint32_t count, MkZone* zone) {
  if (count == 0) return nullptr;
  void* run = zone->NewRun(ev, count * uint32_t(sizeof(MkCell)));
  if (!run) return nullptr;
  MkCell* cells = static_cast<MkCell*>(run);
  for (uint32_t i = 0; i < count; ++i) new (&cells[i]) MkCell();
  return cells;
}

void MkPool::FreeCells(MkEnv* ev, MkCell* cells, MkZone* zone) {
  if (cells) zone->FreeRun(ev, cells);
}

// Grows the run to exactly newLength by allocating a new one and copying the old cells over. A row
// already long enough is left alone and counts as success. A failed allocation leaves the row as
// it was, and the length test at the end then reports false even if no error was raised.
bool MkPool::AddRowCells(MkEnv* ev, MkRow* row, uint32_t newLength, MkZone* zone) {
  if (ev->Good() && row->mRow_Length < newLength) {
    if (newLength > MkRow_kMaxLength) {
      ev->NewError("mRow_Length over max");
      return false;
    }
    MkCell* cells = NewCells(ev, newLength, zone);
    if (cells) {
      MkCell* old = row->mRow_Cells;
      // The bitwise copy hands the atoms to the new cells without touching their use counts, so
      // the old run is freed without releasing them. Cells past the old length stay as their
      // constructor left them.
      if (old) std::memcpy(static_cast<void*>(cells), old, sizeof(MkCell) * row->mRow_Length);
      row->mRow_Cells = cells;
      row->mRow_Length = uint16_t(newLength);
      ++row->mRow_Seed;
      if (old) FreeCells(ev, old, zone);
    }
  }
  return ev->Good() && row->mRow_Length >= newLength;
}

// Shrinks the run to newLength. The two branches differ in who releases atoms: a partial cut
// releases those of the dropped tail itself, while a cut to zero frees the run as it is, so
// callers must have cleared the cells first, as CutAllColumns and SetRow do.
bool MkPool::CutRowCells(MkEnv* ev, MkRow* row, uint32_t newLength, MkZone* zone) {
  if (ev->Good() && row->mRow_Length > newLength) {
    if (newLength == 0) {
      MkCell* old = row->mRow_Cells;
      row->mRow_Cells = nullptr;
      row->mRow_Length = 0;
      ++row->mRow_Seed;
      FreeCells(ev, old, zone);
    } else if (MkCell* cells = NewCells(ev, newLength, zone)) {
      MkCell* old = row->mRow_Cells;
      std::memcpy(static_cast<void*>(cells), old, sizeof(MkCell) * newLength);
      // Only the tail gives up its atoms; the first newLength cells were copied and their atoms
      // now belong to the new run.
      for (uint32_t i = newLength; i < row->mRow_Length; ++i) old[i].SetAtom(ev, nullptr, this);
      row->mRow_Cells = cells;
      row->mRow_Length = uint16_t(newLength);
      ++row->mRow_Seed;
      FreeCells(ev, old, zone);
    }
  }
  return ev->Good() && row->mRow_Length <= newLength;
}

// ----- rows -----

void MkRow::NonRowTypeError(MkEnv* ev) { ev->NewError("non MkRow"); }
void MkRow::NonRowTypeWarning(MkEnv* ev) { ev->NewWarning("non MkRow"); }
void MkRow::ZeroColumnError(MkEnv* ev) { ev->NewError(" zero mk_column"); }

// Fills in raw zeroed memory from MkPool::NewRow. The arguments are checked before the first field
// is written, so a rejected row keeps its zeroes, tag included. The row space calls this with
// length 0 and lets cells be added later.
void MkRow::InitRow(MkEnv* ev, const MkOid* oid, MkRowSpace* space, uint32_t length, MkPool* pool) {
  if (!oid || !space || !pool) {
    ev->NilPointerError();
    return;
  }
  if (length > MkRow_kMaxLength) {
    ev->NewError("mRow_Length over max");
    return;
  }
  if (oid->mOid_Id == kMkId_Absent) {
    MkRowSpace::MinusOneRidError(ev);
    return;
  }
  mRow_Space = space;
  mRow_Oid = *oid;
  mRow_Object = nullptr;
  mRow_Cells = nullptr;
  mRow_Length = uint16_t(length);
  // The seed starts from the low 16 bits of the row's address, so different rows tend to start at
  // different values; later changes only increment it, and it may wrap.
  mRow_Seed = uint16_t(reinterpret_cast<uintptr_t>(this));
  mRow_GcUses = 0;
  mRow_Pad = 0;
  mRow_Flags = 0;
  mRow_Delta = 0;
  mRow_Tag = MkRow_kTag;
  if (length) mRow_Cells = pool->NewCells(ev, length, &space->mSpace_Store->mStore_Zone);
  // A new row has no earlier state to record a change against, so it starts out as a full rewrite.
  if (MaybeDirtySpaceStoreAndRow()) SetAll();
}

uint8_t MkRow::AddRowGcUse(MkEnv* ev) {
  if (!IsRow()) {
    NonRowTypeError(ev);
    return mRow_GcUses;
  }
  // The count sticks at its maximum: once there the true number of uses is unknown, so CutRowGcUse
  // no longer lowers it either.
  if (mRow_GcUses < MkRow_kGcUsesMax) ++mRow_GcUses;
  return mRow_GcUses;
}

uint8_t MkRow::CutRowGcUse(MkEnv* ev) {
  if (!IsRow()) {
    NonRowTypeWarning(ev);
    return mRow_GcUses;
  }
  if (mRow_GcUses == 0) {
    ev->NewWarning("mRow_GcUses underflow");
  } else if (mRow_GcUses < MkRow_kGcUsesMax) {
    --mRow_GcUses;
  }
  return mRow_GcUses;
}

// Returns whether the row was marked dirty, which callers use to decide if a change needs
// recording. A store that can be dirtied passes that ability to its space, where it stays set; a
// space that already has it marks the row even when the store does not.
bool MkRow::MaybeDirtySpaceStoreAndRow() {
  MkRowSpace* space = mRow_Space;
  if (!space) return false;
  if (space->mSpace_Store && space->mSpace_Store->mStore_CanDirty) {
    space->mSpace_Store->SetNodeDirty();
    space->mSpace_CanDirty = true;
  }
  if (!space->mSpace_CanDirty) return false;
  mRow_Flags |= MkRow_kDirtyFlag;
  space->SetNodeDirty();
  return true;
}

// Packs column and change code into one number: column 0x81 with code 2 gives 0x8102. The same
// note twice changes nothing, while a different second note cannot be held and turns the row into
// a rewrite. A row already in rewrite needs no note.
void MkRow::NoteRowChange(uint32_t column, uint8_t change) {
  if (IsRowRewrite()) return;
  const uint32_t note = (column << 8) | change;
  if (mRow_Delta == 0) {
    mRow_Delta = note;
  } else if (mRow_Delta != note) {
    mRow_Flags |= MkRow_kRewriteFlag | MkRow_kDirtyFlag;
  }
}

void MkRow::SetAll() {
  mRow_Flags |= MkRow_kRewriteFlag | MkRow_kDirtyFlag;
  mRow_Delta = 0;
}

// Scans the cells in order, so the cost grows with the row's length. When the column is missing
// the result is null and outPos, if given, is -1. The returned pointer lasts only until the cells
// are reallocated.
MkCell* MkRow::GetCell(MkEnv*, uint32_t column, int32_t* outPos) const {
  for (uint32_t i = 0; i < mRow_Length; ++i) {
    if (mRow_Cells[i].GetColumn() == column) {
      if (outPos) *outPos = int32_t(i);
      return &mRow_Cells[i];
    }
  }
  if (outPos) *outPos = -1;
  return nullptr;
}

// Positions below zero or past the end give null, which lets SeekColumn and NextColumn step off
// the row without a check of their own.
MkCell* MkRow::CellAt(MkEnv*, int64_t pos) const {
  return pos >= 0 && pos < int64_t(mRow_Length) ? &mRow_Cells[pos] : nullptr;
}

MkAtom* MkRow::GetCellAtom(MkEnv* ev, uint32_t column) const {
  if (ev->Bad()) return nullptr;
  MkCell* cell = GetCell(ev, column, nullptr);
  return cell ? cell->mCell_Atom : nullptr;
}

uint32_t MkRow::GetCellAtomAid(MkEnv* ev, uint32_t column) const {
  return MkAtom::GetBookAtomAid(GetCellAtom(ev, column));
}

void MkRow::SeekColumn(MkEnv* ev, int64_t pos, uint32_t* outColumn, MkYarn* outYarn) const {
  MkCell* cell = CellAt(ev, pos);
  if (outColumn) *outColumn = cell ? cell->GetColumn() : 0;
  if (outYarn) MkAtom::GetYarn(cell ? cell->mCell_Atom : nullptr, outYarn);
}

// Column 0 is both the start and the end of a walk: pass 0 to get the first column, then pass back
// what came out until it is 0 again. Position is found anew from the column at each step, so a
// column cut in between ends the walk early.
void MkRow::NextColumn(MkEnv* ev, uint32_t* ioColumn, MkYarn* outYarn) const {
  MkCell* next = nullptr;
  if (*ioColumn == 0) {
    next = CellAt(ev, 0);
  } else {
    int32_t pos = -1;
    if (GetCell(ev, *ioColumn, &pos)) next = CellAt(ev, int64_t(pos) + 1);
  }
  *ioColumn = next ? next->GetColumn() : 0;
  if (outYarn) MkAtom::GetYarn(next ? next->mCell_Atom : nullptr, outYarn);
}

// Call this while the cell still holds the atom, since the atom's id is the key to remove. Only
// book atoms are kept in indexes, and others return at once.
void MkRow::CutIndexedAtom(MkEnv* ev, uint32_t column, MkAtom* atom) {
  if (!mRow_Space->HasIndexes() || !atom || !atom->IsBook()) return;
  if (MkAtomRowMap* index = mRow_Space->FindMap(ev, column)) index->CutInt(ev, MkAtom::GetBookAtomAid(atom));
}

// Sets the column to the yarn's value, appending a cell if the row lacks the column. A new cell is
// recorded as a change when it is made, an existing one only if its atom really differs.
void MkRow::AddColumn(MkEnv* ev, uint32_t column, const MkYarn* yarn, MkStore* store) {
  if (ev->Bad()) return;
  if (column > MkCell::kMaxColumn) {
    MkCell::ColumnTooBigError(ev);
    return;
  }
  int32_t pos = -1;
  MkCell* cell = GetCell(ev, column, &pos);
  const bool existed = cell != nullptr;
  if (!existed) {
    ++mRow_Seed;
    const bool dirty = MaybeDirtySpaceStoreAndRow();
    if (!store->mStore_Pool.AddRowCells(ev, this, uint32_t(mRow_Length) + 1, &store->mStore_Zone)) return;
    // The new cell has to be looked up in the row after AddRowCells, because that call replaced
    // the run.
    cell = &mRow_Cells[mRow_Length - 1];
    cell->SetColumnAndChange(column, dirty ? MkChange_kAdd : MkChange_kNil);
    if (dirty) NoteRowChange(column, MkChange_kAdd);
  }
  MkAtom* atom = store->YarnToAtom(ev, yarn, true);
  // With no atom a newly added cell stays in the row without a value. With the same atom there is
  // nothing to release, index or record.
  if (!atom || atom == cell->mCell_Atom) return;
  MkAtomRowMap* index = mRow_Space->HasIndexes() ? mRow_Space->FindMap(ev, column) : nullptr;
  MkAtom* old = cell->mCell_Atom;
  // The old id is taken out of the index before SetAtom, which gives up the cell's hold on the old
  // atom.
  if (index && old && old->IsBook()) index->CutInt(ev, MkAtom::GetBookAtomAid(old));
  cell->SetAtom(ev, atom, &store->mStore_Pool);
  if (existed) {
    ++mRow_Seed;
    if (MaybeDirtySpaceStoreAndRow()) NoteRowChange(column, MkChange_kAdd);
  }
  if (index && atom->IsBook()) index->AddInt(ev, MkAtom::GetBookAtomAid(atom), this);
}

// Removes the column and closes the gap, keeping the order of the other cells. A column the row
// lacks is no error and does not dirty the row.
void MkRow::CutColumn(MkEnv* ev, uint32_t column) {
  int32_t pos = -1;
  MkCell* cell = GetCell(ev, column, &pos);
  if (!cell) return;
  MkStore* store = GetRowSpaceStore(ev);
  if (!store) return;
  if (MaybeDirtySpaceStoreAndRow()) NoteRowChange(column, MkChange_kCut);
  CutIndexedAtom(ev, column, cell->mCell_Atom);
  cell->SetAtom(ev, nullptr, &store->mStore_Pool);
  MORK_ASSERT(mRow_Length != 0);
  if (mRow_Length == 0) return;
  const uint32_t last = mRow_Length - 1u;
  // With five cells and pos 1, last is 4 and three cells move down, so position 4 briefly repeats
  // position 3. For the final cell the size is zero and nothing moves.
  std::memmove(static_cast<void*>(&mRow_Cells[pos]), &mRow_Cells[pos + 1], sizeof(MkCell) * (last - uint32_t(pos)));
  // Blanks the repeated final cell. CutRowCells releases the atoms of the tail it drops, and
  // without this it would release one that the cell before it now owns.
  mRow_Cells[last] = MkCell();
  store->mStore_Pool.CutRowCells(ev, this, last, &store->mStore_Zone);
}

void MkRow::CutAllColumns(MkEnv* ev) {
  MkStore* store = GetRowSpaceStore(ev);
  if (!store) return;
  if (MaybeDirtySpaceStoreAndRow()) SetAll();
  for (uint32_t i = 0; i < mRow_Length; ++i) {
    // Each cell leaves its index and then releases its atom, both before the cut below, because a
    // cut to zero frees the run without releasing anything.
    CutIndexedAtom(ev, mRow_Cells[i].GetColumn(), mRow_Cells[i].mCell_Atom);
    mRow_Cells[i].SetAtom(ev, nullptr, &store->mStore_Pool);
  }
  store->mStore_Pool.CutRowCells(ev, this, 0, &store->mStore_Zone);
}

namespace {

// Where each column stands in a row while cells are merged into it: an open-addressing table sized
// for the merge, so that a merge costs time in proportion to the cells involved, however wide the
// row. Small tables live on the stack.
class ColumnPlaces {
 public:
  static constexpr int32_t kAbsent = -1;

  // The slot count is a power of two, so the mask can stand for a modulo, and at least twice the
  // members, so a probe meets an empty slot. Up to 64 members fit in the 128 inline slots; 65 need
  // 256 and go to the heap. Check Good() before use, since that allocation can fail.
  ColumnPlaces(MkEnv* ev, IMorkHeap* heap, uint32_t members) : ev_(ev), heap_(heap) {
    uint32_t slots = 16;
    while (slots < 2 * uint64_t(members)) slots *= 2;
    mask_ = slots - 1;
    slots_ = slots <= kInline ? inline_ : static_cast<Slot*>(MkHeapAlloc(ev, heap, size_t(slots) * sizeof(Slot)));
    if (slots_) Clear();
  }
  ~ColumnPlaces() {
    if (slots_ && slots_ != inline_) MkHeapFree(ev_, heap_, slots_);
  }
  ColumnPlaces(const ColumnPlaces&) = delete;
  ColumnPlaces& operator=(const ColumnPlaces&) = delete;

  bool Good() const { return slots_ != nullptr; }
  void Clear() {
    for (uint32_t i = 0; i <= mask_; ++i) slots_[i] = Slot{kEmpty, kAbsent};
  }
  // The place of the column, kAbsent when it is not in the row.
  int32_t& At(uint32_t column) {
    // The shift is done before the mask. The product mixes the column's bits so that neighbouring
    // columns spread over the table, and collisions go to the next slot, wrapping at the end.
    uint32_t i = (column * 0x9E3779B1u) >> 7 & mask_;
    while (slots_[i].column != kEmpty && slots_[i].column != column) i = (i + 1) & mask_;
    // Asking for an absent column claims a slot for it, with kAbsent as its place, so the caller
    // can write through the reference. The table does not grow, so earlier references stay valid
    // until Clear.
    if (slots_[i].column == kEmpty) slots_[i].column = column;
    return slots_[i].place;
  }

 private:
  struct Slot {
    uint32_t column;
    int32_t place;
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;  // above every 24-bit column
  static constexpr uint32_t kInline = 128;

  MkEnv* ev_;
  IMorkHeap* heap_;
  uint32_t mask_ = 0;
  Slot* slots_ = nullptr;
  Slot inline_[kInline];
};

// Marks a place emptied by a cut during a merge: no cell has the change code 0xFF.
constexpr uint32_t kEmptiedDelta = 0xFFFFFFFF;

}  // namespace

// Merges incoming cells into the row in their order, moving atoms instead of copying them.
// Whatever the row does not take stays in the incoming array: replaced values, atoms on cut cells,
// and the rest after an error. The caller still has to deal with those. Dirty marks and indexes
// are not touched here.
void MkRow::TakeCells(MkEnv* ev, MkCell* cells, uint32_t count, MkStore* store) {
  if (!cells || count == 0 || ev->Bad()) return;
  ++mRow_Seed;
  const uint32_t oldLength = mRow_Length;
  // A new row, as most are while a file is read, whose cells add distinct columns takes them as
  // they come: the columns' low six bits, distinct for such a row's columns nearly always, tell
  // that without a table of places. Anything else (a cut, a column twice, a bit shared) merges.
  if (oldLength == 0 && count <= 64) {
    uint64_t seen = 0;
    uint32_t i = 0;
    for (; i < count; ++i) {
      // Columns 0x80 and 0xC0 both give bit 0, so they take the merge path although they differ; a
      // shared bit costs only time. 64 cells is the most that can have distinct bits.
      const uint64_t bit = uint64_t(1) << (cells[i].GetColumn() & 63);
      if ((seen & bit) || cells[i].GetChange() == MkChange_kCut) break;
      seen |= bit;
    }
    if (i == count) {
      if (!store->mStore_Pool.AddRowCells(ev, this, count, &store->mStore_Zone)) {
        if (ev->Good()) ev->NewError("cannot take cells");
        return;
      }
      for (i = 0; i < count; ++i) {
        mRow_Cells[i] = cells[i];
        // The row owns the atom now; clearing the incoming cell leaves it with one owner.
        cells[i].mCell_Atom = nullptr;
      }
      return;
    }
  }
  // Sized for the old cells plus the incoming ones, which bounds the distinct columns even if none
  // coincide.
  ColumnPlaces places(ev, store->mPort_Heap, oldLength + count);
  if (!places.Good()) return;
  // First count the cells to append: incoming columns the row lacks at their turn (a cut earlier
  // in the same merge makes a column lacking again). A new row, as most are while a file is read,
  // takes room for every incoming cell that is not a cut.
  uint32_t adds = 0;
  // This may count too many, as a column that comes twice is counted twice; the surplus places are
  // dropped when the length is set at the end.
  if (oldLength == 0) {
    for (uint32_t i = 0; i < count; ++i) adds += cells[i].GetChange() != MkChange_kCut;
  } else {
    for (uint32_t j = 0; j < oldLength; ++j) places.At(mRow_Cells[j].GetColumn()) = int32_t(j);
    for (uint32_t i = 0; i < count; ++i) {
      int32_t& place = places.At(cells[i].GetColumn());
      if (cells[i].GetChange() == MkChange_kCut) {
        place = ColumnPlaces::kAbsent;
      } else if (place == ColumnPlaces::kAbsent) {
        // The 0 only marks the column as present from here on. With column A in the row, the
        // incoming cut A, add A, add A counts one addition: the cut makes A lacking, the first add
        // is counted and the second finds it.
        place = 0;
        ++adds;
      }
    }
    // The counting pass overwrote places with markers, so the merge has to start from an empty
    // table.
    places.Clear();
  }
  if (adds) {
    if (oldLength + adds > MkRow_kMaxLength) {
      ev->NewError("mRow_Length over max");
      return;
    }
    // This sets mRow_Length to the full room at once, with blank cells behind the old ones. From
    // here on `used` tells how many are really filled.
    if (!store->mStore_Pool.AddRowCells(ev, this, oldLength + adds, &store->mStore_Zone)) {
      if (ev->Good()) ev->NewError("cannot take cells");
      return;
    }
  }
  // Then merge in order: a column already there takes the new value in its place, a new column is
  // appended, a cut empties its place; emptied places close up at the end, keeping the order.
  for (uint32_t j = 0; j < oldLength; ++j) places.At(mRow_Cells[j].GetColumn()) = int32_t(j);
  uint32_t used = oldLength;
  uint32_t emptied = 0;
  for (uint32_t i = 0; i < count && ev->Good(); ++i) {
    MkCell& in = cells[i];
    int32_t& place = places.At(in.GetColumn());
    if (in.GetChange() == MkChange_kCut) {
      if (place != ColumnPlaces::kAbsent) {
        mRow_Cells[place].SetAtom(ev, nullptr, &store->mStore_Pool);
        // The place is not reused during the merge; a later add of the same column goes to the
        // end. That is why the count above includes such an add.
        mRow_Cells[place].mCell_Delta = kEmptiedDelta;
        place = ColumnPlaces::kAbsent;
        ++emptied;
      }
    } else if (place != ColumnPlaces::kAbsent) {
      // The row keeps its place for the column and takes the new value; the old one goes back.
      MkCell& target = mRow_Cells[place];
      MkAtom* replaced = target.mCell_Atom;
      // The delta holds column and change code together, so copying it takes over the incoming
      // change while the column stays the same.
      target.mCell_Delta = in.mCell_Delta;
      target.mCell_Atom = in.mCell_Atom;
      // Swapping instead of releasing leaves the old atom with the incoming array.
      in.mCell_Atom = replaced;
    } else if (used < mRow_Length) {
      place = int32_t(used);
      mRow_Cells[used++] = in;
      in.mCell_Atom = nullptr;
    } else {
      ev->NewError("out of new cells");
    }
  }
  if (emptied) {
    uint32_t kept = 0;
    for (uint32_t j = 0; j < used; ++j) {
      if (mRow_Cells[j].mCell_Delta == kEmptiedDelta) continue;
      mRow_Cells[kept++] = mRow_Cells[j];
    }
    // The cells moved down left copies behind; blanking them keeps an atom from appearing in two
    // cells. With A, B, C, D and B emptied, kept is 3 and the old place of D is blanked.
    for (uint32_t j = kept; j < used; ++j) mRow_Cells[j] = MkCell();
    used = kept;
  }
  // Only the length shrinks here; the run keeps its size, so it can hold more cells than
  // mRow_Length says.
  mRow_Length = uint16_t(used);
}

// Replaces this row's cells with copies of the source's, in the same order. Within one store the
// two rows share atoms and column tokens; between stores both are translated, because a token has
// meaning only in its own store.
void MkRow::SetRow(MkEnv* ev, const MkRow* source) {
  MkStore* store = GetRowSpaceStore(ev);
  MkStore* sourceStore = source ? source->GetRowSpaceStore(ev) : nullptr;
  if (!source) ev->NilPointerError();
  if (!store || !sourceStore) return;
  if (MaybeDirtySpaceStoreAndRow()) SetAll();
  MkPool* pool = &store->mStore_Pool;
  // Release comes before the cut to zero, which would free the run with the atoms still in it.
  for (uint32_t i = 0; i < mRow_Length; ++i) mRow_Cells[i].SetAtom(ev, nullptr, pool);
  if (!pool->CutRowCells(ev, this, 0, &store->mStore_Zone)) return;
  if (!pool->AddRowCells(ev, this, source->mRow_Length, &store->mStore_Zone)) return;
  for (uint32_t i = 0; i < source->mRow_Length && ev->Good(); ++i) {
    const MkCell& from = source->mRow_Cells[i];
    MkCell& to = mRow_Cells[i];
    if (store == sourceStore) {
      to.SetColumnAndChange(from.GetColumn(), MkChange_kAdd);
      to.SetAtom(ev, from.mCell_Atom, pool);
    } else {
      const uint32_t column = store->CopyToken(ev, from.GetColumn(), sourceStore);
      if (column) {
        to.SetColumnAndChange(column, MkChange_kAdd);
        to.SetAtom(ev, store->CopyAtom(ev, from.mCell_Atom), pool);
      }
    }
    if (mRow_Space->HasIndexes() && to.mCell_Atom && to.mCell_Atom->IsBook()) {
      if (MkAtomRowMap* index = mRow_Space->FindMap(ev, to.GetColumn()))
        index->AddInt(ev, MkAtom::GetBookAtomAid(to.mCell_Atom), this);
    }
  }
}

// Works only on an empty row, where adding and setting are the same thing; a row with cells raises
// an error and is left unchanged.
void MkRow::AddRow(MkEnv* ev, const MkRow* source) {
  if (mRow_Length) {
    ev->StubMethodOnlyError();
    return;
  }
  SetRow(ev, source);
}

void MkRow::DirtyAllRowContent(MkEnv*) {
  if (MaybeDirtySpaceStoreAndRow()) SetAll();
  for (uint32_t i = 0; i < mRow_Length; ++i) mRow_Cells[i].SetChangeAdd();
}

// Gives null with an error raised when the space, its store or the store's type check fails, so
// callers can just return on null.
MkStore* MkRow::GetRowSpaceStore(MkEnv* ev) const {
  if (!mRow_Space || !mRow_Space->mSpace_Store) {
    ev->NilPointerError();
    return nullptr;
  }
  MkStore* store = mRow_Space->mSpace_Store;
  if (!store->IsStore()) {
    MkStore::NonStoreTypeError(ev);
    return nullptr;
  }
  return store;
}

// Hands the caller a counted reference to the row's object, making the object on first use. The
// row itself keeps only a weak reference, so it does not hold the object alive.
MkRowObject* MkRow::AcquireRowObject(MkEnv* ev, MkStore* store) {
  MkRowObject* object = mRow_Object;
  if (!object) {
    void* block = MkNode::MakeNew(sizeof(MkRowObject), store->mPort_Heap, ev);
    if (!block) return nullptr;
    object = new (block) MkRowObject(ev, MkUsage_kHeap, store->mPort_Heap, this, store);
    if (ev->Bad()) {
      // The new object has no counted reference yet, so one is added and released to dispose of
      // it.
      object->AddRef();
      object->Release();
      return nullptr;
    }
    MkRowObject* weak = nullptr;
    MkNode::SlotWeak(object, ev, &weak);
    mRow_Object = weak;
  }
  object->AddRef();
  return object;
}

IMorkRow* MkRow::AcquireRowHandle(MkEnv* ev, MkStore* store) {
  MkRowObject* object = AcquireRowObject(ev, store);
  return object ? static_cast<IMorkRow*>(object) : nullptr;
}

// Makes a new handle on every call, unlike the row object, which is cached. The reference is added
// before the error check so that Release can dispose of a handle whose construction failed.
IMorkCell* MkRow::AcquireCellHandle(MkEnv* ev, MkCell* cell, uint32_t column, int32_t pos) {
  IMorkHeap* heap = ev->mEnv_Heap;
  void* block = MkNode::MakeNew(sizeof(MkCellObject), heap, ev);
  if (!block) return nullptr;
  MkCellObject* object = new (block) MkCellObject(ev, MkUsage_kHeap, heap, this, cell, column, pos);
  object->AddRef();
  if (ev->Bad()) {
    object->Release();
    return nullptr;
  }
  return object;
}

MkRowCellCursor* MkRow::NewRowCellCursor(MkEnv* ev, int32_t pos) {
  if (ev->Bad()) return nullptr;
  MkStore* store = GetRowSpaceStore(ev);
  if (!store) return nullptr;
  MkRowObject* object = AcquireRowObject(ev, store);
  if (!object) return nullptr;
  MkRowCellCursor* cursor = nullptr;
  if (void* block = MkNode::MakeNew(sizeof(MkRowCellCursor), store->mPort_Heap, ev)) {
    cursor = new (block) MkRowCellCursor(ev, MkUsage_kHeap, store->mPort_Heap, object);
    cursor->AddRef();
    if (ev->Bad()) {
      cursor->Release();
      cursor = nullptr;
    } else {
      cursor->mRowCellCursor_Col = pos;
    }
  }
  // Drops the reference taken above on success and failure alike; it only had to keep the row
  // object alive while the cursor was made.
  object->Release();
  return cursor;
}

// ----- maps -----

MkRowMap::MkRowMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap, uint32_t slots)
    : MkMap(ev, usage, nodeHeap, sizeof(MkRow*), 0, slots, slotHeap, false) {
  if (ev->Good()) mNode_ClassTag = MkTag_kRowMap;
}

// Keys are row pointers, but rows are compared by the oid behind them. A row's oid must therefore
// not change while it is in the map.
bool MkRowMap::Equal(MkEnv*, const void* keyA, const void* keyB) {
  const MkRow* a = *static_cast<MkRow* const*>(keyA);
  const MkRow* b = *static_cast<MkRow* const*>(keyB);
  return a->mRow_Oid.mOid_Id == b->mRow_Oid.mOid_Id && a->mRow_Oid.mOid_Scope == b->mRow_Oid.mOid_Scope;
}

uint32_t MkRowMap::Hash(MkEnv*, const void* key) {
  const MkRow* row = *static_cast<MkRow* const*>(key);
  // Scope 0x80 and id 5 give 0x800005. Both parts are the ones Equal compares, so equal rows hash
  // alike.
  return row->mRow_Oid.mOid_Id ^ (row->mRow_Oid.mOid_Scope << 16);
}

bool MkRowMap::AddRow(MkEnv* ev, MkRow* row) {
  Put(ev, &row, nullptr, nullptr, nullptr, nullptr);
  return ev->Good();
}

// For a row whose oid is known to be absent; NewRowWithOid establishes that with a lookup before
// it gets here.
bool MkRowMap::AddNewRow(MkEnv* ev, MkRow* row) { return PutNew(ev, &row, nullptr) && ev->Good(); }

MkRow* MkRowMap::CutRow(MkEnv* ev, const MkRow* row) {
  MkRow* cut = nullptr;
  return Cut(ev, &row, &cut, nullptr, nullptr) ? cut : nullptr;
}

MkRow* MkRowMap::GetRow(MkEnv* ev, const MkRow* row) {
  MkRow* found = nullptr;
  return Get(ev, &row, &found, nullptr, nullptr) ? found : nullptr;
}

MkRow* MkRowMap::GetOid(MkEnv* ev, const MkOid* oid) {
  // A row on the stack with only its oid filled in is enough as a key, since hashing and comparing
  // read nothing else.
  MkRow probe{};
  probe.mRow_Oid = *oid;
  return GetRow(ev, &probe);
}

MkAtomRowMap::MkAtomRowMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap, uint32_t indexColumn)
    : MkIntMap(ev, usage, nodeHeap, sizeof(MkRow*), slotHeap, false), mAtomRowMap_IndexColumn(indexColumn) {
  if (ev->Good()) mNode_ClassTag = MkTag_kAtomRowMap;
}

void MkAtomRowMap::AddRow(MkEnv* ev, MkRow* row) {
  const uint32_t aid = row->GetCellAtomAid(ev, mAtomRowMap_IndexColumn);
  // An id of 0 stands for no indexable value, so a row without the column or without a book atom
  // there is left out.
  if (aid) AddInt(ev, aid, row);
}

MkTableMap::MkTableMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkBeadMap(ev, usage, nodeHeap, slotHeap) {
  if (ev->Good()) mNode_ClassTag = MkTag_kTableMap;
}

MkRowSpaceMap::MkRowSpaceMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap)
    : MkNodeMap(ev, usage, nodeHeap, slotHeap) {
  if (ev->Good()) mNode_ClassTag = MkTag_kRowSpaceMap;
}

// ----- row spaces -----

void MkRowSpace::ZeroKindError(MkEnv* ev) { ev->NewError("zero table kind"); }
void MkRowSpace::MinusOneRidError(MkEnv* ev) { ev->NewError("row ID is -1"); }

MkRowSpace::MkRowSpace(MkEnv* ev, MkUsage usage, uint32_t scope, MkStore* store, IMorkHeap* heap, IMorkHeap* slotHeap)
    : MkSpace(ev, usage, scope, store, heap, slotHeap),
      mRowSpace_SlotHeap(slotHeap),
      mRowSpace_Rows(ev, MkUsage_kMember, nullptr, slotHeap, 11),
      mRowSpace_Tables(ev, MkUsage_kMember, nullptr, slotHeap) {
  if (!slotHeap) ev->NilPointerError();
  if (ev->Good()) mNode_ClassTag = MkTag_kRowSpace;
}

MkRowSpace::~MkRowSpace() {
  if (mRowSpace_Rows.IsOpenNode()) mRowSpace_Rows.CloseNode(nullptr);
  if (mRowSpace_Tables.IsOpenNode()) mRowSpace_Tables.CloseMap(nullptr);
}

void MkRowSpace::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseRowSpace(ev);
  MarkShut();
}

// Indexes go first, as they hold plain pointers to rows, and the rows' map is closed after them.
void MkRowSpace::CloseRowSpace(MkEnv* ev) {
  if (!IsNode()) {
    NonNodeError(ev);
    return;
  }
  for (MkAtomRowMap*& index : mRowSpace_IndexCache) {
    // The cache holds the strong reference that ForceMap got when it made the index.
    if (index) index->CutStrongRef(ev);
    index = nullptr;
  }
  mRowSpace_IndexCount = 0;
  mRowSpace_Tables.CloseNode(ev);
  if (mSpace_Store && IsClean()) MaybeDirtyStoreAndSpace();
  mRowSpace_Rows.CloseNode(ev);
  CloseSpace(ev);
}

void MkRowSpace::MaybeDirty() {
  if (IsClean() && mSpace_Store && mSpace_Store->mStore_CanDirty) MaybeDirtyStoreAndSpace();
}

template <class Taken>
uint32_t MkRowSpace::ChooseId(uint32_t* next, Taken taken) {
  // Starts at the remembered id and steps past taken ones, at most eight tries. With next at 5 and
  // ids 5 and 6 taken, it returns 7 and leaves next at 8. A result of 0 means no id was found, and
  // the callers then give up.
  uint32_t candidate = *next;
  uint32_t id = 0;
  for (int tries = 0; tries < 8 && !id; ++tries) {
    if (candidate == 0) continue;  // 0 is never an id; the try is spent
    if (taken(candidate)) {
      ++candidate;
    } else {
      id = candidate;
    }
  }
  *next = candidate + 1;
  return id;
}

MkRow* MkRowSpace::NewRow(MkEnv* ev) {
  const uint32_t scope = SpaceScope();
  const uint32_t id = ChooseId(&mRowSpace_NextRowId, [&](uint32_t candidate) {
    const MkOid oid{scope, candidate};
    return mRowSpace_Rows.GetOid(ev, &oid) != nullptr;
  });
  if (!id || !mSpace_Store) return nullptr;
  MkPool* pool = &mSpace_Store->mStore_Pool;
  MkRow* row = pool->NewRow(ev, &mSpace_Store->mStore_Zone);
  if (!row) return nullptr;
  const MkOid oid{scope, id};
  row->InitRow(ev, &oid, this, 0, pool);
  if (ev->Bad() || !mRowSpace_Rows.AddRow(ev, row)) {
    pool->FreeRow(ev, row);
    return nullptr;
  }
  MaybeDirty();
  return row;
}

MkRow* MkRowSpace::NewRowWithOid(MkEnv* ev, const MkOid* oid) {
  if (oid->mOid_Id == kMkId_Absent) {
    MinusOneRidError(ev);
    return nullptr;
  }
  // An existing row is returned as it is, so asking twice for one oid gives the same row.
  if (MkRow* row = mRowSpace_Rows.GetOid(ev, oid)) return row;
  return NewAbsentRowWithOid(ev, oid);
}

// Does not look for an existing row with this oid, so the caller must know there is none.
MkRow* MkRowSpace::NewAbsentRowWithOid(MkEnv* ev, const MkOid* oid) {
  if (oid->mOid_Id == kMkId_Absent) {
    MinusOneRidError(ev);
    return nullptr;
  }
  if (!mSpace_Store) {
    NilSpaceStoreError(ev);
    return nullptr;
  }
  MkPool* pool = &mSpace_Store->mStore_Pool;
  MkRow* row = pool->NewRow(ev, &mSpace_Store->mStore_Zone);
  if (!row) return nullptr;
  row->InitRow(ev, oid, this, 0, pool);
  if (ev->Bad() || !mRowSpace_Rows.AddNewRow(ev, row)) {
    pool->FreeRow(ev, row);
    return nullptr;
  }
  // Keeps NewRow ahead of ids chosen elsewhere: with next at 11, a row with id 40 moves it to 41.
  // The absent id, -1, was rejected above, so the sum cannot wrap.
  if (mRowSpace_NextRowId <= oid->mOid_Id) mRowSpace_NextRowId = oid->mOid_Id + 1;
  MaybeDirty();
  return row;
}

// With mustBeUnique an existing table of the kind is returned, and the meta row oid is then
// ignored. No reference is added here for the caller.
MkTable* MkRowSpace::NewTable(MkEnv* ev, uint32_t kind, bool mustBeUnique, const MkOid* optionalMetaRowOid) {
  if (kind == 0) {
    ZeroKindError(ev);
    return nullptr;
  }
  if (!mSpace_Store) {
    NilSpaceStoreError(ev);
    return nullptr;
  }
  if (mustBeUnique) {
    if (MkTable* table = FindTableByKind(ev, kind)) return table;
  }
  const uint32_t tid = ChooseId(&mRowSpace_NextTableId,
                                [&](uint32_t candidate) { return mRowSpace_Tables.GetBead(ev, candidate) != nullptr; });
  if (!tid) return nullptr;
  MkTable* table = MkTable::Make(ev, mSpace_Store, this, optionalMetaRowOid, tid, kind, mustBeUnique);
  if (!table) return nullptr;
  if (!mRowSpace_Tables.AddBead(ev, table)) {
    // A table the map did not accept is disposed of by adding one reference and releasing it.
    table->AddRef();
    table->Release();
    return nullptr;
  }
  MaybeDirty();
  return table;
}

MkTable* MkRowSpace::NewTableWithTid(MkEnv* ev, uint32_t tid, uint32_t kind, const MkOid* optionalMetaRowOid) {
  if (kind == 0) {
    ZeroKindError(ev);
    return nullptr;
  }
  if (!mSpace_Store) {
    NilSpaceStoreError(ev);
    return nullptr;
  }
  MkTable* table = MkTable::Make(ev, mSpace_Store, this, optionalMetaRowOid, tid, kind, false);
  if (!table) return nullptr;
  if (!mRowSpace_Tables.AddBead(ev, table)) {
    table->AddRef();
    table->Release();
    return nullptr;
  }
  // Moves the next id past this one so that NewTable does not start its search among ids given
  // explicitly.
  if (mRowSpace_NextTableId <= tid) mRowSpace_NextTableId = tid + 1;
  MaybeDirty();
  return table;
}

// Walks the tables one by one and returns the first of the kind in the map's order. Kind 0 is an
// error, not a search that finds nothing.
MkTable* MkRowSpace::FindTableByKind(MkEnv* ev, uint32_t kind) {
  if (kind == 0) {
    ZeroKindError(ev);
    return nullptr;
  }
  MkBeadMapIter iter(ev, &mRowSpace_Tables);
  for (MkBead* bead = iter.FirstBead(ev); bead && ev->Good(); bead = iter.NextBead(ev)) {
    MkTable* table = static_cast<MkTable*>(static_cast<MkObject*>(bead));
    if (table->mTable_Kind == kind) return table;
  }
  return nullptr;
}

MkAtomRowMap* MkRowSpace::FindMap(MkEnv* ev, uint32_t column) {
  if (!mRowSpace_IndexCount || ev->Bad()) return nullptr;
  uint32_t slot = column % kIndexCacheSize;
  for (uint32_t probes = 0; probes < kIndexCacheSize; ++probes) {
    MkAtomRowMap* index = mRowSpace_IndexCache[slot];
    // Linear probing may stop at an empty slot because ForceMap fills the first free one and
    // indexes are not removed singly, only all together on closing.
    if (!index) return nullptr;
    if (index->mAtomRowMap_IndexColumn == column) return index;
    slot = (slot + 1) % kIndexCacheSize;
  }
  return nullptr;
}

// Returns the column's index, building it from the rows already in the space if there is none. The
// index enters the cache only when complete, so FindMap does not return one that is half filled.
MkAtomRowMap* MkRowSpace::ForceMap(MkEnv* ev, uint32_t column) {
  if (ev->Bad()) return nullptr;
  if (MkAtomRowMap* found = FindMap(ev, column)) return found;
  if (mRowSpace_IndexCount >= kMaxIndexCount) {
    ev->NewError("too many indexes");
    return nullptr;
  }
  void* block = MkNode::MakeNew(sizeof(MkAtomRowMap), mRowSpace_SlotHeap, ev);
  if (!block) return nullptr;
  MkAtomRowMap* index = new (block) MkAtomRowMap(ev, MkUsage_kHeap, mRowSpace_SlotHeap, mRowSpace_SlotHeap, column);
  MkMapIter iter(ev, &mRowSpace_Rows);
  MkRow* row = nullptr;
  for (uint8_t* c = iter.First(ev, &row, nullptr); c && ev->Good(); c = iter.Next(ev, &row, nullptr)) {
    index->AddRow(ev, row);
  }
  if (ev->Bad()) {
    // An error on the way leaves the index incomplete, and a lookup in it would miss rows, so it
    // is given up.
    index->CutStrongRef(ev);
    return nullptr;
  }
  uint32_t slot = column % kIndexCacheSize;
  uint32_t probes = 0;
  while (mRowSpace_IndexCache[slot] && probes++ < kIndexCacheSize) slot = (slot + 1) % kIndexCacheSize;
  if (mRowSpace_IndexCache[slot]) {
    ev->NewError("no free cache slots");
    index->CutStrongRef(ev);
    return nullptr;
  }
  mRowSpace_IndexCache[slot] = index;
  ++mRowSpace_IndexCount;
  return index;
}

// Finds a row by the value in a column. Indexes hold only book atoms, so a value without one
// cannot be found and gives null before an index is built. The first search in a column pays for
// the walk over the rows; later ones use the cached index.
MkRow* MkRowSpace::FindRow(MkEnv* ev, uint32_t column, const MkYarn* yarn) {
  if (!mSpace_Store) return nullptr;
  MkAtom* atom = mSpace_Store->YarnToAtom(ev, yarn, false);
  if (!atom || !atom->IsBook()) return nullptr;
  MkAtomRowMap* index = ForceMap(ev, column);
  return index ? static_cast<MkRow*>(index->GetInt(ev, MkAtom::GetBookAtomAid(atom))) : nullptr;
}
