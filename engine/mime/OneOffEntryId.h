// One-off entry identifiers: an address that no address book holds, as Outlook stores it in a
// recipient row or a sender property, and the flat list of them that holds reply recipients.
//
// One-off entry identifier, little-endian:
//   0   4  flags, 0
//   4  16  provider UID of one-off entries: 81 2B 1F A4 BE A3 10 19 9D 6E 00 DD 01 0F 54 02
//   20  2  version, 0
//   22  2  entry flags: 0x8000, the strings that follow are UTF-16LE
//   24  .  display name, address type, e-mail address: each UTF-16LE, ended by a 16-bit zero
//
// Flat entry list, little-endian:
//   0   4  number of entries
//   4   4  bytes of the entries that follow, padding included
//   8   .  per entry: its 4-byte size, its bytes, zero bytes up to a multiple of 4 from its start
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

inline constexpr size_t kOneOffEntryIdHeaderSize = 24;
inline constexpr unsigned char kOneOffProviderUID[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                                         0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
inline constexpr uint16_t kOneOffUnicodeFlag = 0x8000;
// The address type of every address this engine writes.
inline constexpr wchar_t kSMTPAddressType[] = L"SMTP";
// Entries of a flat entry list start on multiples of this.
inline constexpr size_t kFlatEntryAlignment = 4;

// The one-off entry identifier of the address. Characters beyond U+FFFF become surrogate pairs.
std::vector<unsigned char> MakeOneOffEntryId(const std::wstring& name, const std::wstring& addressType,
                                             const std::wstring& address);

// The flat entry list of the entries, in order.
std::vector<unsigned char> MakeFlatEntryList(const std::vector<std::vector<unsigned char>>& entries);

// The entries of a flat entry list, in order: those that start within the byte count of the
// header (and within the value) and whose bytes lie wholly inside the value. Reading stops at the
// first entry that does not; nothing outside the value is read.
std::vector<std::vector<unsigned char>> ReadFlatEntryList(const std::vector<unsigned char>& list);

// The texts of a one-off entry identifier: the bytes after its header, an even number of them,
// cut into UTF-16LE strings at every 16-bit zero (bytes after the last zero are no string). Empty
// for an identifier shorter than its header.
std::vector<std::wstring> ReadOneOffEntryStrings(const std::vector<unsigned char>& entryId);

}  // namespace ZentrelMIMEEngineCommon
