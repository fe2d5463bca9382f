// The parser whose events fill a store: dict aliases become atoms, tables and rows the store's
// tables and rows, cells column and atom pairs, meta cells table and dict properties, and group
// starts the store's group bookkeeping. Cells are handed to their row in batches of 64.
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
  void OnPortEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnGroupBegin(MkEnv* ev, const MkTextPlace& place, uint32_t groupId) override;
  void OnGroupCommit(MkEnv* ev, const MkTextSpan& span) override;
  void OnGroupAbort(MkEnv* ev, const MkTextSpan& span) override;
  void OnPortRowBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAll) override;
  void OnPortRowEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnTableBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAllRows) override;
  void OnTableEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnMetaBegin(MkEnv* ev, const MkTextPlace& place) override;
  void OnMetaEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnRowCutMark(MkEnv* ev) override;
  void OnRowBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAllColumns) override;
  void OnRowPosition(MkEnv* ev, uint32_t position) override;
  void OnRowEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnDictBegin(MkEnv* ev, const MkTextPlace& place) override;
  void OnDictEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnAlias(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  void OnCellCutMark(MkEnv* ev) override;
  void OnCellBegin(MkEnv* ev, const MkTextPlace& place, const MkMid* mid, const MkBuf* name) override;
  void OnCellForm(MkEnv* ev, uint32_t form) override;
  void OnCellEnd(MkEnv* ev, const MkTextSpan& span) override;
  void OnValue(MkEnv* ev, const MkTextSpan& span, const MkBuf& value) override;
  void OnValueMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  void OnRowMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;
  void OnTableMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) override;

  void FlushCells(MkEnv* ev);

  static constexpr uint32_t kCellBatch = 64;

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

 private:
  void ReleaseBufferedCells(MkEnv* ev);
  void OnOidCell(MkEnv* ev, const MkMid& mid, bool isRow);
};
