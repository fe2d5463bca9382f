#include "engine/thunderbird/TBFolderCache.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;

namespace {

uint32_t UnsignedOrZero(const std::string& text) {
  return static_cast<uint32_t>(ZentrelStringUtilities::ParseDecimal(text, UINT32_MAX).value_or(0));
}

// The JSON reader descends once per level of nesting: a text nested deeper than the cache's shape
// is refused before it is read, in one pass that keeps no stack.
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
      if (++depth > fmt::kFolderCacheMaxDepth) {
        throw std::runtime_error("the folder list is nested deeper than " + std::to_string(fmt::kFolderCacheMaxDepth) +
                                 " levels");
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

void ParseFolderCacheJson(std::string_view text, std::vector<TBFolderCacheEntry>& entries) {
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
