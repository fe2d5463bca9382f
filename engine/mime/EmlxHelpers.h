// Text helpers shared with the Apple Mail message reader: trimming, and the clean-up of one mail
// address before it is written into a PST message.
#pragma once

#include <locale>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// Removes the characters of the locale's space class at the end, then at the beginning.
void Trim(std::string& text, const std::locale& locale);

// Trims both texts (the global locale's space class), then fills in whatever is empty so that
// neither is: an empty name takes the address; an empty address takes the name, or with `extract`
// the first e-mail address found in the name when there is one; both empty become "-".
void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extract);

// Appends every e-mail address in the text to `found`, in order of position. Always true.
bool ExtractEmailAddresses(std::wstring text, std::vector<std::wstring>& found);

}  // namespace ZentrelMIMEEngineCommon
