#include "engine/mime/HTMLParserInput.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace ZentrelMIMEEngineCommon {

namespace {

// What the HTML5 tree construction does with an element of a name.
enum TagFlag : uint32_t {
  kVoid = 1u << 0,               // never opened
  kSpecial = 1u << 1,            // the "special" category: an end tag's search stops at it
  kFormatting = 1u << 2,         // kept in the list of active formatting elements
  kClosesP = 1u << 3,            // its start tag closes a p element in button scope
  kScope = 1u << 4,              // bounds every scope
  kButtonScope = 1u << 5,        // bounds button scope too
  kListScope = 1u << 6,          // bounds list-item scope too
  kTableScope = 1u << 7,         // bounds table scope (and every other)
  kHeading = 1u << 8,            // h1 to h6
  kRawText = 1u << 9,            // its content is text up to its end tag
  kBreakout = 1u << 10,          // its start tag leaves foreign content
  kIntegrationPoint = 1u << 11,  // as a foreign element, its children are HTML again
  kForeignRoot = 1u << 12,       // svg, math
  kNoNewElement = 1u << 13,      // html, head, body, frameset: never opened again within a body
  kSpecialBlock = 1u << 14,      // address, div, p: passed over when a list item looks for its like
};

struct KnownTag {
  std::string_view name;
  uint32_t flags;
};

constexpr uint32_t kBlock = kSpecial | kClosesP | kBreakout;

// Every name the model treats differently from an unknown element.
constexpr KnownTag kKnownTags[] = {
    {"a", kFormatting},
    {"address", kSpecial | kClosesP | kSpecialBlock},
    {"annotation-xml", kSpecial | kIntegrationPoint},
    {"applet", kSpecial | kScope},
    {"area", kSpecial | kVoid},
    {"article", kSpecial | kClosesP},
    {"aside", kSpecial | kClosesP},
    {"b", kFormatting | kBreakout},
    {"base", kSpecial | kVoid},
    {"basefont", kSpecial | kVoid},
    {"bgsound", kSpecial | kVoid},
    {"big", kFormatting | kBreakout},
    {"blockquote", kBlock},
    {"body", kSpecial | kNoNewElement | kBreakout},
    {"br", kSpecial | kVoid | kBreakout},
    {"button", kSpecial | kButtonScope},
    {"caption", kSpecial | kScope},
    {"center", kBlock},
    {"code", kFormatting | kBreakout},
    {"col", kSpecial | kVoid},
    {"colgroup", kSpecial},
    {"dd", kBlock},
    {"desc", kSpecial | kIntegrationPoint},
    {"details", kSpecial | kClosesP},
    {"dialog", kClosesP},
    {"dir", kSpecial | kClosesP},
    {"div", kBlock | kSpecialBlock},
    {"dl", kBlock},
    {"dt", kBlock},
    {"em", kFormatting | kBreakout},
    {"embed", kSpecial | kVoid | kBreakout},
    {"fieldset", kSpecial | kClosesP},
    {"figcaption", kSpecial | kClosesP},
    {"figure", kSpecial | kClosesP},
    {"font", kFormatting},
    {"footer", kSpecial | kClosesP},
    {"foreignobject", kSpecial | kIntegrationPoint},
    {"form", kSpecial | kClosesP},
    {"frame", kSpecial | kVoid},
    {"frameset", kSpecial | kNoNewElement},
    {"h1", kBlock | kHeading},
    {"h2", kBlock | kHeading},
    {"h3", kBlock | kHeading},
    {"h4", kBlock | kHeading},
    {"h5", kBlock | kHeading},
    {"h6", kBlock | kHeading},
    {"head", kSpecial | kNoNewElement | kBreakout},
    {"header", kSpecial | kClosesP},
    {"hgroup", kSpecial | kClosesP},
    {"hr", kSpecial | kVoid | kClosesP | kBreakout},
    {"html", kSpecial | kScope | kTableScope | kNoNewElement},
    {"i", kFormatting | kBreakout},
    {"iframe", kSpecial | kRawText},
    {"image", kVoid},
    {"img", kSpecial | kVoid | kBreakout},
    {"input", kSpecial | kVoid},
    {"keygen", kSpecial | kVoid},
    {"li", kBlock},
    {"link", kSpecial | kVoid},
    {"listing", kBlock},
    {"main", kSpecial | kClosesP},
    {"marquee", kSpecial | kScope},
    {"math", kForeignRoot},
    {"menu", kBlock},
    {"meta", kSpecial | kVoid | kBreakout},
    {"mi", kSpecial | kIntegrationPoint},
    {"mn", kSpecial | kIntegrationPoint},
    {"mo", kSpecial | kIntegrationPoint},
    {"ms", kSpecial | kIntegrationPoint},
    {"mtext", kSpecial | kIntegrationPoint},
    {"nav", kSpecial | kClosesP},
    {"nobr", kFormatting | kBreakout},
    {"noembed", kSpecial | kRawText},
    {"noframes", kSpecial | kRawText},
    {"object", kSpecial | kScope},
    {"ol", kBlock | kListScope},
    {"optgroup", 0},
    {"option", 0},
    {"p", kBlock | kSpecialBlock},
    {"param", kSpecial | kVoid},
    {"plaintext", kSpecial | kClosesP | kRawText},
    {"pre", kBlock},
    {"ruby", kBreakout},
    {"s", kFormatting | kBreakout},
    {"script", kSpecial | kRawText},
    {"section", kSpecial | kClosesP},
    {"select", kSpecial},
    {"small", kFormatting | kBreakout},
    {"source", kSpecial | kVoid},
    {"span", kBreakout},
    {"strike", kFormatting | kBreakout},
    {"strong", kFormatting | kBreakout},
    {"style", kSpecial | kRawText},
    {"sub", kBreakout},
    {"summary", kSpecial | kClosesP},
    {"sup", kBreakout},
    {"svg", kForeignRoot},
    {"table", kSpecial | kScope | kTableScope | kBreakout},
    {"tbody", kSpecial},
    {"td", kSpecial | kScope},
    {"template", kSpecial | kScope | kTableScope},
    {"textarea", kSpecial | kRawText},
    {"tfoot", kSpecial},
    {"th", kSpecial | kScope},
    {"thead", kSpecial},
    {"title", kSpecial | kRawText | kIntegrationPoint},
    {"tr", kSpecial},
    {"track", kSpecial | kVoid},
    {"tt", kFormatting | kBreakout},
    {"u", kFormatting | kBreakout},
    {"ul", kBlock | kListScope},
    {"var", kBreakout},
    {"wbr", kSpecial | kVoid},
    {"xmp", kSpecial | kClosesP | kRawText},
};

constexpr uint32_t kKnownCount = sizeof kKnownTags / sizeof kKnownTags[0];

constexpr uint32_t KnownId(std::string_view name) {
  for (uint32_t i = 0; i < kKnownCount; ++i) {
    if (kKnownTags[i].name == name) return i;
  }
  return kKnownCount;
}

constexpr uint32_t kP = KnownId("p"), kLi = KnownId("li"), kDd = KnownId("dd"), kDt = KnownId("dt"),
                   kOption = KnownId("option"), kOptgroup = KnownId("optgroup"), kButton = KnownId("button"),
                   kTd = KnownId("td"), kTh = KnownId("th"), kTr = KnownId("tr"), kTbody = KnownId("tbody"),
                   kThead = KnownId("thead"), kTfoot = KnownId("tfoot"), kTable = KnownId("table"),
                   kCaption = KnownId("caption"), kColgroup = KnownId("colgroup"), kTemplate = KnownId("template"),
                   kSelect = KnownId("select"), kBr = KnownId("br"), kScript = KnownId("script"),
                   kTextarea = KnownId("textarea"), kPlaintext = KnownId("plaintext");
static_assert(kPlaintext < kKnownCount && kTextarea < kKnownCount && kBr < kKnownCount);

constexpr uint32_t kHeadingIds[] = {KnownId("h1"), KnownId("h2"), KnownId("h3"),
                                    KnownId("h4"), KnownId("h5"), KnownId("h6")};

// The scopes in which an element is looked for, each bounded by its own elements, and two
// searches that stop at special elements.
enum Bound : size_t {
  kDefaultScope,
  kButtonScopeBound,
  kListItemScope,
  kTableScopeBound,
  kAnySpecial,
  kSpecialButBlock,  // special, but not address, div or p
  kHTMLElement,      // any element that is not foreign
  kBoundCount,
};

// A model of the parser's stack of open elements, as far as depth is concerned.
class OpenElements {
 public:
  explicit OpenElements(size_t limit) : limit_(limit), positions_(kKnownCount) {}

  // The element a start tag opens, or an element that a start tag leaves out.
  struct Opened {
    bool kept;  // false: the tag is left out
    bool html;  // the element, if opened, is an HTML element
  };

  uint32_t Intern(const std::string& name) {
    static const std::unordered_map<std::string_view, uint32_t> known = [] {
      std::unordered_map<std::string_view, uint32_t> ids;
      for (uint32_t i = 0; i < kKnownCount; ++i) ids.emplace(kKnownTags[i].name, i);
      return ids;
    }();
    if (const auto found = known.find(name); found != known.end()) return found->second;
    const auto [found, added] = unknown_.emplace(name, static_cast<uint32_t>(positions_.size()));
    if (added) positions_.emplace_back();
    return found->second;
  }

  static uint32_t FlagsOf(uint32_t id) { return id < kKnownCount ? kKnownTags[id].flags : 0; }

  bool InForeignContent() const {
    if (stack_.empty()) return false;
    const Entry& top = stack_.back();
    return top.foreign && !(top.flags & kIntegrationPoint);
  }
  bool InSelect() const { return !positions_[kSelect].empty(); }

  Opened Start(uint32_t id, bool selfClosing) {
    const uint32_t flags = FlagsOf(id);
    if (InForeignContent()) {
      if (!(flags & kBreakout)) {
        // A foreign element; a self-closing one is closed at once.
        if (selfClosing) return {true, false};
        return {Push(id, true), false};
      }
      while (InForeignContent()) PopBack();
    }
    if (flags & kNoNewElement) return {true, true};
    if (flags & kForeignRoot) {
      if (selfClosing) return {true, false};
      return {Push(id, true), false};
    }
    if (flags & kClosesP) CloseInScope(kP, kButtonScopeBound);
    if ((flags & kHeading) && !stack_.empty() && (stack_.back().flags & kHeading)) PopBack();
    if (id == kLi) CloseListItem({kLi});
    if (id == kDd || id == kDt) CloseListItem({kDd, kDt});
    if ((id == kOption || id == kOptgroup) && !stack_.empty() && stack_.back().id == kOption) PopBack();
    if (id == kButton) CloseInScope(kButton, kDefaultScope);
    if (id == kTd || id == kTh) CloseFirstInScope({kTd, kTh}, kTableScopeBound);
    // A row closes the open row with its cells, a row group the open row group with its rows.
    if (id == kTr) CloseInScope(kTr, kTableScopeBound);
    if (id == kTbody || id == kThead || id == kTfoot) CloseFirstInScope({kTbody, kThead, kTfoot}, kTableScopeBound);
    if (flags & kVoid) return {true, true};
    return {Push(id, false), true};
  }

  // False when the end tag is to be left out: it would close an element that was left out.
  bool End(uint32_t id) {
    const uint32_t flags = FlagsOf(id);
    if (InForeignContent()) {
      // A foreign element of the name is closed when no HTML element stands above it.
      const std::optional<size_t> at = Topmost(id);
      if (at && stack_[*at].foreign && Nearest(kHTMLElement) <= *at) return !PopTo(*at);
    }
    if (id == kP) {
      // Without a p in scope the parser makes an empty one: nothing stays open.
      return CloseInScope(kP, kButtonScopeBound);
    }
    if (id == kBr || (flags & kNoNewElement)) return true;
    if (id == kLi) return CloseInScope(kLi, kListItemScope);
    if (flags & kHeading) return CloseFirstInScope(kHeadingIds, kDefaultScope);
    if (flags & kFormatting) return EndFormatting(id);
    if (id == kTable || id == kTbody || id == kThead || id == kTfoot || id == kTr || id == kTd || id == kTh ||
        id == kCaption || id == kColgroup || id == kTemplate) {
      return CloseInScope(id, kTableScopeBound);
    }
    if (flags & kSpecial) return CloseInScope(id, kDefaultScope);
    // Any other end tag closes the nearest element of its name unless a special element stands
    // above it.
    const std::optional<size_t> at = Topmost(id);
    if (!at || Nearest(kAnySpecial) > *at + 1) return true;
    return !PopTo(*at);
  }

 private:
  struct Entry {
    uint32_t id;
    uint32_t flags;
    bool foreign;
    bool leftOut;  // its start tag was left out
    bool alive;    // still open (a formatting element may leave from the middle)
    // For each Bound: 1 + the index of the nearest entry at or below this one that bounds it, or 0.
    std::array<uint32_t, kBoundCount> nearest;
  };

  bool Bounds(const Entry& e, Bound bound) const {
    const bool scope = (e.flags & (kScope | kTableScope)) || (e.foreign && (e.flags & kIntegrationPoint));
    switch (bound) {
      case kDefaultScope:
        return scope;
      case kButtonScopeBound:
        return scope || (e.flags & kButtonScope);
      case kListItemScope:
        return scope || (e.flags & kListScope);
      case kTableScopeBound:
        return (e.flags & kTableScope) != 0;
      case kAnySpecial:
        return (e.flags & kSpecial) != 0;
      case kSpecialButBlock:
        return (e.flags & kSpecial) && !(e.flags & kSpecialBlock);
      case kHTMLElement:
        return !e.foreign;
      default:
        return false;
    }
  }

  // 1 + the index of the nearest entry of the stack bounding `bound`, or 0.
  uint32_t Nearest(Bound bound) const { return stack_.empty() ? 0 : stack_.back().nearest[bound]; }

  std::optional<size_t> Topmost(uint32_t id) const {
    if (positions_[id].empty()) return std::nullopt;
    return positions_[id].back();
  }

  // True when the element is kept, false when it is left out for being too deep.
  bool Push(uint32_t id, bool foreign) {
    Entry e{id, FlagsOf(id), foreign, depth_ >= limit_, true, {}};
    const auto index = static_cast<uint32_t>(stack_.size());
    for (size_t b = 0; b < kBoundCount; ++b) {
      e.nearest[b] = Bounds(e, static_cast<Bound>(b)) ? index + 1 : Nearest(static_cast<Bound>(b));
    }
    stack_.push_back(e);
    positions_[id].push_back(index);
    if (!e.leftOut) ++depth_;
    return !e.leftOut;
  }

  void PopBack() {
    const Entry& e = stack_.back();
    if (e.alive) {
      positions_[e.id].pop_back();
      if (!e.leftOut) --depth_;
    }
    stack_.pop_back();
    DropClosedTop();
  }

  // Pops the entry at `index` and everything above it. True when that entry was left out.
  bool PopTo(size_t index) {
    const bool leftOut = stack_[index].leftOut;
    while (stack_.size() > index) PopBack();
    return leftOut;
  }

  // Formatting elements closed out of order leave closed entries behind; none stays on top.
  void DropClosedTop() {
    while (!stack_.empty() && !stack_.back().alive) stack_.pop_back();
  }

  // Closes the nearest element of the name when it is in the scope. False when that element was
  // left out; true otherwise.
  bool CloseInScope(uint32_t id, Bound scope) {
    const std::optional<size_t> at = Topmost(id);
    if (!at || Nearest(scope) > *at + 1) return true;
    return !PopTo(*at);
  }

  // The same for the nearest element of any of the names.
  template <class Ids>
  bool CloseFirstInScope(const Ids& ids, Bound scope) {
    std::optional<size_t> at;
    for (const uint32_t id : ids) {
      const std::optional<size_t> found = Topmost(id);
      if (found && (!at || *found > *at)) at = found;
    }
    if (!at || Nearest(scope) > *at + 1) return true;
    return !PopTo(*at);
  }
  bool CloseFirstInScope(std::initializer_list<uint32_t> ids, Bound scope) {
    return CloseFirstInScope<std::initializer_list<uint32_t>>(ids, scope);
  }

  // A list item closes the nearest open item of its kind, unless a special element other than
  // address, div and p stands above it.
  void CloseListItem(std::initializer_list<uint32_t> ids) {
    std::optional<size_t> at;
    for (const uint32_t id : ids) {
      const std::optional<size_t> found = Topmost(id);
      if (found && (!at || *found > *at)) at = found;
    }
    if (at && Nearest(kSpecialButBlock) <= *at + 1) PopTo(*at);
  }

  // The adoption agency: an element with a special element opened inside it leaves the stack and
  // what opened inside it stays open; otherwise it closes with what opened inside it.
  bool EndFormatting(uint32_t id) {
    const std::optional<size_t> at = Topmost(id);
    if (!at || Nearest(kDefaultScope) > *at + 1) return true;
    if (Nearest(kAnySpecial) <= *at + 1) return !PopTo(*at);
    Entry& e = stack_[*at];
    e.alive = false;
    positions_[id].pop_back();
    if (!e.leftOut) --depth_;
    return !e.leftOut;
  }

  size_t limit_;
  size_t depth_ = 0;  // open entries that were kept
  std::vector<Entry> stack_;
  // Per name: the indices of its open entries, from the bottom of the stack up.
  std::vector<std::vector<uint32_t>> positions_;
  std::unordered_map<std::string, uint32_t> unknown_;
};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The position after the first `>` at or after `from`, or the end.
size_t AfterNext(std::string_view html, char c, size_t from) {
  const size_t at = html.find(c, from);
  return at == std::string_view::npos ? html.size() : at + 1;
}

// A tag as the tokenizer reads it.
struct Tag {
  size_t begin = 0;    // at "<"
  size_t end = 0;      // after ">"; 0 when the input ends inside the tag
  size_t nameEnd = 0;  // after the name
  bool selfClosing = false;
  bool attributes = false;
  // Where the first attribute past kMaxHTMLTagAttributes begins; 0 when there is none.
  size_t pastAttributes = 0;
};

// Reads the rest of a tag whose name begins at `at`, lower-casing the name into `name`.
Tag ReadTag(std::string_view html, size_t begin, size_t at, std::string& name) {
  Tag tag;
  tag.begin = begin;
  name.clear();
  const size_t n = html.size();
  while (at < n && !IsSpace(html[at]) && html[at] != '/' && html[at] != '>') name += Lower(html[at++]);
  tag.nameEnd = at;
  size_t attributes = 0;
  while (at < n) {
    const char c = html[at];
    if (IsSpace(c)) {
      ++at;
    } else if (c == '>') {
      tag.end = at + 1;
      return tag;
    } else if (c == '/') {
      ++at;
      if (at < n && html[at] == '>') {
        tag.selfClosing = true;
        tag.end = at + 1;
        return tag;
      }
    } else {
      // An attribute: its name (an "=" may begin it), then perhaps "=" and a value.
      tag.attributes = true;
      if (++attributes == kMaxHTMLTagAttributes + 1) tag.pastAttributes = at;
      ++at;
      while (at < n && !IsSpace(html[at]) && html[at] != '/' && html[at] != '>' && html[at] != '=') ++at;
      while (at < n && IsSpace(html[at])) ++at;
      if (at >= n || html[at] != '=') continue;
      ++at;
      while (at < n && IsSpace(html[at])) ++at;
      if (at < n && (html[at] == '"' || html[at] == '\'')) {
        const size_t close = html.find(html[at], at + 1);
        if (close == std::string_view::npos) return tag;
        at = close + 1;
      } else {
        while (at < n && !IsSpace(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  return tag;
}

// The position of the end tag that ends raw text of element `name` begun at `from`: "</" and the
// name in any letter case, then a space, "/" or ">". npos when none follows.
size_t RawTextEnd(std::string_view html, size_t from, const std::string& name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    const size_t after = at + 2 + name.size();
    if (after >= html.size()) return std::string_view::npos;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = Lower(html[at + 2 + i]) == name[i];
    if (same && (IsSpace(html[after]) || html[after] == '/' || html[after] == '>')) return at;
  }
  return std::string_view::npos;
}

// The position after a comment begun by "<!--" at `begin`: after "-->" or "--!>", or after the
// ">" of "<!-->" and "<!--->"; the end when none follows.
size_t CommentEnd(std::string_view html, size_t begin) {
  const size_t body = begin + 4;
  if (html.substr(body, 1) == ">") return body + 1;
  if (html.substr(body, 2) == "->") return body + 2;
  for (size_t at = html.find("--", body); at != std::string_view::npos; at = html.find("--", at + 1)) {
    if (html.substr(at + 2, 1) == ">") return at + 3;
    if (html.substr(at + 2, 2) == "!>") return at + 4;
  }
  return html.size();
}

// Copies the HTML with changes, only once the first change is made.
class Rewriter {
 public:
  explicit Rewriter(std::string_view html) : html_(html) {}

  void Replace(size_t begin, size_t end, std::string_view with) {
    if (!out_) {
      out_.emplace();
      out_->reserve(html_.size());
    }
    out_->append(html_.substr(copied_, begin - copied_));
    out_->append(with);
    copied_ = end;
  }

  std::optional<std::string> Finish() {
    if (out_) out_->append(html_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view html_;
  size_t copied_ = 0;
  std::optional<std::string> out_;
};

}  // namespace

std::optional<std::string> HTMLForParser(std::string_view html, size_t maxNesting) {
  OpenElements open(maxNesting);
  Rewriter rewriter(html);
  std::string name;
  const size_t n = html.size();
  size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos && at + 1 < n) {
    const char next = html[at + 1];
    if (next == '!') {
      if (html.substr(at, 4) == "<!--") {
        at = CommentEnd(html, at);
      } else if (open.InForeignContent() && html.substr(at, 9) == "<![CDATA[") {
        const size_t close = html.find("]]>", at + 9);
        at = close == std::string_view::npos ? n : close + 3;
      } else {
        at = AfterNext(html, '>', at + 2);
      }
      continue;
    }
    if (next == '?') {
      at = AfterNext(html, '>', at + 2);
      continue;
    }
    if (next == '/') {
      if (at + 2 >= n) break;
      if (html[at + 2] == '>') {
        at += 3;
        continue;
      }
      if (!IsAsciiLetter(html[at + 2])) {
        at = AfterNext(html, '>', at + 2);
        continue;
      }
      const Tag tag = ReadTag(html, at, at + 2, name);
      if (tag.end == 0) {
        // A tag cut off by the end of the input is no tag: the parser drops it.
        rewriter.Replace(tag.begin, n, "");
        break;
      }
      if (!open.End(open.Intern(name))) {
        rewriter.Replace(tag.begin, tag.end, "");
      } else if (tag.pastAttributes != 0) {
        rewriter.Replace(tag.pastAttributes, tag.end, ">");
      }
      at = tag.end;
      continue;
    }
    if (!IsAsciiLetter(next)) {
      ++at;
      continue;
    }
    const Tag tag = ReadTag(html, at, at + 1, name);
    if (tag.end == 0) {
      rewriter.Replace(tag.begin, n, "");
      break;
    }
    const uint32_t id = open.Intern(name);
    const uint32_t flags = OpenElements::FlagsOf(id);
    const bool inSelect = open.InSelect();
    const OpenElements::Opened opened = open.Start(id, tag.selfClosing);
    if (!opened.kept) {
      rewriter.Replace(tag.begin, tag.end, "");
    } else if ((flags & kFormatting) && tag.attributes) {
      // Formatting elements that are alike are kept active three at a time; without attributes
      // all of a name are alike.
      std::string bare(html.substr(tag.begin, tag.nameEnd - tag.begin));
      bare += '>';
      rewriter.Replace(tag.begin, tag.end, bare);
    } else if (tag.pastAttributes != 0) {
      rewriter.Replace(tag.pastAttributes, tag.end, tag.selfClosing ? "/>" : ">");
    }
    at = tag.end;
    // Raw text, when the element was opened as HTML; in a select only script and textarea open.
    if (opened.kept && opened.html && (flags & kRawText) && (!inSelect || id == kScript || id == kTextarea)) {
      if (id == kPlaintext) break;
      const size_t end = RawTextEnd(html, at, name);
      if (end == std::string_view::npos) break;
      at = end;
    }
  }
  return rewriter.Finish();
}

}  // namespace ZentrelMIMEEngineCommon
