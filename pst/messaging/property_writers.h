// Typed writers of property values: wide strings, packed vectors of fixed-size elements, FILETIME
// vectors and multi-valued strings, each written as one value through the property context's
// value writer (a heap item up to 3579 bytes, a subnode above). Nothing here saves the node.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "pst/ltp/prop_types.h"
#include "pst/ltp/property_bag.h"

namespace pstcore {

// FILETIME of `seconds` since 1970 (negative seconds lie before 1970).
constexpr uint64_t time_t_to_filetime(int64_t seconds) {
  return static_cast<uint64_t>(seconds * filetime_units_per_second + filetime_unix_epoch);
}

// A value of text the bag stores under the tag's id: UTF-16LE, or, when the bag already holds the
// id with the stored type PT_STRING8, the text in the database's 8-bit character set (characters
// it lacks become its substitution character).
std::vector<uint8_t> encode_string_for_bag(const property_bag& bag, prop_tag tag, const std::wstring& text);

// Writes `text` under the tag (see encode_string_for_bag); an empty string writes nothing.
void WriteWideStringProperty(property_bag& bag, prop_tag tag, const std::wstring& text);

// `text` as UTF-16LE in a buffer the thread keeps: messages write a few dozen texts each. The
// bytes stay until the next call; WithUTF16Bytes is the way to use them.
const std::vector<uint8_t>& ThreadUTF16Bytes(const std::wstring& text);
// Lets go of the thread's buffer when a long text has made it large.
void TrimThreadUTF16Bytes();

// Calls use(bytes) with `text` as UTF-16LE, made in the thread's buffer; use must not call
// WithUTF16Bytes again.
template <class Use>
void WithUTF16Bytes(const std::wstring& text, Use&& use) {
  use(ThreadUTF16Bytes(text));
  TrimThreadUTF16Bytes();
}
// The same for text already converted to UTF-16LE (WStringToUTF16LEBytes), for callers that use
// those bytes elsewhere too; no bytes write nothing.
void WriteUTF16Property(property_bag& bag, prop_tag tag, const std::vector<uint8_t>& utf16);

// The elements packed in order, little-endian, without a header, written as one value.
template <class T>
void WriteVectorProperty(property_bag& bag, prop_tag tag, const std::vector<T>& elements) {
  static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  std::vector<uint8_t> bytes(elements.size() * sizeof(T));
  for (size_t i = 0; i < elements.size(); ++i) {
    uint64_t raw = 0;
    std::memcpy(&raw, &elements[i], sizeof(T));
    for (size_t b = 0; b < sizeof(T); ++b) bytes[i * sizeof(T) + b] = static_cast<uint8_t>(raw >> (8 * b));
  }
  bag.write_prop(tag, bytes);
}

// Each element (seconds since 1970) as a FILETIME, packed.
void FileTimeVectorProperty(property_bag& bag, prop_tag tag, const std::vector<int64_t>& seconds);

// The multi-valued layout of variable-size items: u32 count, one u32 offset per item from the
// start of the value, then the items back to back.
std::vector<uint8_t> MultiValuedLayout(const std::vector<std::vector<uint8_t>>& items);
// Writes the items in that layout as one value.
void WriteMultiValuedProperty(property_bag& bag, prop_tag tag, const std::vector<std::vector<uint8_t>>& items);
// The same with the texts as items, each encoded as encode_string_for_bag encodes a text.
void WriteMultiValuedStringProperty(property_bag& bag, prop_tag tag, const std::vector<std::wstring>& strings);

}  // namespace pstcore
