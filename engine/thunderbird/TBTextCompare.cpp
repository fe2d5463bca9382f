/*
 * Compares texts without regard to letter case, narrow and wide ones through the same template.
 * The prefix and suffix tests cut a piece of equal length and compare that, while the path test
 * decodes both paths from UTF-8 and walks them element by element.
 */
#include "engine/thunderbird/TBTextCompare.h"

#include <locale>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

namespace {

template <class Char>
bool EqualRun(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  // The facet is looked up at the first characters that differ: most texts compared are equal.
  const std::ctype<Char>* facet = nullptr;
  // Lives outside the loop because the facet pointer is valid only while a locale object holds the
  // facet.
  std::locale locale;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!facet) {
      locale = std::locale();
      facet = &std::use_facet<std::ctype<Char>>(locale);
    }
    if (facet->toupper(a[i]) != facet->toupper(b[i])) return false;
  }
  return true;
}

// The next "/"-separated element of `text` from `start` on (empty elements passed over); empty
// at the end, with `start` then past the end.
std::wstring_view NextElement(std::wstring_view text, size_t& start) {
  while (start < text.size() && text[start] == L'/') ++start;
  if (start >= text.size()) return {};
  size_t end = text.find(L'/', start);
  if (end == std::wstring_view::npos) end = text.size();
  const std::wstring_view element = text.substr(start, end - start);
  start = end;
  return element;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) { return EqualRun(a, b); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualRun(text.substr(0, prefix.size()), prefix);
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return EqualRun(a, b); }

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualRun(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  // The size test must come first: for "msf" and ".msf" the subtraction 3 - 4 would wrap around
  // and substr would throw.
  return text.size() >= suffix.size() && EqualRun(text.substr(text.size() - suffix.size()), suffix);
}

bool PathLeadsWithNoCase(const std::string& path, const std::string& prefix) {
  // The elements are views into these two strings, which must therefore outlive the loop.
  const std::wstring lead = ZentrelStringUtilities::UTF8ToWString(prefix);
  const std::wstring wide = ZentrelStringUtilities::UTF8ToWString(path);
  size_t leadAt = 0;
  size_t pathAt = 0;
  std::wstring_view leadElement = NextElement(lead, leadAt);
  // Without this line a prefix such as "///" would skip the loop and count as leading.
  if (leadElement.empty()) return false;
  for (; !leadElement.empty(); leadElement = NextElement(lead, leadAt)) {
    const std::wstring_view element = NextElement(wide, pathAt);
    // An empty element means the path ended first, as "/p/Mail" does against "/p/Mail/Local
    // Folders".
    if (element.empty() || !EqualsNoCase(element, leadElement)) return false;
  }
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
