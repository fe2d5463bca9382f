// Fuzz target: text/enriched and text/richtext bodies as HTML.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/mime/EnrichedToHTML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string enriched(reinterpret_cast<const char*>(data), size);
  std::string html;
  ZentrelMIMEEngineCommon::EnrichedToHTML(enriched, html);
  return 0;
}
