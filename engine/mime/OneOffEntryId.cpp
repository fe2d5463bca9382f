/*
 * Builds and reads two little-endian byte layouts: an entry identifier that carries three strings,
 * and a flat list of such byte blocks. The writers append to a vector with the small helpers, and
 * the readers check lengths before they touch the bytes. ReadFlatEntryList gives back entries that
 * can each be passed to ReadOneOffEntryStrings.
 */
#include "engine/mime/OneOffEntryId.h"

#include <algorithm>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

namespace {

void AppendLE16(std::vector<unsigned char>& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void AppendLE32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

void AppendTerminatedUTF16(std::vector<unsigned char>& out, const std::wstring& text) {
  ZentrelStringUtilities::AppendUTF16LEBytes(text, out);
  AppendLE16(out, 0);
}

// The caller must make sure that four bytes exist at `at`. The top byte is widened to unsigned
// first, since shifting it as an int could reach the sign bit.
uint32_t ReadLE32(const std::vector<unsigned char>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Rounds up to the alignment: 9 becomes 12, and 12 stays 12.
size_t PaddedSize(size_t size) { return (size + kFlatEntryAlignment - 1) / kFlatEntryAlignment * kFlatEntryAlignment; }

}  // namespace

std::vector<unsigned char> MakeOneOffEntryId(const std::wstring& name, const std::wstring& addressType,
                                             const std::wstring& address) {
  std::vector<unsigned char> id;
  // The 3 counts the terminating zeros; surrogate pairs may need more, and the vector then grows.
  id.reserve(kOneOffEntryIdHeaderSize + 2 * (name.size() + addressType.size() + address.size() + 3));
  AppendLE32(id, 0);
  id.insert(id.end(), std::begin(kOneOffProviderUID), std::end(kOneOffProviderUID));
  AppendLE16(id, 0);
  AppendLE16(id, kOneOffUnicodeFlag);
  AppendTerminatedUTF16(id, name);
  AppendTerminatedUTF16(id, addressType);
  AppendTerminatedUTF16(id, address);
  return id;
}

std::vector<unsigned char> MakeFlatEntryList(const std::vector<std::vector<unsigned char>>& entries) {
  size_t total = 0;
  for (const std::vector<unsigned char>& entry : entries) total += PaddedSize(4 + entry.size());
  std::vector<unsigned char> list;
  list.reserve(8 + total);
  AppendLE32(list, static_cast<uint32_t>(entries.size()));
  AppendLE32(list, static_cast<uint32_t>(total));
  for (const std::vector<unsigned char>& entry : entries) {
    AppendLE32(list, static_cast<uint32_t>(entry.size()));
    list.insert(list.end(), entry.begin(), entry.end());
    // The size field counts toward the padding but is not padded itself: a 5-byte entry takes 12 -
    // 4 - 5 = 3 zeros.
    list.resize(list.size() + PaddedSize(4 + entry.size()) - 4 - entry.size(), 0);
  }
  return list;
}

std::vector<std::vector<unsigned char>> ReadFlatEntryList(const std::vector<unsigned char>& list) {
  std::vector<std::vector<unsigned char>> entries;
  constexpr size_t kHeaderSize = 8;
  if (list.size() < kHeaderSize) return entries;
  const size_t end = kHeaderSize + std::min<size_t>(ReadLE32(list, 4), list.size() - kHeaderSize);
  for (size_t at = kHeaderSize; at + 4 <= end;) {
    const size_t size = ReadLE32(list, at);
    // The loop condition keeps `at + 4` within the list, so the subtraction cannot wrap around.
    if (size > list.size() - at - 4) break;
    entries.emplace_back(list.begin() + at + 4, list.begin() + at + 4 + size);
    at += PaddedSize(4 + size);
  }
  return entries;
}

std::vector<std::wstring> ReadOneOffEntryStrings(const std::vector<unsigned char>& entryId) {
  std::vector<std::wstring> strings;
  if (entryId.size() < kOneOffEntryIdHeaderSize) return strings;
  // An odd last byte is left out: 7 bytes after the header count as 6.
  const size_t end = kOneOffEntryIdHeaderSize + (entryId.size() - kOneOffEntryIdHeaderSize) / 2 * 2;
  size_t start = kOneOffEntryIdHeaderSize;
  for (size_t at = start; at < end; at += 2) {
    // Stepping by whole units keeps "A" followed by U+0100 (41 00 00 01) from looking like a
    // terminator. Two terminators in a row give an empty string, so later strings keep their
    // places.
    if (entryId[at] != 0 || entryId[at + 1] != 0) continue;
    strings.push_back(ZentrelStringUtilities::UTF16LEBytesToWString(entryId.data() + start, at - start));
    start = at + 2;
  }
  return strings;
}

}  // namespace ZentrelMIMEEngineCommon
