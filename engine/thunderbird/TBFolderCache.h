// The folder cache of a profile as JSON ("folderCache.json"): one member per mail folder, keyed by
// the absolute path of its summary where the profile was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// One folder of a folder cache.
struct TBFolderCacheEntry {
  std::string key;  // the absolute path of the folder's summary, where the profile was
  std::string folderName;
  std::string onlineName;  // an IMAP folder's name on the server, in modified UTF-7
  char hierDelim = 0;
  uint32_t flags = 0;
};

// Appends one entry per member of the top-level object, in file order: its "folderName" and
// "onlineName" texts, and its "hierDelim" (low 8 bits) and "flags" read as unsigned decimal
// numbers (0 when absent or not such a number). Throws std::runtime_error for a text that is not
// JSON, and for one nested deeper than the file's shape needs (checked before it is parsed).
void ParseFolderCacheJson(std::string_view text, std::vector<TBFolderCacheEntry>& entries);

// The same through Boost's property tree, which reads every text the above reads alike; the above
// falls back on it for the texts its own reader refuses. Open for the fuzz target's comparison.
void ParseFolderCacheJsonWithPropertyTree(std::string_view text, std::vector<TBFolderCacheEntry>& entries);

}  // namespace ZentrelMIMEEngineCommon
