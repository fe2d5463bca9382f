// Fuzz target: any bytes as each file of a profile that is read as text: "profiles.ini", a
// persistent folder value of "prefs.js" (plain path or Base64 alias record), "prefs.js" itself
// (read whole and in pieces, which must give the same preferences) and "folderCache.json". None may
// read out of bounds, recurse as deep as the input nests, or throw anything but the folder cache's
// documented refusal; the folder cache reads as the property tree reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

  // The folder cache reads as Boost's property tree reads it: the same entries, or refused by both.
  const auto readCache = [&text](auto parse) {
    std::vector<std::string> fields;
    std::vector<TBFolderCacheEntry> entries;
    try {
      parse(text, entries);
    } catch (const std::runtime_error&) {
      // Not JSON, or nested too deep: refused.
      fields.emplace_back("refused");
      if (!entries.empty()) std::abort();
    }
    for (const TBFolderCacheEntry& e : entries) {
      fields.insert(fields.end(),
                    {e.key, e.folderName, e.onlineName, std::to_string(e.hierDelim), std::to_string(e.flags)});
    }
    return fields;
  };
  if (readCache(ParseFolderCacheJson) != readCache(ParseFolderCacheJsonWithPropertyTree)) std::abort();
  return 0;
}
