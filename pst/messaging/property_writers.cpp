/*
 * Turns wide strings, timestamps and lists of byte strings into the bytes a property bag stores. A
 * single text goes through a buffer kept per thread and becomes 8-bit only when the bag already
 * holds the id that way; multi-valued texts are encoded one by one, laid out behind an offset
 * table and written together. The bag's state at the time of the call therefore decides how a text
 * is stored.
 */
#include "pst/messaging/property_writers.h"

#include "Common/CommonLib/StringConversion.h"
#include "pst/ltp/string8.h"

namespace pstcore {

namespace {

// Whether the bag keeps the tag's id as PT_STRING8, so that text written under it is 8-bit.
bool stored_as_string8(const property_bag& bag, prop_tag tag) {
  return bag.prop_exists(tag) && bag.get_prop_type(tag) == prop_type_string;
}

std::vector<uint8_t>& thread_utf16_buffer() {
  thread_local std::vector<uint8_t> utf16;
  return utf16;
}

}  // namespace

std::vector<uint8_t> encode_string_for_bag(const property_bag& bag, prop_tag tag, const std::wstring& text) {
  std::vector<uint8_t> utf16 = ZentrelStringUtilities::WStringToUTF16LEBytes(text);
  if (stored_as_string8(bag, tag)) return utf16le_to_string8(utf16, bag.get_string_converter());
  return utf16;
}

const std::vector<uint8_t>& ThreadUTF16Bytes(const std::wstring& text) {
  std::vector<uint8_t>& utf16 = thread_utf16_buffer();
  // Empties the previous text but keeps the capacity, so the append below starts at byte 0 and
  // seldom allocates.
  utf16.clear();
  ZentrelStringUtilities::AppendUTF16LEBytes(text, utf16);
  return utf16;
}

void TrimThreadUTF16Bytes() {
  constexpr size_t kept_capacity = 64 * 1024;
  std::vector<uint8_t>& utf16 = thread_utf16_buffer();
  // Swapping with an empty vector frees the storage, which clear() would keep; a capacity of
  // exactly 65536 bytes stays.
  if (utf16.capacity() > kept_capacity) std::vector<uint8_t>().swap(utf16);
}

void WriteWideStringProperty(property_bag& bag, prop_tag tag, const std::wstring& text) {
  if (text.empty()) return;
  WithUTF16Bytes(text, [&](const std::vector<uint8_t>& utf16) { WriteUTF16Property(bag, tag, utf16); });
}

void WriteUTF16Property(property_bag& bag, prop_tag tag, const std::vector<uint8_t>& utf16) {
  if (utf16.empty()) return;
  if (stored_as_string8(bag, tag)) {
    // The type comes from the bag and only the id from the caller's tag: 0x3001001F is written as
    // 0x3001001E when the bag holds that id as PT_STRING8.
    bag.write_prop(make_prop_tag(get_tag_id(tag), prop_type_string),
                   utf16le_to_string8(utf16, bag.get_string_converter()));
  } else {
    bag.write_prop(make_prop_tag(get_tag_id(tag), prop_type_wstring), utf16);
  }
}

void FileTimeVectorProperty(property_bag& bag, prop_tag tag, const std::vector<int64_t>& seconds) {
  std::vector<uint64_t> filetimes;
  filetimes.reserve(seconds.size());
  for (const int64_t s : seconds) filetimes.push_back(time_t_to_filetime(s));
  WriteVectorProperty(bag, tag, filetimes);
}

std::vector<uint8_t> MultiValuedLayout(const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint32_t> header{static_cast<uint32_t>(items.size())};
  // The first item starts right after the header. Two items of 3 and 5 bytes give 4 + 4 * 2 = 12,
  // so the offsets are 12 and 15 and the value is 20 bytes long.
  uint64_t total = 4 + 4 * uint64_t{items.size()};
  for (const std::vector<uint8_t>& item : items) {
    header.push_back(static_cast<uint32_t>(total));
    total += item.size();
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(total));
  for (const uint32_t word : header) {
    // Shifting puts the low byte first whatever the host's byte order: 12 becomes 0C 00 00 00.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  for (const std::vector<uint8_t>& item : items) bytes.insert(bytes.end(), item.begin(), item.end());
  return bytes;
}

void WriteMultiValuedProperty(property_bag& bag, prop_tag tag, const std::vector<std::vector<uint8_t>>& items) {
  bag.write_prop(tag, MultiValuedLayout(items));
}

void WriteMultiValuedStringProperty(property_bag& bag, prop_tag tag, const std::vector<std::wstring>& strings) {
  std::vector<std::vector<uint8_t>> items;
  items.reserve(strings.size());
  for (const std::wstring& s : strings) items.push_back(encode_string_for_bag(bag, tag, s));
  WriteMultiValuedProperty(bag, tag, items);
}

}  // namespace pstcore
