// Rows of cells, the maps that find them, and row spaces, which own the rows and tables of one
// scope, hand out their ids and keep optional per-column indexes.
//
// Rows and cell vectors live in the store's zone and are never freed one by one while the store
// is open. A cell owns one cell use of its atom. A row holds at most one cell per column.
#pragma once

#include <cstdint>

#include "mork/MkAtom.h"
#include "mork/MkList.h"
#include "mork/MkMap.h"
#include "mork/MkSpace.h"

class MkRowObject;
class MkRowCellCursor;
class MkTable;

inline constexpr uint8_t MkChange_kNil = 0;
inline constexpr uint8_t MkChange_kAdd = 'a';
inline constexpr uint8_t MkChange_kCut = 'c';
inline constexpr uint8_t MkChange_kDup = 'd';

struct MkCell {
  uint32_t mCell_Delta = 0;  // column << 8 | change code
  MkAtom* mCell_Atom = nullptr;

  uint32_t GetColumn() const { return mCell_Delta >> 8; }
  uint8_t GetChange() const { return uint8_t(mCell_Delta & 0xFF); }
  void SetColumnAndChange(uint32_t column, uint8_t change) { mCell_Delta = (column << 8) | change; }
  void SetChangeAdd() { mCell_Delta = (mCell_Delta & ~0xFFu) | MkChange_kAdd; }
  // Moves the cell's use from its atom to `atom`.
  void SetAtom(MkEnv* ev, MkAtom* atom, MkPool*) {
    MkAtom* old = mCell_Atom;
    if (old == atom) return;
    mCell_Atom = nullptr;
    if (old) MkAtom::CutCellUse(ev, old);
    if (atom) {
      MkAtom::AddCellUse(atom);
      mCell_Atom = atom;
    }
  }
  void SetYarn(MkEnv* ev, const MkYarn* yarn, MkStore* store);

  // A cell keeps its column in 24 bits; larger tokens are refused with this error.
  static constexpr uint32_t kMaxColumn = 0xFFFFFF;
  static void ColumnTooBigError(MkEnv* ev);
};

inline constexpr uint8_t MkRow_kRewriteFlag = 2;
inline constexpr uint8_t MkRow_kDirtyFlag = 4;
inline constexpr uint8_t MkRow_kTag = 'r';
inline constexpr uint32_t MkRow_kMaxLength = 0xFFFF;
inline constexpr uint8_t MkRow_kGcUsesMax = 255;  // sticky

class MkRowSpace;

struct MkRow {
  MkRowSpace* mRow_Space;
  MkRowObject* mRow_Object;
  MkCell* mRow_Cells;
  MkOid mRow_Oid;
  uint32_t mRow_Delta;
  uint16_t mRow_Length;
  uint16_t mRow_Seed;
  uint8_t mRow_GcUses;
  uint8_t mRow_Pad;
  uint8_t mRow_Flags;
  uint8_t mRow_Tag;

  bool IsRow() const { return mRow_Tag == MkRow_kTag; }
  bool IsRowDirty() const { return (mRow_Flags & MkRow_kDirtyFlag) != 0; }
  bool IsRowRewrite() const { return (mRow_Flags & MkRow_kRewriteFlag) != 0; }

  void InitRow(MkEnv* ev, const MkOid* oid, MkRowSpace* space, uint32_t length, MkPool* pool);
  uint8_t AddRowGcUse(MkEnv* ev);
  uint8_t CutRowGcUse(MkEnv* ev);
  void OnZeroRowGcUse(MkEnv*) {}

  MkCell* GetCell(MkEnv* ev, uint32_t column, int32_t* outPos) const;
  MkCell* CellAt(MkEnv* ev, int64_t pos) const;
  MkAtom* GetCellAtom(MkEnv* ev, uint32_t column) const;
  uint32_t GetCellAtomAid(MkEnv* ev, uint32_t column) const;
  void SeekColumn(MkEnv* ev, int64_t pos, uint32_t* outColumn, MkYarn* outYarn) const;
  void NextColumn(MkEnv* ev, uint32_t* ioColumn, MkYarn* outYarn) const;

  void AddColumn(MkEnv* ev, uint32_t column, const MkYarn* yarn, MkStore* store);
  void CutColumn(MkEnv* ev, uint32_t column);
  void CutAllColumns(MkEnv* ev);
  // Merges parsed cells into the row: a column already there is replaced in place, a new column is
  // appended, a cut cell removes its column. The vector's atoms that the row did not take are left
  // for the caller to release.
  void TakeCells(MkEnv* ev, MkCell* cells, uint32_t count, MkStore* store);
  void SetRow(MkEnv* ev, const MkRow* sourceRow);
  void AddRow(MkEnv* ev, const MkRow* sourceRow);
  void DirtyAllRowContent(MkEnv* ev);
  bool MaybeDirtySpaceStoreAndRow();

  MkStore* GetRowSpaceStore(MkEnv* ev) const;
  MkRowObject* AcquireRowObject(MkEnv* ev, MkStore* store);
  IMorkRow* AcquireRowHandle(MkEnv* ev, MkStore* store);
  IMorkCell* AcquireCellHandle(MkEnv* ev, MkCell* cell, uint32_t column, int32_t pos);
  MkRowCellCursor* NewRowCellCursor(MkEnv* ev, int32_t pos);

  static void NonRowTypeError(MkEnv* ev);
  static void NonRowTypeWarning(MkEnv* ev);
  static void ZeroColumnError(MkEnv* ev);

 private:
  void NoteRowChange(uint32_t column, uint8_t change);
  void SetAll();
  void CutIndexedAtom(MkEnv* ev, uint32_t column, MkAtom* atom);
};

// A set of rows keyed by oid.
class MkRowMap final : public MkMap {
 public:
  MkRowMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap, uint32_t slots);
  bool Equal(MkEnv* ev, const void* keyA, const void* keyB) override;
  uint32_t Hash(MkEnv* ev, const void* key) override;
  bool AddRow(MkEnv* ev, MkRow* row);
  // REQUIRES: no member has the row's oid (the search for it is skipped).
  bool AddNewRow(MkEnv* ev, MkRow* row);
  MkRow* CutRow(MkEnv* ev, const MkRow* row);
  MkRow* GetRow(MkEnv* ev, const MkRow* row);
  MkRow* GetOid(MkEnv* ev, const MkOid* oid);
};

// One row per book-atom id of an indexed column.
class MkAtomRowMap : public MkIntMap {
 public:
  MkAtomRowMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap, uint32_t indexColumn);
  void AddRow(MkEnv* ev, MkRow* row);
  uint32_t mAtomRowMap_IndexColumn;
};

// Tables of a row space by id.
class MkTableMap : public MkBeadMap {
 public:
  MkTableMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
};

class MkRowSpace : public MkSpace {
 public:
  MkRowSpace(MkEnv* ev, MkUsage usage, uint32_t scope, MkStore* store, IMorkHeap* heap, IMorkHeap* slotHeap);
  ~MkRowSpace() override;
  void CloseNode(MkEnv* ev) override;
  void CloseRowSpace(MkEnv* ev);

  MkRow* NewRow(MkEnv* ev);
  MkRow* NewRowWithOid(MkEnv* ev, const MkOid* oid);
  // NewRowWithOid for an oid just looked up and not found.
  MkRow* NewAbsentRowWithOid(MkEnv* ev, const MkOid* oid);
  MkTable* NewTable(MkEnv* ev, uint32_t kind, bool mustBeUnique, const MkOid* optionalMetaRowOid);
  MkTable* NewTableWithTid(MkEnv* ev, uint32_t tid, uint32_t kind, const MkOid* optionalMetaRowOid);
  MkTable* FindTableByKind(MkEnv* ev, uint32_t kind);
  MkAtomRowMap* FindMap(MkEnv* ev, uint32_t column);
  MkAtomRowMap* ForceMap(MkEnv* ev, uint32_t column);
  MkRow* FindRow(MkEnv* ev, uint32_t column, const MkYarn* yarn);
  bool HasIndexes() const { return mRowSpace_IndexCount != 0; }

  static void ZeroKindError(MkEnv* ev);
  static void MinusOneRidError(MkEnv* ev);

  static constexpr uint32_t kMaxIndexCount = 8;
  static constexpr uint32_t kIndexCacheSize = 17;
  static constexpr uint32_t kPriorityCount = 10;

  IMorkHeap* mRowSpace_SlotHeap = nullptr;
  MkRowMap mRowSpace_Rows;
  MkTableMap mRowSpace_Tables;
  uint32_t mRowSpace_NextTableId = 1;
  uint32_t mRowSpace_NextRowId = 1;
  uint32_t mRowSpace_IndexCount = 0;
  MkAtomRowMap* mRowSpace_IndexCache[kIndexCacheSize] = {};
  MkDeque mRowSpace_TablesByPriority[kPriorityCount];

 private:
  // An unused id from `*next` on, at most 8 tries; 0 when none.
  template <class Taken>
  uint32_t ChooseId(uint32_t* next, Taken taken);
  void MaybeDirty();
};

// The store's row spaces by scope.
class MkRowSpaceMap : public MkNodeMap {
 public:
  MkRowSpaceMap(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, IMorkHeap* slotHeap);
  MkRowSpace* GetRowSpace(MkEnv* ev, uint32_t scope) { return static_cast<MkRowSpace*>(GetNode(ev, scope)); }
};
