#include "engine/mime/MailAddresses.h"

#include "Common/CommonLib/StringConversion.h"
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

std::vector<AddressPair> AddressPairsFromList(InternetAddressList* list) {
  std::vector<AddressPair> pairs;
  if (list == nullptr) return pairs;
  const int count = internet_address_list_length(list);
  pairs.reserve(count > 0 ? count : 0);
  for (int index = 0; index < count; ++index) {
    InternetAddress* entry = internet_address_list_get_address(list, index);
    std::wstring name = WideText(internet_address_get_name(entry));
    std::wstring address;
    if (INTERNET_ADDRESS_IS_MAILBOX(entry)) {
      address = WideText(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry)));
    } else {
      char* text = internet_address_to_string(entry, g_mime_format_options_get_default(), FALSE);
      address = WideText(text);
      g_free(text);
    }
    pairs.emplace_back(std::move(name), std::move(address));
  }
  return pairs;
}

std::vector<AddressPair> ParseAddressList(const std::string& value) {
  GObjectHandle<InternetAddressList> list =
      AdoptGObject(internet_address_list_parse(g_mime_parser_options_get_default(), value.c_str()));
  return AddressPairsFromList(list.get());
}

ReplyRecipients MakeReplyRecipients(const std::vector<AddressPair>& pairs) {
  ReplyRecipients reply;
  std::vector<std::vector<unsigned char>> ids;
  ids.reserve(pairs.size());
  for (AddressPair pair : pairs) {
    NormalizeNameAndAddress(pair.first, pair.second, false);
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
