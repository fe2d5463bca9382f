// text/enriched (RFC 1896) and text/richtext bodies as HTML.
#pragma once

#include <string>

namespace ZentrelMIMEEngineCommon {

// Appends the HTML of the enriched text to `html`. Formatting commands become their HTML
// elements, unknown commands "<?command>" constructs, parameters "<?param text>"; line breaks
// follow the enriched-text rules (a single line end is a soft break, each further one a <br>;
// inside nofill and param every line end stays). Any input is accepted. Always true.
bool EnrichedToHTML(const std::string& enriched, std::string& html);

}  // namespace ZentrelMIMEEngineCommon
