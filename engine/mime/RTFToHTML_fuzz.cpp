// Fuzz target: RTF bodies as HTML, through both overloads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/mime/RTFToHTML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string rtf(reinterpret_cast<const char*>(data), size);
  std::string html;
  const bool converted = ZentrelMIMEEngineCommon::RTFToHTML(rtf, html);
  // The HTML grows in proportion to the document.
  if (html.size() > 4096 + 64 * size) std::abort();
  std::vector<unsigned char> bytes(data, data + size);
  std::vector<unsigned char> htmlBytes;
  if (ZentrelMIMEEngineCommon::RTFToHTML(bytes, htmlBytes) != converted) std::abort();
  if (converted && std::string(htmlBytes.begin(), htmlBytes.end()) != html) std::abort();
  return 0;
}
