// libFuzzer target: an ".emlx" file of arbitrary bytes, read as a partially downloaded message.
#include <cstddef>
#include <cstdint>

#include "Common/CommonLib/GMimeStartup.h"
#include "engine/applemail/testing/AppleMailFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = [] {
    InitializeGMime();
    return true;
  }();
  (void)initialised;
  ZentrelMIMEEngineCommon::applemail::FuzzEmlxFile(data, size);
  return 0;
}
