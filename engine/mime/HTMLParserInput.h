// HTML made safe to hand to the HTML5 parser. Its tree construction does work in proportion to
// the depth of the open elements for every tag, and re-creates every active formatting element for
// every piece of text; its tokenizer compares each attribute of a tag with those before it: nesting
// and attributes without limit make it grow with the square of the document. The work of the
// parser on what this gives is linear in the document's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

// Elements nested deeper than this are not opened: their tags are left out, their content stays
// (the limit of the tree construction of common browsers).
inline constexpr size_t kMaxHTMLNesting = 512;

// The attributes of one tag handed to the parser; the text of a document does not depend on them,
// and no tag of a real document comes near.
inline constexpr size_t kMaxHTMLTagAttributes = 64;

// The HTML with
// - the attributes of a tag past the first kMaxHTMLTagAttributes left out,
// - a tag that the end of the input cuts off (which the parser drops) left out,
// - the attributes of formatting elements (a, b, big, code, em, font, i, nobr, s, small, strike,
//   strong, tt, u) left out, so that at most three of each name are active at a time (the
//   parser's own limit for formatting elements that are alike), and
// - the start and end tags of elements that would open deeper than `maxNesting` left out.
// Depth is followed by a model of the parser's open elements (scopes, implied end tags, raw text,
// foreign content) made for this purpose; where the model cannot tell, it takes the element to
// stay open, so that the parser's depth never exceeds the model's by more than its own implied
// elements. Nothing when nothing needs to change.
std::optional<std::string> HTMLForParser(std::string_view html, size_t maxNesting = kMaxHTMLNesting);

}  // namespace ZentrelMIMEEngineCommon
