// Fuzz target: any bytes as a "profiles.ini" and as a persistent folder value of "prefs.js" (plain
// path or Base64 alias record). Neither may read out of bounds or throw.
#include <cstddef>
#include <cstdint>
#include <list>
#include <sstream>
#include <string>

#include "engine/thunderbird/TBProfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::list<ZentrelMIMEEngineCommon::TBProfileInfo> profiles;
  // Profile folders are looked for in a folder that does not exist: the reading itself is tested.
  ZentrelMIMEEngineCommon::ReadProfilesIni(in, profiles, "/nonexistent-fuzz-base");
  std::string path;
  ZentrelMIMEEngineCommon::ConvertTBPersistentPath(text, path);
  return 0;
}
