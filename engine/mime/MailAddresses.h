// Address headers as (display name, address) pairs, and the reply-to values made of them.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// A display name and an e-mail address.
using AddressPair = std::pair<std::wstring, std::wstring>;

// The address of a mailbox that keeps its display name and has no address: one written "<>" (the
// null reverse-path of a bounce, "MAILER DAEMON <>"), or a display name written without any
// address ("Someone Else").
inline constexpr wchar_t kNullReversePath[] = L"<>";

// One pair per mailbox of the list, in order: a mailbox gives its name and address; a group gives
// one pair per member mailbox (an empty group none). A missing name or address is empty; nothing
// is trimmed or filled in; a mailbox "<>" of prepared text (PrepareAddressText) gives
// kNullReversePath. Line breaks never come through: a break before white space is dropped and any
// other becomes a space. A NULL list gives no pairs.
std::vector<AddressPair> AddressPairsFromList(InternetAddressList* list);

// The pairs of an address header value as the message holds it (raw, maybe folded, encoded words
// not yet decoded), prepared with PrepareAddressText and parsed with GMime's default parser
// options. An entry GMime cannot parse (a display name written without any address, "upi at
// papat.org (Pasi Pirhonen)" as list archives hide addresses, an address of a malformed local
// part) is kept as a reader shows it: the text of its comment, else its phrase, else the entry as
// it stands, with kNullReversePath as its address. Entries are the text between the "," and ";"
// outside quoted strings, comments and angle addresses, each member of a group one; a value that
// holds a group is GMime's alone. None for a blank value. Of text of more than `limit` entries only
// the first `limit` are parsed (a group they end inside closed after them), and `beyond` (when
// given) says how many follow them.
std::vector<AddressPair> ParseAddressList(const std::string& rawValue, size_t limit = SIZE_MAX,
                                          size_t* beyond = nullptr);

// The entries of address text as ParseAddressList counts them (each member of a group one): where
// GMime's parse of the text gives fewer pairs, it left an entry out.
size_t AddressListEntryCount(std::string_view preparedText);

// What a Reply-To header gives a message: the names and the addresses, each joined by ";" (none
// after the last), and the flat entry list of their SMTP one-off entry identifiers. Every pair is
// normalised first (NormalizeNameAndAddress, without extraction), so neither text is ever empty,
// except the address of kNullReversePath, which stays empty.
struct ReplyRecipients {
  std::wstring names;
  std::wstring addresses;
  std::vector<unsigned char> entries;
};
ReplyRecipients MakeReplyRecipients(const std::vector<AddressPair>& pairs);

// NormalizeNameAndAddress (without extraction); kNullReversePath gives no address, and stands as
// the name where the mailbox has none ("<>", as the message holds it).
void NormalizeAddressPair(AddressPair& pair);

}  // namespace ZentrelMIMEEngineCommon
