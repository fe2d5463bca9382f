// libFuzzer target: a property list of arbitrary bytes, XML or binary.
#include <cstddef>
#include <cstdint>

#include "engine/applemail/testing/AppleMailFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZentrelMIMEEngineCommon::applemail::FuzzPropertyList(data, size);
  return 0;
}
