/*
 * Escapes and folds iCalendar and vCard text while it is written to a stream, so no line is ever
 * held whole. The appending methods drop or escape bytes in their own way and hand the result to
 * Unit, which decides on folds from the column reached. A CR seen last is remembered between
 * calls, so a CR LF that arrives in two pieces is one break. ContentLineBuffer picks one of these
 * methods by its mode.
 */
#include "engine/converters/ContentLines.h"

#include <algorithm>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// Octets of a physical line, the leading space of a continuation line included.
constexpr size_t kLineWidth = 75;

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead byte).
size_t SequenceLength(unsigned char byte) {
  // A length of 0 would add no width in Unit, and the byte could pass column 75 without a fold.
  return std::max<size_t>(ZentrelStringUtilities::UTF8LeadOf(byte).length, 1);
}

// CR and LF count as controls here, so the escaping methods test for line breaks first, while
// Append drops them.
bool IsDroppedControl(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7F; }

}  // namespace

ContentLineWriter& ContentLineWriter::Line(std::string_view text) {
  out_.write("\r\n", 2);
  column_ = 0;
  afterCR_ = false;
  return Append(text);
}

void ContentLineWriter::Unit(const char* bytes, size_t length) {
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  // The lead byte has already reserved room for it, and a fold here would split the character.
  if (length == 1 && IsContinuationByte(first)) {
    out_.put(bytes[0]);
    ++column_;
    return;
  }
  // A three-byte lead fits at column 72 (72 + 3 = 75) but folds at 73, though only its first byte
  // is written now.
  const size_t width = length == 1 ? SequenceLength(first) : length;
  if (column_ + width > kLineWidth) {
    out_.write("\r\n ", 3);
    column_ = 1;
  }
  out_.write(bytes, static_cast<std::streamsize>(length));
  column_ += length;
}

bool ContentLineWriter::SwallowLineFeed(unsigned char byte) {
  // Each byte must pass here once and in order: CR LF LF gives two breaks, as only the first LF is
  // swallowed.
  const bool afterCR = afterCR_;
  afterCR_ = byte == '\r';
  return byte == '\n' && afterCR;
}

ContentLineWriter& ContentLineWriter::Append(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsDroppedControl(static_cast<unsigned char>(text[i]))) continue;
    // A backslash escape of a value already escaped stays on one line.
    const size_t length = text[i] == '\\' && i + 1 < text.size() ? 2 : 1;
    Unit(&text[i], length);
    i += length - 1;
  }
  afterCR_ = false;
  return *this;
}

ContentLineWriter& ContentLineWriter::AppendText(std::string_view utf8) {
  for (const char c : utf8) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (SwallowLineFeed(byte)) continue;
    if (byte == '\r' || byte == '\n') {
      Unit("\\n", 2);
    } else if (byte == '\\' || byte == ',' || byte == ';') {
      const char escaped[2] = {'\\', c};
      Unit(escaped, 2);
    } else if (!IsDroppedControl(byte)) {
      Unit(&c, 1);
    }
  }
  return *this;
}

ContentLineWriter& ContentLineWriter::AppendQuoted(std::string_view utf8) {
  Unit("\"", 1);
  for (const char c : utf8) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (SwallowLineFeed(byte)) continue;
    if (byte == '\r' || byte == '\n') {
      Unit("^n", 2);
    } else if (byte == '^') {
      Unit("^^", 2);
    } else if (byte == '"') {
      Unit("^'", 2);
    } else if (!IsDroppedControl(byte)) {
      Unit(&c, 1);
    }
  }
  Unit("\"", 1);
  afterCR_ = false;
  return *this;
}

ContentLineWriter& ContentLineWriter::AppendQuotedPrintable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (SwallowLineFeed(byte)) continue;
    if (byte == '\r' || byte == '\n') {
      Unit("=0D", 3);
      Unit("=0A", 3);
    } else if (byte >= 0x21 && byte <= 0x7E && byte != '=') {
      Unit(&c, 1);
    } else {
      const char escaped[3] = {'=', kHex[byte >> 4], kHex[byte & 0x0F]};
      Unit(escaped, 3);
    }
  }
  return *this;
}

ContentLineBuffer::int_type ContentLineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  xsputn(&byte, 1);
  return c;
}

std::streamsize ContentLineBuffer::xsputn(const char* bytes, std::streamsize count) {
  const std::string_view piece(bytes, static_cast<size_t>(count));
  switch (mode_) {
    case Mode::kRaw:
      writer_.Append(piece);
      break;
    case Mode::kText:
      writer_.AppendText(piece);
      break;
    case Mode::kQuotedPrintable:
      writer_.AppendQuotedPrintable(piece);
      break;
  }
  // Dropped bytes count as written too, since a smaller count would make the ostream report a
  // failure.
  return count;
}

}  // namespace ZentrelMIMEEngineCommon
