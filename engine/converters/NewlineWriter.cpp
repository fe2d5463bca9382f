/*
 * Copies text through a small state machine whose fields carry over from one Write call to the
 * next, so the block size of the two copy functions does not affect the result. EndLine arms the
 * matching of "From " for the next line, and ReleaseHeld ends it and writes what was held. Finish
 * has to follow the last Write, or a held line start is lost.
 */
#include "engine/converters/NewlineWriter.h"

#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

constexpr char kFromWord[] = "From ";
constexpr size_t kFromWordLength = sizeof kFromWord - 1;
constexpr size_t kCopyBlock = 57000;

}  // namespace

NewlineWriter::NewlineWriter(std::ostream& out, const char* newline, bool quoteFrom)
    : out_(out), newline_(newline), quoteFrom_(quoteFrom), matching_(quoteFrom) {}

void NewlineWriter::Write(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    // The CR has already written the newline, so an LF right after it is dropped, even as the
    // first byte of a later Write.
    if (afterCR_) {
      afterCR_ = false;
      if (data[i] == '\n') {
        ++i;
        continue;
      }
    }
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      ReleaseHeld();
      EndLine(c);
      ++i;
      continue;
    }
    // Matched bytes are not written yet: for ">From x" the count goes to 1, the fifth letter puts
    // the extra ">" and ReleaseHeld adds the held ">From ", giving ">>From x".
    if (matching_) {
      if (fromLetters_ == 0 && c == '>') {
        ++quotes_;
        ++i;
      } else if (c == kFromWord[fromLetters_]) {
        ++i;
        if (++fromLetters_ == kFromWordLength) {
          out_.put('>');
          atLineStart_ = false;
          ReleaseHeld();
        }
      } else {
        // The byte that broke the match is not consumed; with matching_ now off, the next pass
        // handles it as plain text or a line end.
        ReleaseHeld();
      }
      continue;
    }
    size_t end = i;
    while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
    out_.write(data + i, static_cast<std::streamsize>(end - i));
    atLineStart_ = atLineStart_ && end == i;
    i = end;
  }
}

void NewlineWriter::Finish() { ReleaseHeld(); }

void NewlineWriter::EndLine(char terminator) {
  out_ << newline_;
  atLineStart_ = true;
  afterCR_ = terminator == '\r';
  matching_ = quoteFrom_;
}

void NewlineWriter::ReleaseHeld() {
  if (quotes_ > 0 || fromLetters_ > 0) atLineStart_ = false;
  for (; quotes_ > 0; --quotes_) out_.put('>');
  out_.write(kFromWord, static_cast<std::streamsize>(fromLetters_));
  fromLetters_ = 0;
  matching_ = false;
}

NewlineBuffer::int_type NewlineBuffer::overflow(int_type c) {
  // An eof carries no byte, and the value of not_eof tells the caller that this is no failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  writer_.Write(&byte, 1);
  return c;
}

std::streamsize NewlineBuffer::xsputn(const char* bytes, std::streamsize count) {
  writer_.Write(bytes, static_cast<size_t>(count));
  return count;
}

bool CopyWithNewlines(const ZTDataLock<ZTDataStreamIn>& source, std::ostream& out, const char* newline,
                      bool quoteFrom) {
  NewlineWriter writer(out, newline, quoteFrom);
  std::vector<char> block(kCopyBlock);
  for (size_t got; (got = source.Read(block.data(), block.size())) != 0;) writer.Write(block.data(), got);
  writer.Finish();
  return writer.AtLineStart();
}

bool CopyWithNewlines(std::istream& source, std::ostream& out, const char* newline, bool quoteFrom) {
  NewlineWriter writer(out, newline, quoteFrom);
  std::vector<char> block(kCopyBlock);
  while (source) {
    source.read(block.data(), static_cast<std::streamsize>(block.size()));
    writer.Write(block.data(), static_cast<size_t>(source.gcount()));
  }
  writer.Finish();
  return writer.AtLineStart();
}

void EscapeMboxFromLines(ZTDataLock<ZTDataStreamIn> source, std::ostream& out, const std::string& newline) {
  CopyWithNewlines(source, out, newline.c_str(), true);
}

}  // namespace ZentrelMIMEEngineCommon
