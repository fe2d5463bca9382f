#include "engine/applemail/PropertyList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon::applemail {

PlistHandle ParsePropertyList(const char* data, size_t size) {
  if (data == nullptr || size == 0 || size > kMaxPropertyListBytes) return {};
  plist_t root = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(size), &root);
  return PlistHandle(root);
}

PlistHandle ReadPropertyListFile(const std::string& path) {
  // Only a regular file is opened, so a FIFO in a copied folder cannot block the reader.
  if (!IsReadableRegularFile(path)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxPropertyListBytes) return {};
  in.seekg(0);
  std::vector<char> bytes(static_cast<size_t>(size));
  if (!in.read(bytes.data(), size)) return {};
  return ParsePropertyList(bytes.data(), bytes.size());
}

bool IsDict(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }

plist_t DictValue(plist_t dict, const char* key) {
  if (!IsDict(dict) || key == nullptr) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::string> DictString(plist_t dict, const char* key) {
  const plist_t value = DictValue(dict, key);
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  // Not plist_get_string_val: it asserts (and aborts the process) on a string of a binary list
  // that holds a zero byte. The text ends at its first zero byte, as a C string would.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (text == nullptr) return std::string();
  std::string result(text, static_cast<size_t>(length));
  const size_t end = result.find('\0');
  if (end != std::string::npos) result.resize(end);
  return result;
}

std::optional<int32_t> DictInteger(plist_t dict, const char* key) {
  const plist_t value = DictValue(dict, key);
  if (value == nullptr) return std::nullopt;
  switch (plist_get_node_type(value)) {
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(value, &number);
      return static_cast<int32_t>(static_cast<uint32_t>(number));
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(value, &number);
      if (!(number > INT32_MIN - 1.0 && number < INT32_MAX + 1.0)) return number > 0 ? INT32_MAX : INT32_MIN;
      return static_cast<int32_t>(number);
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(value, &flag);
      return flag != 0 ? 1 : 0;
    }
    case PLIST_STRING: {
      const std::optional<std::string> text = DictString(dict, key);
      errno = 0;
      const long long number = std::strtoll(text->c_str(), nullptr, 10);
      if (number > INT32_MAX) return INT32_MAX;
      if (number < INT32_MIN) return INT32_MIN;
      return static_cast<int32_t>(number);
    }
    default:
      return std::nullopt;
  }
}

plist_t DictArray(plist_t dict, const char* key) {
  const plist_t value = DictValue(dict, key);
  return value != nullptr && plist_get_node_type(value) == PLIST_ARRAY ? value : nullptr;
}

uint32_t ArraySize(plist_t array) {
  if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) return 0;
  return plist_array_get_size(array);
}

plist_t ArrayItem(plist_t array, uint32_t index) {
  if (index >= ArraySize(array)) return nullptr;
  return plist_array_get_item(array, index);
}

}  // namespace ZentrelMIMEEngineCommon::applemail
