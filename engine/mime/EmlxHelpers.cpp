#include "engine/mime/EmlxHelpers.h"

#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <utility>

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

// The address pattern, matched leftmost-first as a backtracking matcher of the expression
//   local "@" (label ".")+ label
// with local = atom+ ("." atom+)*, atom = [A-Za-z0-9!#$%&'*+/=?^_`{|}~-] and
// label = [A-Za-z0-9] ([A-Za-z0-9-]* [A-Za-z0-9])?
// would find it, in one pass: each character is looked at a bounded number of times.
bool IsAtomCharacter(wchar_t c) {
  if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
  return c > 0 && c < 0x80 && std::strchr("!#$%&'*+/=?^_`{|}~-", static_cast<char>(c)) != nullptr;
}

bool IsLabelEnd(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'); }

bool IsLabelCharacter(wchar_t c) { return IsLabelEnd(c) || c == L'-'; }

// The end of the domain that begins at `at` (just after "@"), or nothing when none begins there.
// Greedy: as many "label." as are followed by a label, then that label, cut back to its last
// letter or digit.
std::optional<size_t> DomainEnd(const std::wstring& text, size_t at) {
  size_t groups = 0;
  size_t lastLabelEnd = 0;  // end of the label before the last dot taken
  size_t label = at;
  while (true) {
    if (label >= text.size() || !IsLabelEnd(text[label])) {
      // No label here: the last "label." gives its label back, when one is left before it.
      if (groups < 2) return std::nullopt;
      return lastLabelEnd;
    }
    size_t run = label;
    while (run < text.size() && IsLabelCharacter(text[run])) ++run;
    if (IsLabelEnd(text[run - 1]) && run < text.size() && text[run] == L'.') {
      ++groups;
      lastLabelEnd = run;
      label = run + 1;
      continue;
    }
    if (groups == 0) return std::nullopt;
    while (!IsLabelEnd(text[run - 1])) --run;  // the first character is one
    return run;
  }
}

// The first address at or after `from`, as [begin, end).
std::optional<std::pair<size_t, size_t>> NextEmailAddress(const std::wstring& text, size_t from) {
  size_t run = from;
  while (run < text.size()) {
    // A run of atom characters and dots, and the first start in it from which the local part
    // reaches the run's end: the one after the last dot that no atom character follows.
    if (!IsAtomCharacter(text[run]) && text[run] != L'.') {
      ++run;
      continue;
    }
    size_t start = run;
    size_t end = run;
    for (; end < text.size() && (IsAtomCharacter(text[end]) || text[end] == L'.'); ++end) {
      if (text[end] == L'.' && (end + 1 >= text.size() || !IsAtomCharacter(text[end + 1]))) start = end + 1;
    }
    while (start < end && text[start] == L'.') ++start;
    if (start < end && end < text.size() && text[end] == L'@') {
      if (const std::optional<size_t> domainEnd = DomainEnd(text, end + 1)) return std::make_pair(start, *domainEnd);
    }
    run = end;
  }
  return std::nullopt;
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
  size_t from = 0;
  while (const std::optional<std::pair<size_t, size_t>> match = NextEmailAddress(text, from)) {
    found.push_back(text.substr(match->first, match->second - match->first));
    from = match->second;
  }
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
