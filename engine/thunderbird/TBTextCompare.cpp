#include "engine/thunderbird/TBTextCompare.h"

#include <locale>
#include <vector>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

namespace {

template <class Char>
bool EqualRun(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  const std::locale locale;
  const auto& facet = std::use_facet<std::ctype<Char>>(locale);
  for (size_t i = 0; i < a.size(); ++i) {
    if (facet.toupper(a[i]) != facet.toupper(b[i])) return false;
  }
  return true;
}

std::vector<std::wstring> Elements(const std::string& path) {
  std::vector<std::wstring> elements;
  const std::wstring wide = ZentrelStringUtilities::UTF8ToWString(path);
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = wide.find(L'/', start);
    if (end == std::wstring::npos) end = wide.size();
    if (end > start) elements.push_back(wide.substr(start, end - start));
    start = end + 1;
  }
  return elements;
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
  return text.size() >= suffix.size() && EqualRun(text.substr(text.size() - suffix.size()), suffix);
}

bool PathLeadsWithNoCase(const std::string& path, const std::string& prefix) {
  const std::vector<std::wstring> lead = Elements(prefix);
  if (lead.empty()) return false;
  const std::vector<std::wstring> elements = Elements(path);
  if (elements.size() < lead.size()) return false;
  for (size_t i = 0; i < lead.size(); ++i) {
    if (!EqualsNoCase(std::wstring_view(elements[i]), std::wstring_view(lead[i]))) return false;
  }
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
