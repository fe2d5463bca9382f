// The Mork text writer: writes a store to its file, one phase per WriteMore. A commit appends the
// store's changes to the file as one transaction group; a compress commit rewrites the whole
// store through the file's rewrite file. Objects are marked clean as they are written, so a second
// commit writes only what changed since the first.
//
// Every line-break decision is taken from the running line length; values are escaped byte by
// byte into a 16 KiB stream buffer. After an error the writer stops at its next step and writes
// nothing more: an appended group is left without its end, so that a reader passes over it.
#pragma once

#include "mork/MkAtom.h"
#include "mork/MkMap.h"
#include "mork/MkNode.h"

class MkStore;
class MkStream;
class MkTable;
struct MkRow;
struct MkCell;
struct MkTableChange;
class MkAtomSpace;

inline constexpr uint8_t MkWriter_kPhaseDone = 12;

class MkWriter : public MkNode {
 public:
  MkWriter(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStore* store, IMorkFile* file, IMorkHeap* slotHeap);
  ~MkWriter() override;
  void CloseNode(MkEnv* ev) override;
  void CloseWriter(MkEnv* ev);

  // One phase; returns whether the environment holds no error.
  bool WriteMore(MkEnv* ev);
  bool IsDone() const { return mWriter_Phase == MkWriter_kPhaseDone; }

  static constexpr uint32_t kStreamBufferSize = 16384;

  MkStore* mWriter_Store = nullptr;  // weak
  IMorkFile* mWriter_File = nullptr;
  IMorkFile* mWriter_Bud = nullptr;
  MkStream* mWriter_Stream = nullptr;
  IMorkHeap* mWriter_Heap = nullptr;
  uint32_t mWriter_GroupId = 0;
  char mWriter_GroupText[64] = {};
  uint32_t mWriter_GroupTextLength = 0;
  uint32_t mWriter_ItemsTotal = 13;
  uint32_t mWriter_ItemsDone = 0;
  uint32_t mWriter_LineLength = 0;
  uint32_t mWriter_WrapColumn = 66;
  uint32_t mWriter_LineLimit = 78;
  uint32_t mWriter_TableForm = 0;
  uint32_t mWriter_TableRowScope = 0;
  uint32_t mWriter_TableKind = 0;
  uint32_t mWriter_RowForm = 0;
  uint32_t mWriter_DictForm = 0;
  uint32_t mWriter_DictAtomScope = MkScope_kValue;
  uint8_t mWriter_RewriteAll = 0;
  uint8_t mWriter_Incremental = 0;
  uint8_t mWriter_DictOpen = 0;
  uint8_t mWriter_RowOnSameLine = 0;
  uint8_t mWriter_GroupOpen = 0;
  uint8_t mWriter_Phase = 0;
  uint8_t mWriter_Verbose = 0;
  char mWriter_TokenBuf[128] = {};
  MkYarn mWriter_TokenText;

 private:
  bool OpenOutputStream(MkEnv* ev);
  void MarkAllForWrite(MkEnv* ev);
  void WriteHead(MkEnv* ev);
  void WriteGroupStart(MkEnv* ev);
  void WriteColumnDict(MkEnv* ev);
  void WriteSpaceDict(MkEnv* ev, MkAtomSpace* space);
  void WriteRowSpaces(MkEnv* ev);
  void WriteTableDict(MkEnv* ev, MkTable* table);
  void WriteRowDict(MkEnv* ev, MkRow* row);
  void WriteDictStart(MkEnv* ev);
  void WriteDictFormChange(MkEnv* ev, uint32_t form);
  void WriteDictScopeChange(MkEnv* ev, uint32_t scope);
  void WriteRowFormChange(MkEnv* ev, uint32_t form);
  void WriteTable(MkEnv* ev, MkTable* table);
  void WriteTableHead(MkEnv* ev, MkTable* table);
  void WriteTableChange(MkEnv* ev, const MkTableChange* change);
  void WriteRow(MkEnv* ev, MkRow* row);
  void WriteCell(MkEnv* ev, uint32_t column, const MkAtom* atom);
  void WriteNamedCell(MkEnv* ev, uint32_t column, const MkAtom* atom);
  void WriteValueBytes(MkEnv* ev, const uint8_t* bytes, uint32_t size);
  void FinishWrite(MkEnv* ev);
  void WriteGroupEnd(MkEnv* ev);

  // Text helpers; each keeps mWriter_LineLength.
  void EndLine(MkEnv* ev);
  void NewLine(MkEnv* ev, uint32_t indent);
  void Put(MkEnv* ev, const char* text);
  void PutByte(MkEnv* ev, int c);
  void PutHex(MkEnv* ev, uint32_t value);
  void PutOid(MkEnv* ev, const MkOid& oid);
  // '<(f=X)>' style changes: `open` and `close` around the meta, X a value byte or '^' and hex.
  void PutMetaChange(MkEnv* ev, const char* open, char column, uint32_t value, const char* close, uint32_t indent);
  // The token's text (its byte, or the bytes of its column atom) into mWriter_TokenText.
  void TokenText(MkEnv* ev, uint32_t token);
  void ItemDone() { ++mWriter_ItemsDone; }
};
