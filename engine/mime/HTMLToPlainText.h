// HTML bodies as plain text.
#pragma once

#include <string>

namespace ZentrelMIMEEngineCommon {

// Appends the text of the HTML (UTF-8) to `text`, walking the HTML5 tree: every block element
// starts on a new line and ends with one, neighbouring inline pieces are separated by one space,
// white space inside text stays, and head, style and script elements and comments give nothing.
// Only when the HTML parser gives no document does the conversion take the fallback route below.
// True when text was produced.
bool HTMLToPlainText(const std::string& html, std::string& text);

// The fallback route: the HTML read leniently as a document (a line break put between every "><")
// and transformed by an XSLT stylesheet that writes the text of everything but head and script
// elements. On success `text` is replaced by the result and the answer is true; when no document
// or no result can be made, `text` is left as it was and the answer is false.
bool HTMLToPlainTextByStylesheet(const std::string& html, std::string& text);

}  // namespace ZentrelMIMEEngineCommon
