// The registry of Windows code pages: each record ties a code-page number to the ICU converter
// that handles it (whose name doubles as the MIME charset label) and to an English name for people.
// The registry is filled once, on the first lookup, and read-only afterwards.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace ZentrelStringUtilities {

class TextEncodingInfo {
 public:
  TextEncodingInfo(uint32_t codePage, const std::string& converterName, const std::string& displayName,
                   int32_t supported)
      : supported(supported), codePage(codePage), converterName(converterName), displayName(displayName) {}

  // 1 when ICU could open the converter while the registry was filled, else 0.
  const int32_t supported;
  const uint32_t codePage;
  // The name handed to ICU.
  const std::string converterName;
  const std::string displayName;
};

// The record of `codePage`, or an empty pointer when the registry has none. Records that ICU cannot
// convert are returned too; their `supported` flag is 0. Safe to call from any thread; the first
// call fills the registry, and when that fill throws the next call fills again.
boost::shared_ptr<TextEncodingInfo> GetTextEncoding(int codePage);

// Code page 65001.
boost::shared_ptr<TextEncodingInfo> GetUTF8Encoding();
// Code page 1200: the layout of UTF-16 text on this platform.
boost::shared_ptr<TextEncodingInfo> GetUTF16LEEncoding();
// Code page 12000: the layout of std::wstring on this platform.
boost::shared_ptr<TextEncodingInfo> GetUTF32LEEncoding();

inline constexpr uint32_t kCodePageUTF16LE = 1200;
inline constexpr uint32_t kCodePageUTF32LE = 12000;
inline constexpr uint32_t kCodePageUTF8 = 65001;

}  // namespace ZentrelStringUtilities
