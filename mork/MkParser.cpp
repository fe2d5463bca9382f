/*
 * Reads Mork text from a stream in steps and reports dicts, tables, rows, cells and groups through
 * the On... methods. ParseMore checks the parser and runs one ParseLoop step: the start state
 * rewinds the stream, the parse state reads one item through ReadContent. The readers work on
 * ints, below 0 at the end of input, and put back a byte that belongs to someone else. Tokens
 * lying whole in the stream's buffer are taken there without a copy, others pass byte by byte
 * through the spools. Warnings let parsing go on; an error in the environment leads to the broken
 * state.
 */
#include "mork/MkParser.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstring>
#include <initializer_list>

#include "mork/MkEnv.h"
#include "mork/mork_format.h"

using namespace mork_format;

// A nil stream or heap is reported and leaves the parser without its tag, which ParseMore later
// refuses. The unnamed number is not used.
MkParser::MkParser(MkEnv* ev, MkUsage usage, IMorkHeap* heap, MkStream* stream, uint32_t, IMorkHeap* slotHeap)
    : MkNode(ev, usage, heap),
      mParser_ValueCoil(ev, slotHeap),
      mParser_NameCoil(ev, slotHeap),
      mParser_ValueSpool(ev, &mParser_ValueCoil),
      mParser_NameSpool(ev, &mParser_NameCoil) {
  if (!stream || !slotHeap) {
    ev->NilPointerError();
    return;
  }
  mParser_Heap = slotHeap;
  stream->AddRef();  // the stream is an object: its life is its interface count
  mParser_Stream = stream;
  // The tag is set only without an error, but the stream reference above is already held;
  // CloseParser gives it back either way.
  if (ev->Good()) {
    mParser_Tag = MkParser_kTag;
    mNode_ClassTag = MkTag_kParser;
  }
}

MkParser::~MkParser() {
  // Covers a parser destroyed without CloseNode; there is no environment at this point, so the
  // parts are closed with nil.
  if (IsOpenNode()) CloseParser(nullptr);
}

void MkParser::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseParser(ev);
  MarkShut();
}

void MkParser::CloseParser(MkEnv* ev) {
  mParser_ValueCoil.CloseCoil(ev);
  mParser_NameCoil.CloseCoil(ev);
  // The spools write into the coils closed above, so their write pointers must not outlive them.
  mParser_ValueSpool.mSink_At = mParser_ValueSpool.mSink_End = nullptr;
  mParser_NameSpool.mSink_At = mParser_NameSpool.mSink_End = nullptr;
  mParser_Heap = nullptr;
  if (MkStream* stream = mParser_Stream) {
    // Cleared before the release, so closing a second time cannot release the stream twice.
    mParser_Stream = nullptr;
    stream->Release();
  }
}

// ----- bytes -----

void MkParser::EatLineBreakPartner(MkEnv* ev, int c) {
  CountLine();
  const int next = Getc(ev);
  // CR LF and LF CR count as one line break. Two equal bytes, as in LF LF, are two breaks, so the
  // second is put back and counted on its own.
  if (!((c == 0x0D && next == 0x0A) || (c == 0x0A && next == 0x0D))) Ungetc(next);
}

// Takes a byte already read and returns the first one that is neither white space, comment nor
// line continuation. The comment and continuation readers return the byte after them, which goes
// round the loop again because it may start another of these.
int MkParser::SkipToNextChar(MkEnv* ev, int c) {
  for (;;) {
    if (c < 0) break;
    if (IsWhite(c)) {
      MkStream* stream = mParser_Stream;
      if (IsLineBreak(c)) {
        // A partner in the stream's buffer is looked at there; the general way reads it and puts
        // anything else back, except a zero byte, which a stream does not take back.
        const uint8_t* at = stream->mStream_At;
        if (at && at < stream->mStream_ReadEnd) {
          CountLine();
          if (*at == (c == 0x0D ? 0x0A : 0x0D) || *at == 0) stream->mStream_At = const_cast<uint8_t*>(at + 1);
        } else {
          EatLineBreakPartner(ev, c);
        }
      }
      // The spaces that follow (a line's indentation) are passed over in the stream's buffer at once.
      if (const uint8_t* at = stream->mStream_At) {
        while (at < stream->mStream_ReadEnd && *at == ' ') ++at;
        stream->mStream_At = const_cast<uint8_t*>(at);
      }
      c = Getc(ev);
    } else if (c == '/') {
      c = ReadComment(ev);
    } else if (c == kBackslash) {
      c = ReadLineContinuation(ev);
    } else {
      return c;
    }
  }
  // The broken state is set here, but a plain end of input only sets the done mark; moving to the
  // done state is left to the callers, such as Stop and ReadContent.
  if (ev->Bad()) {
    mParser_State = MkParser_kBrokenState;
    mParser_IsBroken = 1;
  }
  mParser_IsDone = 1;
  return -1;
}

// Entered with the first '/' consumed. Returns the byte after the comment without looking at it,
// or a value below 0 at the end of input.
int MkParser::ReadComment(MkEnv* ev) {
  int c = Getc(ev);
  if (c == '/') {
    while ((c = Getc(ev)) >= 0 && !IsLineBreak(c)) {
    }
    if (c < 0) return c;
    EatLineBreakPartner(ev, c);
    return Getc(ev);
  }
  if (c != '*') {
    // A lone '/' is dropped with a warning, and the byte after it is read as content.
    ev->NewWarning("expected / or *");
    return c;
  }
  uint64_t depth = 1;
  while ((c = Getc(ev)) >= 0) {
    if (IsLineBreak(c)) {
      EatLineBreakPartner(ev, c);
    } else if (c == '*') {
      const int next = Getc(ev);
      if (next == '/') {
        if (--depth == 0) return Getc(ev);
      } else {
        Ungetc(next);
      }
    } else if (c == '/') {
      const int next = Getc(ev);
      if (next == '*') {
        ++depth;
      } else {
        Ungetc(next);
      }
    }
  }
  if (ev->Good()) ev->NewWarning("EOF before end of comment");
  return -1;
}

// Entered after a backslash. A line break after it is dropped together with its partner byte; any
// other byte is returned as content with a warning.
int MkParser::ReadLineContinuation(MkEnv* ev) {
  const int c = Getc(ev);
  if (IsLineBreak(c)) {
    EatLineBreakPartner(ev, c);
    return Getc(ev);
  }
  ev->NewWarning("expected linebreak");
  return c;
}

namespace {

// Reads the hex digits from `at` on, up to `end` or the first other byte, as ReadHex counts them
// (a number too long wraps); returns where they end.
const uint8_t* ScanHex(const uint8_t* at, const uint8_t* end, uint32_t* value) {
  // Goes on from the value passed in, so a caller may hand over a digit it has already read: 1
  // followed by "A:" gives 1 * 16 + 10 = 0x1A and a return at ':'. Past eight digits the top ones
  // fall out, so 123456789 leaves 0x23456789.
  uint32_t v = *value;
  // Eight bytes a step while eight are left, without a bound check for each.
  while (end - at >= 8) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const uint8_t digit = kHexDigits.value[at[k]];
      if (digit == kNotHexDigit) {
        *value = v;
        return at + k;
      }
      v = v * 16 + digit;
    }
    at += 8;
  }
  // Takes the last bytes, fewer than eight, with a bound check for each.
  for (uint8_t digit; at < end && (digit = kHexDigits.value[*at]) != kNotHexDigit; ++at) v = v * 16 + digit;
  *value = v;
  return at;
}

}  // namespace

// Skips white space and comments, then reads a number. The byte that ended it is already consumed
// and comes back in outEnd, so the caller must use it or put it back. Without any digit the result
// is 0 with a warning, and outEnd holds the offending byte.
uint32_t MkParser::ReadHex(MkEnv* ev, int* outEnd) {
  int c = NextChar(ev);
  if (c < 0) {
    if (ev->Good()) ev->NewWarning("eof instead of hex");
    *outEnd = -1;
    return 0;
  }
  if (!IsHex(c)) {
    ev->NewWarning("expected hex digit");
    *outEnd = c;
    return 0;
  }
  uint32_t value = 0;
  if (ev->Good()) {
    // The digits that follow in the stream's buffer are read from it directly; any after its end
    // byte by byte.
    value = HexValue(c);
    MkStream* stream = mParser_Stream;
    if (const uint8_t* at = stream->mStream_At)
      stream->mStream_At = const_cast<uint8_t*>(ScanHex(at, stream->mStream_ReadEnd, &value));
    // When the buffer ends among the digits, this fetches the next one from the refilled buffer:
    // with "1A" at the end and "B:" to follow, the loop below completes 0x1AB.
    c = Getc(ev);
  }
  while (IsHex(c) && ev->Good()) {
    value = value * 16 + HexValue(c);
    c = Getc(ev);
  }
  // A number cut off by the end of input keeps the digits read so far; only a warning and the done
  // mark tell of it.
  if (c < 0 && ev->Good()) {
    ev->NewWarning("eof instead of hex");
    mParser_IsDone = 1;
  }
  *outEnd = c;
  return value;
}

// Collects a name whose first byte the caller has read. The result lives in the one name coil,
// which is rewound on each call, so a name is good only until the next ReadName. The byte that
// ended it is put back.
const MkBuf* MkParser::ReadName(MkEnv* ev, int first) {
  if (!IsNameStart(first)) {
    ev->NewError("not a name char");
    return nullptr;
  }
  if (!mParser_NameSpool.Seek(ev, 0)) return nullptr;
  mParser_NameSpool.Putc(ev, first);
  int c;
  while ((c = Getc(ev)) >= 0 && IsName(c) && ev->Good()) mParser_NameSpool.Putc(ev, c);
  if (c >= 0) {
    Ungetc(c);
  } else if (ev->Good()) {
    ev->NewWarning("unexpected eof");
    mParser_IsDone = 1;
  }
  mParser_NameSpool.FlushSink(ev);
  return ev->Good() ? &mParser_NameCoil : nullptr;
}

// Reads an id with an optional scope: "1A" alone, "1A:^80" with the scope as a number, or "1A:r"
// with the scope as a name in mMid_Buf. The byte after the whole is put back for the caller. False
// means that the environment holds an error; a warning alone still gives true.
bool MkParser::ReadMid(MkEnv* ev, MkMid* mid) {
  mid->ClearMid();
  int end = 0;
  mid->mMid_Oid.mOid_Id = ReadHex(ev, &end);
  if (end == kMidScope) {
    const int c = Getc(ev);
    if (c == kHexRef) {
      int scopeEnd = 0;
      mid->mMid_Oid.mOid_Scope = ReadHex(ev, &scopeEnd);
      if (ev->Good()) Ungetc(scopeEnd);
    } else if (c >= 0 && IsNameStart(c)) {
      mid->mMid_Buf = ReadName(ev, c);
    } else if (c < 0) {
      // The input ended after ':', so the id is kept without a scope and only a warning is given.
      if (ev->Good()) ev->NewWarning("unexpected eof");
    } else {
      ev->NewError("expected name or hex after ':' following ID");
    }
  } else if (ev->Good()) {
    Ungetc(end);
  }
  return ev->Good();
}

namespace {

// The bytes that end a run of value text as it stands: ')' ends the value, '$' and '\\' escape.
struct ValueStops {
  // Indexed by byte value, built at compile time. It serves the bytes left over from the
  // sixteen-byte steps, and the whole run where SSE2 is absent.
  bool stop[256] = {};
  constexpr ValueStops() {
    for (const char c : {kCellEnd, kHexEscape, kBackslash}) stop[uint8_t(c)] = true;
  }
};
constexpr ValueStops kValueStops;

// Returns the first stop byte, or `end` when there is none, so callers must compare with `end`
// before reading through the result.
const uint8_t* FindValueStop(const uint8_t* at, const uint8_t* end) {
#ifdef __SSE2__
  // Sixteen bytes at a time while sixteen are left.
  const __m128i cellEnd = _mm_set1_epi8(char(kCellEnd));
  const __m128i hexEscape = _mm_set1_epi8(char(kHexEscape));
  const __m128i backslash = _mm_set1_epi8(char(kBackslash));
  for (; end - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, cellEnd), _mm_cmpeq_epi8(bytes, hexEscape)),
                                       _mm_cmpeq_epi8(bytes, backslash));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: stops at 3 and
    // 9 give 0x208, and counting trailing zeros gives 3.
    if (const int mask = _mm_movemask_epi8(stops)) return at + __builtin_ctz(unsigned(mask));
  }
#endif
  while (at < end && !kValueStops.stop[*at]) ++at;
  return at;
}

}  // namespace

// Reads value text up to its ')', with the '=' already consumed. The result points either into the
// stream's buffer or at the value coil, and the next value reuses both holders, so an event
// handler has to copy what it wants to keep.
const MkBuf* MkParser::ReadValue(MkEnv* ev) {
  MkStream* stream = mParser_Stream;
  if (ev->Good()) {
    // Most values end in the stream's buffer without an escape: they are handed over where they
    // stand, without a copy.
    const uint8_t* at = stream->mStream_At;
    const uint8_t* end = stream->mStream_ReadEnd;
    const uint8_t* stop = at ? FindValueStop(at, end) : nullptr;
    // Anything other than ')' as the first stop, an escape or the buffer's end, leaves the stream
    // where it was, so the general way below starts at the same byte.
    if (stop && stop < end && *stop == kCellEnd) {
      mParser_ValueText.mBuf_Body = const_cast<uint8_t*>(at);
      mParser_ValueText.mBuf_Fill = uint32_t(stop - at);
      stream->mStream_At = const_cast<uint8_t*>(stop + 1);
      return &mParser_ValueText;
    }
  }
  if (!mParser_ValueSpool.Seek(ev, 0)) return nullptr;
  MkSpool& spool = mParser_ValueSpool;
  int c;
  for (;;) {
    // The text up to the next byte that means something is taken from the stream's buffer at once.
    const uint8_t* at = stream->mStream_At;
    const uint8_t* stop = at && at < stream->mStream_ReadEnd ? FindValueStop(at, stream->mStream_ReadEnd) : at;
    // Nothing to take when the buffer is used up or starts with a stop byte; Getc then delivers
    // that byte or the first one of new input.
    if (stop > at) {
      spool.PutBytes(ev, at, uint32_t(stop - at));
      stream->mStream_At = const_cast<uint8_t*>(stop);
      if (ev->Bad()) break;
    }
    if ((c = Getc(ev)) < 0 || ev->Bad()) break;
    if (c == kCellEnd) {
      spool.FlushSink(ev);
      return ev->Good() ? &mParser_ValueCoil : nullptr;
    }
    if (c == kHexEscape) {
      const int x = Getc(ev);
      if (x < 0) break;
      const int y = Getc(ev);
      if (y < 0) break;
      // '$' takes two digits for one byte: $4A becomes 0x4A.
      spool.Putc(ev, MkEnv::HexToByte(x, y));
    } else if (c == kBackslash) {
      c = Getc(ev);
      if (c < 0) break;
      // A backslash before a line break joins the lines and adds nothing to the value. Before any
      // other byte it makes that byte plain text, so \) puts ')' into the value without ending it.
      if (IsLineBreak(c)) {
        EatLineBreakPartner(ev, c);
        const int next = Getc(ev);
        if (next < 0) break;
        if (next == 0) {
          spool.Putc(ev, 0);  // a NUL cannot be pushed back: it is value text as it stands
        } else {
          Ungetc(next);
        }
      } else {
        spool.Putc(ev, c);
      }
    } else {
      spool.Putc(ev, c);
    }
  }
  if (ev->Bad()) return nullptr;
  // The end of the input inside a value: every byte read so far is kept.
  ev->NewWarning("unexpected eof");
  mParser_IsDone = 1;
  spool.FlushSink(ev);
  return ev->Good() ? &mParser_ValueCoil : nullptr;
}

// ----- items -----

bool MkParser::Stop(MkEnv* ev, int c) {
  // Errors are looked at before the end of input, so a read that failed leads to the broken state
  // and not to the done state. The item loops call this ahead of comparing with their closing
  // byte.
  if (ev->Bad()) {
    mParser_State = MkParser_kBrokenState;
    return true;
  }
  if (c < 0) {
    mParser_State = MkParser_kDoneState;
    return true;
  }
  return false;
}

bool MkParser::Enter(MkEnv* ev) {
  // Items call each other recursively, so the limit also bounds the call stack. A true result must
  // be matched by one Leave; after false none is due.
  if (mParser_Depth >= kMaxNesting) {
    ev->NewError("too deeply nested");
    mParser_State = MkParser_kBrokenState;
    return false;
  }
  ++mParser_Depth;
  return true;
}

// Skips stray bytes with a warning until an item starts, reads that one item and returns, which is
// what makes ParseMore advance in steps. False means that the input ended or an error stands; the
// state is set to match.
bool MkParser::ReadContent(MkEnv* ev, bool insideGroup) {
  for (;;) {
    const int c = NextChar(ev);
    if (c < 0) {
      mParser_State = ev->Bad() ? MkParser_kBrokenState : MkParser_kDoneState;
      return false;
    }
    if (c == kTableStart) {
      ReadTable(ev);
    } else if (c == kRowStart) {
      ReadRow(ev, c);
    } else if (c == kDictStart) {
      ReadDict(ev);
    } else if (c == kGroupMark) {
      const bool good = ReadAt(ev, insideGroup);
      // An error is recorded here because this branch returns before the check after the other
      // items.
      if (ev->Bad()) mParser_State = MkParser_kBrokenState;
      return good;
    } else {
      ev->NewWarning("unexpected byte in ReadContent()");
      continue;
    }
    if (ev->Bad()) mParser_State = MkParser_kBrokenState;
    return ev->Good();
  }
}

void MkParser::ReadDict(MkEnv* ev) {
  if (!Enter(ev)) return;
  mParser_InDict = 1;
  mParser_DictSpan.mSpan_Start = Here();
  OnDictBegin(ev, Here());
  // Inside a dict, '(' starts an alias and a second dict start opens its meta part, which ends
  // with the dict's own closing byte.
  for (int c = NextChar(ev); !Stop(ev, c) && c != kDictEnd; c = NextChar(ev)) {
    if (c == kDictStart) {
      ReadMeta(ev, kDictEnd);
    } else if (c == kCellStart) {
      ReadAlias(ev);
    } else {
      ev->NewWarning("unexpected byte in dict");
    }
  }
  // The flag goes down before the end event, since CloseOpenParts raises that event for every flag
  // it finds set; each begin thus gets one end. The other items follow the same order.
  mParser_InDict = 0;
  mParser_DictSpan.mSpan_End = Here();
  OnDictEnd(ev, mParser_DictSpan);
  Leave();
}

// Reads the form given inside an alias, entered after its opening byte. (f^1A) sets the form to
// 0x1A, while (f=x) takes the code of the single byte x. The form is put on the value coil only
// when the closing bytes match too; otherwise it stays as it was and a warning is given.
bool MkParser::ReadDictForm(MkEnv* ev) {
  bool good = false;
  if (NextChar(ev) == kCellStart && NextChar(ev) == 'f') {
    const int how = NextChar(ev);
    if (how == kHexRef) {
      int end = 0;
      const uint32_t form = ReadHex(ev, &end);
      if (end == kCellEnd && NextChar(ev) == kDictEnd) {
        mParser_ValueCoil.mText_Form = form;
        good = true;
      }
    } else if (how == kValueMark) {
      const int x = NextChar(ev);
      if (x >= 0 && NextChar(ev) == kCellEnd && NextChar(ev) == kDictEnd) {
        mParser_ValueCoil.mText_Form = uint32_t(x);
        good = true;
      }
    }
  }
  if (!good && ev->Good()) ev->NewWarning("unexpected byte in dict form");
  return good;
}

// Short way for an alias such as 80=abc) that lies whole in the stream's buffer: id 0x80 and three
// bytes of text, handed over in place. On false neither the stream nor a field has changed, so
// ReadAlias can begin again at the same byte.
bool MkParser::ReadPlainAlias(MkEnv* ev) {
  MkStream* stream = mParser_Stream;
  const uint8_t* const at = stream->mStream_At;
  const uint8_t* const end = stream->mStream_ReadEnd;
  if (!at || ev->Bad()) return false;
  uint32_t id = 0;
  const uint8_t* const mark = ScanHex(at, end, &id);
  // Needs at least one digit and '=' directly after the id. White space, a form or the buffer's
  // end go to the general reader.
  if (mark == at || mark >= end || *mark != kValueMark) return false;
  const uint8_t* const stop = FindValueStop(mark + 1, end);
  if (stop >= end || *stop != kCellEnd) return false;
  mParser_Mid.ClearMid();
  mParser_Mid.mMid_Oid.mOid_Scope = 0;
  mParser_Mid.mMid_Oid.mOid_Id = id;
  mParser_AliasSpan.mSpan_Start = Here();
  mParser_ValueText.mBuf_Body = const_cast<uint8_t*>(mark + 1);
  mParser_ValueText.mBuf_Fill = uint32_t(stop - (mark + 1));
  stream->mStream_At = const_cast<uint8_t*>(stop + 1);
  mParser_Mid.mMid_Buf = &mParser_ValueText;
  mParser_AliasSpan.mSpan_End = Here();
  OnAlias(ev, mParser_AliasSpan, mParser_Mid);
  mParser_ValueCoil.mText_Form = 0;
  return true;
}

void MkParser::ReadAlias(MkEnv* ev) {
  if (ReadPlainAlias(ev)) return;
  mParser_Mid.ClearMid();
  mParser_Mid.mMid_Oid.mOid_Scope = 0;
  int end = 0;
  mParser_Mid.mMid_Oid.mOid_Id = ReadHex(ev, &end);
  // White space may stand between the id and what follows; any other ending byte is used as it is.
  int c = end >= 0 && IsWhite(end) ? NextChar(ev) : end;
  if (c == kDictStart) {
    ReadDictForm(ev);
    if (ev->Bad()) {
      ev->NewWarning("expected '='");
      return;
    }
    c = NextChar(ev);
  }
  if (c == kValueMark) {
    mParser_AliasSpan.mSpan_Start = Here();
    if (const MkBuf* value = ReadValue(ev)) {
      mParser_Mid.mMid_Buf = value;
      mParser_AliasSpan.mSpan_End = Here();
      OnAlias(ev, mParser_AliasSpan, mParser_Mid);
    }
    // A form holds for one alias only; left in place it would carry over to the next value.
    mParser_ValueCoil.mText_Form = 0;
  } else if (c >= 0 || ev->Good()) {
    ev->NewWarning("expected '='");
    // Neither the end of input nor a zero byte is put back; the stream does not take a zero byte
    // back.
    if (c > 0) Ungetc(c);  // read again as dict content
  }
}

void MkParser::ReadTable(MkEnv* ev) {
  int c = NextChar(ev);
  const bool cutAllRows = c == kCutMark;
  // The cut mark is optional, and any other byte belongs to the table's id.
  if (!cutAllRows && c >= 0) Ungetc(c);
  if (!ReadMid(ev, &mParser_TableMid)) return;
  // The depth is entered after the id is read, so the return above owes no Leave.
  if (!Enter(ev)) return;
  mParser_InTable = 1;
  mParser_TableSpan.mSpan_Start = Here();
  OnTableBegin(ev, Here(), mParser_TableMid, cutAllRows);
  for (c = NextChar(ev); !Stop(ev, c) && c != kTableEnd; c = NextChar(ev)) {
    // A hex digit starts a row written as a bare id; the digit is passed on because ReadRow needs
    // it.
    if (IsHex(c)) {
      ReadRow(ev, c);
    } else if (c == kCutMark) {
      OnRowCutMark(ev);
    } else if (c == kTableStart) {
      ReadMeta(ev, kTableEnd);
    } else if (c == kRowStart) {
      ReadRow(ev, c);
    } else {
      ev->NewWarning("unexpected byte in table");
    }
  }
  mParser_InTable = 0;
  // The id is cleared before the end event, so a handler that needs it there must have kept it
  // from OnTableBegin.
  mParser_TableMid.ClearMid();
  mParser_TableSpan.mSpan_End = Here();
  OnTableEnd(ev, mParser_TableSpan);
  Leave();
}

// Reads the optional position after a row. When the mark is absent the byte is put back for the
// enclosing loop, and no event is raised.
void MkParser::ReadRowPosition(MkEnv* ev) {
  const int c = NextChar(ev);
  if (c == kRowPosition) {
    int end = 0;
    const uint32_t position = ReadHex(ev, &end);
    OnRowPosition(ev, position);
    if (ev->Good()) Ungetc(end);
  } else if (c >= 0) {
    Ungetc(c);
  }
}

// Reads either a full row with its cells, when `first` is the row start, or a bare id that only
// refers to a row. Both raise OnRowBegin and OnRowEnd, and a bare one never asks for its columns
// to be cut.
void MkParser::ReadRow(MkEnv* ev, int first) {
  if (ev->Bad()) {
    mParser_State = MkParser_kBrokenState;
    return;
  }
  if (!Enter(ev)) return;
  if (first == kRowStart) {
    int c = NextChar(ev);
    const bool cutAllColumns = c == kCutMark;
    if (!cutAllColumns && c >= 0) Ungetc(c);
    if (!ReadMid(ev, &mParser_RowMid)) {
      // Here the depth was entered before the id was read, so this way out must leave it again.
      Leave();
      return;
    }
    mParser_InRow = 1;
    mParser_RowSpan.mSpan_Start = Here();
    OnRowBegin(ev, Here(), mParser_RowMid, cutAllColumns);
    for (c = NextChar(ev); !Stop(ev, c) && c != kRowEnd; c = NextChar(ev)) {
      if (c == kRowStart) {
        ReadMeta(ev, kRowEnd);
      } else if (c == kCutMark) {
        OnCellCutMark(ev);
      } else if (c == kCellStart) {
        ReadCell(ev);
      } else {
        ev->NewWarning("unexpected byte in row");
      }
    }
    // A position is looked for only after a proper row end; a row stopped by an error or the end
    // of input has none.
    if (c == kRowEnd && ev->Good()) ReadRowPosition(ev);
  } else {
    // The digit is put back so that ReadMid sees the whole id.
    Ungetc(first);
    if (!ReadMid(ev, &mParser_RowMid)) {
      Leave();
      return;
    }
    mParser_InRow = 1;
    mParser_RowSpan.mSpan_Start = Here();
    OnRowBegin(ev, Here(), mParser_RowMid, false);
    if (ev->Good()) ReadRowPosition(ev);
  }
  mParser_InRow = 0;
  mParser_RowMid.ClearMid();
  mParser_RowSpan.mSpan_End = Here();
  OnRowEnd(ev, mParser_RowSpan);
  // The end of input may first be met while looking for a position, which sets the done mark but
  // not the state. Broken takes precedence over done.
  if (mParser_IsDone && mParser_State != MkParser_kBrokenState) mParser_State = MkParser_kDoneState;
  if (ev->Bad()) mParser_State = MkParser_kBrokenState;
  Leave();
}

// A meta part opens with the same byte as the item holding it, so the caller passes that item's
// closing byte as `end`. Cells are accepted in every meta part, rows only while a table is open.
void MkParser::ReadMeta(MkEnv* ev, int end) {
  if (!Enter(ev)) return;
  mParser_InMeta = 1;
  mParser_MetaSpan.mSpan_Start = Here();
  OnMetaBegin(ev, Here());
  for (int c = NextChar(ev); !Stop(ev, c) && c != end; c = NextChar(ev)) {
    if (c == kCellStart) {
      ReadCell(ev);
    } else if (c == kRowStart && mParser_InTable) {
      ReadRow(ev, c);
    } else if (IsHex(c) && mParser_InTable) {
      ReadRow(ev, c);
    } else {
      ev->NewWarning("unexpected byte in meta");
    }
  }
  mParser_InMeta = 0;
  mParser_MetaSpan.mSpan_End = Here();
  OnMetaEnd(ev, mParser_MetaSpan);
  Leave();
}

// Entered after the 'f' of a form cell: ^1A) reports 0x1A, and =x) reports the code of x. Neither
// raises cell events, and anything else gives a warning and no form.
void MkParser::ReadCellForm(MkEnv* ev) {
  const int how = NextChar(ev);
  if (how == kHexRef) {
    int end = 0;
    const uint32_t form = ReadHex(ev, &end);
    if (end == kCellEnd) {
      OnCellForm(ev, form);
      return;
    }
  } else if (how == kValueMark) {
    const int x = NextChar(ev);
    if (x >= 0 && NextChar(ev) == kCellEnd) {
      OnCellForm(ev, uint32_t(x));
      return;
    }
  }
  if (ev->Good()) ev->NewWarning("unexpected byte in cell form");
}

// Short way for a cell lying whole in the buffer, either ^80=abc) with text or ^80^1F) with an id
// as its value. A column with a scope, as in ^80:c, stops at ':' and is left to the general
// reader. False is returned before anything is changed.
bool MkParser::ReadPlainCell(MkEnv* ev) {
  MkStream* stream = mParser_Stream;
  const uint8_t* const at = stream->mStream_At;
  const uint8_t* const end = stream->mStream_ReadEnd;
  if (!at || at >= end || *at != kHexRef || ev->Bad()) return false;
  uint32_t column = 0;
  const uint8_t* const mark = ScanHex(at + 1, end, &column);
  if (mark == at + 1 || mark >= end) return false;
  const uint8_t* stop = nullptr;  // the cell's ')'
  uint32_t id = 0;
  if (*mark == kValueMark) {
    stop = FindValueStop(mark + 1, end);
  } else if (*mark == kHexRef) {
    stop = ScanHex(mark + 1, end, &id);
    if (stop == mark + 1) return false;
  } else {
    return false;
  }
  // An escape in the text, or a buffer that ends before the ')', also goes to the general reader.
  if (stop >= end || *stop != kCellEnd) return false;
  mParser_CellMid.ClearMid();
  mParser_CellMid.mMid_Oid.mOid_Id = column;
  mParser_CellSpan.mSpan_Start = Here();
  const bool isText = *mark == kValueMark;
  if (isText) {
    mParser_ValueText.mBuf_Body = const_cast<uint8_t*>(mark + 1);
    mParser_ValueText.mBuf_Fill = uint32_t(stop - (mark + 1));
  } else {
    mParser_Mid.ClearMid();
    mParser_Mid.mMid_Oid.mOid_Id = id;
  }
  // The cell is offered whole before the stream moves. When it is taken, no cell or value event
  // follows, and the spans are all set to the place after the cell.
  if (TakePlainCell(ev, column, isText ? &mParser_ValueText : nullptr, id)) {
    stream->mStream_At = const_cast<uint8_t*>(stop + 1);
    mParser_ValueSpan.mSpan_Start = mParser_ValueSpan.mSpan_End = mParser_CellSpan.mSpan_End = Here();
    return true;
  }
  // The events as the general reader raises them, with the stream where it would stand at each.
  mParser_InCell = 1;
  stream->mStream_At = const_cast<uint8_t*>(mark + 1);
  OnCellBegin(ev, Here(), &mParser_CellMid, nullptr);
  if (ev->Good()) {
    mParser_ValueSpan.mSpan_Start = Here();
    stream->mStream_At = const_cast<uint8_t*>(stop + 1);
    mParser_ValueSpan.mSpan_End = Here();
    if (isText) {
      OnValue(ev, mParser_ValueSpan, mParser_ValueText);
    } else {
      OnValueMid(ev, mParser_ValueSpan, mParser_Mid);
    }
  } else if (!isText) {
    stream->mStream_At = const_cast<uint8_t*>(mark + 2);  // an id's first digit is read before the error shows
  }
  mParser_InCell = 0;
  mParser_CellSpan.mSpan_End = Here();
  OnCellEnd(ev, mParser_CellSpan);
  return true;
}

// By default no cell is taken and the events are raised. An override that returns true has dealt
// with the cell completely; a nil text means that the value is the id in the last argument.
bool MkParser::TakePlainCell(MkEnv*, uint32_t, const MkBuf*, uint32_t) { return false; }

void MkParser::ReadCell(MkEnv* ev) {
  // A row's cells are written one after another: a plain cell followed at once by the next one's
  // '(' goes on to that one here, as the loop of the row or meta would after a sound cell.
  while (ReadPlainCell(ev)) {
    MkStream* stream = mParser_Stream;
    uint8_t* const at = stream->mStream_At;
    if (ev->Bad() || !at || at >= stream->mStream_ReadEnd || *at != kCellStart) return;
    // Consumes the '(' so that both ways start at the same point: if the next cell is not plain,
    // the general reader below goes on from here.
    stream->mStream_At = at + 1;
  }
  mParser_CellMid.ClearMid();
  const MkMid* columnMid = nullptr;
  const MkBuf* columnName = nullptr;
  const int first = Getc(ev);
  if (first < 0) {
    if (ev->Good()) ev->NewWarning("unexpected eof");
    mParser_IsDone = 1;
    return;
  }
  if (first == kHexRef) {
    ReadMid(ev, &mParser_CellMid);
    // Only in a meta part does a leading 'f' mean a form; elsewhere it begins a column name.
    columnMid = &mParser_CellMid;
  } else if (first == 'f' && mParser_InMeta) {
    ReadCellForm(ev);
    return;
  } else {
    columnName = ReadName(ev, first);
  }
  // Leaves before OnCellBegin, so a cell whose column could not be read raises no events.
  if (ev->Bad()) return;
  mParser_InCell = 1;
  mParser_CellSpan.mSpan_Start = Here();
  OnCellBegin(ev, Here(), columnMid, columnName);
  const int c = NextChar(ev);
  if (c == kValueMark) {
    mParser_ValueSpan.mSpan_Start = Here();
    if (const MkBuf* value = ReadValue(ev)) {
      mParser_ValueSpan.mSpan_End = Here();
      OnValue(ev, mParser_ValueSpan, *value);
    }
  } else if (c == kHexRef) {
    mParser_ValueSpan.mSpan_Start = Here();
    if (ReadMid(ev, &mParser_Mid)) {
      const int end = NextChar(ev);
      // An id value cut off by the end of input is still reported, with a warning; any byte other
      // than ')' is an error.
      if (end == kCellEnd || end < 0) {
        if (end < 0 && ev->Good()) ev->NewWarning("unexpected eof");
        mParser_ValueSpan.mSpan_End = Here();
        OnValueMid(ev, mParser_ValueSpan, mParser_Mid);
      } else {
        ev->NewError("expected ')' after cell ^ID value");
      }
    }
  } else if (c == '"' || c == '\'' || c == 'r' || c == 't') {
    ev->NewError("cell syntax not yet supported");
  } else if (c >= 0) {
    ev->NewError("unknown cell syntax");
  }
  mParser_InCell = 0;
  mParser_CellSpan.mSpan_End = Here();
  OnCellEnd(ev, mParser_CellSpan);
  // Given after the end event: the cell had a column but the input ended before any value.
  if (c < 0 && ev->Good()) ev->NewWarning("unexpected eof");
}

// ----- groups -----

// A group marker cut short by the end of the input (a commit that did not finish) ends the input
// like any other item cut short: the group cannot have its end, so nothing of it is read.
bool MkParser::CutShort(int c) {
  if (c >= 0) return false;
  mParser_IsDone = 1;
  mParser_GroupId = 0;
  return true;
}

// Entered after an '@'; expects "$$" and then '{' for a group's start or '}' for its end. Input
// that ends within the marker is no error, while a wrong byte is.
bool MkParser::ReadAt(MkEnv* ev, bool insideGroup) {
  for (int i = 0; i < 2; ++i) {
    const int c = Getc(ev);
    if (CutShort(c)) return ev->Good();
    if (c != '$') ev->NewError("byte not in expected pattern");
  }
  if (ev->Bad()) return false;
  const int c = Getc(ev);
  if (CutShort(c)) return ev->Good();
  if (c == kTableStart) {
    if (insideGroup) {
      ev->NewError("nested @$${ inside another group");
    } else {
      ReadGroup(ev);
    }
  } else if (c == kTableEnd) {
    if (insideGroup) {
      ReadEndGroupId(ev);
      mParser_GroupId = 0;
    } else {
      ev->NewError("unmatched @$$} outside any group");
    }
  } else {
    ev->NewError("expected '{' or '}' after @$$");
  }
  return ev->Good();
}

// Reads a group in two passes. After the start marker, such as @$${1A{@, the position is noted and
// FindGroupEnd looks ahead for the commit; only then does the stream go back to the noted position
// and the content get read. No event is therefore raised for a group that was aborted or cut
// short.
void MkParser::ReadGroup(MkEnv* ev) {
  int end = 0;
  mParser_GroupId = ReadHex(ev, &end);
  if (CutShort(end)) return;
  if (end != kTableStart) {
    ev->NewError("expected '{' after @$$id");
    return;
  }
  const int at = Getc(ev);
  if (CutShort(at)) return;
  if (at != kGroupMark) {
    ev->NewError("expected '@' after @$${id{");
    return;
  }
  uint32_t start = 0;
  {
    // With auto-clear on, a call that resolves the environment resets its error counts; this guard
    // keeps errors across Tell so that the check below can see them.
    MkEnv::NoAutoClear inner(ev);
    mParser_Stream->Tell(ev, &start);
  }
  if (ev->Good()) {
    mParser_PortSpan.mSpan_End.mPlace_Pos = start;
    mParser_GroupSpan.mSpan_Start = mParser_GroupSpan.mSpan_End = Here();
  }
  const GroupEnd found = FindGroupEnd(ev);
  if (found != GroupEnd::kCommit) {
    // Without its commit the group is not read: given up by an abort marker, parsing goes on
    // after the marker; cut short by the end of the input, nothing after the start is read.
    mParser_GroupId = 0;
    return;
  }
  {
    MkEnv::NoAutoClear inner(ev);
    uint32_t at = 0;
    mParser_Stream->Seek(ev, start, &at);
  }
  if (ev->Bad()) return;
  // ParseMore takes no further step once this is set, and the content is still to be read.
  mParser_IsDone = 0;
  OnGroupBegin(ev, mParser_GroupSpan.mSpan_Start, mParser_GroupId);
  ReadContent(ev, true);
  OnGroupCommit(ev, mParser_GroupSpan);
}

// Searches for the end marker without parsing what lies between. Returns commit or abort with the
// stream just after the marker; kNone stands for an error or the end of input.
MkParser::GroupEnd MkParser::FindGroupEnd(MkEnv* ev) {
  MkStream* stream = mParser_Stream;
  int c = Getc(ev);
  while (c >= 0 && ev->Good()) {
    if (c != kGroupMark) {
      // Nothing before the next '@' can end the group: the rest of the buffer is searched at once.
      uint8_t* at = stream->mStream_At;
      if (at && at < stream->mStream_ReadEnd) {
        const void* mark = std::memchr(at, kGroupMark, size_t(stream->mStream_ReadEnd - at));
        // Moves to the '@' itself, or to the buffer's end when there is none, so the Getc below
        // returns the '@' or refills.
        stream->mStream_At = mark ? static_cast<uint8_t*>(const_cast<void*>(mark)) : stream->mStream_ReadEnd;
      }
      c = Getc(ev);
      continue;
    }
    c = Getc(ev);
    // In @@$$} the second '@' breaks the first match but starts the real marker, so it has to go
    // round the loop.
    if (c != '$') continue;  // the byte that broke the pattern is examined again
    c = Getc(ev);
    if (c != '$') continue;
    c = Getc(ev);
    if (c < 0) break;
    if (c != kTableEnd) {
      // Any other "@$$" sequence, such as the start of a second group, is an error within a group.
      ev->NewError("expected '}' after @$$");
      return GroupEnd::kNone;
    }
    const GroupEnd end = ReadEndGroupId(ev);
    if (end != GroupEnd::kNone) return ev->Good() ? end : GroupEnd::kNone;
    c = Getc(ev);
  }
  mParser_IsDone = 1;
  return GroupEnd::kNone;
}

// Entered after "@$$}". An abort reads ~~}@, and a commit repeats the group's id, as in 1A}@. Ids
// are compared as numbers, so leading zeros make no difference. Both the search and ReadAt come
// through here.
MkParser::GroupEnd MkParser::ReadEndGroupId(MkEnv* ev) {
  const int c = Getc(ev);
  if (c < 0 || ev->Bad()) return GroupEnd::kNone;
  // The input may end inside the marker (a commit cut short): then there is no end, and no error.
  if (c == '~') {
    for (const int expected : {'~', '}', '@'}) {
      const int got = Getc(ev);
      if (got < 0) return GroupEnd::kNone;
      if (got != expected) ev->NewError("byte not in expected pattern");
    }
    return ev->Good() ? GroupEnd::kAbort : GroupEnd::kNone;
  }
  Ungetc(c);
  int end = 0;
  const uint32_t id = ReadHex(ev, &end);
  if (end < 0) return GroupEnd::kNone;
  int at = 0;
  if (id != mParser_GroupId) {
    ev->NewError("end group id mismatch");
  } else if (end != kTableEnd) {
    ev->NewError("expected '}' after @$$}id");
  } else if ((at = Getc(ev)) < 0) {
    return GroupEnd::kNone;
  } else if (at != kGroupMark) {
    ev->NewError("expected '@' after @$$}id}");
  }
  mParser_InGroup = 0;
  return ev->Good() ? GroupEnd::kCommit : GroupEnd::kNone;
}

// ----- steps -----

void MkParser::CloseOpenParts(MkEnv* ev) {
  // Raises the missing end events from the inside out, cell, meta, dict, row, table, group and
  // port, all with this one place as their end except the port. Each mark is cleared before its
  // event, so a second call finds nothing to raise.
  const MkTextPlace here = Here();
  if (mParser_InCell) {
    mParser_InCell = 0;
    mParser_CellSpan.mSpan_End = here;
    OnCellEnd(ev, mParser_CellSpan);
  }
  if (mParser_InMeta) {
    mParser_InMeta = 0;
    mParser_MetaSpan.mSpan_End = here;
    OnMetaEnd(ev, mParser_MetaSpan);
  }
  if (mParser_InDict) {
    mParser_InDict = 0;
    mParser_DictSpan.mSpan_End = here;
    OnDictEnd(ev, mParser_DictSpan);
  }
  if (mParser_InRow) {
    mParser_InRow = 0;
    mParser_RowMid.ClearMid();
    mParser_RowSpan.mSpan_End = here;
    OnRowEnd(ev, mParser_RowSpan);
  }
  if (mParser_InTable) {
    mParser_InTable = 0;
    mParser_TableMid.ClearMid();
    mParser_TableSpan.mSpan_End = here;
    OnTableEnd(ev, mParser_TableSpan);
  }
  if (mParser_GroupId) {
    mParser_GroupId = 0;
    mParser_GroupSpan.mSpan_End = here;
    OnGroupAbort(ev, mParser_GroupSpan);
  }
  if (mParser_InPort) {
    mParser_InPort = 0;
    OnPortEnd(ev, mParser_PortSpan);
  }
}

// Performs one step for the current state. The start state only prepares: it checks the stream,
// rewinds it and resets ids, flags and spans, so the first content is read by the next call.
void MkParser::ParseLoop(MkEnv* ev) {
  switch (mParser_State) {
    case MkParser_kStartState: {
      if (!mParser_Stream || !mParser_Stream->IsOpenNode()) {
        ev->NilPointerError();
        mParser_State = MkParser_kBrokenState;
        return;
      }
      {
        MkEnv::NoAutoClear inner(ev);
        uint32_t at = 0;
        mParser_Stream->Seek(ev, 0, &at);
      }
      if (ev->Bad()) {
        mParser_State = MkParser_kBrokenState;
        return;
      }
      mParser_InDict = mParser_InCell = mParser_InMeta = 0;
      mParser_TableMid.ClearMid();
      mParser_RowMid.ClearMid();
      mParser_CellMid.ClearMid();
      mParser_GroupId = 0;
      mParser_InPort = 1;
      mParser_PortSpan = mParser_GroupSpan = mParser_DictSpan = mParser_AliasSpan = mParser_MetaSpan =
          mParser_TableSpan = mParser_RowSpan = mParser_CellSpan = mParser_ValueSpan = MkTextSpan();
      mParser_State = MkParser_kParseState;
      return;
    }
    case MkParser_kParseState:
      if (!ReadContent(ev, mParser_InGroup) && mParser_InPort) {
        // Cleared with the event, so CloseOpenParts does not end the port a second time.
        mParser_InPort = 0;
        OnPortEnd(ev, mParser_PortSpan);
      }
      if (ev->Bad()) mParser_State = MkParser_kBrokenState;
      return;
    case MkParser_kDoneState:
      mParser_IsDone = 1;
      CloseOpenParts(ev);
      return;
    case MkParser_kBrokenState:
      mParser_IsBroken = 1;
      CloseOpenParts(ev);
      return;
    default:
      if (mParser_State <= 4) {
        ev->StubMethodOnlyError();
      } else {
        mParser_State = MkParser_kBrokenState;
      }
  }
}

// Takes one step and reports the stream position, done and broken; each output may be nil. A
// finished parser is not stepped again but still reports.
uint32_t MkParser::ParseMore(MkEnv* ev, uint32_t* outPos, bool* outDone, bool* outBroken) {
  if (!IsNode() || mParser_Tag != MkParser_kTag || !IsOpenNode()) {
    if (!IsNode() || mParser_Tag != MkParser_kTag) {
      ev->NewError("non-MkNode");
    } else {
      NonOpenNodeError(ev);
    }
    // A parser that cannot run says both done and broken, so a caller looping until done stops.
    if (outDone) *outDone = true;
    if (outBroken) *outBroken = true;
    if (outPos) *outPos = 0;
    return 0;
  }
  const uint32_t before = Here().mPlace_Pos;
  if (!mParser_IsDone && !mParser_IsBroken) ParseLoop(ev);
  if (ev->Bad()) {
    // An error from any step, including one a handler left in the environment, ends parsing for
    // good: the mark prevents further steps.
    mParser_IsBroken = 1;
    if (mParser_State != MkParser_kBrokenState) mParser_State = MkParser_kBrokenState;
  }
  uint32_t pos = 0;
  {
    MkEnv::NoAutoClear inner(ev);
    if (mParser_Stream && mParser_Stream->IsOpenNode()) mParser_Stream->Tell(ev, &pos);
  }
  if (outPos) *outPos = pos;
  // Done is also true for a broken parser; the broken output tells the two apart.
  if (outDone) *outDone = mParser_IsDone || mParser_IsBroken;
  if (outBroken) *outBroken = mParser_IsBroken;
  // The place's position moves only when a group starts, so this stays 0 for a file without groups.
  const uint32_t after = Here().mPlace_Pos;
  return after > before ? after - before : 0;
}
