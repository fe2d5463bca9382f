// Fuzz target: any bytes as each file of a profile that is read as text: "profiles.ini", a
// persistent folder value of "prefs.js" (plain path or Base64 alias record), "prefs.js" itself
// (read whole and in pieces, which must give the same preferences) and "folderCache.json". None may
// read out of bounds, recurse as deep as the input nests, or throw anything but the folder cache's
// documented refusal. A folder cache read is checked against Boost's JSON reader, which takes its
// texts as the cache's reader does (UTF-8 checked more loosely): the same entries, or a refusal.
#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/TBFolderCache.h"
#include "engine/thunderbird/TBPrefsReader.h"
#include "engine/thunderbird/TBProfiles.h"

namespace {

using namespace ZentrelMIMEEngineCommon;

std::vector<std::string> ReadPrefs(std::string_view text, size_t piece) {
  std::vector<std::string> pairs;
  TBPrefsReader reader([&pairs](const std::string& key, const std::string& value) {
    if (key.size() > kMaxPrefKeyBytes || value.size() > kMaxPrefValueBytes) std::abort();
    pairs.push_back(key + '\0' + value);
  });
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece));
  reader.Finish();
  return pairs;
}

// The entries Boost's property tree reads from `text`: its first value of each name, a number as
// its text. Only for a text of few brackets, since that reader descends once per level.
bool SameAsPropertyTree(const std::string& text, const std::vector<TBFolderCacheEntry>& entries) {
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::json_parser_error&) {
    return false;
  }
  if (tree.size() != entries.size()) return false;
  size_t i = 0;
  for (const auto& [key, member] : tree) {
    const auto value = [&member = member](const char* name) {
      const auto found = member.find(name);
      return found == member.not_found() ? std::string() : found->second.data();
    };
    const auto number = [&value](const char* name) {
      return static_cast<uint32_t>(ZentrelStringUtilities::ParseDecimal(value(name), UINT32_MAX).value_or(0));
    };
    const TBFolderCacheEntry& entry = entries[i++];
    if (entry.key != key || entry.folderName != value("folderName") || entry.onlineName != value("onlineName") ||
        entry.hierDelim != static_cast<char>(number("hierDelim") & 0xFF) || entry.flags != number("flags")) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::list<TBProfileInfo> profiles;
  // Profile folders are looked for in a folder that does not exist: the reading itself is tested.
  ReadProfilesIni(in, profiles, "/nonexistent-fuzz-base");
  std::string path;
  ConvertTBPersistentPath(text, path);

  // The reader keeps no more than one statement, however the file is cut.
  if (ReadPrefs(text, text.size() + 1) != ReadPrefs(text, 7)) std::abort();

  std::vector<TBFolderCacheEntry> entries;
  try {
    ParseFolderCacheJson(text, entries);
    if (std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') < 64 &&
        !SameAsPropertyTree(text, entries)) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
    // Not JSON, or nested too deep: refused.
  }
  return 0;
}
