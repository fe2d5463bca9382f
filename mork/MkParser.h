// The Mork text reader: reads a stream and reports what it reads as events that a subclass
// implements. Each ParseMore reads one item (a dict, a row, a table, a group's start with its
// first item, or a group's end); warnings are counted and the parse goes on, an error ends it
// broken, and the end of the input ends it done.
//
// Names and values are gathered into buffers that belong to the parser (or, for a value without
// escapes, point into the stream's buffer) and are valid only during the event that hands them
// over. Nesting is bounded (mork_format::kMaxNesting), and so is the length of a name or value
// (MkSpool::kMaxSize): a hostile file gives a broken parse, never a crash, a hang or unbounded
// memory.
#pragma once

#include "mork/MkAtom.h"
#include "mork/MkFile.h"
#include "mork/MkNode.h"

struct MkTextPlace {
  uint32_t mPlace_Pos = 0;
  uint32_t mPlace_Line = 0;
};

struct MkTextSpan {
  MkTextPlace mSpan_Start;
  MkTextPlace mSpan_End;
};

// A problem met at a place of the text, for the glitch events. The reader raises none of them:
// they are part of the interface, and a subclass decides what a glitch means.
struct MkGlitch {
  MkTextPlace mGlitch_Place;
  const char* mGlitch_Comment = nullptr;
};

inline constexpr uint32_t MkParser_kTag = 0x70417253;
inline constexpr uint32_t MkParser_kStartState = 6;
inline constexpr uint32_t MkParser_kParseState = 5;
inline constexpr uint32_t MkParser_kDoneState = 7;
inline constexpr uint32_t MkParser_kBrokenState = 8;

class MkParser : public MkNode {
 public:
  MkParser(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStream* stream, uint32_t bytesPerParseSegment,
           IMorkHeap* slotHeap);
  ~MkParser() override;
  void CloseNode(MkEnv* ev) override;
  void CloseParser(MkEnv* ev);

  // One step of the parse; returns the position gained since a group started (0 without groups).
  uint32_t ParseMore(MkEnv* ev, uint32_t* outPos, bool* outDone, bool* outBroken);

  // Events, raised by the parser on itself.
  virtual void LookUpMidYarn(MkEnv* ev, const MkMid& mid, MkYarn* yarn) = 0;
  virtual void OnPortBegin(MkEnv* ev, const MkTextPlace& place) = 0;
  virtual void OnPortGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnPortEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnGroupBegin(MkEnv* ev, const MkTextPlace& place, uint32_t groupId) = 0;
  virtual void OnGroupGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnGroupCommit(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnGroupAbort(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnPortRowBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAll) = 0;
  virtual void OnPortRowGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnPortRowEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnTableBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAllRows) = 0;
  virtual void OnTableGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnTableEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnMetaBegin(MkEnv* ev, const MkTextPlace& place) = 0;
  virtual void OnMetaGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnMetaEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnRowCutMark(MkEnv* ev) = 0;
  virtual void OnRowBegin(MkEnv* ev, const MkTextPlace& place, const MkMid& mid, bool cutAllColumns) = 0;
  virtual void OnRowPosition(MkEnv* ev, uint32_t position) = 0;
  virtual void OnRowGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnRowEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnDictBegin(MkEnv* ev, const MkTextPlace& place) = 0;
  virtual void OnDictGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnDictEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnAlias(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) = 0;
  virtual void OnAliasGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnCellCutMark(MkEnv* ev) = 0;
  // Exactly one of `mid` and `name` is given.
  virtual void OnCellBegin(MkEnv* ev, const MkTextPlace& place, const MkMid* mid, const MkBuf* name) = 0;
  virtual void OnCellGlitch(MkEnv* ev, const MkGlitch& glitch) = 0;
  virtual void OnCellForm(MkEnv* ev, uint32_t form) = 0;
  virtual void OnCellEnd(MkEnv* ev, const MkTextSpan& span) = 0;
  virtual void OnValue(MkEnv* ev, const MkTextSpan& span, const MkBuf& value) = 0;
  virtual void OnValueMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) = 0;
  virtual void OnRowMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) = 0;
  virtual void OnTableMid(MkEnv* ev, const MkTextSpan& span, const MkMid& mid) = 0;
  // A plain cell "(^column=text)" (`text` given) or "(^column^id)" read whole, offered before its
  // events are raised: a subclass that does at once all OnCellBegin, OnValue or OnValueMid and
  // OnCellEnd would do returns true, and the events are not raised; false (the default, with
  // nothing done) raises them.
  virtual bool TakePlainCell(MkEnv* ev, uint32_t column, const MkBuf* text, uint32_t id);

  IMorkHeap* mParser_Heap = nullptr;
  MkStream* mParser_Stream = nullptr;
  uint32_t mParser_Tag = 0;
  uint32_t mParser_State = MkParser_kStartState;
  MkMid mParser_TableMid;
  MkMid mParser_RowMid;
  MkMid mParser_CellMid;
  uint32_t mParser_GroupId = 0;
  uint8_t mParser_InPort = 0;
  uint8_t mParser_InDict = 0;
  uint8_t mParser_InCell = 0;
  uint8_t mParser_InMeta = 0;
  uint8_t mParser_InRow = 0;
  uint8_t mParser_InTable = 0;
  uint8_t mParser_InGroup = 0;
  uint8_t mParser_IsBroken = 0;
  uint8_t mParser_IsDone = 0;
  MkMid mParser_Mid;
  MkCoil mParser_ValueCoil;
  MkCoil mParser_NameCoil;
  MkSpool mParser_ValueSpool;
  MkSpool mParser_NameSpool;
  MkBuf mParser_ValueText;  // a value read where it stands in the stream's buffer
  MkTextSpan mParser_PortSpan, mParser_GroupSpan, mParser_DictSpan, mParser_AliasSpan, mParser_MetaSpan,
      mParser_TableSpan, mParser_RowSpan, mParser_CellSpan, mParser_ValueSpan;
  uint32_t mParser_Depth = 0;

 private:
  enum class GroupEnd { kNone, kCommit, kAbort };

  int Getc(MkEnv* ev) { return mParser_Stream->Getc(ev); }
  void Ungetc(int c) { mParser_Stream->Ungetc(c); }
  MkTextPlace Here() const { return mParser_PortSpan.mSpan_End; }
  void CountLine() { ++mParser_PortSpan.mSpan_End.mPlace_Line; }
  // Eats the partner of a CR or LF just read (LF after CR, CR after LF).
  void EatLineBreakPartner(MkEnv* ev, int c);
  // The next byte that is not white space, a comment or a line continuation; -1 at the end.
  int NextChar(MkEnv* ev) {
    const int c = Getc(ev);
    return c > 0x20 && c != '/' && c != '\\' && c != 0x7F ? c : SkipToNextChar(ev, c);
  }
  int SkipToNextChar(MkEnv* ev, int c);
  int ReadComment(MkEnv* ev);
  int ReadLineContinuation(MkEnv* ev);
  uint32_t ReadHex(MkEnv* ev, int* outEnd);
  const MkBuf* ReadName(MkEnv* ev, int first);
  bool ReadMid(MkEnv* ev, MkMid* mid);
  const MkBuf* ReadValue(MkEnv* ev);
  bool ReadContent(MkEnv* ev, bool insideGroup);
  void ReadDict(MkEnv* ev);
  void ReadAlias(MkEnv* ev);
  // The plain forms nearly every alias and cell of a file takes, "(id=value)" and "(^column=value)"
  // or "(^column^id)" with no white space, escape or scope, read where they stand whole in the
  // stream's buffer; false (nothing read) for anything else, which the general readers take.
  bool ReadPlainAlias(MkEnv* ev);
  bool ReadPlainCell(MkEnv* ev);
  bool ReadDictForm(MkEnv* ev);
  void ReadTable(MkEnv* ev);
  void ReadRow(MkEnv* ev, int first);
  void ReadRowPosition(MkEnv* ev);
  void ReadMeta(MkEnv* ev, int end);
  void ReadCell(MkEnv* ev);
  void ReadCellForm(MkEnv* ev);
  bool CutShort(int c);
  bool ReadAt(MkEnv* ev, bool insideGroup);
  void ReadGroup(MkEnv* ev);
  GroupEnd FindGroupEnd(MkEnv* ev);
  GroupEnd ReadEndGroupId(MkEnv* ev);
  void CloseOpenParts(MkEnv* ev);
  void ParseLoop(MkEnv* ev);
  // Ends the current construct's loop at the end of the input or on an error.
  bool Stop(MkEnv* ev, int c);
  bool Enter(MkEnv* ev);
  void Leave() { --mParser_Depth; }
};
