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
    if (matching_) {
      if (fromLetters_ == 0 && c == '>') {
        ++quotes_;
        ++i;
      } else if (c == kFromWord[fromLetters_]) {
        ++i;
        if (++fromLetters_ == kFromWordLength) {
          out_.put('>');
          ReleaseHeld();
        }
      } else {
        ReleaseHeld();
      }
      continue;
    }
    size_t end = i;
    while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
    out_.write(data + i, static_cast<std::streamsize>(end - i));
    i = end;
  }
}

void NewlineWriter::Finish() { ReleaseHeld(); }

void NewlineWriter::EndLine(char terminator) {
  out_ << newline_;
  afterCR_ = terminator == '\r';
  matching_ = quoteFrom_;
}

void NewlineWriter::ReleaseHeld() {
  for (; quotes_ > 0; --quotes_) out_.put('>');
  out_.write(kFromWord, static_cast<std::streamsize>(fromLetters_));
  fromLetters_ = 0;
  matching_ = false;
}

void CopyWithNewlines(const ZTDataLock<ZTDataStreamIn>& source, std::ostream& out, const char* newline,
                      bool quoteFrom) {
  NewlineWriter writer(out, newline, quoteFrom);
  std::vector<char> block(kCopyBlock);
  for (size_t got; (got = source.Read(block.data(), block.size())) != 0;) writer.Write(block.data(), got);
  writer.Finish();
}

void EscapeMboxFromLines(ZTDataLock<ZTDataStreamIn> source, std::ostream& out, const std::string& newline) {
  CopyWithNewlines(source, out, newline.c_str(), true);
}

}  // namespace ZentrelMIMEEngineCommon
