#include "engine/mime/HTMLToPlainText.h"

#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "Common/CommonLib/LibraryOnFirstUse.h"
#include "engine/mime/HTMLParserInput.h"

namespace ZentrelMIMEEngineCommon {

namespace {

bool IsBlockTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_P:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}

bool IsSkippedTag(GumboTag tag) { return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_SCRIPT; }

bool IsBlockNode(const GumboNode* node) {
  return (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) && IsBlockTag(node->v.element.tag);
}

bool EndsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

// Writes one node; pushes the children of an element that is written, first child on top.
void VisitNode(const GumboNode* node, std::vector<const GumboNode*>& stack, std::string& text) {
  if (node->type == GUMBO_NODE_TEXT) {
    text.append(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& element = node->v.element;
  if (IsSkippedTag(element.tag)) return;
  if (IsBlockTag(element.tag) && !text.empty() && !EndsWith(text, '\n')) text += '\n';
  for (unsigned int i = element.children.length; i > 0; --i) {
    stack.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
  }
}

// After the subtree of `node` is finished: a block element closed on the way up to the next
// node's parent ends the line; other neighbours are separated by one space.
void FinishSubtree(const GumboNode* node, const std::vector<const GumboNode*>& stack, std::string& text) {
  if (text.empty()) return;
  const GumboNode* stop = stack.empty() ? nullptr : stack.back()->parent;
  if (!EndsWith(text, '\n')) {
    for (const GumboNode* up = node; up != nullptr && up != stop; up = up->parent) {
      if (IsBlockNode(up)) {
        text += '\n';
        break;
      }
    }
  }
  if (stack.empty()) return;
  const char last = text.back();
  if (last != ' ' && last != '\t' && last != '\n') text += ' ';
}

void WalkTree(const GumboNode* root, std::string& text) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    VisitNode(node, stack, text);
    if (!stack.empty() && stack.back()->parent == node) continue;
    FinishSubtree(node, stack, text);
  }
}

// The stylesheet of the fallback route. HTML read by libxml2 has no namespace, so head and
// script are matched both in the XHTML namespace and without one.
constexpr char kTextStylesheet[] =
    "<?xml version='1.0' encoding='utf-8'?>"
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
    "xmlns:xhtml='http://www.w3.org/1999/xhtml'>"
    "<xsl:output method='text'/>"
    "<xsl:template match='xhtml:head'></xsl:template>"
    "<xsl:template match='xhtml:script'></xsl:template>"
    "<xsl:template match='head'></xsl:template>"
    "<xsl:template match='script'></xsl:template>"
    "</xsl:stylesheet>";

// libxml2 and libxslt serve only the rare page that the HTML parser cannot take; they are opened
// when one first comes, not at every start of the program. Their functions, every one resolved;
// null when either library or one of them is missing (the diagnostic channel says which).
struct StylesheetFunctions {
  xmlDoc* (*readMemory)(const char*, int, const char*, const char*, int) = nullptr;
  xmlDoc* (*htmlReadMemory)(const char*, int, const char*, const char*, int) = nullptr;
  void (*freeDoc)(xmlDoc*) = nullptr;
  xmlFreeFunc* free = nullptr;
  xsltStylesheet* (*parseStylesheetDoc)(xmlDoc*) = nullptr;
  void (*freeStylesheet)(xsltStylesheet*) = nullptr;
  xmlDoc* (*applyStylesheet)(xsltStylesheet*, xmlDoc*, const char**) = nullptr;
  int (*saveResultToString)(xmlChar**, int*, xmlDoc*, xsltStylesheet*) = nullptr;
};

const StylesheetFunctions* Stylesheets() {
  static StylesheetFunctions functions;
  static const StylesheetFunctions* const loaded = [] {
    ZentrelCommon::LibraryOnFirstUse xml("libxml2.so.2");
    ZentrelCommon::LibraryOnFirstUse xslt("libxslt.so.1");
    StylesheetFunctions& f = functions;
    const bool whole = xml.Resolve("xmlReadMemory", f.readMemory) && xml.Resolve("htmlReadMemory", f.htmlReadMemory) &&
                       xml.Resolve("xmlFreeDoc", f.freeDoc) && xml.Resolve("xmlFree", f.free) &&
                       xslt.Resolve("xsltParseStylesheetDoc", f.parseStylesheetDoc) &&
                       xslt.Resolve("xsltFreeStylesheet", f.freeStylesheet) &&
                       xslt.Resolve("xsltApplyStylesheet", f.applyStylesheet) &&
                       xslt.Resolve("xsltSaveResultToString", f.saveResultToString);
    return whole ? &functions : nullptr;
  }();
  return loaded;
}

struct XMLDocFree {
  void operator()(xmlDoc* doc) const { Stylesheets()->freeDoc(doc); }
};
using XMLDoc = std::unique_ptr<xmlDoc, XMLDocFree>;

struct StylesheetFree {
  void operator()(xsltStylesheet* sheet) const { Stylesheets()->freeStylesheet(sheet); }
};
using Stylesheet = std::unique_ptr<xsltStylesheet, StylesheetFree>;

// Parsed once; libxslt applies one stylesheet on several threads at once. Null when it cannot be
// parsed or the libraries cannot be opened.
xsltStylesheet* TextStylesheet() {
  static const Stylesheet sheet = []() -> Stylesheet {
    const StylesheetFunctions* f = Stylesheets();
    if (f == nullptr) return nullptr;
    xmlDoc* doc = f->readMemory(kTextStylesheet, sizeof kTextStylesheet - 1, nullptr, "UTF-8", XML_PARSE_NONET);
    // The stylesheet takes the document over, also when it fails to compile.
    return Stylesheet(doc == nullptr ? nullptr : f->parseStylesheetDoc(doc));
  }();
  return sheet.get();
}

std::string WithBreaksBetweenTags(const std::string& html) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  for (size_t i = 0; i < html.size(); ++i) {
    out += html[i];
    if (html[i] == '>' && i + 1 < html.size() && html[i + 1] == '<') out += '\n';
  }
  return out;
}

}  // namespace

bool HTMLToPlainText(const std::string& html, std::string& text) {
  GumboOptions options = kGumboDefaultOptions;
  // Every parse error recorded keeps a copy of the open elements.
  options.max_errors = 0;
  // Nesting and formatting elements bounded, so that the parser's work stays linear.
  const std::optional<std::string> bounded = HTMLForParser(html);
  const std::string& input = bounded ? *bounded : html;
  GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
  if (output == nullptr || output->document == nullptr) {
    if (output != nullptr) gumbo_destroy_output(&options, output);
    return HTMLToPlainTextByStylesheet(html, text);
  }
  WalkTree(output->root, text);
  gumbo_destroy_output(&options, output);
  return true;
}

bool HTMLToPlainTextByStylesheet(const std::string& html, std::string& text) {
  xsltStylesheet* sheet = TextStylesheet();
  if (sheet == nullptr) return false;
  const std::string spaced = WithBreaksBetweenTags(html);
  if (spaced.size() > static_cast<size_t>(INT_MAX)) return false;
  const StylesheetFunctions& f = *Stylesheets();
  const XMLDoc doc(f.htmlReadMemory(spaced.data(), static_cast<int>(spaced.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  if (!doc) return false;
  const XMLDoc result(f.applyStylesheet(sheet, doc.get(), nullptr));
  if (!result) return false;
  xmlChar* bytes = nullptr;
  int length = 0;
  if (f.saveResultToString(&bytes, &length, result.get(), sheet) != 0) return false;
  text.assign(bytes == nullptr ? "" : reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : length);
  (*f.free)(bytes);
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
