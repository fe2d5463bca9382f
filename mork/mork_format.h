// The Mork text format: its byte classes, header line, markers and escapes.
//
// A file is a stream of 8-bit bytes: dicts '<' ... '>' of aliases '(' HEX '=' value ')', rows
// '[' mid cells ']', tables '{' mid rows '}' and transaction groups '@$${' HEX '{@' ... '@$$}' HEX
// '}@' (or the abort marker "@$$}~~}@"). Names and values are raw bytes; only the classes below
// give bytes a meaning. Skippable material (white bytes, line breaks, '//' and nested '/*' '*/'
// comments, a backslash before a line break) may stand between items.
#pragma once

#include <cstdint>

namespace mork_format {

// The 33 bytes every Mork file begins with (the writer follows them with LF).
inline constexpr char kHeader[] = "// <!-- <mdb:mork:z v=\"1.4\"/> -->";
inline constexpr uint32_t kHeaderSize = 33;
static_assert(sizeof(kHeader) - 1 == kHeaderSize);

// 0x08, tab, LF, 0x0C, CR, space and 0x7F; 0x0B is not white.
constexpr bool IsWhite(int c) {
  return c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x7F;
}
constexpr bool IsLineBreak(int c) { return c == 0x0A || c == 0x0D; }
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(int c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
constexpr bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(int c) { return c >= 'a' && c <= 'z'; }
// ':', 'A'-'Z', '_', 'a'-'z': the first byte of a name.
constexpr bool IsNameStart(int c) { return c == ':' || IsUpper(c) || c == '_' || IsLower(c); }
// '!', '+', '-', ':', '?', 'A'-'Z', '_', 'a'-'z': the other bytes of a name (no digits).
constexpr bool IsName(int c) { return c == '!' || c == '+' || c == '-' || c == '?' || IsNameStart(c); }
// 0x20-0x7E except '$', ')' and '\': written as they stand inside values.
constexpr bool IsValue(int c) { return c >= 0x20 && c <= 0x7E && c != '$' && c != ')' && c != '\\'; }
// The value of a hex digit as the reader counts it: 'A'-'Z' and 'a'-'z' run on past 'F'.
constexpr uint32_t HexValue(int c) {
  return IsDigit(c) ? uint32_t(c - '0') : IsUpper(c) ? uint32_t(c - 55) : uint32_t(c - 87);
}

// The value of each byte as a hex digit, or kNotHexDigit, for reading digits by table.
inline constexpr uint8_t kNotHexDigit = 0xFF;
struct HexDigitTable {
  uint8_t value[256] = {};
  constexpr HexDigitTable() {
    for (int c = 0; c < 256; ++c) value[c] = IsHex(c) ? uint8_t(HexValue(c)) : kNotHexDigit;
  }
};
inline constexpr HexDigitTable kHexDigits;

// Escapes inside values: '$' and two hex digits stand for one byte; '\' before a line break is
// nothing; '\' before any other byte is that byte.
inline constexpr char kHexEscape = '$';
inline constexpr char kBackslash = '\\';

// Items and marks.
inline constexpr char kDictStart = '<', kDictEnd = '>';
inline constexpr char kRowStart = '[', kRowEnd = ']';
inline constexpr char kTableStart = '{', kTableEnd = '}';
inline constexpr char kCellStart = '(', kCellEnd = ')';
inline constexpr char kCutMark = '-';
inline constexpr char kRowPosition = '!';
inline constexpr char kGroupMark = '@';
inline constexpr char kMidScope = ':';
inline constexpr char kHexRef = '^';
inline constexpr char kValueMark = '=';
// Group markers: "@$${" HEX "{@" starts a group, "@$$}" HEX "}@" commits it, "@$$}~~}@" aborts it.
inline constexpr char kGroupAbort[] = "@$$}~~}@";

// Meta cell columns.
inline constexpr uint32_t kMetaAtomScope = 'a';
inline constexpr uint32_t kMetaForm = 'f';
inline constexpr uint32_t kMetaKind = 'k';
inline constexpr uint32_t kMetaRowScope = 'r';
inline constexpr uint32_t kMetaStatus = 's';

// Nesting that the reader follows before it refuses a file (a row meta may hold rows, whose metas
// may hold rows again).
inline constexpr uint32_t kMaxNesting = 64;

// Writer layout.
inline constexpr uint32_t kLineLimit = 78;
inline constexpr uint32_t kWrapColumn = 66;

}  // namespace mork_format
