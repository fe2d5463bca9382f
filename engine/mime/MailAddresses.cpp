#include "engine/mime/MailAddresses.h"

#include <cstring>
#include <optional>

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
    pairs.emplace_back(WideText(internet_address_get_name(entry)),
                       address != nullptr && std::strcmp(address, kNullPathParseAddress) == 0
                           ? std::wstring(kNullReversePath)
                           : WideText(address));
  }
}

// The display name of prepared address text that holds nothing but one: words with a blank or a
// quoted string among them and none of "@", angle brackets or list separators outside quotes (a
// single word is a local address). Its quotes and escapes are taken out and blanks around it
// trimmed; empty for any other text.
std::wstring DisplayNameAlone(const std::string& prepared) {
  std::string name;
  bool quoted = false;
  bool phrase = false;
  for (size_t i = 0; i < prepared.size(); ++i) {
    const char c = prepared[i];
    if (c == '"') {
      quoted = !quoted;
      phrase = true;
      continue;
    }
    if (c == '\\' && i + 1 < prepared.size()) {
      name += prepared[++i];
      continue;
    }
    if (!quoted && std::strchr("@<>,;:()", c) != nullptr) return {};
    name += c;
  }
  const size_t first = name.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  if (!phrase && name.find_first_of(" \t") == std::string::npos) return {};
  return WideText(name.c_str());
}

}  // namespace

std::vector<AddressPair> AddressPairsFromList(InternetAddressList* list) {
  std::vector<AddressPair> pairs;
  if (list == nullptr) return pairs;
  AppendPairs(list, pairs, 0);
  return pairs;
}

std::vector<AddressPair> ParseAddressList(const std::string& rawValue) {
  GObjectHandle<InternetAddressList> list = AdoptGObject(
      internet_address_list_parse(g_mime_parser_options_get_default(), PrepareAddressText(rawValue).c_str()));
  return AddressPairsFromList(list.get());
}

std::optional<AddressPair> DisplayNameWithoutAddress(const std::string& rawValue) {
  std::wstring name = DisplayNameAlone(PrepareAddressText(rawValue));
  if (name.empty()) return std::nullopt;
  return AddressPair(std::move(name), kNullReversePath);
}

void NormalizeAddressPair(AddressPair& pair) {
  if (pair.second != kNullReversePath) {
    NormalizeNameAndAddress(pair.first, pair.second, false);
    return;
  }
  pair.second.clear();
  std::wstring address;
  NormalizeNameAndAddress(pair.first, address, false);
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
