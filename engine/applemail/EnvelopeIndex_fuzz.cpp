// libFuzzer target: an "Envelope Index" of arbitrary bytes, opened by the Envelope Index store over
// a Mail folder with message files, every folder walked.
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
  ZentrelMIMEEngineCommon::applemail::FuzzEnvelopeIndex(data, size);
  return 0;
}
