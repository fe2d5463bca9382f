#include "engine/applemail/PropertyList.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/applemail/property_list_format.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon::applemail {

namespace {

uint64_t ReadBigEndian(const unsigned char* bytes, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = value << 8 | bytes[i];
  return value;
}

// The object table of a binary list, read with every offset and count checked against the data.
class BinaryObjects {
 public:
  BinaryObjects(const char* data, size_t size) : data_(reinterpret_cast<const unsigned char*>(data)), size_(size) {}

  // Reads the trailer; false when it is damaged.
  bool ReadTrailer() {
    if (size_ < bplist::kMagicLength + bplist::kTrailerLength ||
        std::memcmp(data_, bplist::kMagic, bplist::kMagicLength) != 0) {
      return false;
    }
    const unsigned char* trailer = data_ + size_ - bplist::kTrailerLength;
    offsetSize_ = trailer[bplist::kTrailerOffsetSize];
    refSize_ = trailer[bplist::kTrailerRefSize];
    count_ = ReadBigEndian(trailer + bplist::kTrailerObjectCount, 8);
    top_ = ReadBigEndian(trailer + bplist::kTrailerTopObject, 8);
    tableStart_ = ReadBigEndian(trailer + bplist::kTrailerOffsetTableStart, 8);
    const size_t tableEnd = size_ - bplist::kTrailerLength;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || top_ >= count_ ||
        tableStart_ < bplist::kMagicLength || tableStart_ > tableEnd) {
      return false;
    }
    return count_ <= (tableEnd - tableStart_) / offsetSize_;
  }

  uint64_t Count() const { return count_; }
  uint64_t Top() const { return top_; }

  // Where the references of object `object` begin and how many it holds (the keys and the values
  // of a dictionary together; none for a value that is no container). False when it is damaged.
  bool References(uint64_t object, size_t& first, uint64_t& references) const {
    const uint64_t at = ReadBigEndian(data_ + tableStart_ + object * offsetSize_, offsetSize_);
    if (at < bplist::kMagicLength || at >= tableStart_) return false;
    const uint8_t marker = data_[at];
    const uint8_t type = marker >> 4;
    references = 0;
    if (type != bplist::kTypeArray && type != bplist::kTypeSet && type != bplist::kTypeDict) return true;
    uint64_t count = marker & 0xF;
    size_t position = static_cast<size_t>(at) + 1;
    if (count == bplist::kCountFollows) {
      if (position >= tableStart_ || data_[position] >> 4 != bplist::kTypeInteger) return false;
      const size_t length = size_t{1} << (data_[position] & 0xF);
      if (length > 8 || position + 1 + length > tableStart_) return false;
      count = ReadBigEndian(data_ + position + 1, length);
      position += 1 + length;
    }
    const uint64_t room = (tableStart_ - position) / refSize_;
    if (count > room || (type == bplist::kTypeDict && count > room / 2)) return false;
    first = position;
    references = type == bplist::kTypeDict ? count * 2 : count;
    return true;
  }

  uint64_t Reference(size_t first, uint64_t index) const {
    return ReadBigEndian(data_ + first + index * refSize_, refSize_);
  }

 private:
  const unsigned char* data_;
  size_t size_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  uint64_t tableStart_ = 0;
};

}  // namespace

std::optional<int> BinaryPropertyListDepth(const char* data, size_t size, int limit, uint64_t valueLimit) {
  BinaryObjects objects(data, size);
  if (data == nullptr || limit < 1 || limit > 65000 || !objects.ReadTrailer()) return std::nullopt;
  // Per object: its depth (0 not yet seen, kOpen while its items are walked) and the number of
  // values libplist makes of it, which copies an object at every reference. Each object's items are
  // walked once, so the walk costs the size of the list, however often an object is referred to.
  constexpr uint16_t kOpen = 0xFFFF;
  std::vector<uint16_t> depth(static_cast<size_t>(objects.Count()), 0);
  std::vector<uint64_t> nodes(static_cast<size_t>(objects.Count()), 0);
  struct Frame {
    uint64_t object;
    size_t first;
    uint64_t references;
    uint64_t next;
    uint16_t deepest;
    uint64_t nodes;
  };
  std::vector<Frame> open;
  // Enters an object: false when it is damaged or nests too deep; a value (or an empty container)
  // is done at once, a container is walked.
  auto enter = [&](uint64_t object) {
    Frame frame{object, 0, 0, 0, 0, 1};
    if (!objects.References(object, frame.first, frame.references)) return false;
    if (frame.references == 0) {
      depth[object] = 1;
      nodes[object] = 1;
      return true;
    }
    if (static_cast<int>(open.size()) >= limit - 1) return false;
    depth[object] = kOpen;
    open.push_back(frame);
    return true;
  };
  auto count = [&](Frame& frame, uint64_t item) {
    frame.deepest = std::max(frame.deepest, depth[item]);
    frame.nodes += nodes[item];
    return frame.nodes <= valueLimit;
  };
  const uint64_t top = objects.Top();
  if (!enter(top)) return std::nullopt;
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.next == frame.references) {
      depth[frame.object] = static_cast<uint16_t>(frame.deepest + 1);
      nodes[frame.object] = frame.nodes;
      const uint64_t done = frame.object;
      open.pop_back();
      if (!open.empty() && !count(open.back(), done)) return std::nullopt;
      continue;
    }
    const uint64_t item = objects.Reference(frame.first, frame.next++);
    if (item >= objects.Count() || depth[item] == kOpen) return std::nullopt;
    if (depth[item] == 0) {
      if (!enter(item)) return std::nullopt;
      // A container is counted into its holder when its walk ends; a value now.
      if (depth[item] == kOpen) continue;
    }
    if (!count(open.back(), item)) return std::nullopt;
  }
  if (nodes[top] > valueLimit) return std::nullopt;
  return depth[top];
}

int PropertyListDepth(plist_t node) {
  if (node == nullptr) return 0;
  int deepest = 0;
  std::vector<std::pair<plist_t, int>> pending{{node, 1}};
  while (!pending.empty()) {
    const auto [current, level] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, level);
    if (plist_get_node_type(current) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(current); ++i) {
        pending.emplace_back(plist_array_get_item(current, i), level + 1);
      }
    } else if (plist_get_node_type(current) == PLIST_DICT) {
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(current, &iterator);
      for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(current, iterator, nullptr, &value);
        if (value == nullptr) break;
        pending.emplace_back(value, level + 1);
      }
      free(iterator);
    }
  }
  return deepest;
}

bool XmlNestingWithin(const char* data, size_t size, int limit) {
  const std::string_view text(data, size);
  int depth = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
    const std::string_view rest = text.substr(at);
    // Markup that opens no element: a comment, a CDATA section, a declaration or an instruction.
    std::string_view end;
    if (rest.substr(0, 4) == "<!--") {
      end = "-->";
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      end = "]]>";
    } else if (rest.substr(0, 2) == "<?") {
      end = "?>";
    } else if (rest.substr(0, 2) == "<!") {
      end = ">";
    }
    if (!end.empty()) {
      const size_t close = text.find(end, at + 2);
      if (close == std::string_view::npos) return true;
      at = close + end.size();
      continue;
    }
    // A tag: up to its ">" outside quoted attribute values.
    char quote = 0;
    size_t close = at + 1;
    for (; close < text.size(); ++close) {
      const char c = text[close];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (close >= text.size()) return true;
    if (rest.size() > 1 && rest[1] == '/') {
      --depth;
    } else if (text[close - 1] != '/' && ++depth > limit) {
      return false;
    }
    at = close + 1;
  }
  return true;
}

PlistHandle ParsePropertyList(const char* data, size_t size) {
  if (data == nullptr || size == 0 || size > kMaxPropertyListBytes) return {};
  // libplist builds and frees its tree recursively: the nesting of the list is checked first.
  if (plist_is_binary(data, static_cast<uint32_t>(size))) {
    if (!BinaryPropertyListDepth(data, size, kMaxPropertyListDepth)) return {};
  } else if (!XmlNestingWithin(data, size, kMaxPropertyListDepth + 1)) {
    return {};
  }
  plist_t root = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(size), &root);
  return PlistHandle(root);
}

PlistHandle ReadPropertyListFile(const ZTFileSystem::ContainedFolder& within, const std::string& path) {
  // Only a regular file is opened, so a FIFO in a copied folder cannot block the reader.
  const ZTFileSystem::OpenDescriptor file(within.OpenFileInside(path));
  struct stat status {};
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0) return {};
  if (status.st_size <= 0 || static_cast<uint64_t>(status.st_size) > kMaxPropertyListBytes) return {};
  std::vector<char> bytes(static_cast<size_t>(status.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(file.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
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
