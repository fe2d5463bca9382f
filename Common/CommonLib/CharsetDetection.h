// Text whose bytes may not be in the character set it names, as mail carries it: a part labelled
// UTF-8 but written in Shift_JIS, 8-bit text without a label. Read without losing a byte: ICU's
// converters check the bytes, ICU's character set detector names the set they are in.
#pragma once

#include <cstddef>
#include <string>

namespace ZentrelStringUtilities {

// Whether the bytes are well-formed text in the character set `charset` (a name or alias ICU
// knows): every byte sequence of them maps to a character. False when ICU knows no such set.
bool IsValidInCharset(const char* bytes, size_t count, const std::string& charset);

// Whether ICU has a converter for the character set `charset`.
bool IsKnownCharset(const std::string& charset);

// The character set ICU's detector takes the bytes to be written in, when it is confident of it
// (kMinDetectionConfidence) and the bytes are well-formed in it; empty otherwise. UTF-8 is never
// the answer (the caller tries it first), UTF-16 and UTF-32 only with a byte order mark, and
// EBCDIC never (no mail is written in it).
std::string DetectCharset(const char* bytes, size_t count);
inline constexpr int kMinDetectionConfidence = 50;

// The bytes as UTF-8, every one of them kept. Bytes well-formed in `declaredCharset` (empty: none)
// are converted from it; other bytes are taken as UTF-8 when they are UTF-8; as UTF-8 with each
// stray byte read as windows-1252 when they are mostly UTF-8 (a few damaged characters in UTF-8
// text: at least as many sequences of two or more bytes as bytes outside any); else in the set
// DetectCharset names; else as windows-1252, the usual set of mail that omits its label, which
// maps every byte.
std::string TextToUTF8(std::string bytes, const std::string& declaredCharset);

}  // namespace ZentrelStringUtilities
