// Encoders that write PST property values as text for the MIME, iCalendar, vCard and note writers:
// quoted-printable, base64 in lines, character-set conversion, mbox quoting, and the escaped and
// folded text of calendar and contact values. Values are read from a standard input stream, which
// for a PST value is a prop_stream over the value's hnid_stream_device; they are worked through in
// bounded blocks, never held whole.
//
// Character sets convert through UTF-16 as a stream: a character cut by a block edge is carried
// into the next block, and a block's output is never cut to a buffer size. A line end is CR LF, a
// lone CR or a lone LF; each counts as one line break, also when its CR and LF fall into
// different blocks. Stream errors pass to the caller as the stream reports them; a conversion ICU
// cannot make throws std::runtime_error.
#pragma once

#include <unicode/uversion.h>

#include <boost/shared_ptr.hpp>
#include <istream>
#include <ostream>
#include <string>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "pst/ltp/prop_types.h"

U_NAMESPACE_BEGIN
class UnicodeString;
U_NAMESPACE_END

namespace pstcore {

class const_property_object;

using TextEncoding = boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>;

// Appends the UTF-8 form of `text` to `target`.
void UnicodeStringToUTF8(const icu::UnicodeString& text, std::string& target);

// Appends the property's text in UTF-8 when the object has the property and its text is not empty.
// With `escape`, as an iCalendar or vCard value: each line break becomes "\n", and ",", ";" and
// "\" get a "\" in front.
void AppendPropertyAsUtf8(std::string& out, const const_property_object& object, prop_tag tag, bool escape);

// The whole value (the stream is rewound) converted from `from` to `to` and written as
// quoted-printable in one logical line: bytes "!" to "~" other than "=" stand as they are, every
// other byte as "=XX", each line break of the text as "=0D=0A"; soft breaks "=\r\n" keep every line
// at 76 characters or fewer. An empty value writes nothing.
void QuotedPrintableEncode(std::istream& value, const TextEncoding& from, std::ostream& out, const TextEncoding& to);

// The value from its current position to its end, converted from `from` to `to`.
void CopyStreamConverted(std::istream& value, const TextEncoding& from, std::ostream& out, const TextEncoding& to);
// The value from its current position to its end, unchanged.
void CopyStreamRaw(std::istream& value, std::ostream& out);

// The whole value as the text of an mbox entry: LF line ends, and one more ">" in front of every
// line that is made of ">"s and then "From ".
void CopyStreamMboxQuoted(std::istream& value, std::ostream& out);

// The whole value in base64, 76 characters (57 bytes) a line, with `separator` after every full
// line; a shorter last line has none.
void Base64EncodeStreamLines(std::istream& value, std::ostream& out, const char* separator);

// The whole value converted from `from` to UTF-8 and written escaped as AppendPropertyAsUtf8 does,
// folded with "\r\n " before the text of a line reaches 75 bytes (a fold never splits a UTF-8
// sequence or an escape). Returns 0, writing nothing, for an empty value and for one of fewer than
// 9 bytes that are all NUL, CR or LF; else 1.
int FoldStreamLines(std::istream& value, const TextEncoding& from, std::ostream& out);

}  // namespace pstcore
