// The handles through which callers reach rows and cells: MkRowObject (IMorkRow) on one row, bound
// to it while it lives, and MkCellObject (IMorkCell) on one cell of a row, made fresh for every
// request and finding its cell again by column when the row's cells have moved.
#pragma once

#include "mork/MkObject.h"
#include "mork/MkRow.h"

class MkRowObject : public MkObject, public IMorkRow {
 public:
  MkRowObject(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkRow* row, MkStore* store);
  ~MkRowObject() override;
  void CloseNode(MkEnv* ev) override;
  void CloseRowObject(MkEnv* ev);
  IMorkRow* AcquireRowHandle(MkEnv* ev);
  static void NilRowError(MkEnv* ev);

  // IMorkUnknown
  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkCollection
  MkResult GetSeed(IMorkEnv* mev, uint32_t* outSeed) override;
  MkResult GetCount(IMorkEnv* mev, uint32_t* outCount) override;
  MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) override;
  MkResult GetCursor(IMorkEnv* mev, int32_t pos, IMorkCursor** acqCursor) override;
  MkResult GetOid(IMorkEnv* mev, MkOid* outOid) override;
  // IMorkRow
  MkResult GetRowCellCursor(IMorkEnv* mev, int32_t pos, IMorkRowCellCursor** acqCursor) override;
  MkResult AddColumn(IMorkEnv* mev, uint32_t column, const MkYarn* yarn) override;
  MkResult CutColumn(IMorkEnv* mev, uint32_t column) override;
  MkResult CutAllColumns(IMorkEnv* mev) override;
  MkResult NewCell(IMorkEnv* mev, uint32_t column, IMorkCell** acqCell) override;
  MkResult AddCell(IMorkEnv* mev, IMorkCell* cell) override;
  MkResult GetCell(IMorkEnv* mev, uint32_t column, IMorkCell** acqCell) override;
  MkResult EmptyAllCells(IMorkEnv* mev) override;
  MkResult AddRow(IMorkEnv* mev, IMorkRow* sourceRow) override;
  MkResult SetRow(IMorkEnv* mev, IMorkRow* sourceRow) override;
  MkResult SetCellYarn(IMorkEnv* mev, uint32_t column, const MkYarn* yarn) override;
  MkResult GetCellYarn(IMorkEnv* mev, uint32_t column, MkYarn* outYarn) override;
  MkResult AliasCellYarn(IMorkEnv* mev, uint32_t column, MkYarn* outYarn) override;
  MkResult NextCellYarn(IMorkEnv* mev, uint32_t* ioColumn, MkYarn* outYarn) override;
  MkResult SeekCellYarn(IMorkEnv* mev, int32_t pos, uint32_t* outColumn, MkYarn* outYarn) override;

  // The row behind a row handle, or nil.
  static MkRow* RowOf(IMorkRow* handle);

  MkRow* mRowObject_Row = nullptr;
  MkStore* mRowObject_Store = nullptr;
};

class MkCellObject : public MkObject, public IMorkCell {
 public:
  MkCellObject(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkRow* row, MkCell* cell, uint32_t column, int32_t pos);
  ~MkCellObject() override;
  void CloseNode(MkEnv* ev) override;
  void CloseCellObject(MkEnv* ev);
  IMorkCell* AcquireCellHandle(MkEnv* ev);
  // Resolves the environment and checks the handle, finding the cell again when the row changed.
  MkEnv* CanUseCell(IMorkEnv* mev, bool wantMutable, MkResult* outErr, MkCell** outCell);

  // IMorkUnknown
  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkBlob
  MkResult SetYarn(IMorkEnv* mev, const MkYarn* yarn) override;
  MkResult GetYarn(IMorkEnv* mev, MkYarn* outYarn) override;
  MkResult AliasYarn(IMorkEnv* mev, MkYarn* outYarn) override;
  // IMorkCell
  MkResult GetColumn(IMorkEnv* mev, uint32_t* outColumn) override;
  MkResult GetRow(IMorkEnv* mev, IMorkRow** acqRow) override;
  MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) override;
  MkResult GetChildOid(IMorkEnv* mev, MkOid* outOid, bool* outIsRow) override;

  MkRowObject* mCellObject_RowObject = nullptr;  // one interface reference
  MkRow* mCellObject_Row = nullptr;
  MkCell* mCellObject_Cell = nullptr;
  uint32_t mCellObject_Col = 0;
  uint16_t mCellObject_RowSeed = 0;
  uint16_t mCellObject_Pos = 0;
};
