// PT_STRING8 values: 8-bit text in the character set attached to the database, or windows-1252
// when none is attached. Every writer of such values encodes through here, so that the text
// reads back as it was written whichever way it was stored (a property or a table cell).
#pragma once

#include <cstdint>
#include <vector>

#include "Common/CommonLib/StringConversion.h"

namespace pstcore {

// The character set of PT_STRING8 values of a database to which `attached` is attached.
ZentrelStringUtilities::TextEncoding string8_encoding(const ZentrelStringUtilities::TextEncoding& attached);

// UTF-16LE text as a PT_STRING8 value, without a terminator; characters the character set lacks
// become its substitution character.
std::vector<uint8_t> utf16le_to_string8(const std::vector<uint8_t>& utf16le,
                                        const ZentrelStringUtilities::TextEncoding& attached);
// A PT_STRING8 value as UTF-16LE, byte for character: a terminator or a subject's prefix marker
// it holds stays in the text.
std::vector<uint8_t> string8_to_utf16le(const std::vector<uint8_t>& string8,
                                        const ZentrelStringUtilities::TextEncoding& attached);

}  // namespace pstcore
