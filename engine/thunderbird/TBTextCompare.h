// Comparisons of preference keys, markers, paths and folder names without regard to letter case:
// each character is upper-cased with the character-type facet of the process's default locale
// and compared; narrow texts byte by byte, wide texts (paths decoded from UTF-8) by character.
#pragma once

#include <string>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix);
bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix);

// Whether the "/"-separated elements of `prefix` equal, in order and without regard to case, the
// first elements of `path` (empty elements from doubled or trailing separators are not counted).
// A path is not led by an empty prefix.
bool PathLeadsWithNoCase(const std::string& path, const std::string& prefix);

}  // namespace ZentrelMIMEEngineCommon
