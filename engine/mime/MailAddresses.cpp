#include "engine/mime/MailAddresses.h"

#include <cstring>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/EmlxHelpers.h"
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
