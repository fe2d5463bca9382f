// RTF bodies as HTML.
#pragma once

#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// Reads the RTF document and writes it as an HTML document in UTF-8: paragraphs and line breaks;
// bold, italic and underline; font faces and colours from the font and colour tables; text in the
// document's code page (or a font's character set), "\'hh" bytes and "\uN" characters. Tables,
// pictures, objects, headers, footers, document information and unknown "\*" groups give nothing.
// True with `html` holding exactly the HTML; false, with `html` untouched, for input that is not
// an RTF document.
bool RTFToHTML(const std::vector<unsigned char>& rtf, std::vector<unsigned char>& html);
bool RTFToHTML(const std::string& rtf, std::string& html);

}  // namespace ZentrelMIMEEngineCommon
