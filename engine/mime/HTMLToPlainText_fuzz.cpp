// Fuzz target: HTML bodies as plain text, and the HTML as the parser is given it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/mime/HTMLParserInput.h"
#include "engine/mime/HTMLToPlainText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string html(reinterpret_cast<const char*>(data), size);
  // What reaches the parser only ever loses bytes.
  for (const size_t limit : {size_t{3}, ZentrelMIMEEngineCommon::kMaxHTMLNesting}) {
    const std::optional<std::string> bounded = ZentrelMIMEEngineCommon::HTMLForParser(html, limit);
    if (bounded && bounded->size() > html.size()) std::abort();
  }
  std::string text;
  if (!ZentrelMIMEEngineCommon::HTMLToPlainText(html, text)) std::abort();
  return 0;
}
