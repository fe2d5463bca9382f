// Cursors over the members of a collection: the rows of a table (MkTableRowCursor), the tables of
// a store (MkPortTableCursor) and the cells of a row (MkRowCellCursor). A cursor keeps no copy of
// the members: it reads the collection at each step.
#pragma once

#include "mork/MkMap.h"
#include "mork/MkObject.h"

struct MkRow;
class MkTable;
class MkStore;
class MkRowSpace;
class MkRowObject;

// Common base of the three cursors: it holds the position, the seed and the fail-on-seed-change
// flag, so a derived class adds just its collection and its own stepping methods.
class MkCursor : public MkObject, public IMorkCursor {
 public:
  MkCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap);
  ~MkCursor() override;
  // Virtual, so closing through a base pointer runs the most derived version. CloseCursor is a
  // plain method, so a caller that names it gets this level's teardown and cannot be led back into
  // a derived class.
  void CloseNode(MkEnv* ev) override;
  void CloseCursor(MkEnv* ev);

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  // The object base and the interface base both declare AddRef and Release. Overriding them here
  // sends both to the one count in MkObject, so a reference taken through one face can be given
  // back through the other.
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkCursor: stubs in the base
  MkResult GetCount(IMorkEnv* mev, uint32_t* outCount) override;
  MkResult GetSeed(IMorkEnv* mev, uint32_t* outSeed) override;
  MkResult SetPos(IMorkEnv* mev, int32_t pos) override;
  MkResult GetPos(IMorkEnv* mev, int32_t* outPos) override;
  MkResult SetFailOnSeedChange(IMorkEnv* mev, bool fail) override;
  MkResult GetFailOnSeedChange(IMorkEnv* mev, bool* outFail) override;

  uint32_t mCursor_Seed = 0;
  // Signed because it starts at -1, which is no valid zero-based index and so cannot be confused
  // with standing on the first member at 0.
  int32_t mCursor_Pos = -1;
  uint8_t mCursor_FailOnSeedChange = 0;
};

class MkTableRowCursor : public MkCursor, public IMorkTableRowCursor {
 public:
  MkTableRowCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkTable* table, int32_t pos);
  ~MkTableRowCursor() override;
  void CloseNode(MkEnv* ev) override;
  void CloseTableRowCursor(MkEnv* ev);

  uint32_t GetMemberCount(MkEnv* ev);
  // The engine's own form hands back a bare MkRow pointer, while the interface overload below
  // delivers an IMorkRow through acqRow and returns a result code.
  MkRow* NextRow(MkEnv* ev, MkOid* outOid, int32_t* outPos);
  MkRow* PrevRow(MkEnv* ev, MkOid* outOid, int32_t* outPos);

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // These redeclared methods replace the base stubs for table rows. GetSeed is not among them, so
  // a call to it still reaches the MkCursor version.
  MkResult GetCount(IMorkEnv* mev, uint32_t* outCount) override;
  MkResult SetPos(IMorkEnv* mev, int32_t pos) override;
  MkResult GetPos(IMorkEnv* mev, int32_t* outPos) override;
  MkResult SetFailOnSeedChange(IMorkEnv* mev, bool fail) override;
  MkResult GetFailOnSeedChange(IMorkEnv* mev, bool* outFail) override;
  // IMorkTableRowCursor
  MkResult GetTable(IMorkEnv* mev, IMorkTable** acqTable) override;
  MkResult CanHaveDuplicateRows(IMorkEnv* mev, bool* outCan) override;
  MkResult MakeUniqueCursor(IMorkEnv* mev, IMorkTableRowCursor** acqCursor) override;
  MkResult NextRowOid(IMorkEnv* mev, MkOid* outOid, int32_t* outPos) override;
  MkResult NextRow(IMorkEnv* mev, IMorkRow** acqRow, int32_t* outPos) override;
  MkResult PrevRowOid(IMorkEnv* mev, MkOid* outOid, int32_t* outPos) override;
  MkResult PrevRow(IMorkEnv* mev, IMorkRow** acqRow, int32_t* outPos) override;

  MkTable* mTableRowCursor_Table = nullptr;  // weak

 private:
  MkRow* RowAtStep(MkEnv* ev, int32_t pos, MkOid* outOid, int32_t* outPos);
  bool CheckTable(MkEnv* ev, int32_t* outPos);
};

// None of the IMorkCursor position and count methods is overridden here, so GetCount, SetPos and
// the like run the stubs of MkCursor. Movement goes through NextTable.
class MkPortTableCursor : public MkCursor, public IMorkPortTableCursor {
 public:
  MkPortTableCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStore* store, uint32_t scope, uint32_t kind,
                    IMorkHeap* slotHeap);
  ~MkPortTableCursor() override;
  void CloseNode(MkEnv* ev) override;
  void ClosePortTableCursor(MkEnv* ev);

  // Two overloads differ just in the environment type and the result. An MkEnv pointer matches
  // this one exactly, although it also converts to IMorkEnv; an IMorkEnv pointer selects the
  // interface method. Changing the static type of the argument therefore changes which one runs.
  bool SetRowScope(MkEnv* ev, uint32_t scope);
  bool SetTableKind(MkEnv* ev, uint32_t kind);
  MkRowSpace* NextSpace(MkEnv* ev);
  MkTable* NextTable(MkEnv* ev);

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkPortTableCursor
  MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) override;
  MkResult SetRowScope(IMorkEnv* mev, uint32_t scope) override;
  MkResult GetRowScope(IMorkEnv* mev, uint32_t* outScope) override;
  MkResult SetTableKind(IMorkEnv* mev, uint32_t kind) override;
  MkResult GetTableKind(IMorkEnv* mev, uint32_t* outKind) override;
  MkResult NextTable(IMorkEnv* mev, IMorkTable** acqTable) override;

  MkStore* mPortTableCursor_Store = nullptr;  // weak
  uint32_t mPortTableCursor_RowScope = 0xFFFFFFFF;
  uint32_t mPortTableCursor_TableKind = 0xFFFFFFFF;
  MkTable* mPortTableCursor_LastTable = nullptr;
  // Counted, unlike the store pointer above: replacing the space or closing the cursor has to give
  // the old reference back.
  MkRowSpace* mPortTableCursor_RowSpace = nullptr;  // strong
  // The walk has two levels, spaces and the tables inside a space, and each level has its own
  // iterator and its own end flag.
  MkMapIter mPortTableCursor_SpaceIter;
  MkMapIter mPortTableCursor_TableIter;
  bool mPortTableCursor_TablesDidEnd = false;
  bool mPortTableCursor_SpacesDidEnd = false;

 private:
  MkEnv* CanUsePortTableCursor(IMorkEnv* mev, MkResult* outErr);
  void StartTables(MkEnv* ev);
};

// Like the table cursor of a store, it leaves the IMorkCursor methods to the base stubs and moves
// through NextCell.
class MkRowCellCursor : public MkCursor, public IMorkRowCellCursor {
 public:
  MkRowCellCursor(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkRowObject* rowObject);
  ~MkRowCellCursor() override;
  void CloseNode(MkEnv* ev) override;
  void CloseRowCellCursor(MkEnv* ev);

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkRowCellCursor
  MkResult SetRow(IMorkEnv* mev, IMorkRow* row) override;
  MkResult GetRow(IMorkEnv* mev, IMorkRow** acqRow) override;
  MkResult MakeCell(IMorkEnv* mev, uint32_t* outColumn, int32_t* outPos, IMorkCell** acqCell) override;
  MkResult NextCell(IMorkEnv* mev, IMorkCell** acqCell, uint32_t* outColumn, int32_t* outPos) override;

  // Whoever puts in another row object must release the old one, and closing must release the
  // last, or the row object stays alive.
  MkRowObject* mRowCellCursor_RowObject = nullptr;  // one interface reference
  int32_t mRowCellCursor_Col = 0;
};
