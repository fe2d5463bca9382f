// Text helpers shared with the Apple Mail message reader: the byte-count line and the property-list
// trailer of an ".emlx" file (emlx_format.h), trimming, and the clean-up of one mail address before
// it is written into a PST message.
#pragma once

#include <istream>
#include <locale>
#include <map>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// Reads one line into `line` (emptied first), up to LF, CR or CR LF (consumed, not stored) or the
// end of the stream; a byte after a lone CR stays in the stream. False only when the stream was at
// its end already.
bool ReadEmlxByteCountLine(std::istream& in, std::vector<char>& line);

// Adds the pairs of an ".emlx" trailer to `pairs`: for each <key> child of <plist><dict>, its text
// and the text of the element after it (empty for a value element without text, such as <true/>
// or <array>); a later key replaces an equal earlier one. A trailer that is empty, not XML or
// without <plist><dict> adds nothing; a damaged one adds the pairs before the damage. Never
// throws.
void ReadEmlxPlistTrailer(const std::string& trailer, std::map<std::string, std::string>& pairs);

// Removes the characters of the locale's space class at the end, then at the beginning.
void Trim(std::string& text, const std::locale& locale);

// Trims both texts (the global locale's space class), then fills in whatever is empty so that
// neither is: an empty name takes the address; an empty address takes the name, or with `extract`
// the first e-mail address found in the name when there is one; both empty become "-".
void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extract);

// Appends every e-mail address in the text to `found`, in order of position. Always true.
bool ExtractEmailAddresses(std::wstring text, std::vector<std::wstring>& found);

}  // namespace ZentrelMIMEEngineCommon
