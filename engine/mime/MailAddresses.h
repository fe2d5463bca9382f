// Address headers as (display name, address) pairs, and the reply-to values made of them.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <utility>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// A display name and an e-mail address.
using AddressPair = std::pair<std::wstring, std::wstring>;

// One pair per entry of the list, in order: a mailbox gives its name and address; a group gives
// its name and the whole group as GMime writes it (unencoded), not one pair per member. A missing
// name or address is empty; nothing is trimmed or filled in. Line breaks never come through: a
// break before white space is dropped and any other becomes a space. A NULL list gives no pairs.
std::vector<AddressPair> AddressPairsFromList(InternetAddressList* list);

// The pairs of an address header value (UTF-8), parsed with GMime's default parser options; none
// when the text does not parse.
std::vector<AddressPair> ParseAddressList(const std::string& value);

// What a Reply-To header gives a message: the names and the addresses, each joined by ";" (none
// after the last), and the flat entry list of their SMTP one-off entry identifiers. Every pair is
// normalised first (NormalizeNameAndAddress, without extraction), so neither text is ever empty.
struct ReplyRecipients {
  std::wstring names;
  std::wstring addresses;
  std::vector<unsigned char> entries;
};
ReplyRecipients MakeReplyRecipients(const std::vector<AddressPair>& pairs);

}  // namespace ZentrelMIMEEngineCommon
