#include "engine/mime/MailAddresses.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/OneOffEntryId.h"

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsLineBreak(wchar_t c) { return c == L'\r' || c == L'\n'; }

// Unfolds the text: a run of CR and LF is dropped before a space or a tab and becomes one space
// elsewhere, so that the text can never end a header line early where it is written again.
std::wstring WithoutLineBreaks(std::wstring text) {
  if (text.find_first_of(L"\r\n") == std::wstring::npos) return text;
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!IsLineBreak(text[i])) {
      out += text[i++];
      continue;
    }
    while (i < text.size() && IsLineBreak(text[i])) ++i;
    if (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) continue;
    out += L' ';
  }
  return out;
}

std::wstring WideText(const char* utf8) {
  return utf8 == nullptr ? std::wstring() : WithoutLineBreaks(ZentrelStringUtilities::UTF8ToWString(utf8));
}

}  // namespace

namespace {

// The text of a quoted string, its quotes and escapes taken out.
std::string Unquoted(std::string_view quoted) {
  std::string text;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '"') continue;
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    text += quoted[i];
  }
  return text;
}

void AppendPairs(InternetAddressList* list, std::vector<AddressPair>& pairs, int depth) {
  const int count = internet_address_list_length(list);
  for (int index = 0; index < count; ++index) {
    InternetAddress* entry = internet_address_list_get_address(list, index);
    if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      // RFC 5322 groups do not nest; GMime's parser never makes deeper ones.
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry));
      if (members != nullptr && depth == 0) AppendPairs(members, pairs, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
    const char* address = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    const char* name = internet_address_get_name(entry);
    if (address != nullptr && std::strcmp(address, kNullPathParseAddress) == 0) {
      pairs.emplace_back(WideText(name), kNullReversePath);
    } else if (address != nullptr && *address == '"' && std::strchr(address, '@') == nullptr &&
               (name == nullptr || *name == '\0')) {
      // A quoted string alone ("\"Else, Someone\"") is a display name written without any address,
      // which GMime takes for a local part.
      pairs.emplace_back(WideText(Unquoted(address).c_str()), kNullReversePath);
    } else {
      pairs.emplace_back(WideText(name), WideText(address));
    }
  }
}

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a reader shows of one entry of an address list that GMime cannot parse ("upi at
// papat.org (Pasi Pirhonen)", "list-bounces+x=y...@example.org"): the text of its last comment,
// else the phrase of its quoted strings or of the words before an angle address, else the entry as
// it stands; escapes taken out, blanks around it trimmed. Never empty for an entry that is not
// blank.
std::string ShownName(std::string_view entry) {
  std::string comment;
  std::string current;
  std::string phrase;
  int depth = 0;
  bool quoted = false;
  bool angle = false;
  bool sawAngle = false;
  bool sawQuote = false;
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (depth > 0) {
      if (c == '\\' && i + 1 < entry.size()) {
        current += entry[++i];
      } else if (c == ')' && --depth == 0) {
        if (!IsBlank(current)) comment = std::move(current);
        current.clear();
      } else {
        if (c == '(') ++depth;
        current += c;
      }
      continue;
    }
    if (quoted) {
      if (c == '\\' && i + 1 < entry.size()) {
        phrase += entry[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        phrase += c;
      }
      continue;
    }
    if (angle) {
      angle = c != '>';
      continue;
    }
    if (c == '(') {
      depth = 1;
    } else if (c == '"') {
      quoted = sawQuote = true;
    } else if (c == '<') {
      angle = sawAngle = true;
    } else if (!sawAngle) {
      phrase += c;
    }
  }
  if (!IsBlank(comment)) return std::string(Trimmed(comment));
  if ((sawAngle || sawQuote) && !IsBlank(phrase)) return std::string(Trimmed(phrase));
  return std::string(Trimmed(entry));
}

// The entries of prepared address text: the text between the "," and ";" that stand outside
// quoted strings, comments and angle addresses, blank ones left out. A group ("name:" up to its
// ";") gives its members, each an entry of its own, and marks the list as one that holds a group.
// The first `keep` entries are kept, all are counted.
struct ListEntries {
  explicit ListEntries(std::string_view text, size_t keep = SIZE_MAX) {
    size_t start = 0;
    const auto finish = [&](size_t end) {
      const std::string_view entry = text.substr(start, end - start);
      if (!IsBlank(entry) && count++ < keep) entries.push_back({entry, inGroup});
      start = end + 1;
    };
    int depth = 0;
    bool quoted = false;
    bool angle = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if ((quoted || depth > 0) && c == '\\') {
        ++i;
      } else if (quoted) {
        quoted = c != '"';
      } else if (depth > 0) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      } else if (angle) {
        angle = c != '>';
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        depth = 1;
      } else if (c == '<') {
        angle = true;
      } else if (c == ':' && !inGroup) {
        // The group's name is no entry; its members are.
        inGroup = group = true;
        start = i + 1;
      } else if (c == ',' || c == ';') {
        finish(i);
        if (c == ';') inGroup = false;
      }
    }
    finish(text.size());
  }

  struct Entry {
    std::string_view text;
    bool inGroup;  // a member of a group
  };
  std::vector<Entry> entries;
  size_t count = 0;
  bool group = false;  // the text holds a group: GMime alone reads it

 private:
  bool inGroup = false;
};

std::vector<AddressPair> ParsePrepared(const std::string& prepared) {
  GObjectHandle<InternetAddressList> list =
      AdoptGObject(internet_address_list_parse(g_mime_parser_options_get_default(), prepared.c_str()));
  return AddressPairsFromList(list.get());
}

}  // namespace

std::vector<AddressPair> AddressPairsFromList(InternetAddressList* list) {
  std::vector<AddressPair> pairs;
  if (list == nullptr) return pairs;
  AppendPairs(list, pairs, 0);
  return pairs;
}

std::vector<AddressPair> ParseAddressList(const std::string& rawValue, size_t limit, size_t* beyond) {
  std::string prepared = PrepareAddressText(rawValue);
  if (beyond != nullptr) *beyond = 0;
  if (const ListEntries all(prepared, limit); all.count > limit) {
    // Only the text of the first `limit` entries is parsed; a group they end inside is closed.
    if (beyond != nullptr) *beyond = all.count - limit;
    if (limit == 0) return {};
    const ListEntries::Entry& last = all.entries[limit - 1];
    prepared.resize(size_t(last.text.data() + last.text.size() - prepared.data()));
    if (last.inGroup) prepared += ';';
  }
  std::vector<AddressPair> pairs = ParsePrepared(prepared);
  const ListEntries entries(prepared);
  if (entries.group || entries.entries.size() <= pairs.size()) return pairs;
  // GMime left out what it could not parse: each entry is read on its own, and one that still
  // does not parse is kept as a reader shows it, without an address.
  pairs.clear();
  for (const ListEntries::Entry& listed : entries.entries) {
    const std::string_view entry = listed.text;
    std::vector<AddressPair> own = ParsePrepared(std::string(entry));
    if (own.empty()) own.emplace_back(WideText(ShownName(entry).c_str()), kNullReversePath);
    pairs.insert(pairs.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  return pairs;
}

size_t AddressListEntryCount(std::string_view preparedText) { return ListEntries(preparedText, 0).count; }

void NormalizeAddressPair(AddressPair& pair) {
  // The null reverse-path "<>" is the name of a mailbox that has no other, and no address.
  NormalizeNameAndAddress(pair.first, pair.second, false);
  if (pair.second == kNullReversePath) pair.second.clear();
}

ReplyRecipients MakeReplyRecipients(const std::vector<AddressPair>& pairs) {
  ReplyRecipients reply;
  std::vector<std::vector<unsigned char>> ids;
  ids.reserve(pairs.size());
  for (AddressPair pair : pairs) {
    NormalizeAddressPair(pair);
    if (!reply.names.empty()) reply.names += L';';
    reply.names += pair.first;
    if (!reply.addresses.empty()) reply.addresses += L';';
    reply.addresses += pair.second;
    ids.push_back(MakeOneOffEntryId(pair.first, kSMTPAddressType, pair.second));
  }
  reply.entries = MakeFlatEntryList(ids);
  return reply;
}

}  // namespace ZentrelMIMEEngineCommon
