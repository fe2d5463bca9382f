#include "engine/thunderbird/TBFolderCache.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;

namespace {

uint32_t UnsignedOrZero(std::string_view text) {
  return static_cast<uint32_t>(ZentrelStringUtilities::ParseDecimal(text, UINT32_MAX).value_or(0));
}

[[noreturn]] void ThrowTooDeep() {
  throw std::runtime_error("the folder list is nested deeper than " + std::to_string(fmt::kFolderCacheMaxDepth) +
                           " levels");
}

// Property tree's JSON reader descends once per level of nesting: a text nested deeper than the
// cache's shape is refused before it is read, in one pass that keeps no stack.
void CheckNesting(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  bool escape = false;
  for (const char c : text) {
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > fmt::kFolderCacheMaxDepth) ThrowTooDeep();
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

// The values of one entry the handler below takes, in the order of this list.
enum Field : unsigned { kFolderName, kOnlineName, kHierDelim, kFlags, kFieldCount, kNoField = kFieldCount };

Field FieldNamed(std::string_view name) {
  if (name == fmt::kJsonFolderName) return kFolderName;
  if (name == fmt::kJsonOnlineName) return kOnlineName;
  if (name == fmt::kJsonHierDelim) return kHierDelim;
  if (name == fmt::kJsonFlags) return kFlags;
  return kNoField;
}

// Builds the entries as the text streams by, with the meaning the property tree gives it: each
// member (or element) of the top-level container is an entry; in an entry that is an object, the
// first value of each name counts, a scalar as its text and a container as nothing. The reader
// keeps its own stack; this handler stops it past the cache's depth.
class EntryHandler {
 public:
  using json = nlohmann::json;

  explicit EntryHandler(std::vector<TBFolderCacheEntry>& entries) : entries_(entries) {}

  bool tooDeep() const { return tooDeep_; }

  bool null() { return Scalar("null"); }
  bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) {
    // Only a negative number comes here; its text has no leading zero, so "-0" is the only zero.
    return value == 0 ? Scalar("-0") : Number(value);
  }
  bool number_unsigned(json::number_unsigned_t value) { return Number(value); }
  bool number_float(json::number_float_t, const std::string& text) {
    // The number's own text, with the decimal point back where the reader put the locale's.
    std::string own = text;
    for (char& c : own) {
      if ((c < '0' || c > '9') && c != 'e' && c != 'E' && c != '+' && c != '-') c = '.';
    }
    return Scalar(own);
  }
  // The reader's texts are copied, not taken: it keeps its buffer for the next one.
  bool string(std::string& value) { return Scalar(value); }
  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& name) {
    if (depth_ == 1) {
      key_ = name;
    } else if (depth_ == 2 && entryIsObject_) {
      const Field field = FieldNamed(name);
      pending_ = field != kNoField && !(taken_ & (1u << field)) ? field : kNoField;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value at the top level begins an entry; one in an entry fills the field its name names.
  void Value(bool isObject) {
    if (depth_ == 1) {
      TBFolderCacheEntry& entry = entries_.emplace_back();
      if (topIsObject_) entry.key = key_;
      entryIsObject_ = isObject;
      taken_ = 0;
      pending_ = kNoField;
    } else if (depth_ == 2 && pending_ != kNoField) {
      taken_ |= 1u << pending_;
      pending_ = kNoField;
    }
  }

  template <typename Integer>
  bool Number(Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return Scalar(std::string_view(digits, static_cast<size_t>(end - digits)));
  }

  bool Scalar(std::string_view text) {
    if (depth_ == 1) {
      Value(false);
    } else if (depth_ == 2 && pending_ != kNoField) {
      TBFolderCacheEntry& entry = entries_.back();
      switch (pending_) {
        case kFolderName:
          entry.folderName = text;
          break;
        case kOnlineName:
          entry.onlineName = text;
          break;
        case kHierDelim:
          entry.hierDelim = static_cast<char>(UnsignedOrZero(text) & 0xFF);
          break;
        default:
          entry.flags = UnsignedOrZero(text);
          break;
      }
      Value(false);
    }
    return true;
  }

  bool Open(bool isObject) {
    if (depth_ == 0) {
      topIsObject_ = isObject;
    } else {
      Value(isObject);
    }
    if (++depth_ > fmt::kFolderCacheMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  std::vector<TBFolderCacheEntry>& entries_;
  std::string key_;
  size_t depth_ = 0;
  bool topIsObject_ = false;
  bool entryIsObject_ = false;
  bool tooDeep_ = false;
  unsigned taken_ = 0;
  Field pending_ = kNoField;
};

}  // namespace

void ParseFolderCacheJson(std::string_view text, std::vector<TBFolderCacheEntry>& entries) {
  // This reader takes a zero byte for the end of the text, where the property tree's refuses it.
  if (text.find('\0') == std::string_view::npos) {
    const size_t before = entries.size();
    EntryHandler handler(entries);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &handler)) return;
    entries.resize(before);
    if (handler.tooDeep()) ThrowTooDeep();
  }
  // It refuses more than the property tree's reader (malformed UTF-8, a number past a double's
  // range, a byte-order mark that is not one): such a text reads as it always has.
  ParseFolderCacheJsonWithPropertyTree(text, entries);
}

void ParseFolderCacheJsonWithPropertyTree(std::string_view text, std::vector<TBFolderCacheEntry>& entries) {
  CheckNesting(text);
  boost::property_tree::ptree tree;
  std::istringstream in{std::string(text)};
  boost::property_tree::read_json(in, tree);
  entries.reserve(entries.size() + tree.size());
  for (const auto& [key, member] : tree) {
    // Each value by its name as it stands (the names hold no path separator): the first member of
    // that name, else empty.
    const auto value = [&member = member](const char* name) -> const std::string& {
      static const std::string none;
      const auto found = member.find(name);
      return found == member.not_found() ? none : found->second.data();
    };
    TBFolderCacheEntry entry;
    entry.key = key;
    entry.folderName = value(fmt::kJsonFolderName);
    entry.onlineName = value(fmt::kJsonOnlineName);
    entry.hierDelim = static_cast<char>(UnsignedOrZero(value(fmt::kJsonHierDelim)) & 0xFF);
    entry.flags = UnsignedOrZero(value(fmt::kJsonFlags));
    entries.push_back(std::move(entry));
  }
}

}  // namespace ZentrelMIMEEngineCommon
