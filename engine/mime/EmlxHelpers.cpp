#include "engine/mime/EmlxHelpers.h"

#include <pugixml.hpp>
#include <regex>
#include <string_view>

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

bool ReadEmlxByteCountLine(std::istream& in, std::vector<char>& line) {
  line.clear();
  int c = in.get();
  if (c == std::char_traits<char>::eof()) return false;
  for (;;) {
    if (c == '\n') return true;
    if (c == '\r') {
      if (in.peek() == '\n') in.get();
      return true;
    }
    line.push_back(static_cast<char>(c));
    c = in.get();
    if (c == std::char_traits<char>::eof()) return true;
  }
}

void ReadEmlxPlistTrailer(const std::string& trailer, std::map<std::string, std::string>& pairs) {
  pugi::xml_document document;
  document.load_buffer(trailer.data(), trailer.size());
  const pugi::xml_node dict = document.child("plist").child("dict");
  for (pugi::xml_node child = dict.first_child(); child; child = child.next_sibling()) {
    if (std::string_view(child.name()) != "key") continue;
    const std::string key = child.child_value();
    child = child.next_sibling();
    pairs[key] = child ? child.child_value() : "";
    if (!child) break;
  }
}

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
