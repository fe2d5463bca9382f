#include "engine/mime/RTFToHTML.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "Common/CommonLib/ICUConverter.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextEncodingInfo.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// Every RTF document begins with this.
constexpr std::string_view kRTFSignature = "{\\rtf";
// The code page of a document that names none, and of text in a code page that cannot be read.
constexpr int kDefaultCodePage = 1252;
// Letters of a control word and digits of its parameter that are read; longer runs are cut.
constexpr size_t kMaxControlWordLength = 32;
constexpr size_t kMaxParameterDigits = 10;
// Characters of a font name that are kept: the face names of the systems that write RTF hold at
// most 31, and every run of the font repeats its name.
constexpr size_t kMaxFontNameLength = 31;

constexpr std::string_view kHTMLHead =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
    "<style>p{margin:0}</style>\n</head>\n<body style=\"white-space:pre-wrap\">";
constexpr std::string_view kHTMLTail = "</body>\n</html>\n";

// Where the text of a group goes.
enum class Destination {
  kBody,
  kFontTable,
  kColorTable,
  kSkipped,
};

// Destinations whose text is not part of the document's text.
constexpr std::string_view kSkippedDestinations[] = {
    "aftncn",       "aftnsep",
    "aftnsepc",     "annotation",
    "atnauthor",    "atnid",
    "author",       "bkmkend",
    "bkmkstart",    "buptim",
    "category",     "colorschememapping",
    "comment",      "company",
    "creatim",      "datastore",
    "do",           "doccomm",
    "docvar",       "filetbl",
    "fldinst",      "footer",
    "footerf",      "footerl",
    "footerr",      "footnote",
    "ftncn",        "ftnsep",
    "ftnsepc",      "generator",
    "header",       "headerf",
    "headerl",      "headerr",
    "info",         "keywords",
    "latentstyles", "listoverridetable",
    "listtable",    "manager",
    "nonshppict",   "object",
    "operator",     "pict",
    "pn",           "printim",
    "revtbl",       "revtim",
    "rsidtbl",      "rxe",
    "shpinst",      "sn",
    "sp",           "stylesheet",
    "subject",      "sv",
    "tc",           "template",
    "themedata",    "title",
    "txe",          "userprops",
    "xe",           "xmlnstbl",
};

static_assert(std::is_sorted(std::begin(kSkippedDestinations), std::end(kSkippedDestinations)));

// Characters that control words stand for.
struct NamedCharacter {
  std::string_view word;
  char16_t character;
};
constexpr NamedCharacter kNamedCharacters[] = {
    {"bullet", u'\u2022'},    {"emdash", u'\u2014'},    {"emspace", u'\u2003'}, {"endash", u'\u2013'},
    {"enspace", u'\u2002'},   {"ldblquote", u'\u201C'}, {"lquote", u'\u2018'},  {"qmspace", u'\u2005'},
    {"rdblquote", u'\u201D'}, {"rquote", u'\u2019'},    {"tab", u'\t'},         {"cell", u'\t'},
};

// Windows code pages of font character sets (\fcharset); other sets take the document's.
constexpr std::pair<int, int> kCharsetCodePages[] = {
    {77, 10000}, {128, 932},  {129, 949},  {130, 1361}, {134, 936}, {136, 950},  {161, 1253}, {162, 1254}, {163, 1258},
    {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874}, {238, 1250}, {254, 437},  {255, 850},
};

// 0 when the document's code page applies.
int CodePageOfCharset(int charset) {
  for (const auto& [set, codePage] : kCharsetCodePages) {
    if (set == charset) return codePage;
  }
  return 0;
}

struct CharacterFormat {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int font = -1;
  int color = 0;

  bool operator==(const CharacterFormat&) const = default;
};

struct GroupState {
  Destination destination = Destination::kBody;
  CharacterFormat format;
  // Fallback characters written after each \uN.
  int unicodeSkip = 1;
};

struct Font {
  // The CSS declaration of the font's face, made once when the font table names it; empty for a
  // font without a name.
  std::string style;
  int codePage = 0;
};

// An HTML element around a run of text.
struct Element {
  std::string open;
  std::string close;

  bool operator==(const Element&) const = default;
};

void AppendEscaped(std::string& html, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      default:
        html += c;
    }
  }
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "font-family:'NAME';" with the characters that would end the name, the declaration or the
// attribute left out; empty when no character of the name is left.
std::string FontStyle(const std::u16string& name) {
  size_t length = name.size();
  // A name cut at its limit may end in the first half of a surrogate pair.
  if (length > 0 && name[length - 1] >= 0xD800 && name[length - 1] <= 0xDBFF) --length;
  std::string text = ZentrelStringUtilities::UTF16LEBytesToUTF8(name.data(), length * 2);
  std::erase_if(text, [](char c) { return c == '\'' || c == '"' || c == ';' || c == '<' || c == '>'; });
  return text.empty() ? std::string() : "font-family:'" + text + "';";
}

class RTFReader {
 public:
  RTFReader(const char* data, size_t size) : data_(data), size_(size) {}

  // The HTML of the document. REQUIRES: the data begins with the RTF signature.
  std::string Read() {
    stack_.push_back(GroupState{});
    stack_.push_back(GroupState{});
    pos_ = 1;  // inside the document's group
    while (pos_ < size_ && stack_.size() > 1) {
      const char c = data_[pos_];
      if (c == '{') {
        ++pos_;
        OpenGroup();
      } else if (c == '}') {
        ++pos_;
        CloseGroup();
      } else if (c == '\\') {
        ++pos_;
        ControlSequence();
      } else if (c == '\r' || c == '\n') {
        ++pos_;  // line ends of the file are not text
      } else {
        ++pos_;
        if (SkipFallback()) continue;
        TextByte(static_cast<unsigned char>(c));
      }
    }
    FlushBytes();
    EndParagraph(true);
    std::string html(kHTMLHead);
    html += body_;
    html += kHTMLTail;
    return html;
  }

 private:
  GroupState& State() { return stack_.back(); }

  void OpenGroup() {
    FlushBytes();
    pendingSkip_ = 0;
    stack_.push_back(State());
    starred_ = false;
    firstInGroup_ = true;
  }

  void CloseGroup() {
    FlushBytes();
    pendingSkip_ = 0;
    if (State().destination == Destination::kFontTable) CommitFont();
    stack_.pop_back();
    firstInGroup_ = false;
  }

  void ControlSequence() {
    if (pos_ >= size_) return;
    const char c = data_[pos_];
    if (IsLetter(c)) {
      ControlWord();
      return;
    }
    ++pos_;
    if (c == '\'') {
      HexByte();
      return;
    }
    if (SkipFallback()) return;
    switch (c) {
      case '\\':
      case '{':
      case '}':
        TextByte(static_cast<unsigned char>(c));
        break;
      case '~':
        TextUnit(u'\u00A0');
        break;
      case '_':
        TextUnit(u'\u2011');
        break;
      case '*':
        starred_ = true;
        break;
      case '\r':
      case '\n':
        Paragraph();
        break;
      default:
        break;  // optional hyphens, index and formula marks
    }
  }

  void ControlWord() {
    // Bytes collected so far belong to the format before this word.
    FlushBytes();
    const size_t start = pos_;
    while (pos_ < size_ && IsLetter(data_[pos_])) ++pos_;
    const std::string_view word(data_ + start, std::min(pos_ - start, kMaxControlWordLength));
    bool hasParameter = false;
    int64_t parameter = 0;
    bool negative = false;
    if (pos_ < size_ && data_[pos_] == '-' && pos_ + 1 < size_ && IsDigit(data_[pos_ + 1])) {
      negative = true;
      ++pos_;
    }
    for (size_t digits = 0; pos_ < size_ && IsDigit(data_[pos_]); ++pos_, ++digits) {
      hasParameter = true;
      if (digits < kMaxParameterDigits) parameter = parameter * 10 + (data_[pos_] - '0');
    }
    parameter = std::clamp<int64_t>(negative ? -parameter : parameter, INT32_MIN, INT32_MAX);
    if (pos_ < size_ && data_[pos_] == ' ') ++pos_;

    const bool first = firstInGroup_;
    firstInGroup_ = false;
    const bool starred = starred_;
    starred_ = false;
    if (word == "bin") {
      // Binary data of the given length follows; it is never text.
      pos_ += static_cast<size_t>(std::clamp<int64_t>(parameter, 0, static_cast<int64_t>(size_ - pos_)));
      return;
    }
    // Nothing inside a skipped group counts, not even a table that would be read elsewhere.
    if (State().destination == Destination::kSkipped) return;
    if (DestinationWord(word, first, starred)) return;
    if (word == "u") {
      TextUnit(static_cast<char16_t>(parameter < 0 ? parameter + 0x10000 : parameter));
      pendingSkip_ = State().unicodeSkip;
      return;
    }
    if (SkipFallback()) return;
    FormattingWord(word, hasParameter, static_cast<int>(parameter));
  }

  // A word that opens a destination. True when the word was one.
  bool DestinationWord(std::string_view word, bool first, bool starred) {
    if (word == "fonttbl") {
      State().destination = Destination::kFontTable;
      return true;
    }
    if (word == "colortbl") {
      State().destination = Destination::kColorTable;
      currentColor_ = {};
      return true;
    }
    const bool skipped = std::binary_search(std::begin(kSkippedDestinations), std::end(kSkippedDestinations), word);
    // A "\*" group that this reader does not know is ignorable by definition.
    if (skipped || (starred && first)) {
      State().destination = Destination::kSkipped;
      return true;
    }
    return false;
  }

  void FormattingWord(std::string_view word, bool hasParameter, int parameter) {
    GroupState& state = State();
    const bool on = !hasParameter || parameter != 0;
    if (state.destination == Destination::kFontTable) {
      FontTableWord(word, parameter);
      return;
    }
    if (state.destination == Destination::kColorTable) {
      if (word == "red") currentColor_.red = std::clamp(parameter, 0, 255);
      if (word == "green") currentColor_.green = std::clamp(parameter, 0, 255);
      if (word == "blue") currentColor_.blue = std::clamp(parameter, 0, 255);
      return;
    }
    for (const NamedCharacter& named : kNamedCharacters) {
      if (word == named.word) {
        TextUnit(named.character);
        return;
      }
    }
    CharacterFormat& format = state.format;
    if (word == "par" || word == "sect" || word == "page" || word == "row") {
      Paragraph();
    } else if (word == "line") {
      LineBreak();
    } else if (word == "b") {
      format.bold = on;
    } else if (word == "i") {
      format.italic = on;
    } else if (word == "ul" || word == "uld" || word == "uldb" || word == "ulw" || word == "ulth") {
      format.underline = on;
    } else if (word == "ulnone") {
      format.underline = false;
    } else if (word == "plain") {
      format = CharacterFormat{};
      format.font = defaultFont_;
    } else if (word == "f") {
      format.font = parameter;
    } else if (word == "cf") {
      format.color = parameter;
    } else if (word == "uc") {
      state.unicodeSkip = std::clamp(parameter, 0, 16);
    } else if (word == "deff") {
      defaultFont_ = parameter;
      if (format.font < 0) format.font = parameter;
    } else if (word == "ansicpg") {
      documentCodePage_ = parameter;
    } else if (word == "mac") {
      documentCodePage_ = 10000;
    } else if (word == "pc") {
      documentCodePage_ = 437;
    } else if (word == "pca") {
      documentCodePage_ = 850;
    }
  }

  void FontTableWord(std::string_view word, int parameter) {
    if (word == "f") {
      CommitFont();
      fontNumber_ = parameter;
      fontName_.clear();
      fontCodePage_ = 0;
    } else if (word == "fcharset") {
      fontCodePage_ = CodePageOfCharset(parameter);
    } else if (word == "cpg") {
      fontCodePage_ = parameter;
    }
  }

  void CommitFont() {
    if (fontNumber_ < 0) return;
    FlushBytes();
    Font& font = fonts_[fontNumber_];
    font.style = FontStyle(fontName_);
    font.codePage = fontCodePage_;
    fontNumber_ = -1;
    fontName_.clear();
  }

  void HexByte() {
    int value = 0;
    int digits = 0;
    for (; digits < 2 && pos_ < size_ && IsHexDigit(data_[pos_]); ++digits, ++pos_) {
      value = value * 16 + HexValue(data_[pos_]);
    }
    if (digits == 0 || SkipFallback()) return;
    TextByte(static_cast<unsigned char>(value));
  }

  // Consumes one fallback character after \uN. True when the character was skipped.
  bool SkipFallback() {
    if (pendingSkip_ == 0) return false;
    --pendingSkip_;
    return true;
  }

  // A byte of text in the code page in force; bytes are collected so that a character of several
  // bytes is decoded whole.
  void TextByte(unsigned char byte) {
    const Destination destination = State().destination;
    if (destination == Destination::kSkipped) return;
    if (byte == ';' && destination == Destination::kFontTable) {
      CommitFont();
      return;
    }
    if (byte == ';' && destination == Destination::kColorTable) {
      colors_.push_back(currentColor_);
      currentColor_ = {};
      return;
    }
    if (destination == Destination::kColorTable) return;
    if (byte < 0x80 && pendingBytes_.empty()) {
      TextUnit(byte);
      return;
    }
    const int codePage = ByteCodePage();
    if (!pendingBytes_.empty() && codePage != pendingCodePage_) FlushBytes();
    pendingCodePage_ = codePage;
    pendingBytes_ += static_cast<char>(byte);
  }

  int ByteCodePage() {
    const GroupState& state = State();
    if (state.destination == Destination::kFontTable && fontCodePage_ != 0) return fontCodePage_;
    const auto font = fonts_.find(state.format.font);
    if (state.destination == Destination::kBody && font != fonts_.end() && font->second.codePage != 0) {
      return font->second.codePage;
    }
    return documentCodePage_;
  }

  void FlushBytes() {
    if (pendingBytes_.empty()) return;
    std::u16string units;
    UConverter* converter = Converter(pendingCodePage_);
    if (converter != nullptr) {
      ucnv_reset(converter);
      AppendToUTF16(converter, pendingBytes_.data(), pendingBytes_.size(), true, units);
    }
    pendingBytes_.clear();
    for (const char16_t unit : units) TextUnit(unit);
  }

  // The converter of a code page, opened once; that of the default code page when ICU has none.
  UConverter* Converter(int codePage) {
    auto found = converters_.find(codePage);
    if (found == converters_.end()) {
      ICUConverter converter;
      const auto encoding = ZentrelStringUtilities::GetTextEncoding(codePage);
      if (encoding) converter = OpenICUConverter(encoding->converterName);
      found = converters_.emplace(codePage, std::move(converter)).first;
    }
    if (found->second) return found->second.get();
    return codePage == kDefaultCodePage ? nullptr : Converter(kDefaultCodePage);
  }

  void TextUnit(char16_t unit) {
    switch (State().destination) {
      case Destination::kFontTable:
        if (fontName_.size() < kMaxFontNameLength) fontName_ += unit;
        return;
      case Destination::kBody:
        break;
      default:
        return;
    }
    if (!(State().format == runFormat_)) {
      EmitRun();
      runFormat_ = State().format;
    }
    run_ += unit;
  }

  void Paragraph() {
    FlushBytes();
    EndParagraph(false);
  }

  void LineBreak() {
    FlushBytes();
    EmitRun();
    paragraph_ += "<br>";
  }

  // Ends the paragraph: an empty one still takes a line, except at the end of the document.
  void EndParagraph(bool atEnd) {
    EmitRun();
    CloseElements();
    if (paragraph_.empty() && atEnd) return;
    body_ += "<p>";
    body_ += paragraph_.empty() ? "<br>" : paragraph_;
    body_ += "</p>";
    paragraph_.clear();
  }

  void EmitRun() {
    if (run_.empty()) return;
    // Elements that the new format shares with the open ones, from the outside in, stay open.
    const std::vector<Element> wanted = ElementsOf(runFormat_);
    size_t kept = 0;
    while (kept < wanted.size() && kept < openElements_.size() && wanted[kept] == openElements_[kept]) ++kept;
    CloseElements(kept);
    for (size_t i = kept; i < wanted.size(); ++i) {
      paragraph_ += wanted[i].open;
      openElements_.push_back(wanted[i]);
    }
    AppendEscaped(paragraph_, ZentrelStringUtilities::UTF16LEBytesToUTF8(run_.data(), run_.size() * 2));
    run_.clear();
  }

  // The elements that show a format, outermost first: a span for face and colour, then b, i, u.
  std::vector<Element> ElementsOf(const CharacterFormat& format) const {
    std::string style;
    const auto font = fonts_.find(format.font);
    if (font != fonts_.end()) style = font->second.style;
    if (format.color > 0 && static_cast<size_t>(format.color) < colors_.size()) {
      const Color& color = colors_[format.color];
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%02x%02x%02x", color.red, color.green, color.blue);
      style += "color:";
      style += hex;
      style += ';';
    }
    std::vector<Element> elements;
    if (!style.empty()) elements.push_back({"<span style=\"" + style + "\">", "</span>"});
    if (format.bold) elements.push_back({"<b>", "</b>"});
    if (format.italic) elements.push_back({"<i>", "</i>"});
    if (format.underline) elements.push_back({"<u>", "</u>"});
    return elements;
  }

  // Closes the open elements beyond the first `keep`.
  void CloseElements(size_t keep = 0) {
    while (openElements_.size() > keep) {
      paragraph_ += openElements_.back().close;
      openElements_.pop_back();
    }
  }

  struct Color {
    int red = 0;
    int green = 0;
    int blue = 0;
  };

  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<GroupState> stack_;
  bool starred_ = false;
  bool firstInGroup_ = false;
  int pendingSkip_ = 0;

  int documentCodePage_ = kDefaultCodePage;
  int defaultFont_ = -1;
  std::map<int, ICUConverter> converters_;
  std::string pendingBytes_;
  int pendingCodePage_ = kDefaultCodePage;

  std::map<int, Font> fonts_;
  int fontNumber_ = -1;
  std::u16string fontName_;
  int fontCodePage_ = 0;
  std::vector<Color> colors_;
  Color currentColor_;

  std::u16string run_;
  CharacterFormat runFormat_;
  std::vector<Element> openElements_;
  std::string paragraph_;
  std::string body_;
};

bool IsRTF(const char* data, size_t size) {
  return size >= kRTFSignature.size() && std::memcmp(data, kRTFSignature.data(), kRTFSignature.size()) == 0;
}

}  // namespace

bool RTFToHTML(const std::vector<unsigned char>& rtf, std::vector<unsigned char>& html) {
  const char* data = reinterpret_cast<const char*>(rtf.data());
  if (!IsRTF(data, rtf.size())) return false;
  const std::string text = RTFReader(data, rtf.size()).Read();
  html.assign(text.begin(), text.end());
  return true;
}

bool RTFToHTML(const std::string& rtf, std::string& html) {
  if (!IsRTF(rtf.data(), rtf.size())) return false;
  html = RTFReader(rtf.data(), rtf.size()).Read();
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
