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
// numbers (0 when absent or not such a number); a value of another kind reads as its text ("true",
// "null"; empty for an object or array). A top-level array gives one entry without a key per
// element. Throws std::runtime_error, appending nothing, for a text that is not JSON (UTF-8 checked,
// a number beyond a double's range refused), and for one nested deeper than the file's shape needs
// (the reading stops at the first level too deep, and no level is a call deeper).
void ParseFolderCacheJson(std::string_view text, std::vector<TBFolderCacheEntry>& entries);

}  // namespace ZentrelMIMEEngineCommon
