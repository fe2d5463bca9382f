#include "pst/messaging/text_encoders.h"

#include <unicode/unistr.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "Common/CommonLib/ICUConverter.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextCodecs.h"
#include "Common/CommonLib/Utilities.h"
#include "pst/ltp/property_bag.h"

namespace pstcore {

namespace {

constexpr size_t kConvertBlock = 512;
constexpr size_t kCopyBlock = 1024;
// 1000 base64 groups of 57 bytes.
constexpr size_t kLineBlock = 57000;
constexpr size_t kBase64Group = 57;
// Characters of a quoted-printable line before its soft-break "=".
constexpr size_t kQuotedPrintableWidth = 75;
// Bytes of text on a folded line.
constexpr size_t kFoldWidth = 75;
constexpr size_t kFoldProbe = 9;

void Rewind(std::istream& value) {
  value.clear();
  value.seekg(0);
}

// Up to `capacity` bytes from the stream; fewer only at its end.
size_t ReadBlock(std::istream& value, char* buffer, size_t capacity) {
  value.read(buffer, static_cast<std::streamsize>(capacity));
  return static_cast<size_t>(value.gcount());
}

// Converts text block by block from one character set to another. A character cut at the end of a
// block stays in the converters until the next block completes it; Finish flushes what is left.
class StreamConverter {
 public:
  StreamConverter(const TextEncoding& from, const TextEncoding& to) {
    if (!from || !to) throw std::runtime_error("text conversion without a character set");
    if (from->codePage == to->codePage) return;
    from_ = Open(*from);
    to_ = Open(*to);
  }

  // The converted bytes of the block replace `output`.
  void Convert(const char* bytes, size_t count, bool last, std::vector<unsigned char>& output) {
    output.clear();
    if (!from_) {
      output.assign(bytes, bytes + count);
      return;
    }
    units_.clear();
    Check(AppendToUTF16(from_.get(), bytes, count, last, units_));
    Check(AppendFromUTF16(to_.get(), units_.data(), units_.size(), last, output));
  }

 private:
  static ICUConverter Open(const ZentrelStringUtilities::TextEncodingInfo& encoding) {
    ICUConverter converter = OpenICUConverter(encoding.converterName);
    if (!converter) throw std::runtime_error("no converter for character set " + encoding.converterName);
    return converter;
  }
  static void Check(UErrorCode status) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text conversion failed: ") + u_errorName(status));
  }

  ICUConverter from_;  // empty when both sides are the same character set
  ICUConverter to_;
  std::u16string units_;
};

// Reads the value to its end in blocks and hands each block's converted bytes to `consume`.
template <class Consume>
void ConvertStream(std::istream& value, size_t block, const TextEncoding& from, const TextEncoding& to,
                   Consume&& consume) {
  StreamConverter converter(from, to);
  std::vector<char> input(block);
  std::vector<unsigned char> output;
  for (;;) {
    const size_t got = ReadBlock(value, input.data(), block);
    const bool last = got < block;
    converter.Convert(input.data(), got, last, output);
    if (!output.empty()) consume(output.data(), output.size());
    if (last) return;
  }
}

// Tells line breaks in a byte sequence that may arrive in pieces: CR LF, a lone CR and a lone LF
// each make one break.
class LineBreaks {
 public:
  // Whether `byte` is the byte of a line break that stands for it (the CR of a CR LF pair, a lone
  // CR or a lone LF); the LF of a pair gives false and is to be dropped, as does every line-end
  // byte: IsLineEnd tells those.
  bool Starts(unsigned char byte) {
    const bool afterCR = afterCR_;
    afterCR_ = byte == '\r';
    if (byte == '\r') return true;
    return byte == '\n' && !afterCR;
  }
  static bool IsLineEnd(unsigned char byte) { return byte == '\r' || byte == '\n'; }

 private:
  bool afterCR_ = false;
};

// Writes UTF-8 text as an iCalendar or vCard value: line breaks as "\n", "," ";" and "\" escaped,
// and, with a fold width, "\r\n " before a unit once a line holds that many units of text. A unit
// is one escaped byte; continuation bytes of a UTF-8 sequence never start a fold.
class ValueEscaper {
 public:
  explicit ValueEscaper(size_t foldWidth) : foldWidth_(foldWidth) {}

  template <class Put>
  void Write(const unsigned char* bytes, size_t count, Put&& put) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned char byte = bytes[i];
      if (LineBreaks::IsLineEnd(byte)) {
        if (breaks_.Starts(byte)) Emit("\\n", 2, false, put);
        continue;
      }
      breaks_.Starts(byte);
      if (byte == ',' || byte == ';' || byte == '\\') {
        const char escaped[2] = {'\\', static_cast<char>(byte)};
        Emit(escaped, 2, false, put);
      } else {
        Emit(reinterpret_cast<const char*>(&byte), 1, (byte & 0xC0) == 0x80, put);
      }
    }
  }

 private:
  template <class Put>
  void Emit(const char* text, size_t length, bool continuation, Put&& put) {
    if (foldWidth_ != 0 && !continuation && counted_ >= foldWidth_) {
      put("\r\n ", 3);
      counted_ = 0;
    }
    put(text, length);
    ++counted_;
  }

  size_t foldWidth_;
  size_t counted_ = 0;
  LineBreaks breaks_;
};

}  // namespace

void UnicodeStringToUTF8(const icu::UnicodeString& text, std::string& target) { text.toUTF8String(target); }

void AppendPropertyAsUtf8(std::string& out, const const_property_object& object, prop_tag tag, bool escape) {
  if (!object.prop_exists(tag)) return;
  const std::wstring text = const_property_object::read_prop_wstring(object, tag);
  if (text.empty()) return;
  const std::string utf8 = ZentrelStringUtilities::WStringToUTF8(text);
  if (!escape) {
    out += utf8;
    return;
  }
  out.reserve(out.size() + utf8.size() + utf8.size() / 8);
  ValueEscaper(0).Write(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(),
                        [&out](const char* bytes, size_t length) { out.append(bytes, length); });
}

void QuotedPrintableEncode(std::istream& value, const TextEncoding& from, std::ostream& out, const TextEncoding& to) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Rewind(value);
  size_t position = 0;
  LineBreaks breaks;
  std::string line;
  auto put = [&](const char* text, size_t length) {
    if (position + length > kQuotedPrintableWidth) {
      line += "=\r\n";
      position = 0;
    }
    line.append(text, length);
    position += length;
  };
  auto encode = [&](unsigned char byte) {
    if (byte >= 0x21 && byte <= 0x7E && byte != '=') {
      const char plain = static_cast<char>(byte);
      put(&plain, 1);
      return;
    }
    const char escaped[3] = {'=', kHex[byte >> 4], kHex[byte & 0x0F]};
    put(escaped, 3);
  };
  ConvertStream(value, kConvertBlock, from, to, [&](const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned char byte = bytes[i];
      if (!LineBreaks::IsLineEnd(byte)) {
        breaks.Starts(byte);
        encode(byte);
      } else if (breaks.Starts(byte)) {
        encode('\r');
        encode('\n');
      }
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    line.clear();
  });
}

void CopyStreamConverted(std::istream& value, const TextEncoding& from, std::ostream& out, const TextEncoding& to) {
  ConvertStream(value, kCopyBlock, from, to, [&out](const unsigned char* bytes, size_t count) {
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  });
}

void CopyStreamRaw(std::istream& value, std::ostream& out) {
  std::array<char, kCopyBlock> block;
  for (size_t got; (got = ReadBlock(value, block.data(), block.size())) != 0;) {
    out.write(block.data(), static_cast<std::streamsize>(got));
  }
}

void CopyStreamMboxQuoted(std::istream& value, std::ostream& out) {
  Rewind(value);
  bool matching = true;
  std::string pending;
  bool needQuote = false;
  bool lineEndPending = false;
  char previous = '\n';
  std::vector<char> block(kLineBlock);
  for (;;) {
    const size_t got = ReadBlock(value, block.data(), block.size());
    const bool last = got < block.size();
    QuoteFromLines(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int64_t>(got), last, &matching,
                   &pending, &needQuote, &lineEndPending, &previous, out);
    if (last) break;
  }
  if (lineEndPending) out.put('\n');
  out.flush();
}

void Base64EncodeStreamLines(std::istream& value, std::ostream& out, const char* separator) {
  Rewind(value);
  std::vector<char> block(kLineBlock);
  for (;;) {
    const size_t got = ReadBlock(value, block.data(), block.size());
    for (size_t at = 0; at < got; at += kBase64Group) {
      const size_t group = std::min(kBase64Group, got - at);
      out << Base64Encode(reinterpret_cast<const unsigned char*>(block.data()) + at, group);
      if (group == kBase64Group) out << separator;
    }
    if (got < block.size()) return;
  }
}

int FoldStreamLines(std::istream& value, const TextEncoding& from, std::ostream& out) {
  Rewind(value);
  std::vector<char> first(kConvertBlock);
  const size_t got = ReadBlock(value, first.data(), first.size());
  if (got == 0) return 0;
  if (got < kFoldProbe) {
    bool blank = true;
    for (size_t i = 0; i < got; ++i) blank = blank && (first[i] == '\0' || first[i] == '\r' || first[i] == '\n');
    if (blank) return 0;
  }
  StreamConverter converter(from, ZentrelStringUtilities::GetUTF8Encoding());
  ValueEscaper escaper(kFoldWidth);
  std::vector<unsigned char> converted;
  std::string text;
  auto put = [&text](const char* bytes, size_t length) { text.append(bytes, length); };
  auto write = [&](const char* bytes, size_t count, bool last) {
    converter.Convert(bytes, count, last, converted);
    escaper.Write(converted.data(), converted.size(), put);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  };
  bool last = got < first.size();
  write(first.data(), got, last);
  while (!last) {
    const size_t more = ReadBlock(value, first.data(), first.size());
    last = more < first.size();
    write(first.data(), more, last);
  }
  return 1;
}

}  // namespace pstcore
