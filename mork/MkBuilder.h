// The parser whose events fill a store: dict aliases become atoms, tables and rows the store's
// tables and rows, cells column and atom pairs, meta cells table and dict properties, and group
// starts the store's group bookkeeping. A row's cells are handed to it together at the row's end
// (a merge costs time in proportion to the cells involved, so a wide row is merged once rather than
// in many small batches, each of which would walk the whole row); the buffer starts with room for
// 64 cells and grows for wider rows, up to the widest row there can be.
#pragma once

#include "mork/MkParser.h"
#include "mork/MkRow.h"

class MkStore;
class MkTable;

class MkBuilder : public MkParser {
 public:
  MkBuilder(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStream* stream, uint32_t bytesPerParseSegment,
            IMorkHeap* slotHeap, MkStore* store);
  ~MkBuilder() override;
  void CloseNode(MkEnv* ev) override;
  void CloseBuilder(MkEnv* ev);

  void LookUpMidYarn(MkEnv* ev, const MkMid& mid, MkYarn* yarn) override;
  void OnPortBegin(MkEnv* ev, const MkTextPlace& place) override;
  void OnPortGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnPortEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnGroupBegin(MkEnv* ev, const MkTextPlace& place, uint32_t groupId) override;
  void OnGroupGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnGroupCommit(MkEnv* ev, const MkTextSpan& span) override;
  void OnGroupAbort(MkEnv* ev, const MkTextSpan& span) override;
  void OnPortRowBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAll) override;
  void OnPortRowGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnPortRowEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnTableBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAllRows) override;
  void OnTableGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnTableEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnMetaBegin(MkEnv* ev, const MkTextPlace& place) override;
  void OnMetaGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnMetaEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnRowCutMark(MkEnv* ev) override;
  void OnRowBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAllColumns) override;
  void OnRowPosition(MkEnv* ev, uint32_t position) override;
  void OnRowGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnRowEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnDictBegin(MkEnv* ev, const MkTextPlace& place) override;
  void OnDictGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnDictEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnAlias(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  void OnAliasGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnCellCutMark(MkEnv* ev) override;
  void OnCellBegin(MkEnv* ev, const MkTextPlace& place, const MkMid* mid, const MkBuf* name) override;
  void OnCellGlitch(MkEnv* ev, const MkGlitch& glitch) override;
  void OnCellForm(MkEnv* ev, uint32_t form) override;
  void OnCellEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnValue(MkEnv* ev, const MkTextSpan& span, const MkBuf& value) override;
  void OnValueMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  void OnRowMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  void OnTableMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  // A plain cell of a row being read, nearly every cell of a file, when it is not a cut and the
  // cell buffer has room: buffered with its atom at once.
  bool TakePlainCell(MkEnv* ev, uint32_t column, const MkBuf* text, uint32_t id) override;

  void FlushCells(MkEnv* ev);

  static constexpr uint32_t kCellBatch = 64;
  static constexpr uint32_t kMaxCellBatch = MkRow_kMaxLength + 1;

  MkStore* mBuilder_Store = nullptr;  // weak
  MkTable* mBuilder_Table = nullptr;  // strong
  MkRow* mBuilder_Row = nullptr;
  MkCell* mBuilder_Cell = nullptr;
  uint32_t mBuilder_DefaultForm = 0;
  uint32_t mBuilder_DefaultRowScope = MkScope_kRow;
  uint32_t mBuilder_DefaultAtomScope = MkScope_kValue;
  uint32_t mBuilder_TableForm = 0;
  uint32_t mBuilder_TableRowScope = MkScope_kRow;
  uint32_t mBuilder_TableAtomScope = MkScope_kValue;
  uint32_t mBuilder_TableKind = 0;
  uint32_t mBuilder_TableStatus = 0;
  uint8_t mBuilder_TablePriority = 9;
  uint8_t mBuilder_TableUnique = 0;
  uint8_t mBuilder_TableVerbose = 0;
  uint32_t mBuilder_RowForm = 0;
  uint32_t mBuilder_RowScope = MkScope_kRow;
  uint32_t mBuilder_RowAtomScope = MkScope_kValue;
  uint32_t mBuilder_CellForm = 0;
  uint32_t mBuilder_CellAtomScope = MkScope_kValue;
  uint32_t mBuilder_DictForm = 0;
  uint32_t mBuilder_DictAtomScope = MkScope_kValue;
  uint32_t* mBuilder_MetaTarget = nullptr;
  uint8_t mBuilder_CutNextRow = 0;
  uint8_t mBuilder_CutNextCell = 0;
  MkCell mBuilder_CellBuffer[kCellBatch + 1];
  uint32_t mBuilder_CellCount = 0;
  MkCell* mBuilder_Cells = mBuilder_CellBuffer;  // the buffer in use: this one or a wider one from the heap
  uint32_t mBuilder_CellRoom = kCellBatch;

 private:
  void ReleaseBufferedCells(MkEnv* ev);
  // Doubles the room for buffered cells; false at the widest row or when no memory is left.
  bool WidenCellBuffer(MkEnv* ev);
  void OnOidCell(MkEnv* ev, const MkMid& mid, bool isRow);
  // The current cell's value: the atom of literal text, or the atom a dictionary gave the id.
  void SetCellText(MkEnv* ev, const MkBuf& value);
  void SetCellAlias(MkEnv* ev, const MkOid& oid);
};
