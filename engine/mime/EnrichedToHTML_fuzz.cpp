// Fuzz target: text/enriched and text/richtext bodies as HTML, and that HTML as plain text, as a
// message with only an enriched body is converted.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/mime/EnrichedToHTML.h"
#include "engine/mime/HTMLToPlainText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string enriched(reinterpret_cast<const char*>(data), size);
  std::string html;
  ZentrelMIMEEngineCommon::EnrichedToHTML(enriched, html);
  std::string text;
  ZentrelMIMEEngineCommon::HTMLToPlainText(html, text);
  return 0;
}
