// Tables: ordered sets of rows of one row space, with a kind, a priority, flags and an optional
// meta row. A table is its own interface object (IMorkTable), and its node-level strong
// references are its interface reference count. Tables keep a bounded list of changes for the
// writer; past the bound a table is rewritten whole.
#pragma once

#include "mork/MkHeap.h"
#include "mork/MkList.h"
#include "mork/MkObject.h"
#include "mork/MkRow.h"

// All three markers are negative, so they cannot collide with a row position, which counts from 0.
// MoveRow's result of -1 for a row outside the table is a separate use of the same number.
inline constexpr int32_t MkTableChange_kCut = -1;
inline constexpr int32_t MkTableChange_kAdd = -2;
inline constexpr int32_t MkTableChange_kNone = -3;

struct MkTableChange : MkNext {
  MkRow* mTableChange_Row = nullptr;
  int32_t mTableChange_Pos = MkTableChange_kNone;
  static void UnknownChangeError(MkEnv* ev);
};

// Each flag is one bit of mTable_Flags and has to be tested with a mask: unique and verbose
// together give 1 | 2 = 3.
inline constexpr uint8_t MkTable_kUniqueBit = 1;
inline constexpr uint8_t MkTable_kVerboseBit = 2;
inline constexpr uint8_t MkTable_kRewriteBit = 8;
inline constexpr uint8_t MkTable_kHasMetaRowBit = 16;
inline constexpr uint8_t MkTable_kMaxPriority = 9;
inline constexpr uint32_t MkTable_kRowMapThreshold = 17;  // rows from which membership is hashed

// Methods taking MkEnv* work on engine types such as MkRow; overloads taking IMorkEnv* answer
// interface callers with a result code. For CutAllRows the environment's type alone picks the
// overload. The MkLink and IMorkTable parts can have other addresses than the MkTable, so
// conversions need typed casts and must not pass through void*.
class MkTable : public MkObject, public MkLink, public IMorkTable {
 public:
  MkTable(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStore* store, IMorkHeap* slotHeap, MkRowSpace* rowSpace,
          const MkOid* optionalMetaRowOid, uint32_t tid, uint32_t kind, bool mustBeUnique);
  ~MkTable() override;
  // A new table on the store's heap, or nil (nothing left behind) when construction failed.
  static MkTable* Make(MkEnv* ev, MkStore* store, MkRowSpace* rowSpace, const MkOid* optionalMetaRowOid, uint32_t tid,
                       uint32_t kind, bool mustBeUnique);
  void CloseNode(MkEnv* ev) override;
  void CloseTable(MkEnv* ev);

  uint16_t AddStrongRef(MkEnv* ev) override;
  uint16_t CutStrongRef(MkEnv* ev) override;
  IMorkTable* AcquireTableHandle(MkEnv* ev);

  // Adding a row that is already a member changes neither order nor count, and the row's
  // mRow_GcUses stays at 1.
  bool AddRow(MkEnv* ev, MkRow* row);
  bool CutRow(MkEnv* ev, MkRow* row);
  // Returns the position the row ends up at, or -1 when it is not a member. A toPos past the end
  // is clamped: 1000 in a table of three rows gives 2. hintFromPos may be wrong, and a move to the
  // row's present position leaves the array's seed unchanged.
  int32_t MoveRow(MkEnv* ev, MkRow* row, int32_t hintFromPos, int32_t toPos);
  bool CutAllRows(MkEnv* ev);
  MkRow* GetMetaRow(MkEnv* ev, const MkOid* optionalMetaRowOid);
  void GetTableOid(MkEnv* ev, MkOid* outOid);
  uint8_t AddTableGcUse(MkEnv* ev);
  void SetTableClean(MkEnv* ev);
  bool MaybeDirtySpaceStoreAndTable();
  static void NonTableTypeWarning(MkEnv* ev);

  uint32_t GetRowCount() const { return mTable_RowArray.mArray_Fill; }
  MkRow* RowAt(uint32_t pos) const { return static_cast<MkRow*>(mTable_RowArray.At(pos)); }
  bool IsTableRewrite() const { return (mTable_Flags & MkTable_kRewriteBit) != 0; }
  bool IsTable() const { return IsClass(MkTag_kTable); }
  uint32_t TableId() const { return mBead_Color; }

  // IMorkUnknown
  MkResult QueryInterface(const MkIid& iid, void** out) override;
  // The qualified call is bound statically, so it cannot dispatch back to this override, and calls
  // through IMorkTable reach MkObject's count.
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkCollection
  MkResult GetSeed(IMorkEnv* mev, uint32_t* outSeed) override;
  MkResult GetCount(IMorkEnv* mev, uint32_t* outCount) override;
  MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) override;
  MkResult GetCursor(IMorkEnv* mev, int32_t pos, IMorkCursor** acqCursor) override;
  MkResult GetOid(IMorkEnv* mev, MkOid* outOid) override;
  // IMorkTable
  MkResult SetTablePriority(IMorkEnv* mev, uint32_t priority) override;
  MkResult GetTablePriority(IMorkEnv* mev, uint32_t* outPriority) override;
  MkResult GetTableVerbose(IMorkEnv* mev, bool* outVerbose) override;
  MkResult SetTableVerbose(IMorkEnv* mev, bool verbose) override;
  MkResult GetTableUnique(IMorkEnv* mev, bool* outUnique) override;
  MkResult GetTableKind(IMorkEnv* mev, uint32_t* outKind) override;
  MkResult GetRowScope(IMorkEnv* mev, uint32_t* outScope) override;
  MkResult GetMetaRow(IMorkEnv* mev, const MkOid* optionalMetaRowOid, MkOid* outOid, IMorkRow** acqRow) override;
  // pos is where the cursor stands before its first step, not the first row it returns: after -1,
  // NextRow yields position 0; after 1, it yields position 2.
  MkResult GetTableRowCursor(IMorkEnv* mev, int32_t pos, IMorkTableRowCursor** acqCursor) override;
  MkResult PosToOid(IMorkEnv* mev, int32_t pos, MkOid* outOid) override;
  MkResult OidToPos(IMorkEnv* mev, const MkOid* oid, int32_t* outPos) override;
  MkResult PosToRow(IMorkEnv* mev, int32_t pos, IMorkRow** acqRow) override;
  MkResult RowToPos(IMorkEnv* mev, IMorkRow* row, int32_t* outPos) override;
  MkResult HasOid(IMorkEnv* mev, const MkOid* oid, bool* outHas) override;
  MkResult CutOid(IMorkEnv* mev, const MkOid* oid) override;
  // An ioOid with a scope and the id kMkId_Absent asks for a fresh id in that scope. The new row
  // also joins this table, and the caller releases the reference it gets in acqRow.
  MkResult NewRow(IMorkEnv* mev, MkOid* ioOid, IMorkRow** acqRow) override;
  MkResult AddRow(IMorkEnv* mev, IMorkRow* row) override;
  MkResult HasRow(IMorkEnv* mev, IMorkRow* row, bool* outHas) override;
  MkResult CutRow(IMorkEnv* mev, IMorkRow* row) override;
  MkResult CutAllRows(IMorkEnv* mev) override;
  MkResult MoveOid(IMorkEnv* mev, const MkOid* oid, int32_t hintFromPos, int32_t toPos, int32_t* outActualPos) override;
  MkResult MoveRow(IMorkEnv* mev, IMorkRow* row, int32_t hintFromPos, int32_t toPos, int32_t* outActualPos) override;

  MkStore* mTable_Store = nullptr;
  MkRowSpace* mTable_RowSpace = nullptr;
  MkRow* mTable_MetaRow = nullptr;
  MkOid mTable_MetaRowOid{0, kMkId_Absent};
  // Nil is a normal state here: a table grown to 16 rows has no map, and adding the 17th builds
  // it.
  MkRowMap* mTable_RowMap = nullptr;
  MkArray mTable_RowArray;
  MkList mTable_ChangeList;
  uint16_t mTable_ChangesCount = 0;
  uint16_t mTable_ChangesMax = 3;
  uint32_t mTable_Kind = 0;
  uint8_t mTable_Flags = 0;
  uint8_t mTable_Priority = MkTable_kMaxPriority;
  uint8_t mTable_GcUses = 0;
  uint8_t mTable_Pad = 0;

 private:
  bool HasRowMember(MkEnv* ev, MkRow* row);
  int64_t ArrayPosOfRow(const MkRow* row) const;
  bool HasOidMember(MkEnv* ev, const MkOid& oid);
  void BuildRowMap(MkEnv* ev);
  void NoteTableChange(MkEnv* ev, MkRow* row, int32_t pos);
  // The change is an unsigned byte, so the negative MkTableChange_ markers do not fit: -1 would
  // arrive as 255.
  void NoteAddOrCutRow(MkEnv* ev, uint8_t change, MkRow* row);
  void NoteMoveRow(MkEnv* ev, MkRow* row, int32_t pos);
  void DropChanges(MkEnv* ev);
};
