/*
 * Serializes a store as Mork text through a sequence of phases driven by repeated WriteMore calls.
 * The first call opens the stream, so mWriter_RewriteAll must be set before it; later calls go
 * through head, column dictionary, row spaces and finish. Within a row space, each dirty table
 * gets a dictionary of its new atoms and then its rows, and dirty rows still unwritten follow on
 * their own. The steps share mWriter_LineLength for wrapping, the current form and scope fields
 * for meta changes, and the change marks on atoms, rows and tables, which are cleared as text is
 * emitted so that nothing is defined twice.
 */
#include "mork/MkWriter.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <tuple>

#include "mork/MkEnv.h"
#include "mork/MkFile.h"
#include "mork/MkStore.h"
#include "mork/MkTable.h"
#include "mork/mork_format.h"

using namespace mork_format;

namespace {

// The numbers between these are phases that WriteMore handles by literal value; they only end the
// current line and move on. The path taken is 0, 1, 2, 3, 4, 6, 9, 11 and then
// MkWriter_kPhaseDone, 12.
constexpr uint8_t kPhaseStart = 0, kPhaseHead = 1, kPhaseColumnDict = 4, kPhaseRowSpaces = 6, kPhaseFinish = 11;

// Formats into a scratch buffer just for the digit count, which the line-fit tests need before
// anything is written: 0x80 gives 2.
uint32_t HexLength(uint32_t value) {
  char text[16];
  return MkEnv::TokenAsHex(text, value);
}

bool AllValueBytes(const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (!IsValue(bytes[i])) return false;
  }
  return true;
}

// View of an atom's bytes and form; it owns nothing, so the atom must outlive it. When GetBody
// returns false it falls back to size 0 and form 0, and the cell writers then emit an empty value.
struct Body {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t form = 0;
  explicit Body(const MkAtom* atom) {
    if (!MkAtom::GetBody(atom, &bytes, &size, &form)) *this = Body(nullptr, 0);
  }
  Body(const uint8_t* b, uint32_t s) : bytes(b), size(s) {}
};

}  // namespace

MkWriter::MkWriter(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStore* store, IMorkFile* file, IMorkHeap* slotHeap)
    : MkNode(ev, usage, heap) {
  // The yarn is pointed at its fixed buffer before any early return, so TokenText never works with
  // an unset buffer.
  mWriter_TokenText.mYarn_Buf = mWriter_TokenBuf;
  mWriter_TokenText.mYarn_Size = sizeof(mWriter_TokenBuf);
  if (ev->Bad()) return;
  if (!store || !file || !slotHeap) {
    ev->NilPointerError();
    return;
  }
  SlotWeak(store, ev, &mWriter_Store);
  file->AddRef();
  mWriter_File = file;
  mWriter_Heap = slotHeap;
  mWriter_Verbose = ev->mEnv_Verbose;
  // The class tag is set last and only without an error. WriteMore checks it, so a writer whose
  // construction failed is refused there instead of running with null members.
  if (ev->Good()) mNode_ClassTag = MkTag_kWriter;
}

// Covers a writer destroyed without CloseNode; after CloseNode the node is no longer open and
// nothing is released twice.
MkWriter::~MkWriter() {
  if (IsOpenNode()) CloseWriter(nullptr);
}

void MkWriter::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseWriter(ev);
  MarkShut();
}

// Releases the stream before the files, because it was built over one of them. Each member is
// nulled, so a second call finds nothing to release. A mWriter_Bud still held here never reached
// FinishWrite, so it is dropped without FinishRewrite and the target is not replaced.
void MkWriter::CloseWriter(MkEnv* ev) {
  if (mWriter_Store) SlotWeak<MkStore>(nullptr, ev, &mWriter_Store);
  if (MkStream* stream = mWriter_Stream) {
    mWriter_Stream = nullptr;
    stream->Release();
  }
  for (IMorkFile** file : {&mWriter_Bud, &mWriter_File}) {
    if (*file) (*file)->Release();
    *file = nullptr;
  }
  mWriter_Heap = nullptr;
}

// ----- text -----

void MkWriter::EndLine(MkEnv* ev) {
  // An empty line is left alone, so consecutive phases can each call this without producing blank
  // lines. Code that wants a blank line calls PutLineBreak directly.
  if (mWriter_LineLength == 0) return;
  mWriter_Stream->PutLineBreak(ev);
  mWriter_LineLength = 0;
}

// Starts a fresh line, so the length is replaced by what PutIndent returns, not added to.
void MkWriter::NewLine(MkEnv* ev, uint32_t indent) { mWriter_LineLength = mWriter_Stream->PutIndent(ev, indent); }

void MkWriter::Put(MkEnv* ev, const char* text) { mWriter_LineLength += mWriter_Stream->PutString(ev, text); }

void MkWriter::PutByte(MkEnv* ev, int c) {
  mWriter_Stream->Putc(ev, c);
  ++mWriter_LineLength;
}

void MkWriter::PutHex(MkEnv* ev, uint32_t value) {
  char text[16];
  MkEnv::TokenAsHex(text, value);
  Put(ev, text);
}

void MkWriter::PutOid(MkEnv* ev, const MkOid& oid) {
  char text[32];
  MkEnv::OidAsHex(text, oid);
  Put(ev, text);
}

// Writes value bytes plainly, with a backslash, or as a hex escape: the bytes x, newline, ) come
// out as x$0A\). It writes to the stream directly and keeps its own count, which is stored back at
// the end.
void MkWriter::WriteValueBytes(MkEnv* ev, const uint8_t* bytes, uint32_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  MkStream* stream = mWriter_Stream;
  uint32_t line = mWriter_LineLength;
  for (uint32_t i = 0; i < size && ev->Good(); ++i) {
    // The limit is tested before a byte, never inside an escape, so lines can run slightly over.
    // At length 77 a hex escape still fits the test and ends at 80; the continuation backslash
    // then makes 81. The next line gets no indent, because spaces there would sit inside the
    // value.
    if (line >= mWriter_LineLimit) {
      stream->Putc(ev, kBackslash);
      stream->Putc(ev, '\n');
      line = 0;
    }
    const uint8_t c = bytes[i];
    if (IsValue(c)) {
      stream->Putc(ev, c);
      line += 1;
    } else if (c == kHexEscape || c == kCellEnd || c == kBackslash) {
      stream->Putc(ev, kBackslash);
      stream->Putc(ev, c);
      line += 2;
    } else {
      stream->Putc(ev, kHexEscape);
      stream->Putc(ev, kDigits[c >> 4]);
      stream->Putc(ev, kDigits[c & 0xF]);
      line += 3;
    }
  }
  mWriter_LineLength = line;
}

void MkWriter::TokenText(MkEnv* ev, uint32_t token) {
  // The fill is reset first so that a previous token's length cannot linger. The buffer is shared,
  // so the text must be used before the next TokenText call.
  mWriter_TokenText.mYarn_Fill = 0;
  mWriter_Store->TokenToString(ev, token, &mWriter_TokenText);
}

// Builds the meta text first so that its whole length is known and it is never split across lines.
// With open "<(", column a, value c and close ")>" the length is 2 + 3 + 2 = 7, so it wraps only
// from a line length of 72 on. A value above 0xFF, or one that is not a plain value byte, is
// written in hex.
void MkWriter::PutMetaChange(MkEnv* ev, const char* open, char column, uint32_t value, const char* close,
                             uint32_t indent) {
  char text[32];
  if (value <= 0xFF && IsValue(int(value))) {
    text[0] = column;
    text[1] = kValueMark;
    text[2] = char(value);
    text[3] = 0;
  } else {
    text[0] = column;
    text[1] = kHexRef;
    MkEnv::TokenAsHex(text + 2, value);
  }
  const uint32_t length = uint32_t(std::strlen(open) + std::strlen(text) + std::strlen(close));
  if (mWriter_LineLength + length > mWriter_LineLimit) NewLine(ev, indent);
  Put(ev, open);
  Put(ev, text);
  Put(ev, close);
}

// ----- steps -----

bool MkWriter::WriteMore(MkEnv* ev) {
  if (!IsNode() || !IsClass(MkTag_kWriter)) {
    ev->NewError("non MkWriter");
    return false;
  }
  if (!IsOpenNode()) {
    NonOpenNodeError(ev);
    return false;
  }
  // The stream is opened on the first call and kept. If opening fails without raising an error,
  // one is raised here, since the phases below use mWriter_Stream without a null check.
  if (!mWriter_Stream && ev->Good() && !OpenOutputStream(ev) && ev->Good()) ev->NewError("nil mWriter_Stream");
  if (ev->Bad()) {
    ev->NewWarning("writing stops on error");
    mWriter_Phase = MkWriter_kPhaseDone;
    mWriter_ItemsDone = mWriter_ItemsTotal;
    ev->NewWarning("writing is done");
    return false;
  }
  if ((mWriter_Phase == 2 && mWriter_RewriteAll) || mWriter_Phase == kPhaseColumnDict) {
    if (!mWriter_Store) ev->NewError("nil mWriter_Store");
  }
  if (ev->Good()) {
    switch (mWriter_Phase) {
      case kPhaseStart:
        mWriter_Incremental = !mWriter_RewriteAll;
        if (mWriter_RewriteAll) MarkAllForWrite(ev);
        // An append with a clean store finishes at once, before the head phase, so not even an
        // empty group reaches the file.
        if (mWriter_Incremental && mWriter_Store && mWriter_Store->IsClean()) {
          mWriter_Phase = MkWriter_kPhaseDone;
          mWriter_ItemsDone = mWriter_ItemsTotal;
        } else {
          mWriter_Phase = kPhaseHead;
        }
        break;
      case kPhaseHead:
        WriteHead(ev);
        mWriter_Phase = 2;
        break;
      case kPhaseColumnDict:
        EndLine(ev);
        WriteColumnDict(ev);
        mWriter_Phase = kPhaseRowSpaces;
        break;
      case kPhaseRowSpaces:
        EndLine(ev);
        WriteRowSpaces(ev);
        mWriter_Phase = 9;
        break;
      case kPhaseFinish:
        FinishWrite(ev);
        break;
      case MkWriter_kPhaseDone:
        mWriter_ItemsDone = mWriter_ItemsTotal;
        ev->NewWarning("writing is done");
        break;
      case 2:
      case 3:
      case 5:
      case 7:
      case 8:
      case 9:
      case 10: {
        // Successor of each phase that has no work of its own, indexed by phase: 2 goes to 3, 3 to
        // 4 and 9 to 11. The zeros at 0, 1, 4 and 6 are never read, because those phases have
        // their own cases.
        static const uint8_t kNext[] = {0, 0, 3, 4, 0, 6, 0, 9, 9, 11, 11};
        EndLine(ev);
        mWriter_Phase = kNext[mWriter_Phase];
        break;
      }
      default:
        ev->NewError("unsupported mWriter_Phase");
        return false;
    }
  }
  if (ev->Bad()) mWriter_Phase = MkWriter_kPhaseDone;
  return ev->Good();
}

// Selects where the text goes: mWriter_File for an append, or the mWriter_Bud from BeginRewrite
// for a rewrite, so the old content stays in place until FinishWrite calls FinishRewrite.
// mWriter_Stream is assigned only on success; on an error the reference just taken is released.
bool MkWriter::OpenOutputStream(MkEnv* ev) {
  if (!mWriter_File) {
    ev->NewError("nil mWriter_File");
    return false;
  }
  IMorkFile* target = mWriter_File;
  if (mWriter_RewriteAll) {
    MkEnv::NoAutoClear inner(ev);
    mWriter_File->BeginRewrite(ev, mWriter_Heap, &mWriter_Bud);
    target = mWriter_Bud;
  }
  if (!target || ev->Bad()) return false;
  void* block = MkNode::MakeNew(sizeof(MkStream), mWriter_Heap, ev);
  if (!block) return false;
  MkStream* stream = new (block) MkStream(ev, MkUsage_kHeap, mWriter_Heap, target, kStreamBufferSize, false);
  stream->AddRef();
  if (ev->Bad()) {
    stream->Release();
    return false;
  }
  mWriter_Stream = stream;
  return true;
}

// Makes the whole store look changed, so the same dirty-driven writing code produces a full file.
// Every marked atom, row and table also raises mWriter_ItemsTotal: three atoms, two rows and one
// table take it from its initial 13 to 19.
void MkWriter::MarkAllForWrite(MkEnv* ev) {
  MkStore* store = mWriter_Store;
  if (!store) return;
  store->SetNodeDirty();
  MkMapIter spaces(ev, &store->mStore_AtomSpaces);
  MkNode* node = nullptr;
  for (uint8_t* c = spaces.First(ev, nullptr, &node); c && ev->Good(); c = spaces.Next(ev, nullptr, &node)) {
    if (!node || !node->IsClass(MkTag_kAtomSpace)) {
      ev->NewError("non MkAtomSpace");
      break;
    }
    MkAtomSpace* space = static_cast<MkAtomSpace*>(node);
    space->SetNodeDirty();
    MkMapIter atoms(ev, &space->mAtomSpace_AtomAids);
    MkBookAtom* atom = nullptr;
    for (uint8_t* a = atoms.First(ev, &atom, nullptr); a && ev->Good(); a = atoms.Next(ev, &atom, nullptr)) {
      // The dictionary writers skip atoms without this mark, so an atom missed here would be
      // referred to by an id that the new file never defines.
      atom->mAtom_Change = MkAtom_kChangeAdded;
      ++mWriter_ItemsTotal;
    }
  }
  MkMapIter rowSpaces(ev, &store->mStore_RowSpaces);
  for (uint8_t* c = rowSpaces.First(ev, nullptr, &node); c && ev->Good(); c = rowSpaces.Next(ev, nullptr, &node)) {
    if (!node || !node->IsClass(MkTag_kRowSpace)) {
      ev->NewError("non MkRowSpace");
      break;
    }
    MkRowSpace* space = static_cast<MkRowSpace*>(node);
    space->SetNodeDirty();
    MkMapIter rows(ev, &space->mRowSpace_Rows);
    MkRow* row = nullptr;
    for (uint8_t* r = rows.First(ev, &row, nullptr); r && ev->Good(); r = rows.Next(ev, &row, nullptr)) {
      if (!row->IsRow()) {
        MkRow::NonRowTypeError(ev);
      } else if (row->mRow_GcUses || row->IsRowDirty()) {
        row->DirtyAllRowContent(ev);
        ++mWriter_ItemsTotal;
      }
    }
    MkBeadMapIter tables(ev, &space->mRowSpace_Tables);
    for (MkBead* bead = tables.FirstBead(ev); bead && ev->Good(); bead = tables.NextBead(ev)) {
      MkTable* table = static_cast<MkTable*>(bead);
      if (!table->IsTable()) {
        MkTable::NonTableTypeWarning(ev);
      } else if (table->mTable_GcUses || table->GetRowCount() || table->IsDirty()) {
        table->SetNodeDirty();
        table->mTable_Flags |= MkTable_kRewriteBit;
        ++mWriter_ItemsTotal;
      }
    }
  }
}

// A rewrite starts at position 0 with just the header. An append seeks to the end of the file and
// opens a group; below 128 bytes the header is written ahead of that group.
void MkWriter::WriteHead(MkEnv* ev) {
  MkEnv::NoAutoClear inner(ev);
  uint32_t at = 0;
  if (mWriter_RewriteAll) {
    mWriter_Stream->Seek(ev, 0, &at);
    Put(ev, kHeader);
    EndLine(ev);
    return;
  }
  uint32_t length = 0;
  mWriter_File->Eof(ev, &length);
  if (ev->Bad()) return;
  mWriter_Stream->Seek(ev, length, &at);
  if (length < 128) {
    Put(ev, kHeader);
    EndLine(ev);
  }
  WriteGroupStart(ev);
}

void MkWriter::WriteGroupStart(MkEnv* ev) {
  mWriter_GroupOpen = 1;
  // The id's hex text is kept so that WriteGroupEnd repeats exactly the same text.
  mWriter_GroupTextLength = MkEnv::TokenAsHex(mWriter_GroupText, mWriter_GroupId);
  // The break is written even on an empty line, and before Tell, so that the recorded position is
  // that of the group's opening @. Only the first two groups are recorded; later ones leave both
  // positions alone.
  mWriter_Stream->PutLineBreak(ev);
  mWriter_LineLength = 0;
  uint32_t pos = 0;
  {
    MkEnv::NoAutoClear inner(ev);
    mWriter_Stream->Tell(ev, &pos);
  }
  if (MkStore* store = mWriter_Store) {
    if (store->mStore_FirstCommitGroupPos == 0) {
      store->mStore_FirstCommitGroupPos = int32_t(pos);
    } else if (store->mStore_SecondCommitGroupPos == 0) {
      store->mStore_SecondCommitGroupPos = int32_t(pos);
    }
  }
  Put(ev, "@$${");
  Put(ev, mWriter_GroupText);
  Put(ev, "{@");
  EndLine(ev);
}

// Closes the group with the stored id, for example @$$}1}@ for group 1. It has to come after all
// content of the group, since a group is read only when its end marker is in the file.
void MkWriter::WriteGroupEnd(MkEnv* ev) {
  if (!mWriter_GroupOpen) return;
  EndLine(ev);
  Put(ev, "@$$}");
  Put(ev, mWriter_GroupText);
  Put(ev, "}@");
  EndLine(ev);
}

// Runs in an earlier phase than the rows, because cells name their columns by hex id and rely on
// these definitions. A clean space adds nothing to the file.
void MkWriter::WriteColumnDict(MkEnv* ev) {
  MkAtomSpace* space = mWriter_Store->LazyGetGroundColumnSpace(ev);
  if (!space || !space->IsDirty()) return;
  EndLine(ev);
  WriteSpaceDict(ev, space);
  space->SetNodeClean();
}

void MkWriter::WriteSpaceDict(MkEnv* ev, MkAtomSpace* space) {
  const uint32_t scope = space->SpaceScope();
  // The scope is written as a single plain byte in the dictionary's meta part, so larger scopes
  // are rejected.
  if (scope > 0x7F) {
    ev->NewError("SpaceScope() > 0x7F");
    return;
  }
  EndLine(ev);
  Put(ev, "< <(a=");
  PutByte(ev, int(scope));
  Put(ev, ")> // (f=iso-8859-1)");
  // The head ends in a // comment that runs to the end of its line, so this break must come before
  // the first entry.
  NewLine(ev, 2);
  MkMapIter atoms(ev, &space->mAtomSpace_AtomAids);
  MkBookAtom* atom = nullptr;
  for (uint8_t* a = atoms.First(ev, &atom, nullptr); a && ev->Good(); a = atoms.Next(ev, &atom, nullptr)) {
    if (atom->mAtom_Change != MkAtom_kChangeAdded) continue;
    atom->mAtom_Change = 0;
    const Body body(atom);
    if (body.form != mWriter_DictForm) WriteDictFormChange(ev, body.form);
    // The spare counts leave room for punctuation. With id 80, a value of 11 bytes and a line
    // length of 2 the sum is 2 + 11 + 2 + 8 = 23, which fits in 78.
    if (HexLength(atom->mBookAtom_Id) + body.size + mWriter_LineLength + 8 > mWriter_LineLimit) NewLine(ev, 2);
    PutByte(ev, kCellStart);
    PutHex(ev, atom->mBookAtom_Id);
    // A long value moves to its own line after the id. With "(80" written at indent 2 the length
    // is 5, so 66 bytes still fit (66 + 5 + 7 = 78) and 67 do not.
    if (body.size + mWriter_LineLength + 7 > mWriter_LineLimit) NewLine(ev, 4);
    PutByte(ev, kValueMark);
    WriteValueBytes(ev, body.bytes, body.size);
    PutByte(ev, kCellEnd);
    ItemDone();
  }
  space->SetNodeClean();
  PutByte(ev, kDictEnd);
}

// Tables come first, each preceded by its dictionary so that ids are defined before cells use
// them. WriteRow clears a row's dirty flag, so the second pass picks up only rows that no written
// table has already emitted, such as a row with a changed cell in an otherwise unchanged table.
void MkWriter::WriteRowSpaces(MkEnv* ev) {
  MkMapIter spaces(ev, &mWriter_Store->mStore_RowSpaces);
  MkNode* node = nullptr;
  for (uint8_t* c = spaces.First(ev, nullptr, &node); c && ev->Good(); c = spaces.Next(ev, nullptr, &node)) {
    MkRowSpace* space = static_cast<MkRowSpace*>(node);
    space->SetNodeClean();
    MkBeadMapIter tables(ev, &space->mRowSpace_Tables);
    for (MkBead* bead = tables.FirstBead(ev); bead && ev->Good(); bead = tables.NextBead(ev)) {
      MkTable* table = static_cast<MkTable*>(bead);
      if (!table->IsDirty()) continue;
      mWriter_Verbose = ev->mEnv_Verbose || (table->mTable_Flags & MkTable_kVerboseBit);
      WriteTableDict(ev, table);
      if (ev->Good()) WriteTable(ev, table);
      table->SetTableClean(ev);
      mWriter_Verbose = ev->mEnv_Verbose;
    }
    // With no table scope, WriteRow gives loose rows their full oid and no indent.
    mWriter_TableRowScope = 0;
    MkMapIter rows(ev, &space->mRowSpace_Rows);
    MkRow* row = nullptr;
    for (uint8_t* r = rows.First(ev, &row, nullptr); r && ev->Good(); r = rows.Next(ev, &row, nullptr)) {
      if (!row->IsRowDirty()) continue;
      WriteRowDict(ev, row);
      if (mWriter_DictOpen) {
        PutByte(ev, kDictEnd);
        mWriter_DictOpen = 0;
        // A short dictionary shares its line with the row: <(82=changed)> is 14 characters, so the
        // row's bracket follows directly.
        if (mWriter_LineLength < 32) mWriter_RowOnSameLine = 1;
      }
      WriteRow(ev, row);
    }
  }
}

// Resets the form and scope state for the table, then gathers new atoms from every row that
// WriteTable may write. The change list is walked as well, because a cut row is no longer among
// the table's rows but can still be written with its cells. WriteTableHead relies on the kind
// stored here.
void MkWriter::WriteTableDict(MkEnv* ev, MkTable* table) {
  mWriter_TableRowScope = table->mTable_RowSpace ? table->mTable_RowSpace->SpaceScope() : 0;
  mWriter_TableForm = mWriter_RowForm = mWriter_DictForm = 0;
  mWriter_DictAtomScope = MkScope_kValue;
  mWriter_TableKind = table->mTable_Kind;
  if (table->mTable_MetaRow) WriteRowDict(ev, table->mTable_MetaRow);
  for (uint32_t i = 0; i < table->GetRowCount() && ev->Good(); ++i) WriteRowDict(ev, table->RowAt(i));
  for (MkNext* next = table->mTable_ChangeList.mList_Head; next && ev->Good(); next = next->mNext_Link) {
    if (MkRow* row = static_cast<MkTableChange*>(next)->mTableChange_Row) WriteRowDict(ev, row);
  }
  if (mWriter_DictOpen) PutByte(ev, kDictEnd);
  mWriter_DictOpen = 0;
}

void MkWriter::WriteRowDict(MkEnv* ev, MkRow* row) {
  mWriter_RowForm = mWriter_TableForm;
  for (uint32_t i = 0; i < row->mRow_Length && ev->Good(); ++i) {
    MkAtom* atom = row->mRow_Cells[i].mCell_Atom;
    // Only new book atoms belong in a dictionary; other atoms are written inline by WriteCell.
    // Clearing the mark below means an atom shared by several cells is defined once.
    if (!atom || !atom->IsBook() || atom->mAtom_Change != MkAtom_kChangeAdded) continue;
    // The dictionary is opened by the first atom that needs it, so a table without new atoms gets
    // none. The caller closes it when mWriter_DictOpen is set.
    if (!mWriter_DictOpen) WriteDictStart(ev);
    atom->mAtom_Change = 0;
    const Body body(atom);
    const uint32_t scope = MkAtom::GetBookAtomSpaceScope(ev, atom);
    if (scope != 0 && scope != mWriter_DictAtomScope) WriteDictScopeChange(ev, scope);
    if (body.form != mWriter_DictForm) WriteDictFormChange(ev, body.form);
    if (mWriter_LineLength > mWriter_WrapColumn) NewLine(ev, 2);
    PutByte(ev, kCellStart);
    PutHex(ev, static_cast<MkBookAtom*>(atom)->mBookAtom_Id);
    if (body.size + mWriter_LineLength + 5 > mWriter_LineLimit) NewLine(ev, 4);
    PutByte(ev, kValueMark);
    WriteValueBytes(ev, body.bytes, body.size);
    PutByte(ev, kCellEnd);
    ItemDone();
  }
}

// Opens a dictionary, after a blank line when it belongs to a table. Form 0 with the value scope
// needs just the opening mark; otherwise the differing settings are stated in a meta part, because
// mWriter_DictForm and mWriter_DictAtomScope can carry over from an earlier dictionary.
void MkWriter::WriteDictStart(MkEnv* ev) {
  mWriter_DictOpen = 1;
  EndLine(ev);
  if (mWriter_TableRowScope != 0) {
    mWriter_Stream->PutLineBreak(ev);
    mWriter_LineLength = 0;
  }
  if (mWriter_DictForm == 0 && mWriter_DictAtomScope == MkScope_kValue) {
    PutByte(ev, kDictStart);
    return;
  }
  Put(ev, "< <");
  for (const auto& [meta, value, skip] : {std::tuple<const char*, uint32_t, uint32_t>{"(f=", mWriter_DictForm, 0},
                                          {"(a=", mWriter_DictAtomScope, MkScope_kValue}}) {
    if (value == skip) continue;
    Put(ev, meta);
    if (mWriter_LineLength > mWriter_WrapColumn) NewLine(ev, 6);
    TokenText(ev, value);
    WriteValueBytes(ev, static_cast<const uint8_t*>(mWriter_TokenText.mYarn_Buf), mWriter_TokenText.mYarn_Fill);
    PutByte(ev, kCellEnd);
  }
  PutByte(ev, kDictEnd);
  NewLine(ev, 2);
}

// Switches the form for the entries that follow inside the open dictionary, and records it so that
// further atoms of the same form need no new meta part.
void MkWriter::WriteDictFormChange(MkEnv* ev, uint32_t form) {
  if (form == mWriter_DictForm) return;
  EndLine(ev);
  PutMetaChange(ev, "<(", char(kMetaForm), form, ")>", 2);
  mWriter_DictForm = form;
}

void MkWriter::WriteDictScopeChange(MkEnv* ev, uint32_t scope) {
  ev->NewWarning("unexpected atom scope change");
  if (scope == mWriter_DictAtomScope) return;
  EndLine(ev);
  PutMetaChange(ev, "<(", char(kMetaAtomScope), scope, ")>", 2);
  mWriter_DictAtomScope = scope;
}

void MkWriter::WriteRowFormChange(MkEnv* ev, uint32_t form) {
  if (form == mWriter_RowForm) return;
  EndLine(ev);
  PutMetaChange(ev, "[(", char(kMetaForm), form, ")]", 4);
  mWriter_RowForm = form;
}

// An incremental commit writes only the change list; a rewrite, or a table flagged for it, writes
// all rows in order. Adding the already written row 5 to table 1 gives {1:^80 {(k^C4:c)(s=3u)} 5
// }. The scope is reset at the end so that later rows are not abbreviated against this table.
void MkWriter::WriteTable(MkEnv* ev, MkTable* table) {
  WriteTableHead(ev, table);
  if (mWriter_Incremental && !table->IsTableRewrite()) {
    for (MkNext* next = table->mTable_ChangeList.mList_Head; next && ev->Good(); next = next->mNext_Link)
      WriteTableChange(ev, static_cast<MkTableChange*>(next));
  } else {
    for (uint32_t i = 0; i < table->GetRowCount() && ev->Good(); ++i) WriteRow(ev, table->RowAt(i));
  }
  PutByte(ev, kTableEnd);
  table->SetTableClean(ev);
  mWriter_TableRowScope = 0;
  ItemDone();
}

void MkWriter::WriteTableHead(MkEnv* ev, MkTable* table) {
  MkOid oid;
  table->GetTableOid(ev, &oid);
  EndLine(ev);
  PutByte(ev, kTableStart);
  // Needed only in an appended group, where the full row list that follows replaces what the file
  // already holds for this table. A whole rewrite has no earlier content.
  if (table->IsTableRewrite() && mWriter_Incremental) PutByte(ev, kCutMark);
  PutOid(ev, oid);
  Put(ev, " {");
  if (mWriter_Verbose) {
    Put(ev, "/*r=");
    PutHex(ev, table->mTable_GcUses);
    Put(ev, "*/ ");
  }
  if (mWriter_TableKind != 0) {
    if (mWriter_LineLength > mWriter_WrapColumn) NewLine(ev, 4);
    Put(ev, "(k^");
    PutHex(ev, mWriter_TableKind);
    Put(ev, ":c)");
  }
  Put(ev, "(s=");
  // The priority is written as one character added to '0', so it is capped at
  // MkTable_kMaxPriority.
  PutByte(ev, '0' + (table->mTable_Priority < MkTable_kMaxPriority ? table->mTable_Priority : MkTable_kMaxPriority));
  if (table->mTable_Flags & MkTable_kUniqueBit) PutByte(ev, 'u');
  if (table->mTable_Flags & MkTable_kVerboseBit) PutByte(ev, 'v');
  PutByte(ev, kCellEnd);
  if (table->mTable_MetaRow) {
    // Keeps the meta row inside the table head; without it WriteRow would start a new line.
    mWriter_RowOnSameLine = 1;
    WriteRow(ev, table->mTable_MetaRow);
  }
  // Closes only the inner braces of the head. WriteTable writes the outer one after the rows.
  PutByte(ev, kTableEnd);
  if (mWriter_LineLength < mWriter_WrapColumn) PutByte(ev, ' ');
}

// A cut puts the mark before the row, while a move puts the position after it in hex, so position
// 16 is written as 10. The space after the position separates its digits from the next row's id.
void MkWriter::WriteTableChange(MkEnv* ev, const MkTableChange* change) {
  const int32_t pos = change->mTableChange_Pos;
  if (pos == MkTableChange_kCut) {
    PutByte(ev, kCutMark);
    WriteRow(ev, change->mTableChange_Row);
  } else if (pos == MkTableChange_kAdd) {
    WriteRow(ev, change->mTableChange_Row);
  } else if (pos >= 0) {
    WriteRow(ev, change->mTableChange_Row);
    PutByte(ev, kRowPosition);
    PutHex(ev, uint32_t(pos));
    PutByte(ev, ' ');
  } else {
    MkTableChange::UnknownChangeError(ev);
  }
}

// Writes a dirty row in full and a clean one as an id alone, since its content is already in the
// file. Inside a table of the same scope the id drops its scope: 1 instead of 1:^80. Flags and
// delta are cleared at the end, so the same row met again in this commit becomes just a reference.
void MkWriter::WriteRow(MkEnv* ev, MkRow* row) {
  const bool inTable = mWriter_TableRowScope != 0;
  auto putId = [&] {
    if (inTable && mWriter_TableRowScope == row->mRow_Oid.mOid_Scope) {
      PutHex(ev, row->mRow_Oid.mOid_Id);
    } else {
      PutOid(ev, row->mRow_Oid);
    }
  };
  if (row->IsRowDirty()) {
    if (!mWriter_RowOnSameLine && mWriter_LineLength != 0) NewLine(ev, inTable ? 2 : 0);
    mWriter_RowOnSameLine = 0;
    PutByte(ev, kRowStart);
    if (row->IsRowRewrite() && mWriter_Incremental) PutByte(ev, kCutMark);
    putId();
    if (mWriter_Verbose) {
      Put(ev, " /*r=");
      PutHex(ev, row->mRow_GcUses);
      Put(ev, "*/ ");
    }
    auto writeCell = [&](uint32_t column, const MkAtom* atom) {
      if (mWriter_Verbose) {
        WriteNamedCell(ev, column, atom);
      } else {
        WriteCell(ev, column, atom);
      }
    };
    // When a single change is recorded, only that cell is written. The delta holds the column
    // above the low 8 bits, which hold the kind of change, so column 0x62 is read back by shifting
    // right by 8.
    if (mWriter_Incremental && !row->IsRowRewrite() && row->mRow_Delta != 0) {
      const uint32_t column = row->mRow_Delta >> 8;
      const MkCell* cell = row->GetCell(ev, column, nullptr);
      // A cut or missing cell passes a null atom and is written with an empty value, which is how
      // a removed column is recorded.
      writeCell(column, (row->mRow_Delta & 0xFF) != MkChange_kCut && cell ? cell->mCell_Atom : nullptr);
    } else {
      for (uint32_t i = 0; i < row->mRow_Length && ev->Good(); ++i) {
        const MkCell& cell = row->mRow_Cells[i];
        if (cell.mCell_Atom) writeCell(cell.GetColumn(), cell.mCell_Atom);
      }
    }
    PutByte(ev, kRowEnd);
  } else {
    if (mWriter_LineLength > mWriter_WrapColumn) NewLine(ev, 2);
    putId();
    PutByte(ev, ' ');
  }
  ItemDone();
  row->mRow_Flags = 0;
  row->mRow_Delta = 0;
}

void MkWriter::WriteCell(MkEnv* ev, uint32_t column, const MkAtom* atom) {
  const Body body(atom);
  if (body.form != mWriter_RowForm) WriteRowFormChange(ev, body.form);
  if (atom && atom->IsBook()) {
    const uint32_t id = static_cast<const MkBookAtom*>(atom)->mBookAtom_Id;
    if (mWriter_LineLength > mWriter_WrapColumn) NewLine(ev, 4);
    Put(ev, "(^");
    PutHex(ev, column);
    // The value is written inline when it is no longer than the id and needs no escaping. With
    // two-digit ids, "ok" becomes (^62=ok), while "hello world" becomes (^61^80).
    if (body.size <= HexLength(id) && AllValueBytes(body.bytes, body.size)) {
      PutByte(ev, kValueMark);
      for (uint32_t i = 0; i < body.size; ++i) PutByte(ev, body.bytes[i]);
    } else {
      PutByte(ev, kHexRef);
      PutHex(ev, id);
    }
    PutByte(ev, kCellEnd);
    if (atom->mAtom_Change == MkAtom_kChangeAdded) {
      const_cast<MkAtom*>(atom)->mAtom_Change = 0;
      ItemDone();
    }
    return;
  }
  if (HexLength(column) + body.size + mWriter_LineLength + 6 > mWriter_LineLimit) NewLine(ev, 4);
  Put(ev, "(^");
  PutHex(ev, column);
  // The break may fall between the column and the = mark, so a long value begins on its own line
  // at indent 4.
  if (body.size + mWriter_LineLength + 4 > mWriter_LineLimit) NewLine(ev, 4);
  PutByte(ev, kValueMark);
  WriteValueBytes(ev, body.bytes, body.size);
  PutByte(ev, kCellEnd);
}

// Verbose form of WriteCell: the column is written by name and the value always inline, as in
// (subject=hi there). The name stays in the shared token buffer until it is written, so no other
// TokenText call may come in between.
void MkWriter::WriteNamedCell(MkEnv* ev, uint32_t column, const MkAtom* atom) {
  TokenText(ev, column);
  const Body body(atom);
  const uint32_t nameLength = mWriter_TokenText.mYarn_Fill;
  if (body.form != mWriter_RowForm) WriteRowFormChange(ev, body.form);
  if (body.size + nameLength + mWriter_LineLength + 7 > mWriter_LineLimit) NewLine(ev, 4);
  PutByte(ev, kCellStart);
  WriteValueBytes(ev, static_cast<const uint8_t*>(mWriter_TokenText.mYarn_Buf), nameLength);
  if (body.size + mWriter_LineLength + 4 > mWriter_LineLimit) NewLine(ev, 6);
  PutByte(ev, kValueMark);
  WriteValueBytes(ev, body.bytes, body.size);
  PutByte(ev, kCellEnd);
}

void MkWriter::FinishWrite(MkEnv* ev) {
  EndLine(ev);
  if (mWriter_RewriteAll) {
    // The rewritten file contains no groups, so the recorded group positions no longer apply.
    if (mWriter_Store) mWriter_Store->mStore_FirstCommitGroupPos = mWriter_Store->mStore_SecondCommitGroupPos = 0;
  } else if (ev->Bad() && mWriter_GroupOpen) {
    mWriter_Stream->PutLineBreak(ev);
    mWriter_Stream->PutString(ev, kGroupAbort);
    mWriter_Stream->PutLineBreak(ev);
  } else {
    WriteGroupEnd(ev);
  }
  mWriter_GroupOpen = 0;
  MkEnv::NoAutoClear inner(ev);
  // The order matters: the stream's buffered text goes to mWriter_Bud, that file is flushed, and
  // only then does FinishRewrite replace the target. Each step needs the one before to succeed, so
  // a failure leaves the old file in place. The rewrite file is released either way.
  mWriter_Stream->Flush(ev);
  if (mWriter_Bud) {
    if (ev->Good()) mWriter_Bud->Flush(ev);
    if (ev->Good()) mWriter_Bud->FinishRewrite(ev);
    mWriter_Bud->Release();
    mWriter_Bud = nullptr;
  } else if (mWriter_RewriteAll && ev->Good()) {
    ev->NewError("nil mWriter_Bud");
  }
  // Everything is written: the next commit has nothing to write until something changes.
  if (ev->Good() && mWriter_Store) mWriter_Store->SetNodeClean();
  mWriter_Phase = MkWriter_kPhaseDone;
  // Items are also counted for rows written as mere references, so the running count need not
  // match the total; it is set equal here.
  mWriter_ItemsDone = mWriter_ItemsTotal;
}
