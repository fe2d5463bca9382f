#include "engine/mime/EmlxHelpers.h"

#include <regex>

namespace ZentrelMIMEEngineCommon {

namespace {

template <class Char>
void TrimWith(std::basic_string<Char>& text, const std::locale& locale) {
  const auto& ctype = std::use_facet<std::ctype<Char>>(locale);
  auto isSpace = [&ctype](Char c) { return ctype.is(std::ctype_base::space, c); };
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  text.erase(end);
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  text.erase(0, begin);
}

}  // namespace

void Trim(std::string& text, const std::locale& locale) { TrimWith(text, locale); }

void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extract) {
  const std::locale locale;
  TrimWith(name, locale);
  TrimWith(address, locale);
  if (name.empty() && !address.empty()) name = address;
  if (!address.empty()) return;
  if (!name.empty()) {
    if (extract) {
      std::vector<std::wstring> found;
      ExtractEmailAddresses(name, found);
      if (!found.empty()) address = found.front();
    }
  } else {
    name = L"-";
  }
  if (address.empty()) address = name;
}

bool ExtractEmailAddresses(std::wstring text, std::vector<std::wstring>& found) {
  if (text.empty()) return true;
  static const wchar_t kPattern[] =
      L"[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
      L"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?";
  const std::wregex expression(kPattern, std::regex_constants::ECMAScript);
  for (std::wsregex_iterator match(text.begin(), text.end(), expression), end; match != end; ++match) {
    found.push_back(match->str());
  }
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
