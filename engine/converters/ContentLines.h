// Content lines of iCalendar (RFC 5545) and vCard 3.0 (RFC 2426) text, written as they are built.
// Every line begins with CR LF, so a text made of lines starts with its first line's CR LF and the
// caller closes the last one. A physical line never holds more than 75 octets: before a unit that
// would pass that width a fold (CR LF and one space) is written, and the space counts toward the
// next line. A unit is one character of UTF-8 text (its continuation bytes never start a fold,
// also when they arrive in a later call), one backslash escape of a text value or one "=XX" of
// quoted-printable, so unfolding gives back exactly the text that was appended.
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

class ContentLineWriter {
 public:
  // Writes to `out`, which must outlive the writer; no line is started yet.
  explicit ContentLineWriter(std::ostream& out) : out_(out) {}
  ContentLineWriter(const ContentLineWriter&) = delete;
  ContentLineWriter& operator=(const ContentLineWriter&) = delete;

  // Starts a line (CR LF) and appends `text` as it is.
  ContentLineWriter& Line(std::string_view text);
  // Appends text as it is: names, parameters, and values already in their final form (a backslash
  // and the byte after it are one unit). Control characters but the tab are left out.
  ContentLineWriter& Append(std::string_view text);
  // Appends UTF-8 text as a TEXT value: "\", "," and ";" get a "\" in front, each line break (CR LF,
  // a lone CR or a lone LF, also when its CR and LF come in two calls) becomes "\n", other control
  // characters but the tab and NUL characters are dropped.
  ContentLineWriter& AppendText(std::string_view utf8);
  // Appends UTF-8 text as a quoted parameter value: between double quotes, with the caret escapes
  // of RFC 6868 ("^^" for "^", "^'" for a double quote, "^n" for a line break); other control
  // characters but the tab are dropped.
  ContentLineWriter& AppendQuoted(std::string_view utf8);
  // Appends bytes as quoted-printable without soft line breaks (the folds take their place): "!"
  // to "~" other than "=" stand as they are, every other byte as "=XX", a line break (as
  // AppendText tells them) as "=0D=0A".
  ContentLineWriter& AppendQuotedPrintable(std::string_view bytes);

 private:
  // Writes one unit of `length` bytes, folding first when it would pass the width; a UTF-8
  // continuation byte is written as it comes.
  void Unit(const char* bytes, size_t length);
  // Whether the byte ends a line break already counted (the LF of CR LF); remembers CR.
  bool SwallowLineFeed(unsigned char byte);

  std::ostream& out_;
  size_t column_ = 0;
  bool afterCR_ = false;
};

// A stream buffer that appends what is written through it to a content line, as text, as
// quoted-printable or as it is; for values streamed from a PST property. Unbuffered.
class ContentLineBuffer : public std::streambuf {
 public:
  enum class Mode { kRaw, kText, kQuotedPrintable };
  ContentLineBuffer(ContentLineWriter& writer, Mode mode) : writer_(writer), mode_(mode) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;

 private:
  ContentLineWriter& writer_;
  Mode mode_;
};

}  // namespace ZentrelMIMEEngineCommon
